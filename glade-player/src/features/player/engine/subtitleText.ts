// WebVTT text of the subtitle route, read piece by piece: complete blocks become cues, repeats are dropped.

export interface Cue {
  start: number
  end: number
  text: string
}

/** "00:01:02.500" and "01:02.500" are both 62.5 s: each colon-separated field multiplies the total by 60. */
export function cueTime(side: string): number {
  const word = side.trim().split(/\s+/)[0] ?? ''
  if (!word) return NaN
  let total = 0
  for (const field of word.split(':')) total = total * 60 + Number(field)
  return total
}

/** A block's cue, or undefined when it has no time line, bad times or no text. */
export function parseBlock(block: string): Cue | undefined {
  const lines = block.split('\n')
  const at = lines.findIndex((l) => l.includes('-->'))
  if (at < 0) return undefined
  const [a, b] = lines[at].split('-->')
  const start = cueTime(a)
  const end = cueTime(b ?? '')
  const text = lines
    .slice(at + 1)
    .join('\n')
    .trim()
  if (!Number.isFinite(start) || !Number.isFinite(end) || !text) return undefined
  return { start, end, text }
}

/** Collects cues from text arriving in arbitrary pieces. */
export class SubtitleReader {
  private tail = ''
  private seen = new Set<string>()
  readonly cues: Cue[] = []

  /** Forgets the unfinished text (a new answer starts). */
  restart(): void {
    this.tail = ''
  }

  clear(): void {
    this.tail = ''
    this.seen.clear()
    this.cues.length = 0
  }

  /** Adds text; returns the new cues (repeats of cues seen before are skipped). */
  feed(text: string): Cue[] {
    const parts = (this.tail + text.replace(/\r\n/g, '\n')).split(/\n{2,}/)
    this.tail = parts.pop() ?? ''
    const fresh: Cue[] = []
    for (const part of parts) {
      const cue = parseBlock(part)
      if (!cue) continue
      const key = `${cue.start}|${cue.text}`
      if (this.seen.has(key)) continue
      this.seen.add(key)
      this.cues.push(cue)
      fresh.push(cue)
    }
    return fresh
  }
}

/** Adds a cue to a track shifted by the delay (never before 0); an add that fails is skipped. */
export function addCue(track: TextTrack, cue: Cue, delay: number): void {
  try {
    track.addCue(new VTTCue(Math.max(0, cue.start + delay), Math.max(0, cue.end + delay), cue.text))
  } catch {
    // a cue the track refuses is left out
  }
}

export function removeAllCues(track: TextTrack): void {
  const cues = track.cues
  if (!cues) return
  for (let i = cues.length - 1; i >= 0; i--) {
    try {
      track.removeCue(cues[i])
    } catch {
      // already gone
    }
  }
}
