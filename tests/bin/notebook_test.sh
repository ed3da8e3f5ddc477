#!/usr/bin/env bash
# The example notebook examples/quickstart.ipynb, executed as a reader would
# run it (jupyter nbconvert --execute) with the module of the build under
# test and a scratch model home: every cell must run, and the last must draw
# its plot. Exit 77 (skipped) without the shared data, jupyter-nbconvert or
# the module, or in a sanitized build.
# usage: bash tests/bin/notebook_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -f "$data/logkow-train.sdf" ] || [ ! -f "$data/logkow-valid.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 77
fi
if [ "$ORVANE_SANITIZE" = ON ] || [ ! -d "$build/python" ] || ! command -v jupyter-nbconvert >/dev/null ||
   ! /usr/bin/python3 -c 'import ipykernel, matplotlib, pandas' 2>/dev/null; then
  echo "skipped: a sanitized build, no Python module, or no jupyter-nbconvert, ipykernel, matplotlib and pandas"
  exit 77
fi
data="$(cd "$data" && pwd)"
env HOME="$work/user" ORVANE_HOME="$work/home" ORVANE_SHARED_DATA="$data" PYTHONPATH="$build/python" \
  PYDEVD_DISABLE_FILE_VALIDATION=1 \
  jupyter-nbconvert --to notebook --execute --ExecutePreprocessor.timeout=300 --output-dir "$work/out" \
  "$root/examples/quickstart.ipynb" >"$work/nbconvert.out" 2>&1
status=$?
[ $status -eq 0 ] || tail -20 "$work/nbconvert.out"
check "jupyter nbconvert --execute" $status
/usr/bin/python3 - "$work/out/quickstart.ipynb" <<'PY'
import json, sys
cells = [c for c in json.load(open(sys.argv[1]))["cells"] if c["cell_type"] == "code"]
assert all(c["execution_count"] for c in cells), "a cell did not run"
assert not [o for c in cells for o in c["outputs"] if o["output_type"] == "error"], "a cell failed"
assert any("image/png" in o.get("data", {}) for o in cells[-1]["outputs"]), "no plot"
PY
check "every cell ran, the last one drew the plot" $?
[ -e "$work/home/Data/Demo/t_pls_2s" ]
check "the notebook built its model in the model home" $?

echo "$failures failed"
[ "$failures" -eq 0 ]
