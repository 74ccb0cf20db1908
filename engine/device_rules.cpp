#include "engine/device_rules.h"
// TODO(engine): stubs until the rules land.
bool is_wasapi_device(int) { return false; }
bool is_loopback_device(int) { return false; }
int output_device_samplerate(int) { return 48000; }
int supported_sample_rate(int, int, int negotiated_rate) { return negotiated_rate; }
int detect_best_sample_rate(const QList<int>&, int) { return 48000; }
