#!/usr/bin/env bash
# Registers a zun-velto executable as this user's zunvelto:// link handler: writes
# the desktop entry into the user's applications folder and makes it the default
# handler of the scheme.
#   install-desktop-entry.sh /absolute/path/to/zun-velto
set -euo pipefail
app=${1:?usage: install-desktop-entry.sh /absolute/path/to/zun-velto}
case "$app" in
  /*) ;;
  *) echo "install-desktop-entry: the path must be absolute: $app" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="$applications/velto.zun.desktop.desktop"
mkdir -p "$applications"

# Exec field of the desktop entry format. A path without reserved characters goes in
# as it is (simple openers such as xdg-open's fallback split at spaces and know no
# quotes); any other is quoted: " ` $ \ escaped inside the quotes, then every
# backslash doubled for the string value itself.
case "$app" in
  *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
    quoted="\"$(printf '%s' "$app" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')\"" ;;
  *) quoted=$app ;;
esac
quoted=$(printf '%s' "$quoted" | sed -e 's/%/%%/g')  # a literal % is written %%
while IFS= read -r line; do
  case "$line" in
    Exec=@ZUN_VELTO_EXEC@*) printf 'Exec=%s%s\n' "$quoted" "${line#Exec=@ZUN_VELTO_EXEC@}" ;;
    *) printf '%s\n' "$line" ;;
  esac
done < "$here/velto.zun.desktop.desktop" > "$entry.tmp"
mv "$entry.tmp" "$entry"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" || true
fi
if ! command -v xdg-mime >/dev/null 2>&1; then
  echo "install-desktop-entry: xdg-mime is missing; zunvelto:// links will not reach the app" >&2
  exit 1
fi
xdg-mime default velto.zun.desktop.desktop x-scheme-handler/zunvelto
