import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

// The built files are embedded into the desktop program (one script chunk, module workers,
// assets named <name>-<8-character hash>.<ext>). `npm run dev` serves the same page under /demo/
// on 127.0.0.1:5180, where the helper's /demo/ route forwards to it.

// The page and each worker alike: one script chunk, every file named <name>-<hash>.<ext> under assets/.
const output = {
  codeSplitting: false,
  entryFileNames: 'assets/[name]-[hash].js',
  chunkFileNames: 'assets/[name]-[hash].js',
  assetFileNames: 'assets/[name]-[hash][extname]',
}

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Only the flag images are inlined, at the build tool's default size limit (every flag but "IO" fits).
    assetsInlineLimit: (file) => (file.includes('/country-flag-icons/') ? undefined : false),
    modulePreload: { polyfill: false },
    rolldownOptions: { output },
  },
  worker: {
    format: 'es',
    rolldownOptions: { output },
  },
  server: { host: '127.0.0.1', port: 5180, strictPort: true },
})
