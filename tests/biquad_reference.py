"""Reference responses of the biquad designs, computed apart from the library.

Each input line: kind fc width unit gain rate f1,f2,...  (for kind "raw" the
six coefficients b0 b1 b2 a0 a1 a2 replace fc..gain and are followed by rate
and the frequencies). Each output line: for every frequency, "dB:degrees"
from scipy.signal.freqz, separated by blanks.
"""
import math
import sys

import numpy as np
from scipy import signal


def design(kind, fc, width, unit, gain, fs):
    if kind == "deemph":
        fc, width, gain = {44100: (5283, 0.4845, -9.477), 48000: (5356, 0.479, -9.62)}[int(fs)]
        unit = "s"
        kind = "highshelf"
    w0 = 2 * math.pi * fc / fs
    A = 10 ** (gain / 40)
    sn, cs = math.sin(w0), math.cos(w0)
    if kind in ("band", "band_noise"):
        if width == 0:
            width = fc / 2
        bw = {"h": width, "q": fc / width if width else 0,
              "o": (2 ** width - 1) * fc * 2 ** (-width / 2)}[unit]
        a2 = math.exp(-2 * math.pi * bw / fs)
        a1 = -4 * a2 * cs / (1 + a2)
        if kind == "band":
            b0 = math.sqrt(1 - a1 * a1 / (4 * a2)) * (1 - a2)
        else:
            b0 = math.sqrt(((1 + a2) ** 2 - a1 * a1) * (1 - a2) / (1 + a2))
        return [b0, 0, 0], [1, a1, a2]
    if kind == "riaa":
        z1, z2, p1, p2 = {
            44100: (0.2014898, 0.923382, 0.7083149, 0.9924091),
            48000: (0.1766069, 0.932159, 0.7396325, 0.993133),
            88200: (0.1168735, 0.9648312, 0.8590646, 0.9964002),
            96000: (0.1141486, 0.9676817, 0.8699137, 0.9966946)}[int(fs)]
        b = np.polymul([1, z1], [1, -z2])
        a = np.polymul([1, -p1], [1, -p2])
        _, h = signal.freqz(b, a, worN=[1000.0], fs=fs)
        return list(b / abs(h[0])), list(a)
    if unit == "h":
        alpha = sn * width / (2 * fc)
    elif unit == "b":
        alpha = math.tan(math.pi * width / fs)
    elif unit == "o":
        alpha = sn * math.sinh(math.log(2) / 2 * width * w0 / sn)
    elif unit == "q":
        alpha = sn / (2 * width)
    else:  # shelf slope
        alpha = sn / 2 * math.sqrt((A + 1 / A) * (1 / width - 1) + 2)
    p = math.exp(-w0)
    common = [1 + alpha, -2 * cs, 1 - alpha]
    if kind == "lowpass":
        return [(1 - cs) / 2, 1 - cs, (1 - cs) / 2], common
    if kind == "highpass":
        return [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2], common
    if kind == "bandpass_skirt":
        return [sn / 2, 0, -sn / 2], common
    if kind == "bandpass_peak":
        return [alpha, 0, -alpha], common
    if kind == "notch":
        return [1, -2 * cs, 1], common
    if kind in ("allpass", "allpass2"):
        if kind == "allpass2":
            alpha = sn
        return [1 - alpha, -2 * cs, 1 + alpha], [1 + alpha, -2 * cs, 1 - alpha]
    if kind == "peaking":
        return [1 + alpha * A, -2 * cs, 1 - alpha * A], [1 + alpha / A, -2 * cs, 1 - alpha / A]
    s = 2 * math.sqrt(A) * alpha
    if kind == "lowshelf":
        return ([A * ((A + 1) - (A - 1) * cs + s), 2 * A * ((A - 1) - (A + 1) * cs),
                 A * ((A + 1) - (A - 1) * cs - s)],
                [(A + 1) + (A - 1) * cs + s, -2 * ((A - 1) + (A + 1) * cs),
                 (A + 1) + (A - 1) * cs - s])
    if kind == "highshelf":
        return ([A * ((A + 1) + (A - 1) * cs + s), -2 * A * ((A - 1) + (A + 1) * cs),
                 A * ((A + 1) + (A - 1) * cs - s)],
                [(A + 1) - (A - 1) * cs + s, 2 * ((A - 1) - (A + 1) * cs),
                 (A + 1) - (A - 1) * cs - s])
    if kind == "lowpass1":
        return [1 - p, 0, 0], [1, -p, 0]
    if kind == "highpass1":
        return [(1 + p) / 2, -(1 + p) / 2, 0], [1, -p, 0]
    if kind == "allpass1":
        return [p, -1, 0], [1, -p, 0]
    raise SystemExit("unknown kind " + kind)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "raw":
        c = [float(w) for w in words[1:7]]
        b, a = c[:3], c[3:]
        fs = float(words[7])
        freqs = words[8]
    else:
        kind, fc, width, unit, gain, fs, freqs = words
        fs = float(fs)
        b, a = design(kind, float(fc), float(width), unit, float(gain), fs)
    f = [float(x) for x in freqs.split(",")]
    _, h = signal.freqz(b, a, worN=f, fs=fs)
    print(" ".join("%.9f:%.9f" % (20 * math.log10(abs(v)), math.degrees(np.angle(v))) for v in h))
