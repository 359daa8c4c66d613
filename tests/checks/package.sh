#!/usr/bin/env bash
# Builds the Debian package as Debian does (dpkg-buildpackage -b, with its
# build dependencies checked, from a copy of the source in a scratch
# folder), unpacks it into a scratch root and checks what an operator would install: its files, the conffile, the
# maintainer scripts (the service's life, the user, the folders, purge),
# the unit and its security score, the example configuration, and
# lintian's verdict (no error or warning) where lintian is installed.
#   tests/checks/package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# Every library CMake asks pkg-config for comes from a package the source
# names among its build dependencies: a clean builder installs only those.
depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source/debian/control")
for module in $(sed -n 's/^ *pkg_check_modules([A-Z_]* REQUIRED IMPORTED_TARGET \([a-z0-9_.-]*\).*/\1/p' \
  "$source/CMakeLists.txt"); do
  pc="$(pkg-config --variable=pcfiledir "$module")/$module.pc"
  owner=$(dpkg -S "$pc" 2>/dev/null | head -1 | cut -d: -f1) || true
  [[ -n "$owner" ]] || fail "no installed package holds $pc"
  grep -qE "(^|[ ,])$owner([ ,(]|\$)" <<<"$depends" || fail "debian/control's Build-Depends lacks $owner (for $module)"
done

mkdir "$scratch/src"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/src" -xf -
(cd "$scratch/src" && dpkg-buildpackage -b -us -uc >"$scratch/build.log" 2>&1) ||
  fail "dpkg-buildpackage failed:"$'\n'"$(tail -30 "$scratch/build.log")"
deb=$(ls "$scratch"/kalvorn_*.deb)
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"

expected="etc/kalvorn/KALVORN.CFG
lib/systemd/system/kalvorn.service
usr/bin/kalvorn
usr/bin/kalvorn-ctl
usr/bin/kalvorn-query
usr/lib/sysctl.d/kalvorn.conf
usr/lib/sysusers.d/kalvorn.conf
usr/lib/tmpfiles.d/kalvorn.conf
usr/share/doc/kalvorn/README.md.gz
usr/share/doc/kalvorn/changelog.gz
usr/share/doc/kalvorn/copyright
usr/share/doc/kalvorn/examples/kalvorn-alerts.test.yml
usr/share/doc/kalvorn/examples/kalvorn-alerts.yml
usr/share/doc/kalvorn/examples/kalvorn-dashboard.json
usr/share/doc/kalvorn/examples/kalvorn-metrics.service
usr/share/doc/kalvorn/examples/kalvorn-metrics.timer
usr/share/doc/kalvorn/examples/prometheus.yml
usr/share/man/man1/kalvorn-ctl.1.gz
usr/share/man/man1/kalvorn-query.1.gz
usr/share/man/man1/kalvorn.1.gz
usr/share/man/man5/kalvorn.cfg.5.gz"
found=$(cd "$scratch/root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$found"))"

grep -qx /etc/kalvorn/KALVORN.CFG "$scratch/control/conffiles" || fail "the configuration is no conffile"
unit="$scratch/root/lib/systemd/system/kalvorn.service"
grep -qx 'ExecStart=/usr/bin/kalvorn --config /etc/kalvorn/KALVORN.CFG' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -q '^u kalvorn ' "$scratch/root/usr/lib/sysusers.d/kalvorn.conf" || fail "no sysusers entry"
grep -qx 'net.core.rmem_max = 16777216' "$scratch/root/usr/lib/sysctl.d/kalvorn.conf" || fail "no receive buffer cap"
grep -q 'sysctl.d/kalvorn.conf' "$scratch/control/postinst" || fail "postinst does not apply the caps"
# The maintainer scripts: the user and folders made, the service not
# enabled at install but restarted by an upgrade and stopped by a removal,
# and the state removed by a purge.
grep -q 'systemd-sysusers' "$scratch/control/postinst" || fail "postinst makes no user"
grep -q 'systemd-tmpfiles' "$scratch/control/postinst" || fail "postinst makes no folders"
grep -q 'deb-systemd-invoke' "$scratch/control/postinst" || fail "postinst does not restart the service"
# Enabled again only where the operator had enabled it.
grep -q "was-enabled 'kalvorn.service'" "$scratch/control/postinst" || fail "postinst enables the service"
grep -q 'deb-systemd-invoke stop' "$scratch/control/prerm" || fail "prerm does not stop the service"
grep -q 'rm -rf /var/lib/kalvorn' "$scratch/control/postrm" || fail "purge keeps /var/lib/kalvorn"
"$scratch/root/usr/bin/kalvorn" --check-config "$scratch/root/etc/kalvorn/KALVORN.CFG" >/dev/null ||
  fail "the example configuration does not pass --check-config"
for tool in kalvorn-ctl kalvorn-query; do
  "$scratch/root/usr/bin/$tool" --version | grep -q "^$tool " || fail "$tool --version"
done

if command -v lintian >/dev/null; then
  errors=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep -E '^(E|W):' || true)
  [ -z "$errors" ] || fail "lintian: $errors"
fi

if command -v systemd-analyze >/dev/null; then
  # Offline, with the programs where this build has them.
  mkdir "$scratch/unit"
  sed "s|@BINDIR@|$build|" "$source/contrib/kalvorn.service.in" > "$scratch/unit/kalvorn.service"
  out=$(systemd-analyze verify --man=no "$scratch/unit/kalvorn.service" 2>&1) || fail "verify: $out"
  [ -z "$out" ] || fail "verify: $out"
  score=$(systemd-analyze security --offline=true "$scratch/unit/kalvorn.service" 2>&1 |
    sed -n 's/.*Overall exposure level for kalvorn.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "no security score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "security exposure $score, above 2.0"
  echo "unit exposure $score"
fi
echo "package ok: $(basename "$deb")"
