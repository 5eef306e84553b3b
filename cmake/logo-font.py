# Makes qv_logo.ttf, the font that carries the program's mark (data/quorvane.svg) as one glyph at U+E400.
# The program merges it into its text fonts, so the mark is set like an icon in front of the name.
#   fontforge -quiet -lang=py -script logo-font.py <quorvane.svg> <qv_logo.ttf>
#
# A glyph has one colour, so only the mark's lines go into it: the ring, the wave and its tail (strokes,
# which FontForge outlines at their width and caps). The rounded ground behind them is filled with a
# gradient; as a glyph it would be a solid tile that swallows the mark, so shapes with a gradient fill are
# left out. The stroke colours (one of them a gradient) do not matter to an outline.
import os
import sys
import tempfile
import xml.etree.ElementTree as ET

import fontforge
import psMat

SVG_NS = "http://www.w3.org/2000/svg"
LOGO_CODEPOINT = 0xE400

# Font units: a 1000-unit em, 800 above the baseline and 200 below. The text fonts lay the merged glyph
# on their own baseline at the text size, so a unit is 1/1000 of the text size in pixels.
EM = 1000
ASCENT = 800
DESCENT = 200
# The mark's box: from a little under the baseline to a little over a capital letter (Roboto's capitals
# are about 0.61 of the text size). The program sets the merged glyph one pixel lower than the text, so
# the box sits that much high: drawn, the mark's middle comes out on the capitals' middle, like an icon.
MARK_BOTTOM = -60
MARK_TOP = 740
SIDE_BEARING = 60


def fail(message):
    sys.stderr.write("logo-font: %s\n" % message)
    sys.exit(1)


def has_gradient_fill(element):
    fill = element.get("fill", "")
    style = element.get("style", "")
    for part in style.split(";"):
        name, _, value = part.partition(":")
        if name.strip() == "fill":
            fill = value
    return fill.strip().startswith("url(")


def mark_only_svg(source, target):
    ET.register_namespace("", SVG_NS)
    try:
        tree = ET.parse(source)
    except (OSError, ET.ParseError) as error:
        fail("cannot read %s: %s" % (source, error))
    dropped = 0
    for parent in tree.getroot().iter():
        for child in list(parent):
            if has_gradient_fill(child):
                parent.remove(child)
                dropped += 1
    tree.write(target, xml_declaration=True, encoding="UTF-8")
    return dropped


def main():
    if len(sys.argv) != 3:
        fail("usage: fontforge -lang=py -script logo-font.py <mark.svg> <out.ttf>")
    source, output = sys.argv[1], sys.argv[2]

    font = fontforge.font()
    font.encoding = "UnicodeBmp"
    font.em = EM
    font.ascent = ASCENT
    font.descent = DESCENT
    font.fontname = "qv_logo"
    font.familyname = "Quorvane Logo"
    font.fullname = "Quorvane Logo"
    font.copyright = "Quorvane's mark, made from data/quorvane.svg"
    for metric in ("os2_typoascent", "os2_winascent", "hhea_ascent"):
        setattr(font, metric, ASCENT)
    for metric in ("os2_typodescent", "hhea_descent"):
        setattr(font, metric, -DESCENT)
    font.os2_windescent = DESCENT
    for offset in ("os2_typoascent_add", "os2_typodescent_add", "os2_winascent_add", "os2_windescent_add",
                   "hhea_ascent_add", "hhea_descent_add"):
        setattr(font, offset, False)
    font.os2_typolinegap = 0
    font.hhea_linegap = 0

    glyph = font.createChar(LOGO_CODEPOINT, "quorvane")
    with tempfile.TemporaryDirectory() as folder:
        mark = os.path.join(folder, "mark.svg")
        mark_only_svg(source, mark)
        glyph.importOutlines(mark)
    if len(glyph.foreground) == 0:
        fail("%s gave no outline" % source)

    # One filled shape: the ring, the wave and the tail overlap; union them and wind them the same way.
    glyph.removeOverlap()
    glyph.correctDirection()

    x0, y0, x1, y1 = glyph.boundingBox()
    if x1 <= x0 or y1 <= y0:
        fail("%s gave an empty outline" % source)
    scale = (MARK_TOP - MARK_BOTTOM) / (y1 - y0)
    glyph.transform(psMat.translate(-x0, -y0))
    glyph.transform(psMat.scale(scale))
    glyph.transform(psMat.translate(SIDE_BEARING, MARK_BOTTOM))
    glyph.round()
    glyph.width = int(round((x1 - x0) * scale)) + 2 * SIDE_BEARING

    font.generate(output, flags=("opentype",))
    if not os.path.isfile(output):
        fail("FontForge wrote no %s" % output)


if __name__ == "__main__":
    main()
