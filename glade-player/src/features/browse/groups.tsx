// The group column and the group pills of the Live TV, Movies and Series screens.
import type { GroupSections } from '../../catalogue/names'
import type { CountLookup } from './types'

export interface GroupColumnProps {
  /** `groupSections` of the categories. */
  groups: GroupSections
  /** Group id to its number of entries; without it no counts are shown. */
  counts?: CountLookup
  /** The total shown on the "all" entry. */
  total?: number
  /** The selected group id or "all". */
  selected: string
  onChange: (id: string) => void
  allLabel?: string
  allIcon?: string
  unit?: string
}

export function GroupColumn(props: GroupColumnProps) {
  void props
  return <nav className="lv-groups glass" aria-label="Channel groups" />
}

export interface GroupPillsProps {
  categories: readonly { id: string; name: string }[]
  selected: string
  onChange: (id: string) => void
}

export function GroupPills(props: GroupPillsProps) {
  void props
  return null
}
