#!/usr/bin/env bash
# bench/remux: a 10-minute 1080p H.264/AAC Matroska film through "/remux/", with the file's ends cold and warmed,
# beside Debian's ffmpeg run directly on the fake provider's address with the same arguments. Numbers only; not
# part of the test run. See bench/README.md for what each row means.
#
#   cmake --build build -j4 --target helper-host fake-provider hv_ffmpeg_sidecar bench-remux-args
#   bash bench/remux/run.sh [--runs N] [--to-end] [--latency-ms N] [BUILD_DIR]
#
# --runs: rounds (default 5); the order of the ways is rotated from round to round. --to-end: read every body to
# its end and time that too (about a minute a run) instead of closing after the first byte. --latency-ms: the fake
# provider waits this long before each answer's headers (default 0, loopback).
#
# The film is made under /tmp/hv-bench-remux (about 400 MB, a few seconds: a 10 s piece encoded once and
# repeated) and removed at the end unless KEEP=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build
runs=5
to_end=0
latency=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --to-end) to_end=1 ;;
    --latency-ms) latency=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
work=/tmp/hv-bench-remux
films=$work/films/movie/u/p
film=$films/film-1080p.mkv

args_program=$build/bench-remux-args
for prog in "$build/helper-host" "$build/fake-provider" "$build/ffmpeg" "$args_program"; do
  [ -x "$prog" ] || {
    echo "missing $prog (build helper-host, fake-provider, hv_ffmpeg_sidecar and bench-remux-args first)" >&2
    exit 1
  }
done

mkdir -p "$films"
rm -f "$work/results"
if [ ! -s "$film" ]; then
  echo "making the film (10 s of 1080p at 5 Mb/s, repeated to 10 minutes)..."
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
    -c:v libx264 -preset ultrafast -b:v 5M -maxrate 5M -bufsize 10M -g 50 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -f matroska "$work/piece.mkv"
  ffmpeg -nostdin -v error -y -stream_loop 59 -i "$work/piece.mkv" -c copy -f matroska "$film"
  rm -f "$work/piece.mkv"
fi
cat "$film" >/dev/null  # into the page cache: every way reads it from memory
echo "film: $(du -m "$film" | cut -f1) MB, $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$film") s;" \
  "provider latency $latency ms; $runs rounds; $([ "$to_end" = 1 ] && echo "bodies read to the end" || echo "first byte only")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then rm -rf "$work"/run-*; else rm -rf "$work"; fi
}
trap cleanup EXIT

# start HOME PROGRAM ARGS...: runs it in the background with that HOME; sets $port, $rest and $last_pid from its
# "listening on" line.
start() {
  local home=$1 out
  shift
  mkdir -p "$home"
  out=$home/stdout
  HOME=$home "$@" >"$out" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  for _ in $(seq 200); do
    grep -q "listening on" "$out" && break
    sleep 0.05
  done
  read -r _ _ port rest < <(grep -m1 "listening on" "$out") || {
    echo "$* did not start" >&2
    kill "$last_pid" 2>/dev/null || true
    exit 1
  }
}

# form TEXT: application/x-www-form-urlencoded (ASCII text).
form() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      [a-zA-Z0-9*._-]) out+=$c ;;
      ' ') out+=+ ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  echo "$out"
}

start "$work/run-provider" "$build/fake-provider" --latency-ms "$latency" "$work/films"
url="http://127.0.0.1:$port/movie/u/p/film-1080p.mkv"

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

# The route's own ffmpeg arguments (from the route's code) for the provider's address, from 0 s, first audio track.
mapfile -t route_args < <("$args_program" "$url")
echo "ffmpeg ${route_args[*]}"

# direct: ffmpeg on the provider's address with the route's arguments; prints "first end".
direct() {
  local t0 first end
  t0=$(now)
  "$build/ffmpeg" "${route_args[@]}" 2>/dev/null |
    { head -c 1 >/dev/null; now >"$work/first"; [ "$to_end" = 0 ] || cat >/dev/null; } || true
  end=$(now)
  first=$(cat "$work/first")
  echo "$(ms "$t0" "$first") $([ "$to_end" = 1 ] && ms "$t0" "$end" || echo -)"
}

# route WAY N: /remux/ on a fresh helper-host (empty file-ends cache, fresh request gate, its own app log);
# prints "first end memory provider ready warm": the ranges ffmpeg got from memory and from the provider before
# the route answered, the route's own "ready in" and the warm's "ready in" (ms, "-" when none) from that log.
route() {
  local way=$1 home=$work/run-$2 log helper token hp query="" address t status first total memory provider ready warm
  start "$home" "$build/helper-host"
  helper=$port token=${rest#/proxy/} hp=$last_pid
  log=$home/Library/Logs/Harborview/app.log
  case "$way" in
    warmed | warming) curl -s -o /dev/null "http://127.0.0.1:$helper/warm/$token?url=$(form "$url")" ;;
    self-warmed) query="&p=3" ;;  # a provider that allows 3 connections: the route warms and waits itself
  esac
  if [ "$way" = warmed ]; then  # until the warm has stored the ends (it logs then), at most 20 s
    for _ in $(seq 400); do
      grep -q " ends: " "$log" 2>/dev/null && break
      sleep 0.05
    done
  fi
  address="http://127.0.0.1:$helper/remux/$token?url=$(form "$url")$query"
  if [ "$to_end" = 1 ]; then
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total}' "$address" || true)
  else
    t=$( { curl -s -N -w '%{stderr}%{http_code} %{time_starttransfer} -' "$address" 2>&3 | head -c 1 >/dev/null; } 3>&1 || true)
    sleep 0.3  # the helper stops its ffmpeg on the hang-up
  fi
  kill "$hp" 2>/dev/null || true
  wait "$hp" 2>/dev/null || true
  read -r status first total <<<"$t"
  [ "$status" = 200 ] || { echo "/remux/ answered ${status:-nothing} ($way); see $log" >&2; exit 1; }
  first=$(awk -v s="$first" 'BEGIN { printf "%.0f", s * 1000 }')
  [ "$total" = - ] || total=$(awk -v s="$total" 'BEGIN { printf "%.0f", s * 1000 }')
  read -r memory provider < <(awk '/ remux: /{ exit } / helper: media from memory /{ m++ } / helper: media http/{ p++ }
    END { print m + 0, p + 0 }' "$log")
  ready=$(grep -m1 -o 'remux: .*ready in [0-9]* ms' "$log" | grep -o '[0-9]* ms$' | cut -d' ' -f1 || true)
  warm=$(grep -m1 -o ' ends: .*ready in [0-9]* ms' "$log" | grep -o '[0-9]* ms$' | cut -d' ' -f1 || true)
  echo "$first $total $memory $provider ${ready:--} ${warm:--}"
}

ways=(direct cold warmed warming self-warmed)
printf "%-22s %9s %9s %13s %9s %9s\n" "way, round" "first ms" "end ms" "mem/provider" "route ms" "warm ms"
n=0
for round in $(seq "$runs"); do
  shift_by=$(((round - 1) % ${#ways[@]}))
  for way in "${ways[@]:shift_by}" "${ways[@]:0:shift_by}"; do
    n=$((n + 1))
    if [ "$way" = direct ]; then
      read -r f e <<<"$(direct)"
      printf "%-22s %9s %9s %13s %9s %9s\n" "$way #$round" "$f" "$e" - - -
    else
      read -r f e m p r w <<<"$(route "$way" "$n")"
      note=""
      [ "$way" != cold ] || [ "$m" = 0 ] || note="  (not cold: ranges from memory)"
      [ "$way" != warmed ] || [ "$p" = 0 ] || note="  (not warm: ranges from the provider)"
      printf "%-22s %9s %9s %13s %9s %9s%s\n" "$way #$round" "$f" "$e" "$m/$p" "$r" "$w" "$note"
    fi
    echo "$way $f $e" >>"$work/results"
  done
done

echo
echo "median (min-max) over $runs rounds:"
for way in "${ways[@]}"; do
  for col in 2 3; do
    vals=$(awk -v w="$way" -v c="$col" '$1 == w && $c != "-" { print $c }' "$work/results" | sort -n)
    [ -n "$vals" ] || continue
    summary=$(awk '{ v[NR] = $1 } END { printf "%d (%d-%d)", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }' <<<"$vals")
    [ "$col" = 2 ] && label="first byte" || label="end"
    printf "  %-12s %-10s %s ms\n" "$way" "$label" "$summary"
  done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
