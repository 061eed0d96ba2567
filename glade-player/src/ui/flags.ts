// The square flag images of country-flag-icons, keyed by file name without ".svg" (ISO codes and a few regional
// codes). The build inlines each as a data address, except the one too large to inline ("IO"), a file of its own.
const files = import.meta.glob<string>('../../node_modules/country-flag-icons/1x1/*.svg', {
  eager: true,
  query: '?url',
  import: 'default',
})

export const flagTable: ReadonlyMap<string, string> = new Map(
  Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -'.svg'.length), url]),
)

/** The flag image for a code, or undefined for an empty code or one not in the table. */
export function flagOf(code: string | undefined): string | undefined {
  if (!code) return undefined
  return flagTable.get(code)
}
