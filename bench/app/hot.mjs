// Prints where a CPU profile written by `run.mjs` (HV_BENCH_PROFILE=<dir>) spent its time: self and total time per
// function, heaviest first.
//
//   node bench/app/hot.mjs <file.cpuprofile> [rows]
import fs from 'node:fs'

const profile = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const rows = Number(process.argv[3] ?? 25)
const byId = new Map(profile.nodes.map((n) => [n.id, n]))
const parent = new Map()
for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
const self = new Map()
for (let i = 0; i < profile.samples.length; i++) {
  const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000
  self.set(profile.samples[i], (self.get(profile.samples[i]) ?? 0) + dt)
}
const label = (n) => {
  const f = n.callFrame
  const file = f.url ? f.url.split('/').pop() : ''
  return `${f.functionName || '(anonymous)'} ${file}${file ? `:${f.lineNumber + 1}:${f.columnNumber + 1}` : ''}`
}
const selfBy = new Map()
const totalBy = new Map()
let all = 0
for (const [id, t] of self) {
  all += t
  const name = label(byId.get(id))
  selfBy.set(name, (selfBy.get(name) ?? 0) + t)
  const seen = new Set()
  for (let at = id; at !== undefined; at = parent.get(at)) {
    const l = label(byId.get(at))
    if (seen.has(l)) continue
    seen.add(l)
    totalBy.set(l, (totalBy.get(l) ?? 0) + t)
  }
}
const top = (m) =>
  [...m]
    .sort((a, b) => b[1] - a[1])
    .slice(0, rows)
    .map(([k, v]) => `${v.toFixed(1).padStart(9)} ms  ${k}`)
    .join('\n')
console.log(`profile: ${all.toFixed(0)} ms sampled\n-- self --\n${top(selfBy)}\n-- total --\n${top(totalBy)}`)
