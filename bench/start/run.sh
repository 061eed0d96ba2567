#!/usr/bin/env bash
# bench/start: the start command's time to the window on a fresh clone. Numbers only; not part of the test run.
#
#   bash bench/start/run.sh [REVISION] [--node-modules]
#
# Clones this repository (committed state only) at REVISION (default HEAD) into /tmp/hv-bench-start, starts a
# private Xvfb, runs `bash scripts/start` there with a private HOME and prints the seconds until the start
# process becomes build/harborview (the exec) and until the page's start line reaches the app log, the CPU time
# spent before the exec (less sensitive to the load than the wall time) and how many lines the start printed. The clone has no build folder; its web packages are installed by the setup
# inside the timed part (npm ci, from the npm cache of the calling user), unless --node-modules installs them
# before. The build uses -j as nproc gives. The load average is printed before and after: the machine is shared.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
rev=HEAD
pre_setup=0
for a in "$@"; do
  case "$a" in
    --node-modules) pre_setup=1 ;;
    *) rev=$a ;;
  esac
done
work=/tmp/hv-bench-start
clone=$work/clone

rm -rf "$work"
mkdir -p "$work/home"
git clone -q "$here" "$clone"
git -C "$clone" checkout -q "$rev"
export npm_config_cache=${npm_config_cache:-$HOME/.npm}
export HOME=$work/home
[ "$pre_setup" = 0 ] || (cd "$clone" && bash scripts/setup >/dev/null)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

echo "revision $(git -C "$clone" log --oneline -1), node_modules before the start: $([ "$pre_setup" = 1 ] && echo yes || echo no)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
app_log=$HOME/Library/Logs/Harborview/app.log
t0=$(now)
SECONDS=0
(cd "$clone" && exec bash scripts/start >"$work/start.out" 2>&1) &
start=$!
pids+=("$start")
t_exec=""
t_page=""
while kill -0 "$start" 2>/dev/null; do
  if [ -z "$t_exec" ] && [ "$(readlink "/proc/$start/exe" 2>/dev/null)" = "$clone/build/harborview" ]; then
    t_exec=$(now)
    # the CPU time of everything the start command ran and waited for (kept across the exec), in clock ticks
    cpu_ticks=$(awk '{ print $16 + $17 }' "/proc/$start/stat")
  fi
  if [ -n "$t_exec" ] && grep -q "page start" "$app_log" 2>/dev/null; then
    t_page=$(now)
    break
  fi
  [ "$SECONDS" -lt 1800 ] || break
  sleep 0.01
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$t_page" ]; then
  echo "the window did not come up; the end of the start command's output:" >&2
  tail -n 20 "$work/start.out" >&2
  exit 1
fi
echo "to the exec of build/harborview: $(secs "$t0" "$t_exec") s"
echo "to the page's start line:        $(secs "$t0" "$t_page") s"
echo "CPU time of the start before the exec: $(awk -v t="$cpu_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t / hz }') s"
echo "lines printed by the start command: $(wc -l <"$work/start.out") ($(grep -c 'Built target' "$work/start.out" || true) \"Built target\")"
