#!/usr/bin/env python3
"""Writes tests/data/damaged/: archives that tarn must accept (good-*) or reject (bad-*).

The files are checked in; run this again only to change the set, and describe each file in
tests/data/damaged/README.md.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'tests', 'data', 'damaged')
PAIR = open(os.path.join(HERE, '..', 'tests', 'data', 'e2e', 'pair.trn'), 'rb').read()
PAIR2 = open(os.path.join(HERE, '..', 'tests', 'data', 'e2e', 'pair2.trn'), 'rb').read()

HEADER = b'tRn\x01'


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def block(mode, usize, csize, payload=b''):
    return b'\x00' + mode + be32(usize) + be32(csize) + payload


def stored(name, content):
    return name + block(b's', len(content), len(content), content)


EXAMPLE = HEADER + stored(b'ab', b'xyz')
FIRST_END = 4 + 5 + 10 + 129  # the pair's first entry ends here
EMPTY_COMPRESSED = block(b'c', 0, 4, b'\x00\xff\xff\xff')


def with_first_csize(csize):
    return PAIR[:15] + be32(csize) + PAIR[19:]


def flipped_payload():
    data = bytearray(PAIR)
    for i in range(30, 60, 3):
        data[i] ^= 0x5A
    return bytes(data)


# Format 2.
HEADER2 = b'tRn\x02'


def be64(v):
    return struct.pack('>Q', v)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def record(tag, fields):
    head = b'\x00' + tag + b'\x00\x00' + fields
    return head + be32(crc32c(head))


def segment(index, body, continued_at=0, length=None, body_crc=None):
    fields = (be32(index) + be64(len(body) if length is None else length) + be64(continued_at) +
              be32(crc32c(body) if body_crc is None else body_crc))
    return record(b'S', fields) + body


def end_record(segments, archive_length, file_bytes):
    return record(b'E', be32(segments) + be64(archive_length) + be64(file_bytes) + be32(0))


def archive2(segments, file_bytes, count=None):
    body = HEADER2 + b''.join(segments)
    return body + end_record(len(segments) if count is None else count, len(body) + 32, file_bytes)


def entry2(name, mode=0o644, seconds=1767323045, nanoseconds=0):
    return name + block(b'a', 0, 16, be32(mode) + be64(seconds) + be32(nanoseconds))


STORED2 = archive2([segment(0, entry2(b'ab') + block(b's', 3, 3, b'xyz'))], 3)
CONTINUED2_SEGMENTS = [
    segment(0, entry2(b'ab') + block(b's', 2, 2, b'xy')),
    segment(1, block(b's', 1, 1, b'z') + entry2(b'cd') + block(b's', 1, 1, b'w'), continued_at=2),
]
CONTINUED2 = archive2(CONTINUED2_SEGMENTS, 4)


def across2_segments(second_continued_at=3):
    return [
        segment(0, entry2(b'one') + block(b's', 3, 3, b'abc')),
        segment(1, block(b's', 2, 2, b'de') + entry2(b'two') + block(b's', 2, 2, b'gh'),
                continued_at=second_continued_at),
        segment(2, block(b's', 1, 1, b'i') + entry2(b'three') + block(b's', 6, 6, b'hello\n'),
                continued_at=2),
    ]


ACROSS2 = archive2(across2_segments(), 14)
ACROSS2_SECOND = 4 + len(across2_segments()[0])  # where its second segment begins
TWO2 = archive2([segment(0, entry2(b'a') + block(b's', 4, 4, b'one\n') +
                         entry2(b'b') + block(b's', 4, 4, b'two\n'))], 8)


HEADER3 = b'tRn\x03'


def catalogue3(segments, entries):
    """The catalogue's bytes: the segments' (bodyLength, streamBytes), then each entry's name,
    mode, permissions, time and runs (start, length), each start from the end of the run before."""
    out = b''.join(be64(length) + be64(stream) for length, stream in segments)
    end = 0
    for name, runs in entries:
        out += name + b'\x00' + b'c' + struct.pack('>H', 0o644) + be64(1767323045) + be32(0)
        out += be32(len(runs))
        for start, length in runs:
            out += be64((start - end) % (1 << 64)) + be64(length)
            end = start + length
    return out


def archive3(streams, entries, catalogue_bytes=None):
    """Format 3 with each segment's stream bytes, and the catalogue, in stored blocks."""
    out = HEADER3
    places = []
    at = 0
    for index, data in enumerate(streams):
        body = block(b's', len(data), len(data), data)
        out += segment(index, body, continued_at=at)
        places.append((len(body), len(data)))
        at += len(data)
    cat = catalogue3(places, entries) if catalogue_bytes is None else catalogue_bytes
    body = block(b's', len(cat), len(cat), cat)
    offset = len(out)
    out += record(b'C', be32(len(entries)) + be64(len(body)) + be64(len(cat)) +
                  be32(crc32c(body))) + body
    return out + end_record(len(streams), len(out) + 32, offset)


# Three files over two segments: "one" = abc (segment 0), "two" = cabc, its "c" in segment 1 and
# "abc" the same bytes as "one", "three" = de (segment 1).
THREE3_ENTRIES = [(b'one', [(0, 3)]), (b'two', [(3, 1), (0, 3)]), (b'three', [(4, 2)])]
THREE3 = archive3([b'abc', b'cde'], THREE3_ENTRIES)
THREE3_SECOND = 4 + 32 + 10 + 3  # where its second segment begins


def changed(data, at, value):
    out = bytearray(data)
    out[at] = value
    return bytes(out)


files = {
    # Accepted.
    'good-header-only.trn': HEADER,
    'good-stored.trn': EXAMPLE,
    'good-compressed.trn': PAIR,
    'good-cut-between-entries.trn': PAIR[:FIRST_END],
    'good-empty-compressed.trn': HEADER + b'e' + EMPTY_COMPRESSED,
    'good-stored-size-mismatch.trn': HEADER + b'ab' + block(b's', 5, 3, b'xyz'),
    'good-long-name.trn': HEADER + stored(b'n/' * 600 + b'f', b'long'),
    'good-continuation-first.trn': HEADER + block(b's', 3, 3, b'xyz') + stored(b'ab', b'xyz'),
    # Rejected: not an archive.
    'bad-header-empty.trn': b'',
    'bad-header-one-byte.trn': b't',
    'bad-header-three-bytes.trn': b'tRn',
    'bad-header-letters.trn': b'TRn\x01',
    'bad-header-version-0.trn': b'tRn\x00',
    'bad-header-version-2.trn': b'tRn\x02',
    'bad-header-version-255.trn': b'tRn\xff',
    # Rejected: mode bytes of every class.
    'bad-mode-zero.trn': HEADER + b'ab' + block(b'\x00', 3, 3, b'xyz'),
    'bad-mode-upper-case.trn': HEADER + b'ab' + block(b'S', 3, 3, b'xyz'),
    'bad-mode-letter.trn': HEADER + b'ab' + block(b'x', 3, 3, b'xyz'),
    'bad-mode-digit.trn': HEADER + b'ab' + block(b'1', 3, 3, b'xyz'),
    'bad-mode-control.trn': HEADER + b'ab' + block(b'\n', 3, 3, b'xyz'),
    'bad-mode-high.trn': HEADER + b'ab' + block(b'\x80', 3, 3, b'xyz'),
    'bad-mode-ff.trn': HEADER + b'ab' + block(b'\xff', 3, 3, b'xyz'),
    'bad-mode-missing.trn': HEADER + b'ab\x00',
    # Rejected: cut.
    'bad-cut-name.trn': HEADER + b'ab',
    'bad-cut-usize.trn': EXAMPLE[:9],
    'bad-cut-csize.trn': EXAMPLE[:13],
    'bad-cut-csize-positive.trn': HEADER + b'ab\x00s' + be32(3) + b'\x01',
    'bad-cut-stored-payload.trn': EXAMPLE[:-1],
    'bad-cut-compressed-payload.trn': PAIR[:-1],
    'bad-cut-compressed-header.trn': PAIR[:FIRST_END + 10],
    # Rejected: impossible sizes.
    'bad-stored-usize-80000000.trn': HEADER + b'ab' + block(b's', 0x80000000, 3, b'xyz'),
    'bad-stored-csize-80000000.trn': HEADER + b'ab' + block(b's', 3, 0x80000000, b'xyz'),
    'bad-stored-usize-ffffffff.trn': HEADER + b'ab' + block(b's', 0xFFFFFFFF, 3, b'xyz'),
    'bad-stored-csize-ffffffff.trn': HEADER + b'ab' + block(b's', 3, 0xFFFFFFFF, b'xyz'),
    'bad-compressed-usize-80000000.trn': HEADER + b'ab' + block(b'c', 0x80000000, 4, b'\x00\xff\xff\xff'),
    'bad-compressed-csize-ffffffff.trn': HEADER + b'ab' + block(b'c', 4, 0xFFFFFFFF, b'\x00\xff\xff\xff'),
    'bad-compressed-csize-0.trn': HEADER + b'ab' + block(b'c', 0, 0),
    'bad-compressed-csize-1.trn': HEADER + b'ab' + block(b'c', 0, 1, b'\x00'),
    'bad-compressed-csize-2.trn': HEADER + b'ab' + block(b'c', 0, 2, b'\x00\xff'),
    'bad-compressed-csize-3.trn': HEADER + b'ab' + block(b'c', 0, 3, b'\x00\xff\xff'),
    'bad-compressed-usize-7fffffff.trn': HEADER + b'ab' + block(b'c', 0x7FFFFFFF, 4, b'\x00\xff\xff\xff'),
    'bad-compressed-csize-one-more.trn': with_first_csize(130),
    'bad-compressed-csize-one-less.trn': with_first_csize(128),
    'bad-compressed-payload-flipped.trn': flipped_payload(),
    # Format 2, accepted.
    'good-v2-empty.trn': archive2([], 0),
    'good-v2-stored.trn': STORED2,
    'good-v2-compressed.trn': PAIR2,
    'good-v2-continued.trn': CONTINUED2,
    # Format 2, rejected.
    'bad-header-version-3.trn': changed(PAIR2, 3, 3),
    'bad-v2-as-version-1.trn': changed(STORED2, 3, 1),
    'bad-v2-segment-header.trn': changed(STORED2, 4 + 7, 1),
    'bad-v2-check-lies.trn': archive2([segment(0, entry2(b'ab') + block(b's', 3, 3, b'xyz'),
                                               body_crc=0x12345678)], 3),
    'bad-v2-too-long.trn': archive2([segment(0, entry2(b'ab') + block(b's', 3, 3, b'xyz'),
                                             length=1000)], 3),
    'bad-v2-body-flipped.trn': changed(STORED2, len(STORED2) - 33, ord('Z')),
    'bad-v2-name-flipped.trn': changed(STORED2, 4 + 32, ord('A')),
    'bad-v2-cut-at-boundary.trn': HEADER2 + b''.join(CONTINUED2_SEGMENTS),
    'bad-v2-cut-in-body.trn': STORED2[:40],
    'bad-v2-end-lies.trn': archive2([segment(0, entry2(b'ab') + block(b's', 3, 3, b'xyz'))], 3,
                                    count=2),
    'bad-v2-out-of-order.trn': archive2(CONTINUED2_SEGMENTS[1:] + CONTINUED2_SEGMENTS[:1], 4),
    'bad-v2-continued-at-wrong.trn': archive2(
        [CONTINUED2_SEGMENTS[0],
         segment(1, block(b's', 1, 1, b'z') + entry2(b'cd') + block(b's', 1, 1, b'w'),
                 continued_at=1)], 4),
    'bad-v2-compressed-flipped.trn': changed(PAIR2, 80, PAIR2[80] ^ 0x40),
    'good-v2-across.trn': ACROSS2,
    'bad-v2-continues-nothing.trn': archive2(across2_segments(second_continued_at=0), 14),
    'bad-v2-continued-usize-hit.trn': changed(ACROSS2, ACROSS2_SECOND + 32 + 2,
                                              ACROSS2[ACROSS2_SECOND + 32 + 2] ^ 0xFF),
    'bad-v2-attributes-csize-hit.trn': changed(TWO2, 46, TWO2[46] ^ 0xFF),
    'bad-v2-length-hit.trn': changed(TWO2, 14, TWO2[14] ^ 0xFF),
    'bad-v2-appended.trn': TWO2 + b'\n',
    'bad-v2-end-hit.trn': changed(TWO2, len(TWO2) - 10, TWO2[-10] ^ 0x01),
    'bad-v2-later-copy.trn': archive2(
        [CONTINUED2_SEGMENTS[0],
         segment(1, block(b's', 1, 1, b'z'), continued_at=2, body_crc=0x12345678),
         segment(2, entry2(b'ab') + block(b's', 3, 3, b'new'))], 6),
    'bad-v2-empty-body.trn': archive2(
        [CONTINUED2_SEGMENTS[0], record(b'S', be32(1) + be64(0) + be64(0) + be32(crc32c(b''))),
         CONTINUED2_SEGMENTS[1][32:]], 3, count=2),
    # Format 3, accepted.
    'good-v3-empty.trn': archive3([], []),
    'good-v3-shared.trn': THREE3,
    'good-v3-compressed.trn': open(os.path.join(HERE, '..', 'tests', 'data', 'e2e', 'pair3.trn'),
                                   'rb').read(),
    # Format 3, rejected.
    'bad-v3-cut.trn': THREE3[:-1],
    'bad-v3-end-hit.trn': changed(THREE3, len(THREE3) - 8, THREE3[-8] ^ 0x01),
    'bad-v3-catalogue-hit.trn': changed(THREE3, len(THREE3) - 33, THREE3[-33] ^ 0x01),
    'bad-v3-run-outside.trn': archive3([b'abc'], [(b'one', [(1, 3)])]),
    'bad-v3-first-body-hit.trn': changed(THREE3, 4 + 32 + 10, ord('A')),
    'bad-v3-second-header-hit.trn': changed(THREE3, THREE3_SECOND + 6, 0x40),
}

os.makedirs(OUT, exist_ok=True)
for name, data in files.items():
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)
print(f'{len(files)} files in {os.path.normpath(OUT)}')
