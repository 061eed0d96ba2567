import { describe, expect, it } from 'vitest'
import { librarySignature, splitLibrary } from './parts'

describe('parts', () => {
  it('splits by type and signs by counts and end ids', () => {
    const lib = {
      categories: [
        { id: 'live:a', name: 'a', type: 'live' as const },
        { id: 'movie:b', name: 'b', type: 'movie' as const },
      ],
      items: [
        { id: 'x', type: 'live' as const, name: 'x', categoryId: 'live:a' },
        { id: 'y', type: 'movie' as const, name: 'y', categoryId: 'movie:b' },
        { id: 'z', type: 'live' as const, name: 'z', categoryId: 'live:a' },
      ],
    }
    const p = splitLibrary(lib)
    expect(p.live.items.map((i) => i.id)).toEqual(['x', 'z'])
    expect(librarySignature(p.live)).toBe('2:1:x:z')
    expect(librarySignature(p.series)).toBe('0:0::')
  })
})
