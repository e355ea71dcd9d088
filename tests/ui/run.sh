#!/bin/sh
# The ctest entry of the browser tests (ui.e2e). Exits 77, which ctest counts as skipped, where
# the machine lacks what they need: Debian's chromium or the npm packages of tests/ui/, both
# installed by scripts/install-deps.sh. Arguments go to `playwright test`.
set -eu
cd "$(dirname "$0")"

chromium="${CHROMIUM:-$(command -v chromium || true)}"
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "skipped: no chromium (install Debian's chromium, or set CHROMIUM to its path)"
  exit 77
fi
if [ ! -f node_modules/@playwright/test/package.json ] || [ ! -f node_modules/axe-core/package.json ]; then
  echo "skipped: tests/ui/node_modules is missing (run scripts/install-deps.sh)"
  exit 77
fi
if ! command -v npx >/dev/null 2>&1; then
  echo "skipped: no npx (Node.js) on PATH"
  exit 77
fi
bin="${KELDRA_BIN:-../../build/keldra}"
if [ ! -x "$bin" ]; then
  echo "the server executable $bin is missing: build the keldra target first"
  exit 1
fi

export CHROMIUM="$chromium" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec npx --no-install playwright test "$@"
