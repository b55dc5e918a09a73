#!/usr/bin/env bash
# Time and peak memory of the XML readers on texts at their size bounds, on one core: message
# tables (qvlcore msg) and skin descriptions (qvskin-render) at 256 KiB, the update server's
# game-info and installer texts (qv_xml_bench) at 64 KiB, each in the shapes that cost a
# reader most (one tag with every attribute that fits, tags with as many attributes as
# allowed, a flat table, the most elements, the deepest nesting allowed, character
# references; for a skin, fonts), one byte past the bound, and the 540 KB text of 50,000 attributes on one tag.
# The goal: every text read or refused in under 0.5 s and 64 MiB.
# Usage: bench/xml.sh [build folder]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
for p in qvlcore qvskin-render qv_xml_bench; do
  [ -x "$build/bin/$p" ] || [ -x "$build/bench/$p" ] || [ -n "$(find "$build" -name "$p" -type f -perm -u+x | head -n1)" ] ||
    { echo "build $p first (cmake --build $build --target $p)" >&2; exit 2; }
done
qvlcore=$build/bin/qvlcore
render=$build/bin/qvskin-render
bench=$(find "$build" -name qv_xml_bench -type f -perm -u+x | head -n1)
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (apt-get install time)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-xml.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# gen FORMAT SHAPE SIZE > file: a text of that shape, padded or cut to SIZE bytes.
gen() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
fmt, shape, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
decl = '<?xml version="1.0" encoding="utf-8"?>\n'
root, entry = {'msg': ('Message', 'IDS_X'), 'skin': ('Skin', 'Frame'),
               'info': ('game_level_update', 'x'), 'installer': ('full_download_url', 'Info')}[fmt]
def attrs(n, start=0):
    return ''.join(' a%d=""' % i for i in range(start, start + n))
def fill(unit, head, tail):  # head + as many units as fit + tail, padded with blanks to size
    room = size - len(head) - len(tail)
    body = unit * (room // len(unit))
    return head + body + ' ' * (room - len(body)) + tail
head, tail = decl + '<%s>\n' % root, '</%s>\n' % root
if shape == 'one-tag-all-attributes':
    text = head + '<' + entry
    i = 0
    while len(text) < size - 100:
        text += ' a%d=""' % i; i += 1
    text += '/>' + tail
    text = text + ' ' * (size - len(text))
elif shape == 'tags-at-the-attribute-bound':
    text = fill('<%s%s/>\n' % (entry, attrs(64)), head, tail)
elif shape == 'flat-table':
    text = fill('<%s>a text of an entry</%s>\n' % (entry, entry), head, tail)
elif shape == 'most-elements':
    text = fill('<a/>', head, tail)
elif shape == 'deepest-nesting':
    text = fill('<a>' * 30 + '</a>' * 30, head, tail)
elif shape == 'character-references':
    text = fill('&#x41;', head + '<%s>' % entry, '</%s>' % entry + tail)
elif shape == 'one-byte-past':
    text = fill('<%s>x</%s>\n' % (entry, entry), head, tail) + ' '
elif shape == 'many-fonts':  # a skin's fonts, each looked up among the installed ones
    text = fill('<Font Name="f" FontFamily="DejaVu Sans" Size="9" Style="Bold"/>\n', head + '<Common>\n',
                '</Common>' + tail)
elif shape == 'fifty-thousand-attributes':
    text = head + '<%s%s/>' % (entry, attrs(50000)) + tail
sys.stdout.write(text)
PY
}

measure() {  # label command...: one core, wall time, peak resident memory, what it said
  taskset -c 0 /usr/bin/time -f 'TIME %e %M' "${@:2}" >"$tmp/out" 2>"$tmp/err" || true
  local line said
  line=$(grep '^TIME' "$tmp/err" | tail -n1)
  said=$(cat "$tmp/err" "$tmp/out" | grep -v '^TIME' | grep -v '^Command exited' | head -n1 | cut -c1-90)
  printf '%-46s %6s s %7s KiB  %s\n' "$1" "$(cut -d' ' -f2 <<<"$line")" "$(cut -d' ' -f3 <<<"$line")" "$said"
}

shapes="one-tag-all-attributes tags-at-the-attribute-bound flat-table most-elements deepest-nesting character-references one-byte-past fifty-thousand-attributes"
for shape in $shapes; do
  gen msg "$shape" 262144 > "$tmp/Message.xml"
  "$qvlcore" pack-build "$tmp/Message.pak" "Message\\Eng\\Message.xml=$tmp/Message.xml" >/dev/null
  measure "message table $shape ($(stat -c %s "$tmp/Message.xml") B)" "$qvlcore" msg IDS_X --lang Eng --dir "$tmp"
done
for shape in $shapes many-fonts; do
  gen skin "$shape" 262144 > "$tmp/skin.xml"
  "$qvlcore" pack-build "$tmp/Skin.pak" "Skin\\default\\Eng\\skin.xml=$tmp/skin.xml" >/dev/null
  measure "skin $shape ($(stat -c %s "$tmp/skin.xml") B)" "$render" "$tmp/Skin.pak" MainDlg "$tmp/out.png"
done
for shape in $shapes; do
  gen info "$shape" 65536 > "$tmp/info.xml"
  measure "game info $shape ($(stat -c %s "$tmp/info.xml") B)" "$bench" game-info "$tmp/info.xml"
  gen installer "$shape" 65536 > "$tmp/installer.xml"
  measure "installer $shape ($(stat -c %s "$tmp/installer.xml") B)" "$bench" installer "$tmp/installer.xml"
done
