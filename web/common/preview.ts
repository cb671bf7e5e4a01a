// Which shared files the page shows before they are downloaded: images, PDF, audio, video and
// plain text, by the extension of their name, up to 20 MiB.

export type PreviewKind = 'image' | 'pdf' | 'audio' | 'video' | 'text'
export type Previewable = { kind: PreviewKind; type: string }

export const previewLimit = 20 * 1024 * 1024

const byExtension: Record<string, Previewable> = {}
function add(kind: PreviewKind, types: Record<string, string>) {
  for (const [ext, type] of Object.entries(types)) byExtension[ext] = { kind, type }
}
add('image', {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  avif: 'image/avif',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  svg: 'image/svg+xml', // shown as an image, where its scripts never run
})
add('pdf', { pdf: 'application/pdf' })
add('audio', {
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  opus: 'audio/ogg',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
})
add('video', {
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  webm: 'video/webm',
  ogv: 'video/ogg',
  mov: 'video/quicktime',
})
const textExtensions =
  'txt text log md markdown csv tsv json jsonl xml yaml yml toml ini conf cfg env properties ' +
  'sql sh bash zsh ps1 bat c h cc cpp hpp cs java kt go rs py rb php pl lua swift ts tsx js ' +
  'jsx mjs cjs vue css scss less html htm srt vtt tex diff patch'
for (const ext of textExtensions.split(' ')) byExtension[ext] = { kind: 'text', type: 'text/plain' }

// How a file of this name and size is previewed, or null when it is not.
export function previewOf(name: string, size: number): Previewable | null {
  const dot = name.lastIndexOf('.')
  if (dot < 0 || size > previewLimit) return null
  return byExtension[name.slice(dot + 1).toLowerCase()] ?? null
}
