#!/usr/bin/env bash
# The shipped alert rules: valid, and each passing its unit tests in
# contrib/prometheus/kalvorn-alerts.test.yml, by Prometheus' own promtool
# (scripts/install-deps.sh --test fetches it into build/promtool). Skipped
# (77) where promtool is missing.
#   tests/checks/alerts.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
promtool="$source/build/promtool/promtool"
[[ -x $promtool ]] || { echo "promtool is missing: scripts/install-deps.sh --test fetches it"; exit 77; }
cd "$source/contrib/prometheus"
"$promtool" check rules kalvorn-alerts.yml
"$promtool" test rules kalvorn-alerts.test.yml
