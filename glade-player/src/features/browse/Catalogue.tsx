// The Movies and Series screens: groups, the windowed poster grid and the side pane.
import type { CatalogueItem } from '../../catalogue/types'
import type { CatalogueViewProps, PosterGridProps } from './types'

export interface PosterCardProps {
  item: CatalogueItem
  /** Per cent watched. */
  pct?: number
  focusId?: string
  initialFocus?: boolean
  onClick: (item: CatalogueItem) => void
}

export function PosterCard(props: PosterCardProps) {
  void props
  return <button type="button" className="pcard" />
}

export function PosterGrid(props: PosterGridProps) {
  void props
  return <div className="pgrid" />
}

export function CatalogueView(props: CatalogueViewProps) {
  void props
  return <div className="vv" />
}
