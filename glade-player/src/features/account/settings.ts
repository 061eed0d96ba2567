// The page's settings of the account service. The service address and the publishable key are build settings
// (VITE_ACCOUNT_URL, VITE_ACCOUNT_KEY), defaulting to the local service that the start command runs.

const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {}

export const accountUrl = env.VITE_ACCOUNT_URL || 'http://127.0.0.1:47131'
export const accountKey = env.VITE_ACCOUNT_KEY || 'sb_publishable_harborview_local_default_key_01'
/** The web manager's address, kept and shown without its scheme. */
export const managerAddress = env.VITE_ACCOUNT_MANAGER || `${accountUrl.replace(/^https?:\/\//, '')}/manage`
export const termsAddress = 'harborview.app/terms'
export const privacyAddress = 'harborview.app/privacy'
export const deviceEmailDomain = 'device.harborview.invalid'
export const termsVersion = '2026-11-06'
