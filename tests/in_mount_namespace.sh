#!/bin/sh
# Runs a test in a mount namespace of its own when it can (root, Linux namespaces), so that it may mount
# small or read-only file systems; tells it so with TOLVANE_PRIVATE_MOUNTS=1. Elsewhere runs it as it is.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private env TOLVANE_PRIVATE_MOUNTS=1 "$@"
fi
exec "$@"
