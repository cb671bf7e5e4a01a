// Command lines to copy into a POSIX shell.

// `word` as one shell word: in single quotes, each single quote written as '\''. Nothing inside
// is expanded, whatever it holds.
export function shellQuote(word: string): string {
  return `'${word.replaceAll("'", `'\\''`)}'`
}

// A name that a download may be written to in the current directory: its last path element,
// control characters as "_", and "download" for an empty name, "." or "..".
export function localFileName(name: string): string {
  // eslint-disable-next-line no-control-regex -- control characters are what it replaces
  const base = (name.split(/[/\\]/).pop() ?? '').replace(/[\u0000-\u001f\u007f]/g, '_')
  return base === '' || base === '.' || base === '..' ? 'download' : base
}

// The command that fetches the share with `code` from `origin` into a file named `name`; the
// service redirects /share/select to /share/select/, which answers with the file.
export function curlCommand(origin: string, code: string, name: string): string {
  const url = `${origin}/share/select?code=${encodeURIComponent(code)}`
  return `curl -L -o ${shellQuote(localFileName(name))} ${shellQuote(url)}`
}
