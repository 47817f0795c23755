#pragma once

#include "Wav.h"

namespace tamberly::tools {

// Signals that make the chorus measurable, the same on both channels (a mono source, as the
// example clip is), deterministic on every machine.

// One-sample clicks at half scale every periodSeconds, the first after 10 ms: each comes out
// followed by its delayed taps, so their positions give the two delay times click by click.
StereoClip makeClickTrain(double seconds, double periodSeconds, double sampleRate = 48000.0);

// White noise, uniform between -0.25 and 0.25: its flat spectrum shows the comb's notches.
StereoClip makeWhiteNoise(double seconds, double sampleRate = 48000.0);

} // namespace tamberly::tools
