#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the embedding example
# against it twice: through pkg-config and through the CMake package.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/install_prefix.sh"
qs3_install "$build" "$tmp/prefix"
flags=$(PKG_CONFIG_PATH=$qs3_pkgconfig pkg-config --cflags --libs quorvane_s3)
cc "$src/examples/embed.c" $flags -Wl,-rpath,"$qs3_libdir" -o "$tmp/embed"
"$tmp/embed" >/dev/null
mkdir "$tmp/use"
cat > "$tmp/use/CMakeLists.txt" <<CMK
cmake_minimum_required(VERSION 3.25)
project(use C)
find_package(quorvane_s3 REQUIRED)
add_executable(use $src/examples/embed.c)
target_link_libraries(use PRIVATE quorvane_s3::quorvane_s3)
CMK
cmake -S "$tmp/use" -B "$tmp/use/b" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/use/b" >/dev/null
LD_LIBRARY_PATH="$qs3_libdir" "$tmp/use/b/use" >/dev/null
echo "installed library, header, pkg-config file and CMake package work"
