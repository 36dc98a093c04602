import { invoke } from './api'

// The framework's native file dialogs. This module is loaded on first use only, so the page's
// start does not carry it.

/** What the save dialog answers: the chosen path, or null (or an empty text) when cancelled. */
export type SaveChoice = string | null
/** What the folder picker answers: the chosen folder (alone or in a list), or null when cancelled. */
export type FolderChoice = string | string[] | null

export interface DialogFilter {
  name: string
  extensions: string[]
}

/** The save dialog; answers the chosen path, or null when the user cancels. */
export async function saveFile(defaultPath: string, filters: DialogFilter[]): Promise<string | null> {
  const path = await invoke<SaveChoice>('plugin:dialog|save', { options: { defaultPath, filters } })
  return path ? path : null
}

/** The folder picker (directories only, one selection); null when cancelled. */
export async function pickFolder(): Promise<string | null> {
  const path = await invoke<FolderChoice>('plugin:dialog|open', { options: { directory: true, multiple: false } })
  const one = Array.isArray(path) ? (path[0] ?? null) : path
  return one ? one : null
}
