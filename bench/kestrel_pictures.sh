#!/usr/bin/env bash
# Prepares the natural photographs of the Kestrel benchmarks: desktop backgrounds from a Debian
# package, scaled to cover 1920x1080, cropped to it and converted to 8-bit UYVY (BT.709, video
# range) with the Debian ffmpeg tool. The pictures are made here, never committed.
#
#   bench/kestrel_pictures.sh [directory]       (default: build/kestrel_pictures)
#   ZAV_KESTREL_PICTURES=directory build/rel/bench/bench_kestrel_pictures
#
# Installs the package and ffmpeg with apt-get when they are missing.
set -euo pipefail

out=${1:-build/kestrel_pictures}
package=plasma-workspace-wallpapers
# Photographs only (the package's other backgrounds are drawings).
pictures=(BytheWater ColdRipple FallenLeaf Grey Kite OneStandsOut Path)

missing=()
for p in "$package" ffmpeg; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$out"
for name in "${pictures[@]}"; do
  dir=/usr/share/wallpapers/$name/contents/images
  # The largest image the package has of it.
  source=$(ls "$dir" | sort -t x -k1,1n | tail -n 1)
  ffmpeg -loglevel error -y -i "$dir/$source" \
    -vf "scale=1920:1080:force_original_aspect_ratio=increase:out_color_matrix=bt709:out_range=tv,crop=1920:1080" \
    -pix_fmt uyvy422 -f rawvideo "$out/$name.uyvy"
done
echo "kestrel_pictures: ${#pictures[@]} pictures in $out"
