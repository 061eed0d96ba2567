// The signed-in application until the frame joins it: the notice bar, the account's playlists as synchronised,
// the account dialog, linking a browser, and signing out.

import { useCallback, useEffect, useState } from 'react'

import { AccountDialog, AddFromBrowser, NoticeBar, type AccountClient } from '../features/account'
import { Wordmark } from '../ui'
import { localStore } from '../userdata/localStore'
import { useSynchronisation } from '../userdata/schedules'
import { loadUserData, saveUserData, type UserData } from '../userdata/userData'

export function SignedIn({ account, email, userId }: { account: AccountClient; email?: string; userId: string }) {
  const [data, setDataState] = useState<UserData>(() => loadUserData(localStore, userId))
  const [dialog, setDialog] = useState(false)
  const setData = useCallback((update: (current: UserData) => UserData) => setDataState(update), [])
  useEffect(() => saveUserData(localStore, data), [data])
  const { settled, pullNow } = useSynchronisation(account, data, setData, false)

  return (
    <div className="app-frame" data-app-ready="">
      <NoticeBar account={account} />
      <Wordmark size={26} />
      <section className="playlists" data-synced={settled ? 'yes' : 'no'}>
        <h2>Playlists</h2>
        {data.sources.length === 0 ? (
          <p className="muted">No playlists yet.</p>
        ) : (
          <ul>
            {data.sources.map((s) => (
              <li key={s.id} className="playlist-name">
                {s.name}
              </li>
            ))}
          </ul>
        )}
      </section>
      <AddFromBrowser account={account} onAdded={() => void pullNow()} />
      <div className="row end">
        <button onClick={() => setDialog(true)}>Your account</button>
        <button data-initial-focus="" onClick={() => void account.signOut()}>
          Sign out
        </button>
      </div>
      {dialog && <AccountDialog account={account} email={email} onClose={() => setDialog(false)} />}
    </div>
  )
}
