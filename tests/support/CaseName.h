#pragma once

// Parameterised tests are named after their rows, so that ctest prints one short readable line
// per case: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::ValuesIn(kCases), caseName).
// The rows need a `name`; characters GoogleTest does not allow in a name become '_'.
// (tamberly_add_test registers the tests with NO_PRETTY_VALUES, so the parameter's bytes stay out
// of the test names.)
#include <gtest/gtest.h>

#include <string>

namespace tamberly::test {

struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        std::string name = info.param.name;
        for (char& c : name) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!allowed) {
                c = '_';
            }
        }
        return name;
    }
};

inline constexpr CaseName caseName{};

} // namespace tamberly::test
