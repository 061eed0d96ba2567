// The browser tests' player page: opens the player screen for the stream named in the query, through the helper
// whose proxy path the query gives. Never part of the shipped asset set.
//
//   /demo/player.html?helper=/proxy/<token>&url=<stream>&live=1&startAt=6&title=Film&online=1&rows=20000&managed=1&art=<logo>
import { createElement, StrictMode, useEffect, useState } from 'react'
import { createRoot } from 'react-dom/client'
import { Player, PlayerErrorBoundary, type OnlineBinder } from '../../../glade-player/src/features/player'
import { installRemoteNavigation, useWindowedList } from '../../../glade-player/src/focus'
import '../../../glade-player/src/styles/styles.css'

const q = new URLSearchParams(location.search)
const helper = q.get('helper')
if (helper) (window as unknown as { __VELVETCAST_HELPER__: string }).__VELVETCAST_HELPER__ = helper
// managed=1: the page has only ManagedMediaSource, as a webview without the standard one, and films come in pieces
if (q.get('managed') === '1') Object.defineProperty(window, 'MediaSource', { value: undefined, configurable: true })

interface TestState {
  logs: string[]
  closed: number
  progress: [number, number][]
  requests: string[]
}
const state: TestState = { logs: [], closed: 0, progress: [], requests: [] }
;(window as unknown as { playerTest: TestState }).playerTest = state

// The engine's diagnostic lines, as the log forwarder would carry them.
for (const level of ['info', 'error'] as const) {
  const real = console[level].bind(console)
  console[level] = (...args: unknown[]) => {
    state.logs.push(args.map(String).join(' '))
    real(...args)
  }
}

// Every request the page makes, in order.
const realFetch = window.fetch.bind(window)
window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  state.requests.push(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url)
  return realFetch(input, init)
}

// A stand-in for the account client's subtitle search: one hit whose text is a two-cue SRT file.
const online: OnlineBinder = {
  query: { query: q.get('title') ?? 'Film' },
  find: async () => [{ id: 1, name: 'Stand-in', downloads: 1234, hearingImpaired: false, machine: true, lang: 'en' }],
  text: async () => '1\n00:00:01,000 --> 00:00:30,000\nOnline line\n\n',
}

function List({ rows }: { rows: number }) {
  const [items] = useState(() => Array.from({ length: rows }, (_, i) => ({ id: `ch${i}`, name: `Channel ${i}` })))
  const { visible, from, listRef, endRef, more } = useWindowedList(items, -1)
  return createElement(
    'div',
    null,
    createElement(
      'ul',
      { ref: listRef, className: 'test-list', style: { listStyle: 'none', margin: 0 } },
      visible.map((it: { id: string; name: string }, i: number) =>
        createElement(
          'li',
          { key: it.id, style: { height: '40px' } },
          createElement(
            'button',
            { 'data-focus-id': `ch:${it.id}`, 'data-row': from + i, style: { height: '36px' } },
            it.name,
          ),
        ),
      ),
    ),
    more ? createElement('div', { ref: endRef, style: { height: '1px' } }) : null,
  )
}

function Page() {
  const [open, setOpen] = useState(true)
  // ready once the first render is in the document
  useEffect(() => {
    document.title = 'ready'
  }, [])
  const url = q.get('url') ?? ''
  const rows = Number(q.get('rows') ?? 0)
  if (rows) return createElement(List, { rows })
  if (!open) return createElement('p', { id: 'closed' }, 'closed')
  const onClose = () => {
    state.closed++
    setOpen(false)
  }
  return createElement(
    PlayerErrorBoundary,
    { onClose },
    createElement(Player, {
      url,
      title: q.get('title') ?? 'Test stream',
      art: q.get('art') ?? undefined,
      subtitle: q.get('subtitle') ?? undefined,
      live: q.get('live') === '1',
      startAt: Number(q.get('startAt') ?? 0),
      onClose,
      onProgress: (p: number, d: number) => state.progress.push([p, d]),
      online: q.get('online') === '1' ? online : undefined,
      onPrev: q.get('live') === '1' ? () => state.logs.push('prev') : undefined,
      onNext: q.get('live') === '1' ? () => state.logs.push('next') : undefined,
    }),
  )
}

installRemoteNavigation()
createRoot(document.getElementById('root')!).render(createElement(StrictMode, null, createElement(Page)))
