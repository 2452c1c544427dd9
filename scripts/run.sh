#!/usr/bin/env bash
# Sets up everything (packages, build) and starts a node through the launcher.
# Loopback only and no LAN discovery unless BOLTCUE_QUIET is set to empty on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
export BOLTCUE_QUIET="${BOLTCUE_QUIET-1}"
exec "$BUILD_DIR/cmd/cuebolt/cuebolt" "$@"
