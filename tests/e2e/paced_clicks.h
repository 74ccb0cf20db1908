#pragma once

// A writer that feeds the private sound server's pipe sources as devices with clocks of their
// own would: each FIFO gets 48000 * (1 + ppm / 10^6) frames per second of the steady clock, with
// a click at every interval of true time, and nothing at all during its silence. Every source
// hears the clicks at the same true instants, so wherever two tracks put a click apart is the
// time line's error.

#include <QString>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

struct PacedPipe {
    QString fifo;
    double ppm = 0.0;
    double silence_from_s = -1.0; // writes nothing in [silence_from_s, silence_to_s) of true time
    double silence_to_s = -1.0;
};

class PacedClicks {
public:
    static constexpr int RATE = 48000;

    PacedClicks(std::vector<PacedPipe> pipes, double interval_s)
        : m_pipes(std::move(pipes))
        , m_interval(interval_s)
    {
    }
    ~PacedClicks() { stop(); }
    PacedClicks(const PacedClicks&) = delete;
    PacedClicks& operator=(const PacedClicks&) = delete;

    // Opens the FIFOs (the sources hold them open, so this does not wait) and starts writing;
    // true time 0 is now.
    bool start()
    {
        for (const PacedPipe& p : m_pipes) {
            const int fd = ::open(p.fifo.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
        }
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

    bool failed() const { return m_failed; }

private:
    // Frames a pipe has delivered by true time t.
    std::int64_t frames_due(const PacedPipe& p, double t) const
    {
        double active = t;
        if (p.silence_from_s >= 0.0 && t > p.silence_from_s)
            active = p.silence_from_s + std::max(0.0, t - p.silence_to_s);
        return static_cast<std::int64_t>(std::floor(active * RATE * (1.0 + p.ppm * 1e-6)));
    }

    // The true time at which a pipe's frame f is captured.
    static double true_time(const PacedPipe& p, std::int64_t f)
    {
        const double active = static_cast<double>(f) / (RATE * (1.0 + p.ppm * 1e-6));
        return p.silence_from_s >= 0.0 && active >= p.silence_from_s
            ? active + (p.silence_to_s - p.silence_from_s)
            : active;
    }

    void run()
    {
        const auto origin = std::chrono::steady_clock::now();
        std::vector<std::int64_t> written(m_pipes.size(), 0);
        std::vector<std::int16_t> buffer;
        while (m_running) {
            const double t
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
            for (std::size_t i = 0; i < m_pipes.size(); ++i) {
                const PacedPipe& p = m_pipes[i];
                const std::int64_t due = frames_due(p, t);
                if (due <= written[i])
                    continue;
                buffer.assign(static_cast<std::size_t>(due - written[i]), 0);
                const double frame_s = 1.0 / (RATE * (1.0 + p.ppm * 1e-6));
                for (std::int64_t f = written[i]; f < due; ++f) {
                    // Three frames from the first one at or after each click instant.
                    const double at = true_time(p, f);
                    const double since = std::fmod(at, m_interval);
                    if (since < 3.0 * frame_s - 1e-9)
                        buffer[static_cast<std::size_t>(f - written[i])] = 26000;
                }
                if (!write_all(m_fds[i], buffer))
                    m_failed = true;
                written[i] = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static bool write_all(int fd, const std::vector<std::int16_t>& samples)
    {
        const auto* data = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(std::int16_t);
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::vector<PacedPipe> m_pipes;
    double m_interval;
    std::vector<int> m_fds;
    std::thread m_thread;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_failed { false };
};
