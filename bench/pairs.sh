#!/usr/bin/env bash
# How many 1080p59.94 sender/receiver pairs this machine carries with no drops: N zav-send
# processes (the demo's moving test pattern, Kestrel compressed) and N zav-recv processes, each
# receiver connected to its own sender over loopback, for a fixed time per step. N goes 1, 2, 4, ...
# until a step fails, then bisects between the last step that passed and the first that failed. A
# step passes when no receiver dropped a frame after its first second (its timecodes step by one
# frame) and every receiver got the full 59.94 frames a second after its first second (less two
# frames over the whole run, for where its seconds fall). The first second, when all N receivers
# connect at once, is counted apart; --strict makes a drop in it fail the step too.
#
#   bench/pairs.sh [BUILD_DIR] [--seconds T] [--max N] [--budget S] [--strict]
#
# BUILD_DIR holds libzav.so and examples/ (default build/bench; make bench builds it). T is the
# time each receiver runs per step (default 10), N the largest count tried (default twice the
# cores), S the time the whole run may take (default 180): no step starts that could end after
# it. Each step prints one line per pair and a summary; the run ends with a table and the largest
# N that passed. Logs go to BUILD_DIR/pairs/. Other work on the machine takes CPU from the pairs,
# so on a shared machine the figure is a lower bound: the table shows how busy the machine was.
# Exits 1 when the programs are missing, a sender does not start, or a receiver gets no video.
set -euo pipefail

build="build/bench"
seconds=10
max_pairs=$((2 * $(nproc)))
budget=180
strict=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --max) max_pairs="$2"; shift 2 ;;
    --budget) budget="$2"; shift 2 ;;
    --strict) strict=1; shift ;;
    -*) echo "usage: bench/pairs.sh [BUILD_DIR] [--seconds T] [--max N] [--budget S] [--strict]" >&2
        exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
for n in "$seconds" "$max_pairs" "$budget"; do
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "pairs: --seconds, --max and --budget take whole numbers above 0" >&2
    exit 2
  fi
done
if [ "$seconds" -lt 4 ]; then
  echo "pairs: --seconds must be 4 or more (the first second of each receiver is its warm-up)" >&2
  exit 2
fi
examples="$build/examples"
for program in zav-send zav-recv; do
  if [ ! -x "$examples/$program" ]; then
    echo "pairs: $examples/$program is missing (build the examples first, e.g. make bench)" >&2
    exit 1
  fi
done
export LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
logs="$build/pairs"
rm -rf "$logs"
mkdir -p "$logs"

fps=59.94
cores="$(nproc)"
started=()
stop_all() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The busy and total jiffies of all CPUs.
cpu_jiffies() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; ++i) t += $i; print t - $5 - $6, t }' /proc/stat; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# The TCP port each of the given processes listens on: the lowest from 5961 it holds (a sender takes
# the first free one, as in the demo). Prints "pid port" lines for those listening.
listening_ports() {
  ss -Hltnp 2>/dev/null | awk -v pids=" $* " '{
    if (!match($0, /pid=[0-9]+,/)) next
    pid = substr($0, RSTART + 4, RLENGTH - 5)
    if (index(pids, " " pid " ") == 0) next
    n = split($4, a, ":"); p = a[n] + 0
    if (p >= 5961 && p < 5961 + 1000 && (!(pid in port) || p < port[pid])) port[pid] = p
  } END { for (pid in port) print pid, port[pid] }'
}

# One step: n pairs for the given time. Prints the pairs and a summary line, appends a row to the
# table and returns 0 when the step passed, 1 when it failed, 2 on an error.
table="$logs/table"
run_step() {
  local n="$1" dir="$logs/n$1" i pid
  mkdir -p "$dir"
  local senders=() receivers=()
  # Senders stop by themselves a minute after the step should have ended.
  for ((i = 1; i <= n; ++i)); do
    "$examples/zav-send" --name "Pairs $$ $n.$i" --seconds $((seconds + 60)) \
      > "$dir/send-$i.log" 2> "$dir/send-$i.err" &
    senders+=("$!")
    started+=("$!")
  done
  local ports=() found=""
  for _ in $(seq 1 150); do
    found="$(listening_ports "${senders[@]}")"
    if [ "$(printf '%s\n' "$found" | grep -c .)" -eq "$n" ]; then
      for pid in "${senders[@]}"; do
        ports+=("$(printf '%s\n' "$found" | awk -v pid="$pid" '$1 == pid { print $2 }')")
      done
      break
    fi
    sleep 0.1
  done
  if [ "${#ports[@]}" -ne "$n" ]; then
    echo "pairs: N=$n: not every sender started listening (logs in $dir)" >&2
    stop_all
    return 2
  fi

  local jiffies_before jiffies_after load_after
  jiffies_before="$(cpu_jiffies)"
  for ((i = 1; i <= n; ++i)); do
    timeout -k 5 $((seconds + 30)) "$examples/zav-recv" "127.0.0.1:${ports[i - 1]}" \
      --seconds "$seconds" > "$dir/recv-$i.log" 2> "$dir/recv-$i.err" &
    receivers+=("$!")
    started+=("$!")
  done
  for pid in "${receivers[@]}"; do wait "$pid" || true; done
  jiffies_after="$(cpu_jiffies)"
  load_after="$(load_average)"
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${senders[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()

  # Per pair, from the once-a-second lines of both programs:
  # - receiver: frames and drops over the whole run (drops are timecode steps longer than a
  #   frame: frames the sender skipped or the receiver lost); the rate and CPU per frame from its
  #   second second to its last, after the connection is set up; the 99th percentile latency.
  # - sender: frames sent in all, and the rate and CPU per frame while a receiver was connected.
  local status=0
  awk -v n="$n" -v dir="$dir" -v fps="$fps" -v cores="$cores" -v jb="$jiffies_before" \
      -v ja="$jiffies_after" -v load="$load_after" -v table="$table" -v strict="$strict" '
    function read_receiver(file,    line, f, k, first_cpu, last_cpu) {
      k = 0; r_frames = 0; r_dropped = 0; r_late = 0; r_steady = 0; r_windows = 0; r_cpu = 0; r_p99 = 0
      while ((getline line < file) > 0) {
        split(line, f, " ")
        if (f[1] != "zav-recv:") continue
        if (f[2] == "done:") { r_p99 = f[17]; continue }
        ++k; r_frames += f[2]; r_dropped += f[4]
        if (k == 1) first_cpu = f[14]
        else { r_steady += f[2]; r_late += f[4]; ++r_windows; last_cpu = f[14] }
      }
      close(file)
      if (r_windows > 0) { r_rate = r_steady / r_windows; r_cpu = r_steady ? 1000 * (last_cpu - first_cpu) / r_steady : 0 }
      else r_rate = 0
      r_full = r_windows > 0 && r_steady >= fps * r_windows - 2
    }
    function read_sender(file,    line, f, a_frames, a_cpu, a_k, b_frames, b_cpu, b_k, k) {
      k = 0; s_total = 0; s_rate = 0; s_cpu = 0; s_busy = 0; a_k = 0; b_k = 0
      while ((getline line < file) > 0) {
        split(line, f, " ")
        if (f[1] != "zav-send:") continue
        if (f[2] == "done:") { s_total = f[3]; continue }
        if (f[4] != "sent,") continue
        ++k; s_total = f[2]
        if (f[5] >= 1) {
          if (!a_k) { a_k = k; a_frames = f[2]; a_cpu = f[8] }
          b_k = k; b_frames = f[2]; b_cpu = f[8]
        }
      }
      close(file)
      if (b_k > a_k && b_frames > a_frames) {
        s_rate = (b_frames - a_frames) / (b_k - a_k)
        s_cpu = 1000 * (b_cpu - a_cpu) / (b_frames - a_frames)
        s_busy = (b_cpu - a_cpu) / (b_k - a_k)
      }
    }
    BEGIN {
      pass = 1; broken = 0; received = 0; dropped = 0; late = 0; min_rate = -1; max_p99 = 0
      send_cpu = 0; recv_cpu = 0; sent = 0; bench_cores = 0
      for (i = 1; i <= n; ++i) {
        read_receiver(dir "/recv-" i ".log")
        read_sender(dir "/send-" i ".log")
        ok = (strict ? r_dropped : r_late) == 0 && r_full
        if (!ok) pass = 0
        if (r_frames == 0) broken = 1
        printf "  pair %2d: sent %5d (%.2f fps while received), received %5d (%.2f fps), %d dropped (%d after the first second), " \
               "latency p99 %s ms; cpu per frame: sender %.2f ms, receiver %.2f ms%s\n",
               i, s_total, s_rate, r_frames, r_rate, r_dropped, r_late, r_p99 == "" ? "-" : r_p99, s_cpu, r_cpu,
               ok ? "" : "  <- short"
        sent += s_total; received += r_frames; dropped += r_dropped; late += r_late
        if (min_rate < 0 || r_rate < min_rate) min_rate = r_rate
        if (r_p99 + 0 > max_p99) max_p99 = r_p99 + 0
        send_cpu += s_cpu; recv_cpu += r_cpu
        bench_cores += s_busy + (r_rate * r_cpu / 1000)
      }
      split(jb, b, " "); split(ja, a, " ")
      busy = (a[2] > b[2]) ? cores * (a[1] - b[1]) / (a[2] - b[2]) : 0
      printf "  N=%d: %s: %d sent, %d received, %d dropped (%d after the first second), slowest receiver %.2f fps, latency p99 up to %.1f ms; " \
             "cpu per frame (mean): sender %.2f ms, receiver %.2f ms; machine %.1f of %d cores busy " \
             "(these pairs %.1f); load average %s\n",
             n, pass ? "pass" : "FAIL", sent, received, dropped, late, min_rate, max_p99, send_cpu / n,
             recv_cpu / n, busy, cores, bench_cores, load
      split(load, l, " ")
      printf "%4d  %-4s  %8d  %8d  %7d  %6d  %7.2f  %9.2f  %9.2f  %5.1f (%4.1f)  %s\n", n, pass ? "pass" : "FAIL",
             sent, received, dropped, late, min_rate, send_cpu / n, recv_cpu / n, busy, bench_cores, load >> table
      exit broken ? 2 : pass ? 0 : 1
    }' || status=$?
  return "$status"
}

run_start=$SECONDS
echo "pairs: 1080p59.94 Kestrel over loopback, $seconds s per step, up to $max_pairs pairs," \
  "$cores cores, load average before the run $(load_average)"
printf "%4s  %-4s  %8s  %8s  %7s  %6s  %7s  %9s  %9s  %12s  %s\n" N step sent received dropped \
  "later" "min fps" "send ms/f" "recv ms/f" "busy (pairs)" "load average" > "$table"

best=0 worst=0 budget_hit=0
# A step takes its receivers' time plus a few seconds to start and stop the programs.
try() {
  local n="$1" result=0
  if [ $((SECONDS - run_start + seconds + 10)) -gt "$budget" ]; then
    budget_hit=1
    return 3
  fi
  echo "pairs: N=$n"
  run_step "$n" || result=$?
  case "$result" in
    0) best="$n" ;;
    1) worst="$n" ;;
    *) echo "pairs: stopped: a sender did not start or a receiver got no video (logs in $logs)" >&2
       exit 1 ;;
  esac
  return "$result"
}

n=1
while [ "$n" -le "$max_pairs" ]; do
  try "$n" || break
  n=$((n * 2))
done
if [ "$worst" -eq 0 ] && [ "$budget_hit" -eq 0 ] && [ "$best" -lt "$max_pairs" ]; then
  # Doubling stepped over the largest count: try it last.
  try "$max_pairs" || true
fi
if [ "$worst" -gt 0 ]; then
  while [ $((worst - best)) -gt 1 ] && [ "$budget_hit" -eq 0 ]; do
    try $(((best + worst) / 2)) || true
  done
fi

echo "pairs: summary (1080p59.94, Kestrel, loopback, $seconds s per step; \"later\": drops after each" \
  "receiver's first second; cpu per frame is the mean over pairs)"
cat "$table"
if [ "$worst" -eq 0 ] && [ "$budget_hit" -eq 0 ]; then
  verdict="at least $best (every count tried passed; --max raises the limit)"
elif [ "$budget_hit" -eq 1 ]; then
  verdict="$best (the time budget ran out before the search ended; --budget gives it more)"
else
  verdict="$best"
fi
if [ "$best" -eq 0 ] && [ "$worst" -gt 0 ]; then
  verdict="0 (even one pair dropped frames or fell short of the rate while the machine was this busy)"
fi
if [ "$strict" -eq 1 ]; then
  echo "pairs: largest N with no drops and every receiver at full rate: $verdict"
else
  echo "pairs: largest N with no drops after the receivers' first second and every receiver at" \
    "full rate: $verdict"
  echo "pairs: drops in the first second, when the receivers connect, are the table's" \
    "\"dropped\" less \"later\"; --strict fails a step on them too"
fi
# What the CPU time per frame of one pair would allow if the pairs had every core to themselves:
# an estimate, not a measurement (memory bandwidth and the loopback copies do not scale freely).
awk -v cores="$cores" -v fps="$fps" '$1 == 1 && $8 > 0 && $9 > 0 {
  per_pair = ($8 + $9) * fps / 1000
  printf "pairs: one pair used %.2f cores (%.2f ms per frame both sides): %d cores would carry about %d by CPU alone (an estimate)\n",
         per_pair, $8 + $9, cores, int(cores / per_pair) }' "$table"
echo "pairs: a lower bound wherever other work shared the machine (see the busy cores and load average)"
