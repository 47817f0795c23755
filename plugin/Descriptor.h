#pragma once

#include <lv2/core/lv2.h>

namespace tamberly {

// The library's one descriptor, returned by lv2_descriptor(0).
extern const LV2_Descriptor kDescriptor;

} // namespace tamberly
