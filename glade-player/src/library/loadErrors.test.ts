import { describe, expect, it } from 'vitest'
import { loadErrorText } from './loadErrors'

describe('loadErrorText', () => {
  it.each([
    [
      new TypeError('Failed to fetch'),
      "Couldn't reach your provider. Check your internet connection; it will try again by itself.",
    ],
    [
      new TypeError('Load failed'),
      "Couldn't reach your provider. Check your internet connection; it will try again by itself.",
    ],
    [
      new TypeError('NetworkError when attempting to fetch resource.'),
      "Couldn't reach your provider. Check your internet connection; it will try again by itself.",
    ],
    [new Error('Wrong username or password.'), 'Wrong username or password.'],
    [new Error(''), 'Something went wrong.'],
    [undefined, 'Something went wrong.'],
  ])('%s', (e, want) => {
    expect(loadErrorText(e)).toBe(want)
  })
})
