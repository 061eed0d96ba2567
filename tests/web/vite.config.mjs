// Builds the browser tests' entry page (never part of the shipped asset set): node run.mjs builds it into the
// build folder and serves it under /demo/, where the helper forwards to it.
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const modules = fileURLToPath(new URL('../../glade-player/node_modules/', import.meta.url))

export default {
  root: here + 'page',
  base: '/demo/',
  logLevel: 'warn',
  // The pages import React themselves: from the web interface's packages, the same copy the interface uses.
  resolve: { alias: [{ find: /^(react|react-dom)(\/.*)?$/, replacement: modules + '$1$2' }] },
  build: {
    outDir: process.env.HV_WEBTEST_OUT,
    emptyOutDir: true,
    rolldownOptions: { input: [here + 'page/library.html', here + 'page/player.html'] },
  },
  worker: { format: 'es' },
}
