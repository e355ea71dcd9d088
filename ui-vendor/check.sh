#!/bin/sh
# Checks that ui/vendor/ holds exactly what ui-vendor/ builds from its pinned packages (the
# ctest entry ui.vendor): installs them when needed, builds into a temp folder and compares
# file by file. Exits 77, which ctest counts as skipped, where npm cannot run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vendor="$here/../ui/vendor"

if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "skipped: no node or npm on PATH"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if ! PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >"$out/npm-ci.log" 2>&1; then
    echo "skipped: npm ci failed in ui-vendor/:"
    tail -n 5 "$out/npm-ci.log"
    exit 77
  fi
  rm -f "$out/npm-ci.log"
fi

node build.mjs "$out/vendor"

status=0
for built in "$out/vendor"/*; do
  name=$(basename "$built")
  if [ ! -f "$vendor/$name" ]; then
    echo "ui/vendor/$name is missing: run make ui-vendor"
    status=1
  elif ! cmp -s "$built" "$vendor/$name"; then
    echo "ui/vendor/$name differs from what ui-vendor/ builds: run make ui-vendor"
    status=1
  fi
done
for kept in "$vendor"/*; do
  name=$(basename "$kept")
  if [ ! -e "$out/vendor/$name" ]; then
    echo "ui/vendor/$name is not built by ui-vendor/: remove it or build it there"
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "ui/vendor/ matches the build of ui-vendor/ ($(ls "$out/vendor" | wc -l) files)"
fi
exit "$status"
