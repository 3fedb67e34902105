"""Packing a deployment's build context, beside two peers, on one generated tree.

The tree (in a temporary directory): 2,000 files, 200 MB in all, half of them text
(words, compressible) and half random bytes, in 40 directories, with sizes spread from
a few KB to about 1 MB. Packed, side by side in the same rounds, by:
  (ours) bench_context_pack (built with -DORVEX_BUILD_BENCH=ON): the deployment's
         packer, the archive in memory, in a process of its own that reports its peak
         resident memory (VmHWM);
  (a)    GNU tar: `tar -czf OUT -C DIR .` (tar piped to gzip at its default level 6,
         two processes);
  (b)    Python's tarfile: tarfile.open(OUT, "w:gz", compresslevel=6) adding the
         directory.
Each is run ROUNDS times; the median is compared. Memory: our peak against the
archive's size plus the largest file's (the target is 1.2x), once as measured and once
less the process's peak before packing (its libraries).

    python3 bench/bench_context_archive.py --pack build/dev/bench_context_pack [--rounds 3] [--mb 200]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

WORDS = ("container deploy build context archive gzip tar python service image layer "
         "request status ready failed image docker entrypoint limits metadata").split()


def make_tree(root, total_mb, files):
    rng = random.Random(7)
    total = total_mb * 1000 * 1000
    # Sizes from a few KB up, scaled so that they add up to `total`.
    weights = [rng.uniform(0.05, 1.0) ** 2 for _ in range(files)]
    scale = total / sum(weights)
    largest = 0
    for i, w in enumerate(weights):
        size = max(1, int(w * scale))
        largest = max(largest, size)
        d = os.path.join(root, "dir%02d" % (i % 40))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "file%04d.%s" % (i, "txt" if i % 2 == 0 else "bin"))
        with open(path, "wb") as f:
            if i % 2 == 0:
                line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
                block = (line * (65536 // len(line) + 1)).encode()[:65536]
                # A few varied lines per block keep it from being one repeated line.
                left = size
                while left > 0:
                    chunk = bytearray(block[:left])
                    for _ in range(8):
                        at = rng.randrange(len(chunk))
                        chunk[at:at + 6] = rng.choice(WORDS).encode()[: len(chunk) - at]
                    f.write(chunk)
                    left -= len(chunk)
            else:
                f.write(rng.randbytes(size))
    return largest


def run_ours(pack, tree, out):
    line = subprocess.run([pack, tree, out], check=True, capture_output=True, text=True).stdout.split()
    values = dict(zip(line[::2], line[1::2]))
    return float(values["seconds"]), int(values["bytes"]), int(values["hwm_before_kb"]), int(values["hwm_after_kb"])


def run_tar(tree, out):
    start = time.perf_counter()
    subprocess.run(["tar", "-czf", out, "-C", tree, "."], check=True)
    return time.perf_counter() - start


def run_tarfile(tree, out):
    start = time.perf_counter()
    with tarfile.open(out, "w:gz", compresslevel=6) as tar:
        tar.add(tree, arcname=".")
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pack", required=True, help="path of bench_context_pack")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--files", type=int, default=2000)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bench_context_")
    try:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        largest = make_tree(tree, args.mb, args.files)
        out = os.path.join(work, "out.tar.gz")
        ours, tar, pyt, mem = [], [], [], []
        for _ in range(args.rounds):
            secs, size, before, after = run_ours(args.pack, tree, out)
            ours.append(secs)
            mem.append((size, before, after))
            tar.append(run_tar(tree, out))
            pyt.append(run_tarfile(tree, out))
        tar_size = os.path.getsize(out)
        o, t, p = statistics.median(ours), statistics.median(tar), statistics.median(pyt)
        size, before, after = mem[-1]
        budget = size + largest
        print(f"tree: {args.files} files, {args.mb} MB, largest file {largest / 1e6:.2f} MB; "
              f"archive {size / 1e6:.1f} MB (tarfile's {tar_size / 1e6:.1f} MB)")
        print(f"ours            {o:8.3f} s")
        print(f"tar -czf        {t:8.3f} s   ours/tar     = {o / t:.2f}  (target <= 1.30)")
        print(f"python tarfile  {p:8.3f} s   ours/tarfile = {o / p:.2f}  (target < 1.00)")
        print(f"peak memory     {after / 1024:8.1f} MB  (before packing {before / 1024:.1f} MB)")
        print(f"  peak / (archive + largest file)              = {after * 1024 / budget:.2f}  (target <= 1.20)")
        print(f"  (peak - before) / (archive + largest file)   = {(after - before) * 1024 / budget:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
