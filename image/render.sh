#!/usr/bin/env bash
# Renders the icon sources in src/ to the PNGs the resource file embeds.
# Run by hand after editing a source; the build only uses the committed PNGs.
set -euo pipefail
cd "$(dirname "$0")"

render() { # source width height output
    if command -v rsvg-convert >/dev/null; then
        rsvg-convert -w "$2" -h "$3" -o "$4" "src/$1"
    else
        convert -background none -density 384 "src/$1" -resize "$2x$3" "$4"
    fi
}

render list.svg 32 32 list.png
render close_windows.svg 32 32 close_windows.png
render undo.svg 32 32 undo.png
render close.svg 16 16 close.png
render open.svg 32 32 open.png
render paste.svg 32 32 paste.png
render cut.svg 32 32 cut.png
render logo.svg 32 32 logo_32.png
render logo.svg 42 42 logo_42.png
render logo.svg 128 128 logo_128.png
