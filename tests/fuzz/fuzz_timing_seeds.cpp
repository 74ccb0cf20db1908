// Writes the fuzzer's first inputs into a folder: a device's five seconds at 48000 Hz as the
// capture stamps them, crashed and stopped, and the same with one record too many (an hour
// later, a frame far on), so that the fuzzer starts from files that reach the placement.

#include "engine/block_timing.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t ORIGIN_NS = 1'000'000'000'000LL;
constexpr int RATE = 48000;
constexpr int BLOCK = 1024;

void put_i64(std::vector<unsigned char>& out, std::size_t at, std::int64_t v)
{
    for (int i = 0; i < 8; ++i)
        out[at + std::size_t(i)]
            = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
}

std::vector<unsigned char> input(bool stopped, int extra)
{
    std::vector<unsigned char> out(61, 0);
    out[0] = 2 | 0x80; // 48000 Hz, the header written first
    const std::uint32_t frames = 5 * RATE;
    for (int i = 0; i < 4; ++i)
        out[1 + std::size_t(i)] = static_cast<unsigned char>(frames >> (8 * i));
    put_i64(out, 5, ORIGIN_NS);
    put_i64(out, 13, stopped ? ORIGIN_NS + 5'100'000'000LL : 0);
    put_i64(out, 53, ORIGIN_NS);
    std::uint64_t frame = 0;
    auto stamp = [&out](const BlockStamp& s) {
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        out.insert(out.end(), bytes, bytes + STAMP_BYTES);
    };
    while (frame + BLOCK <= frames) {
        BlockStamp s;
        s.device_frame = frame;
        s.spool_frame = frame;
        s.arrival_ns
            = ORIGIN_NS + 50'000'000LL + std::int64_t(frame + BLOCK) * 1'000'000'000LL / RATE;
        s.latency = 0.025;
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
        stamp(s);
        frame += BLOCK;
    }
    BlockStamp s;
    s.frames = BLOCK;
    s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
    s.latency = 0.025;
    if (extra == 1) {
        s.device_frame = s.spool_frame = frame;
        s.arrival_ns = ORIGIN_NS + 3'600'000'000'000LL;
        stamp(s);
    } else if (extra == 2) {
        s.device_frame = 4'000'000'000ULL;
        s.spool_frame = frame;
        s.arrival_ns = ORIGIN_NS + 5'200'000'000LL;
        stamp(s);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    int n = 0;
    for (const bool stopped : { false, true }) {
        for (const int extra : { 0, 1, 2 }) {
            const std::vector<unsigned char> bytes = input(stopped, extra);
            const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(n++);
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
                std::perror(path.c_str());
                return 1;
            }
            std::fclose(f);
        }
    }
    return 0;
}
