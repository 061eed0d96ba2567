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

  // A guide of one programme on the day of `from`, its title given.
  const from = utc('2024-03-10T00:00:00Z')
  const oneProgramme = (title: string, declaration = '<?xml version="1.0" encoding="UTF-8"?>') =>
    `${declaration}\n<tv><programme start="20240310200000 +0000" stop="20240310210000 +0000" channel="c"><title>${title}</title></programme></tv>`
  const titles = (messages: GuideMessage[]): unknown[] =>
    messages.flatMap((m): unknown[] =>
      'entries' in m ? m.entries.flatMap(([, list]) => list.map((p) => p.title)) : [m],
    )

  it.each([
    [
      'a gzip body at an address without ".gz"',
      gzipSync(oneProgramme('Zipped')),
      'http://g/xmltv.php?u=1&p=2',
      'Zipped',
    ],
    ['a plain body at a ".gz" address (already unpacked)', oneProgramme('Plain'), 'http://g/guide.xml.gz', 'Plain'],
  ])('%s is read by its first bytes', async (_, body, url, title) => {
    const { messages } = await run(typeof body === 'string' ? body : new Uint8Array(body), url, from)
    expect(titles(messages)).toEqual([title, { ok: true }])
  })

  it.each([
    ['ISO-8859-1', '<?xml version="1.0" encoding="ISO-8859-1"?>', 'latin1', 'Télé Matin · Pokémon'],
    ['windows-1252 in single quotes', "<?xml version='1.0' encoding='windows-1252' ?>", 'latin1', 'Les Misérables'],
    ['UTF-8 with a byte-order mark', '\uFEFF<?xml version="1.0"?>', 'utf8', 'Télé Matin'],
    [
      'an encoding the platform does not know, read as UTF-8',
      '<?xml version="1.0" encoding="x-none"?>',
      'utf8',
      'Télé',
    ],
  ] as const)('a guide in %s is decoded as it declares', async (_, declaration, bytes, title) => {
    const body = new Uint8Array(Buffer.from(oneProgramme(title, declaration), bytes))
    expect(titles((await run(body, 'http://g/guide.xml', from)).messages)).toEqual([title, { ok: true }])
    // and so when it comes compressed
    const zipped = new Uint8Array(gzipSync(body))
    expect(titles((await run(zipped, 'http://g/guide', from)).messages)).toEqual([title, { ok: true }])
  })

  it('reports a failed download', async () => {
    const { messages } = await run('', 'file.xml', 0, 404)
    expect(messages).toEqual([{ ok: false, error: 'Could not download the TV guide (404).' }])
  })
})
