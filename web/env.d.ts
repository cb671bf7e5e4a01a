/// <reference types="vite/client" />

/** The program's version, put in at build time. */
declare const __STASHLY_VERSION__: string
