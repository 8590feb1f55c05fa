"""The example converter as a user runs it: one row per case, each with the
command line, the exit status and what must hold afterwards.

usage: convert_host.py WYN_CONVERT
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

RATE, SECONDS = 44100, 10


def make_input(path):
    """Ten seconds of stereo 16-bit samples, different in every frame."""
    frames = RATE * SECONDS
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<hh", i % 30011 - 15005, -(i % 20011))
                               for i in range(frames)))


def read_wav(path):
    with wave.open(path, "rb") as w:
        return w.getframerate(), w.getnchannels(), w.getnframes(), w.readframes(w.getnframes())


def read_flac(path, work):
    """Decodes with the codec's own tool, so the stream itself is checked."""
    decoded = os.path.join(work, "decoded.wav")
    subprocess.run(["flac", "-d", "-s", "-f", "-o", decoded, path], check=True,
                   capture_output=True)
    return read_wav(decoded)


def corrupt_flac(source, path, work):
    """A FLAC file whose frames go bad in the middle."""
    encoded = os.path.join(work, "source.flac")
    subprocess.run(["flac", "-s", "-f", "-o", encoded, source], check=True)
    data = bytearray(open(encoded, "rb").read())
    middle = len(data) // 2
    for i in range(middle, middle + 2000):
        data[i] ^= 0x5A
    with open(path, "wb") as f:
        f.write(data[: middle + 4000])


def signal_is(rate, channels, frames, reader=read_wav, first=None):
    """The output holds this signal; with first, its samples are the input's
    from that frame on."""
    def check(case):
        try:
            got = reader(case.out, case.work) if reader is read_flac else reader(case.out)
        except (OSError, EOFError, wave.Error, subprocess.CalledProcessError) as e:
            return "cannot read the output back: %s" % e
        if got[:3] != (rate, channels, frames):
            return "output is %s Hz, %s channels, %s frames; expected %s" % (
                got[:3] + ((rate, channels, frames),))
        if first is not None:
            _, _, _, data = read_wav(case.input)
            if got[3] != data[first * 4:(first + frames) * 4]:
                return "output samples are not the input's from frame %d" % first
        return None
    return check


def stdout_is(rate, channels, frames):
    """Standard output holds a WAV file of this signal, its header right."""
    def check(case):
        try:
            with wave.open(io.BytesIO(case.stdout_bytes), "rb") as w:
                got = w.getframerate(), w.getnchannels(), w.getnframes()
                data = w.readframes(w.getnframes())
        except (EOFError, wave.Error) as e:
            return "standard output holds no WAV file: %s" % e
        if got != (rate, channels, frames) or len(data) != frames * channels * 2:
            return "standard output holds %s, %d bytes of samples; expected %s" % (
                got, len(data), (rate, channels, frames))
        return None
    return check


def no_output(case):
    return "an output file was left behind" if os.path.exists(case.out) else None


def output_kept(case):
    return None if os.path.exists(case.out) else "the existing output file was removed"


def says(*texts, stream="stderr"):
    def check(case):
        text = getattr(case, stream)
        missing = [t for t in texts if t not in text]
        return "%s lacks %r" % (stream, missing) if missing else None
    return check


def never_says(text):
    def check(case):
        return "stderr says %r" % text if text in case.stderr else None
    return check


def lists(*names):
    def check(case):
        words = case.stdout.split()
        missing = [n for n in names if n not in words]
        return "--help does not list %r" % missing if missing else None
    return check


def never_lists(*names):
    def check(case):
        words = case.stdout.split()
        there = [n for n in names if n in words]
        return "--help lists %r" % there if there else None
    return check


# name, words (IN, BAD and OUT stand for the files), expected exit status, checks;
# a name ending in "(existing)" finds OUT there already.
CASES = [
    ("trim at 1 s of a 10 s file", ["IN", "OUT.wav", "trim", "0", "1"], 0,
     [signal_is(RATE, 2, RATE, first=0)]),
    ("trim a second from 2 s", ["IN", "OUT.wav", "trim", "2", "1"], 0,
     [signal_is(RATE, 2, RATE, first=2 * RATE)]),
    ("trim past the input's end", ["IN", "OUT.wav", "trim", "9", "5"], 0,
     [signal_is(RATE, 2, RATE, first=9 * RATE)]),
    ("rate 48000 to FLAC", ["IN", "OUT.flac", "rate", "48000"], 0,
     [signal_is(48000, 2, 48000 * SECONDS, read_flac)]),
    ("-c 1 takes the channels effect", ["IN", "-c", "1", "OUT.wav"], 0,
     [signal_is(RATE, 1, RATE * SECONDS)]),
    ("-r and -c add rate and channels, reported",
     ["-V", "3", "IN", "-r", "22050", "-c", "1", "OUT.flac"], 0,
     [signal_is(22050, 1, 22050 * SECONDS, read_flac), says("adding `rate'", "adding `channels'")]),
    ("-r equal to the chain's end adds nothing",
     ["-V", "3", "IN", "-r", "48000", "OUT.wav", "rate", "48000"], 0,
     [signal_is(48000, 2, 48000 * SECONDS), never_says("adding")]),
    ("WAV on standard output takes the chain's length", ["IN", "-t", "wav", "-"], 0,
     [stdout_is(RATE, 2, RATE * SECONDS)]),
    ("WAV on standard output, trimmed and resampled",
     ["IN", "-t", "wav", "-", "trim", "1", "1", "rate", "48000"], 0, [stdout_is(48000, 2, 48000)]),
    ("an unknown effect", ["IN", "OUT.wav", "nosuch"], 1,
     [no_output, says("unknown effect: nosuch")]),
    ("the chain's ends are no effects to name", ["IN", "OUT.wav", "input", "r" * 3000], 1,
     [no_output, says("unknown effect: input")]),
    ("a missing input", ["missing.wav", "OUT.wav"], 1,
     [no_output, says("can't open input", "missing.wav")]),
    ("a refused option of an effect", ["IN", "OUT.wav", "vol", "1", "2", "3", "4"], 1,
     [no_output, says("vol: usage: GAIN [TYPE [LIMITERGAIN]]")]),
    ("a failure during the run", ["BAD", "OUT.wav"], 1,
     [no_output, says("the conversion failed")]),
    ("a failure during the run (existing)", ["BAD", "OUT.wav"], 1,
     [output_kept, says("the conversion failed")]),
    ("--help", ["--help"], 0,
     [says("usage:", stream="stdout"), lists("wav", "flac", "aiff", "trim", "rate", "channels"),
      never_lists("input", "output")]),
]


class Case:
    pass


def run_case(host, work, name, words, status, checks):
    case = Case()
    case.work = os.path.join(work, "case%d" % CASES.index((name, words, status, checks)))
    os.mkdir(case.work)
    case.input = os.path.join(work, "in.wav")
    ext = next((w[3:] for w in words if w.startswith("OUT")), "")
    case.out = os.path.join(case.work, "out" + ext)
    if name.endswith("(existing)"):
        with open(case.out, "wb") as f:
            f.write(b"kept")
    args = [{"IN": case.input, "BAD": os.path.join(work, "bad.flac")}.get(w, w) for w in words]
    args = [case.out if w.startswith("OUT") else w for w in args]
    args = [os.path.join(case.work, w) if w == "missing.wav" else w for w in args]
    run = subprocess.run([host] + args, capture_output=True, cwd=case.work)
    case.stdout_bytes = run.stdout
    case.stdout = run.stdout.decode("latin-1")
    case.stderr = run.stderr.decode("latin-1")
    problems = []
    if run.returncode != status:
        problems.append("exit status %d, expected %d" % (run.returncode, status))
    problems += [p for p in (check(case) for check in checks) if p]
    if problems:
        print("FAIL %s: %s\n  %s\n  stderr: %s" % (name, " ".join(a[:60] for a in args), "\n  ".join(problems),
                                                  case.stderr.strip()))
    return not problems


def main():
    host = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="convert_host.")
    try:
        make_input(os.path.join(work, "in.wav"))
        corrupt_flac(os.path.join(work, "in.wav"), os.path.join(work, "bad.flac"), work)
        failed = [c[0] for c in CASES if not run_case(host, work, *c)]
    finally:
        shutil.rmtree(work)
    print("%d of %d cases passed" % (len(CASES) - len(failed), len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
