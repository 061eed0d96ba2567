// A windowed list: renders only a stretch of a long list (channels, posters), padding the rest with the measured
// row pitch so the page's scrollbar stays proportional to the whole list.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react'

export const windowSize = 120
export const halfWindow = 60
export const selectionThreshold = 300
export const slack = 25
export const lookAheadPx = 1500

export interface Span {
  from: number
  to: number
}

/** The window that a list of `length` rows starts with for a selection (-1: none). */
export function windowFor(length: number, selection: number): Span {
  const from = selection > selectionThreshold ? Math.max(0, Math.min(selection - halfWindow, length - windowSize)) : 0
  const to = Math.min(length, Math.max(from + windowSize, selection + halfWindow + 1))
  return { from, to }
}

/** True when the new list is the old one with at most one entry inserted or removed at the window's start. */
export function sameList<T>(old: readonly T[], next: readonly T[], w: Span): boolean {
  if (old.length === 0 || next.length === 0) return false
  const d = next.length - old.length
  if (d === 0) return old[w.from] === next[w.from] && old[w.to - 1] === next[w.to - 1]
  if (Math.abs(d) !== 1) return false
  return (
    next[w.from] === old[w.from] ||
    (w.from + 1 < old.length && next[w.from] === old[w.from + 1]) ||
    (w.from + 1 < next.length && next[w.from + 1] === old[w.from])
  )
}

export type Intent = '' | 'list' | 'hidden'

/** The window and scroll intent for a render that brings a new list or selection (null: nothing changes). */
export function adjustWindow<T>(
  old: readonly T[],
  oldSelection: number,
  next: readonly T[],
  selection: number,
  w: Span,
): { span: Span; intent?: Intent } | null {
  const length = next.length
  if (next !== old) {
    if (!sameList(old, next, w)) return { span: windowFor(length, selection), intent: 'list' }
    if (length !== old.length) {
      return {
        span: {
          from: Math.max(0, Math.min(w.from, length - 1)),
          to: w.to === old.length ? length : Math.min(length, w.to),
        },
      }
    }
  }
  if (selection !== oldSelection || next !== old) {
    if (selection >= 0) {
      const need = Math.min(length, selection + halfWindow + 1)
      if (selection < w.from || need > w.to) {
        if (selection >= w.from - windowSize && need <= w.to + windowSize) {
          return {
            span: {
              from: Math.min(w.from, Math.max(0, selection - halfWindow)),
              to: Math.max(w.to, need),
            },
          }
        }
        return { span: windowFor(length, selection), intent: 'hidden' }
      }
    }
  }
  return null
}

/**
 * The window after a scroll: O is the first row at the top of the viewport, P the rows per screen. A far jump
 * re-centres the window; near its edges it grows by a window on that side. The window stays bounded: the side
 * away from the viewport is trimmed so that it never holds more than the viewport's rows plus two windows.
 */
export function scrollWindow(w: Span, length: number, O: number, P: number): { span: Span; jumped: boolean } | null {
  if (O + P < w.from - slack || O > w.to + slack) {
    const from = Math.max(0, Math.min(O - halfWindow, length - windowSize))
    return { span: { from, to: Math.min(length, Math.max(from + windowSize, O + P + halfWindow)) }, jumped: true }
  }
  let { from, to } = w
  if (from > 0 && O < from + slack) {
    from = Math.max(0, Math.min(from - windowSize, O - halfWindow))
  } else if (to < length && O + P > to - slack) {
    to = Math.min(length, Math.max(to + windowSize, O + P + halfWindow))
  } else {
    return null
  }
  return { span: bounded({ from, to }, length, O, P), jumped: false }
}

/** Trims the side of the window away from the viewport to at most one window beyond it. */
export function bounded(w: Span, length: number, O: number, P: number): Span {
  const lo = Math.max(0, O - windowSize)
  const hi = Math.min(length, O + P + windowSize)
  return { from: Math.max(w.from, Math.min(lo, w.to)), to: Math.min(w.to, Math.max(hi, w.from)) }
}

export interface WindowedList<T> {
  visible: readonly T[]
  from: number
  listRef: RefObject<HTMLElement | null>
  endRef: (el: HTMLElement | null) => void
  more: boolean
}

interface State<T> {
  list: readonly T[]
  selection: number
  span: Span
  intent: Intent
  intentSeq: number // counts the intents set, so that each is carried out once
}

function editing(): boolean {
  const a = document.activeElement
  return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT')
}

/** The window that a list starts with when it must hold its rows from the first through `reach` (a grid whose
 * rows are not one item each, come back to an item far down): those rows and half a window beyond. */
export function windowThrough(length: number, reach: number): Span {
  return { from: 0, to: Math.min(length, Math.max(windowSize, reach + halfWindow + 1)) }
}

/** Where the viewport is over a list: O its first row at the top, P the rows per screen. */
interface View {
  O: number
  P: number
}

/** The state with its window one window longer at the end (the same state at the list's end), and bounded around
 * the view when the rows' pitch is known. */
function grownAtEnd<T>(s: State<T>, view: View | null): State<T> {
  const n = s.list.length
  if (s.span.to >= n) return s
  const span = { from: s.span.from, to: Math.min(n, s.span.to + windowSize) }
  return { ...s, span: view ? bounded(span, n, view.O, view.P) : span }
}

/** `reach` (read once, when the list is made): an item that the list starts with drawn, with all before it. */
export function useWindowedList<T>(list: readonly T[], selection = -1, reach = -1): WindowedList<T> {
  const [state, setState] = useState<State<T>>(() => ({
    list,
    selection,
    span: reach >= 0 ? windowThrough(list.length, reach) : windowFor(list.length, selection),
    intent: selection >= 0 ? 'hidden' : '',
    intentSeq: selection >= 0 ? 1 : 0,
  }))
  let current = state
  if (state.list !== list || state.selection !== selection) {
    const change = adjustWindow(state.list, state.selection, list, selection, state.span)
    current = {
      list,
      selection,
      span: change?.span ?? state.span,
      intent: change?.intent ?? state.intent,
      intentSeq: change?.intent ? state.intentSeq + 1 : state.intentSeq,
    }
    // Adjusting state during render: React re-renders at once with the new window.
    setState(current)
  }
  const { span } = current
  const length = list.length
  const listRef = useRef<HTMLElement | null>(null)
  const pitch = useRef(0)
  const focusInside = useRef(false)
  const spanRef = useRef(span)
  const lengthRef = useRef(length)
  const handledIntent = useRef(0)

  const viewOver = useCallback((): View | null => {
    const el = listRef.current
    const p = pitch.current
    if (!el || p <= 0) return null
    return { O: Math.floor(-el.getBoundingClientRect().top / p), P: Math.ceil(window.innerHeight / p) }
  }, [])

  const measure = useCallback(() => {
    const el = listRef.current
    if (!el || el.children.length < 2) return
    const a = el.children[0].getBoundingClientRect().top
    const b = el.children[1].getBoundingClientRect().top
    pitch.current = b - a
  }, [])

  useLayoutEffect(() => {
    spanRef.current = span
    lengthRef.current = length
    const el = listRef.current
    if (!el) return
    measure()
    const p = pitch.current
    el.style.overflowAnchor = 'none'
    el.style.paddingTop = p > 0 && span.from > 0 ? `${Math.round(span.from * p)}px` : ''
    el.style.paddingBottom = p > 0 && span.to < length ? `${Math.round((length - span.to) * p)}px` : ''
    if (current.intent && handledIntent.current !== current.intentSeq && !editing()) {
      const intent = current.intent
      handledIntent.current = current.intentSeq
      const row = selection >= span.from && selection < span.to ? el.children[selection - span.from] : undefined
      if (row) {
        const r = row.getBoundingClientRect()
        if (r.bottom < 0 || r.top > window.innerHeight) row.scrollIntoView({ block: 'center' })
      } else if (intent === 'list' && el.getBoundingClientRect().top < 0) {
        window.scrollTo({ top: el.getBoundingClientRect().top + window.scrollY })
      }
    }
  })

  const moveFocusAfterJump = useCallback(() => {
    requestAnimationFrame(() => {
      const el = listRef.current
      if (!el || !focusInside.current) return
      focusInside.current = false
      if (el.contains(document.activeElement)) return
      for (const row of Array.from(el.children)) {
        if (row.getBoundingClientRect().top >= 0) {
          const target = row.matches('button,[tabindex]')
            ? (row as HTMLElement)
            : row.querySelector<HTMLElement>('button,[tabindex]')
          target?.focus({ preventScroll: true })
          return
        }
      }
    })
  }, [])

  useEffect(() => {
    let frame = 0
    const update = () => {
      frame = 0
      const el = listRef.current
      const view = viewOver()
      const w = spanRef.current
      const n = lengthRef.current
      if (!el || !view || (w.from === 0 && w.to >= n)) return
      const next = scrollWindow(w, n, view.O, view.P)
      if (!next) return
      if (next.jumped) {
        focusInside.current = el.contains(document.activeElement)
        moveFocusAfterJump()
      }
      setState((s) => ({ ...s, span: next.span }))
    }
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(update)
    }
    const onResize = () => {
      measure()
      onScroll()
    }
    window.addEventListener('scroll', onScroll, { passive: true })
    window.addEventListener('resize', onResize, { passive: true })
    return () => {
      window.removeEventListener('scroll', onScroll)
      window.removeEventListener('resize', onResize)
      if (frame) cancelAnimationFrame(frame)
    }
  }, [measure, moveFocusAfterJump, viewOver])

  // The window grows at its end when the end comes near the viewport, and when the focus comes within `slack` rows
  // of it: keys move the focus (and the page) a row at a time, sooner than the end's nearness is reported, and a
  // key pressed on the last drawn row would otherwise find no row below it.
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const el = listRef.current
      if (!el || !(e.target instanceof Element) || e.target === el || !el.contains(e.target)) return
      let row = e.target
      while (row.parentElement !== el) row = row.parentElement!
      const at = spanRef.current.from + Array.prototype.indexOf.call(el.children, row)
      if (at < spanRef.current.to - slack) return
      const view = viewOver()
      setState((s) => grownAtEnd(s, view))
    }
    document.addEventListener('focusin', onFocusIn)
    return () => document.removeEventListener('focusin', onFocusIn)
  }, [viewOver])

  const observer = useRef<IntersectionObserver | null>(null)
  const endRef = useCallback(
    (el: HTMLElement | null) => {
      observer.current?.disconnect()
      observer.current = null
      if (!el || typeof IntersectionObserver === 'undefined') return
      observer.current = new IntersectionObserver(
        (entries) => {
          if (!entries.some((e) => e.isIntersecting)) return
          const view = viewOver()
          setState((s) => grownAtEnd(s, view))
        },
        { rootMargin: `${lookAheadPx}px` },
      )
      observer.current.observe(el)
    },
    [viewOver],
  )

  const whole = span.from === 0 && span.to >= length
  return {
    visible: whole ? list : list.slice(span.from, span.to),
    from: span.from,
    listRef,
    endRef,
    more: span.to < length,
  }
}
