// How focus, clicks and touches on the channel rows select and play: resting on a row from the keyboard selects it
// after a moment, Enter on such a row plays it, a mouse click selects and a second click plays, a touch plays.
import type { CatalogueItem } from '../../catalogue/types'

/** Resting this long on a row reached from the keyboard selects it. */
export const selectDelayMs = 250

export interface ChannelSelectionOptions {
  /** The id of the selected channel now (read at every event). */
  selectedId: () => string | null | undefined
  onSelect: (channel: CatalogueItem) => void
  onPlay: (channel: CatalogueItem) => void
  /** True on a touch screen; by default the "(pointer: coarse)" media query. */
  coarse?: () => boolean
}

export interface ChannelSelection {
  /** A row (its "lv-ch" button) received the focus. */
  focus(channel: CatalogueItem, row: Element): void
  /** A row lost the focus to `next` (nothing when the focus left the page or went nowhere). */
  blur(channel: CatalogueItem, row: Element, next: Element | null): void
  /** A click on a row, or Enter on it. */
  click(channel: CatalogueItem): void
  /** Drops the pending selection (the screen goes away). */
  cancel(): void
}

export function coarsePointer(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(pointer: coarse)').matches
  } catch {
    return false
  }
}

function focusVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible')
  } catch {
    return true
  }
}

export function channelSelection(options: ChannelSelectionOptions): ChannelSelection {
  const coarse = options.coarse ?? coarsePointer
  let timer: ReturnType<typeof setTimeout> | undefined
  let pending: CatalogueItem | undefined
  let keyboardRow: string | undefined

  const stop = () => {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    pending = undefined
  }

  return {
    focus(channel, row) {
      stop()
      keyboardRow = undefined
      if (coarse() || !focusVisible(row)) return
      keyboardRow = channel.id
      if (channel.id === options.selectedId()) return
      pending = channel
      timer = setTimeout(() => {
        timer = undefined
        pending = undefined
        options.onSelect(channel)
      }, selectDelayMs)
    },
    blur(_channel, row, next) {
      const waiting = pending
      stop()
      keyboardRow = undefined
      if (!waiting || !next) return
      const ownStar = row.parentElement?.contains(next) === true && next.closest('.fav') !== null
      if (ownStar || next.closest('.lv-detail') !== null) options.onSelect(waiting)
    },
    click(channel) {
      stop()
      if (channel.id === options.selectedId() || coarse() || channel.id === keyboardRow) options.onPlay(channel)
      else options.onSelect(channel)
    },
    cancel() {
      stop()
      keyboardRow = undefined
    },
  }
}
