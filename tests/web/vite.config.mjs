// Builds the browser tests' entry page (never part of the shipped asset set): node run.mjs builds it into the
// build folder and serves it under /demo/, where the helper forwards to it.
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))

export default {
  root: here + 'page',
  base: '/demo/',
  logLevel: 'warn',
  build: {
    outDir: process.env.HV_WEBTEST_OUT,
    emptyOutDir: true,
    rolldownOptions: { input: here + 'page/library.html' },
  },
  worker: { format: 'es' },
}
