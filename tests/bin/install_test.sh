#!/usr/bin/env bash
# The installation: `cmake --install BUILD --prefix P`, then the prefix moved
# elsewhere, used from another directory with nothing but PATH and HOME. Its
# model and its table of the validation file must be byte for byte those of
# the build tree's command, and so must its Python package's held-out table
# of a cross-validation; its server must find its page; the manual page
# and the completion must be there. Exit 77 (skipped) without the shared data.
# usage: bash tests/bin/install_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -f "$data/logkow-train.sdf" ] || [ ! -f "$data/logkow-valid.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 77
fi
data="$(cd "$data" && pwd)"

cmake --install "$build" --prefix "$work/staged" >"$work/install.out" 2>&1
check "cmake --install" $?
# Moved after installing: whatever it finds, it finds relative to itself.
mv "$work/staged" "$work/prefix"
p="$work/prefix"
missing=""
for f in bin/orvane lib/orvane/orvane lib/orvane/orvane-console lib/orvane/orvane-describe lib/libOrvane.so \
         lib/orvane-host.jar share/orvane/Global/substru.sdf share/orvane/Global/acids.sdf \
         share/orvane/Global/bases.sdf share/man/man1/orvane.1 share/bash-completion/completions/orvane; do
  [ -e "$p/$f" ] || missing="$missing $f"
done
if [ -e "$build/orvane-serve" ]; then
  for f in lib/orvane/orvane-serve share/orvane/web/index.html; do [ -e "$p/$f" ] || missing="$missing $f"; done
fi
[ -z "$missing" ]
check "the installed files${missing:+ (missing:$missing)}" $?

# Nothing of the source tree or the build: a clean environment, another
# directory, the installation on PATH.
mkdir -p "$work/elsewhere" "$work/user"
installed() {
  (cd "$work/elsewhere" && env -i PATH="$p/bin:/usr/bin:/bin" HOME="$work/user" TMPDIR="$TMPDIR" \
     ORVANE_THREADS="${ORVANE_THREADS:-}" orvane "$@")
}
installed new Mine "$data/logkow-train.sdf" >"$work/new.out" 2>&1
check "the installed command builds a model" $?
installed use Mine "$data/logkow-valid.sdf" "$work/installed.xls" >"$work/use.out" 2>&1
check "the installed command estimates" $?
homedir="$work/user/.local/share/orvane"
cmp -s "$homedir/Data/Global/substru.sdf" "$root/data/Global/substru.sdf"
check "the model home is laid out in ~/.local/share/orvane" $?

same_as_tree "installed" "$data/logkow-train.sdf" "$data/logkow-valid.sdf" "$work/installed.xls" "$homedir/Data/Mine"

[ "$(installed --version)" = "$("$orvane" --version)" ] && installed --version | grep -q '^orvane [0-9]\+\.[0-9]\+\.[0-9]\+ '
status=$?
check "the installed version is the build's ($(installed --version))" $status

# The Python package of the installation, from another directory.
if [ -d "$build/python" ] && [ "$ORVANE_SANITIZE" != ON ]; then
  printf 'CCO ethanol\n' >"$work/ethanol.smi"
  installed use Mine "$work/ethanol.smi" "$work/py-ethanol.xls" >/dev/null 2>&1
  rows=$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work/user" PYTHONDONTWRITEBYTECODE=1 \
    PYTHONPATH="$p/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import orvane; print(orvane.__file__); print(orvane.Model.open("Mine").estimate(["CCO"])[0].best)' 2>&1)
  [ "$(sed -n 1p <<<"$rows")" = "$p/lib/python3/dist-packages/orvane/__init__.py" ] &&
    [ "$(sed -n 2p <<<"$rows")" = "$(awk -F'\t' 'NR > 2 { gsub(/ /, "", $4); print $4; exit }' "$work/py-ethanol.xls" 2>/dev/null)" ]
  status=$?
  check "the installed Python package ($(echo $rows))" $status
  awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/small.sdf"
  same_validation "installed" "$p/lib/python3/dist-packages" "$work/small.sdf"
fi

# The Java host from the installation's jar and library, in the model home.
if command -v java >/dev/null && [ "$ORVANE_SANITIZE" != ON ]; then
  awk '{ print } /^\$\$\$\$/ { exit }' "$data/logkow-valid.sdf" >"$work/one.sdf"
  (cd "$homedir" && timeout 120 java -Djava.library.path="$p/lib" -Dorvane.callerDir="$work" \
     -cp "$p/lib/orvane-host.jar" Brisold.ORVANE.Command test Mine "$work/one.sdf") >"$work/host.out" 2>&1
  grep -q 'log Kow = ' "$work/host.out"
  check "the Java host of the installation" $?
fi

# The manual page has a section for every command of the help.
sections=$(grep -c '^\.SS ' "$p/share/man/man1/orvane.1")
[ "$sections" -eq 12 ] && grep -q '^usage: orvane validate' "$p/share/man/man1/orvane.1" &&
  grep -q '^usage: orvane join' "$p/share/man/man1/orvane.1"
check "the manual page ($sections command sections)" $?

# The completion offers the commands and the models of the model home (the
# user's, whatever model home the caller's environment names).
words=$(env -u ORVANE_HOME -u XDG_DATA_HOME HOME="$work/user" bash -c 'source "$1"; COMP_WORDS=(orvane va); COMP_CWORD=1; _orvane; echo "${COMPREPLY[*]}";
  COMP_WORDS=(orvane use M); COMP_CWORD=2; _orvane; echo "${COMPREPLY[*]}"' _ "$p/share/bash-completion/completions/orvane")
[ "$words" = $'validate\nMine' ]
status=$?
check "bash completion ($(echo $words))" $status

# The installed server serves its page and says which build answers.
if [ -e "$p/lib/orvane/orvane-serve" ] && command -v curl >/dev/null; then
  (cd "$work/elsewhere" && exec env -i PATH="$p/bin:/usr/bin:/bin" HOME="$work/user" \
     orvane serve --port 0 --model Mine 2>"$work/serve.err") &
  pid=$!
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's|.* at http://[^:]*:\([0-9]*\)/.*|\1|p' "$work/serve.err")
    [ -n "$port" ] && break
    sleep 0.1
  done
  page=$(curl -sf --max-time 10 "http://127.0.0.1:$port/" | grep -c '<html')
  version=$(curl -sf --max-time 10 "http://127.0.0.1:$port/api/version")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -n "$port" ] && [ "$page" -ge 1 ] && [[ "$version" == *"\"version\":\"$(installed --version | cut -d' ' -f2)\""* ]]
  check "the installed server's page and version (port ${port:-none})" $?
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
