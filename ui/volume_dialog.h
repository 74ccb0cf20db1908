#pragma once

#include "core/ordered_map.h"
#include "engine/audio_backend.h"

#include <QDialog>
#include <QMap>
#include <QString>

class QSlider;

// The first `count` Unicode code points of text; a surrogate pair is never split.
QString first_code_points(const QString& text, int count);

// One slider per selected device. Works on a copy of the volumes; the caller takes them back with
// get_volumes() only when the dialog was accepted.
class VolumeDialog : public QDialog {
    Q_OBJECT

public:
    VolumeDialog(const OrderedMap<int, AudioDeviceInfo>& devices_info,
        const QMap<int, int>& current_volumes, QWidget* parent = nullptr);

    void _init_ui();
    void _save();
    QMap<int, int> get_volumes() const;

    // The window's selection map, read only while the dialog runs.
    const OrderedMap<int, AudioDeviceInfo>& devices_info;
    QMap<int, int> volumes;
    // In row order; owned by the dialog's layout.
    OrderedMap<int, QSlider*> sliders;
};
