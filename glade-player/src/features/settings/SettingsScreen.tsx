// The settings screen: the user's playlists (use, remove, add) and the account actions.

import { useEffect, useRef } from 'react'
import type { PlaylistSource } from '../../catalogue/types'
import { Icon } from '../../ui'
import { daysLeft, providerTerms, sourceAddress } from './terms'

export interface SettingsScreenProps {
  sources: PlaylistSource[]
  activeId?: string
  /** the provider's expiry date of the playlist in use, milliseconds */
  activeExpires?: number
  /** its maximum number of connections */
  activeStreams?: number
  email?: string
  /** the web manager's address, shown in the "Manage on the web" row */
  managerAddress: string
  onUse: (id: string) => void
  onRemove: (id: string) => void
  onAdd: () => void
  onAccount: () => void
  onManageWeb: () => void
  onClearHistory: () => void
  onSignOut: () => void
}

function PlaylistCard({
  source,
  active,
  expires,
  streams,
  onUse,
  onRemove,
}: {
  source: PlaylistSource
  active: boolean
  expires?: number
  streams?: number
  onUse: () => void
  onRemove: () => void
}) {
  const terms = active ? providerTerms(expires, streams) : []
  return (
    <div className={`profile glass${active ? ' active' : ''}`}>
      <Icon name="link" />
      <div className="profile-body">
        <p className="profile-name">{source.name}</p>
        <p className="profile-source">
          {source.kind === 'xtream' ? 'Xtream Codes' : 'M3U'} · {sourceAddress(source)}
        </p>
        {terms.length > 0 && (
          <p className="profile-terms">
            {terms.map((line) => (
              <span key={line}>{line}</span>
            ))}
          </p>
        )}
        {active && expires !== undefined && (
          <p className="days">
            <b>{daysLeft(expires)}</b> days left
          </p>
        )}
      </div>
      <div className="profile-actions">
        {active ? (
          <span className="pill-tag on">In use</span>
        ) : (
          <button className="btn ghost small" onClick={onUse}>
            Use
          </button>
        )}
        <button className="round small" aria-label={`Remove ${source.name}`} title="Remove" onClick={onRemove}>
          <Icon name="trash" />
        </button>
      </div>
    </div>
  )
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { sources, activeId, email } = props
  const screen = useRef<HTMLDivElement>(null)
  // The playlist whose remove button was pressed, and its place: once it is gone, the focus moves to the remove
  // button now at that place (or the last one), or to "Add playlist" when none is left, instead of to nowhere.
  const removing = useRef<{ id: string; index: number } | undefined>(undefined)
  useEffect(() => {
    const pending = removing.current
    if (!pending || sources.some((s) => s.id === pending.id)) return
    removing.current = undefined
    const removeButtons = screen.current?.querySelectorAll<HTMLElement>('.profile-actions .round') ?? []
    const next = removeButtons[Math.min(pending.index, removeButtons.length - 1)]
    ;(next ?? screen.current?.querySelector<HTMLElement>('.row-head .btn'))?.focus()
  }, [sources])
  return (
    <div className="settings" ref={screen}>
      <section className="row-section">
        <div className="row-head">
          <h2 className="row-title">Playlists</h2>
          <button className="btn ghost" onClick={props.onAdd}>
            <Icon name="plus" /> Add playlist
          </button>
        </div>
        <div className="profile-grid">
          {sources.map((s, index) => (
            <PlaylistCard
              key={s.id}
              source={s}
              active={s.id === activeId}
              expires={props.activeExpires}
              streams={props.activeStreams}
              onUse={() => props.onUse(s.id)}
              onRemove={() => {
                removing.current = { id: s.id, index }
                props.onRemove(s.id)
              }}
            />
          ))}
        </div>
        <p className="muted small">
          Harborview is a player only. It does not include any channels. The expiry date and screens at once come from
          your provider.
        </p>
      </section>
      <section className="row-section">
        <h2 className="row-title">Account</h2>
        <div className="list glass">
          <button className="list-item" data-focus-id="settings-account" onClick={props.onAccount}>
            <Icon name="user" />
            <span className="list-text">{email ?? 'Your account'}</span>
            <Icon name="next" />
          </button>
          <button className="list-item" data-focus-id="settings-manage-web" onClick={props.onManageWeb}>
            <Icon name="link" />
            <span className="list-text">
              Manage on the web
              <span className="muted small">Device ID and key for {props.managerAddress}</span>
            </span>
          </button>
          <button className="list-item" onClick={props.onClearHistory}>
            <Icon name="trash" />
            <span className="list-text">Delete watch history</span>
          </button>
          <button className="list-item danger" onClick={props.onSignOut}>
            <Icon name="logout" />
            <span className="list-text">{email ? 'Sign out' : 'Unlink this device'}</span>
          </button>
        </div>
      </section>
    </div>
  )
}
