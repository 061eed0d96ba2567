// The Live TV screen: groups, the windowed channel list and the detail pane with now and next, guide and replay.
import type { CatalogueItem, GuideProgramme } from '../../catalogue/types'
import type { ChannelSelection } from './channelSelection'
import type { LiveTvProps } from './types'

export interface ChannelRowProps {
  channel: CatalogueItem
  /** 1-based position in the whole list. */
  number: number
  /** Distance from the selected row, 0 to 4. */
  dist: number
  selected: boolean
  /** The programme on air. */
  programme?: GuideProgramme
  now: number
  fav: boolean
  /** The selected group's prefix, dropped from the name. */
  groupPrefix?: string
  selection: ChannelSelection
  onToggleFav: (id: string) => void
}

export function ChannelRow(props: ChannelRowProps) {
  void props
  return <li className="lv-row" />
}

export interface ChannelDetailProps {
  channel: CatalogueItem
  /** The channel's programmes, sorted by start time. */
  programmes: readonly GuideProgramme[]
  now: number
  fav: boolean
  /** The channel has catch-up days, the playlist an Xtream Codes client and the channel a stream id. */
  canCatchup: boolean
  /** The playlist has a guide address. */
  hasGuide: boolean
  groupPrefix?: string
  onPlay: (channel: CatalogueItem) => void
  onCatchup: (channel: CatalogueItem, programme: GuideProgramme) => void
  onToggleFav: (id: string) => void
  onOpenSettings: () => void
}

export function ChannelDetail(props: ChannelDetailProps) {
  void props
  return <section className="lv-detail np" />
}

export function LiveTv(props: LiveTvProps) {
  return <div className={props.showGroups === false ? 'lv lv-flat' : 'lv'} />
}
