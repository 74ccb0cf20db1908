#include "engine/sound_library_console.h"

#include <QTemporaryFile>
#include <QtTest>

#include <alsa/asoundlib.h>
#ifdef VANTOREL_HAVE_JACK
#include <jack/jack.h>
#endif

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// What the process writes to its standard error while `probe` runs.
QByteArray stderr_of(const std::function<void()>& probe)
{
    QTemporaryFile capture;
    if (!capture.open())
        return "cannot capture standard error";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    probe();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    capture.seek(0);
    return capture.readAll();
}

void probe_alsa()
{
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "vantorel_no_such_device", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK)
        == 0)
        snd_pcm_close(pcm);
}

#ifdef VANTOREL_HAVE_JACK
void probe_jack()
{
    jack_status_t status;
    jack_client_t* client = jack_client_open("vantorel-test", JackNoStartServer, &status);
    if (client)
        jack_client_close(client);
}
#endif

} // namespace

class TestSoundLibraryConsole : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A server name nobody runs, so a JACK server on this machine is never reached.
        qputenv("JACK_DEFAULT_SERVER", "vantorel-test-no-server");
        qputenv("JACK_NO_AUDIO_RESERVATION", "0");
        qunsetenv("JACK_NO_START_SERVER");
    }

    // Quietening is for the whole process, so one test sees the libraries before and after.
    void libraries_are_loud_before_and_quiet_after()
    {
        const QByteArray alsa_before = stderr_of(probe_alsa);
        QVERIFY2(alsa_before.contains("ALSA lib"), alsa_before.constData());
#ifdef VANTOREL_HAVE_JACK
        const QByteArray jack_before = stderr_of(probe_jack);
        QVERIFY2(!jack_before.isEmpty(), "the JACK probe said nothing even before");
#endif

        quieten_sound_libraries();

        QCOMPARE(stderr_of(probe_alsa), QByteArray());
#ifdef VANTOREL_HAVE_JACK
        QCOMPARE(stderr_of(probe_jack), QByteArray());
#endif
        QCOMPARE(qgetenv("JACK_NO_START_SERVER"), QByteArray("1"));
        // A choice the user made is kept.
        QCOMPARE(qgetenv("JACK_NO_AUDIO_RESERVATION"), QByteArray("0"));

        // The program's own messages still reach the console.
        const QByteArray own = stderr_of([] { std::fprintf(stderr, "own message\n"); });
        QCOMPARE(own, QByteArray("own message\n"));
    }
};

QTEST_GUILESS_MAIN(TestSoundLibraryConsole)
#include "tst_sound_library_console.moc"
