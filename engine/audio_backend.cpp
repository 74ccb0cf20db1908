#include "engine/audio_backend.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<AudioBackend*> installed { nullptr };
}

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
