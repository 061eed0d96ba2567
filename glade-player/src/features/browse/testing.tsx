// Rendering real components into happy-dom for the browse tests.
import { act, type ReactElement } from 'react'
import { createRoot, type Root } from 'react-dom/client'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

export interface Rendered {
  container: HTMLElement
  rerender: (element: ReactElement) => void
  unmount: () => void
  /** The one element matching the selector; fails when there is none. */
  get: <E extends Element = HTMLElement>(selector: string) => E
  all: <E extends Element = HTMLElement>(selector: string) => E[]
}

export function render(element: ReactElement): Rendered {
  const container = document.createElement('div')
  document.body.append(container)
  let root: Root | undefined
  act(() => {
    root = createRoot(container)
    root.render(element)
  })
  return {
    container,
    rerender: (next) => act(() => root!.render(next)),
    unmount: () => {
      act(() => root!.unmount())
      container.remove()
    },
    get: <E extends Element = HTMLElement>(selector: string) => {
      const el = container.querySelector<E>(selector)
      if (!el) throw new Error(`nothing matches ${selector}`)
      return el
    },
    all: <E extends Element = HTMLElement>(selector: string) => Array.from(container.querySelectorAll<E>(selector)),
  }
}

/** Runs a user action (click, focus, timers) inside act. */
export function user(action: () => void): void {
  act(action)
}

/** Waits for promises and effects to settle inside act. */
export async function settle(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0))
  })
}
