#!/usr/bin/env bash
# Installs the Debian packages that Portvane needs to build, test and run.
# Idempotent: only missing packages are installed. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  nlohmann-json3-dev libasio-dev libfmt-dev libsqlite3-dev libssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux socat procps nftables
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
