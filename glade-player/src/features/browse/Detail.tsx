// The detail pages of one film or one series.
import type { ReactNode } from 'react'
import type { CatalogueItem } from '../../catalogue/types'
import type { MovieDetailProps, SeriesDetailProps } from './types'

export interface DetailPageProps {
  item: CatalogueItem
  onBack: () => void
  children?: ReactNode
}

export function DetailPage(props: DetailPageProps) {
  void props
  return <section className="detail-page" />
}

export function DetailHeading(props: { item: CatalogueItem }) {
  void props
  return null
}

export function MovieDetail(props: MovieDetailProps) {
  void props
  return <section className="detail-page" />
}

export function SeriesDetail(props: SeriesDetailProps) {
  void props
  return <section className="detail-page" />
}
