#!/usr/bin/python3
"""Draws what the chorus does, measured from renders through the plug-in in real hosts.

Usage: chorus_picture.py DIR OUT.png NAME|TITLE|DETAILS...

DIR holds dry.wav and, for every NAME, NAME.wav (the example clip), measure/NAME-clicks.wav and
measure/NAME-noise.wav (the click train and the white noise in measure/, rendered the same way).
One row per NAME, every panel titled with TITLE (its speed, depth and input), the delay panel
also with DETAILS (what they mean, the host): the two delay times click by click, the comb on white
noise in the left output and in the mono fold-down, and the stereo field, dry beside wet.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import soundfile  # noqa: E402

CLICK_PERIOD = 0.02  # seconds, as tamberly-wav clicks writes them
FIRST_CLICK = 0.01
MAX_FREQUENCY = 1000.0  # Hz shown in the comb panels


def read(path):
    samples, rate = soundfile.read(path, dtype="float64", always_2d=True)
    return samples[:, 0], samples[:, -1], rate


def peak_position(window):
    """Index of the largest sample, refined by a parabola through it and its neighbours."""
    i = int(np.argmax(window))
    if 0 < i < len(window) - 1:
        a, b, c = window[i - 1], window[i], window[i + 1]
        bend = a - 2 * b + c
        if bend < 0:
            return i + 0.5 * (a - c) / bend
    return float(i)


def delays(left, right, rate):
    """Each click comes out of each side followed by that side's own delayed tap (positive) and
    the other side's, high-passed and subtracted (negative): the positive peak after the dry
    click is the side's delay."""
    period = int(round(CLICK_PERIOD * rate))
    start = int(round(FIRST_CLICK * rate))
    skip = int(round(0.002 * rate))  # past the dry click itself
    times, left_ms, right_ms = [], [], []
    for click in range(start, len(left) - period, period):
        times.append(click / rate)
        for side, out in ((left, left_ms), (right, right_ms)):
            window = side[click + skip:click + period - skip]
            out.append((skip + peak_position(window)) / rate * 1000.0)
    return np.array(times), np.array(left_ms), np.array(right_ms)


def comb(dry, wet, rate):
    """The gain from dry to wet per frequency and time: cross spectrum over power spectrum of
    Hann-windowed frames, averaged over three neighbouring frames."""
    size, hop = 4096, 512
    window = np.hanning(size)
    frames = range(0, len(dry) - size, hop)
    x = np.array([np.fft.rfft(window * dry[i:i + size]) for i in frames])
    y = np.array([np.fft.rfft(window * wet[i:i + size]) for i in frames])
    kernel = np.ones(3) / 3
    cross = np.apply_along_axis(lambda c: np.convolve(c, kernel, "same"), 0, y * np.conj(x))
    power = np.apply_along_axis(lambda c: np.convolve(c, kernel, "same"), 0, np.abs(x) ** 2)
    gain = 20 * np.log10(np.maximum(np.abs(cross) / np.maximum(power, 1e-20), 1e-6))
    times = (np.array(list(frames)) + size / 2) / rate
    frequencies = np.fft.rfftfreq(size, 1 / rate)
    keep = frequencies <= MAX_FREQUENCY
    return times, frequencies[keep], gain[:, keep].T


def field(axes, left, right, title):
    axes.set_aspect("equal")
    # Every fifth frame as a faint dot: a mono signal draws a vertical line, a wide one a cloud.
    mid = 0.5 * (left[::5] + right[::5])
    side = 0.5 * (left[::5] - right[::5])
    limit = 0.4
    axes.scatter(side, mid, s=2, color="tab:purple", alpha=0.12, linewidths=0, rasterized=True)
    axes.set_facecolor("white")
    # M up, S across; a signal on the left channel only lies on the rising diagonal (M = S), one
    # on the right only on the falling one (M = -S).
    for slope, label in ((1, "L"), (-1, "R")):
        axes.plot([-limit, limit], [-slope * limit, slope * limit], color="0.6", lw=1, zorder=0)
        axes.text(slope * 0.8 * limit, 0.8 * limit, label, fontsize=18, weight="bold",
                  ha="center", va="center", color="0.3")
    axes.axhline(0, color="0.8", lw=1, zorder=0)
    axes.axvline(0, color="0.8", lw=1, zorder=0)
    axes.set_xlim(-limit, limit)
    axes.set_ylim(-limit, limit)
    axes.set_xlabel("S = (L − R) / 2 (full scale 1)")
    axes.set_ylabel("M = (L + R) / 2 (full scale 1)")
    axes.set_xticks([-0.3, 0, 0.3])
    axes.set_yticks([-0.3, 0, 0.3])
    axes.set_title(title)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    folder, picture, settings = argv[1], argv[2], [a.split("|", 2) for a in argv[3:]]
    plt.rcParams.update({"font.size": 15, "axes.titlesize": 14, "axes.titleweight": "bold",
                         "axes.labelsize": 15, "xtick.labelsize": 13, "ytick.labelsize": 13,
                         "legend.fontsize": 13})
    dry_left, dry_right, _ = read(f"{folder}/dry.wav")
    noise, _, noise_rate = read(f"{folder}/measure/noise.wav")

    rows = len(settings)
    figure = plt.figure(figsize=(28, 5.8 * rows + 0.8), dpi=100, layout="constrained")
    figure.get_layout_engine().set(h_pad=0.15, w_pad=0.12, hspace=0.04, wspace=0.03)
    grid = figure.add_gridspec(rows, 5, width_ratios=[2.2, 1.75, 1.75, 1.05, 1.05])
    for row, (name, title, details) in enumerate(settings):
        left, right, rate = read(f"{folder}/measure/{name}-clicks.wav")
        times, left_ms, right_ms = delays(left, right, rate)
        axes = figure.add_subplot(grid[row, 0])
        axes.plot(times, left_ms, ".-", color="tab:blue", lw=1.2, ms=4, label="left")
        axes.plot(times, right_ms, ".-", color="tab:red", lw=1.2, ms=4, label="right")
        axes.set_ylim(5, 18)
        axes.set_xlim(0, times[-1])
        axes.set_xlabel("time (s)")
        axes.set_ylabel("delay (ms)")
        axes.grid(alpha=0.3)
        axes.legend(loc="upper right", ncol=2, framealpha=0.9)
        axes.set_title(f"{title}\nDelay of each click's wet copy ({details})")

        left, right, _ = read(f"{folder}/measure/{name}-noise.wav")
        for column, (wet, what) in enumerate(((left, "left output"),
                                              (0.5 * (left + right), "mono fold-down (L + R) / 2"))):
            t, f, gain = comb(noise, wet, noise_rate)
            axes = figure.add_subplot(grid[row, 1 + column])
            image = axes.pcolormesh(t, f, gain, shading="auto", cmap="magma", vmin=-24, vmax=6,
                                    rasterized=True)
            axes.set_xlabel("time (s)")
            axes.set_ylabel("frequency (Hz)")
            axes.set_title(f"{title}\nGain on white noise: {what}")
            if column == 1:
                axes.axhline(200, color="white", lw=1.5, ls="--")
                axes.text(t[-1], 215, "200 Hz ", color="white", ha="right", va="bottom", fontsize=13)
            bar = figure.colorbar(image, ax=axes, pad=0.02, fraction=0.06)
            bar.set_label("gain (dB)")

        left, right, _ = read(f"{folder}/{name}.wav")
        field(figure.add_subplot(grid[row, 3]), dry_left, dry_right,
              "The example clip, dry:\nstereo field")
        field(figure.add_subplot(grid[row, 4]), left, right,
              title.replace(": ", ":\n") + ",\nstereo field")
    figure.suptitle("Tamberly, measured from renders through real LV2 hosts: the swept delays, the moving "
                    "comb notches (gone in mono above 200 Hz) and the stereo width", fontsize=20, weight="bold")
    figure.savefig(picture)


if __name__ == "__main__":
    main(sys.argv)
