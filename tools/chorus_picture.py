#!/usr/bin/python3
"""Draws what the chorus does, measured from renders through the plug-in in real hosts.

Usage: chorus_picture.py DIR OUT.png NAME|TITLE|DETAILS...

DIR holds dry.wav and, for every NAME, NAME.wav (the example clip) and measure/NAME-clicks.wav
(the click train measure/clicks.wav, rendered the same way).
One row per NAME, titled with TITLE (its speed, depth and input) and DETAILS (what they mean,
the host). Its panels: the two delay times click by click; the comb's notches in the left output
and in the mono fold-down over time, from each click's response; the gain at three moments of the
sweep, left output and mono fold-down; the clip's stereo field as a goniometer shows it; and the
clip's L/R correlation over time, this render against the other two.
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
NOTCH_DEPTH = -9.0  # dB: a local minimum of the gain at least this deep counts as a notch
CORRELATION_WINDOW = 0.1  # seconds per reading, about what a correlation meter shows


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


def responses(wet, clicks, rate):
    """The gain from input to `wet` at each click: each click is an impulse, so the stretch of
    output up to the next click is the impulse response of that moment (the dry click and the
    taps, all within one period), and its spectrum is the gain. Returns the click times, the
    frequencies up to MAX_FREQUENCY and the gain in dB, one column per click."""
    period = int(round(CLICK_PERIOD * rate))
    start = int(round(FIRST_CLICK * rate))
    size = 8192  # zero-padded: a smooth curve from a short response
    frequencies = np.fft.rfftfreq(size, 1 / rate)
    keep = frequencies <= MAX_FREQUENCY
    times, columns = [], []
    for click in range(start, len(wet) - period, period):
        spectrum = np.fft.rfft(wet[click:click + period], size)[keep] / clicks[click]
        times.append(click / rate)
        columns.append(20 * np.log10(np.maximum(np.abs(spectrum), 1e-6)))
    return np.array(times), frequencies[keep], np.array(columns).T


def notches(times, frequencies, gain):
    """The notch frequencies at each moment: local minima of the gain over frequency that reach
    NOTCH_DEPTH, refined between bins by a parabola."""
    points_t, points_f = [], []
    step = frequencies[1] - frequencies[0]
    for column, moment in enumerate(times):
        g = gain[:, column]
        inner = (g[1:-1] < g[:-2]) & (g[1:-1] <= g[2:]) & (g[1:-1] <= NOTCH_DEPTH)
        for i in np.nonzero(inner)[0] + 1:
            a, b, c = g[i - 1], g[i], g[i + 1]
            bend = a - 2 * b + c
            offset = 0.5 * (a - c) / bend if bend > 0 else 0.0
            points_t.append(moment)
            points_f.append(frequencies[i] + offset * step)
    return np.array(points_t), np.array(points_f)


def correlation(left, right, rate):
    """L/R correlation in consecutive windows, as a correlation meter reads it (silent windows
    left out)."""
    size = int(round(CORRELATION_WINDOW * rate))
    times, values = [], []
    for i in range(0, len(left) - size, size):
        a, b = left[i:i + size], right[i:i + size]
        norm = np.sqrt(np.dot(a, a) * np.dot(b, b))
        if norm > 1e-12:
            times.append((i + size / 2) / rate)
            values.append(np.dot(a, b) / norm)
    return np.array(times), np.array(values)


def goniometer(axes, dry_left, dry_right, left, right, title):
    """The stereo field as goniometers draw it: M = (L + R) / 2 up, and L to the upper left, R
    to the upper right (so across is (R - L) / 2). A mono source is a vertical line."""
    axes.set_aspect("equal")
    limit = 0.4
    for l, r, color, alpha, label in ((left, right, "tab:purple", 0.10, "with the chorus"),
                                      (dry_left, dry_right, "0.15", 0.25, "dry clip")):
        axes.scatter(0.5 * (r[::5] - l[::5]), 0.5 * (l[::5] + r[::5]), s=2, color=color, alpha=alpha,
                     linewidths=0, rasterized=True, label=label)
    for slope, label in ((-1, "L"), (1, "R")):
        axes.plot([-limit, limit], [-slope * limit, slope * limit], color="0.6", lw=1, zorder=0)
        axes.text(slope * 0.8 * limit, 0.8 * limit, label, fontsize=18, weight="bold",
                  ha="center", va="center", color="0.3")
    axes.axhline(0, color="0.85", lw=1, zorder=0)
    axes.axvline(0, color="0.85", lw=1, zorder=0)
    axes.set_xlim(-limit, limit)
    axes.set_ylim(-limit, limit)
    axes.set_xticks([])
    axes.set_yticks([])
    axes.set_xlabel("side: L ← → R")
    axes.set_ylabel("mid (L + R) / 2")
    legend = axes.legend(loc="lower center", markerscale=6, framealpha=0.9)
    for handle in legend.legendHandles:
        handle.set_alpha(1)
    axes.set_title(title)


def moments_of_sweep(times, left_ms):
    """Three moments of the first sweep: the left delay at its shortest, halfway and longest."""
    first = np.argmin(left_ms[: max(3, len(left_ms) // 2)])
    rest = left_ms[first:]
    peak = first + int(np.argmax(rest[: max(3, len(rest) // 2)]))
    middle = (first + peak) // 2
    return [(times[i], left_ms[i]) for i in (first, middle, peak)]


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    folder, picture, settings = argv[1], argv[2], [a.split("|", 2) for a in argv[3:]]
    plt.rcParams.update({"font.size": 15, "axes.titlesize": 14, "axes.titleweight": "bold",
                         "axes.labelsize": 15, "xtick.labelsize": 13, "ytick.labelsize": 13,
                         "legend.fontsize": 12})
    dry_left, dry_right, _ = read(f"{folder}/dry.wav")
    clicks, _, _ = read(f"{folder}/measure/clicks.wav")
    correlations = {}
    for name, _, _ in settings:
        left, right, rate = read(f"{folder}/{name}.wav")
        correlations[name] = correlation(left, right, rate)

    rows = len(settings)
    figure = plt.figure(figsize=(36, 5.6 * rows + 1.0), dpi=80, layout="constrained")
    figure.get_layout_engine().set(h_pad=0.15, w_pad=0.10, hspace=0.05, wspace=0.03)
    grid = figure.add_gridspec(rows, 6, width_ratios=[1.7, 1.5, 1.4, 1.4, 0.95, 1.5])
    shades = ("tab:green", "tab:orange", "tab:brown")
    for row, (name, title, details) in enumerate(settings):
        left, right, rate = read(f"{folder}/measure/{name}-clicks.wav")
        times, left_ms, right_ms = delays(left, right, rate)
        moments = moments_of_sweep(times, left_ms)
        axes = figure.add_subplot(grid[row, 0])
        axes.plot(times, left_ms, ".-", color="tab:blue", lw=1.2, ms=4, label="left")
        axes.plot(times, right_ms, ".-", color="tab:red", lw=1.2, ms=4, label="right")
        for (moment, _), shade in zip(moments, shades):
            axes.axvline(moment, color=shade, lw=2, ls=":")
        axes.set_ylim(5, 18)
        axes.set_xlim(0, times[-1])
        axes.set_xlabel("time (s)")
        axes.set_ylabel("delay (ms)")
        axes.grid(alpha=0.3)
        axes.legend(loc="upper right", ncol=2, framealpha=0.9)
        axes.set_title(f"{title}\nDelay of each click's copy ({details})")

        t, f, gain_left = responses(left, clicks, rate)
        _, _, gain_mono = responses(0.5 * (left + right), clicks, rate)
        axes = figure.add_subplot(grid[row, 1])
        for gain, color, label in ((gain_left, "tab:blue", "left output"),
                                   (gain_mono, "tab:orange", "mono fold-down")):
            nt, nf = notches(t, f, gain)
            axes.scatter(nt, nf, s=3, color=color, linewidths=0, rasterized=True, label=label)
        axes.set_xlim(t[0], t[-1])
        axes.set_ylim(0, MAX_FREQUENCY)
        axes.set_xlabel("time (s)")
        axes.set_ylabel("notch frequency (Hz)")
        axes.grid(alpha=0.3)
        legend = axes.legend(loc="upper right", markerscale=5, framealpha=0.9)
        axes.set_title(f"Where the notches are (at least {-NOTCH_DEPTH:.0f} dB deep),\nclick by click")

        for column, (gain, what) in enumerate(((gain_left, "Left output"),
                                               (gain_mono, "Mono fold-down (L + R) / 2"))):
            axes = figure.add_subplot(grid[row, 2 + column])
            for (moment, delay), shade in zip(moments, shades):
                frame = int(np.argmin(np.abs(t - moment)))
                axes.plot(f, gain[:, frame], color=shade, lw=1.6,
                          label=f"at {moment:.2f} s (left delay {delay:.1f} ms)")
            axes.set_xlim(0, MAX_FREQUENCY)
            axes.set_ylim(-30, 9)
            axes.set_xlabel("frequency (Hz)")
            axes.set_ylabel("gain (dB)")
            axes.grid(alpha=0.3)
            axes.legend(loc="lower right", framealpha=0.9)
            if column == 0:
                axes.set_title(f"{what}: the comb at three moments\nof the sweep (dotted lines at the left)")
            else:
                axes.axvline(200, color="0.3", lw=1.2, ls="--")
                axes.set_title(f"{what}: above 200 Hz the two sides'\nwet parts cancel more and more, the notches fade")

        left, right, _ = read(f"{folder}/{name}.wav")
        goniometer(figure.add_subplot(grid[row, 4]), dry_left, dry_right, left, right,
                   "Stereo field of the clip\n(as a goniometer shows it)")

        axes = figure.add_subplot(grid[row, 5])
        for other, (other_title) in ((n, ti) for n, ti, _ in settings if n != name):
            ct, cv = correlations[other]
            axes.plot(ct, cv, color="0.7", lw=1, label=other_title.split(":")[0])
        ct, cv = correlations[name]
        axes.plot(ct, cv, color="tab:purple", lw=1.8, label=title.split(":")[0])
        axes.axhline(1, color="0.3", lw=1, ls="--")
        axes.text(ct[-1], 0.96, "dry clip: +1 (mono) ", ha="right", va="top", fontsize=12, color="0.3")
        axes.set_ylim(-1, 1.05)
        axes.set_xlim(0, ct[-1])
        axes.set_xlabel("time (s)")
        axes.set_ylabel(f"L/R correlation ({CORRELATION_WINDOW * 1000:.0f} ms readings)")
        axes.grid(alpha=0.3)
        axes.legend(loc="lower left", framealpha=0.9, ncol=3)
        axes.set_title("How wide: L/R correlation of the clip over time\n(+1 mono, 0 wide, below 0 out of phase)")
    figure.suptitle("Tamberly, measured from renders through real LV2 hosts: swept delays, moving notches "
                    "that fade in mono, and the width they give the clip", fontsize=22, weight="bold")
    figure.savefig(picture)


if __name__ == "__main__":
    main(sys.argv)
