#!/usr/bin/env bash
# How much of a 255-packet reply one burst of sends gets out, by send buffer
# size, when a network card queues what it cannot send at once: a network
# namespace behind a veth pair whose queue drains at 100 Mbit/s (on
# loopback every packet leaves at once and the buffer never fills). Root.
#
#   bench/send-buffer.sh
set -euo pipefail
ns=kalvorn-sndbuf-$$
cleanup() {
  ip link del "kv$$a" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$ns"
ip link add "kv$$a" type veth peer name "kv$$b"
ip link set "kv$$b" netns "$ns"
ip addr add 10.199.0.1/24 dev "kv$$a"
ip link set "kv$$a" up
ip netns exec "$ns" ip addr add 10.199.0.2/24 dev "kv$$b"
ip netns exec "$ns" ip link set "kv$$b" up
tc qdisc add dev "kv$$a" root tbf rate 100mbit burst 32kb latency 200ms
# The neighbour is resolved first: packets to an unresolved one wait in a
# small queue of their own and would be dropped there instead.
ip neigh replace 10.199.0.2 lladdr "$(ip netns exec "$ns" cat "/sys/class/net/kv$$b/address")" dev "kv$$a"

python3 - <<'PY'
import socket, time
SO_SNDBUFFORCE = 32
def sent(asked, size, count=255):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if asked:
        s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, asked)
    data, ok = b'x' * size, 0
    for _ in range(count):
        try:
            s.sendto(data, socket.MSG_DONTWAIT, ('10.199.0.2', 9))
            ok += 1
        except BlockingIOError:
            pass
    s.close()
    time.sleep(0.3)  # the queue drains before the next trial
    return ok
print('%-22s %-12s %s' % ('send buffer asked', 'packet bytes', 'packets of 255 sent (3 trials)'))
for size in (1400, 2048):
    for asked in (0, 262144, 524288, 1048576):
        label = 'system default' if asked == 0 else str(asked)
        print('%-22s %-12d %s' % (label, size, ' '.join(str(sent(asked, size)) for _ in range(3))))
PY
