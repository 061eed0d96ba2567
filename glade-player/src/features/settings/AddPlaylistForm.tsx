// The add-playlist form: an Xtream Codes login, an M3U link or an M3U file.

import { useState, type FormEvent } from 'react'

import type { PlaylistSource } from '../../catalogue/types'

type Tab = 'xtream' | 'm3u' | 'm3u-file'

const tabs: [Tab, string][] = [
  ['xtream', 'Xtream Codes'],
  ['m3u', 'M3U link'],
  ['m3u-file', 'M3U file'],
]

export const noFileText = 'Choose a .m3u file first.'
export const addFailedText = 'Could not load this playlist.'

export interface AddPlaylistFormProps {
  /** Adds the playlist; resolves when it was added, fails with an error whose message is shown. */
  onAdd: (source: PlaylistSource) => Promise<void>
  onCancel?: () => void
  /** Draws the new playlist's id (a UUID). */
  newId: () => string
}

export function AddPlaylistForm({ onAdd, onCancel, newId }: AddPlaylistFormProps) {
  const [tab, setTab] = useState<Tab>('xtream')
  const [name, setName] = useState('')
  const [server, setServer] = useState('')
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const [url, setUrl] = useState('')
  const [file, setFile] = useState<File | undefined>()
  const [epgUrl, setEpgUrl] = useState('')
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | undefined>()

  const build = async (): Promise<PlaylistSource> => {
    const id = newId()
    if (tab === 'xtream')
      return {
        id,
        kind: 'xtream',
        name: name || 'My playlist',
        server: server.trim(),
        username: username.trim(),
        password,
      }
    const guide = epgUrl.trim()
    const withGuide = (s: PlaylistSource): PlaylistSource => (guide ? { ...s, epgUrl: guide } : s)
    if (tab === 'm3u') return withGuide({ id, kind: 'm3u', name: name || 'My playlist', url: url.trim() })
    if (!file) throw new Error(noFileText)
    return withGuide({ id, kind: 'm3u-file', name: name || file.name, text: await file.text() })
  }

  const submit = async (e: FormEvent) => {
    e.preventDefault()
    setError(undefined)
    setBusy(true)
    try {
      await onAdd(await build())
    } catch (err) {
      setError((err instanceof Error && err.message) || addFailedText)
    } finally {
      setBusy(false)
    }
  }

  return (
    <form className="card glass auth-card" onSubmit={(e) => void submit(e)}>
      <h2>Add your playlist</h2>
      <p className="muted">
        Harborview is a player only and includes no channels or videos. Add any playlist you have the right to watch:
        from your TV or IPTV provider, your own media server, or anywhere else.
      </p>
      <div className="pills" role="tablist" aria-label="Playlist kind">
        {tabs.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            className={`pill${tab === id ? ' active' : ''}`}
            aria-selected={tab === id}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <label>
        Name
        <input value={name} placeholder="My playlist" onChange={(e) => setName(e.target.value)} />
      </label>
      {tab === 'xtream' && (
        <>
          <label>
            Server address
            <input
              required
              value={server}
              placeholder="http://example.com:8080"
              onChange={(e) => setServer(e.target.value)}
            />
          </label>
          <div className="row">
            <label>
              Username
              <input required autoComplete="off" value={username} onChange={(e) => setUsername(e.target.value)} />
            </label>
            <label>
              Password
              <input
                required
                type="password"
                autoComplete="off"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
          </div>
        </>
      )}
      {tab === 'm3u' && (
        <label>
          Playlist link (M3U)
          <input required value={url} placeholder="https://…/playlist.m3u" onChange={(e) => setUrl(e.target.value)} />
        </label>
      )}
      {tab === 'm3u-file' && (
        <label>
          Playlist file
          <input
            type="file"
            accept=".m3u,.m3u8,audio/x-mpegurl"
            onChange={(e) => setFile(e.target.files?.[0] ?? undefined)}
          />
        </label>
      )}
      {tab !== 'xtream' && (
        <label>
          TV guide link (XMLTV, optional)
          <input value={epgUrl} placeholder="https://…/guide.xml" onChange={(e) => setEpgUrl(e.target.value)} />
        </label>
      )}
      {error && <p className="error">{error}</p>}
      <div className="row end">
        {onCancel && (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Loading…' : 'Add playlist'}
        </button>
      </div>
    </form>
  )
}
