#!/usr/bin/env bash
# Renders each manual page with every groff warning on; any warning fails. Status 77 (skipped)
# without groff.
# Usage: manual_pages_test.sh DOCS_DIR
set -euo pipefail
docs=$1
command -v groff >/dev/null || { echo "groff not found: skipped"; exit 77; }

failures=0
for page in tulkan.1 tulkan-echo.1 tulkan-settings.1 tulkand.8 tulkan-policy.5; do
  # groff exits with status 0 after warnings: what it says is what counts.
  warnings=$(groff -man -Tutf8 -ww -z "$docs/$page" 2>&1) || warnings+=" (status $?)"
  if [[ -n $warnings ]]; then
    echo "FAIL: $page"$'\n'"$warnings"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "4 pages render without a warning"
exit $((failures > 0))
