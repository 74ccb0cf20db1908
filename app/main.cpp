#include "app/display_check.h"
#include "core/app_constants.h"
#include "core/settings_store.h"
#include "engine/combined_backend.h"
#include "engine/portaudio_backend.h"
#include "engine/sound_library_console.h"
#include "engine/wasapi_loopback_backend.h"
#include "ui/language.h"
#include "ui/main_window.h"
#include "ui/stylesheet.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QtGlobal>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

// The console line and the box of a window that could not be built; the event loop never runs.
int startup_failure(const QString& message, const QString& report)
{
    const QByteArray line
        = QCoreApplication::translate("Startup", "[启动错误] %1\n").arg(report).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);

    QMessageBox box;
    box.setWindowTitle(QCoreApplication::translate("Startup", "启动错误"));
    box.setText(QCoreApplication::translate("Startup", "程序启动失败:\n%1").arg(message));
    box.setDetailedText(report);
    box.setIcon(QMessageBox::Critical);
    box.exec();
    return 1;
}

// The readable name of an exception's type ("std::runtime_error"); MSVC's names already are.
QString type_name(const std::type_info& type)
{
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        const QString name = QString::fromLatin1(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return QString::fromLatin1(type.name());
}

QString failure_report(const QString& kind, const QString& message)
{
    return QCoreApplication::translate("Startup", "%1: %2\n在构建主窗口时发生 (MainWindow)")
        .arg(kind, message);
}

#ifdef Q_OS_LINUX
// Qt aborts with advice to reinstall when its platform finds no display; say what is wrong.
bool display_is_missing(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString platform = requested_platform(arguments, qEnvironmentVariable("QT_QPA_PLATFORM"));
    return display_missing(
        platform, qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
}

#endif

} // namespace

int main(int argc, char* argv[])
{
    std::setlocale(LC_ALL, "");

#ifdef Q_OS_LINUX
    if (display_is_missing(argc, argv)) {
        std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
        return 1;
    }
#endif
    // Before PortAudio starts, which loads both libraries and probes every device.
    quieten_sound_libraries();

    // Where the settings are remembered between runs (QSettings' organisation and name).
    QCoreApplication::setOrganizationName(APP_NAME);
    QCoreApplication::setApplicationName(APP_NAME);

    // Before the application object, or Qt ignores the first and says so. The window's sizes
    // are in device-independent pixels: on a screen of twice the density everything is twice as
    // large in pixels and looks as it does on an ordinary one.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(STYLESHEET));

    // Before the first text is made, and for as long as the window lives.
    QString language_choice = QLatin1String(LANGUAGE_AUTO);
    if (const auto store = open_settings_store())
        language_choice = load_settings(*store, RecordingSettings()).language;
    const Translation translation(
        choose_language(language_choice, QLocale::system().uiLanguages()));

    // Initialised before the window is built and terminated when main returns, unless a stream
    // that would not stop still holds it (see the end).
    auto portaudio = std::make_unique<PortAudioBackend>();
#ifdef Q_OS_WIN
    // The computer's sound through our own loopback capture, whatever the audio library offers.
    auto loopback = std::make_unique<WasapiLoopbackBackend>();
    auto combined = std::make_unique<CombinedBackend>(portaudio.get(), loopback.get());
    set_audio_backend(combined.get());
#else
    set_audio_backend(portaudio.get());
#endif

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
        // The program ends when its window closes, not when the last window goes out of sight:
        // hidden in the tray, a box that closes (a shortcut's "请至少选择一个输入设备！") would
        // otherwise be the last window and end it.
        QApplication::setQuitOnLastWindowClosed(false);
        QObject::connect(window.get(), &MainWindow::closed, &app, &QCoreApplication::quit);
        window->show();
        // Once the window is on screen, so the question has a parent to sit on.
        QTimer::singleShot(0, window.get(), &MainWindow::_offer_recovery);
    } catch (const std::exception& e) {
        window.reset();
        const QString message = QString::fromUtf8(e.what());
        return startup_failure(message, failure_report(type_name(typeid(e)), message));
    } catch (...) {
        window.reset();
        const QString message = QCoreApplication::translate("Startup", "未知错误");
        return startup_failure(message, failure_report(QStringLiteral("unknown"), message));
    }

    const int status = app.exec();
    window.reset();
    set_audio_backend(nullptr);
    // A stop call that never returned runs on a thread of its own that still uses the backend;
    // the process ends without tearing it down under that thread.
    const bool portaudio_in_use = portaudio->in_use();
    if (portaudio_in_use)
        static_cast<void>(portaudio.release());
#ifdef Q_OS_WIN
    // Such a thread calls through the combined backend, whichever part its stream is on.
    const bool loopback_in_use = loopback->in_use();
    if (loopback_in_use)
        static_cast<void>(loopback.release());
    if (portaudio_in_use || loopback_in_use)
        static_cast<void>(combined.release());
#endif
    return status;
}
