#pragma once

#include "core/pcm_buffer.h"

#include <QByteArray>

// Tests compare PCM buffers as byte arrays (small ones: a byte array stops at 2 GiB).
inline QByteArray to_bytes(const PcmBuffer& pcm)
{
    return QByteArray(pcm.data(), static_cast<int>(pcm.size()));
}

inline PcmBuffer to_pcm(const QByteArray& bytes) { return PcmBuffer(bytes.begin(), bytes.end()); }
