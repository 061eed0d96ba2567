// Driving WebKitGTK, the webview the program ships with: Debian's MiniBrowser through WebKitWebDriver under Xvfb.
// Every driver call has a time-out, and the driver is killed by its process group: a frozen web process never
// answers. There is no sound device: GStreamer's fake audio sink is ranked first.
import { spawn, spawnSync } from 'node:child_process'
import { openSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'

const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const callTimeoutMs = 30000

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.on('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

/** Starts Xvfb on a free display (stopped through `clean`); gives its name, e.g. ":99". */
export async function startXvfb(clean, screen = '1280x800x24') {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  clean.add(() => xvfb.kill('SIGKILL'))
  const number = await new Promise((res, rej) => {
    let out = ''
    xvfb.stdio[3].on('data', (d) => {
      out += d
      if (out.includes('\n')) res(out.trim())
    })
    xvfb.on('exit', (code) => rej(new Error(`Xvfb exited with ${code}`)))
  })
  return `:${number}`
}

const keyCodes = {
  Control: '\uE009',
  Shift: '\uE008',
  Escape: '\uE00C',
  Backspace: '\uE003',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Enter: '\uE007',
  ' ': ' ',
}

// HV_WEBKIT_LOGS=<folder>: the driver's and the browser's output (with WebKit's and GLib's debug lines) go to
// files there, and a session whose calls fail leaves the process list and every thread's stack of its processes.
const logFolder = process.env.HV_WEBKIT_LOGS
let sessions = 0

/** Writes the processes of the driver's group and the stacks of their threads to <log folder>/<name>.stacks. */
function dumpProcesses(group, name) {
  const ps = spawnSync('ps', ['-o', 'pid,stat,wchan:32,etime,time,args', '-g', String(group)], { encoding: 'utf8' })
  let out = ps.stdout ?? ''
  for (const line of out.split('\n').slice(1)) {
    const pid = Number(line.trim().split(/\s+/)[0])
    if (!pid) continue
    const gdb = spawnSync(
      'gdb',
      ['-batch', '-p', String(pid), '-ex', 'thread apply all bt 30', '-ex', 'thread 1', '-ex', 'bt -40'],
      {
        encoding: 'utf8',
        timeout: 60000,
      },
    )
    out += `\n==== ${line}\n${gdb.stdout ?? ''}`
  }
  writeFileSync(join(logFolder, `${name}.stacks`), out)
}

/** A WebKitWebDriver with one MiniBrowser session; `env` is the browser's environment (see webkitEnv). */
export async function webkitSession(env, clean) {
  const port = await freePort()
  const name = `session-${++sessions}`
  let stdio = 'ignore'
  if (logFolder) {
    const out = openSync(join(logFolder, `${name}.log`), 'w')
    stdio = ['ignore', out, out]
    env = { ...env, WEBKIT_DEBUG: 'Automation,Media,MediaSource,Process', G_MESSAGES_DEBUG: 'all' }
  }
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, detached: true, stdio })
  let dumped = false
  const dump = () => {
    if (!logFolder || dumped) return
    dumped = true
    dumpProcesses(driver.pid, name)
  }
  const kill = () => {
    try {
      process.kill(-driver.pid, 'SIGKILL')
    } catch {
      // gone already
    }
  }
  clean.add(kill)
  const base = `http://127.0.0.1:${port}`
  const call = async (method, path, body) => {
    let json
    try {
      const res = await fetch(base + path, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(callTimeoutMs),
      })
      json = await res.json()
    } catch (e) {
      if (path !== '/status') dump()
      throw e
    }
    if (json.value && json.value.error) {
      if (path !== '/status' && json.value.error !== 'no such alert') dump()
      throw new Error(`${json.value.error}: ${json.value.message}`)
    }
    return json.value
  }
  for (let i = 0; ; i++) {
    try {
      await call('GET', '/status')
      break
    } catch (e) {
      if (i > 50) throw e
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  const session = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation', '--autoplay-policy=allow'] },
      },
    },
  })
  const s = `/session/${session.sessionId}`
  const driven = {
    kill,
    async close() {
      await call('DELETE', s).catch(() => {})
      kill()
    },
    open: (url) => call('POST', `${s}/url`, { url }),
    // The result comes back as JSON text: WebKitWebDriver now and then fails to read a structured result ("Could not
    // parse script result"), never a string.
    async run(body) {
      const script = `const done = arguments[arguments.length - 1];
        const send = (r) => { try { done(JSON.stringify(r)) } catch (e) { done(JSON.stringify({ err: String(e) })) } };
        (async () => { ${body} })().then((v) => send({ ok: v === undefined ? null : v }), (e) => send({ err: String(e) }))`
      const r = JSON.parse(await call('POST', `${s}/execute/async`, { script, args: [] }))
      if (r.err !== undefined) throw new Error(r.err)
      return r.ok
    },
    /** Presses a key, or keys held together ("Control+A": the last one pressed while the others are held). */
    async key(name) {
      // A held key's letter is the small one: Control+A selects all, it does not type "A".
      const keys = name.length > 1 ? name.split('+') : [name]
      const values = keys.map((k) => keyCodes[k] ?? (keys.length > 1 ? k.toLowerCase() : k))
      const down = values.map((value) => ({ type: 'keyDown', value }))
      const up = values.toReversed().map((value) => ({ type: 'keyUp', value }))
      await call('POST', `${s}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] })
    },
    /**
     * Waits for the page's alert, confirmation or prompt (which holds every other call, also the key that opened
     * it), accepts it and gives its message.
     */
    async acceptDialog(timeoutMs = 10000) {
      const end = Date.now() + timeoutMs
      for (;;) {
        try {
          const message = await call('GET', `${s}/alert/text`)
          await call('POST', `${s}/alert/accept`, {})
          return message
        } catch (e) {
          if (!/no such alert/.test(String(e)) || Date.now() > end) throw e
          await new Promise((r) => setTimeout(r, 100))
        }
      }
    },
    /** Sizes the window so that the page's viewport is `width` x `height`. */
    async viewport(width, height) {
      const [w, h] = await driven.run(`return [outerWidth - innerWidth, outerHeight - innerHeight]`)
      await call('POST', `${s}/window/rect`, { width: width + w, height: height + h })
      await driven.until(`a ${width} x ${height} viewport`, `innerWidth === ${width} && innerHeight === ${height}`)
    },
    /** The window as a PNG image, written to `file`. */
    async screenshot(file) {
      writeFileSync(file, Buffer.from(await call('GET', `${s}/screenshot`), 'base64'))
    },
    async move(x, y) {
      await call('POST', `${s}/actions`, {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [{ type: 'pointerMove', duration: 100, origin: 'viewport', x, y }],
          },
        ],
      })
    },
    async click(sel) {
      const el = await call('POST', `${s}/element`, { using: 'css selector', value: sel })
      await call('POST', `${s}/element/${Object.values(el)[0]}/click`, {})
    },
  }
  /** Types the text key by key into the focused element. */
  driven.type = async (text) => {
    for (const ch of text) await driven.key(ch)
  }
  /** Waits (in the page, then again from here) until the expression is truthy; gives its value (true for an
   * element). */
  driven.until = async (what, expression, timeoutMs = 20000) => {
    const end = Date.now() + timeoutMs
    for (;;) {
      const value = await driven.run(`
        for (let i = 0; i < 40; i++) {
          const v = (() => ${expression})()
          if (v) return v instanceof Node || v
          await new Promise((r) => setTimeout(r, 100))
        }
        return null`)
      if (value) return value
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    }
  }
  /**
   * Waits for an enabled element matching `selector` whose text is `text` (trimmed; any text if empty; containing it
   * unless `exact`), then clicks it with the pointer.
   */
  driven.clickOn = async (selector, text = '', { exact = true, timeoutMs = 20000 } = {}) => {
    const js = JSON.stringify
    const matches = exact ? `t === ${js(text)}` : `t.includes(${js(text)})`
    await driven.until(
      `"${text}" in ${selector}`,
      `([...document.querySelectorAll(${js(selector)})]
        .find((e) => { const t = e.textContent.trim(); return !e.disabled && (${js(text)} === '' || ${matches}) })
        ?.setAttribute('data-webdriver-target', ''), !!document.querySelector('[data-webdriver-target]'))`,
      timeoutMs,
    )
    await driven.click('[data-webdriver-target]')
    await driven.run(`document.querySelector('[data-webdriver-target]')?.removeAttribute('data-webdriver-target')`)
  }
  return driven
}

/** The browser's environment: the Xvfb display, a home, a locale, the fake audio sink first, one shared registry. */
export function webkitEnv({ display, home, lang, build }) {
  return {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    LANG: lang,
    LC_ALL: lang,
    LANGUAGE: '',
    GST_PLUGIN_FEATURE_RANK: 'fakeaudiosink:MAX',
    GST_REGISTRY: join(build, 'gst-registry.bin'),
  }
}
