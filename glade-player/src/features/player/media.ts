// Picture in picture and full screen, standard and WebKit-prefixed.

type WebKitVideo = HTMLVideoElement & {
  webkitSupportsPresentationMode?: (mode: string) => boolean
  webkitSetPresentationMode?: (mode: string) => void
  webkitPresentationMode?: string
}

type WebKitDocument = Document & {
  webkitFullscreenElement?: Element | null
  webkitExitFullscreen?: () => void
}

type WebKitElement = HTMLElement & { webkitRequestFullscreen?: () => void }

export function pictureInPictureSupported(video: HTMLVideoElement): boolean {
  const v = video as WebKitVideo
  return (
    !!document.pictureInPictureEnabled ||
    (typeof v.webkitSupportsPresentationMode === 'function' && v.webkitSupportsPresentationMode('picture-in-picture'))
  )
}

export async function togglePictureInPicture(video: HTMLVideoElement): Promise<void> {
  if (document.pictureInPictureElement) {
    await document.exitPictureInPicture()
    return
  }
  const v = video as WebKitVideo
  if (document.pictureInPictureEnabled && typeof video.requestPictureInPicture === 'function') {
    await video.requestPictureInPicture()
    return
  }
  if (typeof v.webkitSetPresentationMode === 'function') {
    v.webkitSetPresentationMode(v.webkitPresentationMode === 'picture-in-picture' ? 'inline' : 'picture-in-picture')
    return
  }
  throw new Error('picture in picture is not offered')
}

export function toggleFullScreen(el: HTMLElement): void {
  const d = document as WebKitDocument
  try {
    if (d.fullscreenElement || d.webkitFullscreenElement) {
      if (d.exitFullscreen) d.exitFullscreen().catch(() => {})
      else d.webkitExitFullscreen?.()
      return
    }
    const e = el as WebKitElement
    if (e.requestFullscreen) e.requestFullscreen().catch(() => {})
    else e.webkitRequestFullscreen?.()
  } catch {
    // full screen refused
  }
}
