#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when one is missing.
# clang and libclang-rt-14-dev (its sanitizer runtimes, the shared ASan one
# among them, and libFuzzer) are for scripts/fuzz.sh.
set -euo pipefail
packages=(cmake g++ make libxerces-c-dev libisal-dev libboost-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev zlib1g-dev liblz4-dev libzstd-dev libssl-dev libsqlite3-dev
          clang libclang-rt-14-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
