#!/usr/bin/env bash
# A CMAKE_ARGS value holds for the make command it is given to: the next plain `make build`
# (what `make run` does), `make test` or `make bench` is configured with the documented defaults
# again. Runs make's own configure command (from `make -n`) in a temporary build directory;
# nothing is built.
set -euo pipefail
# Run by `make test`, this inherits that make's command-line variables (CMAKE_ARGS among them).
unset MAKEFLAGS MFLAGS MAKELEVEL
cd "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A documented=(
  [QMR_SITE_ORIGIN]=https://quillmere.com
  [QMR_APP_IDENTIFIER]=com.quillmere.desktop
  [QMR_AUTHORS]=Quillmere
)
declare -A given=(
  [QMR_SITE_ORIGIN]=https://example.com
  [QMR_APP_IDENTIFIER]=com.example.desktop
  [QMR_AUTHORS]=Example
)
args=""
for name in "${!given[@]}"; do args+=" -D$name=${given[$name]}"; done

# Runs the configure step of `make TARGET` with the make variables given, into DIR.
configure() {
  local target=$1 dir=$2
  shift 2
  local lines
  lines=$(make -s -n "$target" BUILD="$dir" TEST_BUILD="$dir" BENCH_BUILD="$dir" "$@" |
    grep '^cmake -S ')
  [ -n "$lines" ] || { echo "make -n $target shows no configure step" >&2; exit 1; }
  eval "$lines" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
}

# Fails unless DIR's cache and generator commands hold the values of the array named WANT.
expect() {
  local dir=$1 when=$2
  local -n want=$3
  for name in "${!want[@]}"; do
    local value
    value=$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt")
    if [ "$value" != "${want[$name]}" ]; then
      echo "$when: $name is '$value', not '${want[$name]}'" >&2
      exit 1
    fi
  done
  # The site origin is handed to the generators on their command lines.
  if ! grep -q -- "--site-origin ${want[QMR_SITE_ORIGIN]} " "$dir/build.ninja"; then
    echo "$when: the generators are not given the origin ${want[QMR_SITE_ORIGIN]}" >&2
    exit 1
  fi
}

for target in build test bench; do
  dir="$work/$target"
  configure "$target" "$dir" CMAKE_ARGS="$args"
  expect "$dir" "make $target CMAKE_ARGS='$args'" given
  configure "$target" "$dir"
  expect "$dir" "then a plain make $target" documented
  echo "ok   make $target"
done
