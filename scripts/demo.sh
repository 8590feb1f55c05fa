#!/bin/sh
# The demo: the example host prints the library's version, then converts a
# generated tone from raw 16-bit samples to the native format and back, and
# checks that the round trip gave back the same bytes; last it converts the
# tone from WAV to FLAC and checks that the FLAC file decodes to the same bytes.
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

"$host" -t s2 -r 8000 -c 1 "$work/tone.raw" "$work/tone.wav"
"$host" "$work/tone.wav" "$work/tone.flac"
"$host" "$work/tone.flac" -t s2 "$work/flac.raw"
if cmp -s "$work/tone.raw" "$work/flac.raw"; then
  echo "converted tone.wav -> tone.flac: $(wc -c <"$work/tone.flac") bytes, lossless"
else
  echo "the FLAC file changed the samples" >&2
  exit 1
fi
