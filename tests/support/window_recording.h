#pragma once

#include "engine/audio_recorder_thread.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// One WAV recording made through the window's own buttons, as a user makes it.
struct WindowRecording {
    QString error;         // empty when the recording was made and saved
    QString name;          // of the saved file
    QByteArray bytes;      // the saved file
    double recorded = 0.0; // seconds between the two clicks
    int rate = 0;          // the rate the worker recorded at
};

// Ticks `devices`, records for `ms`, stops and waits for the save into a folder of its own.
inline WindowRecording record_wav_in_window(const QList<int>& devices, int ms)
{
    WindowRecording out;
    QTemporaryDir save;
    if (!save.isValid()) {
        out.error = QStringLiteral("cannot make a save folder");
        return out;
    }
    MainWindow window;
    wait_for_device_list(window);
    window.settings.save_path = save.path();
    window.show();
    window.combo_format->setCurrentIndex(1); // WAV
    for (int dev : devices) {
        if (!window.device_checks.contains(dev)) {
            out.error = QStringLiteral("device %1 is not in the source panel").arg(dev);
            return out;
        }
        window.device_checks[dev]->setChecked(true);
    }
    QElapsedTimer clock;
    clock.start();
    window.btn_record->click();
    if (!window.is_recording) {
        out.error
            = QStringLiteral("the recording did not start: %1").arg(window.status_label->text());
        return out;
    }
    QTest::qWait(ms); // recording time
    out.recorded = clock.nsecsElapsed() / 1e9;
    window.btn_stop->click();
    const QDeadlineTimer deadline(60000);
    while (window.is_saving() && !deadline.hasExpired())
        QTest::qWait(50);
    if (window.is_saving()) {
        out.error = QStringLiteral("the save did not end within 60 s");
        return out;
    }
    out.rate = window.recorder_thread ? window.recorder_thread->get_actual_sample_rate() : 0;
    const QStringList files = QDir(save.path()).entryList(QDir::Files);
    if (files.size() != 1) {
        out.error = QStringLiteral("%1 files saved: %2").arg(files.size()).arg(files.join(", "));
        return out;
    }
    out.name = files.first();
    QFile f(QDir(save.path()).filePath(out.name));
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = f.errorString();
        return out;
    }
    out.bytes = f.readAll();
    if (out.bytes.size() <= 44)
        out.error = QStringLiteral("%1 holds no samples").arg(out.name);
    return out;
}
