#!/usr/bin/env bash
# install_tree_test.sh <build folder> <identifier>: `cmake --install` into a new prefix lays out the
# program, its bin/ link, the desktop entry, the icons and the AppStream data, all readable by every
# account, and the desktop tools accept the entry and the metadata; its manifest names every file.
set -euo pipefail
build="$1"; id="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fault() { echo "FAIL: $*" >&2; failed=1; }
failed=0

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/lib/kivo-desktop/kivo-desktop" ] || fault "no program in lib/kivo-desktop"
[ "$(readlink "$prefix/bin/kivo-desktop")" = "../lib/kivo-desktop/kivo-desktop" ] || fault "bin/kivo-desktop is no link to the program"
# A build that names no engine installs none, and the program answers as it does from a build tree.
for absent in kivo quilx; do
  [ ! -e "$prefix/lib/kivo-desktop/$absent" ] || fault "lib/kivo-desktop/$absent installed though no build setting names it"
done

entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
desktop-file-validate "$entry" || fault "desktop-file-validate refuses $entry"
appstreamcli validate --no-net "$metainfo" || fault "appstreamcli refuses $metainfo"
grep -qx "Icon=$id" "$entry" || fault "the desktop entry names another icon"
grep -qx "Exec=kivo-desktop" "$entry" || fault "the desktop entry starts something else"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fault "the metadata names another desktop entry"

# The icon at each size is a PNG of that size (the width and height of its IHDR chunk).
for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  if [ ! -f "$icon" ]; then fault "no ${size}x${size} icon"; continue; fi
  header="$(od -An -tx1 -N24 "$icon" | tr -d ' \n')"
  [ "${header:0:16}" = "89504e470d0a1a0a" ] || fault "$icon is no PNG"
  [ $((16#${header:32:8})) -eq "$size" ] && [ $((16#${header:40:8})) -eq "$size" ] || fault "$icon is not ${size}x${size}"
done

# Every account can read every folder and file, and run the program.
while IFS= read -r line; do
  mode="${line%% *}"; path="${line#* }"
  case "$mode" in
    d*) [ "$mode" = "drwxr-xr-x" ] || fault "$path is $mode" ;;
    l*) ;;
    *) case "$path" in
         */lib/kivo-desktop/*) [ "$mode" = "-rwxr-xr-x" ] || fault "$path is $mode" ;;
         *) [ "$mode" = "-rw-r--r--" ] || fault "$path is $mode" ;;
       esac ;;
  esac
done < <(find "$prefix" -mindepth 1 -printf '%M %p\n')

# The README's uninstall, by the manifest that `cmake --install` wrote, leaves only folders.
manifest="$build/install_manifest.txt"
grep -qx "$prefix/bin/kivo-desktop" "$manifest" || fault "the install manifest does not name bin/kivo-desktop"
xargs -d '\n' rm -f < "$manifest"
[ -z "$(find "$prefix" ! -type d)" ] || fault "the uninstall by the manifest left: $(find "$prefix" ! -type d)"

exit "$failed"
