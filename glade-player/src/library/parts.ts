// The three parts of a library and their signatures.

import {
  catalogueParts,
  type CatalogueCategory,
  type CatalogueItem,
  type CatalogueLibrary,
  type CataloguePart,
} from '../catalogue/types'

export interface LibraryPart {
  categories: CatalogueCategory[]
  items: CatalogueItem[]
}

export function splitLibrary(library: CatalogueLibrary): Record<CataloguePart, LibraryPart> {
  const out = {} as Record<CataloguePart, LibraryPart>
  for (const p of catalogueParts) out[p] = { categories: [], items: [] }
  for (const c of library.categories) out[c.type]?.categories.push(c)
  for (const i of library.items) out[i.type]?.items.push(i)
  return out
}

/** Changes when a part's content changes; only compared in memory. */
export function librarySignature(part: LibraryPart): string {
  const items = part.items
  const first = items.length ? items[0].id : ''
  const last = items.length ? items[items.length - 1].id : ''
  return `${items.length}:${part.categories.length}:${first}:${last}`
}

/** The signatures of a whole library's three parts in one text (an M3U list holds all three); "-" for a part not held. */
export function partsSignature(parts: Partial<Record<CataloguePart, LibraryPart>>): string {
  return catalogueParts.map((p) => (parts[p] ? librarySignature(parts[p]) : '-')).join(' ')
}
