// Shared by the window tests: a virtual display, the program started on it, its windows, and its page driven
// through WebKitGTK's remote inspector (the window takes no WebDriver; the inspector's HTTP server does).
import { execFileSync, spawn } from 'node:child_process'
import net from 'node:net'
import path from 'node:path'
import { startXvfb as startDisplay } from '../web/webkit.mjs'
import { buildDir } from './support.mjs'

// A virtual display on a free number; resolves to {display, stop}.
export async function startXvfb() {
  const stops = []
  const display = await startDisplay({ add: (stop) => stops.push(stop) }, '1400x900x24')
  return { display, stop: () => stops.forEach((stop) => stop()) }
}

// build/harborview on `display` with HOME at `home`; `wrapper` runs before it, `env` adds to its environment.
export function startProgram(display, home, { wrapper = [], env = {} } = {}) {
  const argv = [...wrapper, path.join(buildDir, 'harborview')]
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, DISPLAY: display, HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  child.output = ''
  child.stdout.on('data', (d) => (child.output += d))
  child.stderr.on('data', (d) => (child.output += d))
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return child
}

// The lines of `xwininfo -root -tree` that name a window "Harborview".
export function windows(display) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } })
  return tree
    .toString()
    .split('\n')
    .filter((l) => l.includes('"Harborview"'))
}

// A port nobody listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// The window's page through the inspector's HTTP server at `port`: the page target is reached through the Target
// domain (messages to and from the target). `evaluate` runs an expression in the page and gives its value.
export async function inspectPage(port, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs
  for (;;) {
    try {
      return await connect(port)
    } catch (e) {
      if (Date.now() > until) throw new Error(`no inspector on ${port}: ${e.message}`)
      await new Promise((r) => setTimeout(r, 300))
    }
  }
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/socket/1/1/WebPage`)
    let target
    let outer = 0
    let inner = 0
    const waiting = new Map()
    ws.onerror = () => reject(new Error('the inspector socket failed'))
    ws.onclose = () => {
      for (const w of waiting.values()) w.reject(new Error('the inspector socket closed'))
      waiting.clear()
    }
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data)
      if (msg.method === 'Target.targetCreated') {
        // A navigation into another web process makes a new target; the page lives in the newest.
        target = msg.params.targetInfo.targetId
        resolve(page)
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const reply = JSON.parse(msg.params.message)
        const w = waiting.get(reply.id)
        if (!w) return
        waiting.delete(reply.id)
        if (reply.error) w.reject(new Error(reply.error.message))
        else if (reply.result.wasThrown) w.reject(new Error(`in the page: ${reply.result.result.description}`))
        else w.resolve(reply.result.result.value)
      }
    }
    const page = {
      evaluate(expression, timeout = 20000) {
        const id = ++inner
        const message = JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } })
        ws.send(
          JSON.stringify({ id: ++outer, method: 'Target.sendMessageToTarget', params: { targetId: target, message } }),
        )
        return new Promise((res, rej) => {
          const timer = setTimeout(() => {
            waiting.delete(id)
            rej(new Error(`no answer from the page to ${expression.slice(0, 80)}`))
          }, timeout)
          waiting.set(id, {
            resolve: (v) => (clearTimeout(timer), res(v)),
            reject: (e) => (clearTimeout(timer), rej(e)),
          })
        })
      },
      close: () => ws.close(),
    }
  })
}
