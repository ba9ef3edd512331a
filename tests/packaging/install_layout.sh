#!/usr/bin/env bash
# Installs into a temporary prefix and checks what a desktop needs to show the program: the
# binary, a valid .desktop entry, and the icon in the hicolor theme at every size.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quorvane-pilot"
entry="$prefix/share/applications/app.quorvane.Pilot.desktop"
desktop-file-validate "$entry"
grep -qx 'Exec=quorvane-pilot' "$entry"
grep -qx 'Name=Quorvane Pilot' "$entry"
grep -qx 'Categories=Network;Utility;' "$entry"
test -s "$prefix/share/icons/hicolor/scalable/apps/app.quorvane.Pilot.svg"
# The sizes the build was configured with (packaging/icons.cmake).
read -ra icon_sizes <"$build/generated/icon-sizes"
[[ ${#icon_sizes[@]} -gt 0 ]] || { echo "no icon sizes in $build/generated/icon-sizes" >&2; exit 1; }
for size in "${icon_sizes[@]}"; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/app.quorvane.Pilot.png"
  test -s "$png"
  # The PNG header holds the width and height at bytes 16-23.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [[ "$dims" == "${size}x${size}" ]] || { echo "$png is $dims" >&2; exit 1; }
done
echo "installed layout ok"
