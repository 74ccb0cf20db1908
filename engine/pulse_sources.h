#pragma once

#include "engine/audio_backend.h"
#include "engine/device_table.h"

#include <QList>

#include <memory>
#include <optional>

// Asks the PulseAudio-compatible sound server of this session (PipeWire's included) for its
// sources, monitors of output devices among them. Gives up after `timeout_ms`, so a server that
// hangs costs at most that long; nothing when no server answered in time. Never starts a server.
std::optional<QList<ServerSource>> read_server_sources(int timeout_ms);

// Lists this process's capture streams on the same server (the source outputs whose
// application.process.id is this process's), over one connection that the lister keeps for its
// life and makes at the first listing. Each listing, the connection included, waits at most
// `timeout_ms`; after one that failed every later one gives nothing at once, so a server that
// hangs costs its owner one wait. Never starts a server.
std::unique_ptr<ServerStreamLister> make_server_stream_lister(int timeout_ms);
