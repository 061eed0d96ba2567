// The shared components of the screens.
export { Icon, iconNames } from './Icon'
export { LogoMark, Wordmark, LoadingMark, loadingPercent } from './Brand'
export { Thumb, posterUrl, nameArt, movieImageHost } from './Thumb'
export { FavButton, ProgressBar, EmptyState, GroupFlag } from './parts'
export { flagOf, flagTable } from './flags'
export { useShelfScroll } from './useShelfScroll'
export { cssUrl } from './cssUrl'
