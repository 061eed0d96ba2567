import { describe, expect, it } from 'vitest'
import {
  channelName,
  cleanName,
  countryOfGroup,
  groupName,
  groupSections,
  latestYear,
  nameInitials,
  qualifyGroupNames,
  titleCase,
  titleInfo,
} from './names'

describe('channelName', () => {
  it.each([
    ['FR: TF1 HD', undefined, { name: 'TF1', tag: 'FR', quality: 'HD' }],
    ['FR: TF1 HD', 'FR', { name: 'TF1', quality: 'HD' }],
    ['FR: TF1 HD', ' fr ', { name: 'TF1', quality: 'HD' }],
    ['|UK| BBC ONE FHD', undefined, { name: 'BBC One', tag: 'UK', quality: 'FHD' }],
    ['\u2503UK\u2503 BBC ONE FHD', undefined, { name: 'BBC One', tag: 'UK', quality: 'FHD' }],
    ['[VIP] ESPN 2 [4K]', undefined, { name: 'ESPN 2', tag: 'VIP', quality: '4K' }],
    ['DE| SKY SPORT 1 50 fps', undefined, { name: 'Sky Sport 1', tag: 'DE', quality: '50FPS' }],
    ['UK - SKY NEWS', undefined, { name: 'Sky News', tag: 'UK' }],
    ['HD: CANAL+', undefined, { name: 'Canal+', quality: 'HD' }],
    ['\u2605\u2605 BEIN SPORTS 1 \u2605\u2605', undefined, { name: 'beIN Sports 1' }],
    ['\u2605\u2605\u2605 | \u2605\u2605\u2605', undefined, { name: '\u2605\u2605\u2605 | \u2605\u2605\u2605' }],
    ['FR: UK: ARTE', undefined, { name: 'UK: Arte', tag: 'FR' }],
    ['FR:', undefined, { name: 'FR' }],
    ['Canal+ Sport', undefined, { name: 'Canal+ Sport' }],
    ['#1 HITS', undefined, { name: '#1 Hits' }],
  ])('%s (group %s)', (raw, prefix, want) => {
    expect(channelName(raw, prefix)).toEqual({ raw, ...want })
  })
})

describe('cleanName switches', () => {
  it('quality tags are tags when qualityTags is off', () => {
    expect(cleanName('HD: NEWS 24', false, false)).toEqual({ name: 'NEWS 24', tag: 'HD' })
    expect(cleanName('HD: NEWS 24', true, false)).toEqual({ name: 'NEWS 24', quality: 'HD' })
  })
  it('trailing quality: two rounds at most, the last word found wins', () => {
    expect(cleanName('CINEMA HD HEVC', true, true)).toEqual({ name: 'CINEMA', quality: 'HD' })
    expect(cleanName('CINEMA (FHD)', true, true)).toEqual({ name: 'CINEMA', quality: 'FHD' })
    expect(cleanName('A SD HD HEVC', true, true)).toEqual({ name: 'A SD', quality: 'HD' })
    expect(cleanName('HD', true, true)).toEqual({ name: 'HD' })
    expect(cleanName('UHD: FILMS 4K', true, true)).toEqual({ name: 'FILMS', quality: 'UHD' })
  })
  it('decoration becomes space, joiners stay', () => {
    expect(cleanName('\u{1F1EB}\u{1F1F7} \u{1F3AC} TF1 \u2022 S\u00E9ries', false, false).name).toBe('TF1 S\u00E9ries')
    expect(cleanName('\u0645\u200C\u0627', false, false).name).toBe('\u0645\u200C\u0627')
  })
})

describe('titleInfo', () => {
  it.each([
    ['THE LORD OF THE RINGS (2001)', { title: 'The Lord of the Rings', year: '2001' }],
    ['Heat - 1995', { title: 'Heat', year: '1995' }],
    ['Heat | [1995]', { title: 'Heat', year: '1995' }],
    ['Heat 1995', { title: 'Heat', year: '1995' }],
    [`Future ${latestYear + 1}`, { title: `Future ${latestYear + 1}` }],
    [`Future (${latestYear + 1})`, { title: 'Future', year: String(latestYear + 1) }],
    ['(1999)', { title: '(1999)' }],
    ['EN: DUNE PART TWO 4K (2024)', { title: 'Dune Part Two 4K', tag: 'EN', year: '2024' }],
    ['4K: AVATAR', { title: 'Avatar', quality: '4K' }],
    ['FR - LES MIS\u00C9RABLES (2012)', { title: 'Les Mis\u00E9rables', tag: 'FR', year: '2012' }],
  ])('%s', (raw, want) => {
    expect(titleInfo(raw)).toEqual({ raw, ...want })
  })
})

describe('titleCase', () => {
  it.each([
    ["DON'T STOP", "Don't Stop"],
    ['DON\u2019T STOP', 'Don\u2019t Stop'],
    ["L'EQUIPE TV", "L'Equipe TV"],
    ["O'NEIL'S BAR", "O'Neil's Bar"],
    ['ROCKY II', 'Rocky II'],
    ['1ST ROUND', '1st Round'],
    ['BEIN SPORTS', 'beIN Sports'],
    ['MOTOGP LIVE', 'MotoGP Live'],
    ['Canal+ Sport', 'Canal+ Sport'],
    ['TF1', 'TF1'],
    ['NEWS AT TEN', 'News at Ten'],
    ['THE OF', 'The Of'],
    ['NEWS, AND MORE', 'News, and More'],
    ['NEWS - AND MORE', 'News - And More'],
    ['MR BEAN', 'Mr Bean'],
    ['DR. WHO', 'Dr. Who'],
    ['CRIME TV MSNBC', 'Crime TV MSNBC'],
    ['APOLLO 13 HD', 'Apollo 13 HD'],
    ['CHANNEL 24 FR', 'Channel 24 FR'],
    [
      '\u03A3\u039A\u0391\u0399 \u0394\u03A1\u0391\u039C\u0391',
      '\u03A3\u03BA\u03B1\u03B9 \u0394\u03C1\u03B1\u03BC\u03B1',
    ],
    ['\u0399\u03A3\u03A4\u039F\u03A1\u0399\u0391\u03A3', '\u0399\u03C3\u03C4\u03BF\u03C1\u03B9\u03B1\u03C2'],
    [
      '\u041F\u0415\u0420\u0412\u042B\u0419 \u041A\u0410\u041D\u0410\u041B',
      '\u041F\u0435\u0440\u0432\u044B\u0439 \u041A\u0430\u043D\u0430\u043B',
    ],
    ['\u00C9COLE DES FANS', '\u00C9cole des Fans'],
  ])('%s', (raw, want) => {
    expect(titleCase(raw)).toBe(want)
  })

  it('Turkish mode lowers I to dotless i and \u0130 to i', () => {
    expect(titleCase('\u0130STANBUL TV')).toBe('\u0130stanbul TV')
    expect(titleCase('K\u0130TAP KIRMIZI')).toBe('Kitap K\u0131rm\u0131z\u0131')
    expect(titleCase('KIRMIZI ODA')).toBe('Kirmizi Oda')
  })
})

describe('groupName', () => {
  it.each([
    ['VIP SPORTS HD', { name: 'Sports HD', prefix: 'VIP' }],
    ['FR| SPORTS', { name: 'Sports', prefix: 'FR' }],
    ['HD: MOVIES', { name: 'Movies', prefix: 'HD' }],
    ['(FR) CIN\u00C9MA', { name: 'Cin\u00E9ma', prefix: 'FR' }],
    ['KIDS', { name: 'Kids' }],
    ['\u2550\u2550\u2550\u2550\u2550', { name: '\u2550\u2550\u2550\u2550\u2550' }],
  ])('%s', (raw, want) => {
    expect(groupName(raw)).toEqual(want)
  })
})

describe('nameInitials', () => {
  it.each([
    ['24 KITCHEN', '24'],
    ['beIN SPORTS 1', 'BS'],
    ['Arte', 'AR'],
    ['A', 'A'],
    ['FR: THE OFFICE', 'TO'],
    ['HOUSE OF CARDS', 'HC'],
    ["L'EQUIPE", 'LE'],
    ["DON'T LOOK", 'DL'],
    ['\u2605\u2605\u2605', ''],
    ['\u0627\u0644\u062C\u0632\u064A\u0631\u0629', '\u062C'],
    ['\u0627\u0644\u0645', '\u0627'],
    ['\u03AC\u03BB\u03C6\u03B1 \u03AD\u03BD\u03B1', '\u0391\u0395'],
    ['\u{1D400}BC', '\u{1D400}B'],
  ])('%s', (raw, want) => {
    expect(nameInitials(raw)).toBe(want)
  })
})

describe('groupSections and qualifyGroupNames', () => {
  it('folds shared prefixes into sections and qualifies clashing names', () => {
    const cats = [
      { id: 'live:1', name: 'FR| SPORTS', type: 'live' },
      { id: 'live:2', name: 'FR| NEWS', type: 'live' },
      { id: 'live:3', name: 'UK| SPORTS', type: 'live' },
      { id: 'live:4', name: 'KIDS', type: 'live' },
    ]
    const g = groupSections(cats)
    expect(g.sections).toEqual([
      {
        prefix: 'FR',
        items: [
          { id: 'live:1', raw: 'FR| SPORTS', name: 'Sports', prefix: 'FR' },
          { id: 'live:2', raw: 'FR| NEWS', name: 'News', prefix: 'FR' },
        ],
      },
    ])
    expect(g.loose.map((e) => e.raw)).toEqual(['UK| SPORTS', 'KIDS'])
    expect(qualifyGroupNames(cats, g.entries)).toEqual([
      { id: 'live:1', name: 'FR \u00B7 Sports', type: 'live' },
      { id: 'live:2', name: 'News', type: 'live' },
      { id: 'live:3', name: 'UK \u00B7 Sports', type: 'live' },
      { id: 'live:4', name: 'Kids', type: 'live' },
    ])
  })
})

describe('countryOfGroup', () => {
  it.each([
    ['Sports', 'FR', 'FR'],
    ['Sports', 'UK', 'GB'],
    ['Sports', 'KSA', 'SA'],
    ['Canal Maroc', undefined, 'MA'],
    ['News', 'EN', undefined],
    ['News', 'VIP', undefined],
    ['News', undefined, undefined],
    ['MBC SAUDI ARABIA', undefined, 'SA'],
    ['Alg\u00E9rie TV', undefined, 'DZ'],
    ['C\u00F4te d\u2019Ivoire', undefined, 'CI'],
    ['FRENCH MOVIES', undefined, 'FR'],
    ['UK', undefined, 'GB'],
    ['Sports', 'ZZ', undefined],
    ['Sports', 'france', 'FR'],
  ])('%s / %s', (name, prefix, want) => {
    expect(countryOfGroup(name, prefix)).toBe(want)
  })
})
