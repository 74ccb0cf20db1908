#pragma once

#include "engine/device_table.h"

#include <QList>

#include <optional>

// Asks the PulseAudio-compatible sound server of this session (PipeWire's included) for its
// sources, monitors of output devices among them. Gives up after `timeout_ms`, so a server that
// hangs costs at most that long; nothing when no server answered in time. Never starts a server.
std::optional<QList<ServerSource>> read_server_sources(int timeout_ms);
