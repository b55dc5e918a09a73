#!/usr/bin/env bash
# Time and peak memory of qvskin-render drawing the main dialog (qvskin-render Skin.pak MainDlg
# out.png, on one core; it loads the self-update skin and then the game skin, as the launcher's
# start-up does) of the shipped skin and of the shipped skin with pictures made hostile or
# honest. The goal: every skin drawn, or refused naming the picture at fault, within 1 s and
# 256 MiB; a refusal within 0.5 s.
#
# The earlier table: ten GIFs of 8,192 a side (27 KB each) as the ten dialog backgrounds; every
#   picture a PNG of 4,096 a side, of 8,192 a side, of 2,048 x 1,536; eleven backgrounds PNGs of
#   2,048 x 1,024; the main background a progressive JPEG of 8,192 a side of 10 and of 110 scans,
#   of 64 x 48 of 110 scans, a 64-byte run-length BMP of 8,192 a side; ten backgrounds PNGs of
#   1,254 and GIFs of 886 a side; progressive JPEGs as cjpeg writes them from 1,280 x 720 to
#   4,096 x 2,048; CMYK noise at quality 100; ten backgrounds progressive JPEGs of 16 and 7 scans.
# Pictures that lie about what they cost: a PNG of one pixel with 100 compressed text chunks of
#   7.9 MB (in one picture, in five of the main dialog's), with 400; a GIF of one pixel after a
#   comment of 1, 4, 16 and 32 MiB; the detail view's background a GIF of ten frames of noise of
#   1,024 a side; two backgrounds CMYK noise JPEGs at quality 100 of 2,048 a side; two one-frame
#   noise GIFs of 2,048 x 1,900.
# Pictures that cost more than they were charged: a PNG of one pixel whose image data goes on
#   after its row (1 MB inflating to 1 GiB, 4 MB to 4 GiB); a GIF of one pixel after 10 million
#   clear codes (3-bit), after 30 million (1-bit); an arithmetic-coded progressive JPEG of 2,896 a
#   side whose AC scan is written 200 times; four GIFs of one pixel after 22 million empty
#   extension records each; the JPEG's scan 230 times, as the main background, whose spending
#   left the refusal to a later picture.
# Honest skins: a background of 3,840 x 2,160 by cjpeg, baseline and progressive, and by
#   ImageMagick progressive; three photos progressive as ImageMagick writes them (1,920 x 1,080,
#   1,000 x 600, 960 x 720) and the same baseline; four backgrounds progressive 1,280 x 720 by
#   Python's imaging library; the self-update and the game skin each with a background
#   progressive 1,920 x 1,080.
#
# Each line: wall seconds, processor seconds (user + system), peak resident KiB, and the first
# line the program said (a refusal names the picture); the median of QV_BENCH_RUNS runs (3) by
# wall time. With QV_BENCH_BEFORE=FOLDER (a folder holding an earlier build's qvskin-render),
# that program is measured once beside each line, in the same run, stopped after 60 s ("> 60").
# Runs under an 8 GiB address-space limit, so that a build without the bounds cannot take the
# machine's memory (such a line then ends in a failure to decode, its figures a floor).
# Usage: bench/skin_pictures.sh [build folder]   (default build/release; QV_BENCH_CORE, default 0,
# is the core it runs on; QV_BENCH_ONLY, an extended regular expression, measures only the lines
# whose label it matches)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
render=$build/bin/qvskin-render
maker=$build/test-bin/qv_hostile_skin
pak=$build/bin/Skin.pak
for f in "$render" "$maker"; do
  [ -x "$f" ] || { echo "build $(basename "$f") first (cmake --build $build --target qvskin-render qv_hostile_skin_tool)" >&2; exit 2; }
done
[ -f "$pak" ] || { echo "build the demo skin first (cmake --build $build --target qv_demo_skin_pack)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (apt-get install time)" >&2; exit 2; }
for tool in cjpeg convert; do
  command -v "$tool" >/dev/null || { echo "$tool missing (tools/setup.sh installs it)" >&2; exit 2; }
done
core=${QV_BENCH_CORE:-0}
runs=${QV_BENCH_RUNS:-3}
before=${QV_BENCH_BEFORE:-}
[ -z "$before" ] || [ -x "$before/qvskin-render" ] || { echo "no qvskin-render in $before" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-skin.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

once() {  # program skin-archive seconds: "wall cpu kib said"
  taskset -c "$core" prlimit --as=$((8 << 30)) -- timeout -s KILL "$3" /usr/bin/time -f 'TIME %e %U %S %M' \
    "$1" "$2" MainDlg "$tmp/out.png" >"$tmp/out" 2>"$tmp/err" || true
  local line said wall user sys kib
  line=$(grep '^TIME' "$tmp/err" | tail -n1 || true)
  said=$(grep '^qvskin-render: ' "$tmp/err" | head -n1 | cut -c16-90 || true)
  rm -f "$tmp/out.png"
  if [ -z "$line" ]; then echo "> $3 - - stopped"; return; fi
  read -r _ wall user sys kib <<<"$line"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') $kib ${said:-drawn}"
}

measure() {  # label skin-archive
  if [ -n "${QV_BENCH_ONLY:-}" ] && ! grep -qE -- "$QV_BENCH_ONLY" <<<"$1"; then return; fi
  local results=() i
  for ((i = 0; i < runs; i++)); do results+=("$(once "$render" "$2" 600)"); done
  local median
  median=$(printf '%s\n' "${results[@]}" | sort -n -k1,1 | sed -n "$(((runs + 1) / 2))p")
  read -r wall cpu kib said <<<"$median"
  printf '%-60s %6s s %5s s cpu %7s KiB  %s\n' "$1" "$wall" "$cpu" "$kib" "$said"
  if [ -n "$before" ]; then
    read -r wall cpu kib said <<<"$(once "$before/qvskin-render" "$2" 60)"
    printf '%-60s %6s s %5s s cpu %7s KiB  %s\n' "  before" "$wall" "$cpu" "$kib" "$said"
  fi
}

# The shipped skin with the entries given made the picture file given (several groups may follow,
# each "picture entries... --").
with_pictures() {  # label picture entries... [-- picture entries...]...
  local label=$1
  shift
  cp "$pak" "$tmp/Skin.pak"
  local bytes=0
  while [ "$#" -gt 0 ]; do
    local picture=$1 entries=()
    shift
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do entries+=("$1"); shift; done
    [ "$#" -gt 0 ] && shift
    "$maker" pack "$tmp/Skin.pak" "$picture" "$tmp/next.pak" "${entries[@]}" >/dev/null
    mv "$tmp/next.pak" "$tmp/Skin.pak"
    bytes=$((bytes + $(stat -c %s "$picture")))
  done
  measure "$label ($bytes B)" "$tmp/Skin.pak"
}

hostile() {  # label picture-kind arguments... -- entries...: the shipped skin with those entries made that picture
  local label=$1 kind=$2
  if [ -n "${QV_BENCH_ONLY:-}" ] && ! grep -qE -- "$QV_BENCH_ONLY" <<<"$label"; then return; fi
  shift 2
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  "$maker" picture "$kind" "${args[@]}" "$tmp/picture"
  with_pictures "$label" "$tmp/picture" "$@"
}

encoded() {  # encoder progressive(0/1) sides out: a plasma picture as that encoder writes it
  convert -seed 7 -size "$3" plasma:fractal "$tmp/source.ppm"
  case $1 in
    cjpeg) if [ "$2" = 1 ]; then cjpeg -quality 85 -progressive -outfile "$4" "$tmp/source.ppm"
           else cjpeg -quality 85 -outfile "$4" "$tmp/source.ppm"; fi ;;
    magick) convert "$tmp/source.ppm" -interlace "$([ "$2" = 1 ] && echo JPEG || echo None)" "$4" ;;
    pil) /usr/bin/python3 -c "import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], quality=85, progressive=sys.argv[3] == '1')" "$tmp/source.ppm" "$4" "$2" ;;
  esac
}

eng='Skin\default\Eng\'
logo='Skin\CompanyLogo\0\'
self='Skin\SelfUpdate\Eng\'
backgrounds=("${eng}main_normal.png" "${eng}main_mini.png" "${logo}post.png" "${logo}company.png"
  "${eng}detail_back.png" "${eng}clientdownload_back.png" "${eng}setting_back.png" "${eng}tab_general_back.png"
  "${eng}tab_advanced_back.png" "${eng}tab_region_back.png")
main="${eng}main_normal.png"
five=("$main" "${eng}main_mini.png" "${logo}post.png" "${logo}company.png" "${eng}btn_start.png")

echo "== the shipped skin"
measure "shipped skin" "$pak"

echo "== the earlier table"
hostile "ten backgrounds GIF 8192x8192" gif 8192 8192 -- "${backgrounds[@]}"
hostile "every picture PNG 4096x4096" png 4096 4096 --
hostile "every picture PNG 8192x8192" png 8192 8192 --
hostile "every picture PNG 2048x1536" png 2048 1536 --
hostile "eleven backgrounds PNG 2048x1024" png 2048 1024 -- "${backgrounds[@]}" "${eng}arrow.png"
hostile "main background JPEG 8192x8192, 10 scans" jpeg-progressive 8192 8192 9 -- "$main"
hostile "main background JPEG 8192x8192, 110 scans" jpeg-progressive 8192 8192 109 -- "$main"
hostile "main background JPEG 64x48, 110 scans" jpeg-progressive 64 48 109 -- "$main"
hostile "main background RLE BMP 8192x8192" bmp-rle 8192 8192 -- "$main"
hostile "ten backgrounds PNG 1254x1254" png 1254 1254 -- "${backgrounds[@]}"
hostile "ten backgrounds GIF 886x886" gif 886 886 -- "${backgrounds[@]}"
for sides in 1280x720 1024x1024 1920x1080 2048x1536 4096x2048; do
  encoded cjpeg 1 "$sides" "$tmp/encoded.jpg"
  with_pictures "main background cjpeg -progressive $sides" "$tmp/encoded.jpg" "$main"
done
convert -seed 7 -size 2048x2048 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_pictures "main background CMYK noise 2048x2048, 18 scans" "$tmp/noise.jpg" "$main"
convert -seed 7 -size 1280x1280 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_pictures "main background CMYK noise 1280x1280, 18 scans" "$tmp/noise.jpg" "$main"
hostile "ten backgrounds JPEG 2048x1024, 16 scans" jpeg-progressive 2048 1024 15 -- "${backgrounds[@]}"
hostile "ten backgrounds JPEG 1024x1024, 7 scans" jpeg-progressive 1024 1024 6 -- "${backgrounds[@]}"
convert -seed 7 -size 1024x1024 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_pictures "ten backgrounds CMYK noise 1024x1024, 18 scans" "$tmp/noise.jpg" "${backgrounds[@]}"

echo "== pictures that lie about what they cost"
hostile "main background PNG 1x1, 100 zTXt of 7.9 MB" png-text 100 7900000 -- "$main"
hostile "five pictures PNG 1x1, 100 zTXt of 7.9 MB" png-text 100 7900000 -- "${five[@]}"
hostile "main background PNG 1x1, 400 iTXt of 7.9 MB" png-itext 400 7900000 -- "$main"
for mib in 1 4 16 32; do
  hostile "main background GIF 1x1 after a comment of $mib MiB" gif-comment $((mib << 20)) -- "$main"
done
hostile "detail background GIF 1024x1024, 10 frames of noise" gif-noise 1024 1024 10 -- "${eng}detail_back.png"
convert -seed 7 -size 2048x2048 xc: +noise Random -colorspace CMYK -quality 100 "$tmp/noise.jpg"
with_pictures "two backgrounds CMYK noise 2048x2048 at quality 100" "$tmp/noise.jpg" "$main" "${eng}main_mini.png"
hostile "two backgrounds GIF 2048x1900, one frame of noise" gif-noise 2048 1900 1 -- "$main" "${eng}main_mini.png"

echo "== pictures that cost more than they were charged"
hostile "main background PNG 1x1, 1 GiB of image data after its row" png-trailing $((1 << 30)) -- "$main"
hostile "main background PNG 1x1, 4 GiB of image data after its row" png-trailing $((4 << 30)) -- "$main"
hostile "main background GIF 1x1 after 10 million clear codes" gif-clears 10000000 2 -- "$main"
hostile "main background GIF 1x1 after 30 million 1-bit clear codes" gif-clears 30000000 0 -- "$main"
hostile "main background arithmetic JPEG 2896x2896, 200 scans" jpeg-arithmetic 2896 2896 200 -- "$main"
hostile "four pictures GIF 1x1 after 22 million empty extensions" gif-extensions 22000000 -- \
  "$main" "${eng}main_mini.png" "${logo}post.png" "${logo}company.png"
hostile "main background arithmetic JPEG 2896x2896, 230 scans" jpeg-arithmetic 2896 2896 230 -- "$main"

echo "== honest skins"
encoded cjpeg 0 3840x2160 "$tmp/a.jpg"
with_pictures "main background 3840x2160 by cjpeg" "$tmp/a.jpg" "$main"
encoded cjpeg 1 3840x2160 "$tmp/a.jpg"
with_pictures "main background 3840x2160 by cjpeg -progressive" "$tmp/a.jpg" "$main"
encoded magick 1 3840x2160 "$tmp/a.jpg"
with_pictures "main background 3840x2160 by ImageMagick, progressive" "$tmp/a.jpg" "$main"
for progressive in 1 0; do
  encoded magick $progressive 1920x1080 "$tmp/a.jpg"
  encoded magick $progressive 1000x600 "$tmp/b.jpg"
  encoded magick $progressive 960x720 "$tmp/c.jpg"
  with_pictures "three photos by ImageMagick, $([ $progressive = 1 ] && echo progressive || echo baseline)" \
    "$tmp/a.jpg" "$main" -- "$tmp/b.jpg" "${eng}main_mini.png" -- "$tmp/c.jpg" "${logo}post.png"
done
encoded pil 1 1280x720 "$tmp/a.jpg"
with_pictures "four backgrounds 1280x720 by PIL, progressive" "$tmp/a.jpg" "$main" "${eng}main_mini.png" \
  "${eng}detail_back.png" "${eng}setting_back.png"
encoded cjpeg 1 1920x1080 "$tmp/a.jpg"
with_pictures "self-update and game backgrounds 1920x1080 -progressive" "$tmp/a.jpg" "${self}selfupdate_back.png" "$main"
