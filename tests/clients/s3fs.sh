#!/bin/bash
# s3fs-fuse (Debian) mounting a bucket with SigV4 and path-style requests: files small and
# multipart-sized, listings of nested directories, renames of a file and of a directory,
# rm -r, and the bytes read back through the mount and straight from the server.
# Where FUSE cannot mount (no /dev/fuse, no permission), every step says so and is skipped.
source "$(dirname "$0")/common.sh"

MNT=$W/mnt
S3FS_LOG=$W/s3fs.log
STEPS=(mount write-small write-multipart ls-nested rename-file rename-dir read-back rm-recursive unmount)

# curl signs the few requests made beside the mount (the bucket, reading a key back).
signed_curl() { curl -sS --fail --aws-sigv4 "aws:amz:us-east-1:s3" --user "$QS3_ACCESS_KEY:$QS3_SECRET_KEY" "$@"; }

mounted() { mountpoint -q "$MNT"; }
unmount_quietly() { mounted && { fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null; }; true; }
trap unmount_quietly EXIT

skip_all() {
  local s
  for s in "${STEPS[@]}"; do skip "$s" "$1"; done
  echo DONE
  exit 0
}

why_no_fuse() {
  command -v s3fs >/dev/null || { echo "s3fs is not installed (scripts/install-deps --clients)"; return; }
  [ -c /dev/fuse ] || { echo "FUSE cannot mount here: no /dev/fuse"; return; }
  command -v fusermount >/dev/null || { echo "FUSE cannot mount here: no fusermount"; return; }
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "FUSE cannot mount here: /dev/fuse is not open to $(id -un)"; return; }
}

mount_bucket() {
  signed_curl -X PUT "$QS3_ENDPOINT/$B" -o /dev/null || { echo "bucket not made"; return 1; }
  mkdir -p "$MNT"
  printf '%s:%s\n' "$QS3_ACCESS_KEY" "$QS3_SECRET_KEY" > "$W/passwd"
  chmod 600 "$W/passwd"
  # multipart_size 5 (MiB): the 20 MiB input goes up in parts; no stat cache, so every
  # listing and lookup below reaches the server.
  s3fs "$B" "$MNT" -o "passwd_file=$W/passwd,url=$QS3_ENDPOINT,use_path_request_style,sigv4,endpoint=us-east-1" \
    -o "multipart_size=5,parallel_count=2,retries=1,stat_cache_expire=0" \
    -o "dbglevel=info,logfile=$S3FS_LOG" || return 1
  local i
  for i in $(seq 50); do mounted && return 0; sleep 0.1; done
  echo "not mounted after 5 s"; tail -5 "$S3FS_LOG"; return 1
}

write_small() { mkdir -p "$MNT/docs/deep/nested" && cp "$QS3_SMALL" "$MNT/docs/deep/nested/small.bin"; }
write_multipart() {
  cp "$QS3_BIG" "$MNT/docs/big.bin" || return 1
  grep -q "MultipartUpload\|MultipartPost" "$S3FS_LOG" || { echo "no multipart upload in the s3fs log"; return 1; }
}

ls_nested() {
  expect_words "ls docs" "$(ls "$MNT/docs")" "big.bin deep" || return 1
  expect_words "ls docs/deep" "$(ls "$MNT/docs/deep")" "nested" || return 1
  expect_words "ls docs/deep/nested" "$(ls "$MNT/docs/deep/nested")" "small.bin" || return 1
  expect_words "find" "$(cd "$MNT" && find . -type f | sort)" "./docs/big.bin ./docs/deep/nested/small.bin"
}

rename_file() {
  mv "$MNT/docs/deep/nested/small.bin" "$MNT/docs/deep/nested/renamed.bin" || return 1
  expect_words "after rename" "$(ls "$MNT/docs/deep/nested")" "renamed.bin"
}
rename_dir() {
  mv "$MNT/docs/deep" "$MNT/docs/moved" || return 1
  expect_words "ls docs" "$(ls "$MNT/docs")" "big.bin moved" || return 1
  expect_words "ls docs/moved/nested" "$(ls "$MNT/docs/moved/nested")" "renamed.bin"
}

# Through the mount, and straight from the server under the keys the renames made.
read_back() {
  same_sha "$MNT/docs/big.bin" "$QS3_BIG_SHA256" || return 1
  same_sha "$MNT/docs/moved/nested/renamed.bin" "$QS3_SMALL_SHA256" || return 1
  signed_curl "$QS3_ENDPOINT/$B/docs/moved/nested/renamed.bin" -o "$W/renamed.got" || return 1
  same_sha "$W/renamed.got" "$QS3_SMALL_SHA256" || return 1
  if signed_curl "$QS3_ENDPOINT/$B/docs/deep/nested/small.bin" -o /dev/null 2>/dev/null; then
    echo "the old key is still there"; return 1
  fi
}

rm_recursive() {
  rm -r "$MNT/docs" || return 1
  [ -z "$(ls -A "$MNT")" ] || { echo "left in the mount: $(ls -A "$MNT")"; return 1; }
  local listed
  listed=$(signed_curl "$QS3_ENDPOINT/$B?list-type=2") || return 1
  grep -q "<KeyCount>0</KeyCount>" <<<"$listed" || { echo "left in the bucket: $listed"; return 1; }
}

unmount_bucket() {
  fusermount -u "$MNT" || return 1
  ! mounted || { echo "still mounted"; return 1; }
  signed_curl -X DELETE "$QS3_ENDPOINT/$B" -o /dev/null
}

reason=$(why_no_fuse)
[ -z "$reason" ] || skip_all "$reason"
out=$(mount_bucket 2>&1)
rc=$?
printf '%s\n' "--- mount (rc $rc)" "$out" >&2
if [ $rc != 0 ]; then
  # A mount the machine refuses (a container without the capability) is a skip, said loudly;
  # any other failure is the server's or the client's.
  if grep -qi "fuse: device not found\|fusermount: \|Operation not permitted\|fuse: failed to open" <<<"$out$(cat "$S3FS_LOG" 2>/dev/null)"; then
    skip_all "FUSE cannot mount here: $(grep -i "fuse" <<<"$out" | head -1 | tr '\r\n\t' '   ')"
  fi
  fail mount "$(printf '%s' "$out" | tail -c 400 | tr '\r\n\t' '   ')"
  for s in "${STEPS[@]:1}"; do skip "$s" "the bucket is not mounted"; done
  echo DONE
  exit 0
fi
pass mount
step write-small write_small
step write-multipart write_multipart
step ls-nested ls_nested
step rename-file rename_file
step rename-dir rename_dir
step read-back read_back
step rm-recursive rm_recursive
step unmount unmount_bucket
echo DONE
