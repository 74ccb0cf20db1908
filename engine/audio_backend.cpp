/*
 * Holds the pointer to the backend in use and stops several streams at once under a single time
 * limit. Each stop runs on a detached thread and reports through its own StopCall, which the
 * caller waits on.
 */
#include "engine/audio_backend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::atomic<AudioBackend*> installed { nullptr };

// Shared by the helper and the waiting caller, so it outlives whichever finishes first.
struct StopCall {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

} // namespace

AudioBackend& audio_backend()
{
    AudioBackend* b = installed.load();
    if (!b) {
        std::fputs("no audio backend installed\n", stderr);
        std::abort();
    }
    return *b;
}

void set_audio_backend(AudioBackend* backend) { installed.store(backend); }

std::vector<bool> stop_streams_within(
    AudioBackend* backend, const std::vector<AudioStreamHandle>& streams, int timeout_ms)
{
    std::vector<std::shared_ptr<StopCall>> calls;
    for (AudioStreamHandle stream : streams) {
        auto call = std::make_shared<StopCall>();
        auto body = [backend, stream, call] {
            backend->stop_stream(stream);
            std::lock_guard<std::mutex> lock(call->mutex);
            call->done = true;
            call->done_cv.notify_all();
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error&) {
            // With no thread to be had, the stop runs here and the time limit does not bound it.
            body();
        }
        calls.push_back(std::move(call));
    }
    // One deadline for all: three frozen streams at 2000 ms cost about 2000 ms, not 6000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<bool> stopped;
    for (const auto& call : calls) {
        std::unique_lock<std::mutex> lock(call->mutex);
        // The predicate catches a stop that finished before the wait began, even once the deadline
        // has passed.
        stopped.push_back(call->done_cv.wait_until(lock, deadline, [&call] { return call->done; }));
    }
    return stopped;
}
