// The translations against the sources: lupdate, run as `update_translations` runs it but into a
// copy of each .ts file, must find nothing to add, finish or drop; and every translation keeps
// what the program fills in or draws (arguments, pictographs) and holds no Chinese.
#include "tests/support/chinese_text.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

struct Message {
    QString context;
    QString source;
    QString translation;
    QString type; // the translation's type: "unfinished", "vanished", "obsolete" or empty

    QString key() const { return context + QStringLiteral(": ") + source; }
};

// The messages of a .ts file, in its order; an error when it cannot be read.
QList<Message> read_ts(const QString& path, QString* error)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            message = Message { context, {}, {}, {} };
        } else if (xml.name() == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            message.type = xml.attributes().value(QLatin1String("type")).toString();
            message.translation = xml.readElementText();
            messages.append(message);
        }
    }
    if (xml.hasError())
        *error = xml.errorString();
    return messages;
}

// The %1 ... %99 of a text, in the order they appear.
QStringList arguments_of(const QString& text)
{
    static const QRegularExpression argument(QStringLiteral("%[1-9][0-9]?"));
    QStringList found;
    auto it = argument.globalMatch(text);
    while (it.hasNext())
        found << it.next().captured();
    return found;
}

// The pictographs of a text (● ⏸ ⚠ ✓ 🔊 ...), in order: symbols outside ASCII that are no
// letters, digits or punctuation of a language.
QList<uint> pictographs_of(const QString& text)
{
    QList<uint> found;
    const QVector<uint> code_points = text.toUcs4();
    for (uint c : code_points) {
        if (c >= 0x2000 && c < 0x3000)
            found << c; // arrows, shapes, dingbats, media controls
        else if (c >= 0x1F000)
            found << c; // emoji
    }
    return found;
}

// The translation files the build compiles.
QStringList ts_files() { return QString::fromUtf8(VANTOREL_TS_FILES).split(QLatin1Char('|')); }

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    void committed_files_are_read()
    {
        for (const QString& path : ts_files()) {
            QString error;
            const QList<Message> messages = read_ts(path, &error);
            QVERIFY2(error.isEmpty(), qPrintable(path + QStringLiteral(": ") + error));
            QVERIFY2(!messages.isEmpty(), qPrintable(path));
        }
    }

    // What lupdate finds in the sources now is what the committed file translates: a new text
    // arrives unfinished, a changed one too, and one gone from the sources is dropped.
    void every_source_text_has_a_translation_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString& path : ts_files())
            QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
    }
    void every_source_text_has_a_translation()
    {
        QFETCH(QString, path);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString copy = dir.filePath(QFileInfo(path).fileName());
        QVERIFY(QFile::copy(path, copy));
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);

        QStringList arguments = QString::fromUtf8(VANTOREL_LUPDATE_ARGS).split(QLatin1Char('|'));
        arguments << QStringLiteral("-ts") << copy;
        QProcess lupdate;
        lupdate.start(QStringLiteral(VANTOREL_LUPDATE), arguments);
        QVERIFY2(lupdate.waitForFinished(120000), qPrintable(lupdate.errorString()));
        QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
            lupdate.readAllStandardError().constData());

        QString error;
        const QList<Message> updated = read_ts(copy, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList untranslated;
        QSet<QString> now;
        for (const Message& m : updated) {
            now.insert(m.key());
            if (!m.type.isEmpty() || m.translation.isEmpty())
                untranslated << m.key();
        }
        QStringList dropped;
        const QList<Message> committed = read_ts(path, &error);
        for (const Message& m : committed) {
            if (!now.contains(m.key()))
                dropped << m.key();
        }
        QVERIFY2(untranslated.isEmpty(),
            qPrintable(QStringLiteral("no English for (run the update_translations target, then "
                                      "translate):\n")
                + untranslated.join(QLatin1Char('\n'))));
        QVERIFY2(dropped.isEmpty(),
            qPrintable(QStringLiteral("no longer in the sources (run update_translations):\n")
                + dropped.join(QLatin1Char('\n'))));
    }

    void translation_keeps_arguments_and_pictographs_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        for (const QString& path : ts_files()) {
            QString error;
            const QString file = QFileInfo(path).fileName();
            for (const Message& m : read_ts(path, &error))
                QTest::newRow(qPrintable(file + QStringLiteral(" ") + m.key()))
                    << m.source << m.translation;
        }
    }
    void translation_keeps_arguments_and_pictographs()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QVERIFY2(!has_chinese(translation), qPrintable(translation));
        // The arguments in the source's order: "%2 ... %1" would swap what the code fills in.
        QCOMPARE(arguments_of(translation), arguments_of(source));
        QCOMPARE(pictographs_of(translation), pictographs_of(source));
        // A line break or a leading space is part of how the text is put together.
        QCOMPARE(translation.count(QLatin1Char('\n')), source.count(QLatin1Char('\n')));
        QCOMPARE(translation.startsWith(QLatin1Char(' ')), source.startsWith(QLatin1Char(' ')));
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
