#!/bin/bash
# s3cmd (Debian) against the server. s3cmd always signs, so with
# authentication off it signs with keys the server does not know.
source "$(dirname "$0")/common.sh"

cat > "$W/s3cfg" <<CFG
[default]
access_key = ${QS3_ACCESS_KEY:-unknown-key}
secret_key = ${QS3_SECRET_KEY:-unknown-secret}
host_base = $QS3_HOST
host_bucket = $QS3_HOST
use_https = False
signature_v2 = False
bucket_location = us-east-1
progress_meter = False
CFG
s3cmd() { /usr/bin/s3cmd -c "$W/s3cfg" "$@"; }
# keys under s3://B/PREFIX as s3cmd ls prints them, one a line
ls_keys() { s3cmd ls "$@" | sed -n "s|.*s3://$B/||p"; }

make_bucket() { s3cmd mb "s3://$B" && s3cmd ls s3:// | grep "s3://$B\$" >/dev/null; }
put_small() { s3cmd put --mime-type=text/x-small --no-guess-mime-type --add-header=x-amz-meta-color:blue "$QS3_SMALL" "s3://$B/small.bin"; }
put_big() { s3cmd put "$QS3_BIG" "s3://$B/big.bin"; }
put_stream() { s3cmd put - "s3://$B/stream.bin" < "$QS3_MEDIUM"; }
get_back() { s3cmd get --force "s3://$B/$1" "$W/got-$(basename "$1")" && same_sha "$W/got-$(basename "$1")" "$2"; }

head_small() {
  local info
  info=$(s3cmd info "s3://$B/small.bin") || { echo "$info"; return 1; }
  grep -Eq 'File size: *3001$' <<<"$info" && grep -Eq "MD5 sum: *$(md5_of "$QS3_SMALL")\$" <<<"$info" \
    && grep -Eq 'MIME type: *text/x-small$' <<<"$info" \
    && grep -Eq "ACL: *local: FULL_CONTROL\$" <<<"$info" || { echo "info: $info"; return 1; }
}

put_list_fixture() { make_tree "$W/listsrc" "${LIST_KEYS[@]}" && s3cmd put --recursive "$W/listsrc/list/" "s3://$B/list/"; }
list_delimiter() { expect_words "ls" "$(ls_keys "s3://$B/list/")" "list/a/ list/b/ list/c list/d list/e"; }

copy_small() { s3cmd cp "s3://$B/small.bin" "s3://$B/copy/small.bin" && get_back copy/small.bin "$QS3_SMALL_SHA256"; }

delete_one() {
  s3cmd del "s3://$B/small.bin" || return 1
  [ -z "$(ls_keys "s3://$B/small.bin")" ] || { echo "still listed"; return 1; }
}

# a recursive delete goes out as one DeleteObjects request
delete_batch() {
  s3cmd del --recursive "s3://$B/list/a/" || return 1
  expect_words "left" "$(ls_keys --recursive "s3://$B/list/")" "list/b/1 list/c list/d list/e"
}

odd_keys() {
  make_tree "$W/oddsrc" "${ODD_KEYS[@]}"
  s3cmd put --recursive "$W/oddsrc/odd/" "s3://$B/odd/" || return 1
  expect_lines "listed keys" "$(ls_keys --recursive "s3://$B/odd/")" "$(printf '%s\n' "${ODD_KEYS[@]}")" || return 1
  mkdir -p "$W/oddgot/odd"
  s3cmd get --recursive "s3://$B/odd/" "$W/oddgot/odd/" || return 1
  same_tree "$W/oddgot" "${ODD_KEYS[@]}"
}

# steps run in subshells: the upload id travels through a file
UPLOAD_ID_FILE=$W/upload-id
list_multipart() {
  local listed UPLOAD_ID
  UPLOAD_ID=$(open_upload_with_boto3 mpu/pending-one) || { echo "boto3 could not open an upload: $UPLOAD_ID"; return 1; }
  echo "$UPLOAD_ID" > "$UPLOAD_ID_FILE"
  listed=$(s3cmd multipart "s3://$B") || return 1
  grep -q "s3://$B/mpu/pending-one[[:space:]]*$UPLOAD_ID" <<<"$listed" || { echo "multipart: $listed"; return 1; }
}
abort_multipart() {
  local UPLOAD_ID
  UPLOAD_ID=$(cat "$UPLOAD_ID_FILE" 2>/dev/null)
  [ -n "$UPLOAD_ID" ] || { echo "no upload was opened"; return 1; }
  s3cmd abortmp "s3://$B/mpu/pending-one" "$UPLOAD_ID" || return 1
  if s3cmd multipart "s3://$B" | grep "$UPLOAD_ID" >/dev/null; then echo "still listed"; return 1; fi
}

remove_bucket() {
  s3cmd rb --recursive --force "s3://$B" || return 1
  if s3cmd ls s3:// | grep "s3://$B\$" >/dev/null; then echo "bucket still listed"; return 1; fi
}

declare -A SKIPS=([get-range]="s3cmd has no ranged download" [list-pages]="s3cmd has no page size; list-delimiter covers prefix and delimiter on one page")
run_scenario
