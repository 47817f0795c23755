#pragma once

#include "Wav.h"

namespace tamberly::tools {

// The demo's example: a plucked-string arpeggio (A minor, F, C, G, then an A minor strum),
// about 10.5 s, peaking at -6 dBFS. It is a mono source on a stereo track, both channels
// identical, so whatever width the output has comes from the chorus. Deterministic: the same
// samples on every machine.
StereoClip makeExampleClip(double sampleRate = 48000.0);

} // namespace tamberly::tools
