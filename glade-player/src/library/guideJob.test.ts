/// <reference types="node" />
import { gzipSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { runGuideJob, type GuideMessage } from './guideJob'

const utc = (iso: string) => Date.parse(iso)

describe('runGuideJob', () => {
  function channels(n: number, from: number): string {
    let s = '<tv>'
    const t = (ms: number) => new Date(ms).toISOString().replace(/[-:T]/g, '').slice(0, 14) + ' +0000'
    for (let i = 0; i < n; i++) {
      s += `<programme start="${t(from - 3_600_000)}" stop="${t(from + 3_600_000)}" channel="c${i}"><title>P${i}</title></programme>`
    }
    return s + '</tv>'
  }

  async function run(body: BodyInit, url: string, from: number, status = 200) {
    const messages: GuideMessage[] = []
    let waits = 0
    const asked: string[] = []
    await runGuideJob(
      { url, helper: 'http://127.0.0.1:9/proxy/t', from, to: from + 172_800_000 },
      (m) => messages.push(m),
      async () => {
        waits++
      },
      async (u) => {
        asked.push(u)
        return new Response(body, { status })
      },
    )
    return { messages, waits, asked }
  }

  it('sends channels in batches of 1,500, each acknowledged', async () => {
    const from = utc('2024-03-10T12:00:00Z')
    const { messages, waits, asked } = await run(channels(3200, from), 'HTTP://g.example/guide.xml', from)
    expect(asked).toEqual(['http://127.0.0.1:9/proxy/t?url=' + encodeURIComponent('http://g.example/guide.xml')])
    const sizes = messages.map((m) => ('entries' in m ? m.entries.length : m))
    expect(sizes).toEqual([1500, 1500, 200, { ok: true }])
    expect(waits).toBe(3)
  })

  it('gunzips a .gz guide and keeps the window', async () => {
    const from = utc('2024-03-10T00:00:00Z')
    const xml =
      '<tv><programme start="20240309230000 +0000" stop="20240310010000 +0000" channel="a"><title>Across</title></programme>' +
      '<programme start="20240309220000 +0000" stop="20240310000000 +0000" channel="b"><title>Ends at from</title></programme>' +
      '<programme start="20240312000000 +0000" stop="20240312010000 +0000" channel="b"><title>Starts at to</title></programme></tv>'
    const { messages } = await run(new Uint8Array(gzipSync(xml)), 'http://g/guide.xml.gz?x=1', from)
    expect(messages).toEqual([
      {
        entries: [
          [
            'a',
            [{ channel: 'a', start: utc('2024-03-09T23:00:00Z'), stop: utc('2024-03-10T01:00:00Z'), title: 'Across' }],
          ],
        ],
      },
      { ok: true },
    ])
  })

  it('reports a failed download', async () => {
    const { messages } = await run('', 'file.xml', 0, 404)
    expect(messages).toEqual([{ ok: false, error: 'Could not download the TV guide (404).' }])
  })
})
