#!/usr/bin/env bash
# Writes the manual page orvane(1) from the help texts of the command and of
# each of its commands, as the build BUILD prints them.
# usage: install/man.sh BUILD OUT.1 VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
out="$2"
version="$3"
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf -- "$scratch"' EXIT
export ORVANE_BUILD="$build" ORVANE_HOME="$scratch/home"

# Help text as roff: verbatim lines, with backslashes and leading control
# characters made literal.
verbatim() {
  echo ".nf"
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  echo ".fi"
}

help() { "$root/bin/orvane" "$@" --help 2>/dev/null; }

{
  echo ".TH ORVANE 1 \"\" \"orvane $version\" \"User Commands\""
  echo ".SH NAME"
  echo "orvane \\- estimate the octanol/water partition coefficient (log Kow) of organic molecules"
  echo ".SH SYNOPSIS"
  echo ".B orvane"
  echo ".I COMMAND"
  echo "[\\fIARGS\\fR]"
  echo ".br"
  echo ".B orvane --version"
  echo ".SH DESCRIPTION"
  "$root/bin/orvane" --help | verbatim
  echo ".SH COMMANDS"
  for cmd in new use test rank single describe console batch join validate score serve; do
    echo ".SS $cmd"
    help "$cmd" | verbatim
  done
  echo ".SH ENVIRONMENT"
  echo ".TP"
  echo ".B ORVANE_HOME"
  echo "The model home: models live in its Data directory, the substructure, acid"
  echo "and base libraries in Data/Global (laid out when missing). Default:"
  echo ".IR \$XDG_DATA_HOME /orvane,"
  echo "else ~/.local/share/orvane."
  echo ".TP"
  echo ".B ORVANE_THREADS"
  echo "The number of threads a run uses (default: one per processor, at most 16)."
  echo ".SH EXIT STATUS"
  echo "0 on success, 1 on failure, 2 for a wrong argument, 130 when stopped."
} > "$out.tmp"
mv "$out.tmp" "$out"
