#!/usr/bin/env bash
# Offline capture analysis beside a BPF pass over the same captures. Generates three captures
# (a desktop's mix, short DNS/IRC/SMTP frames, 1400-byte downloads), warms the page cache, and
# runs velmora-analyze (writing its output file) and tcpdump with a filter for the traffic the
# classifier looks at, five times each, alternately. Prints the median CPU time (user + system)
# and wall time of each, their ratios, and velmora-analyze's peak memory; then peak memory on
# 20 and 200 MB of downloads, and the time for N and 4N IRC conversations (linear in N).
# Needs tcpdump and GNU time (scripts/deps.sh installs both).
# Usage: bench/traffic/compare.sh [BUILD_DIR]   (default: build-release, configured as Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON >/dev/null
fi
cmake --build "$build" --target velmora-analyze make-capture -j2 >/dev/null
analyze=${ANALYZE:-$build/dist/velmora-analyze}  # ANALYZE=FILE measures another build of the tool
make_capture=$build/bench/make-capture
filter='(udp dst port 53) or (tcp dst port 80) or (tcp port 25) or (tcp port 6667)'
runs=5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "cpu wall rss" of one run: CPU seconds (user + system) and wall seconds from the shell's
# timing, peak RSS in kB from GNU time.
measure() {
  local TIMEFORMAT='%3U %3S %3R'
  { time /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1; } 2>"$work/times"
  awk -v rss="$(cat "$work/rss")" '{ printf "%.3f %.3f %d\n", $1 + $2, $3, rss }' "$work/times"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-10s %7s | %-22s | %-22s | %-17s | %s\n' capture MB 'velmora-analyze cpu/wall' 'tcpdump cpu/wall' 'ratio cpu/wall' 'analyze peak RSS'
for capture_kind in "mixed 200" "small 100" "download 200"; do
  set -- $capture_kind
  kind=$1 megabytes=$2
  capture=$work/$kind.pcap
  "$make_capture" "$capture" "$megabytes" "$kind"
  cat "$capture" >/dev/null
  : >"$work/ours" && : >"$work/bpf"
  for _ in $(seq $runs); do
    measure "$analyze" "$capture" --csv "$work/out.csv" >>"$work/ours"
    measure tcpdump -r "$capture" -w /dev/null "$filter" >>"$work/bpf"
  done
  ours_cpu=$(cut -d' ' -f1 "$work/ours" | median) ours_wall=$(cut -d' ' -f2 "$work/ours" | median)
  bpf_cpu=$(cut -d' ' -f1 "$work/bpf" | median) bpf_wall=$(cut -d' ' -f2 "$work/bpf" | median)
  rss=$(cut -d' ' -f3 "$work/ours" | median)
  awk -v k="$kind" -v mb="$(stat -c %s "$capture")" -v oc="$ours_cpu" -v ow="$ours_wall" -v bc="$bpf_cpu" \
      -v bw="$bpf_wall" -v rss="$rss" 'BEGIN {
    printf "%-10s %7.1f | %9.3f s %9.3f s | %9.3f s %9.3f s | %7.2fx %7.2fx | %6.1f MB\n",
           k, mb / 1048576, oc, ow, bc, bw, oc / bc, ow / bw, rss / 1024 }'
  rm -f "$capture" "$work/out.csv"
done

echo
echo "peak memory on downloads (flat in the capture's size):"
for megabytes in 20 200; do
  capture=$work/download$megabytes.pcap
  "$make_capture" "$capture" "$megabytes" download
  rss=$(measure "$analyze" "$capture" --csv "$work/out.csv" | cut -d' ' -f3)
  awk -v mb="$megabytes" -v rss="$rss" 'BEGIN { printf "  %4d MB capture: %6.1f MB\n", mb, rss / 1024 }'
  rm -f "$capture" "$work/out.csv"
done

echo
echo "IRC conversations (each a NICK and 20 messages from its server): CPU time linear in N"
previous=
for conversations in 10000 40000; do
  capture=$work/irc$conversations.pcap
  "$make_capture" "$capture" --irc "$conversations"
  cat "$capture" >/dev/null
  : >"$work/irc"
  for _ in $(seq $runs); do measure "$analyze" "$capture" --csv "$work/out.csv" >>"$work/irc"; done
  cpu=$(cut -d' ' -f1 "$work/irc" | median)
  awk -v n="$conversations" -v cpu="$cpu" -v prev="$previous" 'BEGIN {
    printf "  N = %5d: %7.3f s", n, cpu
    if (prev != "") printf "   (4x the conversations: %.1fx the time)", cpu / prev
    printf "\n" }'
  previous=$cpu
  rm -f "$capture" "$work/out.csv"
done
