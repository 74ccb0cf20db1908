/*
 * Puts a ready-built helper program at the path a test asks for, with the script that steers it in
 * the same folder. Script lines are checked before the disk is touched, so a refused script
 * changes nothing. After that the folder is made, an earlier program is removed, and the new files
 * are written. Nothing is rolled back: a copied program can remain when its script could not be
 * written.
 */
#include "tests/support/fake_ffmpeg.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

#ifdef Q_OS_WIN
const QString EXE_SUFFIX = QStringLiteral(".exe");
#else
const QString EXE_SUFFIX;
#endif

// CMake puts every executable in one folder, the fake beside the tests.
QString built_fake()
{
    // Needs a living QCoreApplication, which supplies the folder.
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("vantorel_fake_ffmpeg") + EXE_SUFFIX);
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning("cannot write %s: %s", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    // write() may only fill QFile's buffer, so a full disk can first show at flush().
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        qWarning("cannot write %s: %s", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    return true;
}

} // namespace

QString install_fake_ffmpeg(const QString& path, const QStringList& script_lines, bool runnable)
{
    QString program = path;
    if (!program.endsWith(EXE_SUFFIX, Qt::CaseInsensitive))
        program += EXE_SUFFIX;
    // The helper cuts the suffix the same way to find its script: "ffmpeg.exe" reads
    // "ffmpeg.script".
    const QString script = program.left(program.size() - EXE_SUFFIX.size()) + ".script";
    for (const QString& line : script_lines) {
        // A break inside an entry would be read as two commands.
        if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) {
            qWarning("a fake FFmpeg's script line holds a line break: %s", qPrintable(line));
            return {};
        }
    }
    if (!QDir().mkpath(QFileInfo(program).absolutePath())) {
        qWarning("cannot make the folder of %s", qPrintable(program));
        return {};
    }
    // QFile::copy replaces nothing: a fake installed earlier in the same test goes first.
    if (QFileInfo(program).exists() || QFileInfo(program).isSymLink()) {
        // exists() follows links, so isSymLink() is what catches a dangling one; remove() deletes
        // the link, not its target.
        QFile old(program);
        if (!old.remove()) {
            qWarning("cannot replace %s: %s", qPrintable(program), qPrintable(old.errorString()));
            return {};
        }
    }

    if (!runnable) {
        if (!write_file(program, "not a program\n"))
            return {};
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return program;
    }
    QFile fake(built_fake());
    if (!fake.copy(program)) {
        qWarning("cannot copy %s to %s: %s", qPrintable(built_fake()), qPrintable(program),
            qPrintable(fake.errorString()));
        return {};
    }
    // An empty list leaves a single blank line, which the helper skips before exiting with 0.
    if (!write_file(script, (script_lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()))
        return {};
    if (!QFile::setPermissions(
            program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        qWarning("cannot make %s executable", qPrintable(program));
        return {};
    }
    return program;
}
