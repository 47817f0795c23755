#!/usr/bin/python3
"""Draws the README's first picture: what a musician hears change between settings, measured
from renders through the plug-in in real hosts, in three panels that stay legible at 900 px.

Usage: chorus_at_a_glance.py DIR OUT.png NAME|TITLE|DETAILS...

DIR holds what the demo writes (see chorus_picture.py, whose measurements this reuses): dry.wav,
NAME.wav and measure/NAME-clicks.wav for every NAME. The panels: the sweep (the left copy's
delay over time), the detune it gives (in cents, from the delay's rate of change), and how wide
each setting makes the clip, band by band on a log frequency axis to 20 kHz.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.ticker import FixedLocator, NullFormatter  # noqa: E402

import chorus_picture  # noqa: E402

SHOWN_SECONDS = 6.0  # one whole sweep of the slowest setting (0.17 Hz)
COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red")
BAND_FLOOR_DB = 40.0  # bands this far below the clip's loudest are left out: too little to hear


def detune_cents(times, delay_ms):
    """The pitch of a copy whose delay changes: a delay growing by d seconds per second plays
    the sound (1 - d) times as fast. From the delays measured click by click, smoothed over five
    clicks (0.1 s) against the measurement's jitter."""
    slope = np.gradient(delay_ms / 1000.0, times)
    kernel = np.ones(5) / 5
    slope = np.convolve(slope, kernel, mode="same")
    return 1200.0 * np.log2(1.0 - slope)


def band_correlation(left, right, rate, reference):
    """The L/R correlation of each third-octave band from 25 Hz to 20 kHz over the whole clip,
    and the band centres; NaN where `reference` (the dry clip) has too little in the band."""
    spectra = [np.fft.rfft(x) for x in (left, right, reference)]
    frequencies = np.fft.rfftfreq(len(left), 1 / rate)
    centres = 1000.0 * 2.0 ** (np.arange(-16, 14) / 3)
    energies, values = [], []
    for centre in centres:
        band = (frequencies >= centre * 2 ** (-1 / 6)) & (frequencies < centre * 2 ** (1 / 6))
        l, r, d = (s[band] for s in spectra)
        ll, rr = np.sum(np.abs(l) ** 2), np.sum(np.abs(r) ** 2)
        values.append(np.real(np.sum(l * np.conj(r))) / np.sqrt(ll * rr) if ll > 0 and rr > 0 else np.nan)
        energies.append(np.sum(np.abs(d) ** 2))
    energies = 10 * np.log10(np.maximum(energies, 1e-30))
    values = np.where(energies >= energies.max() - BAND_FLOOR_DB, values, np.nan)
    return centres, values


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    folder, picture, settings = argv[1], argv[2], [a.split("|", 2) for a in argv[3:]]
    plt.rcParams.update({"font.size": 15, "axes.titlesize": 16, "axes.titleweight": "bold",
                         "axes.labelsize": 15, "xtick.labelsize": 14, "ytick.labelsize": 14,
                         "legend.fontsize": 14})
    dry_left, dry_right, rate = chorus_picture.read(f"{folder}/dry.wav")

    figure = plt.figure(figsize=(12, 8.4), dpi=150, layout="constrained")
    grid = figure.add_gridspec(2, 2, height_ratios=[1, 1.05])
    sweep = figure.add_subplot(grid[0, :])
    detune = figure.add_subplot(grid[1, 0])
    width = figure.add_subplot(grid[1, 1])

    centres, dry_values = band_correlation(dry_left, dry_right, rate, dry_left)
    width.semilogx(centres, dry_values, color="0.45", lw=2.5, ls="--", label="dry clip")
    for (name, title, _), colour in zip(settings, COLOURS):
        left, right, _ = chorus_picture.read(f"{folder}/measure/{name}-clicks.wav")
        times, left_ms, _ = chorus_picture.delays(left, right, rate)
        shown = times <= SHOWN_SECONDS
        # The input is stereo at all three settings; the title's last part says so.
        sweep.plot(times[shown], left_ms[shown], color=colour, lw=2.5, label=title.rsplit(",", 1)[0])
        detune.plot(times[shown], detune_cents(times, left_ms)[shown], color=colour, lw=2.2)
        left, right, _ = chorus_picture.read(f"{folder}/{name}.wav")
        centres, values = band_correlation(left, right, rate, dry_left)
        width.semilogx(centres, values, color=colour, lw=2.5, marker="o", ms=4)

    sweep.set_title("The sweep: the chorus copy's delay over time (left side; the right one mirrors it)")
    sweep.set_xlabel("time (s)")
    sweep.set_ylabel("delay (ms)")
    sweep.set_xlim(0, SHOWN_SECONDS)
    sweep.set_ylim(5.5, 14)
    sweep.grid(alpha=0.3)
    sweep.legend(loc="upper center", ncol=3, framealpha=0.9, fontsize=13)

    detune.set_title("The detune it gives the copy")
    detune.set_xlabel("time (s)")
    detune.set_ylabel("pitch against the dry note (cents)")
    detune.set_xlim(0, SHOWN_SECONDS)
    detune.axhline(0, color="0.3", lw=1)
    detune.grid(alpha=0.3)

    width.set_title("How wide, band by band")
    width.set_xlabel("frequency (Hz)")
    width.set_ylabel("L/R correlation (+1 mono)")
    width.set_xlim(20, 20000)
    width.set_ylim(-1, 1.05)
    width.xaxis.set_major_locator(FixedLocator([20, 100, 200, 1000, 5000, 20000]))
    width.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(
        lambda f, _: f"{f / 1000:g}k" if f >= 1000 else f"{f:g}"))
    width.xaxis.set_minor_formatter(NullFormatter())
    width.axhline(0, color="0.3", lw=1)
    width.axvline(200, color="0.3", lw=1.2, ls=":")
    width.grid(alpha=0.3, which="both")
    width.legend(loc="lower left", framealpha=0.9)
    figure.savefig(picture)


if __name__ == "__main__":
    main(sys.argv)
