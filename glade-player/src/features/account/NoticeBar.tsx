// The service's notice at the top of the signed-in application.

import { useEffect, useState } from 'react'

import type { AccountClient } from './client'
import { safeLink, type ServiceNotice } from './device'

export function NoticeBar({ account }: { account: AccountClient }) {
  const [notice, setNotice] = useState<ServiceNotice | undefined>(undefined)
  useEffect(() => {
    let live = true
    const ask = () => {
      if (document.visibilityState === 'hidden') return
      account.notice().then(
        (n) => live && setNotice(n),
        () => {},
      )
    }
    ask()
    const timer = setInterval(ask, 15 * 60 * 1000)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [account])
  if (!notice) return null
  const link = safeLink(notice.link)
  return (
    <div className="notice-bar" role="status" data-no-initial-focus="">
      <span className="notice-dot" />
      <span>
        {notice.message}
        {link && (
          <>
            {' '}
            <a className="notice-link" href={link} target="_blank" rel="noreferrer" tabIndex={-1} data-nav-skip="">
              {link.replace(/^https:\/\//, '').replace(/\/$/, '')}
            </a>
          </>
        )}
      </span>
      <button
        className="btn small"
        onClick={() => {
          account.closeNotice(notice.id)
          setNotice(undefined)
        }}
      >
        Close
      </button>
    </div>
  )
}
