#!/usr/bin/env python3
"""A client of the token library's mechanisms in a process of its own: ctypes
for the calls (NULL arguments included), PyKCS11 for the SM3 digest, and
hashlib and hmac as the independent reference.

  p11mechclient.py MODULE mechs   the mechanism list and three infos
  p11mechclient.py MODULE macs    HMAC (RFC 2202) and SSL3 MACs (hashlib)
  p11mechclient.py MODULE table   the exports' checks in order, and the
                                  state and end rules
  p11mechclient.py MODULE sm3 HEX the SM3 digest of the bytes through PyKCS11

Each prints "ok" or the failures, one per line (sm3: the digest in hex).
"""
import ctypes
import hashlib
import hmac
import struct
import sys

CK_ULONG = ctypes.c_ulong
P = ctypes.POINTER

OK, ARGS, NOT_INIT_OP, ACTIVE = 0x0, 0x7, 0x91, 0x90
SESSION_INVALID, MECH_INVALID, KEY_HANDLE_INVALID = 0xB3, 0x70, 0x60
SMALL, SIG_INVALID, SIG_LEN, PARAM_INVALID = 0x150, 0xC0, 0xC1, 0x71
VALUE_INVALID = 0x13
INDIGESTIBLE, NOT_SUPPORTED, NOT_INITIALIZED = 0x67, 0x54, 0x190

CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE = 0x0, 0x1, 0x2, 0x11
CKA_KEY_TYPE, CKA_ID, CKA_SIGN, CKA_VERIFY, CKA_VALUE_LEN = 0x100, 0x102, 0x108, 0x10A, 0x161
CKK_AES, AES_KEY_GEN = 0x1F, 0x1080
CKO_PUBLIC_KEY, CKO_SECRET_KEY, CKK_RSA, CKK_GENERIC_SECRET = 2, 4, 0, 0x10
CKA_MODULUS, CKA_PUBLIC_EXPONENT = 0x120, 0x122
MD5, SHA1, SHA256 = 0x210, 0x220, 0x250
MD5_HMAC, SHA1_HMAC, SSL3_MD5_MAC, SSL3_SHA1_MAC = 0x211, 0x221, 0x380, 0x381
SSL3_MASTER_DERIVE = 0x371


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p),
                ("ulParameterLen", CK_ULONG)]


class MechInfo(ctypes.Structure):
    _fields_ = [("ulMinKeySize", CK_ULONG), ("ulMaxKeySize", CK_ULONG), ("flags", CK_ULONG)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class Client:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.keep = []
        self.failures = []
        assert self.call("C_Initialize", None) == OK
        count = CK_ULONG(0)
        assert self.call("C_GetSlotList", 1, None, ctypes.byref(count)) == OK and count.value >= 1
        slots = (CK_ULONG * count.value)()
        assert self.call("C_GetSlotList", 1, slots, ctypes.byref(count)) == OK
        self.slot = slots[0]
        h = CK_ULONG(0)
        assert self.call("C_OpenSession", CK_ULONG(self.slot), CK_ULONG(6), None, None,
                         ctypes.byref(h)) == OK
        self.h = h.value

    def call(self, name, *args):
        f = getattr(self.lib, name)
        f.restype = CK_ULONG
        return f(*[CK_ULONG(a) if isinstance(a, int) else a for a in args])

    def check(self, label, got, want):
        if got != want:
            self.failures.append("%s: %s, want %s" % (label, hex(got) if isinstance(got, int)
                                                      else got, hex(want) if isinstance(want, int)
                                                      else want))

    def buf(self, data):
        b = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        self.keep.append(b)
        return b

    def mech(self, mtype, param=None):
        m = Mechanism(mtype, None, 0)
        if param is not None:
            b = self.buf(param)
            m.pParameter = ctypes.cast(b, ctypes.c_void_p)
            m.ulParameterLen = len(param)
        self.keep.append(m)
        return ctypes.byref(m)

    def template(self, attrs):
        arr = (Attribute * len(attrs))()
        for i, (t, v) in enumerate(attrs):
            raw = struct.pack("<Q", v) if isinstance(v, int) and not isinstance(v, bool) else \
                (bytes([1 if v else 0]) if isinstance(v, bool) else v)
            b = self.buf(raw)
            arr[i] = Attribute(t, ctypes.cast(b, ctypes.c_void_p), len(raw))
        self.keep.append(arr)
        return arr

    def claimed(self, atype, value, length):
        """A one-attribute template whose length says length, whatever the
        value holds."""
        arr = (Attribute * 1)()
        arr[0] = Attribute(atype, ctypes.cast(self.buf(value), ctypes.c_void_p), length)
        self.keep.append(arr)
        return arr

    def key(self, attrs):
        arr = self.template(attrs)
        h = CK_ULONG(0)
        rv = self.call("C_CreateObject", self.h, arr, len(attrs), ctypes.byref(h))
        assert rv == OK, hex(rv)
        return h.value

    def secret(self, value):
        return self.key([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                         (CKA_TOKEN, False), (CKA_PRIVATE, False), (CKA_SIGN, True),
                         (CKA_VERIFY, True), (CKA_VALUE, value)])

    def out(self, name, size, *head, data=None):
        """A call with an output buffer of size bytes (None: a NULL buffer)."""
        n = CK_ULONG(size if size is not None else 0)
        o = ctypes.create_string_buffer(max(size or 0, 1))
        args = list(head)
        if data is not None:
            args += [self.buf(data), len(data)]
        args += [o if size is not None else None, ctypes.byref(n)]
        rv = self.call(name, self.h, *args)
        return rv, o.raw[:n.value], n.value

    def sign(self, mtype, key, data, param=None):
        assert self.call("C_SignInit", self.h, self.mech(mtype, param), key) == OK
        rv, mac, _ = self.out("C_Sign", 64, data=data)
        return rv, mac

    def verify(self, mtype, key, data, sig, param=None):
        assert self.call("C_VerifyInit", self.h, self.mech(mtype, param), key) == OK
        return self.call("C_Verify", self.h, self.buf(data), len(data), self.buf(sig), len(sig))

    def done(self):
        self.call("C_Finalize", None)
        print("\n".join(self.failures) if self.failures else "ok")
        return 1 if self.failures else 0


def mechs(c):
    count = CK_ULONG(0)
    c.check("null list", c.call("C_GetMechanismList", c.slot, None, ctypes.byref(count)), OK)
    c.check("count", count.value, 57)
    arr = (CK_ULONG * 57)()
    count.value = 56
    c.check("room 56", c.call("C_GetMechanismList", c.slot, arr, ctypes.byref(count)), SMALL)
    c.check("count after room 56", count.value, 57)
    count.value = 57
    c.check("room 57", c.call("C_GetMechanismList", c.slot, arr, ctypes.byref(count)), OK)
    want = [0x0, 0x350, 0x120, 0x131, 0x130, 0x1, 0x3, 0x5, 0x6, 0x40, 0x41, 0x42, 0x121,
            0x122, 0x125, 0x132, 0x133, 0x136, 0x220, 0x221, 0x222, 0x250, 0x251, 0x252, 0x260,
            0x261, 0x262, 0x270, 0x271, 0x272, 0x210, 0x211, 0x212, 0x370,
            0x371, 0x372, 0x380, 0x381, 0x1080, 0x1081, 0x1082, 0x1085, 0x80000000, 0x80000001,
            0x80000002, 0x8FFFFFFF, 0x80000003, 0x80000010, 0x80000011, 0x80000012, 0x80000013,
            0x10005, 0x10009, 0x10004, 0x10002, 0x10001, 0x10003]
    c.check("order", [hex(x) for x in arr], [hex(x) for x in want])
    for mtype, rv, info in ((0x222, OK, (0, 0, 0x2801)), (0x80000001, OK, (16, 16, 0x60301)),
                            (0x12345, MECH_INVALID, None)):
        i = MechInfo()
        c.check("info %x" % mtype, c.call("C_GetMechanismInfo", c.slot, mtype, ctypes.byref(i)),
                rv)
        if info:
            c.check("info %x words" % mtype, (i.ulMinKeySize, i.ulMaxKeySize, i.flags), info)


RFC2202 = [  # key, data, HMAC-MD5, HMAC-SHA-1
    (b"\x0b" * 16, b"Hi There", "9294727a3638bb1c13f48ef8158bfc9d", None),
    (b"\x0b" * 20, b"Hi There", None, "b617318655057264e28bc0b6fb378c8ef146be00"),
    (b"Jefe", b"what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"),
    (b"\xaa" * 16, b"\xdd" * 50, "56be34521d144c88dbb8c733f0e8b3f6", None),
    (b"\xaa" * 20, b"\xdd" * 50, None, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"),
    (bytes(range(1, 26)), b"\xcd" * 50, "697eaf0aca3a3aea3a75164746ffaa79",
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"),
    (b"\x0c" * 16, b"Test With Truncation", "56461ef2342edc00f9bab995690efd4c", None),
    (b"\x0c" * 20, b"Test With Truncation", None, "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"),
    (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"),
    (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"),
]


def ssl3(name, pad, secret, data, n):
    inner = hashlib.new(name, secret + b"\x36" * pad + data).digest()
    return hashlib.new(name, secret + b"\x5c" * pad + inner).digest()[:n]


def macs(c):
    for i, (k, data, md5, sha1) in enumerate(RFC2202):
        key = c.secret(k)
        for mtype, want, name in ((MD5_HMAC, md5, "md5"), (SHA1_HMAC, sha1, "sha1")):
            if want is None:
                continue
            rv, mac = c.sign(mtype, key, data)
            c.check("rfc2202 %d %s" % (i + 1, name), (rv, mac.hex()), (OK, want))
            c.check("rfc2202 %d %s reference" % (i + 1, name),
                    hmac.new(k, data, name).hexdigest(), want)
    key = c.secret(b"Jefe")
    data = b"what do ya want for nothing?"
    mac = hmac.new(b"Jefe", data, "sha1").digest()
    c.check("verify", c.verify(SHA1_HMAC, key, data, mac), OK)
    c.check("verify 19 bytes", c.verify(SHA1_HMAC, key, data, mac[:19]), SIG_LEN)
    changed = bytes([mac[0] ^ 0x01]) + mac[1:]
    c.check("verify changed bit", c.verify(SHA1_HMAC, key, data, changed), SIG_INVALID)
    # Every HMAC the list offers: SHA-2 too, and the general lengths.
    k = bytes(range(131))
    data = bytes(range(200))
    for base, name in ((0x210, "md5"), (0x220, "sha1"), (0x250, "sha256"), (0x260, "sha384"),
                       (0x270, "sha512")):
        full = hmac.new(k, data, name).digest()
        rv, mac = c.sign(base + 1, c.secret(k), data)
        c.check("%s hmac" % name, (rv, mac.hex()), (OK, full.hex()))
        rv, mac = c.sign(base + 2, c.secret(k), data, struct.pack("<Q", 12))
        c.check("%s hmac general 12" % name, (rv, mac.hex()), (OK, full[:12].hex()))
        c.check("%s hmac general verify" % name,
                c.verify(base + 2, c.secret(k), data, full[:12], struct.pack("<Q", 12)), OK)

    secret = bytes(range(48))
    skey = c.secret(secret)
    record = b"\x00" * 8 + b"\x17\x00\x05hello"
    for mtype, name, pad, n in ((SSL3_MD5_MAC, "md5", 48, 8), (SSL3_SHA1_MAC, "sha1", 40, 20),
                                (SSL3_SHA1_MAC, "sha1", 40, 17)):
        param = struct.pack("<Q", n)
        rv, mac = c.sign(mtype, skey, record, param)
        c.check("ssl3 %s %d" % (name, n), (rv, mac.hex()), (OK, ssl3(name, pad, secret, record, n).hex()))
        c.check("ssl3 %s %d verify" % (name, n), c.verify(mtype, skey, record, mac, param), OK)
        # Two updates and a final give the one-shot's MAC.
        assert c.call("C_SignInit", c.h, c.mech(mtype, param), skey) == OK
        c.check("ssl3 update 1", c.call("C_SignUpdate", c.h, c.buf(record[:5]), 5), OK)
        c.check("ssl3 update 2", c.call("C_SignUpdate", c.h, c.buf(record[5:]), len(record) - 5), OK)
        rv, fin, _ = c.out("C_SignFinal", 64)
        c.check("ssl3 %s %d final" % (name, n), (rv, fin), (OK, mac))
    for mtype, n in ((SSL3_MD5_MAC, 3), (SSL3_MD5_MAC, 17)):
        c.check("ssl3 md5 length %d" % n,
                c.call("C_SignInit", c.h, c.mech(mtype, struct.pack("<Q", n)), skey), PARAM_INVALID)


def table(c):
    h = c.h
    b = c.buf(b"abc")
    n = CK_ULONG(64)
    o = ctypes.create_string_buffer(64)
    sha1 = c.mech(SHA1)
    key = c.secret(b"k" * 20)
    pub = c.key([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, False),
                 (CKA_PRIVATE, False), (CKA_MODULUS, b"\xc1" * 128),
                 (CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")])
    rn = ctypes.byref(n)
    rows = [
        ("EncryptInit h0", ("C_EncryptInit", 0, None, 0), SESSION_INVALID),
        ("EncryptInit mech", ("C_EncryptInit", h, None, 0), ARGS),
        ("EncryptInit key", ("C_EncryptInit", h, sha1, 0), KEY_HANDLE_INVALID),
        ("DecryptInit h0", ("C_DecryptInit", 0, sha1, 1), SESSION_INVALID),
        ("DecryptInit key", ("C_DecryptInit", h, sha1, 0), KEY_HANDLE_INVALID),
        ("DigestInit mech", ("C_DigestInit", h, None), ARGS),
        ("SignInit key", ("C_SignInit", h, sha1, 0), KEY_HANDLE_INVALID),
        ("SignRecoverInit h0", ("C_SignRecoverInit", 0, None, 0), SESSION_INVALID),
        ("SignInit mech", ("C_SignInit", h, None, key), ARGS),
        ("VerifyInit mech", ("C_VerifyInit", h, None, 0), ARGS),
        ("VerifyRecoverInit key", ("C_VerifyRecoverInit", h, sha1, 0), KEY_HANDLE_INVALID),
        ("Encrypt h0", ("C_Encrypt", 0, None, 0, None, None), SESSION_INVALID),
        ("Encrypt len0", ("C_Encrypt", h, b, 0, o, rn), ARGS),
        ("EncryptUpdate h0", ("C_EncryptUpdate", 0, None, 0, None, None), SESSION_INVALID),
        ("EncryptFinal len", ("C_EncryptFinal", h, o, None), ARGS),
        ("Decrypt h0", ("C_Decrypt", 0, b, 3, o, rn), SESSION_INVALID),
        ("DecryptUpdate len0", ("C_DecryptUpdate", h, b, 0, o, rn), ARGS),
        ("DecryptFinal len", ("C_DecryptFinal", 0, o, None), ARGS),
        ("Digest null", ("C_Digest", h, None, 3, o, rn), ARGS),
        ("DigestUpdate len0", ("C_DigestUpdate", h, b, 0), ARGS),
        ("DigestKey key0", ("C_DigestKey", h, 0), KEY_HANDLE_INVALID),
        ("DigestFinal len", ("C_DigestFinal", h, o, None), ARGS),
        ("Sign args", ("C_Sign", 0, None, 3, o, rn), ARGS),
        ("Sign h0", ("C_Sign", 0, b, 3, o, rn), SESSION_INVALID),
        ("SignUpdate null", ("C_SignUpdate", h, None, 0), ARGS),
        ("SignUpdate empty", ("C_SignUpdate", h, b, 0), OK),
        ("SignFinal len", ("C_SignFinal", h, o, None), ARGS),
        ("SignRecover len0", ("C_SignRecover", h, b, 0, o, rn), ARGS),
        ("Verify sig0", ("C_Verify", h, b, 3, b, 0), ARGS),
        ("VerifyUpdate len0", ("C_VerifyUpdate", h, b, 0), ARGS),
        ("VerifyFinal sig", ("C_VerifyFinal", h, None, 0), ARGS),
        ("VerifyRecover sig0", ("C_VerifyRecover", h, b, 0, o, rn), ARGS),
        ("GenerateKey args", ("C_GenerateKey", h, sha1, None, 0, None), ARGS),
        ("GenerateKeyPair args", ("C_GenerateKeyPair", h, sha1, None, 0, None, 0, None, None), ARGS),
        ("WrapKey mech", ("C_WrapKey", h, None, 0, 0, None, None), MECH_INVALID),
        ("WrapKey len", ("C_WrapKey", h, sha1, 0, 0, None, None), ARGS),
        ("UnwrapKey mech", ("C_UnwrapKey", h, None, 0, None, 0, None, 0, None), MECH_INVALID),
        ("DeriveKey mech", ("C_DeriveKey", h, None, 0, None, 0, None), MECH_INVALID),
        ("DeriveKey", ("C_DeriveKey", h, c.mech(SSL3_MASTER_DERIVE), key, None, 0, rn), NOT_SUPPORTED),
        ("GenerateRandom h0", ("C_GenerateRandom", 0, None, 1), SESSION_INVALID),
        ("GenerateRandom null", ("C_GenerateRandom", h, None, 1), ARGS),
        ("FindObjectsInit null template", ("C_FindObjectsInit", h, None, 1), ARGS),
        # Lengths no value can have, CK_UNAVAILABLE_INFORMATION among them:
        # the template is wrong, and no search begins.
        ("FindObjectsInit id of length -1",
         ("C_FindObjectsInit", h, c.claimed(CKA_ID, b"k", 2**64 - 1), 1), VALUE_INVALID),
        ("FindObjectsInit id of 2**32 bytes",
         ("C_FindObjectsInit", h, c.claimed(CKA_ID, b"k", 2**32), 1), VALUE_INVALID),
        ("FindObjectsFinal without a search", ("C_FindObjectsFinal", h), NOT_INIT_OP),
        ("GenerateKey AES of 20 bytes", ("C_GenerateKey", h, c.mech(AES_KEY_GEN),
                                         c.template([(CKA_CLASS, CKO_SECRET_KEY),
                                                     (CKA_KEY_TYPE, CKK_AES),
                                                     (CKA_TOKEN, False), (CKA_VALUE_LEN, 20)]),
                                         4, rn), VALUE_INVALID),
    ]
    for label, (name, *args), want in rows:
        c.check(label, c.call(name, *args), want)

    def digest_init():
        return c.call("C_DigestInit", h, c.mech(SHA256))

    # A length query and a short buffer keep the digest; the answer completes it.
    c.check("digest init", digest_init(), OK)
    c.check("second init", digest_init(), ACTIVE)
    rv, _, size = c.out("C_Digest", None, data=b"abc")
    c.check("length query", (rv, size), (OK, 32))
    rv, _, size = c.out("C_Digest", 31, data=b"abc")
    c.check("short buffer", (rv, size), (SMALL, 32))
    rv, d, _ = c.out("C_Digest", 32, data=b"abc")
    c.check("digest", (rv, d), (OK, hashlib.sha256(b"abc").digest()))
    # The final alike: the short buffer learns the length and the digest goes on.
    c.check("final init", digest_init(), OK)
    c.check("final update", c.call("C_DigestUpdate", h, b, 3), OK)
    rv, _, size = c.out("C_DigestFinal", 1)
    c.check("final short buffer", (rv, size), (SMALL, 32))
    rv, d, _ = c.out("C_DigestFinal", 32)
    c.check("final digest", (rv, d), (OK, hashlib.sha256(b"abc").digest()))
    # The empty message: no data buffer, length 0.
    for mtype, name in ((SHA256, "sha256"), (SHA1, "sha1"), (MD5, "md5")):
        c.check("empty init %s" % name, c.call("C_DigestInit", h, c.mech(mtype)), OK)
        n.value = 64
        rv = c.call("C_Digest", h, None, 0, o, rn)
        c.check("empty message %s" % name, (rv, o.raw[:n.value]),
                (OK, hashlib.new(name, b"").digest()))
    # An empty part ends the digest with 0x7; a one-shot after an update, 0x90.
    c.check("digest init 2", digest_init(), OK)
    c.check("empty part", c.call("C_DigestUpdate", h, b, 0), ARGS)
    c.check("ended", c.out("C_DigestFinal", 32)[0], NOT_INIT_OP)
    c.check("digest init 3", digest_init(), OK)
    c.check("update", c.call("C_DigestUpdate", h, b, 1), OK)
    c.check("one-shot after update", c.out("C_Digest", 32, data=b"abc")[0], ACTIVE)
    # C_DigestKey on a public key: 0x67, and the digest ends.
    c.check("digest init 4", digest_init(), OK)
    c.check("digest key public", c.call("C_DigestKey", h, pub), INDIGESTIBLE)
    c.check("ended by digest key", c.out("C_DigestFinal", 32)[0], NOT_INIT_OP)
    # Verify always ends.
    c.check("verify init", c.call("C_VerifyInit", h, c.mech(SHA1_HMAC), key), OK)
    c.check("verify wrong", c.call("C_Verify", h, b, 3, c.buf(b"x" * 20), 20), SIG_INVALID)
    c.check("verify ended", c.call("C_Verify", h, b, 3, c.buf(b"x" * 20), 20), NOT_INIT_OP)
    c.check("verify init 2", c.call("C_VerifyInit", h, c.mech(SHA1_HMAC), key), OK)
    c.check("verify init active", c.call("C_VerifyInit", h, c.mech(SHA1_HMAC), key), ACTIVE)
    c.check("derive", c.call("C_DeriveKey", h, c.mech(SSL3_MASTER_DERIVE), key, None, 0, rn),
            NOT_SUPPORTED)
    c.call("C_Finalize", None)
    c.check("not initialised", c.call("C_Digest", h, b, 3, o, rn), NOT_INITIALIZED)
    c.check("not initialised after checks", c.call("C_EncryptUpdate", 0, b, 3, o, rn),
            SESSION_INVALID)


def sm3(path, hexdata):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(path)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    digest = session.digest(bytes.fromhex(hexdata), PyKCS11.Mechanism(0x10005, None))
    print(bytes(digest).hex())
    session.closeSession()
    return 0


def main():
    path, command = sys.argv[1], sys.argv[2]
    if command == "sm3":
        return sm3(path, sys.argv[3])
    c = Client(path)
    {"mechs": mechs, "macs": macs, "table": table}[command](c)
    return c.done()


if __name__ == "__main__":
    sys.exit(main())
