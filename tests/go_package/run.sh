#!/usr/bin/env bash
# The Go package used from outside the tree, offline, against the build installed into a
# temporary prefix (found through pkg-config):
#   run.sh BUILD SRC binding  the package's own tests, in module mode, in a copy of bindings/go;
#                             then a user's module (module/) that requires it by a replace directive
#   run.sh BUILD SRC sdk      a user's test package (sdk/) on the AWS SDK for Go v2 of Debian's
#                             golang packages, in GOPATH mode: once without and once with keys
# The build cache lives in BUILD/go-cache; nothing is fetched.
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) mode=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$src/tests/install_prefix.sh"
qs3_install "$build" "$tmp/prefix"
export PKG_CONFIG_PATH=$qs3_pkgconfig LD_LIBRARY_PATH=$qs3_libdir
export GOCACHE=$build/go-cache GOPROXY=off GOSUMDB=off GOFLAGS= GOENV=off CGO_ENABLED=1
export GOPATH=$tmp/gopath
# Servers' temporary roots (and a suite without TestMain leaves its root) under the scratch folder.
mkdir "$tmp/tmp"
export TMPDIR=$tmp/tmp
# Six jobs at most, as for the rest of the build.
build_flags=(-p 6)
case "$mode" in
  binding)
    cp -R "$src/bindings/go" "$tmp/quorvanes3"
    cd "$tmp/quorvanes3"
    GO111MODULE=on go vet ./...
    GO111MODULE=on go test "${build_flags[@]}" -count=1 ./...
    cp -R "$src/tests/go_package/module" "$tmp/app"
    cd "$tmp/app"
    GO111MODULE=on go mod edit -replace "quorvanes3=$tmp/quorvanes3"
    GO111MODULE=on go test "${build_flags[@]}" -count=1 -v ./...
    ;;
  sdk)
    # GOPATH mode: the package under test's own tree, then Debian's golang packages.
    sdk=/usr/share/gocode
    mkdir -p "$GOPATH/src"
    cp -R "$src/bindings/go" "$GOPATH/src/quorvanes3"
    cp -R "$src/tests/go_package/sdk" "$GOPATH/src/sdk"
    export GOPATH=$GOPATH:$sdk GO111MODULE=off
    go test "${build_flags[@]}" -c -o "$tmp/sdk.test" sdk
    for flags in "" "-auth"; do
      echo "== sdk ${flags:-without keys}"
      (cd "$tmp" && ./sdk.test -test.v -test.count=1 $flags)
    done
    ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac
