#!/usr/bin/env bash
# `pip install . --no-build-isolation` into a scratch target, from the build
# under test, then the package used from another directory with nothing but
# its path and HOME: its model, its table of the validation file and its
# version must be those of the command line, and its validate, in its own
# process, must give the command's held-out table. Exit 77 (skipped) without the shared
# data, pip or the module, or in a sanitized build (whose module loads only
# with the sanitizer's runtime preloaded).
# usage: bash tests/bin/pip_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
py=/usr/bin/python3
if [ ! -f "$data/logkow-train.sdf" ] || [ ! -f "$data/logkow-valid.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 77
fi
if [ "$ORVANE_SANITIZE" = ON ] || [ ! -d "$build/python" ] || ! "$py" -c 'import pip, wheel' 2>/dev/null; then
  echo "skipped: a sanitized build, no Python module in $build, or no pip and wheel for $py"
  exit 77
fi
data="$(cd "$data" && pwd)"

(cd "$root" && ORVANE_PIP_BUILD="$build" "$py" -m pip install . --no-build-isolation --no-deps --quiet \
   --target "$work/site" >"$work/pip.out" 2>&1)
check "pip install . --no-build-isolation" $?
[ -z "$(cd "$root" && git status --porcelain --untracked-files=all 2>/dev/null | grep -v '^ M\|^M \|^A ')" ] ||
  [ ! -d "$root/.git" ]
check "pip leaves no file in the source tree" $?
[ -e "$work/site/orvane/__init__.pyi" ] && [ -e "$work/site/orvane/py.typed" ]
check "the type hints are installed" $?

mkdir -p "$work/elsewhere" "$work/user"
awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/small.sdf"
out=$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work/user" TMPDIR="$TMPDIR" PYTHONPATH="$work/site" \
  PYTHONDONTWRITEBYTECODE=1 "$py" - "$data" "$work" <<'PY' 2>"$work/py.err"
import sys
import orvane
data, work = sys.argv[1], sys.argv[2]
assert orvane.__file__.startswith(work + "/site/"), orvane.__file__
orvane.build_model("Mine", data + "/logkow-train.sdf")
orvane.Model.open("Mine").estimate_file(data + "/logkow-valid.sdf", results=work + "/python.xls")
try:
    import pandas
except ImportError:
    pandas = None
if pandas is not None:
    import orvane.frames
    assert list(orvane.estimate_frame(pandas.DataFrame({"smiles": ["CCO"]}), "Mine")["status"]) == [0]
figures = orvane.validate(work + "/small.sdf", folds=2)
print(orvane.__version__)
print(orvane.home())
print(figures["records"] if "records" in figures else sorted(figures)[0])
PY
)
status=$?
check "the installed package builds, estimates and validates ($(tail -1 "$work/py.err" 2>/dev/null))" $status

same_as_tree "pip-installed" "$data/logkow-train.sdf" "$data/logkow-valid.sdf" "$work/python.xls" \
  "$work/user/.local/share/orvane/Data/Mine"
same_validation "pip-installed" "$work/site" "$work/small.sdf"
[ "$(sed -n 1p <<<"$out")" = "$("$orvane" --version | cut -d' ' -f2)" ] &&
  [ "$(sed -n 2p <<<"$out")" = "$work/user/.local/share/orvane" ]
status=$?
check "the package's version and model home ($(sed -n 1,2p <<<"$out" | tr '\n' ' '))" $status

echo "$failures failed"
[ "$failures" -eq 0 ]
