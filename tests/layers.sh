#!/bin/bash
# Fails when a file of src/<layer>/ includes a header of a layer above its
# own. The layers, lowest first: base molecule numerics structure store model
# control runs; then the input front end (src/input, with the chemistry
# toolkit), which no layer of the core may include and which itself builds on
# base and molecule only; src/jni may include anything. Above them the
# front ends' folders, lowest first: server/ (the answers), output/ (the
# results files), tasks/ (what the command line and the module share), then
# cli/, console/ and python/, none of which may include another's headers: a
# header is named by its folder ("tasks/Input.h") or, bare, found in the
# file's own folder or in tasks/ (an include path the front ends get from
# it). Includes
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
# A front end's folder and its rank: a file includes no header of a folder of
# its rank or above but its own.
front_rank() {
  case "$1" in
    server) echo 0 ;;
    output) echo 1 ;;
    tasks) echo 2 ;;
    cli | console | python) echo 3 ;;
    *) echo -1 ;;
  esac
}
for folder in server output tasks cli console python; do
  mine=$(front_rank "$folder")
  for f in "$root/$folder"/*.h "$root/$folder"/*.cpp; do
    [ -e "$f" ] || continue
    rel="$folder/$(basename "$f")"
    grep -o '^#include "[^"]*"' "$f" | sed 's/^#include "\(.*\)"$/\1/' | while read -r inc; do
      case "$inc" in
        */*) top="${inc%%/*}" ;;
        *)
          # A bare name: the file's own folder, else tasks/ (for those above
          # it), else whichever front end holds it.
          top=""
          [ -e "$root/$folder/$inc" ] && continue
          [ "$mine" -gt 2 ] && [ -e "$root/tasks/$inc" ] && continue
          for other in server output tasks cli console python; do
            [ -e "$root/$other/$inc" ] && { top="$other"; break; }
          done
          ;;
      esac
      theirs=$(front_rank "$top")
      [ "$theirs" -lt 0 ] || [ "$top" = "$folder" ] && continue
      [ "$theirs" -ge "$mine" ] && echo "$rel $inc"
    done
  done
done | sort >> "$found"
sort -o "$found" "$found"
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
