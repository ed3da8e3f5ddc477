#!/usr/bin/env bash
# A model rebuilt with its own database ("orvane new Ref TRAIN --database
# Ref") takes every training molecule twice: clusters of repeated molecules
# then run out of independent rows before their local models have all their
# components. The rebuild must succeed with both copies used, and the new
# model must estimate.
# usage: bash tests/bin/own_database_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -f "$data/logkow-train.sdf" ] || [ ! -f "$data/logkow-valid.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 0
fi
export ORVANE_HOME="$work/home"

awk '{ print } /^\$\$\$\$/ && ++k == 20 { exit }' "$data/logkow-valid.sdf" >"$work/query.sdf"
"$orvane" new Ref "$data/logkow-train.sdf" >"$work/first.out" 2>&1
check "first build" $?
once=$(sed -n 's/^Entries used for modeling: *//p' "$work/first.out")
"$orvane" new Ref "$data/logkow-train.sdf" --database Ref >"$work/again.out" 2>&1
status=$?
check "rebuild with its own database (status $status)" "$status"
grep -q '^Error' "$work/again.out"
check "no error in the rebuild" $((1 - $?))
twice=$(sed -n 's/^Entries used for modeling: *//p' "$work/again.out")
[ -n "$once" ] && [ -n "$twice" ] && [ "$twice" -gt "$once" ]
check "the rebuild used both copies ($once, then $twice)" $?
"$orvane" use Ref "$work/query.sdf" "$work/res.xls" >"$work/use.out" 2>&1
check "the rebuilt model estimates" $?
[ "$(grep -c . "$work/res.xls" 2>/dev/null)" -gt 20 ]
check "a results row per query molecule" $?

[ "$failures" -eq 0 ] || { cat "$work/again.out"; exit 1; }
