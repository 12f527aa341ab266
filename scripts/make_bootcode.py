#!/usr/bin/env python3
"""Builds data/BootCode.dat: the 390 bytes of x86 real-mode code placed in the boot sector of a
raw exFAT volume. The boot sector's jump lands on it (loaded at 0000:7C78); it prints that the
volume is not bootable through the BIOS teletype call and halts.

usage: make_bootcode.py [OUT_DAT]
"""
import sys
from pathlib import Path

LOAD_ADDRESS = 0x7C00 + 120  # where the boot-code field sits once the BIOS loaded sector 0
SIZE = 390
MESSAGE = b"\r\nThis volume holds video recordings and is not bootable.\r\nSystem halted.\r\n\0"


def build() -> bytes:
    code = bytearray()
    code += b"\xFA"              # cli
    code += b"\x31\xC0"          # xor ax, ax
    code += b"\x8E\xD8"          # mov ds, ax
    code += b"\x8E\xD0"          # mov ss, ax
    code += b"\xBC\x00\x7C"      # mov sp, 7C00h
    code += b"\xFB"              # sti
    code += b"\xFC"              # cld
    message_at = LOAD_ADDRESS + 33
    code += b"\xBE" + message_at.to_bytes(2, "little")  # mov si, message
    code += b"\xAC"              # next: lodsb
    code += b"\x84\xC0"          # test al, al
    code += b"\x74\x09"          # jz halt
    code += b"\xB4\x0E"          # mov ah, 0Eh
    code += b"\xBB\x07\x00"      # mov bx, 0007h
    code += b"\xCD\x10"          # int 10h
    code += b"\xEB\xF2"          # jmp next
    code += b"\xFA"              # halt: cli
    code += b"\xF4"              # hlt
    code += b"\xEB\xFC"          # jmp halt
    assert len(code) == 33
    code += MESSAGE
    assert len(code) <= SIZE
    return bytes(code) + b"\0" * (SIZE - len(code))


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "data" / "BootCode.dat"
    out.write_bytes(build())
    print(f"{out}: {SIZE} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
