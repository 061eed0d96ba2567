#!/usr/bin/env bash
# Generates the media fixtures of the reader tests into DIR (once; concurrent callers wait for the first).
# Every file is a few seconds of 160x120 test picture and tones, so the whole set takes a few seconds.
set -euo pipefail
dir=$1
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
[ -f "$dir/.done" ] && exit 0
cd "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

cat > subs.srt <<'SRT'
1
00:00:00,500 --> 00:00:01,200
Hello

2
00:00:01,500 --> 00:00:02,600
Second line
with two rows

3
00:00:03,000 --> 00:00:03,500
Third
SRT

V="-f lavfi -i testsrc=s=160x120:r=25:d=4"
A="-f lavfi -i sine=f=440:d=4:r=48000"
X264="-c:v libx264 -preset ultrafast -g 25 -bf 2 -pix_fmt yuv420p"

# Matroska: H.264 + AAC + SRT, Cues at the end behind the SeekHead (ffmpeg's habit).
ff $V $A -i subs.srt -map 0 -map 1 -map 2 $X264 -c:a aac -b:a 48k -c:s srt -metadata:s:a:0 language=ger mkv_h264_aac_srt.mkv
# Cues in front: room reserved at the start.
ff $V $A -map 0 -map 1 $X264 -c:a aac -b:a 48k -reserve_index_space 4096 mkv_cues_first.mkv
# Written to a pipe: unknown sizes, no Cues.
ff $V $A -map 0 -map 1 $X264 -c:a aac -b:a 48k -f matroska pipe:1 > mkv_piped.mkv
# WebM: VP9 + Opus.
ff $V $A -map 0 -map 1 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25 -b:v 100k -c:a libopus -b:a 32k webm_vp9_opus.webm
# HEVC with many audio codecs and an ASS subtitle.
ff $V $A -i subs.srt -map 0 -map 1 -map 1 -map 1 -map 1 -map 2 \
  -c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=25 -pix_fmt yuv420p \
  -c:a:0 ac3 -b:a:0 96k -c:a:1 eac3 -b:a:1 96k -c:a:2 libmp3lame -b:a:2 64k -c:a:3 flac -c:s ass mkv_hevc_audio.mkv
# mkvmerge's habits: lacing of audio and default flags.
mkvmerge -q -o mkvmerge_laced.mkv mkv_hevc_audio.mkv
mkvmerge -q -o mkvmerge_h264.mkv mkv_h264_aac_srt.mkv

# MP4 and MOV.
ff $V $A -map 0 -map 1 $X264 -c:a aac -b:a 48k mp4_moov_last.mp4
ff $V $A -i subs.srt -map 0 -map 1 -map 2 $X264 -c:a aac -b:a 48k -c:s mov_text -movflags +faststart mp4_moov_first_text.mp4
ff $V $A -map 0 -map 1 -map 1 -map 1 -c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=25 \
  -pix_fmt yuv420p -tag:v hvc1 -c:a:0 ac3 -c:a:1 eac3 -c:a:2 libmp3lame -b:a:2 64k mp4_hevc_audio.mp4
# QuickTime files (AAC there sits in a "wave" box the reader does not enter: AC-3 instead).
ff $V $A -map 0 -map 1 $X264 -c:a ac3 -b:a 96k -movflags +faststart mov_edit.mov
# An edit list with an empty edit: audio starting 1 s late.
ff $V -itsoffset 1 $A -map 0 -map 1 $X264 -c:a ac3 -b:a 96k mov_delayed_audio.mov

touch .done
