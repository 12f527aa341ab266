#!/usr/bin/env python3
"""Lays out the manager interface the way Microsoft's compiler does (clang for an
i686-pc-windows-msvc target, which follows that compiler's table layout) and checks the
virtual table against the slot numbers written in the header: 57 slots in order, the
overloads of CloseWriteSession and CloseWriteSessionEx at 6/7 and 12/13, the destructor slot
at 38. Exit 77 (skipped) when clang is not installed.

usage: msvc_vtable_check.py <include dir> <stand-in headers dir>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def expected_slots(header):
    slots = {}
    for line in open(header, encoding="utf-8"):
        m = re.search(r"/\*\s*(\d+)\s*\*/\s*virtual\b.*?\b(\w+)\s*\(", line)
        if m:
            slots[int(m.group(1))] = m.group(2)
    return slots


def dumped_table(clang, include, stubs):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "layout.cpp")
        with open(src, "w") as f:
            f.write('#include "dravo/dravo.h"\n'
                    "int use(DravoManager* m) { return m->GetLockedFileNum(); }\n")
        cmd = [clang, "-target", "i686-pc-windows-msvc", "-std=c++17", "-fno-rtti", "-c", "-o", os.devnull,
               "-nostdinc", "-isystem", stubs, "-I", include, "-Xclang", "-fdump-vtable-layouts", src]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if out.returncode != 0:
        sys.exit("clang failed:\n" + out.stdout)
    table = None
    entries = {}
    count = None
    for line in out.stdout.splitlines():
        m = re.match(r"VFTable for 'DravoManager' \((\d+) entries\)", line)
        if m:
            table, count = True, int(m.group(1))
            continue
        if table:
            e = re.match(r"\s+(\d+) \| (.*)$", line)
            if e:
                entries[int(e.group(1))] = e.group(2)
            elif entries:
                break
    if count is None:
        sys.exit("no virtual table of DravoManager in clang's output:\n" + out.stdout)
    return count, entries


def main():
    include, stubs = sys.argv[1], sys.argv[2]
    clang = shutil.which("clang")
    if not clang:
        print("clang not installed: the Microsoft-layout check of the virtual table is skipped")
        return 77
    expected = expected_slots(os.path.join(include, "dravo", "dravo.h"))
    count, entries = dumped_table(clang, include, stubs)
    failures = []
    if count != 57 or sorted(expected) != list(range(57)):
        failures.append("table has %d entries, header numbers %d slots (57 wanted)" % (count, len(expected)))
    for slot, name in sorted(expected.items()):
        got = entries.get(slot, "")
        if not re.search(r"\bDravoManager::%s\(" % name, got):
            failures.append("slot %d: header says %s, compiler placed %r" % (slot, name, got))
    for slot, args in ((6, "DRAVO_HANDLE, int"), (7, "DRAVO_HANDLE"), (12, "DRAVO_HANDLE, int"), (13, "DRAVO_HANDLE")):
        if "(%s)" % args not in entries.get(slot, ""):
            failures.append("slot %d should take (%s): %r" % (slot, args, entries.get(slot, "")))
    for f in failures:
        print("FAIL", f)
    if not failures:
        print("57 slots as numbered in the header; overloads at 6/7 and 12/13")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
