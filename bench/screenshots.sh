#!/usr/bin/env bash
# Renders the benchmark's desktop fixture to real 1920x1080 and 3840x2160 screenshots.
set -euo pipefail
out=${1:?output folder}
mkdir -p "$out"
page="file://$(cd "$(dirname "$0")" && pwd)/fixtures/desktop.html"
flags=(--headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update
       --disable-sync --no-first-run --hide-scrollbars --user-data-dir="$out/chromium-profile")
chromium "${flags[@]}" --window-size=1920,1080 --screenshot="$out/desktop-1080p.png" "$page" >/dev/null 2>&1
chromium "${flags[@]}" --window-size=1920,1080 --force-device-scale-factor=2 --screenshot="$out/desktop-4k.png" "$page" >/dev/null 2>&1
rm -rf "$out/chromium-profile"
