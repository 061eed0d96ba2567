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
    expect([...map.keys()]).toEqual(['tf1.fr', 'arte.fr', 'A&E.us', 'm6.fr'])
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
