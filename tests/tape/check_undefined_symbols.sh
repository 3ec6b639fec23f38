#!/usr/bin/env bash
# The driver library may leave undefined only the four host operations: anything else (the C
# library's memory routines, stack protector, C++ runtime) would not be there in a kernel.
#
# Usage: check_undefined_symbols.sh NM LIBRARY
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 NM LIBRARY" >&2
  exit 2
fi
nm_tool=$1
library=$2

expected=$(printf '%s\n' TapeClassAllocateSrbBuffer TapeClassCompareMemory TapeClassInitialize \
                         TapeClassZeroMemory | sort)

# A symbol one member of the archive uses and another defines is not undefined in the library.
defined=$("$nm_tool" -g --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
used=$("$nm_tool" -u "$library" | awk 'NF == 2 { print $2 }' | sort -u)
undefined=$(comm -23 <(echo "$used") <(echo "$defined") | grep -v '^$' || true)

if [ "$undefined" != "$expected" ]; then
  echo "undefined symbols of $library:"
  echo "$undefined" | sed 's/^/    /'
  echo "expected exactly the host operations:"
  echo "$expected" | sed 's/^/    /'
  exit 1
fi
echo "undefined symbols: $(echo $undefined)"
