// Remote-control navigation and the windowed list.
export {
  attributeMatch,
  installRemoteNavigation,
  installFreeScrollMarker,
  moveFocus,
  findNeighbour,
  initialFocus,
  restoreFocus,
  isBackKey,
  focusAndReveal,
  focusables,
  markers,
  type Direction,
} from './navigation'
export { useWindowedList, windowFor } from './windowedList'
