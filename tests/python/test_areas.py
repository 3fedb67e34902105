"""The check of tests/areas.txt (cmake/check_areas.py, the build's checks/areas) on small
trees of its inputs: a row whose library does not link a layer that the area's tests
include is refused with the header, the file that includes it and the lowest library
that would link, so that `scripts/test.sh --area` links every area on its own. The
layers are the project's own table, cmake/layers.cmake."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def check(tmp_path, library, includes, support=()):
    """check_areas.py's findings on a tree of one area `probe` (library `library`) whose
    test file includes `includes`; tests/cpp/support/stub.hpp includes `support`."""
    root = tmp_path / "tree"
    (root / "cmake").mkdir(parents=True)
    shutil.copy(ROOT / "cmake" / "layers.cmake", root / "cmake")
    for layer_dir in ("base", "tunnels", "orchestration"):
        (root / "src" / "core" / layer_dir).mkdir(parents=True)
        (root / "src" / "core" / layer_dir / "unit.cpp").write_text("")
    (root / "src" / "core" / "unit.cpp").write_text("")  # the service's modules
    (root / "tests" / "python").mkdir(parents=True)
    (root / "tests" / "cpp" / "support").mkdir(parents=True)
    (root / "tests" / "areas.txt").write_text("# area word library shards files\nprobe  Probe  %s  1\n" % library)
    (root / "tests" / "cpp" / "support" / "stub.hpp").write_text(
        "".join('#include "%s"\n' % h for h in support))
    (root / "tests" / "cpp" / "test_probe_cases.cpp").write_text(
        "".join('#include "%s"\n' % h for h in includes) + "\nTEST(ProbeCases, Runs) {}\n")
    run = subprocess.run([sys.executable, str(ROOT / "cmake" / "check_areas.py"), str(root)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == (1 if run.stdout else 0), run.stdout + run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("library, includes, support, expected", [
    # A header of a layer above the row's library: refused, with the lowest that links.
    ("base", ["core/base/text.hpp", "core/orchestration/validation.hpp"], [],
     ["areas.txt: area probe: tests/cpp/test_probe_cases.cpp includes core/orchestration/validation.hpp of "
      "layer orchestration, which orvex_base does not link (the lowest library that links what the area "
      "includes: orchestration)"]),
    # The service's single modules (core/<file>) are the layer service.
    ("base", ["core/errors.hpp"], [],
     ["areas.txt: area probe: tests/cpp/test_probe_cases.cpp includes core/errors.hpp of layer service, "
      "which orvex_base does not link (the lowest library that links what the area includes: service)"]),
    # Through a support header, named as the file that includes it.
    ("service", ["support/stub.hpp"], ["core/tunnels/errors.hpp"],
     ["areas.txt: area probe: tests/cpp/support/stub.hpp includes core/tunnels/errors.hpp of layer tunnels, "
      "which orvex_service does not link (the lowest library that links what the area includes: tunnels)"]),
    # A library that links them: nothing to report.
    ("tunnels", ["core/errors.hpp", "support/stub.hpp"], ["core/tunnels/errors.hpp"], []),
    ("orchestration", ["core/streaming/endpoints.hpp", "core/api/routes.hpp"], [], []),
    ("core", ["core/tunnels/errors.hpp", "core/orchestration/validation.hpp"], [], []),
    # A layer of headers only has nothing to link.
    ("base", ["core_types/records.hpp"], [], []),
    # A name that is no layer would link the whole core without a word.
    ("servic", ["core/base/text.hpp"], [],
     ["areas.txt: area probe: library 'servic' is no layer of cmake/layers.cmake (nor core)"]),
])
def test_an_area_must_name_a_library_that_links_what_its_tests_include(tmp_path, library, includes,
                                                                       support, expected):
    assert check(tmp_path, library, includes, support) == expected

