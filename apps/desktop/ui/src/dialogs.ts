import { invoke } from './api'

// The framework's native file dialogs. This module is loaded on first use only, so the page's
// start does not carry it.

export interface DialogFilter {
  name: string
  extensions: string[]
}

/** The save dialog; answers the chosen path, or null when the user cancels. */
export async function saveFile(defaultPath: string, filters: DialogFilter[]): Promise<string | null> {
  const path = await invoke<string | null>('plugin:dialog|save', { options: { defaultPath, filters } })
  return path ? path : null
}

/** The folder picker (directories only, one selection); null when cancelled. */
export async function pickFolder(): Promise<string | null> {
  const path = await invoke<string | string[] | null>('plugin:dialog|open', { options: { directory: true, multiple: false } })
  const one = Array.isArray(path) ? (path[0] ?? null) : path
  return one ? one : null
}
