"""Shared pytest setup.

The Python tests run against the installed `orvex_ai_py` module. The companion test
extension `orvex_ai_testext` (built with -DORVEX_BUILD_TESTS=ON into <build>/testext)
is found through ORVEX_TESTEXT_DIR, which is put on sys.path here.
"""

import os
import sys

_testext_dir = os.environ.get("ORVEX_TESTEXT_DIR")
if _testext_dir and _testext_dir not in sys.path:
    sys.path.insert(0, _testext_dir)
