#!/usr/bin/env bash
# bench/remux: a 10-minute 1080p H.264/AAC Matroska film through "/remux/" (cold, and with the file's ends
# warmed), beside Debian's ffmpeg run directly on the fake provider's address with the same arguments.
# Prints time to the first byte and to the end of the body. Numbers only; not part of the test run.
#
#   cmake --build build -j8 --target helper-host fake-provider && bash bench/remux/run.sh [build-dir] [runs]
#
# The film is made under /tmp/hv-bench-remux (about 400 MB, a few seconds: a 10 s piece encoded once and
# repeated) and removed at the end unless KEEP=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
work=/tmp/hv-bench-remux
films=$work/films/movie/u/p
film=$films/film-1080p.mkv

for prog in "$build/helper-host" "$build/fake-provider" "$build/ffmpeg"; do
  [ -x "$prog" ] || { echo "missing $prog (build the helper-host and fake-provider targets first)" >&2; exit 1; }
done

mkdir -p "$films" "$work/home"
if [ ! -s "$film" ]; then
  echo "making the film (10 s of 1080p at 5 Mb/s, repeated to 10 minutes)..."
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
    -c:v libx264 -preset ultrafast -b:v 5M -maxrate 5M -bufsize 10M -g 50 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -f matroska "$work/piece.mkv"
  ffmpeg -nostdin -v error -y -stream_loop 59 -i "$work/piece.mkv" -c copy -f matroska "$film"
  rm -f "$work/piece.mkv"
fi
echo "film: $(du -m "$film" | cut -f1) MB, $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$film") s"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# start PROGRAM ARGS...: runs it in the background, sets $port and $rest from its "listening on" line.
start() {
  local out=$work/out.$RANDOM
  HOME=$work/home "$@" >"$out" 2>&1 &
  pids+=($!)
  last_pid=$!
  for _ in $(seq 100); do
    if grep -q "listening on" "$out"; then break; fi
    sleep 0.05
  done
  read -r _ _ port rest < <(grep -m1 "listening on" "$out")
}

form() { python3 -c 'import sys,urllib.parse; print(urllib.parse.quote_plus(sys.argv[1], safe="*-._"))' "$1"; }

start "$build/fake-provider" "$work/films"
provider=$port
url="http://127.0.0.1:$provider/movie/u/p/film-1080p.mkv"

args_for() {  # the route's arguments for an input address
  echo -nostdin -hide_banner -loglevel info -ss 0.000 -copyts -start_at_zero -reconnect 1 \
    -reconnect_on_network_error 1 -reconnect_delay_max 4 -i "$1" -map 0:v:0 "-map" "0:a:0?" -sn -dn \
    -c:v copy -c:a aac -ac 2 -b:a 192k -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof+frag_discont \
    -avoid_negative_ts disabled -frag_duration 1000000 pipe:1
}

now() { date +%s.%N; }
ms() { python3 -c "import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$1" "$2"; }

# direct: ffmpeg on the provider's address, output read to its end
direct() {
  local t0 first end
  t0=$(now)
  # shellcheck disable=SC2046
  "$build/ffmpeg" $(args_for "$url") 2>/dev/null | { head -c 1 >/dev/null; now >"$work/first"; cat >/dev/null; }
  end=$(now)
  first=$(cat "$work/first")
  echo "$(ms "$t0" "$first") $(ms "$t0" "$end")"
}

# through the route of a fresh helper-host; "warm" asks /warm/ first and waits for the ends.
route() {
  local mode=$1 t
  start "$build/helper-host"
  local helper=$port token=${rest#/proxy/} hp=$last_pid
  if [ "$mode" = warm ]; then
    curl -s -o /dev/null "http://127.0.0.1:$helper/warm/$token?url=$(form "$url")"
    sleep 3
  fi
  t=$(curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}' \
    "http://127.0.0.1:$helper/remux/$token?url=$(form "$url")")
  kill "$hp" 2>/dev/null || true
  read -r first total size <<<"$t"
  echo "$(python3 -c "print(round($first*1000), round($total*1000))") $size"
}

printf "%-28s %10s %10s\n" "run" "first ms" "end ms"
for i in $(seq "$runs"); do
  read -r f e <<<"$(direct)"
  printf "%-28s %10s %10s\n" "ffmpeg direct #$i" "$f" "$e"
  read -r f e s <<<"$(route cold)"
  printf "%-28s %10s %10s   (%s MB)\n" "/remux/ cold #$i" "$f" "$e" "$((s / 1048576))"
  read -r f e s <<<"$(route warm)"
  printf "%-28s %10s %10s\n" "/remux/ ends warmed #$i" "$f" "$e"
done
grep -h "^[0-9]* remux:" "$work/home/Library/Logs/Harborview/app.log" 2>/dev/null | cut -d' ' -f2- | tail -n $((2 * runs)) || true
