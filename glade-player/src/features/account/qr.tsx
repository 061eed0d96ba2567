// QR codes of web-manager links.

import qrcode from 'qrcode-generator'

import { managerAddress } from './settings'
import { manageUrl } from './device'

export function qrPath(text: string): { size: number; path: string } {
  const qr = qrcode(0, 'M')
  qr.addData(text)
  qr.make()
  const size = qr.getModuleCount()
  let path = ''
  for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) if (qr.isDark(y, x)) path += `M${x} ${y}h1v1h-1z`
  return { size, path }
}

export function QrCode({ text }: { text: string }) {
  const { size, path } = qrPath(text)
  return (
    <svg
      className="qr"
      viewBox={`-2 -2 ${size + 4} ${size + 4}`}
      role="img"
      aria-label="QR code to open the page on your phone"
    >
      <rect x={-2} y={-2} width={size + 4} height={size + 4} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  )
}

export function manageLink(code?: string) {
  if (!code) return <b>{managerAddress}</b>
  return (
    <a className="manage-link" href={manageUrl(code)} rel="noopener noreferrer">
      {managerAddress}
    </a>
  )
}
