#!/usr/bin/env python3
"""Writes one benchmark application tree, the same bytes for the same seed.

Contents are pseudo-random (random.Random with a fixed seed), so nothing in a
tree compresses and no contender gains from compression. The main executable
is always a real program: the compiled bench/child.c, padded with random bytes
where the tree wants it larger (an ELF file runs with trailing data).

Kinds:
  realistic    56 entries, about 103 MB at --scale 1: the main (60 MB), 42
               extension modules (33 MB), 10 versioned shared libraries
               (9.7 MB), 3 text files (240 KB); 13 subdirectories hold 18 of
               the entries. --scale multiplies every size; --total-mb N picks
               the scale that makes the tree N MB (1 MB = 10^6 bytes).
  small-files  --files small files spread evenly over --dirs directories,
               plus the main (the child, unpadded).
  tiny         the child alone.

Beside OUT it writes OUT.json (what the tree holds, for the report). A tree
whose OUT.json already matches the request and the child is left as it is.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sys

MB = 1000 * 1000
CHUNK = 1 << 20
MAIN_NAME = "app"

# Top level: 25 of the 42 extension modules and the 10 libraries.
TOP_EXTENSIONS = [
    "_asyncio.so", "_bz2.so", "_ctypes.so", "_decimal.so", "_hashlib.so",
    "_lzma.so", "_multiprocessing.so", "_queue.so", "_socket.so", "_ssl.so",
    "_uuid.so", "_zoneinfo.so", "array.so", "binascii.so", "fcntl.so",
    "grp.so", "math.so", "mmap.so", "pyexpat.so", "readline.so",
    "resource.so", "select.so", "termios.so", "unicodedata.so", "zlib.so",
]
# The other 17, in subdirectories (with certifi/cacert.pem: 18 entries).
SUB_EXTENSIONS = [
    "aiohttp/_http_parser.so", "aiohttp/_http_writer.so",
    "aiohttp/_websocket/mask.so", "aiohttp/_websocket/reader_c.so",
    "charset_normalizer/md.so", "charset_normalizer/md__mypyc.so",
    "cryptography/hazmat/bindings/_openssl.so", "cryptography/hazmat/bindings/_rust.so",
    "frozenlist/_frozenlist.so",
    "lxml/etree.so", "lxml/objectify.so", "lxml/_elementpath.so", "lxml/builder.so",
    "multidict/_multidict.so", "propcache/_helpers_c.so", "psutil/_psutil_linux.so",
    "yarl/_quoting_c.so",
]
# Name and share of the libraries' 9.7 MB.
LIBRARIES = [
    ("libcrypto.so.3", 4.6), ("libssl.so.3", 0.7), ("libsqlite3.so.0", 1.5),
    ("liblzma.so.5", 0.2), ("libreadline.so.8", 0.35), ("libtinfo.so.6", 0.2),
    ("libexpat.so.1", 0.2), ("libffi.so.8", 0.05), ("libz.so.1", 0.12),
    ("libbz2.so.1.0", 0.08),
]
# Text files: name and size in bytes at scale 1 (240 KB in all).
TEXTS = [("LICENSE.txt", 12_000), ("config.yaml", 2_000), ("certifi/cacert.pem", 226_000)]

MAIN_SIZE = 60 * MB
EXTENSIONS_SIZE = 33 * MB
LIBRARIES_SIZE = 9_700_000
BASE_TOTAL = MAIN_SIZE + EXTENSIONS_SIZE + LIBRARIES_SIZE + sum(size for _, size in TEXTS)


def split(total, weights):
    """Integer sizes in proportion to weights that add up to total exactly."""
    whole = sum(weights)
    sizes = [int(total * w / whole) for w in weights]
    sizes[0] += total - sum(sizes)
    return sizes


def realistic_entries(scale, rng):
    """(name, size) of every entry but the main, sizes already scaled."""
    extensions = TOP_EXTENSIONS + SUB_EXTENSIONS
    # Uneven, as real modules are: log-normal weights from the tree's seed.
    weights = [rng.lognormvariate(0, 1.2) for _ in extensions]
    entries = list(zip(extensions, split(round(EXTENSIONS_SIZE * scale), weights)))
    entries += zip([n for n, _ in LIBRARIES],
                   split(round(LIBRARIES_SIZE * scale), [w for _, w in LIBRARIES]))
    entries += [(name, max(1, round(size * scale))) for name, size in TEXTS]
    return entries


def small_file_entries(files, dirs, rng):
    """Two levels: dirs/10 top directories of 9 subdirectories each, or flat."""
    top = max(1, dirs // 10)
    names = [f"pkg{t:03d}" for t in range(top)]
    for t in range(top):
        for s in range(9):
            if len(names) < dirs:
                names.append(f"pkg{t:03d}/sub{s}")
    names = names[:dirs]
    entries = []
    for i in range(files):
        # Log-uniform between 128 B and 16 KiB.
        size = int(128 * (128 ** rng.random()))
        entries.append((f"{names[i % dirs]}/m{i:05d}.bin", size))
    return entries


def write_random(path, size, seed, text=False):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            data = rng.randbytes(n)
            if text:
                # Printable lines: still incompressible enough to matter.
                data = bytes(33 + b % 94 if (i + 1) % 64 else 10 for i, b in enumerate(data))
            out.write(data)
            left -= n


def write_main(path, child, size, seed):
    shutil.copyfile(child, path)
    pad = size - os.path.getsize(path)
    if pad > 0:
        with open(path, "ab") as out:
            rng = random.Random(seed)
            while pad > 0:
                n = min(CHUNK, pad)
                out.write(rng.randbytes(n))
                pad -= n
    os.chmod(path, 0o755)


def build(args, child_digest):
    rng = random.Random(args.seed)
    main_size = 0
    if args.kind == "realistic":
        main_size = round(MAIN_SIZE * args.scale)
        entries = realistic_entries(args.scale, rng)
    elif args.kind == "small-files":
        entries = small_file_entries(args.files, args.dirs, rng)
    else:
        entries = []

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    write_main(os.path.join(args.out, MAIN_NAME), args.child, main_size, args.seed * 1000003)
    for index, (name, size) in enumerate(entries):
        path = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        is_text = name.endswith((".txt", ".yaml", ".pem"))
        write_random(path, size, args.seed * 1000003 + index + 1, text=is_text)
        os.chmod(path, 0o644 if is_text else 0o755 if ".so" in name else 0o644)

    total = 0
    directories = 0
    files = 0
    for root, dirs, names in os.walk(args.out):
        directories += len(dirs)
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(root, name))
    return {"entries": files, "directories": directories, "bytes": total, "main": MAIN_NAME}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("kind", choices=["realistic", "small-files", "tiny"])
    parser.add_argument("out")
    parser.add_argument("--child", required=True, help="the compiled bench/child.c")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--total-mb", type=float, help="scale the realistic tree to this size")
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--dirs", type=int, default=200)
    args = parser.parse_args()
    if args.total_mb is not None:
        args.scale = args.total_mb * MB / BASE_TOTAL

    with open(args.child, "rb") as f:
        child_digest = hashlib.sha256(f.read()).hexdigest()
    request = {"kind": args.kind, "seed": args.seed, "scale": args.scale,
               "files": args.files, "dirs": args.dirs, "child": child_digest, "format": 1}
    summary_path = args.out.rstrip("/") + ".json"
    try:
        with open(summary_path) as f:
            if json.load(f).get("request") == request and os.path.isdir(args.out):
                return 0
    except (OSError, ValueError):
        pass

    summary = build(args, child_digest)
    summary["request"] = request
    with open(summary_path, "w") as f:
        json.dump(summary, f, indent=1)
    print(f"generate_tree: {args.out}: {summary['entries']} files in "
          f"{summary['directories']} directories, {summary['bytes']} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
