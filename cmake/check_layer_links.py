#!/usr/bin/env python3
"""Calls up the layer graph, which the include roots cannot see.

A layer that declares a function of a higher layer by hand (instead of including its
header) still compiles; it only fails once something links it without that layer. This
check reads each layer's static library and fails when it needs a symbol of this
project's namespace that neither it nor the layers below it define.

    check_layer_links.py LIST [NM]

LIST holds one line per layer: its name, its library file, then the names of the layers
it links directly (written by the build, cmake/checks.cmake).
"""

import subprocess
import sys

OURS = ("_ZN5orvex", "_ZNK5orvex")


NM = sys.argv[2] if len(sys.argv) > 2 else "nm"


def symbols(path):
    """(defined, undefined) symbols of this project in one static library."""
    out = subprocess.run([NM, "--no-demangle", "-A", path], capture_output=True, text=True,
                         check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.rsplit(None, 2)
        if len(parts) < 2:
            continue
        if len(parts) == 2:
            kind, name = parts
        else:
            _, kind, name = parts
        if not name.startswith(OURS):
            continue
        if kind == "U":
            undefined.add(name)
        elif kind not in ("w", "v"):
            defined.add(name)
    return defined, undefined


def main():
    layers = {}
    order = []
    with open(sys.argv[1]) as f:
        for raw in f:
            fields = raw.split()
            if len(fields) >= 2:
                layers[fields[0]] = (fields[1], fields[2:])
                order.append(fields[0])
    syms = {name: symbols(path) for name, (path, _) in layers.items()}

    def below(name, seen=None):
        seen = set() if seen is None else seen
        for dep in layers[name][1]:
            if dep in layers and dep not in seen:
                seen.add(dep)
                below(dep, seen)
        return seen

    failures = []
    for name in order:
        visible = set(syms[name][0])
        for dep in below(name):
            visible |= syms[dep][0]
        missing = sorted(syms[name][1] - visible)
        for sym in missing:
            owners = [other for other in order if sym in syms[other][0]]
            where = f" (defined in {', '.join(owners)})" if owners else ""
            failures.append(f"{name} needs {sym}{where}")
    if failures:
        print("a layer needs symbols that only a layer above it (or none) defines:", file=sys.stderr)
        for line in failures:
            print("  " + line, file=sys.stderr)
        return 1
    print(f"{len(order)} layers: every symbol of this project they need is theirs or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
