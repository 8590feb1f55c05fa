#!/usr/bin/env python3
"""Compare the dynamic symbols a shared library defines with the export list."""
import re
import subprocess
import sys

lib, listing = sys.argv[1], sys.argv[2]
wanted = set()
with open(listing) as f:
    for line in f:
        line = line.strip()
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", line):
            wanted.add(line)
out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                     capture_output=True, text=True).stdout
have = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) >= 3 and parts[1] in "TDBRVWiu":
        name = parts[2].split("@")[0]
        if name.startswith("_") or name in ("WYN_14",):
            continue
        have.add(name)
missing = sorted(wanted - have)
extra = sorted(have - wanted)
for n in missing:
    print("listed but not exported:", n)
for n in extra:
    print("exported but not listed:", n)
sys.exit(1 if missing or extra else 0)
