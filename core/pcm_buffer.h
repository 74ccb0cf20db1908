#pragma once

#include <vector>

// The PCM buffer of a finished recording: signed 16-bit little-endian samples, two equal
// interleaved channels when stereo, empty when nothing was recorded. A plain vector rather than a
// Qt 5 byte array, which stops at 2 GiB: a stereo recording at 48 kHz passes that after about
// three hours, and the settings allow 99.
using PcmBuffer = std::vector<char>;
