#pragma once

#include "engine/audio_backend.h"
#include "tests/support/scoped_seams.h" // ScopedAudioBackend, installs the fake

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// A scriptable stand-in for the audio library. Tests describe devices and host APIs, what each
// device supports and which openings fail, then drive the callbacks of opened streams with
// chosen blocks. Safe to use from the worker thread and the test thread at once.
class FakeAudioBackend final : public AudioBackend {
public:
    struct Device {
        AudioDeviceInfo info;
        bool info_fails = false;                 // device_info() gives nothing
        bool supports_all = false;               // every (channels, rate) is supported
        std::set<std::pair<int, int>> supported; // (channels, rate) pairs that are supported
        bool fail_open = false;                  // open_input_stream fails
        bool fail_start = false;                 // start_stream fails
        bool exclusive = false;        // open fails while another stream of the device is open
        std::set<int> fail_open_rates; // open fails at these rates only
        // Opening with this many channels fails, as a driver that takes fewer.
        std::set<int> fail_open_channels;
        bool hang_stop = false; // stop_stream blocks until release_stops()
        // Gone from the list at the next refresh_devices: from then on device_info gives
        // nothing, and that refresh reports the index as vanished.
        bool vanishes = false;
        bool vanished = false;
        // Reached through a sound server, as an ALSA PCM of the pulse plugin: each opening and
        // each start of a stream of it makes a new capture stream of this process on the server,
        // taking from this source, and closing the stream ends it (server_stream_lister()).
        std::optional<std::uint32_t> server_source;
        // Has meter streams of peaks (open_peak_stream), as a sound server's source has.
        bool peaks = false;
    };

    struct Stream {
        int dev_idx = -1;
        int channels = 0;
        double rate = 0;
        unsigned long frames_per_buffer = 0;
        AudioInputCallback callback = nullptr;
        void* user_data = nullptr;
        bool started = false;
        bool stopped = false;
        bool closed = false;
        bool failed = false; // ended by itself: no longer active, as a vanished device
        // Its capture stream on the sound server, while it has one.
        std::optional<std::uint32_t> server_stream;
        bool peaks = false; // opened by open_peak_stream: its blocks are peaks
    };

    struct FormatQuery {
        int dev_idx;
        int channels;
        double rate;
    };

    FakeAudioBackend();
    // Releases hung stops and held refreshes and waits for them, so none returns into a
    // destroyed fake.
    ~FakeAudioBackend() override;

    // Returns the new host API's index.
    int add_host_api(const QString& name);
    // Returns the new device's index (its position in the list).
    int add_device(const QString& name, int host_api, int max_input_channels,
        int max_output_channels = 0, double default_rate = 48000.0);
    // A sound server's source as the real backend lists it: its description as the name, a
    // "pulse:DEVICE=<source_name>" device string, and a monitor's rate as the monitored
    // output's. Returns its index.
    int add_server_source(const QString& description, const QString& source_name, int host_api,
        bool monitor, int channels = 2, double rate = 48000.0);
    // Direct access for scripting; valid until the next add_device.
    Device& device(int dev_idx);
    // Makes device_count() fail with this text; an empty text lifts the failure.
    void set_list_error(const QString& error);
    // Removes every device and host API.
    void clear();

    // Every stream ever opened, in the order of opening.
    std::vector<Stream*> streams() const;
    // The last stream opened on the device, or nullptr.
    Stream* stream_for_device(int dev_idx) const;
    // Streams that are open (started or not) and not yet closed.
    int open_stream_count() const;
    // Streams that were started and are not yet closed.
    int started_stream_count() const;
    // The same, of the streams opened since streams() held `first` of them.
    int started_stream_count_since(std::size_t first) const;
    // Called with the device index at the start of every open_input_stream, on the opening
    // thread, before the open can fail. An empty function removes the hook.
    void set_open_hook(std::function<void(int dev_idx)> hook);
    QList<FormatQuery> format_queries() const;
    void clear_format_queries();

    // Makes the stream end by itself, as when its device goes away: it is no longer active.
    void fail_stream(Stream* stream);
    // Lets every stop_stream blocked by hang_stop return, now and from now on.
    void release_stops();
    // stop_stream calls that have not returned yet.
    int stops_in_progress() const;

    // Makes every refresh_devices block, as a sound server that does not answer makes the real
    // one block, until release_refreshes() or until `give_up_ms` has passed (the real backend
    // gives up on a server too). The ceiling also keeps a test whose window wrongly lists on
    // its own thread from hanging: it fails instead.
    void hold_refreshes(int give_up_ms);
    // Makes every is_stream_active() wait until release_activity_checks(): the recording's
    // worker then stands still in its step, as behind a disk that stalls, while the test goes on
    // delivering blocks. Released by the destructor too.
    void hold_activity_checks();
    void release_activity_checks();
    // is_stream_active() calls waiting now.
    int activity_checks_waiting() const;
    // Lets every held refresh_devices go on, now and from now on.
    void release_refreshes();
    // refresh_devices calls held right now.
    int refreshes_waiting() const;
    // refresh_devices calls so far, finished or not.
    int refresh_count() const;
    // Lists devices added after the first listing only once no stream is open, as a library
    // that must be started again for them: refresh_devices waits up to two seconds for the
    // streams to close, and counts the restarts it could make.
    std::atomic<bool> restarts_to_list { false };
    std::atomic<int> library_restarts { 0 };
    bool refresh_needs_streams_closed() const override { return restarts_to_list.load(); }

    // Another capture stream of this process on the sound server, taking from `source`, as
    // another part of the program may hold one; its index.
    std::uint32_t add_server_stream(std::uint32_t source);
    // Called at the start of every listing by a lister of server_stream_lister(), on the
    // listing thread and without the fake's lock. An empty function removes the hook.
    void set_server_listing_hook(std::function<void()> hook);
    // Listings made so far.
    int server_listings() const;
    // Every listing fails from now on, as with a server that does not answer.
    std::atomic<bool> server_unanswered { false };
    // Lists the server streams of the open streams and those added by add_server_stream().
    std::unique_ptr<ServerStreamLister> server_stream_lister() override;
    // What default_output_changes() says: a test counts a change of the default output up.
    std::atomic<std::uint64_t> output_changes { 0 };
    std::uint64_t default_output_changes() const override { return output_changes.load(); }

    // Calls the stream's callback with these interleaved samples, as the audio thread would.
    // Blocks carry no time unless the test gives one, as from a backend that cannot tell.
    void deliver(
        Stream* stream, const std::vector<float>& interleaved, const AudioBlockTime& time = {});
    // Calls it with `blocks` blocks of frames_per_buffer frames, every sample equal to value.
    void deliver_constant(Stream* stream, float value, int blocks = 1);

    // AudioBackend
    int device_count(QString* error) override;
    std::optional<AudioDeviceInfo> device_info(int dev_idx) override;
    QList<int> refresh_devices() override;
    std::optional<QString> host_api_name(int host_api) override;
    bool is_input_format_supported(int dev_idx, int channels, double rate) override;
    AudioStreamHandle open_input_stream(int dev_idx, int channels, double rate,
        unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data,
        QString* error) override;
    AudioStreamHandle open_peak_stream(int dev_idx, int channels, AudioInputCallback callback,
        void* user_data, QString* error) override;
    bool start_stream(AudioStreamHandle stream, QString* error) override;
    bool stop_stream(AudioStreamHandle stream) override;
    bool is_stream_active(AudioStreamHandle stream) override;
    bool close_stream(AudioStreamHandle stream) override;

private:
    mutable std::mutex m_stop_mutex; // taken before m_mutex, never after
    std::condition_variable m_stop_cv;
    bool m_stops_released = false;
    int m_stops_in_progress = 0;
    mutable std::mutex m_activity_mutex; // taken before m_mutex, never after
    std::condition_variable m_activity_cv;
    bool m_activity_held = false;
    int m_activity_waiting = 0;
    mutable std::mutex m_refresh_mutex; // taken before m_mutex, never after
    std::condition_variable m_refresh_cv;
    bool m_refreshes_held = false;
    int m_refresh_give_up_ms = 0;
    int m_refreshes_waiting = 0;
    int m_refreshes_in_progress = 0;
    int m_refresh_count = 0;
    mutable std::recursive_mutex m_mutex;
    std::vector<Device> m_devices;
    std::vector<QString> m_host_apis;
    QString m_list_error;
    std::vector<std::unique_ptr<Stream>> m_streams;
    QList<FormatQuery> m_queries;
    std::function<void(int)> m_open_hook;
    std::uint32_t m_next_server_stream = 100;
    std::vector<ServerStream> m_other_server_streams;
    std::function<void()> m_listing_hook;
    int m_server_listings = 0;

    class Lister;
    std::optional<std::vector<ServerStream>> _list_server_streams();
};
