#!/bin/bash
# curl's own SigV4 signing (--aws-sigv4 "aws:amz:us-east-1:s3") against the server: PUTs and
# GETs whose keys and query values hold "/", ":", "~" and spaces, written in the URL as a user
# writes them (bare where curl leaves them bare, the space as %20, the query in name order).
source "$(dirname "$0")/common.sh"

sc() {
  curl -sS --fail-with-body --aws-sigv4 "aws:amz:us-east-1:s3" --user "$QS3_ACCESS_KEY:$QS3_SECRET_KEY" "$@"
}
E=$QS3_ENDPOINT/$B
KEY="odd/a:b~c%20d.txt"   # the key odd/a:b~c d.txt

make_bucket() { sc -X PUT "$E" -o /dev/null; }

# A PUT from a file without x-amz-content-sha256 (curl then signs the empty payload, so the
# bytes would go unsigned) is refused; with the file's hash signed and sent it is stored, as is
# one of bytes, each with a query the server does not act on.
put_with_query() {
  local out
  if out=$(sc -T "$QS3_SMALL" "$E/$KEY?note=a/b:c~d%20e&x-id=PutObject" 2>&1); then
    echo "a body without x-amz-content-sha256 was stored"; return 1
  fi
  grep -q "Missing required header for this request: x-amz-content-sha256" <<<"$out" || { echo "$out"; return 1; }
  sc -T "$QS3_SMALL" -H "x-amz-content-sha256: $QS3_SMALL_SHA256" "$E/$KEY?note=a/b:c~d%20e&x-id=PutObject" \
    -o /dev/null || return 1
  sc -X PUT --data-binary @"$QS3_MEDIUM" -H "x-amz-content-sha256: $QS3_MEDIUM_SHA256" \
    "$E/odd/x~y:z/medium.bin?note=%2F:~%20&x-id=PutObject" -o /dev/null
}

get_with_query() {
  sc "$E/$KEY?response-content-type=text/plain&x-id=GetObject" -D "$W/get.head" -o "$W/got.bin" || return 1
  same_sha "$W/got.bin" "$QS3_SMALL_SHA256" || return 1
  grep -qi "^content-type: text/plain" "$W/get.head" || { echo "content type: $(grep -i content-type "$W/get.head")"; return 1; }
  sc "$E/odd/x~y:z/medium.bin" -r 1000-1999 -o "$W/range.bin" || return 1
  slice "$QS3_MEDIUM" 1000 1000 "$W/range.exp"
  same_sha "$W/range.bin" "$(sha_of "$W/range.exp")"
}

# Listings whose prefix, delimiter and start-after hold the same characters.
list_with_query() {
  local doc keys
  doc=$(sc "$E?delimiter=/&list-type=2&prefix=odd/a:b~c%20d") || return 1
  keys=$(grep -o "<Key>[^<]*</Key>" <<<"$doc" | sed 's/<[^>]*>//g')
  expect_lines "prefix with : ~ and a space" "$keys" "odd/a:b~c d.txt" || return 1
  doc=$(sc "$E?delimiter=/&list-type=2&prefix=odd/") || return 1
  expect_lines "common prefixes" "$(grep -A1 "<CommonPrefixes>" <<<"$doc" | grep -o "<Prefix>[^<]*</Prefix>" |
                                   sed 's/<[^>]*>//g')" "odd/x~y:z/" || return 1
  doc=$(sc "$E?list-type=2&prefix=odd/&start-after=odd/a:b~c%20d.txt") || return 1
  keys=$(grep -o "<Key>[^<]*</Key>" <<<"$doc" | sed 's/<[^>]*>//g')
  expect_lines "after odd/a:b~c d.txt" "$keys" "odd/x~y:z/medium.bin"
}

delete_and_remove() {
  sc -X DELETE "$E/$KEY" -o /dev/null && sc -X DELETE "$E/odd/x~y:z/medium.bin" -o /dev/null || return 1
  sc -X DELETE "$E" -o /dev/null
}

step make-bucket make_bucket
step put-with-query put_with_query
step get-with-query get_with_query
step list-with-query list_with_query
step delete delete_and_remove
echo DONE
