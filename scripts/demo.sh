#!/bin/sh
# The demo: the example host prints the library's version, then converts a
# generated tone from raw 16-bit samples to the native format and back, and
# checks that the round trip gave back the same bytes; re-encodes a WAV tone
# and back; then converts a 44.1 kHz WAV tone to 48 kHz through the rate effect;
# then it converts that WAV tone through the rate effect to FLAC and checks that
# the FLAC file holds the same samples as the 48 kHz WAV file; last it cuts a
# mono piece out of the FLAC file.
set -eu
build=${1:-build/x64}
host="$build/wyn_convert"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$host" --version

# One second of a 440 Hz tone at 8000 Hz, mono, signed 16-bit little-endian.
/usr/bin/python3 - "$work/tone.raw" <<'PY'
import math, struct, sys
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(struct.pack("<h", round(12000 * math.sin(2 * math.pi * 440 * i / 8000)))
                     for i in range(8000)))
PY

"$host" -t s2 -r 8000 -c 1 "$work/tone.raw" "$work/tone.wyn"
"$host" "$work/tone.wyn" -t s2 -b 16 "$work/back.raw"
if cmp -s "$work/tone.raw" "$work/back.raw"; then
  echo "converted tone.raw -> tone.wyn -> back.raw: $(wc -c <"$work/back.raw") bytes, identical"
else
  echo "the round trip changed the samples" >&2
  exit 1
fi

# The same tone as a WAV file, re-encoded as 32-bit float WAV and back to
# 16-bit WAV (identical), and through MS ADPCM (lossy, same length).
"$host" -t s2 -r 8000 -c 1 "$work/tone.raw" "$work/tone.wav"
"$host" "$work/tone.wav" -e "F.P. PCM" -b 32 "$work/tone-float.wav"
"$host" "$work/tone-float.wav" -e "Signed PCM" -b 16 "$work/back.wav"
"$host" "$work/tone.wav" -e "MS ADPCM" "$work/tone-ms.wav"
"$host" "$work/tone-ms.wav" -e "Signed PCM" -b 16 "$work/back-ms.wav"
if cmp -s "$work/tone.wav" "$work/back.wav" && [ "$(wc -c <"$work/back-ms.wav")" = "$(wc -c <"$work/tone.wav")" ]; then
  echo "converted tone.wav -> float WAV -> 16-bit WAV: identical; -> MS ADPCM ($(wc -c <"$work/tone-ms.wav") bytes) -> 16-bit WAV: same length"
else
  echo "the WAV round trips changed the tone" >&2
  exit 1
fi

# Sample-rate conversion: half a second of a 1 kHz stereo tone at 44.1 kHz,
# written as WAV, converted to 48 kHz through the rate effect.
/usr/bin/python3 - "$work/tone44.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<hh", *(2 * [round(16000 * math.sin(2 * math.pi * 1000 * i / 44100))]))
                           for i in range(22050)))
PY
"$host" "$work/tone44.wav" -r 48000 "$work/tone48.wav" rate -h
/usr/bin/python3 - "$work/tone48.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "rb") as w:
    rate, frames, ch = w.getframerate(), w.getnframes(), w.getnchannels()
    data = struct.unpack("<%dh" % (frames * ch), w.readframes(frames))
left = data[0::2]
expected = math.floor(22050 * 48000 / 44100 + 0.5)
# Largest error against the ideal tone in the steady middle of the output.
err = max(abs(left[i] - 16000 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(2000, frames - 2000))
print("converted tone44.wav (44100 Hz, 22050 frames) -> tone48.wav (%d Hz, %d frames, %d expected); "
      "largest error %.2f of 16000" % (rate, frames, expected, err))
sys.exit(0 if rate == 48000 and frames == expected and err < 2 else 1)
PY

# The typical request: WAV -> rate -> FLAC. FLAC is lossless, so it decodes to
# the samples of the WAV conversion above.
"$host" "$work/tone44.wav" -r 48000 "$work/tone48.flac" rate -h
"$host" "$work/tone48.flac" -t s2 "$work/flac48.raw"
"$host" "$work/tone48.wav" -t s2 "$work/wav48.raw"
if cmp -s "$work/flac48.raw" "$work/wav48.raw"; then
  echo "converted tone44.wav -> rate -> tone48.flac: $(wc -c <"$work/tone48.flac") bytes, same samples as tone48.wav"
else
  echo "the FLAC conversion changed the samples" >&2
  exit 1
fi

# 0.2 s of the FLAC tone from 0.1 s on, as mono: trim ends the run early,
# and the output's -c 1 adds the channels effect at the end of the chain.
"$host" "$work/tone48.flac" -c 1 "$work/cut.wav" trim 0.1 0.2
/usr/bin/python3 - "$work/cut.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "rb") as w:
    rate, frames, ch = w.getframerate(), w.getnframes(), w.getnchannels()
print("converted tone48.flac -> trim 0.1 0.2 -> cut.wav: %d Hz, %d channel(s), %d frames" % (rate, ch, frames))
sys.exit(0 if (rate, ch, frames) == (48000, 1, 9600) else 1)
PY
