#!/bin/bash
# Fails when a file of src/<layer>/ includes a header of a layer above its
# own. The layers, lowest first: base molecule numerics structure store model
# control runs; then the input front end (src/input, with the chemistry
# toolkit), which no layer of the core may include and which itself builds on
# base and molecule only; src/jni and the other front ends may include
# anything. Includes
# that still cross upwards and are known are listed, one "file header" a
# line, in tests/layers-allowed.txt; a listed crossing that no longer occurs
# fails too, so that the list only ever shrinks.
set -u
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
order=(base molecule numerics structure store model control runs input)
allowed="$root/tests/layers-allowed.txt"
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
found=$(mktemp)
trap 'rm -f "$found"' EXIT
for layer in "${order[@]}"; do
  mine=$(rank "$layer")
  for f in "$root"/src/"$layer"/*.h "$root"/src/"$layer"/*.cpp; do
    [ -e "$f" ] || continue
    rel="src/$layer/$(basename "$f")"
    grep -o '^#include "[^"]*"' "$f" | sed 's/^#include "\(.*\)"$/\1/' | while read -r inc; do
      case "$inc" in */*) ;; *) continue ;; esac
      theirs=$(rank "${inc%%/*}")
      [ "$theirs" -gt "$mine" ] && echo "$rel $inc"
      if [ "$layer" = input ]; then
        case "${inc%%/*}" in base | molecule | input) ;; *) echo "$rel $inc" ;; esac
      fi
    done
  done
done | sort > "$found"
want=$(grep -v '^#' "$allowed" 2>/dev/null | grep -v '^[[:space:]]*$' | awk '{print $1, $2}' | sort)
bad=0
while read -r line; do
  [ -z "$line" ] && continue
  grep -qxF "$line" <<<"$want" || { echo "includes a higher layer: $line"; bad=1; }
done < "$found"
while read -r line; do
  [ -z "$line" ] && continue
  grep -qxF "$line" "$found" || { echo "listed in tests/layers-allowed.txt but gone (remove the line): $line"; bad=1; }
done <<<"$want"
n=$(wc -l < "$found")
if [ "$bad" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "layers: $n known crossing(s) upwards, no new one"
