#pragma once

#include "core/pcm_buffer.h"

#include <QByteArray>
#include <QtEndian>

#include <cmath>

// Tests compare PCM buffers as byte arrays (small ones: a byte array stops at 2 GiB).
inline QByteArray to_bytes(const PcmBuffer& pcm)
{
    return QByteArray(pcm.data(), static_cast<int>(pcm.size()));
}

inline PcmBuffer to_pcm(const QByteArray& bytes) { return PcmBuffer(bytes.begin(), bytes.end()); }

// The root mean square of the 16-bit little-endian samples after the first skip_bytes (a WAV
// file's header, a lead-in), every channel alike.
inline double rms_of_s16le(const QByteArray& bytes, int skip_bytes)
{
    const int n = (bytes.size() - skip_bytes) / 2;
    if (n <= 0)
        return 0.0;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + skip_bytes);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double s = qFromLittleEndian<qint16>(p + 2 * i);
        sum += s * s;
    }
    return std::sqrt(sum / n);
}
