#!/bin/bash
# rclone (Debian) against the server, configured through the environment:
# provider Other, path style; without keys it makes anonymous requests.
source "$(dirname "$0")/common.sh"

export RCLONE_CONFIG=$W/rclone.conf
: > "$RCLONE_CONFIG"
export RCLONE_CONFIG_QS_TYPE=s3 RCLONE_CONFIG_QS_PROVIDER=Other RCLONE_CONFIG_QS_ENDPOINT=$QS3_ENDPOINT
export RCLONE_CONFIG_QS_FORCE_PATH_STYLE=true RCLONE_CONFIG_QS_REGION=us-east-1 RCLONE_CONFIG_QS_ENV_AUTH=false
export RCLONE_CONFIG_QS_ACCESS_KEY_ID=$QS3_ACCESS_KEY RCLONE_CONFIG_QS_SECRET_ACCESS_KEY=$QS3_SECRET_KEY
rclone() { /usr/bin/rclone --retries 1 --low-level-retries 1 -v "$@"; }

make_bucket() { rclone mkdir "qs:$B" && rclone lsf --dirs-only qs: | grep -x "$B/" >/dev/null; }
put_small() { rclone copyto "$QS3_SMALL" "qs:$B/small.bin"; }
put_big() { rclone copyto "$QS3_BIG" "qs:$B/big.bin"; }
# above the streaming cutoff rcat uploads in multipart chunks of unknown total size
put_stream() { rclone rcat "qs:$B/stream.bin" < "$QS3_MEDIUM"; }
get_back() { rclone copyto "qs:$B/$1" "$W/got/$1" && same_sha "$W/got/$1" "$2"; }

get_range() {
  rclone cat --offset 8388000 --count 2000 "qs:$B/big.bin" > "$W/range.out" || return 1
  slice "$QS3_BIG" 8388000 2000 "$W/range.exp"
  same_sha "$W/range.out" "$(sha_of "$W/range.exp")"
}

head_small() {
  local got
  got=$(rclone lsjson --stat --hash "qs:$B/small.bin" |
        /usr/bin/python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["Size"], j.get("Hashes",{}).get("md5"))') || return 1
  [ "$got" = "3001 $(md5_of "$QS3_SMALL")" ] || { echo "stat: $got"; return 1; }
}

put_list_fixture() { make_tree "$W/listsrc" "${LIST_KEYS[@]}" && rclone copy "$W/listsrc/list" "qs:$B/list"; }
list_pages() {
  local v
  for v in 1 2; do
    expect_words "list version $v" "$(rclone lsf --s3-list-chunk 2 --s3-list-version $v "qs:$B/list/")" "a/ b/ c d e" || return 1
  done
}

copy_small() { rclone copyto "qs:$B/small.bin" "qs:$B/copy/small.bin" && get_back copy/small.bin "$QS3_SMALL_SHA256"; }

# Modification times live in x-amz-meta-mtime: they survive a copy and a move inside the
# server, and an upload above the multipart cutoff, where they come with the initiation.
keep_mtime() {
  local f=$W/mtime.bin big=$W/mtime-big.bin got want
  cp "$QS3_SMALL" "$f" && touch -d '2001-02-03 04:05:06 UTC' "$f" || return 1
  cp "$QS3_BIG" "$big" && touch -d '2002-03-04 05:06:07 UTC' "$big" || return 1
  rclone copyto -M "$f" "qs:$B/mtime/src.bin" || return 1
  rclone copyto -M "qs:$B/mtime/src.bin" "qs:$B/mtime/copied.bin" || return 1
  rclone copyto -M "qs:$B/mtime/src.bin" "qs:$B/mtime/to-move.bin" || return 1
  rclone moveto -M "qs:$B/mtime/to-move.bin" "qs:$B/mtime/moved.bin" || return 1
  rclone copyto -M --s3-upload-cutoff 5M --s3-chunk-size 5M "$big" "qs:$B/mtime/multipart.bin" || return 1
  got=$(TZ=UTC rclone lsf --format pt --separator ' ' "qs:$B/mtime/") || return 1
  want=$(printf '%s\n' "copied.bin 2001-02-03 04:05:06" "moved.bin 2001-02-03 04:05:06" \
                       "multipart.bin 2002-03-04 05:06:07" "src.bin 2001-02-03 04:05:06")
  expect_lines "modification times" "$got" "$want"
}

delete_one() {
  rclone deletefile "qs:$B/small.bin" || return 1
  [ -z "$(rclone lsf "qs:$B/small.bin" 2>/dev/null)" ] || { echo "still listed"; return 1; }
}

odd_keys() {
  make_tree "$W/oddsrc" "${ODD_KEYS[@]}"
  rclone copy "$W/oddsrc/odd" "qs:$B/odd" || return 1
  expect_lines "listed keys" "$(rclone lsf -R --files-only "qs:$B/odd" | sed 's|^|odd/|')" "$(printf '%s\n' "${ODD_KEYS[@]}")" || return 1
  rclone copy "qs:$B/odd" "$W/oddgot/odd" || return 1
  same_tree "$W/oddgot" "${ODD_KEYS[@]}"
}

uploads() { rclone backend list-multipart-uploads "qs:$B"; }
# steps run in subshells: the upload id travels through a file
UPLOAD_ID_FILE=$W/upload-id
list_multipart() {
  local listed UPLOAD_ID
  UPLOAD_ID=$(open_upload_with_boto3 "mpu/pending one") || { echo "boto3 could not open an upload: $UPLOAD_ID"; return 1; }
  echo "$UPLOAD_ID" > "$UPLOAD_ID_FILE"
  listed=$(uploads) || return 1
  grep -q "$UPLOAD_ID" <<<"$listed" || { echo "uploads: $listed"; return 1; }
}
# cleanup aborts every upload older than max-age
abort_multipart() {
  local UPLOAD_ID
  UPLOAD_ID=$(cat "$UPLOAD_ID_FILE" 2>/dev/null)
  [ -n "$UPLOAD_ID" ] || { echo "no upload was opened"; return 1; }
  sleep 1
  rclone backend cleanup "qs:$B" -o max-age=1ms || return 1
  if uploads | grep "$UPLOAD_ID" >/dev/null; then echo "still listed"; return 1; fi
}

remove_bucket() {
  rclone purge "qs:$B" || return 1
  if rclone lsf --dirs-only qs: | grep -x "$B/" >/dev/null; then echo "bucket still listed"; return 1; fi
}

declare -A SKIPS=([delete-batch]="rclone deletes objects one request each")
run_scenario
