// Small shared pieces: the favourite button, the progress bar, the empty state and a group's flag.
import type { MouseEvent } from 'react'
import { countryOfGroup } from '../catalogue/names'
import { flagOf } from './flags'
import { Icon } from './Icon'

export function FavButton({ on, onClick }: { on: boolean; onClick: () => void }) {
  const label = on ? 'Remove from favorites' : 'Add to favorites'
  return (
    <button
      type="button"
      className={on ? 'fav on' : 'fav'}
      aria-label={label}
      title={label}
      aria-pressed={on}
      onClick={(e: MouseEvent) => {
        e.stopPropagation()
        onClick()
      }}
    >
      <Icon name="star" size={18} fill={on} />
    </button>
  )
}

export function ProgressBar({ pct }: { pct: number }) {
  return (
    <div className="progress" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div style={{ width: `${pct}%` }} />
    </div>
  )
}

export function EmptyState({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="empty">
      <p className="empty-title">{title}</p>
      {hint ? <p className="muted">{hint}</p> : null}
    </div>
  )
}

export function GroupFlag({ name, prefix, icon = 'tv' }: { name: string; prefix?: string; icon?: string }) {
  const flag = flagOf(countryOfGroup(name, prefix))
  if (flag) {
    return (
      <span className="lv-flag has-flag" aria-hidden="true">
        <img src={flag} alt="" />
      </span>
    )
  }
  return (
    <span className="lv-flag none" aria-hidden="true">
      <Icon name={icon} size={15} />
    </span>
  )
}
