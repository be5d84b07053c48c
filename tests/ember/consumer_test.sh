#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The provider against emberplus-connection's EmberClient. Usage:
# consumer_test.sh TARVONCTL TARVO_EMBER. The consumer's BER package comes from
# ../shared/npm beside the repository (its git address is out of reach), so
# without that folder the test is skipped (exit 77), saying why.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export TARVONCTL=$(realpath "$1") TARVO_EMBER=$(realpath "$2")
if [ ! -f "$repo/../shared/npm/asn1-0.5.4.tgz" ]; then
  echo "skipped: $repo/../shared/npm/asn1-0.5.4.tgz is absent; the Ember+ consumer (emberplus-connection) needs that BER package, which npm cannot fetch from its git address here"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for the Ember+ consumer tests" >&2
  exit 1
fi
cd "$here/consumer"
# Installs emberplus-connection by name from the registry, once.
if [ ! -f node_modules/emberplus-connection/package.json ] || [ package.json -nt node_modules/.package-lock.json ]; then
  npm install --no-audit --no-fund --loglevel=error
fi
# Forced: a consumer library's reconnect timer would keep Node alive once the tests are done.
exec node --test --test-concurrency=1 --test-force-exit provider.test.mjs
