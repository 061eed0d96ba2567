// Logos and posters, with generated art when there is no picture or it fails to load.
import { useState } from 'react'
import { nameInitials } from '../catalogue/names'
import { Icon } from './Icon'

/** The movie database's image host (a setting of the build). */
export const movieImageHost: string = import.meta.env.VITE_MOVIE_IMAGE_HOST ?? 'image.tmdb.org'

const sizeLadder = [92, 154, 185, 342, 500, 780]

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

/** The address, asking a movie-database image for the smallest adequate size of the ladder. */
export function posterUrl(url: string, width: number, host: string = movieImageHost): string {
  if (!url) return url
  const re = new RegExp(`^(https?://${escapeRe(host)}/t/p/)(original|w\\d+|w\\d+_and_h\\d+_[a-z0-9]+)(/.*)$`, 'i')
  const m = re.exec(url)
  if (!m) return url
  const target = sizeLadder.find((s) => s >= width) ?? 780
  const plain = /^w(\d+)$/i.exec(m[2])
  if (plain && Number(plain[1]) <= target) return url
  return `${m[1]}w${target}${m[3]}`
}

const hues = [212, 218, 224, 230, 236, 242, 248, 254]

/** A background of two gradients and an accent colour derived from the name. */
export function nameArt(name: string): { background: string; accent: string } {
  let hash = 0
  for (const ch of name) hash = (Math.imul(hash, 31) + ch.charCodeAt(0)) >>> 0
  const a = hues[hash % 8]
  const b = hues[(hash >>> 3) % 8]
  return {
    background: `radial-gradient(120% 90% at 20% 10%, hsl(${a} 16% 30% / .9), transparent 62%), linear-gradient(160deg, hsl(${b} 14% 22%), hsl(${a} 16% 13%))`,
    accent: `hsl(${a} 22% 78%)`,
  }
}

type Kind = 'logo' | 'poster'

export function Thumb({
  item,
  kind = 'logo',
  label = true,
}: {
  item: { name: string; logo?: string }
  kind?: Kind
  label?: boolean
}) {
  // 0: the sized address, 1: the address as given, 2: generated art.
  const [step, setStep] = useState(0)
  const [failedFor, setFailedFor] = useState(item.logo)
  let stage = step
  if (failedFor !== item.logo) {
    setFailedFor(item.logo)
    setStep(0)
    stage = 0
  }
  const logo = item.logo ?? ''
  const sized = logo ? posterUrl(logo, kind === 'logo' ? 185 : 342) : ''
  if (logo && stage < 2) {
    const src = stage === 0 ? sized : logo
    return (
      <img
        className={`thumb ${kind}`}
        src={src}
        alt=""
        loading="lazy"
        decoding="async"
        onError={() => setStep(stage === 0 && sized !== logo ? 1 : 2)}
      />
    )
  }
  const art = nameArt(item.name)
  const initials = nameInitials(item.name)
  let inner
  if (kind === 'logo') {
    inner = initials ? <span style={{ color: art.accent }}>{initials}</span> : <Icon name="tv" size={20} />
  } else if (label) {
    inner = <span className="art-title">{item.name}</span>
  } else {
    inner = initials ? (
      <span className="art-initial" style={{ color: art.accent }}>
        {initials}
      </span>
    ) : (
      <Icon name="film" size={44} />
    )
  }
  return (
    <div className={`thumb ${kind} art`} style={{ background: art.background }} aria-hidden="true">
      {inner}
    </div>
  )
}
