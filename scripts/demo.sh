#!/usr/bin/env bash
# Builds and installs the package, then runs the example that uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/bootstrap.sh
# Smaller unity batches than the test build's: this build has only the module to make,
# and on a machine of several cores more, smaller units finish sooner.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C cmake.define.ORVEX_UNITY_BATCH_SIZE=4 -C cmake.define.ORVEX_MODULE_BATCH_SIZE=2 .
"$PY" examples/demo.py
