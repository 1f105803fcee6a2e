#!/bin/sh
# The real lookup against real resolver answers: each case runs in a private host name, mount and network
# namespace with its own host name, hosts file and interfaces.
#   lookup_namespace.sh <probe>
set -u
probe=$1
. "$(dirname "$0")/support/skip.sh"

if [ "$(id -u)" -ne 0 ] || ! unshare --uts --mount --net true 2>/dev/null; then
    skip_test "needs root and Linux namespaces (unshare --uts --mount --net)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'multi on\n' >"$work/host.conf"
failures=0
passes=0

# A name server on 127.0.0.1 that waits the given seconds and then answers every question with the given
# code: 2 "server failure", 3 "no such name".
cat >"$work/dns.py" <<'PY'
import socket, sys, time
delay, rcode = float(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[3], "w").close()
while True:
    query, peer = s.recvfrom(512)
    time.sleep(delay)
    end = 12
    while query[end]:
        end += query[end] + 1
    s.sendto(query[:2] + bytes([0x81, 0x80 | rcode, 0, 1, 0, 0, 0, 0, 0, 0]) + query[12:end + 5], peer)
PY

# check <name> <host name> <hosts lines> <interface addresses, in order> <expected output> [<dns delay> <code>]
check() {
    name=$1 host=$2 hosts=$3 addresses=$4 expected=$5 delay=${6:-} rcode=${7:-}
    printf '%b' "$hosts" >"$work/hosts"
    if [ -n "$delay" ]; then
        printf 'hosts: files dns\n' >"$work/nsswitch.conf"
        printf 'nameserver 127.0.0.1\noptions timeout:10 attempts:1\n' >"$work/resolv.conf"
    else
        printf 'hosts: files\n' >"$work/nsswitch.conf"
        : >"$work/resolv.conf"
    fi
    rm -f "$work/dns.ready"
    started=$(date +%s%N)
    actual=$(unshare --uts --mount --net sh -c '
        set -e
        hostname "$1"
        mount --bind "$2/hosts" /etc/hosts
        mount --bind "$2/host.conf" /etc/host.conf
        mount --bind "$2/nsswitch.conf" /etc/nsswitch.conf
        mount --bind "$2/resolv.conf" /etc/resolv.conf
        ip link set lo up
        if [ -n "$5" ]; then
            python3 "$2/dns.py" "$5" "$6" "$2/dns.ready" </dev/null >/dev/null 2>&1 &
            dns=$!
            trap "kill $dns" EXIT
            while [ ! -e "$2/dns.ready" ]; do sleep 0.05; done
        fi
        if [ -n "$3" ]; then
            ip link add veth0 type veth peer name veth1
            for address in $3; do ip addr add "$address/24" dev veth0; done
            ip link set veth0 up
            ip link set veth1 up
        fi
        "$4"
        ' sh "$host" "$work" "$addresses" "$probe" "$delay" "$rcode" 2>&1)
    took=$(( ($(date +%s%N) - started) / 1000000 ))
    if [ -n "$delay" ]; then
        # The lookup waits as long as the name server takes, and no longer.
        low=$((delay * 1000))
        if [ "$took" -lt "$low" ] || [ "$took" -gt $((low + 2500)) ]; then
            actual="$actual (after $took ms)"
        fi
    fi
    if [ "$actual" = "$expected" ]; then
        echo "PASS: $name"
        passes=$((passes + 1))
    else
        echo "FAIL: $name: expected $expected, got $actual"
        failures=$((failures + 1))
    fi
}

check "192.168 passed over" tolvane-ns "192.168.0.10 tolvane-ns\n203.0.113.5 tolvane-ns\n" "" "[203.0.113.5]"
check "first outside wins" tolvane-ns "203.0.113.5 tolvane-ns\n192.168.0.10 tolvane-ns\n" "" "[203.0.113.5]"
check "all 192.168: the last" tolvane-ns "192.168.0.10 tolvane-ns\n192.168.1.20 tolvane-ns\n" "" "[192.168.1.20]"
check "other private ranges taken" tolvane-ns "10.0.0.7 tolvane-ns\n172.16.0.1 tolvane-ns\n" "" "[10.0.0.7]"
check "loopback alias: the interfaces instead" tolvane-ns "127.0.0.1 localhost\n127.0.1.1 tolvane-ns\n" \
    "192.168.50.2 198.51.100.9" "[198.51.100.9]"
check "loopback alias: interfaces in the kernel's order" tolvane-ns "127.0.1.1 tolvane-ns\n" \
    "10.9.0.1 192.168.50.2" "[10.9.0.1]"
check "loopback alias, no interface up" tolvane-ns "127.0.1.1 tolvane-ns\n" "" "[]"
check "real addresses beat the interfaces" tolvane-ns "203.0.113.5 tolvane-ns\n" "198.51.100.9" "[203.0.113.5]"
check "name without a record" tolvane-ns "127.0.0.1 localhost\n" "198.51.100.9" "[]"
check "numeric host name" 203.0.113.5 "203.0.113.5 203.0.113.5\n" "" "[]"
check "name server fails: an error, not an empty address" tolvane-ns "127.0.0.1 localhost\n" "" \
    "error 11002:Non-authoritative host not found" 0 2
check "name server stalls 5 s, then fails" tolvane-ns "127.0.0.1 localhost\n" "" \
    "error 11002:Non-authoritative host not found" 5 2
check "name server knows no such name" tolvane-ns "127.0.0.1 localhost\n" "" "[]" 0 3

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
