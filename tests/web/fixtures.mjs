// Media fixtures of the player tests, made by Debian's ffmpeg into a folder that the fake provider serves:
//   vod/index.m3u8     HLS VOD, 20 s, H.264 + AAC, 2 s segments
//   live/u/p/1.ts      MPEG-TS, 60 s, H.264 + AAC (a live channel's address: "/live/" in the path)
//   movie/film.mp4     MP4, 30 s, H.264 + AAC
//   movie/film.mkv     Matroska, 30 s, H.264, audio "en" (AAC, stereo) and "de" (AC-3, 5.1), English SubRip subtitles
//   movie/hevc.mkv     Matroska, 10 s, HEVC with B-frames (its frames are decoded before they are shown) + AAC
//   movie/eac3.mkv     Matroska, 10 s, H.264 + E-AC-3 5.1
//   movie/longer-sound.mkv, movie/longer-sound.mp4   8 s of H.264 and 11 s of AAC: the sound runs on after the picture
// Made once per build folder (a marker file says the set is complete).
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// The subtitle cues of the film: the test looks for "Second cue" between 8 and 12 s.
export const filmCues = [
  [1, 5, 'First cue'],
  [8, 12, 'Second cue'],
  [20, 29, 'Third cue'],
]

function srt() {
  const t = (s) => `00:00:${String(s).padStart(2, '0')},000`
  return filmCues.map(([a, b, text], i) => `${i + 1}\n${t(a)} --> ${t(b)}\n${text}\n`).join('\n')
}

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`)
}

const video = (seconds, size = '320x180') => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`]
const tone = (seconds, freq = 440, layout = 'stereo') => [
  '-f',
  'lavfi',
  '-i',
  `sine=frequency=${freq}:duration=${seconds},aformat=channel_layouts=${layout}`,
]
const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-keyint_min', '25']

export function makeFixtures(dir) {
  const done = join(dir, '.complete-v6')
  if (existsSync(done)) return dir
  for (const sub of ['vod', 'live/u/p', 'movie']) mkdirSync(join(dir, sub), { recursive: true })
  ffmpeg([
    ...video(20),
    ...tone(20),
    ...h264,
    '-c:a',
    'aac',
    '-f',
    'hls',
    '-hls_time',
    '2',
    '-hls_playlist_type',
    'vod',
    '-hls_segment_filename',
    join(dir, 'vod', 'seg%03d.ts'),
    join(dir, 'vod', 'index.m3u8'),
  ])
  ffmpeg([...video(60), ...tone(60), ...h264, '-c:a', 'aac', '-f', 'mpegts', join(dir, 'live/u/p/1.ts')])
  ffmpeg([...video(30), ...tone(30), ...h264, '-c:a', 'aac', '-movflags', '+faststart', join(dir, 'movie/film.mp4')])
  const subs = join(dir, 'film.srt')
  writeFileSync(subs, srt())
  ffmpeg([
    ...video(30),
    ...tone(30, 440),
    ...tone(30, 660, '5.1(side)'),
    '-i',
    subs,
    '-map',
    '0:v',
    '-map',
    '1:a',
    '-map',
    '2:a',
    '-map',
    '3:s',
    ...h264,
    '-c:a:0',
    'aac',
    '-c:a:1',
    'ac3',
    '-c:s',
    'srt',
    '-metadata:s:a:0',
    'language=eng',
    '-metadata:s:a:1',
    'language=ger',
    '-metadata:s:s:0',
    'language=eng',
    join(dir, 'movie/film.mkv'),
  ])
  ffmpeg([
    ...video(10, '320x240'),
    ...tone(10),
    '-c:v',
    'libx265',
    '-preset',
    'ultrafast',
    '-x265-params',
    'log-level=error',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    join(dir, 'movie/hevc.mkv'),
  ])
  ffmpeg([
    ...video(10),
    ...tone(10, 550, '5.1(side)'),
    ...h264,
    '-c:a',
    'eac3',
    '-b:a',
    '256k',
    '-metadata:s:a:0',
    'language=eng',
    join(dir, 'movie/eac3.mkv'),
  ])
  for (const ext of ['mkv', 'mp4'])
    ffmpeg([...video(8), ...tone(11), ...h264, '-c:a', 'aac', join(dir, `movie/longer-sound.${ext}`)])
  writeFileSync(done, '')
  return dir
}
