// A picture address as a CSS url() value: quoted and escaped, so that no address (a provider's logo or poster
// address is outside input) can end the value and add declarations of its own.

/** `url("…")` of an address, with quotes, backslashes and control characters escaped. */
export function cssUrl(address: string): string {
  let out = ''
  for (const ch of address) {
    const c = ch.codePointAt(0)!
    if (ch === '"' || ch === '\\') out += '\\' + ch
    else if (c < 0x20 || c === 0x7f) out += `\\${c.toString(16)} `
    else out += ch
  }
  return `url("${out}")`
}
