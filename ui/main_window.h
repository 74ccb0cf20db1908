#pragma once

#include "core/ordered_map.h"
#include "core/pcm_buffer.h"
#include "core/recording_settings.h"
#include "core/settings_store.h"
#include "engine/audio_backend.h"
#include "output/recording_writer.h"
#include "session/recording_session.h"
#include "ui/level_meter_widget.h"
#include "ui/save_status.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class AudioRecorderThread;
class GlobalShortcuts;
class LevelMonitor;
class TrayControl;
struct CaptureTuning;
struct DeviceListing;
struct DiscardResult;
struct RecoveryManifest;
struct RecoveryScanResult;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QThread;
class QTimer;
class QVBoxLayout;

// The recorder's window. A recording's life is owned by its RecordingSession
// (session/recording_session.h); the window hands it the choices of its controls and draws what
// it publishes. One class, one source file per concern:
//   main_window.cpp        construction and destruction (a save and the workers are waited for)
//   main_window_layout.cpp the widgets, the menu bar, About and the usage guide, "打开文件夹"
//   source_panel.cpp       the device list (listed by device_list_controller.h), volumes, the
//                          level meters' wiring, listening while idle, remembered sources
//   settings_apply.cpp     the format/rate/bit-rate/channel combos and the settings dialog
//   recording_control.cpp  start, pause, stop and the clock, asked of the session and drawn;
//                          closing the window
//   save_audio.cpp         the saves' progress and outcomes, shown (the session runs them)
//   recovery.cpp           recordings left behind by a process that died
//   desktop_controls.cpp   the tray icon and the global shortcuts, which press the buttons;
//                          hiding the window to the tray and showing it again
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // Operations, in the order they come into play.
    void _init_ui();
    void _on_format_changed(const QString& text);
    // Lists the devices off the GUI thread; the panel is rebuilt when the listing arrives.
    void _refresh_devices();
    // Follows the sound server's sources: listed again while idle, a recorded one's loss told.
    void _watch_server_sources();
    // A listing runs or waits to; once false, the panel shows the last one asked for.
    bool is_listing_devices() const;
    void _on_device_toggled(int state);
    void _show_volume();
    void _show_settings();
    void _init_timer();
    int _detect_best_sample_rate(const QList<int>& device_indices, int desired_rate);
    void _toggle_record();
    void _start_record();
    void _toggle_pause();
    void _stop_record();
    // A stop asked for by the user (the buttons, Ctrl+R): ignored within half a second of the
    // start, where it is the second click of a double click. Automatic stops never wait.
    void _request_stop();
    void _disable_settings(bool disabled);
    void _on_error(const QString& msg);
    void _update_timer();
    // A rate of 0 (or none) means "use actual_sample_rate".
    void _save_audio(PcmBuffer audio_data, std::optional<int> actual_sr);
    // Saves a recording from its spool files on a thread of its own; the window stays live,
    // shows "正在保存... {p}%" and keeps recording and settings locked until the outcome. While a
    // recording runs the save waits for its end.
    void _start_save(SpoolSaveRequest request);
    // The one place where a save's result reaches the status line and the boxes; request is
    // the save's (its warnings, why it stopped, where to retry), empty for _save_audio.
    void _show_save_outcome(const SaveOutcome& outcome, const QueuedSave& save = {});
    bool is_saving() const { return _session && _session->is_saving(); }
    void _init_menu_bar();
    void _show_about_dialog();
    void _open_usage_guide();
    // Remembers a choice of the "语言 / Language" menu (a LANGUAGE_ value), which the next start
    // applies, and says so.
    void _choose_language(const QString& choice);

    // Crash recovery (ui/recovery.cpp).
    // Offers the recordings of processes that died; called once after the window is shown.
    // The temporary folder is read on a thread of its own; the offer comes when that ends.
    void _offer_recovery();
    // Recovery's disk work (the scan, a discard) runs or waits; false once its result is shown.
    bool is_scanning_recoveries() const { return _session->is_scanning_recoveries(); }
    // Mixes and saves an abandoned recording as a normal stop would, once nothing records.
    void _recover_recording(const RecoveryManifest& manifest);
    // The status line of a running recording: its rate, or the warnings it has gathered.
    void _show_recording_status();
    // Draws the session as it stands: the buttons, the clock, the locks, the status line. The
    // one place the recording's state reaches the widgets.
    void _show_session();
    // Level meters, honest rate, clipping warning, open-folder link, remembered settings.
    void _update_meters();
    void _show_meters();
    // Listens to the ticked sources while nothing records (engine/level_monitor.h), so their
    // meters move before a recording; stops while a recording runs or its streams still close,
    // and while the window has been minimised for LISTEN_MINIMISED_MS. Opens and closes only
    // what changed.
    void _update_listening();
    // Each row as the state stands: a meter, "⚠ 无法打开" for a source that did not open for
    // listening, or nothing; during a recording only the recorded sources' boxes are enabled.
    void _show_source_rows();
    void _on_listen_failed(int dev_idx, const QString& reason);
    // The volumes of device_volumes reach the running recording (the sources it records and
    // that are ticked) or the listening streams at once.
    void _apply_volumes();
    // What a recording's worker is given beyond its choices: a device that did not open while
    // it was listened to is tried again once the listening streams have closed.
    CaptureTuning _capture_tuning() const;
    // "⚠ 音量过大，录音有削波 ({device})" for the current or last recording, else empty.
    QString _clip_warning() const;
    // Offers to open the folder of a file that was just saved.
    void _show_open_folder(const QString& saved_file);
    // The link's click: the folder in the desktop's file manager, or a line saying there is none.
    void _open_saved_folder();
    void _on_param_combo_changed();
    // Writes the settings record and the sources to the settings store, if there is one.
    void _store_settings();
    // The stop-mode line for the record and the time now, "(明天)" for a stop that comes only
    // tomorrow; while idle it is looked at again each minute.
    void _show_stop_mode();
    // Tab follows the reading order: the link beside the status, the three buttons, the
    // sources row by row, then the parameters. Again after every listing of the sources.
    void _update_tab_order();

    // The recording's owner; a child of the window, deleted first by its destructor.
    RecordingSession* _session = nullptr;
    // State: the window's view of its session, set only by _show_session().
    int actual_sample_rate = 48000;
    AudioRecorderThread* recorder_thread = nullptr; // owned by the session
    bool is_recording = false;
    bool is_paused = false;
    // Wall time of the click: for showing, never for counting time.
    double record_start_time = 0;
    // Recorded seconds, and seconds paused, on the recording's time line.
    double record_elapsed = 0.0;
    double pause_accumulated = 0.0;
    double pause_start = 0; // wall time of the running pause, 0 when none
    RecordingSettings settings;
    OrderedMap<int, AudioDeviceInfo> selected_devices;
    QMap<int, int> device_volumes;

    // Widgets, owned by their layouts.
    QLabel* timer_label = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_record = nullptr;
    QPushButton* btn_pause = nullptr;
    QPushButton* btn_stop = nullptr;
    QMap<int, QCheckBox*> device_checks;
    QGridLayout* _dev_grid = nullptr;
    QPushButton* btn_volume = nullptr;
    QPushButton* btn_refresh = nullptr;
    QComboBox* combo_format = nullptr;
    QComboBox* combo_sr = nullptr;
    QComboBox* combo_br = nullptr;
    QComboBox* combo_ch = nullptr;
    QLabel* lbl_stop_mode = nullptr;
    QLabel* lbl_save_path = nullptr;
    QPushButton* btn_settings = nullptr;
    QTimer* timer = nullptr;
    QMap<int, LevelMeterWidget*> device_meters; // beside device_checks
    // In the meter's place, for a source that could not be opened for listening.
    QMap<int, QLabel*> device_open_errors;
    LevelMonitor* _level_monitor = nullptr; // a child of the window
    QTimer* _meter_timer = nullptr;         // the meters' tick while idle
    QPushButton* btn_open_folder = nullptr;

    // The tray and the global shortcuts (ui/desktop_controls.cpp). What they ask for is a click
    // on the button that does it: the same checks, texts, questions and saved file.
    void _init_desktop_controls();
    // Gives the global shortcuts the keys of the settings record; a shortcut another program
    // holds, or a key the desktop has none for, is unset in the record, said in the status line.
    void _apply_shortcuts();
    // The tray's menu and icon as the buttons stand; called wherever they change.
    void _show_tray_view();
    // The close button's way when "关闭窗口时最小化到托盘" is on and the desktop has a tray.
    void _hide_to_tray();
    void _show_from_tray();
    // The tray's "退出": closes the window as its close button does without the tray, with the
    // same questions while recording or saving.
    void _quit_from_tray();
    // The desktop's session ends: a recording hidden in the tray is stopped and saved.
    void _save_for_logout();
    TrayControl* _tray = nullptr;          // a child of the window
    GlobalShortcuts* _shortcuts = nullptr; // a child of the window
    // While hidden in the tray: whether the tray is still there, else the window comes back.
    QTimer* _tray_watch = nullptr; // a child of the window
    static constexpr int TRAY_WATCH_MS = 2000;

    // A window minimised this long stops listening until it is shown again.
    static constexpr int LISTEN_MINIMISED_MS = 30000;

signals:
    // The window has closed for good (not hidden to the tray): the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Enter and the keypad's Enter on one of the window's buttons press it, as Space does.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The groups of the window, top to bottom; _init_ui builds them in this order.
    void _build_header(QVBoxLayout* column);
    void _build_status(QVBoxLayout* column);
    void _build_controls(QVBoxLayout* column);
    void _build_source_panel(QVBoxLayout* column);
    void _build_parameters(QVBoxLayout* column);
    // The message label a refresh put into _dev_grid, if any.
    QLabel* _dev_message_label = nullptr;
    // Rebuilds the panel from a listing; on the GUI thread.
    void _show_devices(const DeviceListing& listing);
    // The state drawn last, so that what happens once per change happens once.
    SessionState _drawn_state = SessionState::idle;
    // Where the focus went when a stop disabled the control button that had it; it comes back
    // to the record button once that can be pressed again, if it is still there.
    QPointer<QWidget> _focus_parked_on;
    bool _focus_back_to_record = false;
    QTimer* _stop_line_timer = nullptr; // a child of the window; see _show_stop_mode
    // The accessible names of the record and pause buttons follow what a click does.
    void _name_control_buttons();
    // The clock as it read before the last start, shown again when that start fails.
    QString _timer_text_before_start;
    // The "保存失败" box with the reason, then "✗ 保存失败" in the status line (style kept).
    void _report_save_failure(const QString& reason);

    void _init_session();
    void _on_save_finished(const SaveOutcome& outcome, const QueuedSave& save);
    void _show_save_progress();
    void _show_outcome_status(const StatusLine& line, const QStringList& warnings);
    // What the status area says of the last save, while it still says it: a later note (a
    // source gone) goes under it instead of in its place.
    QString _outcome_text;
    // Each listed source's name as its row shows it (cut, told apart from look-alikes).
    QMap<int, QString> _shown_names;
    // "就绪" while sources are ticked, else the line that asks for one; only over either.
    void _show_ready_line();
    void _explain_stop(const SaveOutcome& outcome, const QueuedSave& save);
    // The saved line as a message beside the tray icon, while the window is hidden in the tray.
    void _show_saved_in_tray(const SaveOutcome& outcome);
    void _offer_save_elsewhere(const SaveOutcome& outcome, const QueuedSave& save);
    // The format, channels, bit rate, folder and time of a save, read from the controls now.
    SaveChoices _save_choices_from_controls() const;
    void _init_listening();
    QMap<int, QString> _listen_errors; // why a ticked source did not open for listening
    QTimer* _minimised_timer = nullptr;
    bool _listening_paused = false; // minimised for long
    // Ticked devices unticked because they went away: ticked again when they are back.
    QSet<int> _unticked_when_gone;
    // Let go for a listing that must start the audio library again (see refresh_devices).
    bool _listening_paused_for_listing = false;
    QString _open_folder_path;
    // Name and host API of each listed device, as remembered between runs.
    QMap<int, SourceKey> _device_keys;
    // What the store held at the start; entries for devices not present now are kept.
    QList<StoredSource> _stored_sources;
    bool _settings_ready = false; // nothing is stored while the window is being built
    void _restore_sources();
    // A window out of sight (minimised, or hidden to the tray) stops listening after a while;
    // back in sight it listens again.
    void _listen_while_in_sight(bool in_sight);
    // Set while the close is a quit (the tray's "退出", the close after a save): the window
    // closes instead of hiding.
    bool _quitting = false;
    // A click asked for from outside the window (the tray, a global shortcut): ignored while one
    // of the window's boxes is open, as a click on the button itself would be.
    void _press_from_outside(QPushButton* button);
    // The notes of the shortcuts that could not be set, in the status line.
    void _show_shortcut_notes(const QStringList& notes);

    void _show_recoveries(const RecoveryScanResult& found);
    void _show_discarded(const DiscardResult& result);
};
