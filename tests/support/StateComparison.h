#pragma once

// The one comparison of whole states: every field of ChorusEngine, of its smoothers and of its
// filters, and every delay-line cell, as 32-bit patterns under a NaN policy; and every field of
// the silence gate. It names the first field that differs.
//
// A field added to one of these classes must be added here too, and the compiler says so: each
// fieldsOf() binds the object's fields by structured binding, which fails to compile ("N names
// provided, M required") as soon as the class has a field more or less than the names listed.
#include "ChorusEngine.h"
#include "SameBits.h"
#include "SilenceGate.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamberly::test {

// ---- The fields of each class, in declaration order ------------------------------------------
//
// "N names provided for structured binding, M required" on a line below means the class has
// gained or lost a field: extend that binding, the tuple and the names together (the
// static_asserts keep the names as long as the binding).

inline auto fieldsOf(const SmoothedValue& s)
{
    const auto& [timeMs, coefficient, target, current] = s;
    return std::forward_as_tuple(timeMs, coefficient, target, current);
}
inline constexpr const char* kSmoothedValueFields[] = {"timeMs", "coefficient", "target", "current"};

inline auto fieldsOf(const OnePoleHighPass& f)
{
    const auto& [a, b, lastOutput, lastInput] = f;
    return std::forward_as_tuple(a, b, lastOutput, lastInput);
}
inline constexpr const char* kOnePoleHighPassFields[] = {"a", "b", "lastOutput", "lastInput"};

inline auto fieldsOf(const ChorusEngine& e)
{
    const auto& [sampleRate, bufferLength, delayBuffers, highPass, wetLevel, lfoFrequency, lfoIncrement,
                 effectiveDepth, lfoPhase, writeIndex, depthSmoother, inputModeSmoother, scratch] = e;
    static_cast<void>(scratch); // working memory of a call, not state
    return std::forward_as_tuple(sampleRate, bufferLength, delayBuffers, highPass, wetLevel, lfoFrequency,
                                 lfoIncrement, effectiveDepth, lfoPhase, writeIndex, depthSmoother,
                                 inputModeSmoother);
}
inline constexpr const char* kChorusEngineFields[] = {
    "sampleRate", "bufferLength", "delayBuffers", "highPass",  "wetLevel",     "lfoFrequency",
    "lfoIncrement", "effectiveDepth", "lfoPhase", "writeIndex", "depthSmoother", "inputModeSmoother",
};

inline auto fieldsOf(const SilenceGate& g)
{
    const auto& [sampleRate, timeoutSeconds, thresholdSamples, silentSamples, isSilent] = g;
    return std::forward_as_tuple(sampleRate, timeoutSeconds, thresholdSamples, silentSamples, isSilent);
}
inline constexpr const char* kSilenceGateFields[] = {"sampleRate", "timeoutSeconds", "thresholdSamples",
                                                      "silentSamples", "isSilent"};

template <typename T>
struct FieldNames;
template <>
struct FieldNames<SmoothedValue> {
    static constexpr const auto& names = kSmoothedValueFields;
};
template <>
struct FieldNames<OnePoleHighPass> {
    static constexpr const auto& names = kOnePoleHighPassFields;
};
template <>
struct FieldNames<ChorusEngine> {
    static constexpr const auto& names = kChorusEngineFields;
};
template <>
struct FieldNames<SilenceGate> {
    static constexpr const auto& names = kSilenceGateFields;
};

template <typename T>
constexpr bool kNamesMatchFields =
    std::size(FieldNames<T>::names) ==
    std::tuple_size_v<decltype(fieldsOf(std::declval<const T&>()))>;
static_assert(kNamesMatchFields<SmoothedValue>, "kSmoothedValueFields must name every field fieldsOf binds");
static_assert(kNamesMatchFields<OnePoleHighPass>, "kOnePoleHighPassFields must name every field fieldsOf binds");
static_assert(kNamesMatchFields<ChorusEngine>, "kChorusEngineFields must name every field fieldsOf binds");
static_assert(kNamesMatchFields<SilenceGate>, "kSilenceGateFields must name every field fieldsOf binds");

// ---- Comparison --------------------------------------------------------------------------------

namespace state {

template <typename T>
::testing::AssertionResult same(const std::string& path, const T& a, const T& b, NanPolicy policy);

inline ::testing::AssertionResult same(const std::string& path, float a, float b, NanPolicy policy)
{
    if (comparedBits(a, policy) != comparedBits(b, policy)) {
        return ::testing::AssertionFailure() << path << ": " << a << " (" << hexBits(a) << ") instead of " << b
                                             << " (" << hexBits(b) << ")";
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same(const std::string& path, std::uint64_t a, std::uint64_t b, NanPolicy)
{
    if (a != b) {
        return ::testing::AssertionFailure() << path << ": " << a << " instead of " << b;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same(const std::string& path, bool a, bool b, NanPolicy)
{
    if (a != b) {
        return ::testing::AssertionFailure() << path << ": " << a << " instead of " << b;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same(const std::string& path, const std::vector<float>& a,
                                       const std::vector<float>& b, NanPolicy policy)
{
    const ::testing::AssertionResult cells = sameBits(a, b, policy);
    if (!cells) {
        return ::testing::AssertionFailure() << path << ": " << cells.message();
    }
    return ::testing::AssertionSuccess();
}

template <typename T, std::size_t N>
::testing::AssertionResult same(const std::string& path, const T (&a)[N], const T (&b)[N], NanPolicy policy)
{
    for (std::size_t i = 0; i < N; ++i) {
        ::testing::AssertionResult element = same(path + "[" + std::to_string(i) + "]", a[i], b[i], policy);
        if (!element) {
            return element;
        }
    }
    return ::testing::AssertionSuccess();
}

template <typename T, std::size_t... I>
::testing::AssertionResult sameFields(const std::string& path, const T& a, const T& b, NanPolicy policy,
                                      std::index_sequence<I...>)
{
    const auto fa = fieldsOf(a);
    const auto fb = fieldsOf(b);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    const auto name = [&](std::size_t i) { return (path.empty() ? "" : path + ".") + FieldNames<T>::names[i]; };
    // In order, stopping at the first difference.
    ((result = result ? same(name(I), std::get<I>(fa), std::get<I>(fb), policy) : result), ...);
    return result;
}

// A class with fieldsOf(): field by field.
template <typename T>
::testing::AssertionResult same(const std::string& path, const T& a, const T& b, NanPolicy policy)
{
    constexpr std::size_t count = std::tuple_size_v<decltype(fieldsOf(a))>;
    return sameFields(path, a, b, policy, std::make_index_sequence<count>());
}

} // namespace state

// Every field of the engine, bit for bit under `policy`; names the first field that differs.
inline ::testing::AssertionResult sameState(const ChorusEngine& actual, const ChorusEngine& expected,
                                            NanPolicy policy = NanPolicy::Exact)
{
    return state::same(std::string(), actual, expected, policy);
}

// Every field of the gate.
inline ::testing::AssertionResult sameState(const SilenceGate& actual, const SilenceGate& expected)
{
    return state::same(std::string(), actual, expected, NanPolicy::Exact);
}

// The running state of one side's high-pass (0 filters the left tap, 1 the right): what a test
// reads of a filter beyond the whole-state comparison, in one place, so that a new layout of the
// filters' state is followed here alone.
struct FilterState {
    float lastOutput, lastInput;
};

inline FilterState filterState(const ChorusEngine& engine, int side)
{
    return {engine.highPass[side].lastOutput, engine.highPass[side].lastInput};
}

} // namespace tamberly::test
