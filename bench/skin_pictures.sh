#!/usr/bin/env bash
# Time and peak memory of qvskin-render drawing the main dialog (qvskin-render Skin.pak MainDlg
# out.png, one core) of the shipped skin and of the shipped skin with pictures made hostile:
#   ten GIFs of 8,192 a side (27 KB each) as the ten dialog backgrounds the main dialog's skin
#   load decodes first; every picture a PNG of 4,096 a side, of 8,192 a side, of 2,048 x 1,536
#   (each within the one-picture bound, together past a dialog's); the eleven dialog backgrounds
#   PNGs of 2,048 x 1,024 (each dialog within its budget, together past the skin's); the main
#   background a progressive JPEG of 8,192 a side with 10 scans and with 110, a 64-byte
#   run-length BMP of 8,192 a side, a progressive JPEG of 64 x 48 with 110 scans; and the
#   dearest skins the budgets still draw. Then progressive JPEGs as cjpeg writes them (10 scans,
#   of a plasma picture) as the main background, from 1,280 x 720 to 4,096 x 2,048; the main
#   background a CMYK JPEG of noise at quality 100, progressive (the dearest a pixel written),
#   past the work bound and the dearest within it; and the ten backgrounds progressive JPEGs,
#   past the main dialog's work budget, past the skin's, and CMYK noise at 1,024 a side.
# Each line: wall seconds, CPU seconds (user + system), peak resident KiB, and the first line the
# program said (the refusal names the picture). The goal: every skin drawn or refused in under
# 1 s and 256 MiB. Runs under an 8 GiB address-space limit, so that the costliest shapes of a
# build without the budget cannot take the machine's memory (such a line then ends in a
# failure to decode, its figures a floor).
# Usage: bench/skin_pictures.sh [build folder]   (default build/release; QV_BENCH_CORE, default 0,
# is the core it runs on)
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

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-skin.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

measure() {  # label skin-archive
  taskset -c "$core" prlimit --as=$((8 << 30)) -- /usr/bin/time -f 'TIME %e %U %S %M' \
    "$render" "$2" MainDlg "$tmp/out.png" >"$tmp/out" 2>"$tmp/err" || true
  local line said
  line=$(grep '^TIME' "$tmp/err" | tail -n1)
  said=$(cat "$tmp/err" "$tmp/out" | grep -v '^TIME' | grep -v '^Command exited' | head -n1 | cut -c1-90)
  read -r _ wall user sys kib <<<"$line"
  printf '%-52s %6s s %6s s cpu %8s KiB  %s\n' "$1" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" \
    "$kib" "$said"
  rm -f "$tmp/out.png"
}

# The shipped skin with the entries given made the picture file given.
with_picture() {  # label picture entries...
  local label=$1 picture=$2
  shift 2
  "$maker" pack "$pak" "$picture" "$tmp/Skin.pak" "$@" >/dev/null
  measure "$label ($(stat -c %s "$picture") B)" "$tmp/Skin.pak"
}

hostile() {  # label picture-kind sides... -- entries...: the shipped skin with those entries made that picture
  local label=$1 kind=$2
  shift 2
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  "$maker" picture "$kind" "${args[@]}" "$tmp/picture"
  "$maker" pack "$pak" "$tmp/picture" "$tmp/Skin.pak" "$@" >/dev/null
  measure "$label ($(stat -c %s "$tmp/picture") B)" "$tmp/Skin.pak"
}

eng='Skin\default\Eng\'
logo='Skin\CompanyLogo\0\'
backgrounds=("${eng}main_normal.png" "${eng}main_mini.png" "${logo}post.png" "${logo}company.png"
  "${eng}detail_back.png" "${eng}clientdownload_back.png" "${eng}setting_back.png" "${eng}tab_general_back.png"
  "${eng}tab_advanced_back.png" "${eng}tab_region_back.png")
main="${eng}main_normal.png"

measure "shipped skin" "$pak"
hostile "ten backgrounds GIF 8192x8192" gif 8192 8192 -- "${backgrounds[@]}"
hostile "every picture PNG 4096x4096" png 4096 4096 --
hostile "every picture PNG 8192x8192" png 8192 8192 --
hostile "every picture PNG 2048x1536" png 2048 1536 --
hostile "eleven backgrounds PNG 2048x1024" png 2048 1024 -- "${backgrounds[@]}" "${eng}arrow.png"
hostile "main background JPEG 8192x8192, 10 scans" jpeg-progressive 8192 8192 9 -- "$main"
hostile "main background JPEG 8192x8192, 110 scans" jpeg-progressive 8192 8192 109 -- "$main"
hostile "main background JPEG 64x48, 110 scans" jpeg-progressive 64 48 109 -- "$main"
hostile "main background RLE BMP 8192x8192" bmp-rle 8192 8192 -- "$main"
# Within the budgets, the dearest skins drawn: ten backgrounds that take the skin's pictures to
# 16.0 M of its 16.8 M (a GIF counts its screen and its frame), the main dialog's to 6.6 M of 8.4 M.
hostile "ten backgrounds PNG 1254x1254 (drawn)" png 1254 1254 -- "${backgrounds[@]}"
hostile "ten backgrounds GIF 886x886 (drawn)" gif 886 886 -- "${backgrounds[@]}"
# Progressive JPEGs as encoders write them: drawn, each within every bound up to 2,048 x 1,536;
# 4,096 x 2,048 writes 80 Mi, past the work bound (GMD PIX_main_normal.png).
for sides in 1280x720 1024x1024 1920x1080 2048x1536 4096x2048; do
  convert -seed 7 -size "$sides" plasma:fractal "$tmp/source.ppm"
  cjpeg -quality 85 -progressive -outfile "$tmp/encoded.jpg" "$tmp/source.ppm"
  with_picture "main background cjpeg -progressive $sides" "$tmp/encoded.jpg" "$main"
done
convert -seed 7 -size 2048x2048 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_picture "main background CMYK noise 2048x2048, 18 scans" "$tmp/noise.jpg" "$main"
convert -seed 7 -size 1280x1280 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_picture "main background CMYK noise 1280x1280, 18 scans" "$tmp/noise.jpg" "$main"
hostile "ten backgrounds JPEG 2048x1024, 16 scans" jpeg-progressive 2048 1024 15 -- "${backgrounds[@]}"
hostile "ten backgrounds JPEG 1024x1024, 7 scans" jpeg-progressive 1024 1024 6 -- "${backgrounds[@]}"
convert -seed 7 -size 1024x1024 xc: +noise Random -colorspace CMYK -quality 100 -interlace JPEG "$tmp/noise.jpg"
with_picture "ten backgrounds CMYK noise 1024x1024, 18 scans" "$tmp/noise.jpg" "${backgrounds[@]}"
