#pragma once

#include "engine/audio_backend.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Which of this process's capture streams on the sound server is the stream of which device of a
// recording, and what the server's news about them means for those devices: a device whose
// stream the server moved to another source, or whose source the server removed, records the
// wrong sound (or none) from then on, though its stream runs on.
//
// The server tells a stream of ours by its index alone, and every stream of ours looks alike to
// it; ALSA's pulse plugin even makes a new one each time its PCM is prepared (as it opens and
// again as it starts). So a device's stream is the one that appeared while that device's stream
// opened or started: the worker lists this process's streams just before and just after each
// such step, and no other stream of ours opens meanwhile (CaptureUnit::stream_openings()). A
// stream that was there before the step (a meter's listening stream, another device's) stays
// nobody's.
//
// For one thread (the worker's); plain data in, owners (device indices) out.
class ServerStreamMap {
public:
    static constexpr int NOBODY = -1;
    // What some servers (PipeWire's) give as a stream's source while it is not linked to one
    // yet, or for a moment while it is linked again: no move, and no source to follow.
    static constexpr std::uint32_t NO_SOURCE = 0xFFFFFFFFu;

    // A listing of this process's streams. Those gone since are forgotten; those new are
    // `owner`'s (the listing just after the owner's step; the one just before is given without
    // an owner), else nobody's, unless one takes the place of the stream an owner lost on the
    // same source (its PCM was prepared again, after an overrun).
    void listed(const std::vector<ServerStream>& streams, int owner = NOBODY);

    // The server's news, in the order it came; each gives the owners whose stream has left its
    // source, who are followed no further.
    // The stream is on `source` now: it is new, or the server moved it there.
    std::optional<int> stream_on(std::uint32_t stream, std::uint32_t source);
    // The stream is gone (closed, or ended by the server). Its owner keeps the source it was on
    // until a stream takes its place.
    void stream_removed(std::uint32_t stream);
    // The source is gone, and with it the stream of each owner that took from it.
    std::vector<int> source_removed(std::uint32_t source);

    // The owner's stream as the map knows it; nothing when it has none or is followed no more.
    std::optional<ServerStream> stream_of(int owner) const;

private:
    struct Known {
        int owner = NOBODY;
        std::uint32_t source = 0;
    };
    void _appeared(std::uint32_t stream, std::uint32_t source, int owner);
    void _forget(std::uint32_t stream);
    void _drop_owner(int owner);

    std::map<std::uint32_t, Known> _streams;
    // Owners whose every stream went while they were followed, with the source of the last, in
    // the order they lost it.
    std::vector<std::pair<int, std::uint32_t>> _orphans;
};
