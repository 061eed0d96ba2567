// Linking a browser to this device's account: the card beside the add-playlist view and the "Manage on the web"
// dialog.

import { useEffect, useState } from 'react'

import type { AccountClient } from './client'
import { manageUrl, spacedCode, spacedKey } from './device'
import { useBusy, usePairing } from './hooks'
import { manageLink, QrCode } from './qr'

function KeyList({ deviceId, keyText }: { deviceId?: string; keyText?: string }) {
  return (
    <dl className="web-key">
      <dt>Device ID</dt>
      <dd>{deviceId ?? '…'}</dd>
      <dt>Device key</dt>
      <dd>{keyText ? spacedKey(keyText) : '…'}</dd>
    </dl>
  )
}

export function AddFromBrowser({ account, onAdded }: { account: AccountClient; onAdded: () => void }) {
  const { code, status, again } = usePairing(account, 'add', onAdded)
  const [key, setKey] = useState<{ deviceId: string; key: string } | undefined>(undefined)
  useEffect(() => {
    let live = true
    account.webKey().then(
      (k) => live && setKey(k),
      () => {},
    )
    return () => {
      live = false
    }
  }, [account])
  const waiting = status === 'waiting' && code
  return (
    <div className="card glass send-phone" aria-live="polite">
      <h2>Or add it from a browser</h2>
      {status === 'added' ? (
        <>
          <p className="success">✓ Browser linked. Playlists you add there appear here within seconds.</p>
          <button className="btn small" onClick={again}>
            Link another browser
          </button>
        </>
      ) : status === 'error' ? (
        <p>Could not reach the server. Trying again…</p>
      ) : (
        <>
          <p>
            Scan this with a phone, or open {manageLink(code)} (the code is filled in). That browser can then add,
            change and remove playlists any time.
          </p>
          {waiting ? <QrCode text={manageUrl(code)} /> : <div className="qr" />}
          <div className="big-code">{waiting ? spacedCode(code) : '··· ···'}</div>
        </>
      )}
      {key && (
        <div className="send-key">
          Or sign in there with
          <KeyList deviceId={key.deviceId} keyText={key.key} />
        </div>
      )}
    </div>
  )
}

export function ManageOnWeb({ account, onClose }: { account: AccountClient; onClose: () => void }) {
  const { code, status, again } = usePairing(account, 'add')
  const { busy, error, run } = useBusy()
  const [key, setKey] = useState<{ deviceId: string; key: string } | undefined>(undefined)
  useEffect(() => {
    void run(async () => setKey(await account.webKey()))
  }, [account, run])
  const waiting = status === 'waiting' && code
  return (
    <div className="modal-backdrop">
      <div className="card glass manage-web" role="dialog" aria-modal="true" aria-label="Manage on the web">
        <h2>Manage on the web</h2>
        <p>
          Add, change or remove playlists from any browser at {manageLink(waiting ? code : undefined)}. Changes reach
          all your linked devices.
        </p>
        <div className="row">
          <section>
            <h3>Device ID and key</h3>
            <p>Work any time, from anywhere: give them to someone who manages your playlists for you.</p>
            <KeyList deviceId={key?.deviceId} keyText={key?.key} />
            <button
              className="btn small"
              disabled={busy}
              onClick={() => {
                if (
                  window.confirm(
                    'Make a new Device key? Browsers that already signed in stay signed in; remove them in Your account → Devices.',
                  )
                )
                  void run(async () => setKey(await account.webKey(true)))
              }}
            >
              Reset key
            </button>
          </section>
          <section>
            <h3>Or a code</h3>
            <p>Quicker for your own browser. Works once, for 10 minutes.</p>
            {waiting && <QrCode text={manageUrl(code)} />}
            <div className="big-code">{waiting ? spacedCode(code) : status === 'added' ? '✓ Linked' : '··· ···'}</div>
            {status === 'added' && (
              <button className="btn small" onClick={again}>
                Link another browser
              </button>
            )}
          </section>
        </div>
        {error && <p className="error">{error}</p>}
        <button className="primary" data-initial-focus="" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  )
}
