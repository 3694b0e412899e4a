#!/usr/bin/env python3
# A second SipHash, written from the paper on its own, that produced the SipHash-1-3 values in
# siphash_test.cpp. It reproduces the reference SipHash-2-4 vectors first, so it is known good.
#   python3 tests/support/siphash_reference.py
M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & M; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & M; v3 = rotl(v3, 16) ^ v2
    v0 = (v0 + v3) & M; v3 = rotl(v3, 21) ^ v0
    v2 = (v2 + v1) & M; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)
    return v0, v1, v2, v3


def siphash(c, d, k0, k1, message, wide):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    if wide:
        v[1] ^= 0xEE
    whole = len(message) - len(message) % 8
    words = [int.from_bytes(message[i:i + 8], "little") for i in range(0, whole, 8)]
    words.append(int.from_bytes(message[whole:], "little") | ((len(message) & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        for _ in range(c):
            v = list(sipround(*v))
        v[0] ^= m
    v[2] ^= 0xEE if wide else 0xFF
    for _ in range(d):
        v = list(sipround(*v))
    h1 = v[0] ^ v[1] ^ v[2] ^ v[3]
    if not wide:
        return h1.to_bytes(8, "little").hex()
    v[1] ^= 0xDD
    for _ in range(d):
        v = list(sipround(*v))
    h2 = v[0] ^ v[1] ^ v[2] ^ v[3]
    return (h1.to_bytes(8, "little") + h2.to_bytes(8, "little")).hex()


K0 = int.from_bytes(bytes(range(0, 8)), "little")
K1 = int.from_bytes(bytes(range(8, 16)), "little")
assert siphash(2, 4, K0, K1, b"", False) == "310e0edd47db6f72"
assert siphash(2, 4, K0, K1, bytes(range(15)), False) == "e545be4961ca29a1"
assert siphash(2, 4, K0, K1, b"", True) == "a3817f04ba25a8e66df67214c7550293"
for length in (0, 15):
    label = "empty message" if length == 0 else f"message 00..{length - 1:02x}"
    print(f"SipHash-1-3-64, key 00..0f, {label}:", siphash(1, 3, K0, K1, bytes(range(length)), False))
    print(f"SipHash-1-3-128, key 00..0f, {label}:", siphash(1, 3, K0, K1, bytes(range(length)), True))
print('SipHash-1-3-128, k0 = 0, k1 = 0x6b69766f2d617373, "/index.html":',
      siphash(1, 3, 0, 0x6B69766F2D617373, b"/index.html", True))
