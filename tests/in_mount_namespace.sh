#!/bin/sh
# Runs a test in a mount namespace of its own when it can (root, Linux namespaces), so that it may mount
# small or read-only file systems; tells it so with TOLVANE_PRIVATE_MOUNTS=1. Elsewhere runs it as it is,
# and the cases that need the namespace skip; where CI runs, the test fails instead.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private env TOLVANE_PRIVATE_MOUNTS=1 "$@"
fi
. "$(dirname "$0")/support/skip.sh"
if in_ci; then
    echo "FAIL: needs root and a mount namespace (unshare --mount) (CI is set, and this test must run there)"
    exit 1
fi
exec "$@"
