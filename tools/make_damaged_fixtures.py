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
}

os.makedirs(OUT, exist_ok=True)
for name, data in files.items():
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)
print(f'{len(files)} files in {os.path.normpath(OUT)}')
