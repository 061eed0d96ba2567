// The settings feature: the settings screen and the add-playlist form.
export { SettingsScreen, type SettingsScreenProps } from './SettingsScreen'
export { AddPlaylistForm, addFailedText, noFileText, type AddPlaylistFormProps } from './AddPlaylistForm'
export { daysLeft, maskCredentials, providerTerms, sourceAddress } from './terms'
