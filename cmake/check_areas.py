"""Checks tests/areas.txt against the test files: every C++ test file's area has a row,
every suite of an area begins with the area's word (and not with a longer word of
another area, whose filter would take it), every Python test file is in some row, and
every pattern of a row names at least one file.

Usage: python3 cmake/check_areas.py [SOURCE_DIR]. Prints each finding; exit status 1
when there is any.
"""

import fnmatch
import pathlib
import re
import sys

SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,", re.M)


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

    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
