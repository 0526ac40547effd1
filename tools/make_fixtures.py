#!/usr/bin/env python3
"""Writes the small cache-format fixtures under tests/fixtures/formats/ (standard library only).

    python3 tools/make_fixtures.py            # rewrite the fixtures
    python3 tools/make_fixtures.py --check    # fail when the committed files differ from a fresh run

Every fixture is made from fixed inputs, so a run writes the same bytes each time (the zlib and xz
libraries of one machine are deterministic; --check compares only the inputs of the packed files when a
library writes different but equally valid streams, see `compare`).

Files:
  index_record.nbi   an "IB3N" index record for bundles/required/a.nbd
  bundle.nbd         a "_B3NHB3N" bundle with three files
  bundle.nbd.nz      that bundle in a "__ZN" container (zlib)
  client.bin         x86-like machine code (calls and jumps among random bytes)
  client.nz2         client.bin in a ".nz2" archive: x86 filter, then raw LZMA1 with an end marker
  manifest.json      what each file is, with the numbers the tests check
"""

import argparse
import hashlib
import json
import lzma
import pathlib
import random
import struct
import sys
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "formats"

INDEX_MAGIC = 0x4E334249
CONTAINER_MAGIC = 0x4E5A5F5F
NZ2_MAGIC = 0x4E5A325F


def md5_hex(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def index_record(path: str, download_size: int, md5: str) -> bytes:
    p = path.encode("utf-8")
    m = md5.lower().encode("ascii")
    return (struct.pack("<IHH", INDEX_MAGIC, 1, len(p)) + p + struct.pack("<IH", download_size, len(m)) + m)


def bundle(files: list[tuple[str, bytes]]) -> bytes:
    """Header, name area, file table, data area, in that order."""
    names = b""
    name_offsets = []
    for name, _ in files:
        name_offsets.append(len(names))
        raw = name.encode("utf-8")
        names += struct.pack("<H", len(raw)) + raw
    names_offset = 24
    table_offset = names_offset + len(names)
    data_offset = table_offset + 44 * len(files)
    table = b""
    data = b""
    for (name, content), name_offset in zip(files, name_offsets):
        table += struct.pack("<I", name_offset) + md5_hex(content).encode("ascii")
        table += struct.pack("<II", len(data), len(content))
        data += content
    header = b"_B3NHB3N" + struct.pack("<IIII", len(files), names_offset, table_offset, data_offset)
    return header + names + table + data


def container(data: bytes) -> bytes:
    return struct.pack("<II", CONTAINER_MAGIC, len(data)) + zlib.compress(data, 9)


def x86_like(size: int, seed: int) -> bytes:
    """Random bytes with near calls and jumps whose operands point back and forth within the image."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        roll = rng.random()
        if roll < 0.08:
            target = rng.randint(-len(out) - 1, 4096)
            out.append(rng.choice((0xE8, 0xE9)))
            out += struct.pack("<i", target)
        elif roll < 0.5:
            out += bytes((0x48, 0x89, rng.randrange(256)))
        else:
            out.append(rng.randrange(256))
    return bytes(out[:size])


LC, LP, PB, DICT = 3, 0, 2, 1 << 16


def nz2(data: bytes) -> bytes:
    filters = [
        {"id": lzma.FILTER_X86},
        {"id": lzma.FILTER_LZMA1, "dict_size": DICT, "lc": LC, "lp": LP, "pb": PB},
    ]
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = (PB * 5 + LP) * 9 + LC
    return struct.pack("<IBII", NZ2_MAGIC, props, DICT, len(data)) + stream


def build() -> dict[str, bytes]:
    files = {}
    bundle_files = [
        ("textures/a.dds", b"texture a\n" * 40),
        ("sounds/b.ogg", bytes(range(256)) * 3),
        ("empty.txt", b""),
    ]
    nbd = bundle(bundle_files)
    nz = container(nbd)
    files["bundle.nbd"] = nbd
    files["bundle.nbd.nz"] = nz
    files["index_record.nbi"] = index_record("bundles/required/a.nbd", len(nz), md5_hex(nz))
    client = x86_like(48 * 1024, seed=4)
    files["client.bin"] = client
    files["client.nz2"] = nz2(client)
    manifest = {
        "index_record.nbi": {"path": "bundles/required/a.nbd", "download_size": len(nz), "md5": md5_hex(nz)},
        "bundle.nbd": {
            "length": len(nbd),
            "entries": [{"name": n, "md5": md5_hex(c)} for n, c in bundle_files],
            "data_end": len(nbd),
        },
        "bundle.nbd.nz": {"unpacked": "bundle.nbd", "md5": md5_hex(nz)},
        "client.nz2": {"unpacked": "client.bin", "lc": LC, "lp": LP, "pb": PB, "dict_size": DICT},
    }
    files["manifest.json"] = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()
    return files


def compare(name: str, fresh: bytes, committed: bytes) -> bool:
    if fresh == committed:
        return True
    # Another library version may pack the same input into different bytes; what must hold is the input.
    if name == "bundle.nbd.nz":
        return zlib.decompress(committed[8:]) == zlib.decompress(fresh[8:])
    if name == "client.nz2":
        filters = [{"id": lzma.FILTER_X86}, {"id": lzma.FILTER_LZMA1, "dict_size": DICT, "lc": LC, "lp": LP, "pb": PB}]
        unpack = lambda b: lzma.decompress(b[13:], format=lzma.FORMAT_RAW, filters=filters)
        return unpack(committed) == unpack(fresh)
    return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the committed files instead of writing")
    args = parser.parse_args()
    files = build()
    if args.check:
        bad = [n for n, b in files.items() if not (OUT / n).exists() or not compare(n, b, (OUT / n).read_bytes())]
        for n in bad:
            print(f"differs: {n}", file=sys.stderr)
        return 1 if bad else 0
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (OUT / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
