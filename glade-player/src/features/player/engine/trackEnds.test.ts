/// <reference types="node" />
// The track ends of real conversion output: films made by ffmpeg, converted to fragmented MP4 as the helper's ffmpeg
// route converts them.
import { spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import { TrackEnds } from './trackEnds'

const dir = mkdtempSync(join(tmpdir(), 'hv-track-ends-'))
afterAll(() => rmSync(dir, { recursive: true, force: true }))

/** Runs ffmpeg; gives what it wrote to its standard output. */
function ffmpeg(args: string[]): Buffer {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { maxBuffer: 1 << 30 })
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`)
  return r.stdout
}

/** A Matroska film of `picture` seconds of H.264 and `sound` seconds of AAC. */
function film(picture: number, sound: number): string {
  const file = join(dir, `film-${picture}-${sound}.mkv`)
  ffmpeg([
    ...['-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=25:duration=${picture}`],
    ...['-f', 'lavfi', '-i', `sine=frequency=440:duration=${sound}`],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', file],
  ])
  return file
}

/** The film from `start` seconds as fragmented MP4, as the conversion route sends it. */
function converted(file: string, start = 0): Uint8Array {
  return new Uint8Array(
    ffmpeg([
      ...['-ss', String(start), '-copyts', '-start_at_zero', '-i', file, '-map', '0:v:0', '-map', '0:a:0'],
      ...['-c:v', 'copy', '-c:a', 'aac', '-f', 'mp4'],
      ...['-movflags', 'frag_keyframe+empty_moov+default_base_moof+frag_discont', '-use_editlist', '0'],
      ...['-avoid_negative_ts', 'make_non_negative', '-frag_duration', '1000000', 'pipe:1'],
    ]),
  )
}

/** Feeds the bytes in pieces of the given sizes, the last size repeated to the end. */
function feed(ends: TrackEnds, bytes: Uint8Array, sizes: number[]): void {
  for (let at = 0, i = 0; at < bytes.length; i++) {
    const n = sizes[Math.min(i, sizes.length - 1)]
    ends.feed(bytes.subarray(at, at + n))
    at += n
  }
}

describe('TrackEnds', () => {
  const longerSound = converted(film(8, 11))

  it.each([
    ['in pieces of 7,000 bytes', [7000]],
    ['a byte at a time through the first boxes', [...Array(3000).fill(1), 65536]],
    ['whole', [longerSound.length]],
  ])('finds where the longest track ends, fed %s', (_, sizes) => {
    const ends = new TrackEnds()
    feed(ends, longerSound, sizes)
    expect(ends.end).toBeGreaterThan(10.9)
    expect(ends.end).toBeLessThan(11.1)
  })

  it('the picture when it is the longer track', () => {
    const ends = new TrackEnds()
    feed(ends, converted(film(6, 4)), [10000])
    expect(ends.end).toBeGreaterThan(5.9)
    expect(ends.end).toBeLessThan(6.1)
  })

  it('an answer cut short ends where its last whole fragment ends', () => {
    const ends = new TrackEnds()
    feed(ends, longerSound.subarray(0, longerSound.length / 2), [7000])
    expect(ends.end).toBeGreaterThan(1)
    expect(ends.end).toBeLessThan(7)
  })

  it('answers follow one another, each with its initialisation segment', () => {
    const ends = new TrackEnds()
    feed(ends, longerSound.subarray(0, longerSound.length / 3), [7000])
    const cut = ends.end
    ends.answer()
    feed(ends, converted(film(8, 11), Math.floor(cut)), [5000])
    expect(ends.end).toBeGreaterThan(10.9)
  })
})
