#!/usr/bin/env python3
"""Writes the seed corpus of the descriptor fuzzer (tests/fuzz/corpus/).

Each seed is a short host session in the program format described at the top of
DescriptorFuzzer.cpp; the fuzzer mutates them from there. Run it again after changing that
format, and commit the result.
"""
import os
import struct
import sys

RATES = {8000: 0, 11025: 1, 16000: 2, 22050: 3, 32000: 4, 44100: 5, 48000: 6, 88200: 7,
         96000: 8, 176400: 9, 192000: 10, 352800: 11, 384000: 12}
# Positions in kRates (13 to 30) of the rates that instantiate must refuse or survive.
ODD_RATES = list(range(13, 31))
FLOATS = {0.0: 0, 0.5: 2, 1.0: 3, 5.0: 4, 10.0: 5, -1.0: 6, 11.0: 7, 2.5: 8, 7.5: 9,
          "below_half": 10, "above_half": 11, "silence": 12, "above_silence": 13, 9e-5: 14,
          -9e-5: 15, 1e6: 16, -1e6: 17, 1e30: 18, "max": 19, "-max": 20, "inf": 21, "-inf": 22,
          "nan": 23, "-nan": 24, "snan": 25, "denorm_min": 26, "min_normal": 27,
          "largest_subnormal": 28, -1e-40: 29, 3.0: 30, 0.001: 31}

SEPARATE, IN_PLACE, SHARED, CROSSED, OUTPUTS_SHARED, RIGHT_OUT_MISSING, LEFT_IN_MISSING, NONE = range(8)


class Program:
    def __init__(self):
        self.bytes = bytearray()

    def op(self, opcode, slot=0, *operands):
        self.bytes += bytes([opcode, slot]) + b"".join(operands)
        return self

    def instantiate(self, slot, rate, features=0):
        if rate in RATES:
            encoded = bytes([RATES[rate]])
        elif isinstance(rate, tuple):  # ("table", index)
            encoded = bytes([rate[1]])
        else:
            encoded = bytes([240]) + struct.pack("<d", rate)
        return self.op(0, slot, encoded, bytes([features]))

    def cleanup(self, slot):
        return self.op(1, slot)

    def connect(self, slot, port, target):
        if port < 248:
            encoded = bytes([port])
        else:
            encoded = bytes([248]) + struct.pack("<I", port)
        return self.op(2, slot, encoded, bytes([target]))

    def wire(self, slot, wiring):
        return self.op(3, slot, bytes([wiring]))

    def activate(self, slot):
        return self.op(4, slot)

    def deactivate(self, slot):
        return self.op(5, slot)

    def run(self, slot, frames):
        return self.op(6, slot, struct.pack("<H", frames))

    def control(self, which, value):
        return self.op(7, 0, bytes([which]), value_bytes(value))

    def noise(self, buffer, amplitude, seed):
        return self.op(8, 0, bytes([buffer, 1]), value_bytes(amplitude), struct.pack("<I", seed))

    def sine(self, buffer, amplitude, period):
        return self.op(8, 0, bytes([buffer, 2]), value_bytes(amplitude), struct.pack("<H", period))

    def samples(self, buffer, values):
        return self.op(8, 0, bytes([buffer, 3, len(values) - 1]), b"".join(struct.pack("<f", v) for v in values))

    def sprinkle(self, buffer, placed):
        encoded = b"".join(struct.pack("<H", at) + value_bytes(v) for at, v in placed)
        return self.op(8, 0, bytes([buffer, 4, len(placed) - 1]), encoded)

    def constant(self, buffer, value):
        return self.op(8, 0, bytes([buffer, 5]), value_bytes(value))

    def zeros(self, buffer):
        return self.op(8, 0, bytes([buffer, 0]))

    def fp_mode(self, mode):
        return self.op(9, 0, bytes([mode]))

    def run_many(self, slot, count, frames):
        return self.op(10, slot, bytes([count - 1]), struct.pack("<H", frames))


def value_bytes(value):
    if value in FLOATS:
        return bytes([FLOATS[value]])
    return bytes([224]) + struct.pack("<f", value)


def stereo_noise(p, amplitude=0.5):
    return p.noise(0, amplitude, 1).noise(1, amplitude, 2)


def seeds():
    yield "basic", stereo_noise(Program().instantiate(0, 48000).wire(0, SEPARATE)).activate(0).run_many(0, 16, 256)

    p = Program().instantiate(0, 48000).wire(0, IN_PLACE)
    stereo_noise(p).activate(0).run(0, 1024).zeros(0).zeros(1).run_many(0, 8, 1024)
    p.sprinkle(1, [(100, 0.001)]).run(0, 256).run_many(0, 4, 256)
    yield "gate_close_reopen", p

    p = Program().instantiate(0, 44100).wire(0, SHARED)
    p.sprinkle(0, [(10, "nan"), (20, "inf"), (30, "denorm_min"), (40, "max"), (50, 1e30), (60, "-inf"),
                   (70, "largest_subnormal"), (80, "snan")])
    p.activate(0).run(0, 512).run(0, 8192)
    p.samples(1, [0.25, float("nan"), -0.25, 1e-39, 3e38, -3e38, 0.0, -0.0])
    p.wire(0, SEPARATE).run(0, 4096).activate(0)
    stereo_noise(p).run(0, 1000)
    yield "extreme_values", p

    p = Program().instantiate(0, 96000)
    for port, target in [(0, 1), (1, 2), (2, 3), (4, 1), (5, 2), (6, 3), (7, 9), (200, 77), (0xFFFFFFFF, 5)]:
        p.connect(0, port, target)
    stereo_noise(p).activate(0).run(0, 256).connect(0, 3, 4).run(0, 256)
    p.connect(0, 5, 0).control(1, 10.0).run(0, 256).connect(0, 0, 0).run(0, 64)
    yield "unconnected_ports", p

    p = Program()
    for index in ODD_RATES:
        p.instantiate(0, ("table", index)).wire(0, SEPARATE).activate(0).run(0, 64).cleanup(0)
    for rate in (47999.5, 250.0, 1.5e6, 400000.0, 1e13, 1e17):
        p.instantiate(1, rate, 2).wire(1, SEPARATE).activate(1).run(1, 300).cleanup(1)
    yield "rates", p

    p = Program().instantiate(0, 48000).wire(0, SEPARATE)
    for which in range(3):
        p.connect(0, 4 + which, 1 + which)
    stereo_noise(p).activate(0)
    for speed, depth, mode in [(0.0, 10.0, 1.0), (10.0, 0.0, 0.0), ("nan", 5.0, "nan"), (-1.0, 11.0, 0.5),
                               ("inf", "-inf", "above_half"), (2.5, 0.001, "below_half"), (7.5, 7.5, 1.0),
                               (5.0, "denorm_min", 0.0)]:
        p.control(0, speed).control(1, depth).control(2, mode).run(0, 128)
    yield "control_glides", p

    p = Program()
    for mode in (1, 2, 4, 6, 7, 0):
        p.fp_mode(mode).instantiate(0, 44100).wire(0, IN_PLACE)
        stereo_noise(p, 1e-3).activate(0).run(0, 700).run_many(0, 10, 1000).cleanup(0)
    yield "fp_modes", p

    p = Program().instantiate(0, 48000).instantiate(1, 44100, 1)
    p.wire(0, SEPARATE).wire(1, CROSSED)
    stereo_noise(p).run(0, 256).run(1, 256).deactivate(0).run(0, 256).activate(1).activate(1)
    p.run(1, 512).run(0, 0).cleanup(0).run(0, 128).instantiate(0, 192000).wire(0, OUTPUTS_SHARED)
    p.activate(0).run(0, 8192).wire(1, RIGHT_OUT_MISSING).run(1, 333).wire(1, LEFT_IN_MISSING).run(1, 333)
    p.wire(1, NONE).run(1, 100)
    yield "two_instances_lifecycle", p

    p = Program().instantiate(0, 8000).wire(0, CROSSED).sine(0, 0.9, 40).sine(1, 0.5, 333)
    p.activate(0).run_many(0, 64, 8192)
    yield "long_blocks", p

    p = Program().instantiate(0, 48000).wire(0, IN_PLACE).constant(0, 1e6).constant(1, -1e6)
    p.activate(0).run(0, 2048).run_many(0, 8, 2048)
    yield "loud_feedback", p


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, program in seeds():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(bytes(program.bytes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
