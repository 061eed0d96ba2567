// Where the media of a converted stream ends, read from its fragmented-MP4 boxes as the bytes go by. A media source
// tells where all of its tracks have data (the buffered range), and only once its stream is ended where the longest
// one ends; a film's sound often runs on after its picture, and the duration the route sends is the longer track's.

const maxGathered = 16 * 1024 * 1024 // a moov or moof larger than this is not read (real ones are kilobytes)

function boxType(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7])
}

/** Calls `each` (type, payload start, end) for every box in [start, end), stopping at a broken size. */
function boxes(view: DataView, start: number, end: number, each: (type: string, at: number, end: number) => void) {
  const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength)
  for (let at = start; at + 8 <= end;) {
    const size = view.getUint32(at)
    if (size < 8 || at + size > end) return
    each(boxType(bytes, at), at + 8, at + size)
    at += size
  }
}

/** The latest end, in seconds, of any track in the fragments fed so far. */
export class TrackEnds {
  private head = new Uint8Array(0) // a box header being read, or a whole moov or moof being gathered
  private want = 8 // bytes that `head` must hold before it is read
  private gathering = false // `head` gathers a whole moov or moof
  private skip = 0 // bytes of a box that is not read, still to pass over
  private scales = new Map<number, number>() // track id: timescale
  private trexDurations = new Map<number, number>() // track id: default sample duration
  private latest = 0

  /** Seconds at which the longest track's media ends (0 before any fragment). */
  get end(): number {
    return this.latest
  }

  /** A new answer begins: its bytes start at a box, with the initialisation segment. */
  answer(): void {
    this.head = new Uint8Array(0)
    this.want = 8
    this.gathering = false
    this.skip = 0
  }

  feed(bytes: Uint8Array): void {
    let i = 0
    while (i < bytes.length) {
      if (this.skip === Infinity) return // a box that runs to the end of the answer
      if (this.skip > 0) {
        const n = Math.min(this.skip, bytes.length - i)
        this.skip -= n
        i += n
        continue
      }
      const n = Math.min(this.want - this.head.length, bytes.length - i)
      const grown = new Uint8Array(this.head.length + n)
      grown.set(this.head)
      grown.set(bytes.subarray(i, i + n), this.head.length)
      this.head = grown
      i += n
      if (this.head.length < this.want) return
      if (this.gathering) this.read()
      else this.header()
    }
  }

  private header(): void {
    const view = new DataView(this.head.buffer)
    const size32 = view.getUint32(0)
    if (size32 === 1 && this.head.length === 8) {
      this.want = 16 // a 64-bit size follows
      return
    }
    const size = size32 === 1 ? Number(view.getBigUint64(8)) : size32 === 0 ? Infinity : size32
    const kind = boxType(this.head, 0)
    if (size < this.head.length) {
      this.skip = Infinity // not a box: nothing more of this answer is read
    } else if ((kind === 'moov' || kind === 'moof') && size <= maxGathered) {
      this.gathering = true
      this.want = size
      return
    } else {
      this.skip = size - this.head.length
    }
    this.head = new Uint8Array(0)
    this.want = 8
  }

  private read(): void {
    const view = new DataView(this.head.buffer)
    if (boxType(this.head, 0) === 'moov') this.readMoov(view)
    else this.readMoof(view)
    this.head = new Uint8Array(0)
    this.want = 8
    this.gathering = false
  }

  private readMoov(view: DataView): void {
    boxes(view, 8, view.byteLength, (kind, at, end) => {
      if (kind === 'trak') {
        let id = -1
        let scale = 0
        boxes(view, at, end, (k, a, e) => {
          if (k === 'tkhd') id = view.getUint32(a + (view.getUint8(a) === 1 ? 20 : 12))
          if (k === 'mdia')
            boxes(view, a, e, (k2, a2) => {
              if (k2 === 'mdhd') scale = view.getUint32(a2 + (view.getUint8(a2) === 1 ? 20 : 12))
            })
        })
        if (id >= 0 && scale > 0) this.scales.set(id, scale)
      } else if (kind === 'mvex') {
        boxes(view, at, end, (k, a) => {
          if (k === 'trex') this.trexDurations.set(view.getUint32(a + 4), view.getUint32(a + 12))
        })
      }
    })
  }

  private readMoof(view: DataView): void {
    boxes(view, 8, view.byteLength, (kind, at, end) => {
      if (kind !== 'traf') return
      let id = -1
      let sampleDuration = 0
      let base: number | undefined
      let total = 0
      boxes(view, at, end, (k, a) => {
        const flags = view.getUint32(a) & 0xffffff
        if (k === 'tfhd') {
          id = view.getUint32(a + 4)
          sampleDuration = this.trexDurations.get(id) ?? 0
          if (flags & 0x08) {
            const offset = 8 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0)
            sampleDuration = view.getUint32(a + offset)
          }
        } else if (k === 'tfdt') {
          base = view.getUint8(a) === 1 ? Number(view.getBigUint64(a + 4)) : view.getUint32(a + 4)
        } else if (k === 'trun') {
          const count = view.getUint32(a + 4)
          if (!(flags & 0x100)) {
            total += count * sampleDuration
            return
          }
          // per sample: duration, then size, flags and composition offset when present
          const stride = 4 * (1 + (flags & 0x200 ? 1 : 0) + (flags & 0x400 ? 1 : 0) + (flags & 0x800 ? 1 : 0))
          let p = a + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0)
          for (let s = 0; s < count && p + 4 <= view.byteLength; s++, p += stride) total += view.getUint32(p)
        }
      })
      const scale = this.scales.get(id)
      if (base !== undefined && scale) this.latest = Math.max(this.latest, (base + total) / scale)
    })
  }
}
