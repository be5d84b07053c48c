#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The provider against two independent Ember+ consumer libraries:
# emberplus-connection's EmberClient and node-emberplus's. Usage:
#   consumer_test.sh TARVONCTL TARVO_EMBER
# The libraries are installed into TARVO_CONSUMER_DIR (default: a folder beside
# TARVO_EMBER in the build tree), never into the source tree. emberplus-connection's
# BER package comes from ../shared/npm beside the repository (its git address is
# out of reach): without that folder its tests are skipped, saying why, and
# node-emberplus's still run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export TARVONCTL=$(realpath "$1") TARVO_EMBER=$(realpath "$2")
work=${TARVO_CONSUMER_DIR:-$(dirname "$TARVO_EMBER")/ember-consumers}
ber=$(dirname "$repo")/shared/npm/asn1-0.5.4.tgz
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for the Ember+ consumer tests" >&2
  exit 1
fi
mkdir -p "$work"
tests=("$here/consumer/node-emberplus.test.mjs")
if [ -f "$ber" ]; then
  cp "$ber" "$work/"
  cp "$here/consumer/package.json" "$work/package.json.wanted"
  tests=("$here/consumer/provider.test.mjs" "${tests[@]}")
else
  echo "skipped: emberplus-connection's tests: $ber is absent; that consumer needs this BER package, which npm cannot fetch from its git address here"
  # The same pins, without that library and its override.
  node -e 'const p = require(process.argv[1]); delete p.dependencies["emberplus-connection"]; delete p.overrides;
    process.stdout.write(JSON.stringify(p, null, 2) + "\n")' "$here/consumer/package.json" > "$work/package.json.wanted"
fi
# Installs by name from the registry, again only when the pins changed.
if ! cmp -s "$work/package.json.wanted" "$work/package.json" || [ ! -f "$work/node_modules/.package-lock.json" ]; then
  mv "$work/package.json.wanted" "$work/package.json"
  npm=(npm)
  # Debian 12's npm (9.2) stops at an override of a dependency named by a git
  # address ("Invalid comparator"); npm 10, from the registry by name, applies it.
  if [ "$(npm --version | cut -d. -f1)" -lt 10 ]; then
    npm install --prefix "$work/npm" --no-audit --no-fund --loglevel=error npm@10.9.2
    npm=(node "$work/npm/node_modules/npm/bin/npm-cli.js")
  fi
  (cd "$work" && "${npm[@]}" install --no-audit --no-fund --loglevel=error)
else
  rm "$work/package.json.wanted"
fi
export TARVO_CONSUMER_MODULES=$work
exec node --test --test-concurrency=1 "${tests[@]}"
