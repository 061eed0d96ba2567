import { renderToStaticMarkup } from 'react-dom/server'
import { describe, expect, it } from 'vitest'
import { LoadingMark } from './Brand'
import { flagOf, flagTable } from './flags'
import { Icon, iconNames } from './Icon'
import { nameArt, posterUrl, Thumb } from './Thumb'

describe('posterUrl', () => {
  const host = 'https://image.tmdb.org/t/p'
  it.each([
    [`${host}/w92/a.jpg`, 185, `${host}/w92/a.jpg`],
    [`${host}/w500/a.jpg`, 185, `${host}/w185/a.jpg`],
    [`${host}/original/a.jpg`, 342, `${host}/w342/a.jpg`],
    [`${host}/w600_and_h900_bestv2/a.jpg`, 342, `${host}/w342/a.jpg`],
    [`${host}/W500/a.jpg`, 2000, `${host}/W500/a.jpg`],
    [`${host}/original/a.jpg`, 2000, `${host}/w780/a.jpg`],
    ['http://image.tmdb.org/t/p/w342/b.png', 100, 'http://image.tmdb.org/t/p/w154/b.png'],
    ['https://other.example/t/p/w500/a.jpg', 185, 'https://other.example/t/p/w500/a.jpg'],
    ['https://image.tmdb.org/x/p/w500/a.jpg', 185, 'https://image.tmdb.org/x/p/w500/a.jpg'],
    ['', 185, ''],
  ])('%s at %i', (url, width, want) => expect(posterUrl(url, width)).toBe(want))
})

describe('nameArt', () => {
  it.each([
    ['abc', 224, 236],
    ['', 212, 212],
  ])('%j', (name, a, b) => {
    const art = nameArt(name)
    expect(art.accent).toBe(`hsl(${a} 22% 78%)`)
    expect(art.background).toContain(`linear-gradient(160deg, hsl(${b} 14% 22%), hsl(${a} 16% 13%))`)
  })
  it('hashes a character outside the basic plane by its first code unit, once', () => {
    // 😀 is U+1F600, first code unit 0xD83D
    expect(nameArt('😀').accent).toBe(nameArt(String.fromCharCode(0xd83d)).accent)
  })
})

describe('LoadingMark', () => {
  it.each([
    [150, '100%', '100'],
    [-5, '0%', '0'],
    [42.6, '43%', '43'],
  ])('%d shows %s', (pct, text, now) => {
    const html = renderToStaticMarkup(<LoadingMark pct={pct} label="Loading channels" />)
    expect(html).toContain(`>${text}<`)
    expect(html).toContain(`aria-valuenow="${now}"`)
    expect(html).toContain('aria-label="Loading channels"')
  })
  it('is indeterminate without a percentage', () => {
    const html = renderToStaticMarkup(<LoadingMark />)
    expect(html).toContain('class="loading-mark indeterminate"')
    expect(html).toContain('aria-label="Loading"')
  })
})

describe('Thumb and Icon', () => {
  it('draws generated art with initials when there is no logo', () => {
    const html = renderToStaticMarkup(<Thumb item={{ name: 'BBC One' }} />)
    expect(html).toMatch(/class="thumb logo art"/)
    expect(html).toContain('aria-hidden="true"')
  })
  it('asks for a logo at the sized address first', () => {
    const html = renderToStaticMarkup(
      <Thumb item={{ name: 'X', logo: 'https://image.tmdb.org/t/p/original/x.jpg' }} kind="poster" />,
    )
    expect(html).toContain('src="https://image.tmdb.org/t/p/w342/x.jpg"')
    expect(html).toContain('loading="lazy"')
  })
  it('knows every icon name and draws nothing for an unknown one', () => {
    expect(iconNames).toHaveLength(31)
    expect(renderToStaticMarkup(<Icon name="nope" />)).toBe('')
    expect(renderToStaticMarkup(<Icon name="star" fill size={18} />)).toContain('fill="currentColor"')
  })
})

describe('flags', () => {
  it('holds the square flags of the set, regional codes included', () => {
    expect(flagTable.size).toBe(265)
    expect(flagOf('GB-SCT')).toBeTruthy()
    expect(flagOf('DE')).toBeTruthy()
    expect(flagOf('')).toBeUndefined()
    expect(flagOf('XX')).toBeUndefined()
  })
})
