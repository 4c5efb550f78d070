"""Pillow's side of the imaging interop tests.

  imaging_tools.py save <in.rgba> <width> <height> <mode> <out> [rle] [bottomup]
      writes the RGBA bytes as a DDS or TGA file (by extension) in mode RGB, RGBA, L or P
  imaging_tools.py decode <file> <out.rgba>
      decodes the file's first image and writes its pixels as RGBA bytes
"""
import sys

from PIL import Image


def main(argv):
    if argv[1] == "save":
        src, width, height, mode, out = argv[2], int(argv[3]), int(argv[4]), argv[5], argv[6]
        flags = argv[7:]
        with open(src, "rb") as f:
            image = Image.frombytes("RGBA", (width, height), f.read())
        if mode == "P":
            image = image.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=200)
        else:
            image = image.convert(mode)
        options = {}
        if out.endswith(".tga"):
            options["rle"] = "rle" in flags
            options["orientation"] = -1 if "bottomup" in flags else 1
        image.save(out, **options)
        return 0
    if argv[1] == "decode":
        with Image.open(argv[2]) as image:
            rgba = image.convert("RGBA")
            with open(argv[3], "wb") as f:
                f.write(rgba.tobytes())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
