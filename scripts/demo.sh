#!/usr/bin/env bash
# Builds and installs the package, then runs the example that uses it. The package goes
# into the interpreter that scripts/interpreter.sh names: by default the project's
# virtual environment .venv (run the examples with .venv/bin/python).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ctrl_c.sh
bash scripts/bootstrap.sh
. scripts/interpreter.sh
# Smaller unity batches than the test build's: this build has only the module to make,
# and on a machine of several cores more, smaller units finish sooner. (The settings'
# long option: Debian 12's pip, 23.0, has no -C.)
held_back "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.ORVEX_UNITY_BATCH_SIZE=4 --config-settings=cmake.define.ORVEX_MODULE_BATCH_SIZE=2 .
echo "== orvex_ai_py installed for $PY"
# The demo answers a Ctrl-C itself (it stops what it started, then says so): it takes this
# shell's place.
exec "$PY" examples/demo.py
