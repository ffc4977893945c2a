#!/bin/sh
# Installs the Debian 12 packages Tovo needs to build, test and run. Safe to run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build git ca-certificates curl \
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev \
  libpcre2-dev libzip-dev zlib1g-dev libgtest-dev libgmock-dev googletest \
  clang-format python3 python3-jsonschema xdg-utils clang-14 libclang-rt-14-dev zsh
# The machine may already carry a newer Node.js than Debian's; only fill the gap.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
