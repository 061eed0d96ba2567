// A horizontally scrolling shelf: whether it can scroll either way, and a scroll by most of its width.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'

function focusVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible')
  } catch {
    return true // a browser that cannot answer counts as yes
  }
}

export function useShelfScroll() {
  const ref = useRef<HTMLElement | null>(null)
  const [canPrev, setCanPrev] = useState(false)
  const [canNext, setCanNext] = useState(false)

  const read = useCallback(() => {
    const el = ref.current
    if (!el) return
    setCanPrev(el.scrollLeft > 2)
    setCanNext(el.scrollLeft + el.clientWidth < el.scrollWidth - 2)
  }, [])

  useLayoutEffect(read)

  useEffect(() => {
    const el = ref.current
    if (!el) return
    const snapOn = () => {
      el.style.scrollSnapType = ''
    }
    const onFocus = (e: FocusEvent) => {
      const t = e.target
      if (!(t instanceof HTMLElement) || !focusVisible(t)) return
      el.style.scrollSnapType = 'none'
      t.scrollIntoView({ block: 'nearest', inline: 'nearest' })
    }
    el.addEventListener('scroll', read, { passive: true })
    el.addEventListener('focusin', onFocus)
    el.addEventListener('pointerdown', snapOn, { passive: true })
    el.addEventListener('wheel', snapOn, { passive: true })
    const resize = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(read) : undefined
    resize?.observe(el)
    return () => {
      el.removeEventListener('scroll', read)
      el.removeEventListener('focusin', onFocus)
      el.removeEventListener('pointerdown', snapOn)
      el.removeEventListener('wheel', snapOn)
      resize?.disconnect()
    }
  }, [read])

  const scroll = useCallback((direction: -1 | 1) => {
    const el = ref.current
    if (!el) return
    el.style.scrollSnapType = ''
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches
    el.scrollBy({ left: direction * 0.8 * el.clientWidth, behavior: reduce ? 'auto' : 'smooth' })
  }, [])

  return { ref, canPrev, canNext, scroll }
}
