#!/usr/bin/env python3
"""write-zip.py ROOT TOP EPOCH OUT: ROOT/TOP and everything under it into the
zip OUT, byte for byte the same for the same files: entries in sorted order,
every time EPOCH (UTC), fixed permissions (755 for folders, scripts and what
is in bin/, 644 for the rest), no owner, no extra fields."""
import os
import sys
import time
import zipfile


def mode_of(rel, is_dir):
    if is_dir:
        return 0o40755
    parts = rel.split("/")
    executable = rel.endswith(".sh") or (len(parts) > 2 and parts[1] == "bin")
    return 0o100000 | (0o755 if executable else 0o644)


def main():
    root, top, epoch, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    # A zip holds no time before 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    entries = []
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
        entries.append((rel_folder + "/", None))
        entries.extend((rel_folder + "/" + f, os.path.join(folder, f)) for f in files)
    entries.sort()
    with zipfile.ZipFile(out + ".part", "w") as zf:
        for name, path in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3
            info.external_attr = mode_of(name, path is None) << 16
            if path is None:
                zf.writestr(info, b"")
                continue
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                zf.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".part", out)


if __name__ == "__main__":
    main()
