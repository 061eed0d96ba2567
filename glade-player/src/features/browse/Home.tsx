// The home screen: section tiles, the clock, continue watching, favourite channels and the newest films and series.
import type { ReactNode } from 'react'
import type { ContinueEntry, HomeProps } from './types'

export type ShelfKind = 'resume' | 'chip' | 'poster'

export function Shelf(props: { kind: ShelfKind; label?: string; children?: ReactNode }) {
  void props
  return null
}

export function ShelfHead(props: { title: string; onMore?: () => void }) {
  void props
  return null
}

export function ResumeCard(props: { entry: ContinueEntry; onOpen: (entry: ContinueEntry) => void }) {
  void props
  return null
}

export function Home(props: HomeProps) {
  void props
  return <div className="home" />
}
