"""Writes a web font (WOFF or WOFF2) out as a plain TrueType/OpenType file.

Qt's font database on Windows reads neither web format, so every platform gets the same plain
faces and icon glyphs. Usage: font_to_ttf.py IN OUT
"""
import sys

from fontTools.ttLib import TTFont

source, target = sys.argv[1], sys.argv[2]
font = TTFont(source)
font.flavor = None
font.save(target)
