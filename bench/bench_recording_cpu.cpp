// What the program costs in CPU, measured through the window with the real audio library on the
// private sound server of the tests (two sources: the null sink's monitor carrying a tone, and
// the sine microphone), beside the FFmpeg command line that captures, mixes and encodes the same
// two sources. Prints, for each phase, the CPU seconds of this process and of the children it
// reaped (FFmpeg), and that as a share of one core:
// - idle with no source ticked, and listening to two ticked sources for their meters;
// - recording both to MP3 (192 kbit/s) and to WAV for the given seconds, click to saved file;
// - `ffmpeg -f pulse` twice, `amix`, `libmp3lame` for as long.
// The sound server's own CPU is in neither figure; it is printed on a line of its own under each
// phase, with this process's busiest threads (by name) for where the time goes.
//
//   bench_recording_cpu [seconds=60] [listen|all] [pcms|server]
// listen: the idle and listening phases only. pcms (the default): the two sources are named ALSA
// PCMs of the sound server, as the tests' devices are; server: they are the server's own sources
// as a Linux desktop lists them.

#include "core/recording_settings.h"
#include "tests/support/real_audio.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMap>

#include <cstdio>

namespace {

// Waits by the event loop alone: QTest's waits look every 10 ms, which would be counted as the
// program's own cost.
void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Until `done` holds (looked at twice a second) or timeout_ms have passed.
template <typename Done>
bool wait_until(Done done, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeout_ms)
            return false;
        wait_ms(500);
    }
    return true;
}

struct Cpu {
    double self = 0.0;
    double children = 0.0;
};

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

Cpu cpu_now()
{
    rusage self {};
    rusage children {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return { seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
        seconds_of(children.ru_utime) + seconds_of(children.ru_stime) };
}

// CPU ticks by thread name: this process's threads from /proc/self/task, or one process's whole.
using Ticks = QMap<QString, long long>;

long long ticks_of_stat(const QByteArray& stat)
{
    // Fields after the name in parentheses: state is the 3rd, utime the 14th, stime the 15th.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

QByteArray read_small(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Ticks thread_ticks()
{
    Ticks ticks;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString name
            = QString::fromUtf8(read_small(tasks.filePath(tid + QStringLiteral("/comm"))))
                  .trimmed();
        ticks[name] += ticks_of_stat(read_small(tasks.filePath(tid + QStringLiteral("/stat"))));
    }
    return ticks;
}

long long process_ticks(qint64 pid)
{
    return pid > 0 ? ticks_of_stat(read_small(QStringLiteral("/proc/%1/stat").arg(pid))) : 0;
}

qint64 g_server_pid = 0;
// Printed under the next phase's line.
QString g_breakdown;

// What the threads and the sound server spent between two readings, busiest first.
void note_breakdown(const Ticks& before, const Ticks& after, long long server_ticks, double wall_s)
{
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    QList<QPair<long long, QString>> spent;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const long long used = it.value() - before.value(it.key());
        if (used > 0)
            spent.append({ used, it.key() });
    }
    std::sort(
        spent.begin(), spent.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList parts;
    for (int i = 0; i < spent.size() && i < 5; ++i)
        parts << QStringLiteral("%1 %2 s")
                     .arg(spent[i].second)
                     .arg(double(spent[i].first) * tick, 0, 'f', 2);
    g_breakdown = QStringLiteral("    threads: %1\n    sound server: %2 s, %3 % of a core\n")
                      .arg(parts.join(QStringLiteral(", ")))
                      .arg(double(server_ticks) * tick, 0, 'f', 2)
                      .arg(100.0 * double(server_ticks) * tick / wall_s, 0, 'f', 2);
}

// Runs the events for `ms` and returns the CPU this process and its reaped children used.
Cpu spend(int ms, const QElapsedTimer* wall = nullptr, double* wall_s = nullptr)
{
    QElapsedTimer own;
    own.start();
    const Ticks threads_before = thread_ticks();
    const long long server_before = process_ticks(g_server_pid);
    const Cpu before = cpu_now();
    wait_ms(ms);
    const Cpu after = cpu_now();
    const double seconds = double((wall ? wall : &own)->nsecsElapsed()) * 1e-9;
    if (wall_s)
        *wall_s = seconds;
    note_breakdown(
        threads_before, thread_ticks(), process_ticks(g_server_pid) - server_before, seconds);
    return { after.self - before.self, after.children - before.children };
}

void print(const char* what, const Cpu& cpu, double wall_s)
{
    const double total = cpu.self + cpu.children;
    std::printf("%-34s %8.2f s %8.2f s %8.2f s %7.2f %%\n", what, cpu.self, cpu.children, total,
        100.0 * total / wall_s);
    std::printf("%s", qPrintable(g_breakdown));
    g_breakdown.clear();
    std::fflush(stdout);
}

// One recording of `seconds` into `folder` in the format at `format_index`: from the click to
// the saved file, FFmpeg reaped.
bool record(MainWindow& window, int format_index, int seconds, const char* what)
{
    window.combo_format->setCurrentIndex(format_index);
    window.settings.stop_mode = QLatin1String(STOP_DURATION);
    window.settings.stop_duration = seconds;
    wait_ms(2000);
    QElapsedTimer wall;
    wall.start();
    const Cpu before = cpu_now();
    window.btn_record->click();
    if (!window.is_recording)
        return false;
    // The threads of a recording end with it, and their time with them: they are read while it
    // runs, from its second second to its last.
    wait_ms(1000);
    QElapsedTimer steady;
    steady.start();
    const Ticks threads_before = thread_ticks();
    const long long server_before = process_ticks(g_server_pid);
    wait_ms(std::max(1000, (seconds - 2) * 1000));
    note_breakdown(threads_before, thread_ticks(), process_ticks(g_server_pid) - server_before,
        double(steady.nsecsElapsed()) * 1e-9);
    if (!wait_until([&] { return !window.is_recording; }, (seconds + 60) * 1000)
        || !wait_until([&] { return !window.is_saving(); }, 120000))
        return false;
    const Cpu after = cpu_now();
    print(what, { after.self - before.self, after.children - before.children },
        double(wall.nsecsElapsed()) * 1e-9);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const bool listen_only = argc > 2 && qstrcmp(argv[2], "listen") == 0;
    const bool server_sources = argc > 3 && qstrcmp(argv[3], "server") == 0;

    RealAudio real(
        server_sources ? VirtualAudio::Devices::ServerOnly : VirtualAudio::Devices::NamedPcms);
    if (!real.start()) {
        std::fprintf(stderr, "the virtual sound devices: %s\n", qPrintable(real.error()));
        return 1;
    }
    if (!real.audio.play_tone(440)) {
        std::fprintf(stderr, "the tone: %s\n", qPrintable(real.audio.error()));
        return 1;
    }
    g_server_pid = real.audio.server_pid();
    QTemporaryDir save;
    int status = 0;
    {
        MainWindow window;
        if (!wait_for_device_list(window) || !window.device_checks.contains(real.computer_sound)
            || !window.device_checks.contains(real.microphone)) {
            std::fprintf(stderr, "the virtual sources are not listed\n");
            return 1;
        }
        window.settings.save_path = save.path();
        window.show();
        std::printf(
            "%-34s %10s %10s %10s %9s\n", "phase", "program", "children", "total", "of a core");
        const int idle_ms = std::min(seconds, 30) * 1000;
        double wall = 0.0;
        wait_ms(2000);
        Cpu cpu = spend(idle_ms, nullptr, &wall);
        print("idle, no source ticked", cpu, wall);

        window.device_checks[real.computer_sound]->setChecked(true);
        window.device_checks[real.microphone]->setChecked(true);
        wait_ms(3000);
        cpu = spend(idle_ms, nullptr, &wall);
        print("listening to two ticked sources", cpu, wall);

        if (listen_only)
            return 0;
        if (!record(window, 0, seconds, "recording two sources to MP3")
            || !record(window, 1, seconds, "recording two sources to WAV")) {
            std::fprintf(stderr, "a recording did not end in a saved file\n");
            status = 1;
        }
    }

    // The same capture by FFmpeg alone.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        std::fprintf(stderr, "no ffmpeg to compare with\n");
        return status;
    }
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList args { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
        QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("pulse"),
        QStringLiteral("-i"), QStringLiteral("vantorel_null.monitor"), QStringLiteral("-f"),
        QStringLiteral("pulse"), QStringLiteral("-i"), QStringLiteral("vantorel_sine"),
        QStringLiteral("-filter_complex"), QStringLiteral("amix=inputs=2"), QStringLiteral("-ac"),
        QStringLiteral("1"), QStringLiteral("-ar"), QStringLiteral("48000"), QStringLiteral("-c:a"),
        QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("192k"),
        QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-y"),
        QDir(save.path()).filePath(QStringLiteral("cli.mp3")) };
    QElapsedTimer wall;
    wall.start();
    const long long server_before = process_ticks(g_server_pid);
    const Cpu before = cpu_now();
    cli.start(ffmpeg, args);
    if (!cli.waitForFinished((seconds + 60) * 1000) || cli.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    const Cpu after = cpu_now();
    note_breakdown(
        {}, {}, process_ticks(g_server_pid) - server_before, double(wall.nsecsElapsed()) * 1e-9);
    print("ffmpeg -f pulse x2, amix, MP3",
        { after.self - before.self, after.children - before.children },
        double(wall.nsecsElapsed()) * 1e-9);
    real.stop();
    return status;
}
