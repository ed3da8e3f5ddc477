#!/usr/bin/env bash
# The model home lies outside the build: $ORVANE_HOME, else
# $XDG_DATA_HOME/orvane, else ~/.local/share/orvane. A model built there
# survives `make clean` of its build; models left in the build's former home
# are named in one line. Runs on a scratch build directory (links to the
# programs under test) and a scratch HOME, never on a real build or home.
# usage: bash tests/bin/model_home_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -f "$data/logkow-train.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 77
fi
unset ORVANE_HOME XDG_DATA_HOME
export HOME="$work/user"
awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/train.sdf"
awk '{ print } /^\$\$\$\$/ && ++k == 5 { exit }' "$data/logkow-train.sdf" >"$work/query.sdf"

# A build directory of its own, holding only links to the programs.
scratch_build() {
  mkdir -p "$work/build"
  local f
  for f in orvane orvane-console orvane-describe; do ln -sf "$build/$f" "$work/build/$f"; done
}

# Where `orvane new` puts the model for each setting of the environment.
while IFS='|' read -r setting where; do
  rm -rf "$work/user" "$work/xdg" "$work/own"
  scratch_build
  env $setting ORVANE_BUILD="$work/build" "$orvane" new Small "$work/train.sdf" >"$work/new.out" 2>&1
  [ -e "$where/Data/Small/t_pls_2s" ] && [ -e "$where/Data/Global/substru.sdf" ] && [ ! -e "$work/build/home" ]
  check "new with ${setting:-no setting}: the model in ${where#"$work"/}" $?
done <<CASES
|$work/user/.local/share/orvane
XDG_DATA_HOME=$work/xdg|$work/xdg/orvane
XDG_DATA_HOME=$work/xdg ORVANE_HOME=$work/own|$work/own
XDG_DATA_HOME=|$work/user/.local/share/orvane
CASES

# make clean removes the build and nothing else; the model still estimates.
rm -rf "$work/user"
scratch_build
ORVANE_BUILD="$work/build" "$orvane" new Small "$work/train.sdf" >/dev/null 2>&1
make -s -C "$root" clean BUILD="$work/build" >/dev/null 2>&1
[ ! -e "$work/build" ] && [ -e "$HOME/.local/share/orvane/Data/Small/t_pls_2s" ]
check "make clean keeps the model" $?
scratch_build
ORVANE_BUILD="$work/build" "$orvane" use Small "$work/query.sdf" "$work/res.xls" >/dev/null 2>&1 &&
  [ "$(grep -c . "$work/res.xls")" -eq 6 ]
check "the model estimates after make clean" $?

# A model of the former home BUILD/home/Data is named until the model home
# has one of that name, and not at all with ORVANE_HOME set.
mkdir -p "$work/build/home/Data/Old" "$work/build/home/Data/Global"
cp "$HOME/.local/share/orvane/Data/Small/t_pls_2s" "$work/build/home/Data/Old/"
hint() {
  ORVANE_BUILD="$work/build" "$@" "$orvane" use Small "$work/query.sdf" "$work/res.xls" 2>&1 >/dev/null |
    grep 'home/Data'
}
out=$(hint env)
[ "$(grep -c . <<<"$out")" -eq 1 ] && grep -q "^orvane: models left in $work/build/home/Data.*: Old; mv them into" <<<"$out"
check "a model of the former home is named in one line" $?
[ -z "$(hint env ORVANE_HOME="$HOME/.local/share/orvane")" ]
check "no hint with ORVANE_HOME set" $?
cp -r "$work/build/home/Data/Old" "$HOME/.local/share/orvane/Data/Old"
[ -z "$(hint env)" ]
check "no hint once the model home has it" $?

# The Python module has the same default home and the command's version.
if [ -e "$build/python" ] && [ "$ORVANE_SANITIZE" != ON ] &&
   py=$(cd "$work" && PYTHONPATH="$build/python" /usr/bin/python3 -c \
        'import orvane; print(orvane.home()); print(orvane.__version__)' 2>&1); then
  [ "$py" = "$HOME/.local/share/orvane"$'\n'"$("$orvane" --version | cut -d' ' -f2)" ]
  status=$?
  check "the Python module's home and version ($(echo $py))" $status
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
