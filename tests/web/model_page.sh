#!/usr/bin/env bash
# The page test against orvane-serve with a real model: a model built from
# the first 2000 shared training molecules (refined) in a scratch ORVANE_HOME, served on
# a free port, driven in chromium by browser_test.mjs (screenshots
# BUILD/web-page.png and BUILD/web-page-phone.png), by explain_test.mjs (why
# a clicked row's value; screenshot BUILD/web-explanation.png), then by files_test.mjs
# (the validation file in three formats, 20,000 molecules in one). Exit 77 (skipped) without the shared data or chromium.
# Usage: tests/web/model_page.sh BUILD
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
train="$root/../shared/data/logkow-train.sdf"
if [ ! -e "$train" ]; then
  echo "SKIP: no shared data at $train"
  exit 77
fi
home="$(mktemp -d /tmp/orvane-page-XXXXXX)"
trap 'rm -rf "$home"' EXIT
awk '{ print } /^\$\$\$\$/ { if (++n == 2000) exit }' "$train" >"$home/train.sdf"
ORVANE_BUILD="$build" ORVANE_HOME="$home" "$root/bin/orvane" new Page "$home/train.sdf" --refine >/dev/null
ORVANE_HOME="$home" node "$root/tests/web/browser_test.mjs" "$build/web-page.png" Page \
  "$build/orvane-serve" --port 0 --model Page --web "$build/web"
ORVANE_HOME="$home" node "$root/tests/web/explain_test.mjs" "$build/web-explanation.png" Page \
  "$build/orvane-serve" --port 0 --model Page --web "$build/web"
ORVANE_HOME="$home" node "$root/tests/web/files_test.mjs" "$root/../shared/data/logkow-valid.sdf" Page \
  "$build/orvane-serve" --port 0 --model Page --web "$build/web"
