// Remote-control navigation: the arrow keys move the keyboard focus to the geometrically best neighbour, Enter
// activates, a back key closes. Components mark what can take focus with data attributes (see markers below); the
// navigation reads those and nothing else.

export type Direction = 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight'

/** The attributes that components set and the navigation reads. */
export const markers = {
  focusId: 'data-focus-id',
  initialFocus: 'data-initial-focus',
  noInitialFocus: 'data-no-initial-focus',
  navSkip: 'data-nav-skip',
  ownKeys: 'data-own-keys',
  navGroup: 'data-nav-group',
} as const

const arrowKeys = new Set<string>(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'])

// The navigation memory: the last element focused outside the rail and outside any modal dialog, and the
// data-focus-id that still finds its item after the list holding it was rebuilt.
let lastContentFocus: HTMLElement | null = null
let lastFocusId = ''

/** The navigation memory, for tests and for the frame's diagnostics. */
export function navigationMemory(): { lastContentFocus: HTMLElement | null; lastFocusId: string } {
  return { lastContentFocus, lastFocusId }
}

export function isShown(el: Element): boolean {
  const r = el.getBoundingClientRect()
  if (r.width === 0 || r.height === 0) return false
  const style = getComputedStyle(el)
  return style.visibility !== 'hidden' && style.display !== 'none'
}

export function inRail(el: Element): boolean {
  return el.closest(`[${markers.navGroup}="rail"]`) !== null
}

export function isEditField(el: Element): boolean {
  const tag = el.tagName
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT'
}

const focusableSelector = [
  'button:not([disabled])',
  'a[href]',
  'input:not([type="hidden" i])',
  'select',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

type Scope = Element | Document

/** The scope's focusable elements in document order: no data-nav-skip, only those shown. */
export function focusables(scope: Scope = document): HTMLElement[] {
  const out: HTMLElement[] = []
  for (const el of Array.from(scope.querySelectorAll<HTMLElement>(focusableSelector))) {
    if (el.hasAttribute(markers.navSkip)) continue
    if (!isShown(el)) continue
    out.push(el)
  }
  return out
}

interface Box {
  left: number
  right: number
  top: number
  bottom: number
}

/** What findNeighbour needs of an element: its box and the containment test. */
export interface Placed {
  getBoundingClientRect(): Box
  contains(other: Placed | Node | null): boolean
}

export interface EdgeMetrics {
  forward: number
  cross: number
  centerFwd: number
  side: number
}

export function edgeMetrics(direction: Direction, e: Box, t: Box): EdgeMetrics {
  const ecx = (e.left + e.right) / 2
  const ecy = (e.top + e.bottom) / 2
  const tcx = (t.left + t.right) / 2
  const tcy = (t.top + t.bottom) / 2
  switch (direction) {
    case 'ArrowRight':
      return {
        forward: t.left - e.right,
        cross: Math.max(e.top, t.top) - Math.min(e.bottom, t.bottom),
        centerFwd: tcx - ecx,
        side: Math.abs(tcy - ecy),
      }
    case 'ArrowLeft':
      return {
        forward: e.left - t.right,
        cross: Math.max(e.top, t.top) - Math.min(e.bottom, t.bottom),
        centerFwd: ecx - tcx,
        side: Math.abs(tcy - ecy),
      }
    case 'ArrowDown':
      return {
        forward: t.top - e.bottom,
        cross: Math.max(e.left, t.left) - Math.min(e.right, t.right),
        centerFwd: tcy - ecy,
        side: Math.abs(tcx - ecx),
      }
    case 'ArrowUp':
      return {
        forward: e.top - t.bottom,
        cross: Math.max(e.left, t.left) - Math.min(e.right, t.right),
        centerFwd: ecy - tcy,
        side: Math.abs(tcx - ecx),
      }
  }
}

/** The best candidate in the direction, or undefined: an overlapping row first, then a 45-degree cone, then
 * (up and down only) anything further along. */
export function findNeighbour<T extends Placed>(direction: Direction, current: T, candidates: T[]): T | undefined {
  const passes = direction === 'ArrowUp' || direction === 'ArrowDown' ? [1, 2, 3] : [1, 2]
  const e = current.getBoundingClientRect()
  for (const pass of passes) {
    let best: T | undefined
    let bestScore = Infinity
    for (const c of candidates) {
      if (c === current || c.contains(current as unknown as Node) || current.contains(c as unknown as Node)) continue
      const m = edgeMetrics(direction, e, c.getBoundingClientRect())
      if (m.centerFwd <= 1) continue
      const f = Math.max(0, m.forward)
      let score: number
      if (pass === 1) {
        if (m.cross > 4) continue
        score = f + 0.3 * m.side
      } else if (pass === 2) {
        if (m.side > Math.max(m.centerFwd, 1)) continue
        score = f + 2 * m.side
      } else {
        if (m.forward < -2) continue
        score = 4 * f + 0.5 * m.side
      }
      if (score < bestScore) {
        bestScore = score
        best = c
      }
    }
    if (best) return best
  }
  return undefined
}

function usable(el: Element | null | undefined, scope: Scope): el is HTMLElement {
  if (!el || !el.isConnected) return false
  if (scope !== document && !(scope as Element).contains(el)) return false
  return isShown(el)
}

/** The first element in the scope whose attribute `name` is `value`. */
export function attributeMatch(scope: Scope, name: string, value: string): HTMLElement | undefined {
  // The value can hold provider text (group names): compare it, never build a selector from it.
  for (const el of Array.from(scope.querySelectorAll<HTMLElement>(`[${name}]`))) {
    if (el.getAttribute(name) === value) return el
  }
  return undefined
}

/** The element that should receive focus first in the scope. */
export function initialFocus(scope: Scope = document): HTMLElement | undefined {
  if (usable(lastContentFocus, scope) && !isEditField(lastContentFocus)) return lastContentFocus
  if (lastFocusId) {
    const el = attributeMatch(scope, markers.focusId, lastFocusId)
    if (usable(el, scope)) return el
  }
  const marked = scope.querySelector<HTMLElement>(`[${markers.initialFocus}]`)
  if (usable(marked, scope)) return marked
  const all = focusables(scope)
  const open = all.filter((el) => !el.closest(`[${markers.noInitialFocus}]`))
  return open.find((el) => !inRail(el) && !isEditField(el)) ?? open.find((el) => !inRail(el)) ?? open[0] ?? all[0]
}

/** Focuses without scrolling, then brings the element into view with the least movement. */
export function focusAndReveal(el: HTMLElement): void {
  el.focus({ preventScroll: true })
  el.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })
}

function focusedElement(): HTMLElement | null {
  const a = document.activeElement
  return a instanceof HTMLElement && a !== document.body ? a : null
}

/** Moves the focus in a direction inside the scope; true when it moved. */
export function moveFocus(direction: Direction, scope: Scope = document): boolean {
  const current = focusedElement()
  const all = focusables(scope)
  if (!current || !all.includes(current)) {
    const first = initialFocus(scope)
    if (first) focusAndReveal(first)
    return !!first
  }
  if (inRail(current)) {
    if (direction === 'ArrowRight') {
      const back =
        lastContentFocus && lastContentFocus.isConnected && isShown(lastContentFocus)
          ? lastContentFocus
          : initialFocus(scope)
      if (back) focusAndReveal(back)
      return !!back
    }
    const next = findNeighbour(
      direction,
      current,
      all.filter((el) => inRail(el)),
    )
    if (next) focusAndReveal(next)
    return !!next
  }
  const next = findNeighbour(
    direction,
    current,
    all.filter((el) => !inRail(el)),
  )
  if (next) {
    focusAndReveal(next)
    return true
  }
  if (direction === 'ArrowLeft') {
    const rail = all.filter((el) => inRail(el))
    const target = rail.find((el) => el.getAttribute('aria-current') === 'page') ?? rail[0]
    if (target && isShown(target)) {
      lastContentFocus = current
      focusAndReveal(target)
      return true
    }
  }
  return false
}

/** True for the back keys of browsers and remotes. */
export function isBackKey(event: Pick<KeyboardEvent, 'key' | 'keyCode'>): boolean {
  const k = event.key
  return (
    k === 'Escape' ||
    k === 'GoBack' ||
    k === 'BrowserBack' ||
    k === 'Back' ||
    event.keyCode === 10009 ||
    event.keyCode === 461
  )
}

function openDialog(): HTMLElement | null {
  return document.querySelector<HTMLElement>('[aria-modal="true"]')
}

/** On the next animation frame, when nothing has focus, focuses the first element of the open dialog or page. */
export function restoreFocus(): void {
  requestAnimationFrame(() => {
    const a = focusedElement()
    if (a && a.isConnected) return
    const dialog = openDialog()
    const el = initialFocus(dialog ?? document)
    el?.focus({ preventScroll: true })
  })
}

function onFocusIn(event: FocusEvent): void {
  const el = event.target
  if (!(el instanceof HTMLElement)) return
  if (el.closest('[aria-modal="true"]') || inRail(el)) return
  lastContentFocus = el
  const marked = el.closest(`[${markers.focusId}]`)
  if (marked) lastFocusId = marked.getAttribute(markers.focusId) ?? ''
}

function onKeyDown(event: KeyboardEvent): void {
  const dialog = openDialog()
  const target = event.target instanceof Element ? event.target : null
  if (dialog?.hasAttribute(markers.ownKeys) || target?.closest(`[${markers.ownKeys}]`)) return
  const scope: Scope = dialog ?? document
  if (target && isEditField(target)) {
    if (isBackKey(event)) {
      event.preventDefault()
      event.stopPropagation()
      const from = target as HTMLElement
      const candidates = focusables(scope).filter((el) => el !== from)
      const next =
        findNeighbour(
          'ArrowDown',
          from,
          candidates.filter((el) => !inRail(el)),
        ) ??
        findNeighbour(
          'ArrowUp',
          from,
          candidates.filter((el) => !inRail(el)),
        )
      if (next) focusAndReveal(next)
      else from.blur()
      return
    }
    if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') return
    if (target.tagName === 'SELECT') return
    if (target.tagName === 'INPUT' && (target as HTMLInputElement).type === 'range') return
  }
  if (!arrowKeys.has(event.key)) return
  if (moveFocus(event.key as Direction, scope)) event.preventDefault()
}

/** Registers the page-wide focus and key listeners; returns their remover. */
export function installRemoteNavigation(): () => void {
  document.addEventListener('focusin', onFocusIn)
  window.addEventListener('keydown', onKeyDown)
  return () => {
    document.removeEventListener('focusin', onFocusIn)
    window.removeEventListener('keydown', onKeyDown)
  }
}

/** Marks the root with "free-scroll" while the user scrolls with a pointer, until the next arrow key. */
export function installFreeScrollMarker(): () => void {
  const on = () => document.documentElement.classList.add('free-scroll')
  const off = (e: KeyboardEvent) => {
    if (e.key.startsWith('Arrow')) document.documentElement.classList.remove('free-scroll')
  }
  window.addEventListener('wheel', on, { passive: true })
  window.addEventListener('touchmove', on, { passive: true })
  window.addEventListener('keydown', off)
  return () => {
    window.removeEventListener('wheel', on)
    window.removeEventListener('touchmove', on)
    window.removeEventListener('keydown', off)
  }
}
