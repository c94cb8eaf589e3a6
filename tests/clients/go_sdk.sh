#!/bin/bash
# Builds the Go SDK scenario (go_sdk/main.go) from Debian's packaged sources, offline and in
# GOPATH mode, with its build cache beside the server binary, then runs it.
source "$(dirname "$0")/common.sh"

out=$QS3_BUILD/go-sdk-scenario
missing=""
command -v go >/dev/null || missing="go (golang-go)"
[ -d /usr/share/gocode/src/github.com/aws/aws-sdk-go-v2/service/s3 ] || missing+=" golang-github-aws-aws-sdk-go-v2-dev"
if [ -n "$missing" ]; then
  fail build "not installed: $missing (scripts/install-deps --clients)"
  echo DONE
  exit 0
fi
if ! log=$(cd "$(dirname "$0")/go_sdk" && GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS= \
            GOCACHE=$QS3_BUILD/go-cache go build -o "$out" main.go 2>&1); then
  fail build "$(printf '%s' "$log" | tail -c 400 | tr '\r\n\t' '   ')"
  echo DONE
  exit 0
fi
pass build
exec "$out"
