#!/bin/bash
# restic (Debian; its S3 backend is minio-go) with a repository in a bucket: init, a backup
# of a tree of a few hundred files, check --read-data, restore and compare, a second backup
# and forget --prune.
source "$(dirname "$0")/common.sh"

export AWS_ACCESS_KEY_ID=$QS3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$QS3_SECRET_KEY
export RESTIC_REPOSITORY="s3:$QS3_ENDPOINT/$B/repo" RESTIC_PASSWORD="restic scenario password"
export RESTIC_CACHE_DIR=$W/cache
restic() { /usr/bin/restic -o s3.region=us-east-1 "$@"; }
TREE=$W/tree

# 300 files in 3 levels of directories, 1 byte to 40 KiB each, and the medium input.
make_files() {
  /usr/bin/python3 - "$TREE" "$QS3_MEDIUM" <<'PY'
import os, random, shutil, sys
root, medium = sys.argv[1], sys.argv[2]
rnd = random.Random(25)
for i in range(300):
    d = os.path.join(root, "d%d" % (i % 5), "e%d" % (i % 7), "f%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file-%03d.bin" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1, 40960)))
shutil.copy(medium, os.path.join(root, "medium.bin"))
PY
}

init_repo() { restic init; }
backup_tree() { make_files && restic backup --host scenario "$TREE"; }
check_data() { restic check --read-data; }
restore_compare() {
  local snap
  snap=$(restic snapshots --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["short_id"])') || return 1
  restic restore "$snap" --target "$W/restored" || return 1
  diff -r "$TREE" "$W/restored$TREE" && [ "$(find "$W/restored$TREE" -type f | wc -l)" = 301 ]
}
forget_prune() {
  echo "changed" > "$TREE/d0/e0/f0/file-000.bin" && rm -r "$TREE/d4" || return 1
  restic backup --host scenario "$TREE" || return 1
  restic forget --keep-last 1 --prune || return 1
  local count
  count=$(restic snapshots --json | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))') || return 1
  [ "$count" = 1 ] || { echo "$count snapshots after forget"; return 1; }
  restic check
}

step init init_repo
step backup backup_tree
step check-read-data check_data
step restore restore_compare
step forget-prune forget_prune
echo DONE
