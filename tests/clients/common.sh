# Shared helpers of the shell scenarios; sourced, never run.
# A scenario prints "PASS step", "FAIL step: detail" or "SKIP step: reason"
# on stdout, one line per step, and "DONE" at its end. Client output goes to
# stderr (the runner keeps it in a log).

: "${QS3_ENDPOINT:?run through run.py}"
set -o pipefail
B=$QS3_BUCKET
W=$QS3_WORK

# The keys that stress encoding: space, "+", a literal "%25", "&" and "=",
# multi-byte UTF-8, and a deep path.
ODD_KEYS=(
  "odd/with space.txt"
  "odd/plus+sign.txt"
  "odd/percent%25literal.txt"
  "odd/amp&and=eq.txt"
  "odd/ünïcødé-日本語.txt"
  "odd/deep/nested/path/file.txt"
)
# Listed with prefix "list/" and delimiter "/": three keys and two common prefixes.
LIST_KEYS=(list/a/1 list/a/2 list/b/1 list/c list/d list/e)
LIST_EXPECT_KEYS="list/c list/d list/e"
LIST_EXPECT_PREFIXES="list/a/ list/b/"

pass() { echo "PASS $1"; }
skip() { echo "SKIP $1: $2"; }
fail() { echo "FAIL $1: $2"; }

# step NAME FUNCTION [ARGS...]: runs the function with its output captured;
# success prints PASS, failure FAIL with the tail of what it printed.
step() {
  local name=$1 out rc
  shift
  out=$("$@" 2>&1)
  rc=$?
  printf '%s\n' "--- $name (rc $rc)" "$out" >&2
  if [ $rc = 0 ]; then pass "$name"; else fail "$name" "$(printf '%s' "$out" | tail -c 400 | tr '\r\n\t' '   ')"; fi
  return $rc
}

sha_of() { sha256sum "$1" | cut -d' ' -f1; }
md5_of() { md5sum "$1" | cut -d' ' -f1; }

# same_sha FILE EXPECTED_HEX
same_sha() {
  local got
  [ -f "$1" ] || { echo "no file $1 was written"; return 1; }
  got=$(sha_of "$1")
  [ "$got" = "$2" ] || { echo "sha256 $got of $(stat -c %s "$1") bytes, expected $2"; return 1; }
}

# slice FILE OFFSET LENGTH OUT: the expected bytes of a ranged read
slice() { dd if="$1" of="$4" bs=1M iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }

# expect_words WHAT GOT EXPECTED: compares two space-separated word lists
expect_words() {
  local got exp
  got=$(printf '%s\n' $2 | sort | tr '\n' ' ')
  exp=$(printf '%s\n' $3 | sort | tr '\n' ' ')
  [ "$got" = "$exp" ] || { echo "$1: got [$got], expected [$exp]"; return 1; }
}

# expect_lines WHAT GOT EXPECTED: same for newline-separated lists (keys with spaces)
expect_lines() {
  local got exp
  got=$(printf '%s\n' "$2" | sed '/^$/d' | LC_ALL=C sort)
  exp=$(printf '%s\n' "$3" | sed '/^$/d' | LC_ALL=C sort)
  [ "$got" = "$exp" ] || { echo "$1: got [$(echo "$got" | tr '\n' '|')], expected [$(echo "$exp" | tr '\n' '|')]"; return 1; }
}

# make_tree DIR KEY...: local files named like the keys, each a copy of the small input
make_tree() {
  local d=$1 k
  shift
  for k in "$@"; do
    mkdir -p "$d/$(dirname "$k")"
    cp "$QS3_SMALL" "$d/$k"
  done
}

# same_tree DIR KEY...: every key came back with the small input's bytes
same_tree() {
  local d=$1 k bad=""
  shift
  for k in "$@"; do
    if [ ! -f "$d/$k" ]; then bad+="[$k missing] "
    elif [ "$(sha_of "$d/$k")" != "$QS3_SMALL_SHA256" ]; then bad+="[$k differs] "; fi
  done
  [ -z "$bad" ] || { echo "$bad"; return 1; }
}

# An upload left open for the list and abort steps of clients that cannot
# start one themselves; prints the upload id.
open_upload_with_boto3() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys, boto3
from botocore.config import Config
from botocore import UNSIGNED
auth = os.environ["QS3_MODE"] == "auth"
cfg = Config(s3={"addressing_style": "path"}, signature_version=None if auth else UNSIGNED)
s3 = boto3.client("s3", endpoint_url=os.environ["QS3_ENDPOINT"], region_name="us-east-1", config=cfg,
                  aws_access_key_id=os.environ["QS3_ACCESS_KEY"] or "x",
                  aws_secret_access_key=os.environ["QS3_SECRET_KEY"] or "x")
uid = s3.create_multipart_upload(Bucket=os.environ["QS3_BUCKET"], Key=sys.argv[1])["UploadId"]
s3.upload_part(Bucket=os.environ["QS3_BUCKET"], Key=sys.argv[1], UploadId=uid, PartNumber=1, Body=b"part one")
print(uid)
PY
}

# The steps of every shell scenario, in order: "name function [args...]".
SCENARIO=(
  "make-bucket make_bucket"
  "put-small put_small"
  "put-big put_big"
  "put-stream put_stream"
  "get-small get_back small.bin $QS3_SMALL_SHA256"
  "get-big get_back big.bin $QS3_BIG_SHA256"
  "get-stream get_back stream.bin $QS3_MEDIUM_SHA256"
  "get-range get_range"
  "head head_small"
  "put-list-fixture put_list_fixture"
  "list-delimiter list_delimiter"
  "list-pages list_pages"
  "copy copy_small"
  "copy-big copy_big"
  "keep-mtime keep_mtime"
  "delete-one delete_one"
  "delete-batch delete_batch"
  "odd-keys odd_keys"
  "list-v1-url-pages list_v1_url_pages"
  "sync-dotfiles sync_dotfiles"
  "rb-keeps-dotfiles rb_keeps_dotfiles"
  "list-multipart list_multipart"
  "abort-multipart abort_multipart"
  "folder-object folder_object"
  "rm-recursive-folders rm_recursive_folders"
  "remove-bucket remove_bucket"
)

# run_scenario: runs each step of SCENARIO whose function the client defines;
# a step named in the client's SKIPS (name -> reason) prints SKIP instead.
# Steps with neither are not the client's to run. Ends with DONE.
run_scenario() {
  local entry name fn
  for entry in "${SCENARIO[@]}"; do
    read -r name fn _ <<<"$entry"
    if [ -n "${SKIPS[$name]:-}" ]; then
      skip "$name" "${SKIPS[$name]}"
    elif declare -F "$fn" >/dev/null; then
      # shellcheck disable=SC2086
      step $entry
    fi
  done
  echo DONE
}
