// The player screen and the playback engine's entry points for the rest of the interface.
export { Player, PlayerErrorBoundary, MenuGroup, type PlayerProps } from './Player'
export { loadPlayerPrefs, savePlayerPrefs, type PlayerPrefs } from './prefs'
export { onlineSubtitles, subtitleQuery, type OnlineBinder, type SubtitleClient } from './subtitles'
export { warmUp, streamKind } from './engine/streams'
export { trackLabel } from './engine/tracks'
