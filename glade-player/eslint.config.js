// ESLint for the web interface and for the repository's JavaScript test and bench scripts. `npm run lint` runs it
// from the repository's root, since those scripts lie outside this folder; `npx eslint src` here lints the web
// interface alone. File patterns are therefore written from where ESLint runs.
import js from '@eslint/js'
import { defineConfig, globalIgnores } from 'eslint/config'
import { createNodeResolver, importX } from 'eslint-plugin-import-x'
import reactHooks from 'eslint-plugin-react-hooks'
import globals from 'globals'
import { readdirSync } from 'node:fs'
import { relative, resolve } from 'node:path'
import tseslint from 'typescript-eslint'

const here = import.meta.dirname
const from = (dir) => {
  const path = relative(process.cwd(), dir).split('\\').join('/')
  return (pattern) => (path ? `${path}/${pattern}` : pattern)
}
const web = from(here)
const repo = from(resolve(here, '..'))

// The web layout: features never import each other, the shared folders import no feature, and only app/ brings
// features together. Every folder under src/features is a feature.
const features = readdirSync(`${here}/src/features`, { withFileTypes: true })
  .filter((e) => e.isDirectory())
  .map((e) => e.name)
const shared = ['catalogue', 'library', 'userdata', 'focus', 'helper', 'ui', 'styles']
const layout = [
  ...features.map((feature) => ({
    target: `./src/features/${feature}`,
    from: './src/features',
    except: [`./${feature}`],
    message: 'Features never import each other; app/ brings them together',
  })),
  { target: './src/features', from: './src/app', message: 'A feature does not import app/' },
  ...shared.map((folder) => ({
    target: `./src/${folder}`,
    from: ['./src/features', './src/app'],
    message: 'A shared folder imports no feature (and not app/)',
  })),
]

// The test and bench scripts run in Node and hand functions to the pages they drive.
const scripts = [
  repo('tests/web/*.mjs'),
  repo('tests/e2e/*.mjs'),
  repo('tests/account/*.mjs'),
  repo('tests/net/url_oracle.js'),
  repo('bench/playlist/run.mjs'),
  repo('bench/account/run.mjs'),
  repo('bench/playback/run.mjs'),
  repo('bench/app/run.mjs'),
]

export default defineConfig([
  globalIgnores([web('dist/'), repo('bench/playlist/.data/')]),
  {
    files: ['**/*.{ts,tsx,js,mjs}'],
    extends: [js.configs.recommended],
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [tseslint.configs.recommended],
  },
  {
    files: [web('src/**/*.{ts,tsx}')],
    extends: [reactHooks.configs.flat['recommended-latest']],
    plugins: { 'import-x': importX },
    languageOptions: { globals: globals.browser },
    settings: { 'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.css'] })] },
    rules: { 'import-x/no-restricted-paths': ['error', { basePath: here, zones: layout }] },
  },
  {
    files: [repo('tests/web/page/*.ts')],
    languageOptions: { globals: globals.browser },
  },
  {
    files: [web('vite.config.ts'), web('eslint.config.js')],
    languageOptions: { globals: globals.node },
  },
  {
    files: scripts,
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: [repo('tests/net/url_oracle.js')],
    languageOptions: { sourceType: 'commonjs' },
  },
])
