// The product's logo, its wordmark and the loading mark built from the logo.
import type { CSSProperties } from 'react'

const logoUrl = `${import.meta.env.BASE_URL}favicon.svg`

export function LogoMark({
  size = 32,
  className = '',
  style,
}: {
  size?: number
  className?: string
  style?: CSSProperties
}) {
  return (
    <img
      className={className ? `logo-mark ${className}` : 'logo-mark'}
      src={logoUrl}
      width={size}
      height={size}
      alt=""
      draggable={false}
      style={style}
    />
  )
}

export function Wordmark({ size = 22 }: { size?: number }) {
  return (
    <span className="wordmark" style={{ fontSize: size }}>
      <LogoMark size={Math.round(size * 1.45)} />
      <span className="wordmark-text">
        harbor<b>view</b>
      </span>
    </span>
  )
}

/** The clamped, rounded percentage a loading mark shows, or undefined when it is indeterminate. */
export function loadingPercent(pct: number | undefined): number | undefined {
  if (pct === undefined || Number.isNaN(pct)) return undefined
  return Math.min(100, Math.max(0, Math.round(pct)))
}

export function LoadingMark({ pct, label, size = 88 }: { pct?: number; label?: string; size?: number }) {
  const value = loadingPercent(pct)
  const indeterminate = value === undefined
  const shown = value ?? 0
  return (
    <div
      className={indeterminate ? 'loading-mark indeterminate' : 'loading-mark'}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={shown}
      aria-label={label ?? 'Loading'}
    >
      <div className="loading-mark-box" style={{ width: size, height: size, position: 'relative' }}>
        <LogoMark size={size} className="loading-mark-dim" />
        <LogoMark
          size={size}
          className="loading-mark-fill"
          style={{ position: 'absolute', left: 0, top: 0, clipPath: `inset(${100 - shown}% 0 0 0)` }}
        />
      </div>
      <div className="loading-mark-pct">{indeterminate ? '' : `${value}%`}</div>
      {label ? <div className="loading-mark-label">{label}</div> : null}
    </div>
  )
}
