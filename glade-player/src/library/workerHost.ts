// The message loop of a job worker: the first message is the job, and each later 'next' releases the job's
// wait for the page to take its last batch. Messages after the first other than 'next' are ignored.

const scope = self as unknown as {
  onmessage: ((e: MessageEvent) => void) | null
  postMessage: (message: unknown) => void
}

export function serveOneJob<J>(
  run: (job: J, post: (message: unknown) => void, next: () => Promise<void>) => Promise<void>,
): void {
  let release: (() => void) | undefined
  let started = false

  scope.onmessage = (e: MessageEvent) => {
    if (e.data === 'next') {
      const r = release
      release = undefined
      r?.()
      return
    }
    if (started) return
    started = true
    void run(
      e.data as J,
      (m) => scope.postMessage(m),
      () => new Promise<void>((resolve) => (release = resolve)),
    )
  }
}
