#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the test peers need.
# Idempotent: the package index is refreshed only when something is missing. With --fuzz it also
# installs the compiler and runtime of the fuzz build (scripts/fuzz.sh). Also installs the npm
# packages of the browser tests (tests/ui).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libsqlite3-dev sqlite3
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev libssl-dev libcrypt-dev libcli11-dev libfmt-dev
  libcurl4-openssl-dev zlib1g-dev libzip-dev libvips-dev libvips-tools libmagic-dev libgumbo-dev
  libnghttp2-dev nghttp2-client
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  pebble avahi-daemon avahi-utils iproute2 python3
  chromium fonts-dejavu-core
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of the test peers, each when missing or older than its lock file; without
# them the tests that need the peer are skipped. Playwright (tests/ui) drives the chromium above
# and never downloads a browser.
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_packages() {  # folder, what skips without it
  local dir="$root/$1"
  if command -v npm >/dev/null 2>&1 && { [ ! -f "$dir/node_modules/.package-lock.json" ] ||
      [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; }; then
    echo "installing the npm packages of $1"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) ||
      echo "npm ci failed in $1: $2 will be skipped" >&2
  fi
}
npm_packages tests/ui "the browser tests"
npm_packages tests/support/smtp "the mail tests against a real SMTP server"
npm_packages tests/support/oidc "the OAuth2 tests against a real OpenID Connect provider"
npm_packages tests/support/s3 "the S3 tests against a real S3-compatible server"
