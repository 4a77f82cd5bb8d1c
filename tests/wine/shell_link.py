"""Reads what a Windows shortcut (.lnk, the Shell Link binary format) points
at: the target's full path from the link's item list, whose file entries
carry their long names in UTF-16 (the LinkInfo path is in the system's ANSI
code page, where names outside it are lost), and the StringData texts."""

import struct

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80
LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")


def _utf16z(data, at):
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def _long_name(item):
    """The long (UTF-16) name of a file or folder entry, as Wine's shell
    writes it: the entry's last two bytes give where its extension block
    starts, and the name follows that block's 20-byte head. (Windows' own
    0xBEEF0004 blocks are laid out by version; the tests read Wine's.)"""
    ext = struct.unpack_from("<H", item, len(item) - 2)[0]
    if item[ext + 4:ext + 8] == struct.pack("<I", 0xBEEF0004):
        raise ValueError("a Windows-written item list: not read here")
    return _utf16z(item, ext + 20)


def _path_of_id_list(data):
    parts, at = [], 0
    while True:
        size = struct.unpack_from("<H", data, at)[0]
        if size == 0:
            break
        item = data[at:at + size]
        kind = item[2] & 0x70
        if kind == 0x20:  # a drive: "C:\"
            parts.append(item[3:item.index(b"\0", 3)].decode("ascii").rstrip("\\"))
        elif kind == 0x30:  # a folder or a file
            parts.append(_long_name(item))
        at += size
    return "\\".join(parts)


def read(path):
    """{'target', 'name', 'relative_path', 'working_dir', 'arguments',
    'icon_location'} of a .lnk file; what the link does not hold is None."""
    with open(path, "rb") as f:
        data = f.read()
    size, clsid, flags = struct.unpack_from("<I16sI", data, 0)
    if size != 0x4C or clsid != LINK_CLSID:
        raise ValueError(f"{path} is no shell link")
    at = size
    info = {"target": None}
    if flags & HAS_ID_LIST:
        n = struct.unpack_from("<H", data, at)[0]
        info["target"] = _path_of_id_list(data[at + 2:at + 2 + n])
        at += 2 + n
    if flags & HAS_LINK_INFO:
        at += struct.unpack_from("<I", data, at)[0]
    for flag, key in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative_path"),
                      (HAS_WORKING_DIR, "working_dir"), (HAS_ARGUMENTS, "arguments"),
                      (HAS_ICON_LOCATION, "icon_location")):
        info[key] = None
        if flags & flag:
            count = struct.unpack_from("<H", data, at)[0]
            width = 2 if flags & IS_UNICODE else 1
            raw = data[at + 2:at + 2 + count * width]
            # Wine counts the terminating NUL too.
            info[key] = raw.decode("utf-16-le" if width == 2 else "latin-1").rstrip("\0")
            at += 2 + count * width
    return info
