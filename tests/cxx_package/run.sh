#!/usr/bin/env bash
# A user's project outside the tree, as its developer would build it: the build installed into a
# temporary prefix, the project (user/, copied out) configured with CMake against that prefix
# alone, built, and its GoogleTest suite run by ctest; then its fixture suite built once more with
# the flags pkg-config gives for quorvane_s3_gtest.
set -euo pipefail
build=$1 src=$2 jobs=${3:-2}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$src/tests/install_prefix.sh"
qs3_install "$build" "$tmp/prefix"
cp -R "$src/tests/cxx_package/user" "$tmp/user"
cmake -S "$tmp/user" -B "$tmp/user/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/user/build" -j "$jobs" >/dev/null
ctest --test-dir "$tmp/user/build" -j "$jobs" --output-on-failure
flags=$(PKG_CONFIG_PATH=$qs3_pkgconfig pkg-config --cflags --libs quorvane_s3_gtest gtest_main libcurl libcrypto)
c++ -std=c++17 "$tmp/user/fixture_test.cc" $flags -Wl,-rpath,"$qs3_libdir" -o "$tmp/fixture_pc"
"$tmp/fixture_pc" --gtest_brief=1
