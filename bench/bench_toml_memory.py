"""Peak memory of reading a TOML document into Python objects, side by side with the
peers on the same data: `orvex_ai_py.parse_toml(text)` against `tomllib.loads(text)` and
`json.loads` of the same value as JSON text (what the caller would hold either way).

Each reading runs in a child process of its own, which reads the text from a file first
and then measures how far its peak resident size grows during the one call (the peak
reset just before it, /proc/self/clear_refs; then VmHWM less VmRSS);
the figure is that growth, in MB and as a multiple of the document's size. Documents are
made here (deterministic), each of the shape named, just below the most that a TOML
document may hold (4 MiB) unless --size says otherwise:
- "ints": one array of small integers ("a = [1,1,...]"), the densest in values;
- "keys": one key per line ("k123 = 123");
- "tables": an array of small tables ("[[t]]" / "a=1");
- "strs": one array of short strings;
- "nested": an array of one-element arrays ("[1],");
- "inline": an array of empty inline tables ("{},");
- "config": a configuration-like document (tables of strings, numbers, arrays).
The time of each call is printed for reference (tomllib is pure Python and slow).

Run with the module importable, e.g.:
    PYTHONPATH=build/x:python python3 bench/bench_toml_memory.py [--size MiB] [--shapes ints,tables]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import tomllib

LIMIT = 4 << 20  # the most a TOML document may hold

_CHILD = r"""
import gc, json, sys, time, tomllib


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


which, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    text = f.read()
if which == "orvex":
    import orvex_ai_py as m
    read = m.parse_toml
elif which == "tomllib":
    read = tomllib.loads
else:
    read = json.loads
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from what is resident now
base = status_kb("VmRSS")
started = time.perf_counter()
value = read(text)
took = time.perf_counter() - started
peak = status_kb("VmHWM")
print(json.dumps({"grew_kb": peak - base, "seconds": took}))
"""


def document(shape, size):
    """A TOML document of `shape` of at most `size` bytes."""
    if shape == "ints":
        return "a = [" + "1," * ((size - 8) // 2) + "1]\n"
    if shape == "strs":
        return "a = [" + "'ab'," * ((size - 12) // 5) + "'ab']\n"
    if shape == "nested":
        return "a = [" + "[1]," * ((size - 10) // 4) + "[1]]\n"
    if shape == "inline":
        return "a = [" + "{}," * ((size - 10) // 3) + "{}]\n"
    if shape == "tables":
        return "[[t]]\na=1\n" * (size // 10)
    lines, used, i = [], 0, 0
    while True:
        if shape == "keys":
            piece = "k%d = %d\n" % (i, i)
        else:  # config
            piece = ('[stage_%d]\nname = "stage %d"\ninstruction = "Answer briefly and cite the source."\n'
                     "temperature = 0.%d\nmax_tokens = %d\nseeds = [%d, %d, %d]\nenabled = true\n\n"
                     % (i, i, i % 10, 256 + i % 512, i, i + 1, i + 2))
        if used + len(piece) > size:
            break
        lines.append(piece)
        used += len(piece)
        i += 1
    return "".join(lines)


def measure(which, path, env):
    out = subprocess.run([sys.executable, "-c", _CHILD, which, path], env=env, capture_output=True, text=True,
                         check=True, timeout=1800)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=float, default=LIMIT / (1 << 20) - 0.01, help="document size in MiB")
    ap.add_argument("--shapes", default="ints,keys,tables,strs,nested,inline,config")
    args = ap.parse_args()
    size = int(args.size * (1 << 20))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    print("%-8s %8s | %-22s | %-22s | %-22s | %8s %8s" % ("shape", "MiB", "parse_toml MB (x size)",
                                                          "tomllib MB (x size)", "json.loads MB (x size)",
                                                          "/tomllib", "/json"))
    with tempfile.TemporaryDirectory(prefix="bench-toml-") as tmp:
        for shape in args.shapes.split(","):
            text = document(shape, size)
            toml_path = os.path.join(tmp, shape + ".toml")
            json_path = os.path.join(tmp, shape + ".json")
            with open(toml_path, "w", encoding="utf-8") as f:
                f.write(text)
            with open(json_path, "w", encoding="utf-8") as f:
                f.write(json.dumps(tomllib.loads(text)))
            n = len(text.encode())
            got = {w: measure(w, toml_path if w != "json" else json_path, env) for w in ("orvex", "tomllib", "json")}

            def cell(w):
                mb = got[w]["grew_kb"] / 1024
                return "%7.1f (x%5.1f) %5.2fs" % (mb, got[w]["grew_kb"] * 1024 / n, got[w]["seconds"])

            ours = max(got["orvex"]["grew_kb"], 1)
            print("%-8s %8.2f | %-22s | %-22s | %-22s | %8.2f %8.2f" % (
                shape, n / (1 << 20), cell("orvex"), cell("tomllib"), cell("json"),
                ours / max(got["tomllib"]["grew_kb"], 1), ours / max(got["json"]["grew_kb"], 1)), flush=True)


if __name__ == "__main__":
    main()
