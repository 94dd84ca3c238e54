#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere; the files it writes are checked in, so this is needed
only to change them. Needs python3, the openssl program (Ed25519 signing of
server hellos) and the zstd program (compressed snapshots). Sealed frames
are made here with ChaCha20-Poly1305 written out from RFC 8439 and checked
against its test vector first, so the seeds do not come from the code they
test.
"""

import base64
import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# The record key of the sealed-frame and AEAD targets (fuzz::recordKey).
RECORD_KEY = bytes(range(32))
# The Ed25519 private key whose public half the server hello target pins.
SIGNER_SEED = bytes(range(100, 132))


# ChaCha20-Poly1305, RFC 8439.
def _rotl(v, n):
    return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def _chacha_block(key, counter, nonce):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce))
    s = state[:]
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<16I", *[(x + y) & 0xFFFFFFFF for x, y in zip(s, state)])


def _chacha_xor(key, counter, nonce, data):
    out = bytearray()
    for i in range(0, len(data), 64):
        block = _chacha_block(key, counter + i // 64, nonce)
        out += bytes(a ^ b for a, b in zip(data[i:i + 64], block))
    return bytes(out)


def _poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        n = int.from_bytes(msg[i:i + 16] + b"\x01", "little")
        acc = (acc + n) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def _pad16(b):
    return b"\x00" * (-len(b) % 16)


def seal(key, nonce, plaintext, aad=b""):
    otk = _chacha_block(key, 0, nonce)[:32]
    ct = _chacha_xor(key, 1, nonce, plaintext)
    mac = aad + _pad16(aad) + ct + _pad16(ct) + struct.pack("<QQ", len(aad), len(ct))
    return ct + _poly1305(otk, mac)


def _check_rfc8439():
    # Section 2.8.2.
    key = bytes(range(0x80, 0xA0))
    nonce = bytes.fromhex("070000004041424344454647")
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    pt = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
          b"for the future, sunscreen would be it.")
    out = seal(key, nonce, pt, aad)
    assert out[-16:].hex() == "1ae10b594f09e26a7e902ecbd0600691", "Poly1305 tag mismatch"
    assert out[:16].hex() == "d31a8d34648e60db7b86afbc53ef7ec2", "ChaCha20 mismatch"


def record_seal(counter, plaintext):
    """Seals a data-frame payload: nonce is the counter, 8 bytes big-endian, then 4 zeros."""
    return seal(RECORD_KEY, struct.pack(">Q", counter) + b"\x00" * 4, plaintext)


def frame(typ, stream, payload):
    return struct.pack(">BII", typ, stream, len(payload)) + payload


def ed25519_sign(msg):
    with tempfile.TemporaryDirectory() as d:
        key = pathlib.Path(d, "key.der")
        # PKCS #8 wrapping of a raw Ed25519 private key (RFC 8410).
        key.write_bytes(bytes.fromhex("302e020100300506032b657004220420") + SIGNER_SEED)
        pem = pathlib.Path(d, "key.pem")
        subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", str(key), "-out", str(pem)],
                       check=True)
        m = pathlib.Path(d, "msg")
        m.write_bytes(msg)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(pem),
                              "-in", str(m)], check=True, capture_output=True).stdout
        assert len(sig) == 64
        return sig


def zstd(data, *args):
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, check=True,
                          capture_output=True).stdout


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def write(target, files):
    d = CORPUS / target
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    for name, content in files.items():
        if isinstance(content, str):
            content = content.encode()
        (d / name).write_bytes(content)


SERVER = {"id": "de-1", "endpoint": "vpn1.example.net:443",
          "public_key": base64.b64encode(bytes(range(32))).decode(),
          "capabilities": ["brisk1", "tcp"], "geo": "DE", "weight": 10}
SERVER2 = {"id": "us-1", "endpoint": "[2001:db8::1]:8443", "public_key": "", "geo": "us",
           "weight": -3, "capabilities": None}


def snapshot(expires, servers=(SERVER, SERVER2), **extra):
    doc = {"version": 3, "expires": expires, "servers": list(servers), "signature": "c2ln"}
    doc.update(extra)
    return json.dumps(doc, indent=1)


def _csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def tcp_packet(payload, seq=1000, flags=0x10, v6=False, ident=1):
    """A TCP packet with a timestamp option and valid checksums."""
    opts = b"\x01\x01\x08\x0a" + struct.pack("!II", 7, 9)
    tcp = struct.pack("!HHIIBBHHH", 40000, 5201, seq, 77, (32 // 4) << 4, flags, 500, 0, 0) + opts
    seg = tcp + payload
    if v6:
        src, dst = bytes(range(0x20, 0x30)), bytes(range(0x40, 0x50))
        ip = struct.pack("!IHBB", 0x60000001, len(seg), 6, 64) + src + dst
        pseudo = src + dst + struct.pack("!IxxxB", len(seg), 6)
    else:
        src, dst = bytes([198, 18, 1, 1]), bytes([198, 18, 1, 2])
        hdr = struct.pack("!BBHHHBBH", 0x45, 0, 20 + len(seg), ident, 0x4000, 64, 6, 0) + src + dst
        ip = hdr[:10] + struct.pack("!H", _csum(hdr)) + hdr[12:]
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(seg))
    c = _csum(pseudo + seg)
    return ip + seg[:16] + struct.pack("!H", c) + seg[18:]


def virtio(packet, flags=0, gso_type=0, gso_size=0, csum_start=0, csum_offset=0):
    return struct.pack("<BBHHHH", flags, gso_type, 0, gso_size, csum_start, csum_offset) + packet


def offload_seeds():
    big = tcp_packet(bytes(i * 7 & 0xFF for i in range(4000)), flags=0x18)
    big6 = tcp_packet(bytes(i * 5 & 0xFF for i in range(3000)), v6=True)
    udp = struct.pack("!BBHHHBBH", 0x45, 0, 33, 0, 0, 64, 17, 0) + bytes([198, 18, 1, 1, 198, 18, 1, 2]) + \
        struct.pack("!HHHH", 5353, 9, 13, 0x1234) + b"hello"
    seqs = [tcp_packet(bytes([i]) * 1448, seq=1000 + i * 1448, ident=i) for i in range(3)]
    last = tcp_packet(b"end", seq=1000 + 3 * 1448, flags=0x18, ident=3)

    def packets(ps, fix=0):
        return b"".join(bytes([fix]) + struct.pack("!H", len(p)) + p for p in ps)

    # First byte even: one datagram of the device; odd: packets to join.
    write("offload", {
        "tso4": b"\0" + virtio(big, 1, 1, 1448, 20, 16),
        "tso6": b"\0" + virtio(big6, 1, 4, 1440, 40, 16),
        "csum": b"\0" + virtio(udp, 1, 0, 0, 20, 6),
        "plain": b"\0" + virtio(udp),
        "join": b"\1" + packets(seqs + [last]),
        "join-fix": b"\1" + packets(seqs + [last], fix=1),
        "break": b"\1" + packets([seqs[0], seqs[2], udp, seqs[1]]),
    })


def main():
    _check_rfc8439()

    policy = b"VPN_IP=10.8.0.6\nGATEWAY=10.8.0.1\nROUTES_SET=1\nROUTE=192.168.50.0/24\nROUTE= 10.0.0.0/8\nDNS_SET=1\nDNS=10.8.0.1\n"

    write("frame", {
        "data": frame(2, 1, b"\x45\x00\x00\x1c" + bytes(24)),
        "keepalive": frame(4, 0, b""),
        "several": frame(10, 0, b"voucher\n" + b"x" * 40) + frame(11, 0, b"sess-1") +
                   frame(4, 0, b"") + frame(3, 0, b"server shutting down"),
        "largest": frame(2, 1, bytes(32768)),
        "oversized": struct.pack(">BII", 2, 1, 32769) + b"abc",
        "cut-in-payload": frame(3, 0, b"bye")[:-1],
        "cut-in-header": frame(4, 0, b"")[:5],
        "header-only": struct.pack(">BII", 2, 1, 10),
    })

    write("sealed_frame", {
        "three-data": frame(2, 1, record_seal(0, b"\x45" + bytes(19))) + frame(4, 0, b"") +
                      frame(2, 1, record_seal(1, b"ping")) + frame(2, 7, record_seal(2, b"x" * 300)),
        "empty-data": frame(2, 1, b"") + frame(2, 1, record_seal(0, b"a")),
        "bad-tag": frame(2, 1, record_seal(0, b"hello")[:-1] + b"\x00"),
        "short-sealed": frame(2, 1, b"0123456789"),
        "wrong-counter": frame(2, 1, record_seal(1, b"hello")),
        "close": frame(3, 0, b"idle") + frame(2, 1, record_seal(0, b"late")),
        "largest": frame(2, 1, record_seal(0, bytes(32768 - 16))),
    })

    write("aead", {
        "empty": record_seal(0, b""),
        "packet": record_seal(0, b"\x45\x00\x00\x54" + bytes(80)),
        "text": record_seal(0, b"the quick brown fox"),
        "next-counter": record_seal(1, b"the quick brown fox"),
        "short": b"0123456789abcde",
    })

    sid = bytes(range(0xA0, 0xB0))
    def hello(pol, sign=True, length=None):
        n = len(pol) if length is None else length
        body = sid + struct.pack(">H", n) + pol
        return body + (ed25519_sign(body) if sign else bytes(range(64)))
    write("server_hello", {
        "signed": hello(policy) + frame(4, 0, b""),
        "signed-empty-policy": hello(b""),
        "unsigned": hello(b"VPN_IP=10.8.0.9\n", sign=False),
        "policy-1024": hello(b"ROUTE=10.0.0.0/8\n" * 60 + b"x" * 4, sign=True),
        "policy-1025": sid + struct.pack(">H", 1025) + b"x" * 1025 + bytes(64),
        "cut": hello(policy)[:40],
        "session-id-only": sid,
    })

    write("policy", {
        "example": policy,
        "crlf": policy.replace(b"\n", b"\r\n"),
        "blank": b"  \t\r\n \n",
        "odd": b"vpn_ip=10.8.0.9\nVPN_IP = 10.8.0.9\n  DNS=10.8.0.1\nROUTES_SET=0\nROUTE=10.1.0.0/16,10.2.0.0/16\nVPN_IP=\nDNS=1.1.1.1\nDNS=1.1.1.1\n",
        "unicode-space": "\u3000VPN_IP=\u00a010.8.0.7\u2029\nGATEWAY=10.8.0.1\u0085\rROUTE=x\n".encode(),
        "lone-cr": b"VPN_IP=10.8.0.5\rGATEWAY=10.8.0.9\rDNS_SET=1",
    })

    claims = {"sub": "user-42", "exp": 1893456000, "voucherId": "v-1", "plan": "pro", "aud": "brisk",
              "resolvers": ["https://dir.example.net/servers.json.zst", "http://127.0.0.1:8080/s.json"],
              "servers": [SERVER, SERVER2]}
    payload = json.dumps(claims).encode()
    header = b64url(b'{"alg":"EdDSA","typ":"JWT"}')
    write("claims", {
        "full": f"{header}.{b64url(payload)}.c2lnbmF0dXJl",
        "padded-standard": "  a." + base64.b64encode(json.dumps({"sub": "\u00e9\u4e2d>>?", "servers": None}).encode()).decode() + ".b\n",
        "mixed-case-keys": f"a.{b64url(json.dumps({'SERVERS': [{'ID': 'x', 'Weight': 1}], 'Resolvers': []}).encode())}.b",
        "two-parts": "a.b",
        "bad-base64": "a.$$$$.b",
        "bad-json": "a." + b64url(b'{"servers": [1]}') + ".b",
        "null-entry": "a." + b64url(b'{"servers": [null, {"weight": 9223372036854775807}], "exp": -1}') + ".b",
    })

    snap_ok = snapshot("2030-01-02T03:04:05.123456789+02:00")
    write("snapshot", {
        "valid": snap_ok,
        "never-expires": snapshot(None),
        "expired": snapshot("2020-05-06T07:08:09Z"),
        "no-servers": snapshot("2030-01-01T00:00:00z", servers=()),
        "bad-time": snapshot("2030-02-30T00:00:00Z"),
        "bad-type": snapshot("2030-01-01T00:00:00Z", version=1.5),
        "time": "9999-12-31T23:59:59.9999999999-23:59",
        "zero-time": snapshot("0001-01-01T00:00:00Z"),
    })

    plain = snap_ok.encode()
    with_checksum = zstd(plain, "--check", "-19")
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"skip"
    write("zstd", {
        "snapshot": zstd(plain),
        "two-frames": zstd(b"[1,2,3]") + zstd(b"hello"),
        "checksum": with_checksum,
        "empty-content": zstd(b""),
        "skippable": skippable + zstd(b"after the skippable frame"),
        "cut": with_checksum[:-3],
        "long-run": zstd(b"a" * 200000),
        "not-zstd": b"{\"servers\":[]}",
    })

    write("args", {
        "typical": "--voucher\neyJ.abc.def\n--server-geo=DE\n--add-route=10.0.0.0/8,eth0\n--add-route\n192.168.0.0/16,192.168.1.1,eth1\n-add-dns=9.9.9.9\n--only-tun\n",
        "env": "-insecure=false\n\x00ZODORIZ_VOUCHER=  a.b.c  \nZODORIZ_INSECURE=TRUE\nZODORIZ_ADD_DNS=1.1.1.1: 8.8.8.8 ::\nZODORIZ_ADD_ROUTE=10.1.0.0/16,tun0\nZODORIZ_LOG_PACKETS=1\n",
        "version": "--version\n",
        "help": "-h\n",
        "bad-bool": "--log-packets=yes\n",
        "missing-value": "--server-id\n",
        "unknown": "--serverid=x\n",
        "stop": "--tun-name=zodoriz7\n--\n--version\n",
        "bad-syntax": "---voucher=x\n",
    })

    resolv = "# managed by hand\nsearch example.net\nnameserver 192.168.1.1\nnameserver 127.0.0.53\n  nameserver   fe80::1%eth0\nnameserver ::1\nnameserver 2001:4860:4860::8888\noptions edns0 trust-ad\n"
    write("resolv", {
        "typical": resolv,
        "with-servers": "10.8.0.1\n1.1.1.1\n::1\nnot-an-ip\n\x00" + resolv,
        "crlf-no-final-newline": "nameserver 9.9.9.9\r\nnameserverfoo\r\ndomain lan",
        "empty": "",
        "stub": "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
    })

    write("default_route", {
        "via": "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n",
        "two": "default via 10.0.0.1 dev wlan0 metric 600\ndefault via 10.0.0.2 dev eth1 metric 700\n",
        "no-gateway": "default dev zodoriz0 scope link\n",
        "ipv6": "default via fe80::1 dev eth0 proto ra metric 1024 expires 1798sec hoplimit 64 pref medium\n",
        "keyword-last": "default dev\n",
        "empty": "",
    })

    write("base64", {
        "padded": base64.b64encode(bytes(range(256))).decode(),
        "one-pad": "YWI=",
        "two-pad": "YQ==",
        "trailing-bits": "YR==",
        "lines": "TWFu\r\nTWE=\n",
        "bad": "TW=u",
        "missing-pad": "YWI",
    })

    write("strings", {
        "ascii": " \t hello  world \r\n",
        "unicode": "\u3000\u00a0a\u2000b\u200a\u0085",
        "invalid": b"\xc2 \xe2\x80 x \xe2\x80\x80\xff",
        "separators": "a,b,,c\nd,ab",
    })

    offload_seeds()


if __name__ == "__main__":
    main()
