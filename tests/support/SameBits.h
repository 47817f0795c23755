#pragma once

// The one comparison of sample arrays the tests use: bit for bit, so that -0.0 against 0.0 or a
// changed NaN payload counts as a difference, unless the NaN policy says otherwise.
#include "Bits.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tamberly::test {

inline ::testing::AssertionResult sameBits(const float* actual, const float* expected, std::size_t count,
                                           NanPolicy policy = NanPolicy::Exact)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (comparedBits(actual[i], policy) != comparedBits(expected[i], policy)) {
            return ::testing::AssertionFailure() << "first difference at " << i << " of " << count << ": "
                                                 << actual[i] << " (" << hexBits(actual[i]) << ") instead of "
                                                 << expected[i] << " (" << hexBits(expected[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameBits(const std::vector<float>& actual, const std::vector<float>& expected,
                                           NanPolicy policy = NanPolicy::Exact)
{
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << " instead of " << expected.size();
    }
    return sameBits(actual.data(), expected.data(), actual.size(), policy);
}

} // namespace tamberly::test
