// The real window under Xvfb: build/harborview starts, the page's start line reaches the app log, a screenshot
// shows the page; an outside link goes to an opener that never returns while the window goes on answering; with
// port 47130 taken the window follows the other port; with no address to listen on the program ends with
// "Failed to setup app: " and opens no window.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { test } from 'node:test'
import { buildDir, readLog, tempHome, waitFor } from './support.mjs'
import { freePort, inspectPage, startProgram, startXvfb, windows } from './window-support.mjs'

const artifacts = path.join(buildDir, 'test-artifacts')

// The page background #1D1E2C, give or take the welcome wall's faint tiles under their shade.
function nearBackground(hex) {
  const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16))
  return [0x1d, 0x1e, 0x2c].every((c, i) => Math.abs(rgb[i] - c) <= 6)
}

test('the window under Xvfb', async (t) => {
  const x = await startXvfb()
  t.after(() => x.stop())

  await t.test('starts on the helper and shows the page', async (t) => {
    const home = tempHome('window')
    const program = startProgram(x.display, home)
    t.after(async () => {
      program.kill('SIGKILL')
      await program.exited // its port is free again before the next case
      fs.rmSync(home, { recursive: true, force: true })
    })
    await waitFor("the page's start line", () => / page start: .*AppleWebKit/.test(readLog(home)), 60000)
    // The main window: title "Harborview", 1280 x 800.
    const main = await waitFor('the window', () => windows(x.display).find((l) => l.includes('1280x800')))
    const hints = execFileSync('xprop', ['-id', main.trim().split(' ')[0], 'WM_NORMAL_HINTS'], {
      env: { ...process.env, DISPLAY: x.display },
    }).toString()
    assert.match(hints, /minimum size: 960 by 600/)
    // The page paints in its own time (later on a loaded machine): screenshots until the page's background colour
    // fills the window and more than a handful of colours show something drawn, or the time is up.
    fs.mkdirSync(artifacts, { recursive: true })
    const shot = path.join(artifacts, 'window.png')
    let centre = ''
    let colours = 0
    const painted = () => {
      execFileSync('import', ['-window', 'root', shot], { env: { ...process.env, DISPLAY: x.display } })
      centre = execFileSync('convert', [shot, '-crop', '1x1+40+40', '-format', '%[hex:p{0,0}]', 'info:']).toString()
      colours = Number(execFileSync('convert', [shot, '-format', '%k', 'info:']).toString())
      return nearBackground(centre) && colours > 50
    }
    await waitFor('the painted page', painted, 60000).catch(() => {})
    assert.ok(nearBackground(centre), `#${centre} is not the page background #1D1E2C`)
    assert.ok(colours > 50, `only ${colours} colours on the screen`)
    assert.equal(program.exitCode, null, program.output)
  })

  await t.test('an outside link whose opener never returns leaves the window answering', async (t) => {
    // xdg-open runs the browser in the foreground on desktops it does not know: here an opener that never returns.
    const home = tempHome('window-opener')
    const bin = path.join(home, 'bin')
    const started = path.join(home, 'opener-started')
    fs.mkdirSync(bin)
    fs.writeFileSync(
      path.join(bin, 'xdg-open'),
      `#!/bin/sh\necho $$ "$@" > '${started}.tmp'\nmv '${started}.tmp' '${started}'\nexec sleep 3600\n`,
      { mode: 0o755 },
    )
    const inspector = await freePort()
    const program = startProgram(x.display, home, {
      env: { PATH: `${bin}:${process.env.PATH}`, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}` },
    })
    t.after(async () => {
      program.kill('SIGKILL')
      await program.exited
      // The opener outlives the window, as a browser would: it is ended here (unless it has gone already).
      if (fs.existsSync(started)) {
        try {
          process.kill(Number(fs.readFileSync(started, 'utf8').split(' ')[0]), 'SIGKILL')
        } catch (e) {
          if (e.code !== 'ESRCH') throw e
        }
      }
      fs.rmSync(home, { recursive: true, force: true })
    })
    await waitFor("the page's start line", () => / page start: /.test(readLog(home)), 60000)
    const page = await inspectPage(inspector)
    t.after(() => page.close())
    const address = await page.evaluate('location.href')
    // A link to an outside address, clicked as a user clicks it: the window hands it to the opener.
    await page.evaluate(
      `(() => { const a = document.createElement('a'); a.href = 'https://example.com/outside'; document.body.append(a); a.click(); return true })()`,
    )
    const opener = await waitFor('the opener', () => fs.existsSync(started) && fs.readFileSync(started, 'utf8'))
    assert.match(opener, /^\d+ https:\/\/example\.com\/outside\n$/)
    // The window's main loop still answers while the opener runs (the page is reached through it), and the page
    // stayed where it was.
    assert.equal(await page.evaluate('location.href'), address)
    assert.equal(program.exitCode, null, program.output)
  })

  await t.test('follows the other port when 47130 is taken', async (t) => {
    // Hold the port; while another program holds it (another test run), that is just as good.
    const holder = net.createServer()
    const listen = () =>
      new Promise((resolve) => {
        holder.once('error', () => resolve(false))
        holder.listen(47130, '127.0.0.1', () => resolve(true))
      })
    for (let i = 0; i < 100 && !(await listen()); i++) await new Promise((r) => setTimeout(r, 100))
    const home = tempHome('window-port')
    const program = startProgram(x.display, home)
    t.after(async () => {
      program.kill('SIGKILL')
      await program.exited
      holder.close()
      fs.rmSync(home, { recursive: true, force: true })
    })
    const taken = await waitFor('the port line', () =>
      readLog(home).match(/port 47130 was taken; using (\d+), so saved sign-in and playlists are not available/),
    )
    assert.notEqual(taken[1], '47130')
    // The page's start line can only come through the helper the window was opened on.
    await waitFor("the page's start line", () => / page start: /.test(readLog(home)), 60000)
  })

  await t.test('no address to listen on: no window, the error on standard error', async () => {
    const home = tempHome('window-fail')
    const program = startProgram(x.display, home, { wrapper: [path.join(buildDir, 'hv-no-bind')] })
    const { code } = await program.exited
    fs.rmSync(home, { recursive: true, force: true })
    assert.notEqual(code, 0)
    assert.match(program.output, /^Failed to setup app: \S/m)
    assert.deepEqual(
      windows(x.display).filter((l) => !l.includes('10x10')),
      [],
    )
  })
})
