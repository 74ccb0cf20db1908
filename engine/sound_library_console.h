#pragma once

// Keeps the sound libraries under PortAudio quiet on the console and keeps JACK from being
// started: ALSA reports every device its configuration names but the machine lacks (dozens of
// lines per device scan), and the JACK client library reports each probe that finds no server.
// PortAudio's own results already say whether a device works; the program's own messages are
// untouched. Call before PortAudio is initialised. Does nothing where neither library is used.
void quieten_sound_libraries();
