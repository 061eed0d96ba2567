// The signed-out screens: the welcome door and the door that links this device with a code.

import { useEffect, useState } from 'react'

import { isBackKey } from '../../focus'
import { Icon, nameArt, Wordmark } from '../../ui'
import type { AccountClient } from './client'
import { manageUrl, spacedCode } from './device'
import { useBusy, usePairing } from './hooks'
import { manageLink, QrCode } from './qr'
import { privacyAddress, termsAddress } from './settings'

const wallNames = [
  'Night drive',
  'Blue hour',
  'Deep sea',
  'Orbit',
  'Lantern',
  'Tidal',
  'Aurora',
  'Harbor',
  'Midnight',
  'Comet',
  'Drift',
  'Echo',
  'Northern',
  'Haze',
  'Glass',
  'Signal',
  'Dune',
  'Halo',
  'Ember',
  'Tundra',
  'Riviera',
  'Nebula',
  'Canyon',
  'Fjord',
  'Polar',
  'Velvet',
  'Coastline',
  'Static',
  'Afterglow',
  'Lighthouse',
  'Monsoon',
  'Sable',
]

export function LinkCode({ account }: { account: AccountClient }) {
  const { code, status } = usePairing(account, 'join')
  if (status === 'loading' && !code) return <p>Getting a code…</p>
  if (status === 'error') return <p className="error">Could not reach the server. Check your internet connection.</p>
  if (status === 'expired') return <p>The code expired. Getting a new one…</p>
  return (
    <div className="tv-code">
      <ol className="steps">
        <li>
          On the device where you already use Harborview, open <b>Your account</b> (top right).
        </li>
        <li>
          Choose <b>Add a device</b> and type this code:
        </li>
      </ol>
      <div className="big-code">{code ? spacedCode(code) : ''}</div>
      {code && (
        <div className="send-alt">
          <QrCode text={manageUrl(code)} />
          <p>
            <b>Or manage playlists from a browser:</b> scan this with a phone, or open {manageLink(code)} (the code is
            filled in).
          </p>
        </div>
      )}
      <p>Waiting… This screen updates by itself. Your playlists then appear here.</p>
    </div>
  )
}

export function Welcome({ account }: { account: AccountClient }) {
  const [door, setDoor] = useState<'welcome' | 'link'>('welcome')
  const { busy, error, run } = useBusy()

  useEffect(() => {
    if (door !== 'link') return
    const onKey = (e: KeyboardEvent) => {
      if (isBackKey(e)) {
        e.preventDefault()
        setDoor('welcome')
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [door])

  return (
    <div className="foyer" data-door={door}>
      <div className="foyer-wall" aria-hidden="true">
        {Array.from({ length: 64 }, (_, i) => {
          const name = wallNames[i % wallNames.length]
          return (
            <div key={i} className="foyer-tile" style={{ background: nameArt(`${name}${i}`).background }}>
              {name}
            </div>
          )
        })}
      </div>
      <div className="foyer-shade" />
      <main className="foyer-main">
        <Wordmark size={26} />
        {door === 'welcome' ? (
          <div className="foyer-welcome">
            <h1>
              Your TV.
              <br />
              <em>Beautifully</em> played.
            </h1>
            <p>
              Sit back and watch: live channels, films and series from your own playlists, on your phone, computer and
              TV.
            </p>
            <ul className="foyer-points">
              <li>
                <Icon name="tv" /> Live TV + guide
              </li>
              <li>
                <Icon name="film" /> Films &amp; series
              </li>
            </ul>
            <div className="foyer-actions">
              <button
                className="primary"
                data-initial-focus=""
                disabled={busy}
                onClick={() => void run(() => account.startDevice())}
              >
                {busy ? 'Starting…' : 'Start watching'}
              </button>
              <button onClick={() => setDoor('link')}>I use Harborview on another device</button>
            </div>
            {error && <p className="error">{error}</p>}
            <p className="foyer-note">
              By starting you accept the Terms ({termsAddress}) and Privacy policy ({privacyAddress}); add only
              playlists you have the right to watch. Harborview is a player: it doesn&apos;t come with channels or
              films.
            </p>
          </div>
        ) : (
          <div className="card glass foyer-card">
            <button className="link" onClick={() => setDoor('welcome')}>
              <Icon name="back" /> Back
            </button>
            <h2>Link with a code</h2>
            <LinkCode account={account} />
          </div>
        )}
      </main>
    </div>
  )
}
