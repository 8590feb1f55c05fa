#!/bin/sh
# The demo: the example host prints the library's version, then converts a
# generated tone from raw 16-bit samples to the native format and back, and
# checks that the round trip gave back the same bytes.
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
