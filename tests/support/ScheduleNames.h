#pragma once

// GoogleTest prints a schedule or a lane code in a failure by its name. Every test program that
// compares them includes this, so that all of them print the same way (the printers are template
// instances shared between the files of a program).
#include "ChorusEngine.h"

#include <ostream>

namespace tamberly {

inline void PrintTo(ChorusSchedule schedule, std::ostream* out) { *out << nameOf(schedule); }
inline void PrintTo(LaneCode code, std::ostream* out) { *out << nameOf(code); }

} // namespace tamberly
