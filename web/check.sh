#!/usr/bin/env bash
# Checks both front-end themes and their common code: types of every script and component
# (vue-tsc), the lint rules (ESLint, eslint.config.mjs) and the formatting (Prettier). Fails on
# the first check that finds anything, warnings included. `npx prettier --write .` in web/
# formats; `npx eslint --fix .` fixes what ESLint can.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  ../scripts/npm-ci.sh .
fi

node node_modules/vue-tsc/bin/vue-tsc.js --noEmit -p tsconfig.json
node node_modules/eslint/bin/eslint.js --max-warnings 0 .
node node_modules/prettier/bin/prettier.cjs --check --log-level warn .
