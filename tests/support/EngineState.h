/*
 * Compares two engines and stops at the first mismatch, returned as a GoogleTest failure that
 * names the field and shows both values. The listed float fields come first, then bufferLength and
 * writeIndex, and the two delay lines last, so a message about cells implies that everything
 * checked before them agreed.
 */
#pragma once

// Whole-engine comparisons for tests that drive ChorusEngine directly: every field and every
// delay-line cell compared as 32-bit patterns, so that -0.0 against 0.0 or a NaN payload counts.
#include "Bits.h"
#include "ChorusEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tamberly::test {

// Every field of the engine, bit for bit; names the first field that differs.
inline ::testing::AssertionResult sameState(const ChorusEngine& actual, const ChorusEngine& expected)
{
    // Generic in the values, so that float and index fields share one message form. They are
    // streamed as numbers, not as patterns: 0.0 against -0.0 reads "wetLevel: 0 != -0".
    const auto differs = [](const char* field, auto a, auto b) {
        return ::testing::AssertionFailure() << field << ": " << a << " != " << b;
    };
    struct FloatField {
        const char* name;
        float a, b;
    };
    // The order of the rows decides which field is named when several differ. A float field added
    // to ChorusEngine is compared only once it has a row here; nothing reports a missing one.
    const FloatField floats[] = {
        {"sampleRate", actual.sampleRate, expected.sampleRate},
        {"highPass[0].a", actual.highPass[0].a, expected.highPass[0].a},
        {"highPass[0].b", actual.highPass[0].b, expected.highPass[0].b},
        {"highPass[0].lastOutput", actual.highPass[0].lastOutput, expected.highPass[0].lastOutput},
        {"highPass[0].lastInput", actual.highPass[0].lastInput, expected.highPass[0].lastInput},
        {"highPass[1].a", actual.highPass[1].a, expected.highPass[1].a},
        {"highPass[1].b", actual.highPass[1].b, expected.highPass[1].b},
        {"highPass[1].lastOutput", actual.highPass[1].lastOutput, expected.highPass[1].lastOutput},
        {"highPass[1].lastInput", actual.highPass[1].lastInput, expected.highPass[1].lastInput},
        {"wetLevel", actual.wetLevel, expected.wetLevel},
        {"lfoFrequency", actual.lfoFrequency, expected.lfoFrequency},
        {"lfoIncrement", actual.lfoIncrement, expected.lfoIncrement},
        {"effectiveDepth", actual.effectiveDepth, expected.effectiveDepth},
        {"lfoPhase", actual.lfoPhase, expected.lfoPhase},
        {"depthSmoother.timeMs", actual.depthSmoother.timeMs, expected.depthSmoother.timeMs},
        {"depthSmoother.coefficient", actual.depthSmoother.coefficient, expected.depthSmoother.coefficient},
        {"depthSmoother.target", actual.depthSmoother.target, expected.depthSmoother.target},
        {"depthSmoother.current", actual.depthSmoother.current, expected.depthSmoother.current},
        {"inputModeSmoother.timeMs", actual.inputModeSmoother.timeMs, expected.inputModeSmoother.timeMs},
        {"inputModeSmoother.coefficient", actual.inputModeSmoother.coefficient, expected.inputModeSmoother.coefficient},
        {"inputModeSmoother.target", actual.inputModeSmoother.target, expected.inputModeSmoother.target},
        {"inputModeSmoother.current", actual.inputModeSmoother.current, expected.inputModeSmoother.current},
    };
    for (const FloatField& f : floats) {
        // With != on the floats themselves a NaN would differ even from an identical copy; as
        // patterns, 0x7fc00000 equals 0x7fc00000.
        if (bitsOf(f.a) != bitsOf(f.b)) {
            return differs(f.name, f.a, f.b);
        }
    }
    // Checked ahead of the cells, so that engines with different buffer lengths fail on the length
    // and not on the delay-line contents.
    if (actual.bufferLength != expected.bufferLength) {
        return differs("bufferLength", actual.bufferLength, expected.bufferLength);
    }
    if (actual.writeIndex != expected.writeIndex) {
        return differs("writeIndex", actual.writeIndex, expected.writeIndex);
    }
    for (int line = 0; line < 2; ++line) {
        // The message from sameBits is kept and prefixed with the index of the line it belongs to.
        const ::testing::AssertionResult cells = sameBits(actual.delayBuffers[line], expected.delayBuffers[line]);
        if (!cells) {
            return ::testing::AssertionFailure() << "delayBuffers[" << line << "]: " << cells.message();
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace tamberly::test
