// "Your account": this account's devices, adding a device with its code, signing out.

import { useCallback, useEffect, useRef, useState } from 'react'

import type { AccountClient } from './client'
import type { LinkedDevice } from './device'
import { useBusy } from './hooks'

// After an approval: the list is read every 2 s until the new device is in it, for at most a minute.
const newDeviceCheckMs = 2000
const newDeviceChecks = 30
// While the dialog is open.
const listRefreshMs = 30_000

const seen = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' })

export function AccountDialog({
  account,
  email,
  onClose,
}: {
  account: AccountClient
  email?: string
  onClose?: () => void
}) {
  const { busy, error, run } = useBusy()
  const [devices, setDevices] = useState<LinkedDevice[] | undefined>(undefined)
  const [code, setCode] = useState('')
  const [linked, setLinked] = useState<string | undefined>(undefined)

  // A device whose code was just approved shows in the list only once it has noticed the approval and registered
  // (its next poll, a few seconds later): after an approval the list is read again until one more device is there.
  // While the dialog is open the list is also read again now and then, for devices linked from elsewhere.
  const live = useRef(true)
  const watch = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  // A failed read shows an empty list, except on a read again, which keeps the list shown.
  const reload = useCallback(
    async (again = false) => {
      const list = await account.devices().catch(() => (again ? undefined : ([] as LinkedDevice[])))
      if (live.current && list) setDevices(list)
      return list
    },
    [account],
  )
  const awaitNewDevice = useCallback(
    (known: Set<string>) => {
      let tries = newDeviceChecks
      const check = () => {
        watch.current = setTimeout(() => {
          void reload(true).then((list) => {
            if (live.current && --tries > 0 && !list?.some((d) => !known.has(d.id))) check()
          })
        }, newDeviceCheckMs)
      }
      clearTimeout(watch.current)
      check()
    },
    [reload],
  )
  useEffect(() => {
    live.current = true
    void reload()
    const refresh = setInterval(() => void reload(true), listRefreshMs)
    return () => {
      live.current = false
      clearInterval(refresh)
      clearTimeout(watch.current)
    }
  }, [reload])

  const count = devices ? String(devices.filter((d) => d.platform !== 'manage').length) : '…'
  return (
    <div className="modal-backdrop">
      <div className="card glass" role="dialog" aria-modal="true" aria-label="Your account">
        <h2>Your account</h2>
        <p className={email ? undefined : 'muted small'}>
          {email ?? 'No email or password: your devices are linked with a code.'}
        </p>
        {error && <p className="error">{error}</p>}
        <h3>Devices ({count})</h3>
        <ul className="devices">
          {(devices ?? []).map((d) => (
            <li key={d.id}>
              {d.name}
              {d.device_key === account.deviceKey && <span className="tag">this device</span>}
              {d.platform === 'manage' && <span className="tag">browser</span>}
              <span className="device-seen"> · last used {seen.format(new Date(d.last_seen))}</span>
              {d.device_key !== account.deviceKey && (
                <button
                  className="btn small"
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      await account.removeDevice(d.id)
                      await reload()
                    })
                  }
                >
                  Remove
                </button>
              )}
            </li>
          ))}
        </ul>
        <h3>Add a device</h3>
        <p>
          On the new device, open Harborview and choose <b>Link to my phone (TV)</b> or{' '}
          <b>I use Harborview on another device</b>. Type the code it shows:
        </p>
        <form
          className="row add-device"
          onSubmit={(e) => {
            e.preventDefault()
            void run(async () => {
              const known = new Set((devices ?? []).map((d) => d.id))
              const name = await account.pairApprove(code)
              setLinked(name)
              setCode('')
              void reload()
              awaitNewDevice(known)
            })
          }}
        >
          <input
            className="code-input"
            aria-label="Code shown on the new device"
            placeholder="ABC 123"
            maxLength={8}
            required
            value={code}
            onChange={(e) => setCode(e.target.value.toUpperCase())}
          />
          <button type="submit" disabled={busy}>
            {busy ? 'Checking…' : 'Add'}
          </button>
        </form>
        {linked !== undefined && (
          <p className="success">
            Done: <b>{linked}</b> is linked and gets your playlists.
          </p>
        )}
        <div className="row end">
          {email ? (
            <button onClick={() => void account.signOut()}>Sign out</button>
          ) : (
            <button
              title="This device leaves your linked devices. To come back, link it again with a code."
              onClick={() => void account.signOut()}
            >
              Unlink this device
            </button>
          )}
          {onClose && (
            <button className="primary" data-initial-focus="" onClick={onClose}>
              Close
            </button>
          )}
        </div>
      </div>
    </div>
  )
}
