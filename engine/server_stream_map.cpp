/*
 * Keeps two tables: the live streams with their owner and source, and the owners left waiting
 * after their last stream went. Listings and server news pass through _appeared() and _forget(),
 * which move owners between the tables. An owner reported as having lost its source is removed
 * from both, so it is not reported again unless a later listing gives it a new stream.
 */
#include "engine/server_stream_map.h"

#include <algorithm>
#include <set>

void ServerStreamMap::listed(const std::vector<ServerStream>& streams, int owner)
{
    std::set<std::uint32_t> now;
    for (const ServerStream& s : streams)
        now.insert(s.index);
    // Collected first because _forget() erases from the map being walked.
    std::vector<std::uint32_t> gone;
    for (const auto& [index, known] : _streams) {
        if (!now.count(index))
            gone.push_back(index);
    }
    // Gone first: a stream that replaces an owner's in the same listing finds the owner waiting.
    for (std::uint32_t index : gone)
        _forget(index);
    // A known stream is left as it was, even if listed with another source; moves are noticed in
    // stream_on().
    for (const ServerStream& s : streams) {
        if (!_streams.count(s.index))
            _appeared(s.index, s.source, owner);
    }
}

std::optional<int> ServerStreamMap::stream_on(std::uint32_t stream, std::uint32_t source)
{
    const auto it = _streams.find(stream);
    if (it == _streams.end()) {
        _appeared(stream, source, NOBODY);
        return std::nullopt;
    }
    Known& known = it->second;
    // A stream between two links, or not linked yet, has moved nowhere.
    if (source == NO_SOURCE)
        return std::nullopt;
    const int owner = known.owner;
    // The first source a stream listed before it was linked is linked to is where it belongs.
    const bool moved = known.source != source && known.source != NO_SOURCE;
    known.source = source;
    if (owner == NOBODY || !moved)
        return std::nullopt;
    _drop_owner(owner);
    return owner;
}

void ServerStreamMap::stream_removed(std::uint32_t stream) { _forget(stream); }

std::vector<int> ServerStreamMap::source_removed(std::uint32_t source)
{
    // An owner may have several streams on the source, so duplicates are skipped. Dropping waits
    // until both tables have been read, as it changes them.
    std::vector<int> owners;
    for (const auto& [index, known] : _streams) {
        if (known.owner != NOBODY && known.source == source
            && std::find(owners.begin(), owners.end(), known.owner) == owners.end())
            owners.push_back(known.owner);
    }
    for (const auto& [owner, last_source] : _orphans) {
        if (last_source == source && std::find(owners.begin(), owners.end(), owner) == owners.end())
            owners.push_back(owner);
    }
    for (int owner : owners)
        _drop_owner(owner);
    return owners;
}

std::optional<ServerStream> ServerStreamMap::stream_of(int owner) const
{
    if (owner == NOBODY)
        return std::nullopt;
    for (const auto& [index, known] : _streams) {
        if (known.owner == owner)
            return ServerStream { index, known.source };
    }
    return std::nullopt;
}

void ServerStreamMap::_appeared(std::uint32_t stream, std::uint32_t source, int owner)
{
    if (owner == NOBODY && source != NO_SOURCE) {
        // The owner that has waited longest on this source takes the stream.
        const auto orphan = std::find_if(_orphans.begin(), _orphans.end(),
            [source](const auto& o) { return o.second == source; });
        if (orphan != _orphans.end()) {
            owner = orphan->first;
            _orphans.erase(orphan);
        }
    } else {
        // A stream given to an owner ends that owner's wait; with NOBODY nothing matches, as
        // _forget() never stores it.
        _orphans.erase(std::remove_if(_orphans.begin(), _orphans.end(),
                           [owner](const auto& o) { return o.first == owner; }),
            _orphans.end());
    }
    _streams[stream] = Known { owner, source };
}

void ServerStreamMap::_forget(std::uint32_t stream)
{
    const auto it = _streams.find(stream);
    if (it == _streams.end())
        return;
    const Known known = it->second;
    _streams.erase(it);
    if (known.owner == NOBODY)
        return;
    // An owner with another live stream is not left waiting.
    for (const auto& [index, other] : _streams) {
        if (other.owner == known.owner)
            return;
    }
    _orphans.emplace_back(known.owner, known.source);
}

void ServerStreamMap::_drop_owner(int owner)
{
    // The streams stay known as nobody's, so the next listing does not take them for new ones.
    for (auto& [index, known] : _streams) {
        if (known.owner == owner)
            known.owner = NOBODY;
    }
    _orphans.erase(std::remove_if(_orphans.begin(), _orphans.end(),
                       [owner](const auto& o) { return o.first == owner; }),
        _orphans.end());
}
