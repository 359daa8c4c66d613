#!/usr/bin/env bash
# Installs the Debian packages the build needs beyond a machine with g++,
# clang, CMake, GoogleTest and Google Benchmark: alone, only what the
# programs need to build and run; with --package what building the Debian
# package needs too; with --test everything the tests need besides
# (the package's tools, Chromium for the status page's browser test, a
# Redis server and Sentinel that the cluster's tests start on ports of their own,
# promtool). Does nothing when they are all there. Needs root (or sudo)
# only when something is missing.
set -euo pipefail

packages=(pkg-config libmicrohttpd-dev libsystemd-dev)
case ${1:-} in
  --package) packages+=(dpkg-dev debhelper file) ;;
  --test) packages+=(dpkg-dev debhelper file chromium fonts-dejavu-core lintian redis-server redis-sentinel) ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
# Prometheus' own checker of the metrics text, for the tests: taken from
# Debian's prometheus package without installing it (no server is set up
# or started), into build/promtool.
fetch_promtool() {
  local root target scratch
  root=$(cd "$(dirname "$0")/.." && pwd)
  target="$root/build/promtool/promtool"
  [[ -x $target ]] && return 0
  scratch=$(mktemp -d)
  if (cd "$scratch" && apt-get download prometheus >/dev/null 2>&1) ||
     { "${as_root[@]}" apt-get update -qq && (cd "$scratch" && apt-get download prometheus >/dev/null 2>&1); }; then
    dpkg-deb -x "$scratch"/prometheus_*.deb "$scratch/root"
    mkdir -p "$(dirname "$target")"
    cp "$scratch/root/usr/bin/promtool" "$target"
  else
    echo "promtool not available: the metrics check runs without it" >&2
  fi
  rm -rf "$scratch"
}

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
[[ ${1:-} == --test ]] && fetch_promtool

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
  { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
