// Debian's Chromium loads the real embedded interface from helper-host: the page script stands just before the
// page's own "</head>", the page mounts, the four fonts load, every asset comes back byte for byte with its type,
// and the forwarder's start line and a console.error of the page reach the app log.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import {
  CHROMIUM_ARGS,
  chromium,
  distDir,
  distFiles,
  expectedType,
  readLog,
  startHelperHost,
  tempHome,
  waitFor,
} from './support.mjs'

test('the page from helper-host in Chromium', async (t) => {
  const home = tempHome('page')
  const helper = await startHelperHost(home)
  t.after(() => {
    helper.stop()
    fs.rmSync(home, { recursive: true, force: true })
  })
  const origin = `http://127.0.0.1:${helper.port}`
  const logPath = helper.proxyPath.replace('/proxy/', '/__log/')

  // The served page is the built page with one script added before its own "</head>".
  const built = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8')
  const served = await (await fetch(origin + '/')).text()
  const cut = built.indexOf('</head>')
  assert.equal(served.slice(0, cut), built.slice(0, cut))
  assert.equal(served.slice(served.length - (built.length - cut)), built.slice(cut))
  const script = served.slice(cut, served.length - (built.length - cut))
  assert.match(script, new RegExp(`^<script>window\\.__VELVETCAST_HELPER__="${helper.proxyPath}";`))
  assert.ok(script.includes(`var u="${logPath}";`))
  assert.ok(script.endsWith('</script>'))
  assert.equal(served.indexOf('<script>'), served.lastIndexOf('<script>'))

  // Every file of the set, byte for byte, with its type.
  for (const file of distFiles()) {
    const res = await fetch(origin + file)
    assert.equal(res.status, 200, file)
    assert.equal(res.headers.get('content-type'), expectedType(file), file)
    assert.equal(res.headers.get('cache-control'), 'no-cache', file)
    const body = Buffer.from(await res.arrayBuffer())
    if (file === '/index.html') assert.equal(body.toString('utf8'), served)
    else assert.ok(body.equals(fs.readFileSync(path.join(distDir, file))), `${file} differs`)
  }

  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  t.after(() => browser.close())
  const page = await browser.newPage()
  const loaded = new Map()
  page.on('response', async (res) => {
    try {
      loaded.set(new URL(res.url()).pathname, { type: res.headers()['content-type'], body: await res.body() })
    } catch {
      // a response without a body to read (a redirect): nothing to keep
    }
  })
  const pageErrors = []
  page.on('pageerror', (e) => pageErrors.push(e))
  await page.goto(origin + '/', { waitUntil: 'load' })

  // The page mounted and saw the helper's globals.
  await page.waitForSelector('#root > *')
  assert.equal(await page.evaluate(() => window.__VELVETCAST_HELPER__), helper.proxyPath)
  const deviceId = fs.existsSync('/etc/machine-id') ? fs.readFileSync('/etc/machine-id', 'utf8').trim() : ''
  assert.equal(await page.evaluate(() => window.__ZELK_DEVICE_ID__), deviceId || undefined)

  // The four weights of the typeface load from the set.
  const fonts = await page.evaluate(async () => {
    await Promise.all(['300', '400', '500', '600'].map((w) => document.fonts.load(`${w} 20px Outfit`)))
    return [...document.fonts]
      .filter((f) => f.family.replace(/"/g, '') === 'Outfit' && f.status === 'loaded')
      .map((f) => f.weight)
      .sort()
  })
  assert.deepEqual(fonts, ['300', '400', '500', '600'])
  await waitFor('the four fonts', () => [...loaded.keys()].filter((p) => p.endsWith('.ttf')).length === 4)
  for (const [p, { type, body }] of loaded) {
    if (p === '/' || p === logPath) continue
    assert.equal(type, expectedType(p), p)
    assert.ok(body.equals(fs.readFileSync(path.join(distDir, p))), `${p} differs as loaded`)
  }

  // The forwarder: its start line, then a console.error of the page, in the app log.
  const userAgent = await page.evaluate(() => navigator.userAgent)
  await page.evaluate(() => console.error('marker from the page', 42, { a: 1 }))
  await waitFor('the start line', () => readLog(home).includes(` page start: ${userAgent}\n`))
  await waitFor('the console.error line', () =>
    readLog(home).includes(' page console.error: marker from the page 42 [object Object]\n'),
  )
  assert.deepEqual(pageErrors, [])

  // The other hooks: console.info, uncaught errors, unhandled rejections, and the 2000-character cut.
  await page.evaluate(() => {
    console.info('info from the page')
    setTimeout(() => {
      throw new RangeError('thrown by the page')
    })
    Promise.reject(new TypeError('rejected by the page'))
    Promise.reject('a plain reason')
    console.error('x'.repeat(2500) + 'TAIL')
  })
  const lines = await waitFor("the hooks' lines", () => {
    const log = readLog(home)
    const found = [
      / page console\.info: info from the page\n/,
      / page error: RangeError: thrown by the page \| RangeError: thrown by the page/,
      / page rejection: TypeError: rejected by the page \| TypeError: rejected by the page/,
      / page rejection: a plain reason\n/,
      new RegExp(` page console\\.error: x{2000}\n`),
    ].map((re) => re.test(log))
    return found.every(Boolean) && log
  })
  assert.ok(!lines.includes('TAIL'))
})
