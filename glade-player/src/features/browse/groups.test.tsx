// @vitest-environment happy-dom
import { renderToStaticMarkup } from 'react-dom/server'
import { describe, expect, it } from 'vitest'
import { GroupPills } from './groups'

const pills = (categories: { id: string; name: string }[], selected = 'all') => {
  const html = renderToStaticMarkup(<GroupPills categories={categories} selected={selected} onChange={() => {}} />)
  const doc = new DOMParser().parseFromString(html, 'text/html')
  return Array.from(doc.querySelectorAll('.pill')).map((p) => ({
    text: p.textContent,
    pre: p.querySelector('.pill-pre')?.textContent,
    title: p.getAttribute('title') ?? undefined,
    active: p.getAttribute('aria-selected') === 'true',
  }))
}

describe('GroupPills', () => {
  it('shows nothing for no categories', () => {
    expect(renderToStaticMarkup(<GroupPills categories={[]} selected="all" onChange={() => {}} />)).toBe('')
  })

  it('starts pills with their prefix only when the categories carry more than one prefix value', () => {
    expect(
      pills(
        [
          { id: 'a', name: 'UK| NEWS' },
          { id: 'b', name: 'Kids' },
        ],
        'b',
      ),
    ).toEqual([
      { text: 'All', pre: undefined, title: undefined, active: false },
      { text: 'UKNews', pre: 'UK', title: 'UK| NEWS', active: false },
      { text: 'Kids', pre: undefined, title: undefined, active: true },
    ])
    expect(
      pills([
        { id: 'a', name: 'UK| NEWS' },
        { id: 'b', name: 'UK| SPORT' },
      ]).map((p) => p.pre),
    ).toEqual([undefined, undefined, undefined])
  })

  it('gives a long cleaned name its raw name as tooltip', () => {
    const long = 'Documentaries And Nature Films'
    expect(pills([{ id: 'a', name: long }])[1]).toMatchObject({ text: long, title: long })
  })
})
