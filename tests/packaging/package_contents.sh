#!/usr/bin/env bash
# Builds the Debian package from the build folder into a temporary folder, unpacks it there and
# checks what apt and a desktop will read from it: the control fields, the files and their
# owners, the manual pages, the documentation, the desktop entry, and that the unpacked checker
# runs, names the project's version and finds its card module.
set -euo pipefail
cpack=$1 build=$2 version=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb="$work/out/quorvane-pilot_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "no $(basename "$deb") in: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == quorvane-pilot ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Section)" == web ]] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ "$(field Description)" == *quorvane-pilot-check* ]] || fail "Description: $(field Description)"
# The dependencies that dpkg-shlibdeps reads from the binaries, and the run-time plugins.
depends=$(field Depends)
for want in 'libc6 ' 'libqt6core6 ' 'libqt6gui6 ' 'libqt6widgets6 ' 'libcurl4 ' 'libicu[0-9]+ ' \
            'libavif[0-9]+ ' 'qt6-image-formats-plugins(,|$)' 'libqt6svg6(,|$)'; do
  [[ ",$depends" =~ ,\ ?$want ]] || fail "Depends lacks '$want': $depends"
done

# Everything belongs to root, as dpkg would otherwise install it under a build user's ids.
if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep .; then fail "files not owned by root"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for program in quorvane-pilot quorvane-pilot-check; do
  [[ -x "$root/usr/bin/$program" ]] || fail "no /usr/bin/$program"
  page="$root/usr/share/man/man1/$program.1.gz"
  gzip -t "$page" || fail "$page is not gzip"
  # help2man quotes the section number; the hand-written page does not.
  zcat "$page" | grep -Eq "^\.TH ${program^^} \"?1\"? .*\"Quorvane Pilot $version\"" ||
    fail "$program.1 does not name version $version"
done
"$root/usr/bin/quorvane-pilot-check" --version | grep -qx "quorvane-pilot-check $version" ||
  fail "the unpacked checker does not report version $version"
# The card module sits in the private library folder, where the installed checker looks for it:
# a card run against a closed port fails on the page (2), not on a missing module (70).
module=$(find "$root/usr/lib" -name quorvane-pilot-card.so -path '*/quorvane-pilot/*')
[[ -n "$module" ]] || fail "no card module under /usr/lib"
status=0
QT_QPA_PLATFORM=offscreen "$root/usr/bin/quorvane-pilot-check" --card "$work/card.png" \
  http://127.0.0.1:1/ >"$work/card.out" 2>"$work/card.err" || status=$?
[[ $status -eq 2 ]] || { cat "$work/card.err" >&2; fail "the unpacked checker's --card gave $status"; }

entry="$root/usr/share/applications/app.quorvane.Pilot.desktop"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx 'Exec=quorvane-pilot' "$entry" || fail "desktop entry does not start quorvane-pilot"
test -s "$root/usr/share/icons/hicolor/scalable/apps/app.quorvane.Pilot.svg" || fail "no SVG icon"
# The sizes the build was configured with (packaging/icons.cmake).
read -ra icon_sizes <"$build/generated/icon-sizes"
[[ ${#icon_sizes[@]} -gt 0 ]] || { echo "no icon sizes in $build/generated/icon-sizes" >&2; exit 1; }
for size in "${icon_sizes[@]}"; do
  test -s "$root/usr/share/icons/hicolor/${size}x${size}/apps/app.quorvane.Pilot.png" ||
    fail "no ${size}x${size} icon"
done

doc="$root/usr/share/doc/quorvane-pilot"
cmp -s "$doc/README.md" "$source/README.md" || fail "README.md differs from the source"
grep -q '^Copyright: ' "$doc/copyright" || fail "no copyright notice"
zcat "$doc/changelog.gz" | head -1 | grep -q "^quorvane-pilot ($version) " ||
  fail "changelog.gz does not begin with version $version"
echo "package ok: $(basename "$deb")"
