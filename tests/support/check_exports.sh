#!/usr/bin/env bash
# Fails when the shared library exports a defined symbol that is not a ZAVlib_* function.
set -euo pipefail
library="$1"
exported=$(nm -D --defined-only "$library" | awk '{print $3}')
if ! grep -q '^ZAVlib_' <<<"$exported"; then
  echo "no ZAVlib_ symbol exported by $library"; exit 1
fi
stray=$(grep -v '^ZAVlib_' <<<"$exported" | grep -v -E '^(_init|_fini)$' || true)
if [ -n "$stray" ]; then
  echo "symbols exported besides the API:"; echo "$stray"; exit 1
fi
