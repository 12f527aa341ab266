#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (deterministic).

Run it again after changing a record layout; the fuzzers add their own finds beside these.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
HDR = 0x500
REC = 0x60
SEG = 0x50
SEGS = 256
IFRAME_START = 0x0FE00000
SRC_TOP = 0x0FD00000


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def header(av_files, write_seq=5, version=2, good=True):
    h = bytearray(HDR)
    struct.pack_into("<QII", h, 0, write_seq, version, av_files)
    crc = zlib.crc32(bytes(h[:HDR - 4])) & 0xFFFFFFFF
    struct.pack_into("<I", h, HDR - 4, crc if good else crc ^ 1)
    return bytes(h)


def file_record(no, camera=b"", segs=0, start=0, end=0, status=2, intell=0):
    r = bytearray(REC)
    struct.pack_into("<I", r, 0, no)
    r[4:4 + len(camera)] = camera
    struct.pack_into("<HBBIIBBHHH", r, 0x44, segs, 1, 1, start, end, status, 0, 0, 0x0101 if segs else 0, intell)
    return bytes(r)


def segment(rec_type, start, end, data_start, data_end, if_start, if_end, src_start=0x0FCFFFFF, src_end=0x0FCFFFFF):
    s = bytearray(SEG)
    struct.pack_into("<BBBBqqqII", s, 0, rec_type, 0, 0, 0, start, end, start, 0, end & 0xFFFFFFFF)
    struct.pack_into("<IIII", s, 0x24, data_start, data_end, if_start, if_end)
    struct.pack_into("<II", s, 0x48, src_start, src_end)
    return bytes(s)


def index_file(records, segs_of, av_files=2, **hkw):
    out = bytearray(header(av_files, **hkw))
    for r in records:
        out += r
    for no in range(av_files):
        block = bytearray(SEGS * SEG)
        for i, s in enumerate(segs_of.get(no, [])):
            block[i * SEG:(i + 1) * SEG] = s
        out += block
    return bytes(out)


T0 = 1700000000


def index_seeds():
    fresh = [file_record(0), file_record(1)]
    used = [file_record(0, b"cam1", 2, T0, T0 + 60, 0), file_record(1)]
    segs = {0: [segment(1, T0, T0 + 30, 40, 999, IFRAME_START, IFRAME_START + 31),
                segment(1, T0 + 30, T0 + 60, 1000, 4999, IFRAME_START + 32, IFRAME_START + 95)]}
    put("index_load", "fresh_both", b"\0" + index_file(fresh, {}))
    put("index_load", "used_first", b"\1" + index_file(used, segs))
    put("index_load", "used_second", b"\2" + index_file(used, segs, write_seq=9))
    put("index_load", "bad_checksum", b"\1" + index_file(used, segs, good=False))
    put("index_load", "too_many_files", b"\0" + header(4001) + b"".join(fresh))
    put("index_load", "header_only", b"\0" + header(2))
    put("index_load", "short_header", b"\0" + header(2)[:100])
    big = [file_record(0, b"cam1", 300, T0, T0 + 60, 0), file_record(1, b"x" * 64, 1, 5, 1, 7)]
    put("index_load", "odd_records", b"\1" + index_file(big, segs))


def alloc_seeds():
    def alloc(count, infos):
        return struct.pack("<Iq", count, T0) + b"".join(struct.pack("<HH", p, f) for p, f in infos)
    put("alloc_des", "three", alloc(3, [(0, 2), (1, 2), (2, 2)]))
    put("alloc_des", "claims_more", alloc(5, [(0, 2), (1, 2), (2, 2)]))
    put("alloc_des", "limit", alloc(999, []))
    put("alloc_des", "over_limit", alloc(1000, []))
    put("alloc_des", "short", alloc(3, [])[:7])
    put("alloc_des", "zero", alloc(0, []))
    put("alloc_des", "repeats", alloc(3, [(0, 4000), (0, 0), (7, 2)]))


def read_seeds():
    def part(b):
        return struct.pack("<H", len(b)) + b
    rec = file_record(0, b"fz", 2, T0, T0 + 60, 0, intell=2)
    segs = segment(1, T0, T0 + 30, 40, 40 + 4095, IFRAME_START, IFRAME_START + 63,
                   SRC_TOP - 16, SRC_TOP - 1) + \
        segment(2, T0 + 30, T0 + 60, 4136, 8191, IFRAME_START + 64, IFRAME_START + 95)
    iframes = b"".join(struct.pack("<qIIIIIB3x", T0 + i * 10, 0, 40 + i * 1024, 1024, 0, 0, 1) for i in range(3))
    smart = b"".join(struct.pack("<qIIHH", T0 + i, SRC_TOP - 8 * (i + 1), 8, 0x40, 0) for i in range(2))
    put("read_tables", "two_segments", part(rec + segs) + part(iframes) + smart)
    put("read_tables", "no_tables", part(rec + segs) + part(b""))
    bad = segment(1, T0 + 60, T0, 5000, 40, IFRAME_START + 5, IFRAME_START - 1)
    put("read_tables", "crossed_positions", part(file_record(0, b"fz", 1, T0, T0 + 60, 0) + bad) + part(iframes))
    huge = struct.pack("<qIIIIIB3x", T0, 0, 0x0FFFFF00, 0xFFFFFFFF, 0, 0, 1)
    over = struct.pack("<qIIHH", T0, SRC_TOP - 4, 0x7FFFFFFF, 0x40, 0)
    put("read_tables", "oversized_entries", part(rec + segs) + part(huge) + over)
    # Smart payloads claimed from the top of the source region down to its lowest byte (the
    # whole region is read), and down to one byte below it (refused).
    one = file_record(0, b"fz", 2, T0, T0 + 60, 0, intell=1)
    for name, lowest in (("whole_source_claim", 40), ("below_source_claim", 39)):
        put("read_tables", name, part(one + segs) + part(iframes) + struct.pack("<qIIHH", T0, lowest, 8, 0x40, 0))


def pts_bytes(pts, prefix=0x2):
    return bytes([(prefix << 4) | (((pts >> 30) & 7) << 1) | 1, (pts >> 22) & 0xFF, (((pts >> 15) & 0x7F) << 1) | 1,
                  (pts >> 7) & 0xFF, ((pts & 0x7F) << 1) | 1])


def pack_header(stuffing=6, word=0x1234):
    h = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8 | stuffing])
    stuff = b"\xff" * max(0, stuffing - 2) + (struct.pack(">H", word) if stuffing >= 2 else b"\xff" * stuffing)
    return h + stuff


def unit(code, body):
    return bytes([0, 0, 1, code]) + struct.pack(">H", len(body)) + body


def pes(payload, pts=None, sid=0xE0):
    if pts is None:
        return unit(sid, bytes([0x80, 0x00, 0x00]) + payload)
    return unit(sid, bytes([0x80, 0x80, 0x05]) + pts_bytes(pts) + payload)


SYS_HDR = unit(0xBB, bytes([0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF, 0xE0, 0xE0, 0x80]))
PSM = unit(0xBC, bytes([0xE0, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x02, 0xE0, 0x00, 0x00]) + b"\0\0\0\0")
MPEG2_SEQ = bytes([0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x15, 0xFF, 0xFF, 0xE0, 0x18,
                   0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00])
def mpeg2_picture(ptype):
    return bytes([0, 0, 1, 0x00, 0x00, (ptype << 3) | 0x00, 0xFF, 0xF8]) + bytes([0, 0, 1, 0x01]) + b"\x55" * 40


H264_IDR = bytes([0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88]) + b"\x11" * 30
H264_P = bytes([0, 0, 0, 1, 0x41, 0x9A]) + b"\x22" * 30


def ps_seeds():
    iframe = pack_header() + SYS_HDR + PSM + pes(MPEG2_SEQ + mpeg2_picture(1), pts=90000)
    put("ps_stream", "iframe", iframe)
    put("ps_stream", "pframe", pack_header(word=0x0002) + pes(mpeg2_picture(2), pts=93600))
    put("ps_stream", "no_pts", pack_header() + pes(b"\0\0\1\0abc"))
    put("ps_stream", "two_stuffing", pack_header(stuffing=2) + pes(b"x", pts=1))
    put("ps_stream", "cut_short", iframe[:30])
    put("ps_stream", "claims_long", pack_header() + bytes([0, 0, 1, 0xBB, 0xFF, 0xFF]))

    mpeg = b""
    for i, t in enumerate([1, 2, 2, 1, 2]):
        mpeg += pack_header() + (SYS_HDR + PSM if t == 1 else b"")
        mpeg += pes((MPEG2_SEQ if t == 1 else b"") + mpeg2_picture(t), pts=90000 + 3600 * i)
    put("ps_demux", "mpeg2", struct.pack("<I", 7) + mpeg)
    h264 = b""
    for i, au in enumerate([H264_IDR, H264_P, H264_P]):
        h264 += pack_header() + pes(au, pts=3600 * i)
    put("ps_demux", "h264", struct.pack("<I", 12345) + h264)
    audio = pack_header() + pes(b"\xff\xfb" * 20, pts=5, sid=0xC0) + pes(H264_IDR, pts=9)
    put("ps_demux", "with_audio", struct.pack("<I", 3) + audio)
    put("ps_demux", "garbage_between", struct.pack("<I", 99) + b"\x00\x01\x02" * 10 + mpeg[:200] + b"\0\0\1" + mpeg[200:])


def guid_seeds():
    put("guid_disk", "two", b"<1234ABCD><D:\\>\r\n<00C0FFEE><E:\\>\r\n")
    put("guid_disk", "repeat", b"<1><D:\\>\r\n<1><F:\\>\r\n")
    put("guid_disk", "bad_line", b"<1><D:\\>\r\nnot an entry\r\n<2><E:\\>\r\n")
    put("guid_disk", "no_newline", b"<77><Q:\\>")
    put("guid_disk", "long_field", b"<" + b"9" * 255 + b"><D:\\>\r\n<" + b"8" * 256 + b"><E:\\>\r\n")
    put("guid_disk", "nul", b"<1><D:\\>\r\n\0<2><E:\\>\r\n")


if __name__ == "__main__":
    index_seeds()
    alloc_seeds()
    read_seeds()
    ps_seeds()
    guid_seeds()
