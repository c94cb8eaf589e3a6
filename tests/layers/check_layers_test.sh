#!/bin/sh
# The layer check fails on an upward include, naming the file and the line, and lets the
# documented exception and downward includes pass.
set -u
script="$1/scripts/check-layers"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/base" "$tree/src/store" "$tree/src/http" "$tree/src/server"
printf '#pragma once\n' > "$tree/src/base/limits.h"
printf '#pragma once\n#include "base/limits.h"\n' > "$tree/src/server/state.h"
printf '#include "base/limits.h"\n#include "server/state.h"\n' > "$tree/src/store/paths.cc"
printf '#include "http/response.h"\n' > "$tree/src/http/request.cc"
printf '#pragma once\n' > "$tree/src/http/response.h"
"$script" "$tree" || { echo "a tree in layer order was refused"; exit 1; }

printf '#include "base/limits.h"\n#include "http/request.h"\n' > "$tree/src/http/body.cc"
out=$("$script" "$tree") && { echo "an upward include passed"; exit 1; }
echo "$out" | grep -q '^src/http/body.cc:2: http wire half includes "http/request.h" from the higher layer http request half$' ||
  { echo "unexpected report: $out"; exit 1; }
rm "$tree/src/http/body.cc"

printf '#include "store/paths.h"\n' >> "$tree/src/server/state.h"
out=$("$script" "$tree") && { echo "the exception including a higher layer passed"; exit 1; }
echo "$out" | grep -q '^src/server/state.h:3: base includes "store/paths.h"' || { echo "unexpected report: $out"; exit 1; }
printf '#pragma once\n#include "base/limits.h"\n' > "$tree/src/server/state.h"

printf '#include "server/lifecycle.h"\n' >> "$tree/src/base/limits.h"
out=$("$script" "$tree") && { echo "base including server passed"; exit 1; }
echo "$out" | grep -q '^src/base/limits.h:2: ' || { echo "unexpected report: $out"; exit 1; }
exit 0
