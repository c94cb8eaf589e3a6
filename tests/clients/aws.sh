#!/bin/bash
# aws cli (Debian awscli) against the server: high-level "s3" commands where
# they exist, "s3api" for the rest.
source "$(dirname "$0")/common.sh"

cat > "$W/aws-config" <<CFG
[default]
region = us-east-1
s3 =
  addressing_style = path
CFG
export AWS_CONFIG_FILE=$W/aws-config AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true
export AWS_DEFAULT_REGION=us-east-1 AWS_PAGER=""
AWS=(/usr/bin/aws --endpoint-url "$QS3_ENDPOINT")
if [ "$QS3_MODE" = auth ]; then
  export AWS_ACCESS_KEY_ID=$QS3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$QS3_SECRET_KEY
else
  AWS+=(--no-sign-request)
fi
aws() { "${AWS[@]}" "$@"; }
# the s3 commands without their progress meter
cp_() { aws s3 cp --only-show-errors "$@"; }

make_bucket() {
  aws s3 mb "s3://$B" || return 1
  aws s3api head-bucket --bucket "$B"
}
put_small() { cp_ "$QS3_SMALL" "s3://$B/small.bin" --metadata color=blue --content-type text/x-small; }
put_big() { cp_ "$QS3_BIG" "s3://$B/big.bin"; }
put_stream() { cp_ - "s3://$B/stream.bin" < "$QS3_MEDIUM"; }
get_back() { cp_ "s3://$B/$1" "$W/got-$1" && same_sha "$W/got-$1" "$2"; }

get_range() {
  # a range across the boundary of the first two parts
  aws s3api get-object --bucket "$B" --key big.bin --range bytes=8388000-8389999 "$W/range.out" >/dev/null || return 1
  slice "$QS3_BIG" 8388000 2000 "$W/range.exp"
  same_sha "$W/range.out" "$(sha_of "$W/range.exp")"
}

head_small() {
  local got
  got=$(aws s3api head-object --bucket "$B" --key small.bin \
        --query '[ContentLength, ETag, ContentType, Metadata.color]' --output text) || return 1
  [ "$got" = "$(printf '3001\t"%s"\ttext/x-small\tblue' "$(md5_of "$QS3_SMALL")")" ] || { echo "head: $got"; return 1; }
}

put_list_fixture() { make_tree "$W/listsrc" "${LIST_KEYS[@]}" && cp_ --recursive "$W/listsrc/list" "s3://$B/list"; }

list_pages() {
  local v keys prefixes
  for v in list-objects-v2 list-objects; do
    keys=$(aws s3api $v --bucket "$B" --prefix list/ --delimiter / --page-size 2 \
           --query 'Contents[].Key' --output text | tr '\t' '\n' | grep -vx None) || return 1
    prefixes=$(aws s3api $v --bucket "$B" --prefix list/ --delimiter / --page-size 2 \
               --query 'CommonPrefixes[].Prefix' --output text | tr '\t' '\n' | grep -vx None) || return 1
    expect_words "$v keys" "$keys" "$LIST_EXPECT_KEYS" || return 1
    expect_words "$v prefixes" "$prefixes" "$LIST_EXPECT_PREFIXES" || return 1
  done
  keys=$(aws s3 ls "s3://$B/list/" | awk '{print $NF}')
  expect_words "s3 ls" "$keys" "a/ b/ c d e"
}

copy_small() { cp_ "s3://$B/small.bin" "s3://$B/copy/small.bin" && get_back copy/small.bin "$QS3_SMALL_SHA256"; }
copy_big() { cp_ "s3://$B/big.bin" "s3://$B/copy/big.bin" && get_back copy/big.bin "$QS3_BIG_SHA256"; }

delete_one() {
  aws s3 rm "s3://$B/small.bin" || return 1
  if aws s3api head-object --bucket "$B" --key small.bin 2>&1; then echo "still there after rm"; return 1; fi
}

delete_batch() {
  local out left
  out=$(aws s3api delete-objects --bucket "$B" \
        --delete '{"Objects":[{"Key":"list/c"},{"Key":"list/d"},{"Key":"list/a/1"},{"Key":"list/never-was"}]}' \
        --query 'length(Deleted)' --output text) || return 1
  [ "$out" = 4 ] || { echo "Deleted has $out entries"; return 1; }
  left=$(aws s3api list-objects-v2 --bucket "$B" --prefix list/ --query 'Contents[].Key' --output text) || return 1
  expect_words "left" "$left" "list/a/2 list/b/1 list/e"
}

odd_keys() {
  local listed
  make_tree "$W/oddsrc" "${ODD_KEYS[@]}"
  cp_ --recursive "$W/oddsrc/odd" "s3://$B/odd" || return 1
  listed=$(aws s3api list-objects-v2 --bucket "$B" --prefix odd/ --query 'Contents[].[Key]' --output text) || return 1
  expect_lines "listed keys" "$listed" "$(printf '%s\n' "${ODD_KEYS[@]}")" || return 1
  cp_ --recursive "s3://$B/odd" "$W/oddgot/odd" || return 1
  same_tree "$W/oddgot" "${ODD_KEYS[@]}"
}

# version-1 pages of one key over keys that need URL-encoding (botocore asks for it and
# decodes), with and without a delimiter: every key and common prefix once, in order
list_v1_url_pages() {
  local got
  got=$(aws s3api list-objects --bucket "$B" --prefix odd/ --page-size 1 --query 'Contents[].[Key]' --output text) || return 1
  expect_lines "no delimiter" "$got" "$(printf '%s\n' "${ODD_KEYS[@]}")" || return 1
  [ "$(printf '%s\n' "$got" | wc -l)" = "${#ODD_KEYS[@]}" ] || { echo "repeated keys: $got"; return 1; }
  got=$(aws s3api list-objects --bucket "$B" --prefix odd/ --delimiter / --page-size 1 \
        --query '[Contents[].Key, CommonPrefixes[].Prefix][]' --output text | tr '\t' '\n') || return 1
  expect_lines "delimiter /" "$got" "$(printf '%s\n' "${ODD_KEYS[@]}" | grep -v '^odd/deep/'; echo odd/deep/)"
}

# a tree holding dotfiles syncs whole, and a second sync finds nothing to upload
sync_dotfiles() {
  local got again
  make_tree "$W/syncsrc" .gitignore .env .git/config .github/workflows/ci.yml cfg/.gitignore plain.txt
  # files older than their upload, as a tree being synced is (listings give whole seconds)
  find "$W/syncsrc" -type f -exec touch -d '1 hour ago' {} +
  aws s3 sync --only-show-errors "$W/syncsrc" "s3://$B/sync/" || return 1
  got=$(aws s3 ls --recursive "s3://$B/sync/" | awk '{print $NF}')
  expect_lines "listed" "$got" "$(printf 'sync/%s\n' .env .git/config .github/workflows/ci.yml .gitignore cfg/.gitignore plain.txt)" || return 1
  again=$(aws s3 sync --no-progress "$W/syncsrc" "s3://$B/sync/") || return 1
  [ -z "$again" ] || { echo "the second sync uploaded again: $again"; return 1; }
  aws s3 rm --recursive --only-show-errors "s3://$B/sync/"
}

# a bucket that holds dotfiles only is not empty: rb without --force is refused and keeps them
rb_keeps_dotfiles() {
  local out
  aws s3 mb "s3://$B-dots" >/dev/null || return 1
  cp_ "$QS3_SMALL" "s3://$B-dots/.env" || return 1
  if out=$(aws s3 rb "s3://$B-dots" 2>&1); then echo "rb removed a bucket holding .env"; return 1; fi
  grep -q BucketNotEmpty <<<"$out" || { echo "rb: $out"; return 1; }
  get_back_from "$B-dots" .env || return 1
  aws s3 rb --force "s3://$B-dots" >/dev/null
}
get_back_from() { cp_ "s3://$1/$2" "$W/got-dot" && same_sha "$W/got-dot" "$QS3_SMALL_SHA256"; }

# steps run in subshells: the upload id travels through a file
UPLOAD_ID_FILE=$W/upload-id
list_multipart() {
  local listed UPLOAD_ID
  UPLOAD_ID=$(aws s3api create-multipart-upload --bucket "$B" --key "mpu/pending one" --query UploadId --output text) || return 1
  echo "$UPLOAD_ID" > "$UPLOAD_ID_FILE"
  printf 'part one' > "$W/part1"
  aws s3api upload-part --bucket "$B" --key "mpu/pending one" --upload-id "$UPLOAD_ID" --part-number 1 --body "$W/part1" >/dev/null || return 1
  listed=$(aws s3api list-multipart-uploads --bucket "$B" --query 'Uploads[].[Key,UploadId]' --output text) || return 1
  [ "$listed" = "$(printf 'mpu/pending one\t%s' "$UPLOAD_ID")" ] || { echo "uploads: [$listed]"; return 1; }
}
abort_multipart() {
  local listed
  local UPLOAD_ID
  UPLOAD_ID=$(cat "$UPLOAD_ID_FILE" 2>/dev/null)
  [ -n "$UPLOAD_ID" ] || { echo "no upload was opened"; return 1; }
  aws s3api abort-multipart-upload --bucket "$B" --key "mpu/pending one" --upload-id "$UPLOAD_ID" || return 1
  listed=$(aws s3api list-multipart-uploads --bucket "$B" --query 'Uploads[].UploadId' --output text) || return 1
  [ "$listed" = None ] || [ -z "$listed" ] || { echo "still listed: $listed"; return 1; }
}

# a "folder": the zero-byte object whose key ends in "/", as GUI clients make it
folder_object() {
  local got
  aws s3api put-object --bucket "$B" --key f/ >/dev/null || return 1
  got=$(aws s3api head-object --bucket "$B" --key f/ --query '[ContentLength, ETag]' --output text) || return 1
  [ "$got" = "$(printf '0\t"d41d8cd98f00b204e9800998ecf8427e"')" ] || { echo "head: $got"; return 1; }
  got=$(aws s3 ls "s3://$B/") || return 1
  printf '%s\n' "$got" | grep -qx ' *PRE f/' || { echo "s3 ls: [$got]"; return 1; }
  got=$(aws s3api list-objects-v2 --bucket "$B" --prefix f/ --delimiter / --query 'Contents[].Key' --output text) || return 1
  [ "$got" = f/ ] || { echo "listed: [$got]"; return 1; }
}

# s3 rm --recursive takes a tree holding folder objects, the folders too
rm_recursive_folders() {
  local k left
  for k in tree/ tree/a/ tree/a/1 tree/a/b/ tree/c; do
    aws s3api put-object --bucket "$B" --key "$k" >/dev/null || return 1
  done
  aws s3 rm --recursive --only-show-errors "s3://$B/tree/" || return 1
  left=$(aws s3api list-objects-v2 --bucket "$B" --prefix tree --query 'Contents[].Key' --output text) || return 1
  [ "$left" = None ] || [ -z "$left" ] || { echo "left: $left"; return 1; }
  if aws s3api head-object --bucket "$B" --key tree/ 2>&1; then echo "tree/ still there"; return 1; fi
}

remove_bucket() {
  aws s3 rb --force "s3://$B" || return 1
  if aws s3api head-bucket --bucket "$B" 2>&1; then echo "bucket still there"; return 1; fi
}

declare -A SKIPS=()
run_scenario
