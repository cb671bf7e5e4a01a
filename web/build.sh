#!/bin/sh
# Builds both themes into OUTDIR/2023 and OUTDIR/2024: each an index.html with the page
# placeholders at its root and every other file under assets/.
# Stand-in until the applications land: copies the placeholder pages.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
out=$1
rm -rf "$out"
mkdir -p "$out"
cp -R "$here/placeholder/2023" "$here/placeholder/2024" "$out/"
