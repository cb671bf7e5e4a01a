/** The program's version, as its footer shows it. */
export const version: string = __STASHLY_VERSION__
