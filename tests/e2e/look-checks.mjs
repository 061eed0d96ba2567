// Checks of the look that run inside the page, in Chromium (page.evaluate) and in the program's own window (the
// inspector's Runtime.evaluate, as `(${fn})()`): one home for each.

// Texts that spill out of their own box sideways (clipped ellipses are fine: their box is the limit).
export function overflowingTexts() {
  const out = []
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('[aria-hidden="true"]')) continue
    const cs = getComputedStyle(el)
    if (cs.display === 'none' || cs.visibility === 'hidden' || cs.overflowX !== 'visible') continue
    const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())
    if (!text || el.clientWidth === 0) continue
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className || el.tagName}: ${el.textContent.trim()}`)
  }
  return out
}
