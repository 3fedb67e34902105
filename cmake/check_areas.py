"""Checks tests/areas.txt against the test files: every C++ test file's area has a row,
every suite of an area begins with the area's word (and not with a longer word of
another area, whose filter would take it), every Python test file is in some row, and
every pattern of a row names at least one file.

And that each area's tests link on their own (orvex_tests_<area>, scripts/test.sh --area)
against the library its row names: a row names a layer of cmake/layers.cmake (or core,
all of them), and every header of the core that the area's test files include, directly
or through the tests' support headers, belongs to that layer or to one it links (a
layer without sources excepted: it has nothing to link). The whole build links every
area into one program and would not show a row naming too low a layer. What the tests'
precompiled header holds is not counted: a file names the headers it uses.

Usage: python3 cmake/check_areas.py [SOURCE_DIR]. Prints each finding; exit status 1
when there is any.
"""

import fnmatch
import pathlib
import re
import sys

SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:core|core_types|support)/[^">]+)[">]', re.M)
CMAKE_SET = re.compile(r"^set\((ORVEX_LAYERS|ORVEX_LAYER_(\w+?)_(DIR|DEPS))\b([^)]*)\)", re.M)


def read_layers(root):
    """The layers of cmake/layers.cmake, bottom-up: name -> (folder under src/core or
    None, the layers it links directly)."""
    text = (root / "cmake" / "layers.cmake").read_text()
    order, dirs, deps = [], {}, {}
    for match in CMAKE_SET.finditer(text):
        values = match.group(4).split()
        if match.group(1) == "ORVEX_LAYERS":
            order = values
        elif match.group(3) == "DIR":
            dirs[match.group(2)] = values[0] if values else None
        else:
            deps[match.group(2)] = values
    return {name: (dirs.get(name), deps.get(name, [])) for name in order}


def reach(layers, name):
    """The layers that linking orvex_<name> brings: itself and all below it."""
    seen, todo = set(), [name]
    while todo:
        layer = todo.pop()
        if layer not in seen:
            seen.add(layer)
            todo.extend(layers[layer][1])
    return seen


def header_layer(layers, header):
    """The layer a header of the core belongs to (None: not one of the core's)."""
    parts = header.split("/")
    if parts[0] == "core_types":
        return "core_types" if "core_types" in layers else None
    wanted = "." if len(parts) == 2 else parts[1]
    return next((n for n, (d, _) in layers.items() if d == wanted), None)


def core_includes(root, path, seen=None):
    """(header, the file that includes it) for each header of the core that `path`
    includes, directly or through the tests' support headers."""
    seen = set() if seen is None else seen
    found = []
    for header in INCLUDE.findall(path.read_text()):
        if header.startswith("support/"):
            support = root / "tests" / "cpp" / header
            if support not in seen and support.exists():
                seen.add(support)
                found.extend(core_includes(root, support, seen))
        else:
            found.append((header, path))
    return found


def link_findings(root, rows):
    """The areas whose tests include a header of a layer that their library does not link."""
    layers = read_layers(root)
    cpp = root / "tests" / "cpp"
    with_sources = {n for n, (d, _) in layers.items() if d and any((root / "src" / "core" / d).glob("*.cpp"))}
    common = [hit for path in sorted((cpp / "support").glob("*.cpp")) for hit in core_includes(root, path)]
    findings = []
    for area, row in rows.items():
        if not row["word"]:
            continue
        library = row["library"]
        if library == "core":
            continue
        if library not in layers:
            findings.append(f"areas.txt: area {area}: library {library!r} is no layer of cmake/layers.cmake (nor core)")
            continue
        linked = reach(layers, library)
        files = sorted(cpp.glob(f"test_{area}.cpp")) + sorted(cpp.glob(f"test_{area}_*.cpp"))
        needed = {}
        for path in files:
            for header, where in common + core_includes(root, path):
                layer = header_layer(layers, header)
                if layer in with_sources and layer not in linked:
                    needed.setdefault(layer, (header, where))
        if needed:
            # The lowest layer that links all it needs (layers are listed bottom-up).
            want = set(needed) | {library}
            fit = next((n for n in layers if want <= reach(layers, n)), "core")
            for layer, (header, where) in sorted(needed.items()):
                findings.append(f"areas.txt: area {area}: {where.relative_to(root)} includes {header} of layer "
                                f"{layer}, which orvex_{library} does not link (the lowest library that links "
                                f"what the area includes: {fit})")
    return findings


def read_table(path):
    rows = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) < 4:
            raise SystemExit(f"{path}:{number}: a row needs an area, a word, a library and a shard count")
        area, word, library, shards, *files = fields
        if area in rows:
            raise SystemExit(f"{path}:{number}: area {area} has two rows")
        rows[area] = {"word": None if word == "-" else word, "library": library, "shards": shards,
                      "files": files}
    return rows


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    rows = read_table(root / "tests" / "areas.txt")
    findings = []
    words = {area: row["word"] for area, row in rows.items() if row["word"]}
    for area, row in rows.items():
        if row["word"] and not (row["shards"].isdigit() and int(row["shards"]) > 0):
            findings.append(f"areas.txt: area {area}: the shard count {row['shards']!r} is not a positive number")

    for path in sorted((root / "tests" / "cpp").glob("test_*.cpp")):
        area = re.match(r"test_([^_]+)", path.stem).group(1)
        word = words.get(area)
        if word is None:
            findings.append(f"{path.name}: area {area!r} has no row with a suite word in tests/areas.txt")
            continue
        longer = [w for w in words.values() if w != word and w.startswith(word)]
        for suite in sorted(set(SUITE.findall(path.read_text()))):
            if not suite.startswith(word):
                findings.append(f"{path.name}: suite {suite} does not begin with its area's word {word}")
            elif any(suite.startswith(w) for w in longer):
                findings.append(f"{path.name}: suite {suite} begins with another area's word")

    python_files = sorted(p.name for p in (root / "tests" / "python").glob("test_*.py"))
    covered = set()
    for area, row in rows.items():
        for pattern in row["files"]:
            matched = fnmatch.filter(python_files, pattern)
            if not matched:
                findings.append(f"areas.txt: area {area}: {pattern} names no file in tests/python")
            covered.update(matched)
    for name in python_files:
        if name not in covered:
            findings.append(f"tests/python/{name} is in no area of tests/areas.txt")

    findings.extend(link_findings(root, rows))

    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
