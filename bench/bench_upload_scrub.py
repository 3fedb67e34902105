"""Time and peak memory of scrubbing a refused upload's body of its presigned URL's query,
side by side with a plain Python peer on the same inputs.

- ours: the upload client's scrub of the 200-character excerpt of a 403 body
  (`orvex_ai_testext.upload_scrubbed_excerpt(body, url)`, the very function the upload
  error calls, without the transfer);
- peer: the same removal in plain Python: the same bounded window of the body, the whole
  URL and its query replaced, every value's spellings made with urllib.parse.unquote
  (layer after layer, as deep as ours looks) and each one removed from the window, layer
  after layer, with str.replace; then the first 200 characters.

Cases: a value of many "%25" layers (the URL within the bound that ours scrubs against)
and many values, each against bodies made of echoes of the URL (a few KB, 256 KB, 16 MB),
and two URLs beyond the bound (ours withholds the excerpt at once; the peer is not run
there, its scrub would have to cover the whole URL). Each run happens in a child process
of its own, which measures how far its peak resident size grows during its first call
(peak reset just before: /proc/self/clear_refs, then VmHWM less VmRSS), and times the
best of 7 calls.
Printed per case: time and growth of each, and peer/ours ratios (above 1: ours is faster,
or smaller). Wanted: time and memory in proportion to the window and the URL, whatever
the body's size or the value's layers; ours no slower than the peer (time ratio >= 1).

Run with the module and the test extension importable, e.g.:
    PYTHONPATH=build/area:build/area/testext:python python3 bench/bench_upload_scrub.py [--cases deep,many]
"""

import argparse
import json
import subprocess
import sys

WANT = 1.0  # peer time / ours, at least

_CHILD = r"""
import gc, json, sys, time
from urllib.parse import unquote

BOUND = 16 * 1024
DEPTH = 8
REPEAT = 7


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peer(body, url, chars=200):
    margin = 6 * min(len(url), BOUND) + 64
    window = body[:4 * chars + 4 * margin].decode("utf-8", "replace")
    cut = min(i for i in (url.find("?"), url.find("#"), len(url)) if i >= 0)
    text = window.replace(url, url[:cut]).replace(url[cut:], "")
    query = url[cut + 1:].split("#", 1)[0]
    spellings = set()
    for piece in query.split("&"):
        name, eq, value = piece.partition("=")
        if not eq:
            continue
        s = value
        for _ in range(DEPTH + 1):
            spellings.add(s)
            spellings.add(s.replace("+", " "))
            t = unquote(s)
            if t == s:
                break
            s = t
    ordered = sorted((s for s in spellings if len(s) >= 8), key=len, reverse=True)
    for _ in range(DEPTH + 1):
        for s in ordered:
            text = text.replace(s, "")
        again = unquote(text)
        if again == text:
            break
        text = again
    return text[:chars]


case, side = json.loads(sys.argv[1]), sys.argv[2]
if case["kind"] == "deep":
    query = "X-Deep=" + "%" + "25" * case["n"] + "41" + "&X-Amz-Signature=SECRETsig%2B%2Fab%3D%3D"
else:
    query = "&".join("p%d=s%07d" % (i, i) for i in range(case["n"]))
url = "https://store.example/bucket/key?" + query
echo = ("denied " + url + " ").encode()
body = echo * (case["body"] // len(echo) + 1)
if side == "ours":
    import orvex_ai_testext as testext
    run = lambda: testext.upload_scrubbed_excerpt(body, url)
else:
    run = lambda: peer(body, url)
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status_kb("VmRSS")
t = time.perf_counter()
shown = run()
took = time.perf_counter() - t
grew = status_kb("VmHWM") - base
for _ in range(REPEAT - 1):  # the time: the best of REPEAT calls
    t = time.perf_counter()
    run()
    took = min(took, time.perf_counter() - t)
print(json.dumps({"seconds": took, "grew_kb": grew, "url": len(url), "secret": "SECRET" in shown or "%2525" in shown}))
"""

KB, MB = 1024, 1024 * 1024
CASES = {
    "deep": [{"kind": "deep", "n": n, "body": b} for n in (1000, 4000, 7000) for b in (4 * KB, 256 * KB, 16 * MB)],
    "many": [{"kind": "many", "n": n, "body": b} for n in (100, 500, 1000) for b in (4 * KB, 256 * KB, 16 * MB)],
    "beyond": [{"kind": "deep", "n": n, "body": 16 * MB} for n in (128000, 500000)]
    + [{"kind": "many", "n": 16000, "body": 256 * KB}],
}


def run(case, side):
    p = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(case), side], capture_output=True, text=True,
                       timeout=600)
    if p.returncode != 0:
        sys.exit("child failed (%s, %s):\n%s" % (case, side, p.stderr[-2000:]))
    return json.loads(p.stdout.strip().splitlines()[-1])


def size(n):
    return "%d MB" % (n // MB) if n >= MB else "%d KB" % (n // KB)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default="deep,many,beyond")
    args = ap.parse_args()
    print("%-28s %8s %8s | %10s %10s %7s | %9s %9s %7s" % (
        "case", "url", "body", "ours ms", "peer ms", "ratio", "ours MB", "peer MB", "ratio"))
    worst = None
    for group in args.cases.split(","):
        for case in CASES[group]:
            name = "%s %s=%d" % (group, "layers" if case["kind"] == "deep" else "values", case["n"])
            ours = run(case, "ours")
            if ours["secret"]:
                sys.exit("ours showed a secret: %s" % case)
            if group == "beyond":
                print("%-28s %8d %8s | %10.3f %10s %7s | %9.1f %9s %7s" % (
                    name, ours["url"], size(case["body"]), ours["seconds"] * 1e3, "-", "-",
                    ours["grew_kb"] / 1024, "-", "-"))
                continue
            peer = run(case, "peer")
            ratio = peer["seconds"] / max(ours["seconds"], 1e-9)
            mem = max(peer["grew_kb"], 1) / max(ours["grew_kb"], 1)
            worst = ratio if worst is None else min(worst, ratio)
            print("%-28s %8d %8s | %10.3f %10.3f %7.2f | %9.1f %9.1f %7.2f" % (
                name, ours["url"], size(case["body"]), ours["seconds"] * 1e3, peer["seconds"] * 1e3, ratio,
                ours["grew_kb"] / 1024, peer["grew_kb"] / 1024, mem))
    if worst is not None:
        print("lowest time ratio (peer/ours): %.2f (wanted >= %.1f)%s" % (worst, WANT, "" if worst >= WANT else "  BELOW"))


if __name__ == "__main__":
    main()
