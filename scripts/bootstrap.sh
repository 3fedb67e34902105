#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs, the Debian packages through apt-get and
# the Python packages through pip:
#
#   bash scripts/bootstrap.sh          what building the module and running the demo need
#   bash scripts/bootstrap.sh --test   that, and what the tests need (GoogleTest, Google
#                                      Benchmark, clang for the fuzz targets, Node and the
#                                      Python test packages)
#
# The Python packages go into the interpreter that scripts/interpreter.sh names: by
# default the project's virtual environment, .venv at the root, made here (with a pip of
# its own) when it is missing or no longer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ctrl_c.sh

TEST=0
case "${1:-}" in
  "") ;;
  --test) TEST=1 ;;
  -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
esac

# Building the module: compilers and build tools, Python's headers and what a virtual
# environment needs, the libraries' -dev packages.
DEBIAN_PACKAGES=(
  build-essential pkg-config cmake ninja-build
  python3 python3-dev python3-venv python3-pip
  libfmt-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libicu-dev libhowardhinnant-date-dev
  libcurl4-openssl-dev libssl-dev
  libsecp256k1-dev libcrypto++-dev libsodium-dev
  libre2-dev
  libtomlplusplus-dev
  libsqlite3-dev
  libarchive-dev zlib1g-dev
  libc-ares-dev
)
PYTHON_PACKAGES=("scikit-build-core>=0.9")
if [ "$TEST" = 1 ]; then
  DEBIAN_PACKAGES+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev  # the fuzz targets
    mold                         # a faster linker, used by every build where it is installed
    nodejs openssl lsof          # the URL oracle; programs that the Python tests and kill_port run
  )
  PYTHON_PACKAGES+=(
    pytest pytest-xdist pytest-timeout
    numpy orjson eth-account jsonschema libsql pyseto pynacl regex dnslib
    httpx       # the shared client handed to task-container code
    websockets  # the stand-in relay of the relay agent's tests
  )
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  held_back $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive held_back $SUDO apt-get install -y -qq "${missing[@]}"
fi

. scripts/interpreter.sh
make_project_venv
held_back "$PY" -m pip install -q --disable-pip-version-check "${PYTHON_PACKAGES[@]}"
