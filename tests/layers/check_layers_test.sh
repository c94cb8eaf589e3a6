#!/bin/sh
# The layer check takes the layer order from the README's layout list, fails on an upward
# include naming the file and the line, and lets includes of the own or a lower folder pass.
set -u
script="$1/scripts/check-layers"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/base" "$tree/src/store" "$tree/src/http" "$tree/src/server"
printf '# t\n\n    include/x.h   the API\n    src/base/     b\n    src/store/    s\n    src/http/     h\n    src/server/   v\n' \
  > "$tree/README.md"
printf '#pragma once\n#include "quorvane_s3.h"\n' > "$tree/src/base/limits.h"
printf '#pragma once\n#include "base/limits.h"\n' > "$tree/src/server/state.h"
printf '#include "base/limits.h"\n#include "store/paths.h"\n' > "$tree/src/store/paths.cc"
printf '#pragma once\n' > "$tree/src/store/paths.h"
printf '#include "store/paths.h"\n#include "http/response.h"\n' > "$tree/src/http/request.cc"
printf '#pragma once\n' > "$tree/src/http/response.h"
"$script" "$tree" || { echo "a tree in layer order was refused"; exit 1; }

printf '#include "base/limits.h"\n#include "server/state.h"\n' > "$tree/src/http/body.cc"
out=$("$script" "$tree") && { echo "an upward include passed"; exit 1; }
echo "$out" | grep -q '^src/http/body.cc:2: http includes "server/state.h" from the higher layer server$' ||
  { echo "unexpected report: $out"; exit 1; }
rm "$tree/src/http/body.cc"

# The order is the README's: listing http below store makes store's include of it legal
# and http's include of store an upward one.
printf '#include "http/response.h"\n' > "$tree/src/store/walk.cc"
out=$("$script" "$tree") && { echo "store including http passed"; exit 1; }
echo "$out" | grep -q '^src/store/walk.cc:1: store includes "http/response.h" from the higher layer http$' ||
  { echo "unexpected report: $out"; exit 1; }
sed -i 's#^    src/store/    s$#    src/http/     h#; t; s#^    src/http/     h$#    src/store/    s#' "$tree/README.md"
out=$("$script" "$tree") && { echo "http including store passed once http is listed lower"; exit 1; }
echo "$out" | grep -q '^src/http/request.cc:1: http includes "store/paths.h" from the higher layer store$' ||
  { echo "unexpected report: $out"; exit 1; }
echo "$out" | grep -q 'walk.cc' && { echo "store including http refused although http is listed lower: $out"; exit 1; }

printf '#include "server/lifecycle.h"\n' >> "$tree/src/base/limits.h"
out=$("$script" "$tree") && { echo "base including server passed"; exit 1; }
echo "$out" | grep -q '^src/base/limits.h:3: base includes "server/lifecycle.h" from the higher layer server$' ||
  { echo "unexpected report: $out"; exit 1; }

mkdir -p "$tree/src/extra"
printf '#pragma once\n' > "$tree/src/extra/x.h"
out=$("$script" "$tree") && { echo "a folder the README does not list passed"; exit 1; }
echo "$out" | grep -q '^src/extra/x.h:1: not in any layer' || { echo "unexpected report: $out"; exit 1; }
exit 0
