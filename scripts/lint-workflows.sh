#!/usr/bin/env bash
# Checks the GitHub Actions workflows against their schema with action-validator, installed
# from npm at the version pinned in tools/workflow-lint (package.json and its lock file).
set -euo pipefail
cd "$(dirname "$0")/.."

tools=tools/workflow-lint
if [[ ! -x $tools/node_modules/.bin/action-validator ]]; then
  npm ci --prefix "$tools" --no-audit --no-fund --loglevel=error
fi
for workflow in .github/workflows/*.yml; do
  "$tools/node_modules/.bin/action-validator" "$workflow"
  echo "workflow lint: $workflow"
done
