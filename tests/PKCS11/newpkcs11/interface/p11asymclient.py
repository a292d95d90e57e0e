#!/usr/bin/env python3
"""A PyKCS11 client of the test module's key pairs, SM2 mechanisms and key
management, in a process of its own, serving one command per line:

  p11asymclient.py MODULE

  login PIN                       "0" or the code
  pair rsa|sm2 LABEL|- ID|-       the public and private handles; "-": no
                                  such attribute in the templates
  attr HANDLE TYPE                the attribute's bytes in hex
  find IDHEX                      "class:handle" of each object with the ID
  match TYPE HEX [TYPE HEX..]     "class:handle" of each object with those
                                  byte values ("" when none)
  sign MECH HANDLE HEX[,HEX..]    one part: C_Sign; more: updates and final
  verify MECH HANDLE HEX[,HEX..] SIGHEX
                                  "0" or the code; one part: C_Verify;
                                  more: updates and final
  decrypt MECH IV|- HANDLE HEX    the plain text in hex
  encrypt MECH IV|- HANDLE HEX    the cipher text in hex
  stream enc|dec MECH HANDLE HEX SIZES
                                  updates of the comma-separated sizes and
                                  the final, each after a NULL-output length
                                  query: "LEN,LEN,..,FINAL HEX" with the
                                  lengths each call gave
  aes HEX                         a session AES key (encrypt, decrypt, wrap,
                                  unwrap, extractable)
  rsa N E D P Q DP DQ QI [LABEL ID]
                                  an RSA private key, extractable: a session
                                  key, or with LABEL and ID a token key
  wrap MECH IV|- WRAPPING KEY     the wrapped key in hex
  unwrap MECH IV|- KEY HEX secret|private KEYTYPE|- [LABEL ID]
                                  the new key's handle (a secret key of 16
                                  bytes; LABEL and ID: a token object)
  ec LABEL ID                     a token EC (P-256) private key with that
                                  label and ID: its handle
  destroy HANDLE                  C_DestroyObject: "0" or the code
  quit                            "bye"

Numbers are decimal or 0x-prefixed; each failure answers "error 0xNN".
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel

# The interface's vendor numbers as it announces them.
CKM_SM2_KEY_PAIR_GEN = 0x10009
CKA_SM2_CURVE = 0x10001
CKA_SM2_KEY_BITS = 0x10005


class Failure(Exception):
    def __init__(self, rv):
        super().__init__(rv)
        self.rv = rv


def check(rv):
    if rv != PyKCS11.CKR_OK:
        raise Failure(rv)


def number(text):
    return int(text, 0)


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


class Client:
    def __init__(self, path):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(path)
        slot = self.lib.getSlotList(tokenPresent=True)[0]
        self.session = self.lib.openSession(
            slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        self.low = self.session.lib
        self.h = self.session.session
        self.keep = []

    def mech(self, mtype, iv="-"):
        # The native record points into the Python one's parameter: both are
        # kept for the session's life.
        m = PyKCS11.Mechanism(number(mtype), None if iv == "-" else unhex(iv))
        native = m.to_native()
        self.keep.append((m, native))
        return native

    def obj(self, text):
        o = PyKCS11.CK_OBJECT_HANDLE(self.session)
        o.assign(number(text))
        return o

    def login(self, pin):
        self.session.login(pin)
        return "0"

    def pair(self, kind, label, ident):
        pub = [(PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_ENCRYPT, True)]
        priv = [(PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_DECRYPT, True)]
        if kind == "rsa":
            pub += [(PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1))]
            mech = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN, None)
        else:
            # The SM2 curve and key size, vendor attributes that the public
            # key's file keeps.
            pub += [(CKA_SM2_CURVE, b"ChinaSM2Curve"), (CKA_SM2_KEY_BITS, (256).to_bytes(8, "little"))]
            mech = PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None)
        if label != "-":
            pub.append((PyKCS11.CKA_LABEL, label))
        if ident != "-":
            priv.append((PyKCS11.CKA_ID, ident.encode()))
        a, b = self.session.generateKeyPair(pub, priv, mecha=mech)
        return "%d %d" % (a.value(), b.value())

    def attr(self, handle, atype):
        value = self.session.getAttributeValue(self.obj(handle), [number(atype)], True)[0]
        # PyKCS11 gives None for an attribute the object does not have.
        return "none" if value is None else bytes(value).hex()

    def find(self, idhex):
        return self.listed([(PyKCS11.CKA_ID, unhex(idhex))])

    def match(self, *pairs):
        template = []
        for t, v in zip(pairs[0::2], pairs[1::2]):
            # PyKCS11 takes the value of a text attribute (CKA_LABEL) as text.
            atype, value = number(t), unhex(v)
            template.append((atype, value.decode() if self.session.isString(atype) else value))
        return self.listed(template)

    def listed(self, template):
        found = self.session.findObjects(template)
        rows = []
        for o in found:
            cls = self.session.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0]
            rows.append("%d:%d" % (cls, o.value()))
        return " ".join(sorted(rows))

    def sign(self, mtype, handle, parts):
        pieces = [unhex(p) for p in parts.split(",")]
        check(self.low.C_SignInit(self.h, self.mech(mtype), self.obj(handle)))
        out = PyKCS11.ckbytelist()
        if len(pieces) == 1:
            data = PyKCS11.ckbytelist(pieces[0])
            check(self.low.C_Sign(self.h, data, out))  # NULL: the length
            out = PyKCS11.ckbytelist([0] * len(out))
            check(self.low.C_Sign(self.h, data, out))
        else:
            for p in pieces:
                check(self.low.C_SignUpdate(self.h, PyKCS11.ckbytelist(p)))
            check(self.low.C_SignFinal(self.h, out))
            out = PyKCS11.ckbytelist([0] * len(out))
            check(self.low.C_SignFinal(self.h, out))
        return bytes(out).hex()

    def verify(self, mtype, handle, parts, sig):
        pieces = [unhex(p) for p in parts.split(",")]
        signature = PyKCS11.ckbytelist(unhex(sig))
        check(self.low.C_VerifyInit(self.h, self.mech(mtype), self.obj(handle)))
        if len(pieces) == 1:
            check(self.low.C_Verify(self.h, PyKCS11.ckbytelist(pieces[0]), signature))
        else:
            for p in pieces:
                check(self.low.C_VerifyUpdate(self.h, PyKCS11.ckbytelist(p)))
            check(self.low.C_VerifyFinal(self.h, signature))
        return "0"

    def crypt(self, encrypt, mtype, iv, handle, data):
        init = self.low.C_EncryptInit if encrypt else self.low.C_DecryptInit
        call = self.low.C_Encrypt if encrypt else self.low.C_Decrypt
        check(init(self.h, self.mech(mtype, iv), self.obj(handle)))
        data = PyKCS11.ckbytelist(unhex(data))
        out = PyKCS11.ckbytelist()
        check(call(self.h, data, out))
        out = PyKCS11.ckbytelist([0] * len(out))
        check(call(self.h, data, out))
        return bytes(out).hex()

    def decrypt(self, mtype, iv, handle, data):
        return self.crypt(False, mtype, iv, handle, data)

    def encrypt(self, mtype, iv, handle, data):
        return self.crypt(True, mtype, iv, handle, data)

    def stream(self, way, mtype, handle, data, sizes):
        enc = way == "enc"
        init = self.low.C_EncryptInit if enc else self.low.C_DecryptInit
        update = self.low.C_EncryptUpdate if enc else self.low.C_DecryptUpdate
        final = self.low.C_EncryptFinal if enc else self.low.C_DecryptFinal
        check(init(self.h, self.mech(mtype), self.obj(handle)))
        data = unhex(data)
        lengths, result, at = [], b"", 0
        for size in [number(s) for s in sizes.split(",")]:
            piece = PyKCS11.ckbytelist(data[at:at + size])
            at += size
            out = PyKCS11.ckbytelist()
            check(update(self.h, piece, out))
            # A buffer larger than the answer: the length that comes back
            # is what the call produced.
            out = PyKCS11.ckbytelist([0] * max(len(out), 1024))
            check(update(self.h, piece, out))
            lengths.append(len(out))
            result += bytes(out)
        out = PyKCS11.ckbytelist()
        check(final(self.h, out))
        out = PyKCS11.ckbytelist([0] * max(len(out), 1))
        check(final(self.h, out))
        lengths.append(len(out))
        result += bytes(out)
        return "%s %s" % (",".join(str(n) for n in lengths), result.hex() or "-")

    def aes(self, value):
        o = self.session.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
            (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VALUE, unhex(value)),
            (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_WRAP, True),
            (PyKCS11.CKA_UNWRAP, True), (PyKCS11.CKA_EXTRACTABLE, True)])
        return str(o.value())

    def rsa(self, *parts):
        types = (PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT, PyKCS11.CKA_PRIVATE_EXPONENT,
                 PyKCS11.CKA_PRIME_1, PyKCS11.CKA_PRIME_2, PyKCS11.CKA_EXPONENT_1,
                 PyKCS11.CKA_EXPONENT_2, PyKCS11.CKA_COEFFICIENT)
        token = len(parts) > len(types)
        template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                    (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, token),
                    (PyKCS11.CKA_EXTRACTABLE, True), (PyKCS11.CKA_SIGN, True)]
        template += [(t, unhex(v)) for t, v in zip(types, parts)]
        if token:
            template += [(PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, parts[8]),
                         (PyKCS11.CKA_ID, parts[9].encode())]
        return str(self.session.createObject(template).value())

    def wrap(self, mtype, iv, wrapping, key):
        out = PyKCS11.ckbytelist()
        m = self.mech(mtype, iv)
        check(self.low.C_WrapKey(self.h, m, self.obj(wrapping), self.obj(key), out))
        out = PyKCS11.ckbytelist([0] * len(out))
        check(self.low.C_WrapKey(self.h, m, self.obj(wrapping), self.obj(key), out))
        return bytes(out).hex()

    def unwrap(self, mtype, iv, key, wrapped, cls, keytype, label=None, ident=None):
        template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY if cls == "secret"
                     else PyKCS11.CKO_PRIVATE_KEY),
                    (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_SIGN, True)]
        if keytype != "-":
            template.append((PyKCS11.CKA_KEY_TYPE, number(keytype)))
        if cls == "secret":
            template += [(PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_VALUE_LEN, 16)]
            template = [t for t in template if t[0] != PyKCS11.CKA_SIGN]
        if label is not None:
            template += [(PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, ident.encode()),
                         (PyKCS11.CKA_TOKEN, True)]
        attrs = self.session._template2ckattrlist(template)
        new = LowLevel.CK_OBJECT_HANDLE()
        check(self.low.C_UnwrapKey(self.h, self.mech(mtype, iv), self.obj(key),
                                   PyKCS11.ckbytelist(unhex(wrapped)), attrs, new))
        return str(new.value())

    def destroy(self, handle):
        check(self.low.C_DestroyObject(self.h, self.obj(handle)))
        return "0"

    def ec(self, label, ident):
        prime256v1 = bytes.fromhex("06082a8648ce3d030107")
        o = self.session.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC),
            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
            (PyKCS11.CKA_EC_PARAMS, prime256v1), (PyKCS11.CKA_VALUE, bytes(range(1, 33))),
            (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, ident.encode())])
        return str(o.value())


def main():
    client = Client(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            answer = getattr(client, words[0])(*words[1:])
        except Failure as e:
            answer = "error 0x%x" % e.rv
        except PyKCS11.PyKCS11Error as e:
            answer = "error 0x%x" % e.value
        print(answer, flush=True)
    client.session.closeSession()
    print("bye", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
