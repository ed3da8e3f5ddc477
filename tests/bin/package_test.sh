#!/usr/bin/env bash
# The Debian package of the build (what `make package` writes): its name, its
# dependencies on the Debian packages of the libraries it links, the files it
# holds, and a working command once unpacked. Exit 77 (skipped) without
# dpkg-deb and dpkg-shlibdeps (bin/install-deps package), or in a sanitized
# build (never packaged).
# usage: bash tests/bin/package_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
if [ "$ORVANE_SANITIZE" = ON ] || ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "skipped: a sanitized build, or no dpkg-deb and dpkg-shlibdeps (dpkg-dev)"
  exit 77
fi
version=$("$build/orvane" --version | cut -d' ' -f2)
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.out" 2>&1
check "cpack" $?
deb="$work/pkg/orvane_${version}_amd64.deb"
[ -f "$deb" ]
check "the package is orvane_${version}_amd64.deb" $?

dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
missing=""
for f in /usr/bin/orvane /usr/lib/orvane/orvane /usr/lib/orvane/orvane-console /usr/lib/orvane/orvane-describe \
         /usr/lib/libOrvane.so /usr/lib/orvane-host.jar /usr/share/orvane/Global/substru.sdf \
         /usr/share/man/man1/orvane.1 /usr/share/bash-completion/completions/orvane; do
  grep -qxF "$f" "$work/contents" || missing="$missing $f"
done
if [ -e "$build/orvane-serve" ]; then
  for f in /usr/lib/orvane/orvane-serve /usr/share/orvane/web/index.html; do
    grep -qxF "$f" "$work/contents" || missing="$missing $f"
  done
fi
if [ -d "$build/python" ]; then
  for f in /usr/lib/python3/dist-packages/orvane/__init__.py /usr/lib/python3/dist-packages/orvane/__init__.pyi; do
    grep -qxF "$f" "$work/contents" || missing="$missing $f"
  done
fi
[ -z "$missing" ]
check "dpkg-deb --contents lists the files${missing:+ (missing:$missing)}" $?

depends=$(dpkg-deb --field "$deb" Depends)
for p in librdkit1 zlib1g libstdc++6 parallel; do
  grep -q "\b$p\b" <<<"$depends" || missing="$missing $p"
done
[ -z "$missing" ]
check "the dependencies name the libraries it links${missing:+ (missing:$missing)}" $?

# Unpacked anywhere, its command runs.
dpkg-deb -x "$deb" "$work/root"
out=$(env -i PATH="$work/root/usr/bin:/usr/bin:/bin" HOME="$work/user" orvane --version)
[ "$out" = "$("$build/orvane" --version)" ]
check "the unpacked command runs ($out)" $?

echo "$failures failed"
[ "$failures" -eq 0 ]
