// A module the page loads on first use, as the front end's main module loads its dialogs and its
// library list: the policy must admit it by its hash as well.
export const state = 'geladen'
export const url = import.meta.url
