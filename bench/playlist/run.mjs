// Playlist and guide parser benchmark (not part of the test run).
//
//   cd bench/playlist && npm install && node run.mjs [--entries 100000] [--guide-mb 100] [--runs 3]
//
// Generates a 100,000-entry M3U list (about 23 MB: tvg attributes, groups, catch-up tags) and a 100 MB XMLTV
// guide into .data/, then times, each in a fresh Node process: our M3U parser against iptv-playlist-parser, and
// our guide parser against a saxes streaming parse that collects the same programmes. Prints the median time of
// the runs and the peak resident memory of each process.
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join, posix } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const root = join(here, '..', '..')
const data = join(here, '.data')

const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`)
  return i >= 0 ? Number(args[i + 1]) : fallback
}
const entries = opt('entries', 100_000)
const guideMb = opt('guide-mb', 100)
const runs = opt('runs', 5)

// ---- our parsers, compiled from glade-player/src with the project's TypeScript ----
// The two parsers and every module they import, each to .data/lib/<path in src>.mjs.
function buildParsers() {
  const require = createRequire(join(root, 'glade-player', 'package.json'))
  const ts = require('typescript')
  const src = join(root, 'glade-player', 'src')
  const lib = join(data, 'lib')
  const queue = ['catalogue/m3u', 'catalogue/guide']
  const done = new Set()
  while (queue.length) {
    const name = queue.pop()
    if (done.has(name)) continue
    done.add(name)
    const out = ts.transpileModule(readFileSync(join(src, `${name}.ts`), 'utf8'), {
      compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, verbatimModuleSyntax: false },
    }).outputText
    const linked = out.replace(/from '(\.\.?\/[^']+)'/g, (_, path) => {
      queue.push(posix.join(posix.dirname(name), path))
      return `from '${path}.mjs'`
    })
    mkdirSync(dirname(join(lib, name)), { recursive: true })
    writeFileSync(join(lib, `${name}.mjs`), linked)
  }
}

// ---- generated data ----
function generateM3u(file) {
  const groups = [
    'UK| ENTERTAINMENT',
    'UK| SPORTS',
    'FR| CIN\u00C9MA',
    'DE| NEWS',
    'VOD: Movies',
    '\u{1F1EA}\u{1F1F8} ES| KIDS',
  ]
  const parts = ['#EXTM3U x-tvg-url="http://epg.provider-example.com/xmltv.php?username=user&password=pass"\r\n']
  for (let i = 0; i < entries; i++) {
    // providers list a group's entries together: 400 groups of 250 entries
    const block = Math.floor(i / 250)
    const g = groups[block % groups.length]
    const film = g.startsWith('VOD')
    const name = film ? `Film Number ${i} (${1980 + (i % 45)})` : `UK: CHANNEL ${i} FHD`
    parts.push(
      `#EXTINF:-1 tvg-id="ch${i}.uk" tvg-name="${name}" tvg-logo="http://logo.example/${i}.png" ` +
        `group-title="${g} ${block}"${film ? '' : ` catchup="default" catchup-days="${i % 8}"`},${name}\r\n` +
        `http://line.example:8080/${film ? 'movie' : 'live'}/user/pass/${100000 + i}.${film ? 'mkv' : 'ts'}\r\n`,
    )
  }
  writeFileSync(file, parts.join(''))
}

function xmltvTime(ms, offsetMin) {
  const d = new Date(ms + offsetMin * 60_000)
  const p = (n) => String(n).padStart(2, '0')
  const off = Math.abs(offsetMin)
  return (
    `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}${p(d.getUTCHours())}${p(d.getUTCMinutes())}00 ` +
    `${offsetMin < 0 ? '-' : '+'}${p(Math.floor(off / 60))}${p(off % 60)}`
  )
}

function generateGuide(file) {
  const target = guideMb * 1_000_000
  const start = Date.UTC(2026, 0, 1)
  const out = ['<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="bench">\n']
  let size = out[0].length
  const channels = 3000
  for (let c = 0; c < channels; c++) {
    const s = `  <channel id="ch${c}.bench"><display-name>Channel ${c}</display-name></channel>\n`
    out.push(s)
    size += s.length
  }
  let slot = 0
  while (size < target) {
    for (let c = 0; c < channels && size < target; c++) {
      const t = start + slot * 1_800_000
      const s =
        `  <programme start="${xmltvTime(t, 60)}" stop="${xmltvTime(t + 1_800_000, 60)}" channel="ch${c}.bench">\n` +
        `    <title lang="en">Programme ${slot} &amp; more on channel ${c}</title>\n` +
        `    <desc lang="en">An episode of a long-running series, number ${slot}, with &quot;quotes&quot; and a plot.</desc>\n` +
        `    <category lang="en">Series</category>\n  </programme>\n`
      out.push(s)
      size += s.length
    }
    slot++
  }
  out.push('</tv>\n')
  writeFileSync(file, out.join(''))
}

// ---- one measured case, in its own process ----
async function runCase(name, file) {
  const text = readFileSync(file, 'utf8')
  const ours = name.startsWith('m3u')
    ? await import(join(data, 'lib', 'catalogue', 'm3u.mjs'))
    : await import(join(data, 'lib', 'catalogue', 'guide.mjs'))
  const require = createRequire(import.meta.url)
  const iptvParser = require('iptv-playlist-parser')
  const { SaxesParser } = await import('saxes')
  globalThis.gc?.()
  const heapBefore = process.memoryUsage().heapUsed
  let result
  const cpu0 = process.cpuUsage()
  const t0 = performance.now()
  if (name === 'm3u-ours') {
    result = ours.parsePlaylistText(text).items.length
  } else if (name === 'm3u-iptv-playlist-parser') {
    result = iptvParser.parse(text).items.length
  } else if (name === 'guide-ours') {
    let n = 0
    for (const list of ours.parseGuide(text).values()) n += list.length
    result = n
  } else if (name === 'guide-saxes') {
    const { parseGuideTime } = ours
    const map = new Map()
    const sax = new SaxesParser()
    let prog = null
    let field = null
    sax.on('opentag', (tag) => {
      if (tag.name === 'programme') {
        const a = tag.attributes
        prog = {
          channel: a.channel,
          start: parseGuideTime(a.start ?? ''),
          stop: parseGuideTime(a.stop ?? ''),
          title: '',
        }
      } else if (prog && (tag.name === 'title' || tag.name === 'desc')) {
        field = tag.name
        prog[field] = ''
      }
    })
    sax.on('text', (t) => {
      if (prog && field) prog[field] += t
    })
    sax.on('cdata', (t) => {
      if (prog && field) prog[field] += t
    })
    sax.on('closetag', (tag) => {
      if (tag.name === 'programme' && prog) {
        if (prog.channel && !Number.isNaN(prog.start) && !Number.isNaN(prog.stop)) {
          prog.title = prog.title.trim()
          if (prog.desc !== undefined) prog.desc = prog.desc.trim()
          const list = map.get(prog.channel)
          if (list) list.push(prog)
          else map.set(prog.channel, [prog])
        }
        prog = null
      } else if (tag.name === field) field = null
    })
    const slice = 1 << 20
    for (let i = 0; i < text.length; i += slice) sax.write(text.slice(i, i + slice))
    sax.close()
    for (const list of map.values()) list.sort((a, b) => a.start - b.start)
    let n = 0
    for (const list of map.values()) n += list.length
    result = n
  }
  const ms = performance.now() - t0
  const cpu = process.cpuUsage(cpu0)
  const cpuMs = (cpu.user + cpu.system) / 1000
  const heapAfter = process.memoryUsage().heapUsed
  const maxRssKb = process.resourceUsage().maxRSS
  process.stdout.write(
    JSON.stringify({ name, ms, cpuMs, result, heapMb: (heapAfter - heapBefore) / 1e6, maxRssMb: maxRssKb / 1024 }) +
      '\n',
  )
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

async function main() {
  if (args[0] === '--case') return runCase(args[1], args[2])
  mkdirSync(data, { recursive: true })
  buildParsers()
  const m3uFile = join(data, `list-${entries}.m3u`)
  const guideFile = join(data, `guide-${guideMb}mb.xml`)
  if (!existsSync(m3uFile)) generateM3u(m3uFile)
  if (!existsSync(guideFile)) generateGuide(guideFile)
  console.log(
    `M3U: ${entries} entries, ${(statSync(m3uFile).size / 1e6).toFixed(1)} MB; XMLTV: ${(statSync(guideFile).size / 1e6).toFixed(1)} MB; node ${process.version}; ${runs} runs each, median`,
  )
  const cases = [
    ['m3u-ours', m3uFile],
    ['m3u-iptv-playlist-parser', m3uFile],
    ['guide-ours', guideFile],
    ['guide-saxes', guideFile],
  ]
  const results = {}
  const samplesOf = Object.fromEntries(cases.map(([name]) => [name, []]))
  // runs interleave the cases, so that a busy moment of the machine does not fall on one case only
  for (let r = 0; r < runs; r++) {
    for (const [name, file] of cases) {
      const p = spawnSync(
        process.execPath,
        ['--expose-gc', '--max-old-space-size=8192', fileURLToPath(import.meta.url), '--case', name, file],
        {
          cwd: here,
          encoding: 'utf8',
        },
      )
      if (p.status !== 0) throw new Error(`${name} failed: ${p.stderr}`)
      samplesOf[name].push(JSON.parse(p.stdout.trim().split('\n').pop()))
    }
  }
  for (const [name] of cases) {
    const samples = samplesOf[name]
    const cpuMs = median(samples.map((s) => s.cpuMs))
    const ms = median(samples.map((s) => s.ms))
    const rss = Math.max(...samples.map((s) => s.maxRssMb))
    const heap = median(samples.map((s) => s.heapMb))
    results[name] = { ms, rss, cpuMs }
    console.log(
      `${name.padEnd(26)} ${ms.toFixed(0).padStart(7)} ms (CPU ${cpuMs.toFixed(0).padStart(5)} ms)   peak RSS ${rss.toFixed(0).padStart(5)} MB   heap kept ${heap.toFixed(0).padStart(5)} MB   (${samples[0].result} entries)`,
    )
  }
  const m3uRatio = results['m3u-iptv-playlist-parser'].ms / results['m3u-ours'].ms
  const guideRatio = results['guide-saxes'].ms / results['guide-ours'].ms
  const m3uCpu = results['m3u-iptv-playlist-parser'].cpuMs / results['m3u-ours'].cpuMs
  const guideCpu = results['guide-saxes'].cpuMs / results['guide-ours'].cpuMs
  console.log(
    `M3U: ours is ${m3uRatio.toFixed(1)}x as fast as iptv-playlist-parser by wall time, ${m3uCpu.toFixed(1)}x by CPU time (aim: at least 3x)`,
  )
  console.log(
    `XMLTV: ours is ${guideRatio.toFixed(1)}x as fast as the saxes parse by wall time, ${guideCpu.toFixed(1)}x by CPU time (aim: at least 1x)`,
  )
}

await main()
