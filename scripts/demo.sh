#!/usr/bin/env bash
# Builds and installs the package, then runs the example that uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/bootstrap.sh
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PY" examples/demo.py
