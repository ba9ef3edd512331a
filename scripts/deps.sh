#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but only those missing,
# so running it again costs a dpkg query and nothing else.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-private-dev qt6-image-formats-plugins libqt6svg6 libxcb1-dev
  libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev libavif-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libtiff-dev liblcms2-dev libgif-dev
  zlib1g-dev libbrotli-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  fonts-liberation2 fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji xvfb xauth xdotool x11-utils desktop-file-utils openssl ca-certificates python3
  file dpkg-dev
  chromium libxml2-utils python3-junitparser help2man parallel
)
# Extra groups: "sanitize"/"fuzz" need clang and its runtime, "bench" the Python peers, "package"
# the Debian package checker.
for group in "$@"; do
  case "$group" in
    sanitize | fuzz) packages+=(clang libclang-rt-14-dev llvm) ;;
    bench) packages+=(python3 python3-bs4 python3-pil python3-requests imagemagick) ;;
    package) packages+=(lintian) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
