#!/usr/bin/env python3
"""hostile_zip.py OUT LAUNCHER ENTRY CASE: writes a release zip that holds the launcher file and the
desktop entry, and the hostile entries that CASE names. The zip is written by hand, so that names
(a NUL, invalid UTF-8), modes (FIFO, device, link) and announced sizes are exactly as given."""
import struct
import sys
import zlib

out, launcher, entry, case = sys.argv[1:5]

FILE, FOLDER, FIFO, DEVICE, LINK = 0o100644, 0o040755, 0o010644, 0o020644, 0o120777


def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def bomb(mebibytes):
    """Zeros past the size limit in about a kilobyte per MiB: one flushed block, repeated."""
    zeros = bytes(1 << 20)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mebibytes):
        crc = zlib.crc32(zeros, crc)
    return block * mebibytes + packer.flush(zlib.Z_FINISH), crc, mebibytes << 20


def zip_crypto(data, crc, password):
    """The zip's traditional cipher: a 12-byte header whose last byte checks the password, then the data."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc_byte(value, byte):
        return zlib.crc32(bytes([byte]), value ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(byte):
        keys[0] = crc_byte(keys[0], byte)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_byte(keys[2], keys[1] >> 24)

    for byte in password:
        update(byte)
    out = bytearray()
    for byte in bytes(range(11)) + bytes([crc >> 24]) + data:
        temp = (keys[2] | 2) & 0xFFFF
        out.append(byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF))
        update(byte)
    return bytes(out)


def member(name, mode=FILE, data=b"", announced=None, packed=None, password=None):
    if packed is None:
        packed = (deflated(data), zlib.crc32(data), len(data))
    compressed, crc, size = packed
    if password is not None:
        compressed = zip_crypto(compressed, crc, password)
    return {"name": name, "mode": mode, "compressed": compressed, "crc": crc, "size": size,
            "announced": size if announced is None else announced, "flags": 0 if password is None else 1}


def write(path, members):
    central = []
    with open(path, "wb") as zip_file:
        for m in members:
            offset = zip_file.tell()
            head = (20, m["flags"], 8, 0, 0x21, m["crc"], len(m["compressed"]), m["announced"], len(m["name"]), 0)
            zip_file.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, *head) + m["name"] + m["compressed"])
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, m["flags"], 8, 0, 0x21,
                                       m["crc"],
                                       len(m["compressed"]), m["announced"], len(m["name"]), 0, 0, 0, 0,
                                       m["mode"] << 16, offset) + m["name"])
        start = zip_file.tell()
        directory = b"".join(central)
        zip_file.write(directory)
        zip_file.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), start, 0))


def base(password=None):
    with open(launcher, "rb") as f:
        program = f.read()
    with open(entry, "rb") as f:
        desktop = f.read()
    return [member(b"kivo-desktop", 0o100755, program, password=password),
            member(b"share/applications/" + entry.rsplit("/", 1)[-1].encode(), FILE, desktop)]


# Each made only when asked for: the bomb alone takes a second.
cases = {
    "parent": lambda: [member(b"../outside", FILE, b"x")],
    "inner-parent": lambda: [member(b"share/../../x", FILE, b"x")],
    "absolute": lambda: [member(b"/tmp/kivo-outside", FILE, b"x")],
    "fifo": lambda: [member(b"share/fifo", FIFO)],
    "device": lambda: [member(b"share/device", DEVICE)],
    "link": lambda: [member(b"share/link", LINK, b"/etc/passwd")],
    "backslash": lambda: [member(b"share\\x", FILE, b"x")],
    "nul": lambda: [member(b"share/x\0.txt", FILE, b"x")],
    "utf8": lambda: [member(b"share/\xff\xfe", FILE, b"x")],
    "twice": lambda: [member(b"share/twice", FILE, b"one"), member(b"share/twice", FILE, b"two")],
    "file-and-folder": lambda: [member(b"share/both", FILE, b"x"), member(b"share/both/", FOLDER)],
    "size-lies": lambda: [member(b"share/big", FILE, b"a" * (1 << 20), announced=100)],
    # Folders: no file of them is written and flushed before the count is passed.
    "entries": lambda: [member(b"share/n/%d/" % i, FOLDER) for i in range(5001)],
    "past-limit": lambda: [member(b"share/zeros", FILE, packed=bomb(1025))],
    "newline": lambda: [member(b"share/icons/x\n/etc/passwd", FILE, b"x")],
    "long-names": lambda: [member(b"a/" * 32767 + b"f", FILE, b"x"), member(b"b/" * 32767 + b"f", FILE, b"y")],
    "deep": lambda: [member(b"share/%d/" % i + b"d/" * 1500 + b"f", FILE, b"x") for i in range(4)],
}
if case == "encrypted":
    write(out, base(password=b"secret"))
else:
    write(out, base() + cases[case]())
