#!/usr/bin/python3
"""Draws the launcher's demo skin: every image is made here from plain shapes, and the skin
descriptions are written beside them.

    make_demo_skin.py OUTDIR [--pack QVLCORE ARCHIVE]

OUTDIR receives the tree that goes into the skin archive "Skin.pak":
    Skin/SelfUpdate/<locale>/   the self-update skin
    Skin/default/<locale>/      the game skin
    Skin/CompanyLogo/0/         the publisher's pictures and Launcher.ico
for the locales Eng and Jpn. OUTDIR/License/<version>/<locale>/ receives the demo licence
pages (two rich-text pages for the licence versions 0 and 1). With --pack the Skin tree is
then packed into ARCHIVE ("Skin.pak") and the License tree into "License.pak" beside it, by
the project's archive writer (qvlcore pack-build). Only the Python standard library is used.
"""
import os
import struct
import subprocess
import sys
import zlib

MAGENTA = (255, 0, 255, 255)
PAGE = (52, 74, 110, 255)  # the settings pages' flat background, also their texts' background


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = bytearray(bytes(fill) * (w * h))

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = (y * self.w + x) * 4
            self.px[i:i + 4] = bytes(c)

    def get(self, x, y):
        i = (y * self.w + x) * 4
        return tuple(self.px[i:i + 4])

    def rect(self, x0, y0, x1, y1, c):
        x0, x1 = max(0, x0), min(self.w, x1)
        if x1 <= x0:
            return
        row = bytes(c) * (x1 - x0)
        for y in range(max(0, y0), min(self.h, y1)):
            i = (y * self.w + x0) * 4
            self.px[i:i + len(row)] = row

    def frame(self, x0, y0, x1, y1, c, width=1):
        self.rect(x0, y0, x1, y0 + width, c)
        self.rect(x0, y1 - width, x1, y1, c)
        self.rect(x0, y0, x0 + width, y1, c)
        self.rect(x1 - width, y0, x1, y1, c)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        span = max(1, y1 - y0 - 1)
        for y in range(y0, y1):
            t = (y - y0) / span
            c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(4))
            self.rect(x0, y, x1, y + 1, c)

    def round_corners(self, radius, c):
        """Paints the outside of rounded corners in c (the transparent colour)."""
        for cy, cx, ys, xs in ((radius, radius, range(0, radius), range(0, radius)),
                               (radius, self.w - radius - 1, range(0, radius), range(self.w - radius, self.w)),
                               (self.h - radius - 1, radius, range(self.h - radius, self.h), range(0, radius)),
                               (self.h - radius - 1, self.w - radius - 1, range(self.h - radius, self.h),
                                range(self.w - radius, self.w))):
            for y in ys:
                for x in xs:
                    if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
                        self.set(x, y, c)

    def triangle(self, x0, y0, size, up, c):
        for i in range(size):
            half = i if up else size - 1 - i
            self.rect(x0 + size - half, y0 + i, x0 + size + half + 1, y0 + i + 1, c)

    def png(self):
        raw = bytearray()
        stride = self.w * 4
        for y in range(self.h):
            raw.append(0)
            raw.extend(self.px[y * stride:(y + 1) * stride])

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))

    def ico(self):
        """A one-entry icon with a 32-bit BGRA bitmap and its AND mask."""
        rows = bytearray()
        for y in reversed(range(self.h)):
            for x in range(self.w):
                r, g, b, a = self.get(x, y)
                rows.extend(bytes((b, g, r, a)))
        mask_row = ((self.w + 31) // 32) * 4
        mask = bytes(mask_row * self.h)
        header = struct.pack("<IiiHHIIiiII", 40, self.w, self.h * 2, 1, 32, 0, len(rows) + len(mask), 0, 0, 0, 0)
        image = header + bytes(rows) + mask
        return (struct.pack("<HHH", 0, 1, 1) +
                struct.pack("<BBBBHHII", self.w % 256, self.h % 256, 0, 0, 1, 32, len(image), 22) + image)


def strip(frames, fw, fh, draw):
    c = Canvas(fw * frames, fh)
    for i in range(frames):
        draw(c, i * fw, i)
    return c


# The 5x7 pixel font of the words drawn into button and tab images: each glyph is seven rows
# of five bits.
GLYPHS = {
    "A": (0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11), "B": (0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E),
    "C": (0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E), "D": (0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E),
    "E": (0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F), "F": (0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10),
    "G": (0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F), "H": (0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11),
    "I": (0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E), "K": (0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11),
    "L": (0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F), "N": (0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11),
    "O": (0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E), "P": (0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10),
    "R": (0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11), "S": (0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E),
    "T": (0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04), "U": (0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E),
    "V": (0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04), "W": (0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A),
    "X": (0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11), "_": (0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F),
    "+": (0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00), ".": (0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C),
    " ": (0, 0, 0, 0, 0, 0, 0),
}


def text_width(text, scale=1):
    return (len(text) * 6 - 1) * scale


def button_text(c, x0, y0, label, colour, scale=2):
    """Draws label in the pixel font with its top left corner at (x0, y0); a character the font
    lacks leaves its place empty."""
    for n, ch in enumerate(label):
        rows = GLYPHS.get(ch, GLYPHS[" "])
        for y in range(7):
            for x in range(5):
                if rows[y] & (0x10 >> x):
                    c.rect(x0 + (n * 6 + x) * scale, y0 + y * scale, x0 + (n * 6 + x + 1) * scale,
                           y0 + (y + 1) * scale, colour)


def word(c, x0, y0, w, h, text, colour, scale=1):
    """Draws text centred in the box (x0, y0, w, h)."""
    button_text(c, x0 + (w - text_width(text, scale)) // 2, y0 + (h - 7 * scale) // 2, text, colour, scale)


LIGHT = (210, 220, 235, 255)
# The dialogs' buttons: normal, hover, pressed, disabled.
DIALOG_FILLS = [(70, 110, 170, 255), (95, 140, 205, 255), (40, 70, 120, 255), (110, 110, 110, 255)]


def button_face(c, x, w, h, fill, disabled):
    """One frame of a button strip: its fill inside a one-pixel border, grey when disabled."""
    c.rect(x + 1, 1, x + w - 1, h - 1, fill)
    c.frame(x, 0, x + w, h, LIGHT if not disabled else (150, 150, 150, 255))


def main_button_strip(label, w, h, fills):
    """A four-frame button strip (normal, hover, pressed, disabled) of w by h with its label."""
    scale = 2 if len(label) * 12 <= w - 8 else 1
    tw, th = text_width(label, scale), 7 * scale

    def draw(c, x, i):
        button_face(c, x, w, h, fills[i], i == 3)
        ink = (255, 255, 255, 255) if i != 3 else (170, 170, 170, 255)
        button_text(c, x + (w - tw) // 2 + (1 if i == 2 else 0), (h - th) // 2 + (1 if i == 2 else 0), label, ink, scale)
    return strip(4, w, h, draw)


# The main dialog's buttons: id, label, image name, normal place and size, compact place.
BLUE = [(70, 110, 170, 255), (95, 140, 205, 255), (40, 70, 120, 255), (90, 90, 90, 255)]
GREEN = [(40, 140, 70, 255), (60, 175, 95, 255), (25, 100, 50, 255), (90, 90, 90, 255)]
RED = [(170, 60, 50, 255), (205, 85, 70, 255), (120, 40, 35, 255), (90, 90, 90, 255)]
MAIN_BUTTONS = [
    (1046, "S", "btn_settings.png", (690, 20, 26, 26), (300, 8), BLUE),
    (1008, "_", "btn_minimize.png", (722, 20, 26, 26), (332, 8), BLUE),
    (1009, "X", "btn_close.png", (754, 20, 26, 26), (364, 8), RED),
    (1017, "UPDATE", "btn_update.png", (600, 470, 180, 36), None, GREEN),
    (1016, "STOP", "btn_stop_update.png", (600, 470, 180, 36), None, RED),
    (1019, "INSTALL", "btn_installer.png", (600, 470, 180, 36), None, GREEN),
    (1020, "STOP", "btn_installer_stop.png", (600, 470, 180, 36), None, RED),
    (1021, "CONVERT", "btn_converter.png", (600, 470, 180, 36), None, GREEN),
    (1018, "START", "btn_start.png", (600, 512, 180, 36), None, GREEN),
    (1022, "NEXT LEVEL", "btn_next_level.png", (600, 428, 180, 36), None, BLUE),
    (1033, "CHECK FILES", "btn_file_check.png", (650, 330, 130, 30), (150, 122), BLUE),
    (1049, "STOP CHECK", "btn_check_stop.png", (650, 330, 130, 30), (150, 122), RED),
    (1039, "LEVEL", "btn_mini_level.png", (600, 428, 90, 30), (290, 122), BLUE),
    (1040, "STOP", "btn_mini_level_stop.png", (690, 428, 90, 30), (290, 122), RED),
    (1031, "DETAILS", "btn_detail.png", (520, 330, 120, 30), (20, 122), BLUE),
]


def main_buttons():
    return {image: main_button_strip(label, w, h, fills) for _, label, image, (_, _, w, h), _, fills in MAIN_BUTTONS}


def main_controls():
    """The skin elements of the main dialog's buttons (a button's size is its four-frame strip's)."""
    lines = []
    for cid, _, image, (x, y, w, h), mini, _ in MAIN_BUTTONS:
        mini_attr = ' MiniPos="%d,%d"' % mini if mini else ""
        lines.append('      <Button Id="%d" NormalPos="%d,%d" NormalSize="%d,%d"%s Image="%s"/>\n'
                     % (cid, x, y, w * 4, h, mini_attr, image))
    return "".join(lines)


def background(w, h, top, bottom, border, corners=0):
    c = Canvas(w, h)
    c.vgradient(0, 0, w, h, top, bottom)
    c.frame(0, 0, w, h, border, 2)
    if corners:
        c.round_corners(corners, MAGENTA)
    return c


def images():
    out = {}
    dark = (28, 40, 64, 255)
    mid = (52, 76, 118, 255)
    light = (210, 220, 235, 255)
    accent = (240, 170, 40, 255)
    out["main_normal.png"] = background(800, 560, (40, 60, 100, 255), (14, 20, 36, 255), accent, corners=14)
    out["main_mini.png"] = background(400, 160, (40, 60, 100, 255), (14, 20, 36, 255), accent, corners=10)
    out["selfupdate_back.png"] = background(400, 300, mid, dark, light)
    out["detail_back.png"] = background(500, 300, mid, dark, light)
    out["clientdownload_back.png"] = background(420, 260, mid, dark, light)
    out["setting_back.png"] = background(480, 360, mid, dark, light)
    for name in ("general", "advanced", "region"):
        out["tab_%s_back.png" % name] = background(440, 240, PAGE, PAGE, mid)

    # Buttons: normal, hover, pressed, disabled.
    def button(c, x, i):
        button_face(c, x, 100, 30, DIALOG_FILLS[i], i == 3)
    out["button.png"] = strip(4, 100, 30, button)

    # Check box: checked, checked disabled, unchecked, unchecked disabled.
    def check(c, x, i):
        box = light if i in (0, 2) else (150, 150, 150, 255)
        c.frame(x + 2, 2, x + 18, 18, box, 2)
        if i in (0, 1):
            c.rect(x + 6, 6, x + 14, 14, accent if i == 0 else (150, 150, 150, 255))
    out["checkbox.png"] = strip(4, 20, 20, check)

    # Up-down: normal, hover up, pressed up, hover down, pressed down, unused.
    def updown(c, x, i):
        c.rect(x, 0, x + 16, 24, mid)
        up = accent if i in (1, 2) else light
        down = accent if i in (3, 4) else light
        if i == 2:
            c.rect(x, 0, x + 16, 12, dark)
        if i == 4:
            c.rect(x, 12, x + 16, 24, dark)
        c.triangle(x + 2, 3, 6, True, up)
        c.triangle(x + 2, 15, 6, False, down)
    out["updown.png"] = strip(6, 16, 24, updown)

    # Labelled buttons of the dialogs (normal, hover, pressed, disabled), 80x24 per frame.
    def labelled_button(text, fw=80, fh=24):
        def draw(c, x, i):
            button_face(c, x, fw, fh, DIALOG_FILLS[i], i == 3)
            word(c, x, 0, fw, fh, text, (255, 255, 255, 255) if i != 3 else (190, 190, 190, 255))
        return strip(4, fw, fh, draw)
    for name, text in (("ok", "OK"), ("cancel", "CANCEL"), ("defaults", "DEFAULTS"), ("browse", "BROWSE"),
                       ("close", "CLOSE")):
        out["%s_button.png" % name] = labelled_button(text)
    out["x_button.png"] = labelled_button("X", 20, 20)
    # The message box's buttons.
    for name in ("ok", "cancel", "report"):
        out["msgbox_%s.png" % name] = labelled_button(name.upper(), 80, 30)

    # Tabs, labelled and one plain: selected, not selected.
    def labelled_tab(text):
        def draw(c, x, i):
            c.rect(x, 0, x + 120, 30, accent if i == 0 else mid)
            c.frame(x, 0, x + 120, 30, light)
            word(c, x, 0, 120, 30, text, dark if i == 0 else light, 2 if len(text) <= 8 else 1)
        return strip(2, 120, 30, draw)
    for name, text in (("general", "GENERAL"), ("language", "LANGUAGE"), ("region", "REGION"),
                       ("peers", "PEERS"), ("files", "FILES")):
        out["%s_tab.png" % name] = labelled_tab(text)
    out["tab.png"] = labelled_tab("")

    # Combo box: normal, hover, pressed, unused; 200x24 per frame with the drop arrow.
    def combo(c, x, i):
        c.rect(x, 0, x + 200, 24, (236, 240, 248, 255) if i != 1 else (255, 255, 255, 255))
        c.frame(x, 0, x + 200, 24, accent if i == 2 else mid)
        c.rect(x + 178, 1, x + 199, 23, mid if i != 2 else dark)
        c.triangle(x + 183, 9, 6, False, light)
    out["combo.png"] = strip(4, 200, 24, combo)


    # Progress parts: track and fill of both sizes, moving mark.
    def progress(name, w, h, top, bottom):
        track = Canvas(w, h, (20, 26, 40, 255))
        track.frame(0, 0, w, h, mid)
        out["%s_back.png" % name] = track
        fill = Canvas(w, h)
        fill.vgradient(0, 0, w, h, top, bottom)
        out["%s_bar.png" % name] = fill
    progress("progress", 560, 20, (250, 200, 80, 255), (220, 130, 20, 255))
    progress("progress_small", 360, 14, (120, 220, 120, 255), (40, 160, 60, 255))
    mark = Canvas(24, 20)
    mark.vgradient(0, 0, 24, 20, (255, 255, 255, 160), (255, 255, 255, 40))
    out["progress_mark.png"] = mark

    out.update(main_buttons())

    arrow = Canvas(12, 8)
    arrow.triangle(0, 0, 6, False, light)
    out["arrow.png"] = arrow

    # Scroll bars, 12 pixels thick: arrows, a one-pixel track piece repeated along the bar, thumbs.
    for name, up in (("scroll_up.png", True), ("scroll_down.png", False)):
        c = Canvas(12, 12, mid)
        c.frame(0, 0, 12, 12, light)
        c.triangle(1, 3 if up else 4, 4, up, light)
        out[name] = c
    for name, left in (("scroll_left.png", True), ("scroll_right.png", False)):
        c = Canvas(12, 12, mid)
        c.frame(0, 0, 12, 12, light)
        for i in range(4):
            x = (4 + i) if left else (7 - i)
            c.rect(x, 6 - i, x + 1, 6 + i, light)
        out[name] = c
    vspan = Canvas(12, 1, dark)
    vspan.rect(5, 0, 7, 1, mid)
    out["scroll_vspan.png"] = vspan
    hspan = Canvas(1, 12, dark)
    hspan.rect(0, 5, 1, 7, mid)
    out["scroll_hspan.png"] = hspan
    vthumb = Canvas(12, 28, accent)
    vthumb.frame(0, 0, 12, 28, light)
    out["scroll_vthumb.png"] = vthumb
    hthumb = Canvas(40, 12, accent)
    hthumb.frame(0, 0, 40, 12, light)
    out["scroll_hthumb.png"] = hthumb
    return out


def logo_images():
    out = {}
    post = Canvas(480, 300)
    post.vgradient(0, 0, 480, 300, (90, 130, 190, 255), (30, 50, 90, 255))
    for i in range(6):
        post.rect(40 + i * 70, 200 - i * 25, 90 + i * 70, 260, (240, 170, 40, 200))
    post.frame(0, 0, 480, 300, (210, 220, 235, 255), 3)
    out["post.png"] = post
    company = Canvas(120, 40, (240, 170, 40, 255))
    company.rect(10, 10, 30, 30, (28, 40, 64, 255))
    company.rect(40, 16, 110, 24, (28, 40, 64, 255))
    out["company.png"] = company
    icon = Canvas(32, 32)
    icon.rect(2, 2, 30, 30, (240, 170, 40, 255))
    icon.rect(8, 8, 24, 24, (28, 40, 64, 255))
    out["Launcher.ico"] = icon
    return out


COMMON = """  <Common>
    <Font Name="Title" FontFamily="DejaVu Sans" Size="20" Style="Bold"/>
    <Font Name="Normal" FontFamily="MS Shell Dlg" Size="13"/>
    <Font Name="Small" FontFamily="DejaVu Sans" Size="11"/>
    <Font Name="Missing" FontFamily="No Such Family Anywhere" Size="40" Style="Italic"/>
  </Common>
"""

REPLACE = """  <ReplaceMessage>
    <IDS_TITLE_NAME>Demo Launcher</IDS_TITLE_NAME>
    <IDS_CHECK_START>Looking for updates of the demo game...</IDS_CHECK_START>
    <IDS_VERIFY_COMPLETE>Every file of the demo game was checked.\\nReady to play.</IDS_VERIFY_COMPLETE>
  </ReplaceMessage>
"""

TEXT = 'BackColor="28,40,64" FontColor="230,235,245" DisableFontColor="120,120,120" Font="Normal"'
PAGE_TEXT = 'BackColor="52,74,110" FontColor="230,235,245" DisableFontColor="140,150,170" Font="Normal"'
PAGE_NOTE = 'BackColor="52,74,110" FontColor="190,205,225" DisableFontColor="140,150,170" Font="Small"'
COMBO = 'Font="Normal" BackColor="236,240,248" FontColor="20,28,44"'
LIST = 'BackColor="28,40,64" FontColor="230,235,245" LineColor="52,76,118" Font="Small"'
LIST_HEADER = '<Header Font="Small" FontColor="28,40,64" BackColor="240,170,40"/>'
VSCROLL = ('UpArrowImage="scroll_up.png" DownArrowImage="scroll_down.png" SpanImage="scroll_vspan.png" '
           'ThumbImage="scroll_vthumb.png"')

GAME_SKIN = """<?xml version="1.0" encoding="UTF-8"?>
<Skin>
""" + REPLACE + COMMON + """  <Frame NormalSize="800,560" MiniSize="400,160" TransparentColor="255,0,255">
    <MainDlg NormalBackImage="main_normal.png" MiniBackImage="main_mini.png"
             PostImage="post.png" PostImagePos="20,70" PostImageSize="480,300"
             CompanyImage="company.png" CompanyImagePos="560,16" CompanyImageSize="120,40"
             Title="IDS_TITLE_NAME" TitlePos="24,20" TitleFont="Title" TitleColor="255,255,255"
             TitleNormalSize="600,32" TitleMiniSize="300,28">
      <ProgressBar Id="1015" NormalPos="20,500" NormalSize="560,20" MiniPos="20,80" MiniSize="360,14"
                   NormalBackImage="progress_back.png" NormalBarImage="progress_bar.png"
                   MiniBackImage="progress_small_back.png" MiniBarImage="progress_small_bar.png"
                   MarkImage="progress_mark.png" Font="Small" FontColor="230,235,245"/>
      <Static Id="1034" NormalPos="20,470" NormalSize="560,24" MiniPos="20,50" MiniSize="360,24"
              Text="IDS_CHECK_START" """ + TEXT + """ CurrentColor="240,170,40"/>
      <Static Id="-1" NormalPos="520,80" NormalSize="260,120" MiniPos="1000,1000" Text="Welcome to the demo game. Patches arrive here."
              """ + TEXT + """ Alignment="0"/>
""" + main_controls() + """      <Static Id="1026" NormalPos="20,526" NormalSize="560,20" MiniPos="20,98" MiniSize="360,18" Text="" """ + TEXT + """/>
      <Static Id="1095" NormalPos="520,220" NormalSize="260,20" MiniPos="1000,1000" Text="" """ + TEXT + """/>
      <Static Id="1094" NormalPos="546,388" NormalSize="234,20" Text="" """ + TEXT + """/>
      <CheckBox Id="1093" NormalPos="520,388" NormalSize="80,20" Image="checkbox.png"/>
      <Label Id="1088" NormalPos="520,250" NormalSize="260,60" MiniPos="1000,1000" FirstText="" SecondText=""
             BackColor="28,40,64" FontColor="240,170,40" FirstFont="Normal" SecondFont="Small"/>
    </MainDlg>
  </Frame>
  <DetailViewDlg NormalSize="500,300" NormalBackImage="detail_back.png">
    <TabButton Id="1030" NormalPos="20,42" NormalSize="240,26" Image="peers_tab.png"/>
    <TabButton Id="1029" NormalPos="142,42" NormalSize="240,26" Image="files_tab.png"/>
    <Static Id="1079" NormalPos="20,4" NormalSize="226,17" Text="" """ + TEXT + """/>
    <Static Id="1080" NormalPos="254,4" NormalSize="226,17" Text="" """ + TEXT + """/>
    <Static Id="1081" NormalPos="20,22" NormalSize="226,17" Text="" """ + TEXT + """/>
    <Static Id="1082" NormalPos="254,22" NormalSize="226,17" Text="" """ + TEXT + """/>
    <ListView Id="1027" NormalPos="20,70" NormalSize="448,176" IsOwnerData="1" """ + LIST + """>
      """ + LIST_HEADER + """
      <ColumnInfo Name="File" Width="180"/>
      <ColumnInfo Name="Size" Width="70"/>
      <ColumnInfo Name="Done" Width="70"/>
      <ColumnInfo Name="Progress" Width="70"/>
      <ColumnInfo Name="Pieces" Width="58"/>
    </ListView>
    <ListView Id="1028" NormalPos="20,70" NormalSize="448,176" IsOwnerData="1" """ + LIST + """>
      """ + LIST_HEADER + """
      <ColumnInfo Name="Address" Width="140"/>
      <ColumnInfo Name="Down speed" Width="90"/>
      <ColumnInfo Name="Uploaded" Width="72"/>
      <ColumnInfo Name="Up speed" Width="74"/>
      <ColumnInfo Name="Downloaded" Width="132"/>
    </ListView>
    <Vscroll Id="1087" NormalPos="468,70" NormalSize="12,176" """ + VSCROLL + """/>
    <Vscroll Id="1086" NormalPos="468,70" NormalSize="12,176" """ + VSCROLL + """/>
    <Hscroll Id="-1" NormalPos="20,246" NormalSize="448,12" SpanImage="scroll_hspan.png"
             LeftArrowImage="scroll_left.png" RightArrowImage="scroll_right.png" ThumbImage="scroll_hthumb.png"/>
    <Label Id="-1" NormalPos="20,260" NormalSize="370,38" FirstText="Transfer details"
           SecondText="Peers and files of the running download" BackColor="28,40,64" FontColor="230,235,245"
           FirstFont="Normal" SecondFont="Small" Alignment="0"/>
    <Button Id="1032" NormalPos="400,266" NormalSize="320,24" Image="close_button.png"/>
  </DetailViewDlg>
  <MessageBoxEx NormalSize="360,160" Font="Normal" FontColor="230,235,245" BackColor="28,40,64"
                LineColor="240,170,40" LineWidth="2">
    <Button Id="1035" NormalPos="140,112" NormalSize="320,30" Image="msgbox_ok.png"/>
    <Button Id="1036" NormalPos="200,112" NormalSize="320,30" Image="msgbox_cancel.png"/>
    <Button Id="1048" NormalPos="20,112" NormalSize="320,30" Image="msgbox_report.png"/>
  </MessageBoxEx>
  <ClientDownloadDlg NormalSize="420,260" NormalBackImage="clientdownload_back.png"
                     Title="IDS_TITLE_NAME" TitlePos="20,14" TitleFont="Title" TitleColor="255,255,255">
    <!-- An up-down with its buddy, outside the visible area: the dialog does not use it. -->
    <Static Id="1350" NormalPos="1000,1000" NormalSize="60,24" Text="" """ + TEXT + """ Alignment="2"/>
    <UpDown Id="1351" NormalPos="1062,1000" NormalSize="16,24" Image="updown.png" BuddyId="1350"/>
    <Static Id="1075" NormalPos="20,52" NormalSize="180,20" Text="-" """ + TEXT + """/>
    <Static Id="1076" NormalPos="220,52" NormalSize="180,20" Text="" """ + TEXT + """ Alignment="2"/>
    <ListView Id="1085" NormalPos="20,78" NormalSize="380,82" """ + LIST + """>
      """ + LIST_HEADER + """
      <ColumnInfo Name="Drive" Width="180"/>
      <ColumnInfo Name="Total" Width="100"/>
      <ColumnInfo Name="Free" Width="100"/>
    </ListView>
    <Edit Id="1043" NormalPos="20,168" NormalSize="290,24" Text="" BackColor="236,240,248" FontColor="20,28,44" Font="Normal"/>
    <Button Id="1045" NormalPos="320,168" NormalSize="320,24" Image="browse_button.png"/>
    <CheckBox Id="1064" NormalPos="20,200" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1065" NormalPos="46,200" NormalSize="354,20" Text="" """ + TEXT + """/>
    <Button Id="1041" NormalPos="220,228" NormalSize="320,24" Image="ok_button.png"/>
    <Button Id="1042" NormalPos="320,228" NormalSize="320,24" Image="cancel_button.png"/>
  </ClientDownloadDlg>
  <SettingDialog NormalSize="480,360" NormalBackImage="setting_back.png" ChildPos="20,86" ChildSize="440,240"
                 Title="Settings" TitlePos="20,14" TitleFont="Title" TitleColor="255,255,255">
    <TabButton Id="1301" NormalPos="20,54" NormalSize="240,30" Image="general_tab.png"/>
    <TabButton Id="1302" NormalPos="142,54" NormalSize="240,30" Image="language_tab.png"/>
    <TabButton Id="1319" NormalPos="264,54" NormalSize="240,30" Image="region_tab.png"/>
    <Button Id="1077" NormalPos="446,14" NormalSize="80,20" Image="x_button.png"/>
    <Button Id="1092" NormalPos="20,332" NormalSize="320,24" Image="defaults_button.png"/>
    <Button Id="1052" NormalPos="290,332" NormalSize="320,24" Image="ok_button.png"/>
    <Button Id="1053" NormalPos="380,332" NormalSize="320,24" Image="cancel_button.png"/>
  </SettingDialog>
  <SettingGeneralTab NormalBackImage="tab_general_back.png">
    <!-- The peer-to-peer caption lies 20 pixels below the deletion row: a page cut above it
         keeps that row whole. -->
    <Static Id="1059" NormalPos="16,10" NormalSize="408,20" Text="IDS_INSTALLER_SAVE_PATH" """ + PAGE_TEXT + """/>
    <Edit Id="1061" NormalPos="16,32" NormalSize="316,24" Text="" BackColor="236,240,248" FontColor="20,28,44" Font="Normal"/>
    <Button Id="1063" NormalPos="344,32" NormalSize="320,24" Image="browse_button.png"/>
    <CheckBox Id="1064" NormalPos="16,62" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1065" NormalPos="42,62" NormalSize="382,20" Text="IDS_INSTALLER_DELETE" """ + PAGE_TEXT + """/>
    <Static Id="1060" NormalPos="16,102" NormalSize="408,20" Text="IDS_P2P_CONFIG" """ + PAGE_TEXT + """/>
    <CheckBox Id="1066" NormalPos="16,124" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1068" NormalPos="42,124" NormalSize="90,20" Text="IDS_USE" """ + PAGE_TEXT + """/>
    <CheckBox Id="1067" NormalPos="150,124" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1069" NormalPos="176,124" NormalSize="90,20" Text="IDS_UNUSE" """ + PAGE_TEXT + """/>
    <Static Id="1090" NormalPos="16,146" NormalSize="408,28" Text="IDS_TOOLTIP_P2P" """ + PAGE_NOTE + """/>
    <Static Id="1054" NormalPos="16,178" NormalSize="408,20" Text="IDS_AUTO_GAME_RUN" """ + PAGE_TEXT + """/>
    <CheckBox Id="1071" NormalPos="16,200" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1072" NormalPos="42,200" NormalSize="90,20" Text="IDS_USE" """ + PAGE_TEXT + """/>
    <CheckBox Id="1073" NormalPos="150,200" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1074" NormalPos="176,200" NormalSize="90,20" Text="IDS_UNUSE" """ + PAGE_TEXT + """/>
    <Static Id="1091" NormalPos="16,222" NormalSize="408,18" Text="IDS_TOOLTIP_UPDATE" """ + PAGE_NOTE + """/>
  </SettingGeneralTab>
  <SettingAdvancedTab NormalBackImage="tab_advanced_back.png">
    <Static Id="1303" NormalPos="16,10" NormalSize="408,20" Text="IDS_LAUNCHER_LANGUAGE_SELECTION" """ + PAGE_TEXT + """/>
    <ComboBox Id="1304" NormalPos="16,32" NormalSize="800,24" Image="combo.png" """ + COMBO + """/>
    <Static Id="1305" NormalPos="226,32" NormalSize="198,36" Text="IDS_TOOLTIP_LAUNCHER_LANGUAGE" """ + PAGE_NOTE + """/>
    <Static Id="1306" NormalPos="16,74" NormalSize="408,20" Text="IDS_GAME_LANGUAGE_SELECTION" """ + PAGE_TEXT + """/>
    <ComboBox Id="1307" NormalPos="16,96" NormalSize="800,24" Image="combo.png" """ + COMBO + """/>
    <Static Id="1308" NormalPos="226,96" NormalSize="198,36" Text="IDS_TOOLTIP_GAME_LANGUAGE" """ + PAGE_NOTE + """/>
    <Static Id="1309" NormalPos="16,140" NormalSize="408,20" Text="IDS_UPDATE_LANGUAGE_SELECTION" """ + PAGE_TEXT + """/>
    <CheckBox Id="1310" NormalPos="16,164" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1311" NormalPos="42,164" NormalSize="90,20" Text="IDS_ENGLISH" """ + PAGE_TEXT + """/>
    <CheckBox Id="1312" NormalPos="150,164" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1313" NormalPos="176,164" NormalSize="90,20" Text="IDS_GERMAN" """ + PAGE_TEXT + """/>
    <CheckBox Id="1314" NormalPos="284,164" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1315" NormalPos="310,164" NormalSize="90,20" Text="IDS_FRENCH" """ + PAGE_TEXT + """/>
    <Static Id="1316" NormalPos="16,192" NormalSize="408,40" Text="IDS_TOOLTIP_UPDATE_LANGUAGE" """ + PAGE_NOTE + """/>
  </SettingAdvancedTab>
  <SettingRegionTab NormalBackImage="tab_region_back.png">
    <Static Id="1320" NormalPos="16,10" NormalSize="408,20" Text="IDS_REGION_SELECT" """ + PAGE_TEXT + """/>
    <ComboBox Id="1321" NormalPos="16,32" NormalSize="800,24" Image="combo.png" """ + COMBO + """/>
    <Static Id="1322" NormalPos="226,32" NormalSize="198,48" Text="IDS_TOOLTIP_REGION" """ + PAGE_NOTE + """/>
    <Static Id="1323" NormalPos="16,90" NormalSize="408,20" Text="IDS_KVB_SELECT" """ + PAGE_TEXT + """/>
    <CheckBox Id="1324" NormalPos="16,114" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1326" NormalPos="42,114" NormalSize="90,20" Text="IDS_USE" """ + PAGE_TEXT + """/>
    <CheckBox Id="1325" NormalPos="150,114" NormalSize="80,20" Image="checkbox.png"/>
    <Static Id="1327" NormalPos="176,114" NormalSize="90,20" Text="IDS_UNUSE" """ + PAGE_TEXT + """/>
    <Static Id="1328" NormalPos="16,142" NormalSize="408,48" Text="IDS_TOOLTIP_KVB" """ + PAGE_NOTE + """/>
  </SettingRegionTab>
  <LevelToolTip Font="Small" TitleColor="255,255,255" TitleFocusColor="240,170,40" CurrentColor="120,220,120"
                DownloadingColor="250,200,80" CompleteColor="160,160,160" BackColor="28,40,64"
                OutlineColor="240,170,40" SectionColor="80,100,140" ArrowImage="arrow.png"/>
</Skin>
"""

SELF_UPDATE_SKIN = """<?xml version="1.0" encoding="UTF-8"?>
<Skin>
""" + REPLACE + COMMON + """  <SelfUpdateDlg NormalSize="400,300" NormalBackImage="selfupdate_back.png"
                 PostImage="post.png" PostImagePos="20,20" PostImageSize="360,200">
    <ProgressBar Id="1014" NormalPos="20,250" NormalSize="360,14" NormalBackImage="progress_small_back.png"
                 NormalBarImage="progress_small_bar.png" Font="Small" FontColor="20,20,20"/>
    <Static Id="1013" NormalPos="20,226" NormalSize="360,20" Text="Updating the launcher" """ + TEXT + """/>
  </SelfUpdateDlg>
</Skin>
"""


# The demo licence pages: the agreement and a privacy notice, per locale (RTF, ASCII with
# \uN escapes for the Japanese headings).
LICENCE_PAGES = {
    "Eng": [
        r"""{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}}{\colortbl ;\red0\green0\blue160;}
\f0\fs24\b DEMO GAME END USER LICENCE AGREEMENT\b0\par
\fs18 This agreement is between you and the publisher of the demo game. By ticking the box below
 and pressing \i Agree\i0  you accept its terms.\par
1.\tab\ul Licence.\ulnone  You may install and play the demo game on your own computer.\par
2.\tab\cf1 Restrictions.\cf0  You may not sell, rent or modify the game client.\par
3.\tab Updates. The launcher keeps the game up to date through the publisher's servers.\par
Questions: https://127.0.0.1/support\par}
""",
        r"""{\rtf1\ansi\deff0{\fonttbl{\f0\fswiss Arial;}}
\f0\fs24\b PRIVACY NOTICE\b0\par
\fs18 The launcher reports the start and end of updates to the publisher's statistics server and
 sends crash reports only when a crash happened. No other personal data leaves your computer.\par
Details: https://127.0.0.1/privacy\par}
""",
    ],
    "Jpn": [
        r"""{\rtf1\ansi\deff0{\fonttbl{\f0\fnil IPAGothic;}}
\f0\fs24\b\uc1\u20351?\u29992?\u35377?\u35582?\u22865?\u32004?\b0\par
\fs18 DEMO GAME END USER LICENCE AGREEMENT\par
You may install and play the demo game on your own computer.\par}
""",
        r"""{\rtf1\ansi\deff0{\fonttbl{\f0\fnil IPAGothic;}}
\f0\fs24\b\uc1\u12503?\u12521?\u12452?\u12496?\u12471?\u12540?\b0\par
\fs18 PRIVACY NOTICE: no personal data leaves your computer.\par}
""",
    ],
}
LICENCE_VERSIONS = (0, 1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 4) or (len(args) == 4 and args[1] != "--pack"):
        sys.stderr.write("usage: make_demo_skin.py OUTDIR [--pack QVLCORE ARCHIVE]\n")
        return 2
    out = args[0]
    skin_images = images()
    for locale in ("Eng", "Jpn"):
        game = os.path.join(out, "Skin", "default", locale)
        selfupdate = os.path.join(out, "Skin", "SelfUpdate", locale)
        write(os.path.join(game, "skin.xml"), GAME_SKIN.encode("utf-8"))
        write(os.path.join(selfupdate, "skin.xml"), SELF_UPDATE_SKIN.encode("utf-8"))
        for name, canvas in skin_images.items():
            write(os.path.join(game, name), canvas.png())
        for name in ("selfupdate_back.png", "progress_small_back.png", "progress_small_bar.png"):
            write(os.path.join(selfupdate, name), skin_images[name].png())
    for name, canvas in logo_images().items():
        data = canvas.ico() if name.endswith(".ico") else canvas.png()
        write(os.path.join(out, "Skin", "CompanyLogo", "0", name), data)
    for version in LICENCE_VERSIONS:
        for locale, pages in LICENCE_PAGES.items():
            for n, page in enumerate(pages):
                write(os.path.join(out, "License", str(version), locale, "license_%d.rtf" % n), page.encode("ascii"))
    if len(args) == 4:
        archives = ((args[3], "Skin"), (os.path.join(os.path.dirname(args[3]), "License.pak"), "License"))
        for archive, tree in archives:
            items = []
            for folder, _, files in sorted(os.walk(os.path.join(out, tree))):
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    entry = os.path.relpath(path, out).replace(os.sep, "\\")
                    items.append(entry + "=" + path)
            subprocess.run([args[2], "pack-build", archive] + items, check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
