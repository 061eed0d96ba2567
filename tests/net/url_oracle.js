// Reads a JSON corpus of [input] or [input, base] entries and prints, for each, what the WHATWG URL of this
// Node.js gives: the serialisation, the path, the query pairs, the pairs serialised again, and two setter results.
'use strict'
const fs = require('fs')
const corpus = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const out = corpus.map(([input, base]) => {
  let u
  try {
    u = base === undefined ? new URL(input) : new URL(input, base)
  } catch {
    return { input, base, ok: false }
  }
  const pairs = [...u.searchParams]
  const requery = new URL(u.href)
  // What URLSearchParams' update does: the pairs serialised become the query; none leaves no query.
  requery.search = pairs.length ? '?' + new URLSearchParams(pairs).toString() : ''
  const repath = new URL(u.href)
  repath.pathname = '/p q/./r/../s?#%zz\\t'
  const research = new URL(u.href)
  research.search = "?a b&c=d#e'"
  return {
    input,
    base,
    ok: true,
    href: u.href,
    pathname: u.pathname,
    search: u.search,
    hostname: u.hostname,
    port: u.port,
    pairs,
    pairs_serialised: new URLSearchParams(pairs).toString(),
    requery: requery.href,
    repath: repath.href,
    research: research.href,
  }
})
process.stdout.write(JSON.stringify(out))
