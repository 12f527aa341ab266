#!/usr/bin/env python3
"""Builds data/UpCase.dat from data/upcase_table.txt and checks its length and checksum.

usage: make_upcase.py [TABLE_TXT] [OUT_DAT]
"""
import struct
import sys
from pathlib import Path

EXPECTED_BYTES = 5836
EXPECTED_CHECKSUM = 0xE619D30D


def table_checksum(data: bytes) -> int:
    s = 0
    for b in data:
        s = (((s >> 1) | ((s & 1) << 31)) + b) & 0xFFFFFFFF
    return s


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "data" / "upcase_table.txt"
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else root / "data" / "UpCase.dat"
    words = []
    for line in src.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        offset = int(fields[0], 16)
        if offset != len(words):
            print(f"row at {offset:04X} follows {len(words):04X} entries", file=sys.stderr)
            return 1
        words.extend(int(f, 16) for f in fields[1:])
    data = struct.pack("<%dH" % len(words), *words)
    if len(data) != EXPECTED_BYTES or table_checksum(data) != EXPECTED_CHECKSUM:
        print(f"table of {len(data)} bytes, checksum {table_checksum(data):08X}", file=sys.stderr)
        return 1
    out.write_bytes(data)
    print(f"{out}: {len(data)} bytes, checksum {table_checksum(data):08X}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
