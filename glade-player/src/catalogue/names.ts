// Display forms of provider names: channel, title and group names, initials for placeholder art and the country
// of a group. Every function here is pure; the stored catalogue keeps the raw names.

export interface CleanName {
  name: string
  tag?: string
  quality?: string
}

export interface ChannelName {
  name: string
  raw: string
  tag?: string
  quality?: string
}

export interface TitleInfo {
  title: string
  raw: string
  tag?: string
  year?: string
  quality?: string
}

export interface GroupName {
  name: string
  prefix?: string
}

export interface GroupEntry {
  id: string
  raw: string
  name: string
  prefix?: string
}

export interface GroupSections {
  entries: GroupEntry[]
  loose: GroupEntry[]
  sections: { prefix: string; items: GroupEntry[] }[]
}

// ---- vocabulary ----

const QUALITY = '(?:HD|FHD|UHD|SD|4K|8K|HEVC|H264|H\\.264|H265|H\\.265|HDR|(?:25|30|50|60) ?FPS)'
const qualityWordRe = new RegExp(`^${QUALITY}$`, 'i')
const trailingQualityRe = new RegExp(`(?:[\\s\\-\\u2013\\u2014|_/]+[[(]?|[[(])(${QUALITY})[\\])]?$`, 'i')

const keepCaseWords = new Map<string, string>(
  (
    'FIFA UEFA CAF AFC UFC NBA NFL NHL MLB WWE PGA ATP WTA NASCAR EPL PPV VIP VOD TV HD FHD UHD SD HDR HEVC BBC ITV ' +
    'CNN ESPN HBO MBC RMC TNT AMC NBC CBS ABC MTV DAZN AXN IFC RAI ARD ORF OSN SIC TVI LCI ATV TVE RTVE ERT RTE OCS ' +
    'SAT KSA UAE USA UK WC AD'
  )
    .split(' ')
    .map((w): [string, string] => [w, w])
    .concat([
      ['BEIN', 'beIN'],
      ['MOTOGP', 'MotoGP'],
    ]),
)

const smallWords = new Set('of the and at by for in on or to vs de del des du la le les et en au aux'.split(' '))
const honorifics = new Set(['MR', 'MRS', 'MS', 'DR', 'ST', 'JR', 'SR'])
const contractionTails = new Set(['S', 'T', 'D', 'M', 'LL', 'RE', 'VE'])

const vowels = new Set<number>()
for (const c of 'AEIOUY') vowels.add(c.charCodeAt(0))
const vowelRanges: [number, number][] = [
  [0xc0, 0xc6],
  [0xc8, 0xcf],
  [0xd2, 0xd6],
  [0xd8, 0xdd],
]
for (const [a, b] of vowelRanges) for (let c = a; c <= b; c++) vowels.add(c)
for (const c of [
  0x100, 0x102, 0x104, 0x112, 0x114, 0x116, 0x118, 0x11a, 0x128, 0x12a, 0x12c, 0x12e, 0x130, 0x14c, 0x14e, 0x150, 0x152,
  0x168, 0x16a, 0x16c, 0x16e, 0x170, 0x172, 0x178,
  // Greek
  0x391, 0x395, 0x397, 0x399, 0x39f, 0x3a5, 0x3a9, 0x386, 0x388, 0x389, 0x38a, 0x38c, 0x38e, 0x38f,
  // Cyrillic
  0x410, 0x415, 0x401, 0x418, 0x41e, 0x423, 0x42b, 0x42d, 0x42e, 0x42f, 0x406, 0x407, 0x404,
])
  vowels.add(c)

const countryTable: [string, string[]][] = [
  ['MA', ['MOROCCO', 'MAROC']],
  ['DZ', ['ALGERIA', 'ALGERIE']],
  ['TN', ['TUNISIA', 'TUNISIE']],
  ['LY', ['LIBYA']],
  ['EG', ['EGYPT', 'EGYPTE']],
  ['SA', ['SAUDI ARABIA', 'KSA', 'ARABIE SAOUDITE']],
  ['AE', ['UAE', 'EMIRATES', 'UNITED ARAB EMIRATES']],
  ['QA', ['QATAR']],
  ['KW', ['KUWAIT']],
  ['BH', ['BAHRAIN']],
  ['OM', ['OMAN']],
  ['YE', ['YEMEN']],
  ['IQ', ['IRAQ']],
  ['SY', ['SYRIA']],
  ['LB', ['LEBANON', 'LIBAN']],
  ['JO', ['JORDAN']],
  ['PS', ['PALESTINE']],
  ['SD', ['SUDAN']],
  ['MR', ['MAURITANIA']],
  ['FR', ['FRANCE']],
  ['BE', ['BELGIUM', 'BELGIQUE']],
  ['CH', ['SWITZERLAND', 'SUISSE']],
  ['LU', ['LUXEMBOURG']],
  ['NL', ['NETHERLANDS', 'HOLLAND', 'PAYS BAS']],
  ['DE', ['GERMANY', 'ALLEMAGNE', 'DEUTSCHLAND']],
  ['AT', ['AUSTRIA']],
  ['IT', ['ITALY', 'ITALIE', 'ITALIA']],
  ['ES', ['SPAIN', 'ESPAGNE', 'ESPANA']],
  ['PT', ['PORTUGAL']],
  ['GB', ['UNITED KINGDOM', 'UK', 'ENGLAND', 'GREAT BRITAIN']],
  ['IE', ['IRELAND', 'IRLANDE']],
  ['GB', ['SCOTLAND']],
  ['SE', ['SWEDEN']],
  ['NO', ['NORWAY']],
  ['DK', ['DENMARK']],
  ['FI', ['FINLAND']],
  ['IS', ['ICELAND']],
  ['PL', ['POLAND', 'POLOGNE']],
  ['CZ', ['CZECH']],
  ['SK', ['SLOVAKIA']],
  ['HU', ['HUNGARY']],
  ['RO', ['ROMANIA', 'ROUMANIE']],
  ['BG', ['BULGARIA']],
  ['GR', ['GREECE', 'GRECE']],
  ['CY', ['CYPRUS']],
  ['TR', ['TURKEY', 'TURQUIE', 'TURKIYE']],
  ['AL', ['ALBANIA']],
  ['RS', ['SERBIA']],
  ['HR', ['CROATIA']],
  ['BA', ['BOSNIA']],
  ['SI', ['SLOVENIA']],
  ['MK', ['MACEDONIA']],
  ['ME', ['MONTENEGRO']],
  ['XK', ['KOSOVO']],
  ['RU', ['RUSSIA', 'RUSSIE']],
  ['UA', ['UKRAINE']],
  ['BY', ['BELARUS']],
  ['AM', ['ARMENIA']],
  ['GE', ['GEORGIA']],
  ['AZ', ['AZERBAIJAN']],
  ['KZ', ['KAZAKHSTAN']],
  ['US', ['UNITED STATES', 'USA', 'ETATS UNIS']],
  ['CA', ['CANADA']],
  ['MX', ['MEXICO', 'MEXIQUE']],
  ['BR', ['BRAZIL', 'BRESIL', 'BRASIL']],
  ['AR', ['ARGENTINA', 'ARGENTINE']],
  ['CL', ['CHILE']],
  ['CO', ['COLOMBIA']],
  ['PE', ['PERU']],
  ['VE', ['VENEZUELA']],
  ['UY', ['URUGUAY']],
  ['PY', ['PARAGUAY']],
  ['EC', ['ECUADOR']],
  ['BO', ['BOLIVIA']],
  ['DO', ['DOMINICAN REPUBLIC']],
  ['CU', ['CUBA']],
  ['HT', ['HAITI']],
  ['JM', ['JAMAICA']],
  ['PR', ['PUERTO RICO']],
  ['IN', ['INDIA', 'INDE']],
  ['PK', ['PAKISTAN']],
  ['BD', ['BANGLADESH']],
  ['LK', ['SRI LANKA']],
  ['NP', ['NEPAL']],
  ['AF', ['AFGHANISTAN']],
  ['IR', ['IRAN']],
  ['IL', ['ISRAEL']],
  ['CN', ['CHINA', 'CHINE']],
  ['JP', ['JAPAN', 'JAPON']],
  ['KR', ['KOREA', 'SOUTH KOREA']],
  ['TW', ['TAIWAN']],
  ['HK', ['HONG KONG']],
  ['TH', ['THAILAND']],
  ['VN', ['VIETNAM']],
  ['PH', ['PHILIPPINES']],
  ['ID', ['INDONESIA']],
  ['MY', ['MALAYSIA']],
  ['SG', ['SINGAPORE']],
  ['AU', ['AUSTRALIA', 'AUSTRALIE']],
  ['NZ', ['NEW ZEALAND']],
  ['SN', ['SENEGAL']],
  ['CI', ['IVORY COAST', 'COTE D IVOIRE']],
  ['CM', ['CAMEROON', 'CAMEROUN']],
  ['NG', ['NIGERIA']],
  ['GH', ['GHANA']],
  ['ML', ['MALI']],
  ['CG', ['CONGO']],
  ['ZA', ['SOUTH AFRICA', 'AFRIQUE DU SUD']],
  ['KE', ['KENYA']],
  ['ET', ['ETHIOPIA']],
  ['SO', ['SOMALIA']],
  ['GN', ['GUINEA']],
  ['BJ', ['BENIN']],
  ['TG', ['TOGO']],
  ['GA', ['GABON']],
]

/** Country keys in table order, each giving a two-letter code. */
export const countryNames = new Map<string, string>()
for (const [code, keys] of countryTable) for (const k of keys) countryNames.set(k, code)
const countryCodes = new Set(countryTable.map(([code]) => code))
const multiWordCountryKeys = [...countryNames.keys()].filter((k) => k.includes(' '))

const languageTable: [string, string[]][] = [
  ['FR', ['FRENCH', 'FRANCAIS']],
  ['GB', ['ENGLISH', 'ANGLAIS']],
  ['DE', ['GERMAN', 'DEUTSCH']],
  ['ES', ['SPANISH', 'ESPANOL']],
  ['IT', ['ITALIAN', 'ITALIANO']],
  ['PT', ['PORTUGUESE', 'PORTUGUES']],
  ['NL', ['DUTCH']],
  ['TR', ['TURKISH', 'TURK']],
  ['GR', ['GREEK']],
  ['PL', ['POLISH']],
  ['RU', ['RUSSIAN']],
  ['CN', ['CHINESE']],
  ['JP', ['JAPANESE']],
  ['KR', ['KOREAN']],
  ['IN', ['HINDI', 'TAMIL']],
  ['IR', ['PERSIAN', 'FARSI']],
  ['IL', ['HEBREW']],
  ['SE', ['SWEDISH']],
  ['NO', ['NORWEGIAN']],
  ['DK', ['DANISH']],
  ['FI', ['FINNISH']],
  ['RO', ['ROMANIAN']],
  ['BG', ['BULGARIAN']],
  ['HU', ['HUNGARIAN']],
  ['CZ', ['CZECH']],
  ['RS', ['SERBIAN']],
  ['HR', ['CROATIAN']],
  ['AL', ['ALBANIAN']],
  ['AM', ['ARMENIAN']],
  ['MY', ['MALASIA', 'MALAISIE', 'MALAYSIAN']],
  ['TH', ['THAI']],
  ['VN', ['VIETNAMESE']],
  ['PH', ['FILIPINO']],
  ['ID', ['INDONESIAN']],
  ['PK', ['URDU']],
  ['BD', ['BENGALI']],
]
export const languageNames = new Map<string, string>()
for (const [code, keys] of languageTable) for (const k of keys) languageNames.set(k, code)

const nonCountryPrefixes = new Set(
  (
    'AR EN VIP HD FHD UHD SD 4K 8K PPV VOD OSN BEIN MBC ART SPORT SPORTS KIDS NEWS MUSIC ADULT XXX LATINO AFRICA ' +
    'ASIA EUROPE ARABIC ISLAMIC MULTI INT WORLD'
  ).split(' '),
)
const countryAliases = new Map([
  ['UK', 'GB'],
  ['EL', 'GR'],
  ['KSA', 'SA'],
  ['UAE', 'AE'],
  ['USA', 'US'],
])

/** The latest year a bare trailing year may name: the current year plus one, fixed when the page loads. */
export const latestYear = new Date().getFullYear() + 1

// ---- character classes ----

const letterOrDigitRe = /[\p{L}\p{N}]/u
const wordRe = /[\p{L}\p{N}\p{M}]+/gu
const wordCharRe = /[\p{L}\p{N}\p{M}]/u
const decorationRe = /[\uFE0E\uFE0F\u20E3\p{So}\p{Sk}\p{Co}\p{Cf}\u2022\u2023\u2043\u2219]+/gu
const whiteRunRe = /\p{White_Space}+/gu
const whiteRe = /\p{White_Space}/u
const quoteStartRe = /^[#$&'"\u2018\u201C][\p{L}\p{N}]/u
const leadingJunkRe = /^[^\p{L}\p{N}[(|+]+/u
const trailingJunkRe = /[^\p{L}\p{N}.!?)\]+'\u2019]+$/u
const upperRe = /\p{Lu}/u
const lowerRe = /\p{Ll}/u
const digitRe = /\p{N}/u
const digitsOnlyRe = /^\p{N}+$/u
const arabicRe = /^\p{Script=Arabic}/u
const greekRe = /\p{Script=Greek}/u
const markRunRe = /\p{M}+/gu

export function hasLetterOrDigit(text: string): boolean {
  return letterOrDigitRe.test(text)
}

export function stripLeadingJunk(text: string): string {
  if (quoteStartRe.test(text)) return text
  return text.replace(leadingJunkRe, '')
}

function stripTrailingJunk(text: string): string {
  return text.replace(trailingJunkRe, '')
}

// Leading tags, tried in this order. After normalisation every separator is "|" and white space is single spaces.
const leadingTagForms: RegExp[] = [
  /^\[[^\]]{1,12}\]\s*/,
  /^\([A-Za-z]{2,4}\)\s*/,
  /^\|[^|]{1,8}\|\s*/,
  /^[A-Z0-9+]{2,4}\s*\|\s*/,
  /^(?:[A-Z]{2}|VIP|HD|FHD|UHD|SD|4K|8K)\s*(?::|\s[-\u2013\u2014]\s)\s*/,
  /^VIP\s\s*/,
]

function normalise(text: string): string {
  return stripLeadingJunk(
    text
      .replace(/[\u2503\u2502\uFF5C]/g, '|')
      .replace(decorationRe, (run) => (run === '\u200C' || run === '\u200D' ? run : ' '))
      .replace(whiteRunRe, ' '),
  )
}

function qualityForm(word: string): string {
  return word.toUpperCase().replace(' ', '')
}

export function cleanName(text: string, qualityTags: boolean, trailingQuality: boolean): CleanName {
  let t = normalise(text)
  let tag: string | undefined
  let quality: string | undefined
  for (let round = 0; round < 3; round++) {
    let m: RegExpExecArray | null = null
    for (const form of leadingTagForms) {
      m = form.exec(t)
      if (m) break
    }
    if (!m) break
    const rest = stripLeadingJunk(t.slice(m[0].length))
    if (!hasLetterOrDigit(rest)) break
    const tagText = m[0]
      .replace(/[[\]()|:\-\u2013\u2014\s]+/g, ' ')
      .trim()
      .toUpperCase()
    if (qualityTags && qualityWordRe.test(tagText) && quality === undefined) {
      quality = qualityForm(tagText)
    } else if (tag === undefined) {
      tag = tagText
    } else {
      break
    }
    t = rest
  }
  t = stripTrailingJunk(t)
  if (trailingQuality) {
    let candidate: string | undefined
    for (let round = 0; round < 2; round++) {
      const m = trailingQualityRe.exec(t)
      if (!m) break
      const before = t.slice(0, m.index)
      if (!hasLetterOrDigit(before)) break
      candidate = qualityForm(m[1])
      t = stripTrailingJunk(before)
    }
    if (candidate !== undefined && quality === undefined) quality = candidate
  }
  const out: CleanName = { name: t }
  if (tag !== undefined) out.tag = tag
  if (quality !== undefined) out.quality = quality
  return out
}

// ---- title case ----

function isMostlyUpper(text: string): boolean {
  let upper = 0
  let lower = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c >= 0x41 && c <= 0x5a) upper++
    else if (c >= 0x61 && c <= 0x7a) lower++
    else if (c >= 0xc0) {
      const ch = String.fromCharCode(c)
      if (upperRe.test(ch)) upper++
      else if (lowerRe.test(ch)) lower++
    }
  }
  const total = upper + lower
  return total >= 4 && upper >= total * 0.7
}

function lowerTurkish(text: string, turkish: boolean): string {
  if (turkish) text = text.replace(/I/g, '\u0131').replace(/\u0130/g, 'i')
  return text.toLowerCase()
}

function wordRunBefore(text: string, end: number): number {
  let n = 0
  let i = end
  while (i > 0) {
    let ch = text[i - 1]
    let size = 1
    const c = text.charCodeAt(i - 1)
    if (c >= 0xdc00 && c <= 0xdfff && i >= 2) {
      ch = text.slice(i - 2, i)
      size = 2
    }
    if (!wordCharRe.test(ch)) break
    n++
    i -= size
  }
  return n
}

function isContractionTail(text: string, word: string, pos: number): boolean {
  if (pos < 2) return false
  const apostrophe = text[pos - 1]
  if (apostrophe !== "'" && apostrophe !== '\u2019') return false
  const run = wordRunBefore(text, pos - 1)
  return run >= 2 || (run === 1 && contractionTails.has(word.toUpperCase()))
}

function followsWord(text: string, pos: number): boolean {
  if (pos === 0 || !whiteRe.test(text[pos - 1])) return false
  let i = pos - 1
  while (i > 0 && whiteRe.test(text[i - 1])) i--
  if (i === 0) return false
  let ch = text[i - 1]
  const c = text.charCodeAt(i - 1)
  if (c >= 0xdc00 && c <= 0xdfff && i >= 2) ch = text.slice(i - 2, i)
  return ch === ',' || ch === '&' || letterOrDigitRe.test(ch)
}

const romanRe = /^X{0,3}(?:IX|IV|V?I{0,3})$/
const ordinalRe = /^(\p{N}+)(ST|ND|RD|TH)$/u

function hasVowel(word: string): boolean {
  for (let i = 0; i < word.length; i++) if (vowels.has(word.charCodeAt(i))) return true
  return false
}

function caseWord(word: string, lowering: boolean, turkish: boolean): string {
  if (lowerRe.test(word)) return word
  if (digitRe.test(word)) {
    return ordinalRe.test(word) ? word.toLowerCase() : word
  }
  const keep = keepCaseWords.get(word)
  if (keep !== undefined) return keep
  if (word !== '' && romanRe.test(word)) return word
  if (lowering && word.length <= 4 && smallWords.has(word.toLowerCase())) return word.toLowerCase()
  if (word.length <= 5 && !hasVowel(word) && !honorifics.has(word)) return word
  const first = String.fromCodePoint(word.codePointAt(0)!)
  return first + lowerTurkish(word.slice(first.length), turkish)
}

export function titleCase(text: string): string {
  if (!isMostlyUpper(text)) return text
  const turkish = text.includes('\u0130')
  const words: { word: string; pos: number }[] = []
  for (const m of text.matchAll(wordRe)) words.push({ word: m[0], pos: m.index! })
  let out = ''
  let last = 0
  words.forEach(({ word, pos }, i) => {
    out += text.slice(last, pos)
    last = pos + word.length
    let result: string
    if (!lowerRe.test(word) && isContractionTail(text, word, pos)) {
      result = lowerTurkish(word, turkish)
    } else if (!hasLetterOrDigit(text.slice(pos + word.length))) {
      const prev = i > 0 ? words[i - 1].word : undefined
      if (word.length === 2 && !digitRe.test(word) && prev !== undefined && digitsOnlyRe.test(prev)) result = word
      else result = caseWord(word, false, turkish)
    } else {
      result = caseWord(word, i > 0 && followsWord(text, pos), turkish)
    }
    out += result
  })
  return out + text.slice(last)
}

// ---- display forms ----

export function channelName(name: string, groupPrefix?: string): ChannelName {
  const c = cleanName(name, true, true)
  const out: ChannelName = { name: hasLetterOrDigit(c.name) ? titleCase(c.name) : name.trim(), raw: name }
  if (c.tag !== undefined && (groupPrefix === undefined || c.tag !== groupPrefix.trim().toUpperCase())) out.tag = c.tag
  if (c.quality !== undefined) out.quality = c.quality
  return out
}

const markedYearRe = /\s*(?:[-\u2013\u2014|]\s*[([]?|[([])((?:19|20)\d\d)[)\]]?$/
const bareYearRe = /\s((?:19|20)\d\d)$/

export function titleInfo(name: string): TitleInfo {
  const c = cleanName(name, true, false)
  let text = c.name
  let year: string | undefined
  let m = markedYearRe.exec(text)
  if (!m) {
    m = bareYearRe.exec(text)
    if (m && Number(m[1]) > latestYear) m = null
  }
  if (m) {
    const before = stripTrailingJunk(text.slice(0, m.index))
    if (hasLetterOrDigit(before)) {
      text = before
      year = m[1]
    }
  }
  const out: TitleInfo = { title: hasLetterOrDigit(text) ? titleCase(text) : name.trim(), raw: name }
  if (c.tag !== undefined) out.tag = c.tag
  if (year !== undefined) out.year = year
  if (c.quality !== undefined) out.quality = c.quality
  return out
}

export function groupName(name: string): GroupName {
  const c = cleanName(name, false, false)
  const out: GroupName = { name: hasLetterOrDigit(c.name) ? titleCase(c.name) : name.trim() }
  if (c.tag !== undefined) out.prefix = c.tag
  return out
}

function firstChar(text: string): string {
  return text === '' ? '' : String.fromCodePoint(text.codePointAt(0)!)
}

function initialsCase(text: string): string {
  const up = text.toUpperCase()
  if (!greekRe.test(up)) return up
  return up.normalize('NFD').replace(markRunRe, '').normalize('NFC')
}

export function nameInitials(name: string): string {
  const text = cleanName(name, true, true).name
  let first: string | undefined
  let firstWord = ''
  let index = 0
  for (const m of text.matchAll(wordRe)) {
    const word = m[0]
    const pos = m.index!
    if (index++ === 0 && digitRe.test(word)) return word.slice(0, 2).toUpperCase()
    if (!/^\p{L}/u.test(word)) continue
    if (isContractionTail(text, word, pos)) continue
    if (first !== undefined && word.length <= 4 && smallWords.has(word.toLowerCase())) continue
    if (first === undefined) {
      if (arabicRe.test(word)) {
        const w = word.length > 3 && word.startsWith('\u0627\u0644') ? word.slice(2) : word
        return firstChar(w)
      }
      first = firstChar(word)
      firstWord = word
      continue
    }
    return initialsCase(first + firstChar(word))
  }
  if (first === undefined) return ''
  const rest = firstWord.slice(first.length)
  return initialsCase(rest === '' ? first : first + firstChar(rest))
}

// ---- group structure ----

export function groupSections(categories: { id: string; name: string }[]): GroupSections {
  const entries: GroupEntry[] = categories.map((c) => {
    const g = groupName(c.name)
    const e: GroupEntry = { id: c.id, raw: c.name, name: g.name }
    if (g.prefix !== undefined) e.prefix = g.prefix
    return e
  })
  const byPrefix = new Map<string, GroupEntry[]>()
  for (const e of entries) {
    if (e.prefix === undefined) continue
    const list = byPrefix.get(e.prefix)
    if (list) list.push(e)
    else byPrefix.set(e.prefix, [e])
  }
  const sections: GroupSections['sections'] = []
  for (const [prefix, items] of byPrefix) if (items.length >= 2) sections.push({ prefix, items })
  const loose = entries.filter((e) => e.prefix === undefined || byPrefix.get(e.prefix)!.length < 2)
  return { entries, loose, sections }
}

export function qualifyGroupNames<C extends { id: string; name: string }>(categories: C[], entries: GroupEntry[]): C[] {
  const counts = new Map<string, number>()
  for (const e of entries) counts.set(e.name, (counts.get(e.name) ?? 0) + 1)
  return categories.map((c, i) => {
    const e = entries[i]
    if (!e) return { ...c }
    const name = e.prefix !== undefined && (counts.get(e.name) ?? 0) > 1 ? `${e.prefix} \u00B7 ${e.name}` : e.name
    return { ...c, name }
  })
}

// ---- country of a group ----

function countryKey(text: string): string {
  return text
    .normalize('NFD')
    .replace(markRunRe, '')
    .toUpperCase()
    .replace(/[^A-Z ]+/g, ' ')
    .replace(/ +/g, ' ')
    .trim()
}

export function countryOfGroup(name: string, prefix?: string): string | undefined {
  const k = countryKey(name)
  const direct = countryNames.get(k)
  if (direct) return direct
  const words = k === '' ? [] : k.split(' ')
  for (const w of words) if (w.length > 2 && countryNames.has(w)) return countryNames.get(w)
  for (const w of words) if (w.length > 2 && languageNames.has(w)) return languageNames.get(w)
  for (const key of multiWordCountryKeys) if (k.includes(key)) return countryNames.get(key)
  const p = prefix === undefined ? '' : countryKey(prefix).replace(/ /g, '')
  if (p === '' || nonCountryPrefixes.has(p)) return undefined
  const alias = countryAliases.get(p)
  if (alias) return alias
  const named = countryNames.get(p)
  if (named) return named
  if (p.length === 2 && countryCodes.has(p)) return p
  return undefined
}
