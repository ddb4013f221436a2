#!/bin/sh
# Runs the full-disk test over a 64 KiB tmpfs that only its own mount namespace sees.
test_binary=$1
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no private mount namespace here"
    exit 0
fi
folder=$(mktemp -d) || exit 1
unshare --mount --propagation private sh -c '
    if ! mount -t tmpfs -o size=64k,mode=0700 tmpfs "$1"; then
        echo "no private mount namespace here: tmpfs refused"
        exit 0
    fi
    JOURNAL_FULL_DISK_DIR=$1 "$0"
' "$test_binary" "$folder"
status=$?
rmdir "$folder"
exit $status
