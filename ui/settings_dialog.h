#pragma once

#include "core/recording_settings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

// The main window's line under the parameters that tells how a recording will stop;
// `tomorrow` adds "(明天)" to a time of day that has passed today.
QString stop_mode_text(const RecordingSettings& settings, bool tomorrow = false);

// A lossless format (WAV, FLAC) takes no bit rate: its bit-rate box is disabled and says why.
// A text that is not a format of the table leaves the box enabled.
void apply_bit_rate_rule(QComboBox* bit_rate, const QString& format_text);

// Edits a copy of the settings record; the copy goes back to the caller only when accepted.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(const RecordingSettings& current_settings, QWidget* parent = nullptr);

    RecordingSettings get_settings() const { return settings; }

    void _init_ui();
    void _browse();
    void _show_folder_warning();
    void _save();

    RecordingSettings settings;

    // Widgets, owned by the dialog's layouts.
    QRadioButton* radio_manual = nullptr;
    QRadioButton* radio_duration = nullptr;
    QRadioButton* radio_scheduled = nullptr;
    QSpinBox* spin_hours = nullptr;
    QSpinBox* spin_minutes = nullptr;
    QSpinBox* spin_seconds = nullptr;
    QSpinBox* spin_stop_hour = nullptr;
    QSpinBox* spin_stop_minute = nullptr;
    QCheckBox* check_separate_tracks = nullptr;
    QCheckBox* check_echo_cancel = nullptr;
    QCheckBox* check_noise_suppress = nullptr;
    QComboBox* combo_format = nullptr;
    QComboBox* combo_sample_rate = nullptr;
    QComboBox* combo_bitrate = nullptr;
    QComboBox* combo_channels = nullptr;
    QLabel* lbl_path = nullptr;
    QPushButton* btn_browse = nullptr;
    // Shown while the chosen folder is one others can rename entries in.
    QLabel* lbl_shared_folder = nullptr;
    QCheckBox* check_minimize_to_tray = nullptr;
    // The global shortcuts; each holds one chord, or none once cleared.
    QKeySequenceEdit* edit_record_shortcut = nullptr;
    QKeySequenceEdit* edit_pause_shortcut = nullptr;
    QPushButton* btn_clear_record_shortcut = nullptr;
    QPushButton* btn_clear_pause_shortcut = nullptr;
    // Shown where the desktop offers no global shortcuts (Wayland, say).
    QLabel* lbl_shortcuts_unavailable = nullptr;
};
