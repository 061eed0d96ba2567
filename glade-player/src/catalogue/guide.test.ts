import { describe, expect, it } from 'vitest'
import { nowNext, parseGuide, parseGuideTime, unescapeXml } from './guide'
import type { GuideProgramme } from './types'

const utc = (iso: string) => Date.parse(iso)

describe('parseGuideTime', () => {
  it.each([
    ['20240310200000 +0100', '2024-03-10T19:00:00Z'],
    ['20240310200000 -0530', '2024-03-11T01:30:00Z'],
    ['20240310200000+0000', '2024-03-10T20:00:00Z'],
    ['202403102000', '2024-03-10T20:00:00Z'],
    ['  20240310200059  ', '2024-03-10T20:00:59Z'],
    ['20240310200000 +0100 extra', '2024-03-10T19:00:00Z'],
    ['20240310200000 CET', '2024-03-10T20:00:00Z'],
  ])('%j', (text, iso) => {
    expect(parseGuideTime(text)).toBe(utc(iso))
  })

  it.each(['2024-03-10', '', '2024031020', 'abc'])('%j does not read', (text) => {
    expect(parseGuideTime(text)).toBeNaN()
  })
})

describe('unescapeXml', () => {
  it.each([
    ['Tom &amp; Jerry', 'Tom & Jerry'],
    ['&lt;b&gt; &quot;q&quot; &apos;a&apos;', '<b> "q" \'a\''],
    ['&amp;lt;', '&lt;'],
    ['M&#233;t&#xE9;o &#X1F4FA; &#38;amp;', 'M\u00E9t\u00E9o \u{1F4FA} &amp;'],
    ['&#0; &#xD800; &#x110000; &#; &#xZZ; &copy; & alone', '&#0; &#xD800; &#x110000; &#; &#xZZ; &copy; & alone'],
    ['<![CDATA[a < b & c]]> and <![CDATA[d]]>', 'a < b & c and d'],
  ])('%j', (text, want) => {
    expect(unescapeXml(text)).toBe(want)
  })
})

const guideXml = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv generator-info-name="x">
  <channel id="tf1.fr"><display-name>TF1</display-name></channel>
  <programme start="20240310200000 +0100" stop="20240310210000 +0100" channel="tf1.fr">
    <title lang="fr">  Le JT &amp; la m&#233;t&#xE9;o </title>
    <desc lang="fr"><![CDATA[News <live> & weather]]></desc>
  </programme>
  <programme start="20240310180000 +0100" stop="20240310200000 +0100" channel="tf1.fr"><title>Earlier</title></programme>
  <programme start="20240310200000" stop="20240310210000" channel="arte.fr"><title/><desc></desc></programme>
  <programme start="2024-03-10" stop="20240310210000" channel="arte.fr"><title>Bad time</title></programme>
  <programme start="20240310200000" stop="20240310210000" channel=""><title>No channel</title></programme>
  <programme start="20240310200000" stop="20240310210000" channel='single.fr'><title>Single quotes</title></programme>
  <programme start="20240310200000" stop="20240310210000" channel="self.fr"/>
  <programmes><programme-x/></programmes>
  <programme start="20240310200000" stop="20240310210000" channel="A&amp;E.us"><title>Entity in the id</title></programme>
  <programme channel="m6.fr" start="20240310233000 +0000" stop="20240311003000 +0000">
    <title>Midnight</title>
  </programme>
</tv>`

describe('parseGuide', () => {
  it('groups programmes by channel, sorted by start, skipping the unreadable', () => {
    const map = parseGuide(guideXml)
    expect([...map.keys()]).toEqual(['tf1.fr', 'arte.fr', 'single.fr', 'A&E.us', 'm6.fr'])
    expect(map.get('single.fr')![0].title).toBe('Single quotes')
    expect(map.get('A&E.us')![0]).toMatchObject({ channel: 'A&E.us', title: 'Entity in the id' })
    expect(map.get('tf1.fr')).toEqual([
      { channel: 'tf1.fr', start: utc('2024-03-10T17:00:00Z'), stop: utc('2024-03-10T19:00:00Z'), title: 'Earlier' },
      {
        channel: 'tf1.fr',
        start: utc('2024-03-10T19:00:00Z'),
        stop: utc('2024-03-10T20:00:00Z'),
        title: 'Le JT & la m\u00E9t\u00E9o',
        desc: 'News <live> & weather',
      },
    ])
    expect(map.get('arte.fr')).toEqual([
      {
        channel: 'arte.fr',
        start: utc('2024-03-10T20:00:00Z'),
        stop: utc('2024-03-10T21:00:00Z'),
        title: '',
        desc: '',
      },
    ])
    expect(map.get('m6.fr')![0].title).toBe('Midnight')
  })
})

// Forms that the XMLTV format allows and that guides in the wild use, written as their sample guides write them.
describe('parseGuide reads the forms of real guides', () => {
  const programmes = (xml: string, channel: string) =>
    (parseGuide(xml).get(channel) ?? []).map((p) => [
      new Date(p.start).toISOString(),
      new Date(p.stop).toISOString(),
      p.title,
    ])

  it('a programme without a stop time ends when the next one on its channel starts; the last one lasts an hour', () => {
    // as the format's own example guide writes its listings: start and channel only
    const xml = `<?xml version="1.0" encoding="UTF-8"?>
<tv generator-info-name="sample">
  <channel id="I10436.labs.example.com"><display-name>13 KERA</display-name></channel>
  <programme start="20080715003000 -0600" channel="I10436.labs.example.com">
    <title lang="en">NOW on PBS</title>
  </programme>
  <programme start="20080715013000 -0600" channel="I10436.labs.example.com">
    <title lang="en">Mystery!</title>
  </programme>
  <programme start="20080715010000 -0600" channel="I10436.labs.example.com">
    <title lang="en">Earlier, listed later</title>
  </programme>
  <programme start="20080715010000 -0600" stop="20080715011500 -0600" channel="other.example.com">
    <title>With a stop</title>
  </programme>
  <programme start="20080715011500 -0600" channel="other.example.com"><title>Minimum valid programme</title></programme>
  <programme start="20080715011500 -0600" channel="other.example.com"><title>Same start</title></programme>
</tv>`
    expect(programmes(xml, 'I10436.labs.example.com')).toEqual([
      ['2008-07-15T06:30:00.000Z', '2008-07-15T07:00:00.000Z', 'NOW on PBS'],
      ['2008-07-15T07:00:00.000Z', '2008-07-15T07:30:00.000Z', 'Earlier, listed later'],
      ['2008-07-15T07:30:00.000Z', '2008-07-15T08:30:00.000Z', 'Mystery!'],
    ])
    expect(programmes(xml, 'other.example.com')).toEqual([
      ['2008-07-15T07:00:00.000Z', '2008-07-15T07:15:00.000Z', 'With a stop'],
      ['2008-07-15T07:15:00.000Z', '2008-07-15T08:15:00.000Z', 'Minimum valid programme'],
      ['2008-07-15T07:15:00.000Z', '2008-07-15T08:15:00.000Z', 'Same start'],
    ])
  })

  it.each([
    [
      'pdc-start and vps-start written before start',
      `<programme pdc-start="20240310195500 +0100" vps-start="20240310195000 +0100" start="20240310200000 +0100" stop="20240310210000 +0100" channel="das.erste.de"><title>Tagesschau</title></programme>`,
      'das.erste.de',
      ['2024-03-10T19:00:00.000Z', '2024-03-10T20:00:00.000Z', 'Tagesschau'],
    ],
    [
      'single quotes',
      `<programme start='20240310200000 +0000' stop='20240310210000 +0000' channel='rai1.it'><title>Il TG</title></programme>`,
      'rai1.it',
      ['2024-03-10T20:00:00.000Z', '2024-03-10T21:00:00.000Z', 'Il TG'],
    ],
    [
      'white space around "=" and between the attributes',
      `<programme
  start = "20240310200000 +0000"
  stop	=	'20240310210000 +0000'
  channel= "tve.es" ><title>Telediario</title></programme>`,
      'tve.es',
      ['2024-03-10T20:00:00.000Z', '2024-03-10T21:00:00.000Z', 'Telediario'],
    ],
    [
      'a title inside a comment',
      `<programme start="20240310200000 +0000" stop="20240310210000 +0000" channel="nrk1.no"><!-- <title>Old title</title> --><title>Dagsrevyen</title><!-- <desc>old</desc> --></programme>`,
      'nrk1.no',
      ['2024-03-10T20:00:00.000Z', '2024-03-10T21:00:00.000Z', 'Dagsrevyen'],
    ],
    [
      'a comment holding the end of a programme',
      `<programme start="20240310200000 +0000" stop="20240310210000 +0000" channel="svt1.se"><!-- </programme> --><title>Rapport</title></programme>`,
      'svt1.se',
      ['2024-03-10T20:00:00.000Z', '2024-03-10T21:00:00.000Z', 'Rapport'],
    ],
  ])('%s', (_, programme, channel, want) => {
    expect(programmes(`<?xml version="1.0"?>\n<tv>\n${programme}\n</tv>`, channel)).toEqual([want])
  })

  it('a programme commented out is not read', () => {
    const xml = `<tv>
<!-- taken out of the listing:
<programme start="20240310190000 +0000" stop="20240310200000 +0000" channel="yle1.fi"><title>Gone</title></programme>
-->
<programme start="20240310200000 +0000" stop="20240310210000 +0000" channel="yle1.fi"><title>Uutiset</title></programme>
</tv>`
    expect(programmes(xml, 'yle1.fi')).toEqual([['2024-03-10T20:00:00.000Z', '2024-03-10T21:00:00.000Z', 'Uutiset']])
  })
})

describe('nowNext', () => {
  const p = (start: string, stop: string, title: string): GuideProgramme => ({
    channel: 'c',
    start: utc(start),
    stop: utc(stop),
    title,
  })
  const list = [
    p('2024-01-01T10:00Z', '2024-01-01T11:00Z', 'A'),
    p('2024-01-01T11:00Z', '2024-01-01T12:00Z', 'B'),
    p('2024-01-01T13:00Z', '2024-01-01T14:00Z', 'C'),
  ]

  it.each([
    ['2024-01-01T10:30Z', 'A', 'B'],
    ['2024-01-01T11:00Z', 'B', 'C'],
    ['2024-01-01T12:30Z', undefined, 'C'],
    ['2024-01-01T13:30Z', 'C', undefined],
    ['2024-01-01T15:00Z', undefined, undefined],
    ['2024-01-01T09:00Z', undefined, 'A'],
  ])('at %s', (at, now, next) => {
    const r = nowNext(list, utc(at))
    expect([r.now?.title, r.next?.title]).toEqual([now, next])
  })

  it('has nothing without a list', () => {
    expect(nowNext(undefined)).toEqual({})
    expect(nowNext([])).toEqual({})
  })
})
