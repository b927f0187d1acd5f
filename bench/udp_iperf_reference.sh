#!/usr/bin/env bash
# The reference for bench_udp_transport's udp_veth: iperf3 -u over the same kind of link (two
# network namespaces joined by a veth pair), datagrams of the transport's largest size, at the
# given rate per stream (default unlimited), in one or more parallel streams. Prints the Gbit/s that
# arrived and the CPU seconds both ends spent per Gbit that arrived. Needs root.
# Usage: udp_iperf_reference.sh [seconds] [rate per stream, e.g. 225M] [streams]
set -euo pipefail
a="zavi$$a"; b="zavi$$b"
cleanup() { ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$a"; ip netns add "$b"
ip link add "zvi$$a" netns "$a" type veth peer name "zvi$$b" netns "$b"
ip netns exec "$a" ip addr add 10.95.1.1/24 dev "zvi$$a"
ip netns exec "$b" ip addr add 10.95.1.2/24 dev "zvi$$b"
for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lo up; done
ip netns exec "$a" ip link set "zvi$$a" up
ip netns exec "$b" ip link set "zvi$$b" up
ip netns exec "$b" iperf3 -s -1 -D -p 5201
sleep 0.5
out="$(mktemp)"
trap 'cleanup; rm -f "$out"' EXIT
ip netns exec "$a" iperf3 -u -b "${2:-0}" -P "${3:-1}" -l 1458 -t "${1:-5}" -c 10.95.1.2 -p 5201 -J > "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
end = r['end']
s = end['sum']
seconds = s['seconds']
lost = s.get('lost_percent', 0) / 100
arrived = s['bytes'] * 8 / 1e9 * (1 - lost)
cpu = end['cpu_utilization_percent']
cpu_s = (cpu['host_total'] + cpu['remote_total']) / 100 * seconds
print(f"iperf3 -u: {arrived / seconds:.2f} Gbit/s arrived ({lost * 100:.1f}% lost), "
      f"{cpu_s / arrived:.3f} CPU s per Gbit arrived (both ends) in {seconds:.2f} s")
PY
