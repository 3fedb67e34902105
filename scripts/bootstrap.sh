#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build and test the project:
# the -dev packages through apt-get and the Python packages through pip.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential pkg-config nodejs openssl
  libfmt-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libicu-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev
  libsecp256k1-dev libcrypto++-dev libsodium-dev
  libre2-dev
  libtomlplusplus-dev
  libsqlite3-dev
  libarchive-dev
  libc-ares-dev lsof
  clang-16 libclang-rt-16-dev
  mold
)
PYTHON_PACKAGES=(
  "scikit-build-core>=0.9" "cmake>=3.25" ninja pytest pytest-xdist numpy orjson
  eth-account jsonschema libsql pyseto pynacl regex dnslib
  httpx  # the shared client handed to task-container code; a benchmark peer
  websockets  # the stand-in relay of the relay agent's tests
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
"$PY" -m pip install -q --disable-pip-version-check "${PYTHON_PACKAGES[@]}"
