#!/usr/bin/python3
"""Writes the image fixtures of the burn-in tests into a folder, with Pillow and
ImageMagick: every picture is the pattern below, so the tests know each pixel."""
import os
import struct
import subprocess
import sys

from PIL import Image


def pixel(x, y):
    """The pattern (same formula in the C++ tests)."""
    return ((x * 37 + y * 11) & 255, (x * 5 + y * 71 + 3) & 255, ((x * 13) ^ (y * 29)) & 255)


def alpha(x, y):
    return (0, 255, 17, 128, 250, 1)[(x + 2 * y) % 6]


def picture(w, h, mode):
    im = Image.new(mode, (w, h))
    for y in range(h):
        for x in range(w):
            r, g, b = pixel(x, y)
            a = alpha(x, y)
            im.putpixel((x, y), {"RGB": (r, g, b), "RGBA": (r, g, b, a), "LA": (r, a), "L": r}[mode])
    return im


def magick(*args):
    subprocess.run(["convert", *args], check=True)


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    picture(3, 3, "RGB").save(p("rgb24_3x3.bmp"))
    picture(7, 5, "RGBA").save(p("rgba32_7x5.bmp"))
    picture(7, 5, "RGB").save(p("rgb_7x5.png"))
    picture(7, 5, "RGBA").save(p("rgba_7x5.png"))
    picture(7, 5, "LA").save(p("ga_7x5.png"))
    picture(7, 5, "L").save(p("grey_7x5.png"))
    picture(7, 5, "RGB").convert("P").save(p("palette_7x5.png"))
    picture(7, 5, "L").save(p("grey8_7x5.bmp"))
    # ImageMagick's own writers.
    magick(p("rgb_7x5.png"), "BMP3:" + p("im_rgb24_7x5.bmp"))
    magick(p("rgb_7x5.png"), "-define", "bmp:subtype=RGB565", "BMP:" + p("rgb565_7x5.bmp"))
    magick(p("rgba_7x5.png"), "BMP:" + p("bitfields32_7x5.bmp"))
    magick(p("rgb_7x5.png"), "-depth", "16", "PNG48:" + p("rgb16_7x5.png"))
    magick(p("rgb_7x5.png"), "-interlace", "PNG", "PNG24:" + p("interlaced_7x5.png"))
    # A top-down bitmap: the same file with the rows reversed and the height negative.
    with open(p("im_rgb24_7x5.bmp"), "rb") as f:
        data = bytearray(f.read())
    offset, = struct.unpack_from("<I", data, 10)
    w, h = struct.unpack_from("<ii", data, 18)
    row = (w * 3 + 3) & ~3
    rows = [data[offset + i * row: offset + (i + 1) * row] for i in range(h)]
    data[offset:offset + row * h] = b"".join(reversed(rows))
    struct.pack_into("<i", data, 22, -h)
    with open(p("topdown_7x5.bmp"), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
