#!/usr/bin/env bash
# Installs the Debian packages the build needs beyond a machine with g++,
# clang, CMake, GoogleTest and Google Benchmark, and with --test what the
# tests need too (Chromium for the status page's browser test); does
# nothing when they are all there. Needs root (or sudo) only when something
# is missing.
set -euo pipefail

packages=(pkg-config libmicrohttpd-dev libsystemd-dev dpkg-dev file)
if [[ ${1:-} == --test ]]; then
  packages+=(chromium fonts-dejavu-core)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
  { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
