#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need.
# Safe to run again: packages already installed are skipped, and apt is only
# touched when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  liblz4-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tzdata passwd util-linux procps locales
  python3-cryptography-vectors
  libtinyxml-dev
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The case-folding tests need a single-byte locale whose own toupper folds
# non-ASCII bytes (a fresh system has only C.UTF-8). Added to the locale
# archive beside what is there; skipped when present.
if ! locale -a 2>/dev/null | grep -qix 'tr_TR\.iso88599'; then
  echo "generating locale tr_TR.ISO-8859-9"
  "${sudo_cmd[@]}" localedef -i tr_TR -f ISO-8859-9 tr_TR.ISO-8859-9
fi
