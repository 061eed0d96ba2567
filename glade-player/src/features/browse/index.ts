// The browse screens: Home, Live TV, the Movies and Series screens, the detail pages and the favourites screen.
export { LiveTv, ChannelRow, ChannelDetail, type ChannelRowProps, type ChannelDetailProps } from './LiveTv'
export { GroupColumn, GroupPills, groupsArrowRight, type GroupColumnProps, type GroupPillsProps } from './groups'
export {
  channelSelection,
  coarsePointer,
  selectDelayMs,
  type ChannelSelection,
  type ChannelSelectionOptions,
} from './channelSelection'
export { CatalogueView, PosterGrid, PosterCard, type PosterCardProps } from './Catalogue'
export {
  DetailPage,
  DetailHeading,
  MovieDetail,
  SeriesDetail,
  seriesPlayChoice,
  detailOrigin,
  useDetailReturn,
  type DetailOrigin,
  type DetailPageProps,
  type SeriesPlayChoice,
} from './Detail'
export { Home, Shelf, ShelfHead, ResumeCard, splitEpisodeName, type ShelfKind } from './Home'
export { FavoritesScreen } from './Favorites'
export {
  TopbarClock,
  formatCount,
  formatClock,
  programmePct,
  timeLeft,
  ratingText,
  yearOf,
  QualityChips,
  countText,
  useNow,
  resumablePct,
  finishedPct,
} from './derived'
export type {
  BrowseSection,
  CatalogueViewProps,
  ContinueEntry,
  CountLookup,
  EpisodeProgress,
  EpisodeProgressLookup,
  FavoritesScreenProps,
  GuideLookup,
  HomeProps,
  IdSet,
  LiveTvProps,
  MovieDetailProps,
  PctLookup,
  PosterGridProps,
  SeriesDetailProps,
} from './types'
