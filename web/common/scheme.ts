// The page's colour scheme: the system's, or light or dark as chosen in the page and kept in
// browser storage. The page's own inline script applies it before the first paint (index.html);
// this module follows the choice and the system afterwards.

export type SchemeChoice = 'system' | 'light' | 'dark'

export const schemeKey = 'colorScheme'
const systemDark = '(prefers-color-scheme: dark)'

export function storedChoice(): SchemeChoice {
  const c = localStorage.getItem(schemeKey)
  return c === 'light' || c === 'dark' ? c : 'system'
}

// Marks the page with the scheme in force: data-scheme on the root element, which the style
// sheets read, and color-scheme for the browser's own controls.
export function applyScheme(choice: SchemeChoice): void {
  const dark = choice === 'dark' || (choice === 'system' && matchMedia(systemDark).matches)
  const root = document.documentElement
  root.dataset.scheme = dark ? 'dark' : 'light'
  root.style.colorScheme = dark ? 'dark' : 'light'
}

export function chooseScheme(choice: SchemeChoice): void {
  if (choice === 'system') localStorage.removeItem(schemeKey)
  else localStorage.setItem(schemeKey, choice)
  applyScheme(choice)
}

// Keeps a page that follows the system in step with it.
export function followSystemScheme(): void {
  applyScheme(storedChoice())
  matchMedia(systemDark).addEventListener('change', () => applyScheme(storedChoice()))
}
