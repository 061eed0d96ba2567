// The favourites screen: the favourite channels as a Live TV screen without groups, then the favourite films and
// series as a poster grid.
import { EmptyState } from '../../ui'
import { PosterGrid } from './Catalogue'
import { LiveTv } from './LiveTv'
import type { FavoritesScreenProps } from './types'

const noCategories: never[] = []
const noGroup = () => {}

export function FavoritesScreen(props: FavoritesScreenProps) {
  const { channels, items } = props
  if (channels.length === 0 && items.length === 0) {
    return <EmptyState title="No favorites yet" hint="Use the star on any channel, movie or series to find it here." />
  }
  return (
    <>
      {channels.length > 0 ? (
        <LiveTv
          channels={channels}
          categories={noCategories}
          category="all"
          onCategory={noGroup}
          totalChannels={channels.length}
          epg={props.epg}
          favorites={props.favorites}
          selectedId={props.selectedId}
          searching={props.searching}
          xtream={props.xtream}
          guideUrl={props.guideUrl}
          onSelect={props.onSelect}
          onPlay={props.onPlay}
          onCatchup={props.onCatchup}
          onToggleFav={props.onToggleFav}
          onOpenSettings={props.onOpenSettings}
          showGroups={false}
        />
      ) : null}
      {items.length > 0 ? (
        <section className="row-section">
          <h2 className="row-title">Movies and series</h2>
          <PosterGrid
            items={items}
            favorites={props.favorites}
            progress={props.progress}
            onOpen={props.onOpen}
            onToggleFav={props.onToggleFav}
            returnTo={props.returnTo}
          />
        </section>
      ) : null}
    </>
  )
}
