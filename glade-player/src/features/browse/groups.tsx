// The group column and the group pills of the Live TV, Movies and Series screens.
import { memo, useCallback, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react'
import { groupName, type GroupEntry, type GroupSections } from '../../catalogue/names'
import { GroupFlag, Icon } from '../../ui'
import { formatCount } from './derived'
import { countOf, type CountLookup } from './types'

export interface GroupColumnProps {
  /** `groupSections` of the categories. */
  groups: GroupSections
  /** Group id to its number of entries; without it no counts are shown. */
  counts?: CountLookup
  /** The total shown on the "all" entry. */
  total?: number
  /** The selected group id or "all". */
  selected: string
  onChange: (id: string) => void
  allLabel?: string
  allIcon?: string
  unit?: string
}

/** Whether more than 4 px of an element's content lie below its visible part, re-read on scroll and resize. */
function useMoreBelow(ref: { current: HTMLElement | null }, deps: unknown[]): boolean {
  const [more, setMore] = useState(false)
  const read = useCallback(() => {
    const el = ref.current
    if (el) setMore(el.scrollHeight - el.scrollTop - el.clientHeight > 4)
  }, [ref])
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(read, deps)
  useLayoutEffect(() => {
    const el = ref.current
    if (!el) return
    el.addEventListener('scroll', read, { passive: true })
    const resize = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(read) : undefined
    resize?.observe(el)
    return () => {
      el.removeEventListener('scroll', read)
      resize?.disconnect()
    }
  }, [ref, read])
  return more
}

/** ArrowRight in the group column: straight to the channel row whose middle is nearest the focused group's. */
export function groupsArrowRight(e: KeyboardEvent<HTMLElement>): void {
  if (e.key !== 'ArrowRight') return
  const from = e.target instanceof Element ? e.target : null
  const screen = e.currentTarget.parentElement
  if (!from || !screen) return
  const rows = screen.querySelectorAll<HTMLElement>('.lv-rows .lv-ch')
  if (rows.length === 0) return
  const box = from.getBoundingClientRect()
  const centre = box.top + box.height / 2
  let best: HTMLElement | undefined
  let bestDist = Infinity
  for (const row of rows) {
    const r = row.getBoundingClientRect()
    const dist = Math.abs(r.top + r.height / 2 - centre)
    if (dist > bestDist) break
    best = row
    bestDist = dist
  }
  if (!best) return
  e.preventDefault()
  e.stopPropagation()
  best.focus({ preventScroll: true })
  best.scrollIntoView?.({ block: 'nearest' })
}

function unitFor(count: number, unit: string): string {
  return count === 1 && unit.endsWith('s') ? unit.slice(0, -1) : unit
}

function GroupButton({
  entry,
  active,
  count,
  unit,
  chip,
  onChange,
}: {
  entry: GroupEntry
  active: boolean
  count?: number
  unit: string
  chip: boolean
  onChange: (id: string) => void
}) {
  return (
    <button
      type="button"
      className={active ? 'lv-group active' : 'lv-group'}
      aria-current={active ? 'true' : undefined}
      title={entry.raw}
      data-focus-id={`grp:${entry.id}`}
      onClick={() => onChange(entry.id)}
    >
      <GroupFlag name={entry.name} prefix={entry.prefix} />
      <span className="lv-gn">{entry.name}</span>
      {chip && entry.prefix ? <span className="chip">{entry.prefix}</span> : null}
      {count !== undefined ? (
        <span className="lv-gc">
          {formatCount(count)} {unitFor(count, unit)}
        </span>
      ) : null}
    </button>
  )
}

export const GroupColumn = memo(function GroupColumn({
  groups,
  counts,
  total,
  selected,
  onChange,
  allLabel = 'All channels',
  allIcon = 'tv',
  unit = 'channels',
}: GroupColumnProps) {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set())
  const scrollRef = useRef<HTMLDivElement | null>(null)
  const scrolledBefore = useRef(false)
  const more = useMoreBelow(scrollRef, [groups, collapsed])

  useLayoutEffect(() => {
    const area = scrollRef.current
    if (!area) return
    const buttons = Array.from(area.querySelectorAll<HTMLElement>('.lv-group'))
    const at = Math.max(
      0,
      buttons.findIndex((b) => b.classList.contains('active')),
    )
    buttons.forEach((b, i) => b.setAttribute('data-dist', String(Math.min(4, Math.abs(i - at)))))
    const active = buttons[at]
    if (!active) return
    const a = area.getBoundingClientRect()
    const r = active.getBoundingClientRect()
    const top = area.scrollTop + (r.top - a.top) - (area.clientHeight - r.height) / 2
    const behavior = scrolledBefore.current ? 'smooth' : 'auto'
    scrolledBefore.current = true
    if (typeof area.scrollTo === 'function') area.scrollTo({ top: Math.max(0, top), behavior })
  }, [selected, groups, collapsed])

  const toggle = (prefix: string) =>
    setCollapsed((old) => {
      const next = new Set(old)
      if (next.has(prefix)) next.delete(prefix)
      else next.add(prefix)
      return next
    })

  const countFor = (id: string) => (counts ? countOf(counts, id) : undefined)
  const allActive = selected === 'all'
  return (
    <nav className="lv-groups glass" aria-label="Channel groups" onKeyDown={groupsArrowRight}>
      <div className={more ? 'lv-scroll more' : 'lv-scroll'} ref={scrollRef}>
        <div className="lv-gtitle">
          Groups <span className="n">{formatCount(groups.entries.length)}</span>
        </div>
        <button
          type="button"
          className={allActive ? 'lv-group active' : 'lv-group'}
          aria-current={allActive ? 'true' : undefined}
          data-focus-id="grp:all"
          onClick={() => onChange('all')}
        >
          <span className="lv-flag all" aria-hidden="true">
            <Icon name={allIcon} size={16} />
          </span>
          <span className="lv-gn">{allLabel}</span>
          {total !== undefined ? (
            <span className="lv-gc">
              {formatCount(total)} {unit}
            </span>
          ) : null}
        </button>
        {groups.loose.map((e) => (
          <GroupButton
            key={e.id}
            entry={e}
            active={e.id === selected}
            count={countFor(e.id)}
            unit={unit}
            chip
            onChange={onChange}
          />
        ))}
        {groups.sections.map((s) => {
          const shut = collapsed.has(s.prefix)
          const shown = shut ? s.items.filter((e) => e.id === selected) : s.items
          return (
            <div role="group" aria-label={`${s.prefix} groups`} key={s.prefix}>
              <button
                type="button"
                className="lv-gsec"
                aria-expanded={!shut}
                data-focus-id={`gsec:${s.prefix}`}
                onClick={() => toggle(s.prefix)}
              >
                <b>{s.prefix}</b>
                <span className="rule" aria-hidden="true" />
                <Icon name="down" size={16} />
                <span className="n">{formatCount(s.items.length)}</span>
              </button>
              {shown.map((e) => (
                <GroupButton
                  key={e.id}
                  entry={e}
                  active={e.id === selected}
                  count={countFor(e.id)}
                  unit={unit}
                  chip={false}
                  onChange={onChange}
                />
              ))}
            </div>
          )
        })}
      </div>
    </nav>
  )
})

export interface GroupPillsProps {
  categories: readonly { id: string; name: string }[]
  selected: string
  onChange: (id: string) => void
}

export function GroupPills({ categories, selected, onChange }: GroupPillsProps) {
  if (categories.length === 0) return null
  const names = categories.map((c) => groupName(c.name))
  const prefixes = new Set(names.map((g) => g.prefix ?? ''))
  const showPrefix = prefixes.size > 1
  const pill = (id: string, label: string, pre: string | undefined, title: string | undefined) => {
    const active = id === selected
    return (
      <button
        type="button"
        role="tab"
        key={id}
        className={active ? 'pill active' : 'pill'}
        aria-selected={active}
        title={title}
        onClick={() => onChange(id)}
      >
        {pre ? <span className="pill-pre">{pre}</span> : null}
        {label}
      </button>
    )
  }
  return (
    <div role="tablist" className="pills" aria-label="Groups">
      {pill('all', 'All', undefined, undefined)}
      {categories.map((c, i) => {
        const g = names[i]
        const title = c.name !== g.name || g.name.length > 24 ? c.name : undefined
        return pill(c.id, g.name, showPrefix ? g.prefix : undefined, title)
      })}
    </div>
  )
}
