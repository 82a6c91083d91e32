#!/usr/bin/env bash
# The README's main command: installs the packages, builds the host build, runs the example program
# on the bundled portrait and prints where the two pictures are.
# Usage: scripts/example.sh [example arguments...], e.g. --skin-colour.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
ZB_JOBS=${ZB_JOBS:-$(nproc)} "$root/scripts/build.sh" host --target zamu_bilta_example
out="$root/build/host/example_out"
mkdir -p "$out"
"$root/build/host/examples/zamu_bilta_example" --out "$out" "$@"
echo "before | after | difference x8: $out/compare.png"
echo "after: $out/out.png"
