import { describe, expect, it } from 'vitest'
import { proxiedUrl, proxiedVia } from './helper'

describe('proxiedUrl', () => {
  it.each([
    ['', 'http://a/b', 'http://a/b'],
    ['/proxy/t', 'http://a/b?c=d e', '/proxy/t?url=http%3A%2F%2Fa%2Fb%3Fc%3Dd%20e'],
    ['/proxy/t', 'HTTP://a/B', '/proxy/t?url=http%3A%2F%2Fa%2FB'],
    ['/proxy/t', 'Https://a/', '/proxy/t?url=https%3A%2F%2Fa%2F'],
    ['/proxy/t', 'ftp://a/', 'ftp://a/'],
    ['/proxy/t', '/local', '/local'],
  ])('helper %j, %s', (helper, url, want) => {
    const g = globalThis as { __VELVETCAST_HELPER__?: string }
    g.__VELVETCAST_HELPER__ = helper
    try {
      expect(proxiedUrl(url)).toBe(want)
    } finally {
      delete g.__VELVETCAST_HELPER__
    }
  })
})

describe('proxiedVia', () => {
  it.each([
    ['http://g/x', '', 'http://g/x'],
    ['/local/x', 'http://h/proxy/t', '/local/x'],
    ['HTTPS://g/x?a=1&b', 'http://h/proxy/t', 'http://h/proxy/t?url=https%3A%2F%2Fg%2Fx%3Fa%3D1%26b'],
  ])('%s with helper %j', (url, helper, want) => {
    expect(proxiedVia(helper, url)).toBe(want)
  })
})
