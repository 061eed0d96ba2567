// The page's local storage behind a wrapper that never throws: reads give nothing and writes are lost when the
// storage cannot be used (private mode, quota).

export interface KeyValueStore {
  get(key: string): string | null
  set(key: string, value: string): void
  remove(key: string): void
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export const localStore: KeyValueStore = {
  get(key) {
    try {
      return storage()?.getItem(key) ?? null
    } catch {
      return null
    }
  },
  set(key, value) {
    try {
      storage()?.setItem(key, value)
    } catch {
      // lost, as the storage wants
    }
  },
  remove(key) {
    try {
      storage()?.removeItem(key)
    } catch {
      // lost, as the storage wants
    }
  },
}
