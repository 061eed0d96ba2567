// @vitest-environment happy-dom
import { act } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, describe, expect, it } from 'vitest'
import type { PlaylistSource } from '../../catalogue/types'
import { AddPlaylistForm } from './AddPlaylistForm'
import { SettingsScreen } from './SettingsScreen'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

let root: Root | undefined
let host: HTMLElement | undefined
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
})

function render(node: React.ReactNode): HTMLElement {
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  act(() => root!.render(node))
  return host
}

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!
  act(() => {
    setter.call(input, value)
    input.dispatchEvent(new Event('input', { bubbles: true }))
  })
}

const button = (el: HTMLElement, text: string) =>
  [...el.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!

describe('AddPlaylistForm', () => {
  it('builds an Xtream Codes login, shows a failure and keeps the form filled', async () => {
    const added: PlaylistSource[] = []
    const el = render(
      <AddPlaylistForm
        newId={() => 'id-1'}
        onAdd={async (s) => {
          added.push(s)
          throw new Error('Wrong username or password.')
        }}
      />,
    )
    const inputs = [...el.querySelectorAll('input')]
    const [name, server, user, password] = inputs
    expect(inputs.map((i) => i.placeholder)).toEqual(['My playlist', 'http://example.com:8080', '', ''])
    type(server, '  http://panel:8080 ')
    type(user, ' alice ')
    type(password, ' secret ')
    expect(password.type).toBe('password')
    await act(async () => el.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true })))
    expect(added).toEqual([
      {
        id: 'id-1',
        kind: 'xtream',
        name: 'My playlist',
        server: 'http://panel:8080',
        username: 'alice',
        password: ' secret ',
      },
    ])
    expect(el.querySelector('.error')!.textContent).toBe('Wrong username or password.')
    expect(user.value).toBe(' alice ')
    expect(name.value).toBe('')
    expect(button(el, 'Add playlist').disabled).toBe(false)
    expect(button(el, 'Cancel')).toBeUndefined()
  })

  it('asks for a file first, then names a file playlist after its file', async () => {
    const added: PlaylistSource[] = []
    const el = render(<AddPlaylistForm newId={() => 'f'} onAdd={async (s) => void added.push(s)} onCancel={() => {}} />)
    act(() => button(el, 'M3U file').click())
    expect(button(el, 'M3U file').getAttribute('aria-selected')).toBe('true')
    const submit = async () =>
      act(async () => el.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true })))
    await submit()
    expect(el.querySelector('.error')!.textContent).toBe('Choose a .m3u file first.')
    const chooser = el.querySelector<HTMLInputElement>('input[type="file"]')!
    expect(chooser.accept).toBe('.m3u,.m3u8,audio/x-mpegurl')
    const file = new File(['#EXTM3U\n'], 'my list.m3u')
    Object.defineProperty(chooser, 'files', { value: [file] })
    act(() => chooser.dispatchEvent(new Event('change', { bubbles: true })))
    type(el.querySelector<HTMLInputElement>('input[placeholder="https://…/guide.xml"]')!, ' http://g/x.xml ')
    await submit()
    expect(added).toEqual([
      { id: 'f', kind: 'm3u-file', name: 'my list.m3u', text: '#EXTM3U\n', epgUrl: 'http://g/x.xml' },
    ])
    expect(el.querySelector('.error')).toBeNull()
    expect(button(el, 'Cancel')).toBeDefined()
  })
})

describe('SettingsScreen', () => {
  const sources: PlaylistSource[] = [
    { id: 'a', name: 'Panel', kind: 'xtream', server: 'https://panel.example', username: 'u', password: 'p' },
    { id: 'b', name: 'List', kind: 'm3u', url: 'http://l.example/get.php?username=bob&password=hunter2' },
  ]
  const noop = () => {}
  const props = {
    sources,
    managerAddress: 'manage.example',
    onUse: noop,
    onRemove: noop,
    onAdd: noop,
    onAccount: noop,
    onManageWeb: noop,
    onClearHistory: noop,
    onSignOut: noop,
  }

  it('marks the playlist in use with its terms and days left, and masks credentials of links', () => {
    const used: string[] = []
    const el = render(
      <SettingsScreen
        {...props}
        activeId="a"
        activeExpires={Date.now() - 86_400_000}
        activeStreams={1}
        onUse={(id) => used.push(id)}
      />,
    )
    const cards = [...el.querySelectorAll('.profile')]
    expect(cards.map((c) => c.className)).toEqual(['profile glass active', 'profile glass'])
    expect(cards[0].querySelector('.profile-terms')!.textContent).toMatch(
      /^Expires \d{1,2} \w{3,4} \d{4}1 screen at once$/,
    )
    expect(cards[0].querySelector('.days')!.textContent).toBe('0 days left')
    expect(cards[0].querySelector('.pill-tag.on')!.textContent).toBe('In use')
    expect(cards[1].textContent).toContain('M3U · l.example/get.php?username=***&password=***')
    expect(cards[1].textContent).not.toContain('hunter2')
    expect(cards[1].querySelector('.profile-terms')).toBeNull()
    act(() => button(cards[1] as HTMLElement, 'Use').click())
    expect(used).toEqual(['b'])
    expect(el.querySelector('[aria-label="Remove List"]')).not.toBeNull()
    expect([...el.querySelectorAll('.list-item')].map((r) => r.textContent)).toEqual([
      'Your account',
      'Manage on the webDevice ID and key for manage.example',
      'Delete watch history',
      'Unlink this device',
    ])
  })

  it('offers "Sign out" to an account with an e-mail', () => {
    const el = render(<SettingsScreen {...props} email="a@b.example" />)
    expect(el.querySelector('.list-item.danger')!.textContent).toBe('Sign out')
    expect(el.querySelector('[data-focus-id="settings-account"]')!.textContent).toBe('a@b.example')
  })

  it('keeps the focus on the screen when a playlist is removed, and where it was when the removal is refused', () => {
    const third: PlaylistSource = { id: 'c', name: 'Other', kind: 'm3u', url: 'http://o.example/list.m3u' }
    const cases: { list: PlaylistSource[]; remove: string; refused?: boolean; focused: string }[] = [
      { list: [...sources, third], remove: 'List', focused: 'Remove Other' },
      { list: [...sources, third], remove: 'Other', focused: 'Remove List' },
      { list: [...sources, third], remove: 'List', refused: true, focused: 'Remove List' },
      { list: [sources[0]], remove: 'Panel', focused: 'Add playlist' },
    ]
    for (const { list, remove, refused, focused } of cases) {
      let shown = list
      const screen = () => (
        <SettingsScreen
          {...props}
          sources={shown}
          onRemove={(id) => {
            if (!refused) shown = shown.filter((s) => s.id !== id)
          }}
        />
      )
      const el = render(screen())
      const pressed = el.querySelector<HTMLElement>(`[aria-label="Remove ${remove}"]`)!
      pressed.focus()
      act(() => pressed.click())
      act(() => root!.render(screen()))
      const active = document.activeElement as HTMLElement
      expect(active.getAttribute('aria-label') ?? active.textContent?.trim(), remove).toBe(focused)
      act(() => root!.unmount())
      host!.remove()
      root = undefined
    }
  })
})
