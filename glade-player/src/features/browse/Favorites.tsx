// The favourites screen: the favourite channels as a Live TV screen without groups, then the favourite films and
// series as a poster grid.
import type { FavoritesScreenProps } from './types'

export function FavoritesScreen(props: FavoritesScreenProps) {
  void props
  return null
}
