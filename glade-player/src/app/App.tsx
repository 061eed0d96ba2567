import { useEffect } from 'react'
import type { PlaylistSource } from '../catalogue/types'
import { dropLegacyEntries } from '../library/cache'
import { useLibraryLoad } from '../library/useLibraryLoad'

// The application frame. The screens are added to it as they are built; until then it shows the
// product's name on the application's background.
export function App() {
  useEffect(() => {
    void dropLegacyEntries()
  }, [])
  // The active source comes from the user's data once that is built; the load runs as soon as there is one.
  const activeSource: PlaylistSource | undefined = undefined
  useLibraryLoad(activeSource, 0)
  return (
    <div className="app-frame" data-app-ready="">
      <img className="app-frame__logo" src={`${import.meta.env.BASE_URL}favicon.svg`} alt="" width={96} height={96} />
      <h1 className="app-frame__title">Harborview</h1>
    </div>
  )
}
