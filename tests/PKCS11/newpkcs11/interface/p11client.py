#!/usr/bin/env python3
"""A PKCS#11 client of the token library, as applications meet it: PyKCS11 for
ordinary calls, ctypes where an argument is NULL or the call is not in the
function list.

  p11client.py MODULE table   the entry frame's check order, raw answers and
                              session-handle rules; prints "ok" or the
                              failures, one per line
  p11client.py MODULE serve   answers one command line per input line:
                              slot | open | login so|user PIN | logout | state
                              | label TEXT | flags | token
                              | init LABEL [PIN] (C_InitToken, ctypes: the
                                code; no PIN: a NULL pointer, "-": an empty
                                PIN)
                              | texts (the raw text fields of the token
                              information in hex, ctypes)
                              | secret SENSITIVE EXTRACTABLE KEYHEX (an AES
                              session key made with those flags, 0 or 1;
                              C_GetAttributeValue of its CKA_VALUE, ctypes:
                              "rv length valuehex")
                              | cert LABEL IDHEX DERFILE SUBJECTHEX (a token
                              certificate)
                              | secret (no words: a plain session AES key; its handle)
                              | data token|session (a data object: its handle)
                              | destroy HANDLE (the code)
                              | probe HANDLE SECRET (NAME=CODE of every call
                                that takes HANDLE as an object or key; SECRET:
                                the other key of the wrapping calls)
                              | pair LABEL (a token SM2 pair: the private key)
                              | labels private|public (C_FindObjects in rounds
                                of ten: the sorted labels of the keys of the
                                class, comma-separated)
                              | after NAME [KEY] (the code of one call on the
                                session or its slot, e.g. after the token
                                went: FindObjectsInit, SignInit KEY, ...)
                              | quit
"""
import ctypes
import sys

import PyKCS11
from PyKCS11 import LowLevel  # noqa: F401  (the module's own wrapper)

CK_ULONG = ctypes.c_ulong
NULL = None


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class Info(ctypes.Structure):
    _fields_ = [("cryptokiVersion", Version), ("manufacturerID", ctypes.c_char * 32),
                ("flags", CK_ULONG), ("libraryDescription", ctypes.c_char * 32),
                ("libraryVersion", Version)]


class SessionInfo(ctypes.Structure):
    _fields_ = [("slotID", CK_ULONG), ("state", CK_ULONG), ("flags", CK_ULONG),
                ("ulDeviceError", CK_ULONG)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", ctypes.c_ubyte * 32), ("manufacturerID", ctypes.c_ubyte * 32),
                ("model", ctypes.c_ubyte * 16), ("serialNumber", ctypes.c_ubyte * 16),
                ("flags", CK_ULONG)] + \
               [(name, CK_ULONG) for name in (
                   "ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount",
                   "ulRwSessionCount", "ulMaxPinLen", "ulMinPinLen", "ulTotalPublicMemory",
                   "ulFreePublicMemory", "ulTotalPrivateMemory", "ulFreePrivateMemory")] + \
               [("hardwareVersion", Version), ("firmwareVersion", Version),
                ("utcTime", ctypes.c_ubyte * 16)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class InitArgs(ctypes.Structure):
    _fields_ = [("CreateMutex", ctypes.c_void_p), ("DestroyMutex", ctypes.c_void_p),
                ("LockMutex", ctypes.c_void_p), ("UnlockMutex", ctypes.c_void_p),
                ("flags", CK_ULONG), ("pReserved", ctypes.c_void_p)]


def load(path):
    lib = ctypes.CDLL(path)
    return lib


def fn(lib, name):
    f = getattr(lib, name)
    f.restype = CK_ULONG
    return f


def table(path):
    lib = load(path)
    failures = []

    def check(label, got, want):
        if got != want:
            failures.append("%s: 0x%x, expected 0x%x" % (label, got, want))

    C = lambda name: fn(lib, name)  # noqa: E731
    serial_rw = CK_ULONG(6)
    # Before C_Initialize: the checks that come first, and the raw answers.
    check("GetFunctionList(NULL)", C("C_GetFunctionList")(NULL), 0x7)
    first, second = ctypes.c_void_p(), ctypes.c_void_p()
    check("GetFunctionList", C("C_GetFunctionList")(ctypes.byref(first)), 0)
    C("C_GetFunctionList")(ctypes.byref(second))
    if first.value != second.value or not first.value:
        failures.append("GetFunctionList: not the same list on every call")
    check("Finalize before Initialize", C("C_Finalize")(NULL), 0x190)
    check("GetInfo(NULL) before Initialize", C("C_GetInfo")(NULL), 0x7)
    info = Info()
    check("GetInfo before Initialize", C("C_GetInfo")(ctypes.byref(info)), 0x190)
    check("GetOperationState", C("C_GetOperationState")(CK_ULONG(1), NULL, NULL), 0x54)
    check("SetOperationState", C("C_SetOperationState")(CK_ULONG(1), NULL, CK_ULONG(0),
                                                       CK_ULONG(0), CK_ULONG(0)), 0x54)
    check("GetFunctionStatus", C("C_GetFunctionStatus")(CK_ULONG(1)), 0x51)
    check("CancelFunction", C("C_CancelFunction")(CK_ULONG(1)), 0x51)
    check("DigestEncryptUpdate", C("C_DigestEncryptUpdate")(CK_ULONG(1), NULL, CK_ULONG(0),
                                                          NULL, NULL), 0x54)
    check("SeedRandom(0)", C("C_SeedRandom")(CK_ULONG(0), NULL, CK_ULONG(0)), 0xB3)
    check("SeedRandom before Initialize", C("C_SeedRandom")(CK_ULONG(1), NULL, CK_ULONG(0)), 0x190)
    h = CK_ULONG()
    check("OpenSession without serial flag", C("C_OpenSession")(CK_ULONG(1), CK_ULONG(2), NULL,
                                                              NULL, ctypes.byref(h)), 0xB4)
    check("OpenSession before Initialize", C("C_OpenSession")(CK_ULONG(1), serial_rw, NULL, NULL,
                                                            ctypes.byref(h)), 0x190)
    check("GetTokenInfo(NULL)", C("C_GetTokenInfo")(CK_ULONG(1), NULL), 0x7)
    check("InitPIN(NULL) before Initialize", C("C_InitPIN")(CK_ULONG(1), NULL, CK_ULONG(0)), 0x7)
    check("Login before Initialize", C("C_Login")(CK_ULONG(1), CK_ULONG(1), NULL, CK_ULONG(33)),
          0x190)
    # C_Initialize's argument rules.
    args = InitArgs()
    args.CreateMutex = 1
    check("Initialize with CreateMutex alone", C("C_Initialize")(ctypes.byref(args)), 0x7)
    args = InitArgs()
    args.flags = 1
    check("Initialize that cannot create threads", C("C_Initialize")(ctypes.byref(args)), 0x9)
    args = InitArgs()
    args.pReserved = 1
    check("Initialize with pReserved", C("C_Initialize")(ctypes.byref(args)), 0x7)
    args = InitArgs()
    args.flags = 2
    check("Initialize", C("C_Initialize")(ctypes.byref(args)), 0)
    check("Initialize twice", C("C_Initialize")(NULL), 0x191)
    check("Finalize(pReserved)", C("C_Finalize")(ctypes.c_void_p(1)), 0x7)
    check("GetInfo", C("C_GetInfo")(ctypes.byref(info)), 0)
    check("cryptokiVersion", (info.cryptokiVersion.major, info.cryptokiVersion.minor) == (2, 20), True)
    check("libraryVersion", (info.libraryVersion.major, info.libraryVersion.minor) == (1, 2), True)
    check("info flags", info.flags, 0)
    raw = bytes(info)
    manufacturer = raw[2:34]
    description = raw[48:80]
    if b"\0" in manufacturer or not manufacturer.endswith(b" "):
        failures.append("manufacturerID is not space padded: %r" % manufacturer)
    if b"\0" in description or not description.endswith(b" "):
        failures.append("libraryDescription is not space padded: %r" % description)
    check("Login with a 33-byte PIN", C("C_Login")(CK_ULONG(1), CK_ULONG(1), NULL, CK_ULONG(33)),
          0xA1)
    check("CloseAllSessions(0)", C("C_CloseAllSessions")(CK_ULONG(0)), 0x3)
    check("SetTokenInfo type 2", C("C_SetTokenInfo")(CK_ULONG(40), CK_ULONG(2), b"x", CK_ULONG(2)),
          0x3)
    # Session handles: (slot index << 16) | counter, the counter 1..65534.
    count = CK_ULONG(32)
    ids = (CK_ULONG * 32)()
    check("GetSlotList", C("C_GetSlotList")(ctypes.c_ubyte(1), ids, ctypes.byref(count)), 0)
    if count.value != 1:
        failures.append("slots with a token: %d" % count.value)
    else:
        slot = ids[0]
        handles = []
        for _ in range(3):
            check("OpenSession", C("C_OpenSession")(CK_ULONG(slot), serial_rw, NULL, NULL,
                                                    ctypes.byref(h)), 0)
            handles.append(h.value)
        base = (slot - 1) << 16
        check("first handle", handles[0], base | 1)
        check("third handle", handles[2], base | 3)
        check("CloseSession", C("C_CloseSession")(CK_ULONG(handles[1])), 0)
        C("C_OpenSession")(CK_ULONG(slot), serial_rw, NULL, NULL, ctypes.byref(h))
        check("handle after a gap", h.value, base | 4)
        si = SessionInfo()
        check("GetSessionInfo(NULL)", C("C_GetSessionInfo")(CK_ULONG(h.value), NULL), 0x7)
        check("GetSessionInfo", C("C_GetSessionInfo")(CK_ULONG(h.value), ctypes.byref(si)), 0)
        check("session state", si.state, 2)
        for bad in (0, base, 32 << 16 | 1, base | 5, 1 << 40 | base | 1):
            check("handle 0x%x" % bad, C("C_GetSessionInfo")(CK_ULONG(bad), ctypes.byref(si)), 0xB3)
        check("CloseAllSessions", C("C_CloseAllSessions")(CK_ULONG(slot)), 0)
        C("C_OpenSession")(CK_ULONG(slot), serial_rw, NULL, NULL, ctypes.byref(h))
        check("handle after closing all", h.value, base | 1)
    check("Finalize", C("C_Finalize")(NULL), 0)
    check("Finalize again", C("C_Finalize")(NULL), 0x190)
    print("ok" if not failures else "\n".join(failures))
    return 0 if not failures else 1


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p),
                ("ulParameterLen", CK_ULONG)]


CKM_SHA256_RSA_PKCS, CKM_AES_ECB, CKM_SHA256 = 0x40, 0x1081, 0x250
CKM_SM2_KEY_PAIR_GEN, CKM_SM3_SM2 = 0x10009, 0x10004
CKA_CLASS, CKA_LABEL, CKA_TOKEN = 0x0, 0x3, 0x1


class Raw:
    """ctypes calls on one session, with the buffers they point to kept alive."""

    def __init__(self, lib, h):
        self.lib, self.h, self.keep = lib, h, []

    def call(self, name, *args):
        return fn(self.lib, name)(*[CK_ULONG(a) if isinstance(a, int) else a for a in args])

    def mech(self, mtype):
        m = Mechanism(mtype, None, 0)
        self.keep.append(m)
        return ctypes.byref(m)

    def template(self, pairs):
        arr = (Attribute * len(pairs))()
        for i, (t, raw) in enumerate(pairs):
            b = ctypes.create_string_buffer(raw, max(len(raw), 1))
            self.keep.append(b)
            arr[i] = Attribute(t, ctypes.cast(b, ctypes.c_void_p), len(raw))
        self.keep.append(arr)
        return arr

    def out(self):
        n = CK_ULONG(0)
        self.keep.append(n)
        return ctypes.byref(n)

    def probe(self, handle, secret):
        """Every call that takes the handle as an object or a key."""
        h, label = self.h, self.template([(CKA_LABEL, b"x")])
        wrapped = ctypes.create_string_buffer(16)
        sha256 = self.mech(CKM_SHA256_RSA_PKCS)
        aes = self.mech(CKM_AES_ECB)
        rows = [
            ("GetAttributeValue", lambda: self.call(
                "C_GetAttributeValue", h, handle, self.template([(CKA_CLASS, bytes(8))]), 1)),
            ("GetObjectSize", lambda: self.call("C_GetObjectSize", h, handle, self.out())),
            ("SetAttributeValue", lambda: self.call("C_SetAttributeValue", h, handle, label, 1)),
            ("CopyObject", lambda: self.call("C_CopyObject", h, handle, label, 1, self.out())),
            ("SignInit", lambda: self.call("C_SignInit", h, sha256, handle)),
            ("SignRecoverInit", lambda: self.call("C_SignRecoverInit", h, sha256, handle)),
            ("VerifyInit", lambda: self.call("C_VerifyInit", h, sha256, handle)),
            ("VerifyRecoverInit", lambda: self.call("C_VerifyRecoverInit", h, sha256, handle)),
            ("EncryptInit", lambda: self.call("C_EncryptInit", h, aes, handle)),
            ("DecryptInit", lambda: self.call("C_DecryptInit", h, aes, handle)),
            ("DigestKey", lambda: (self.call("C_DigestInit", h, self.mech(CKM_SHA256)),
                                   self.call("C_DigestKey", h, handle))[1]),
            ("WrapKey", lambda: self.call("C_WrapKey", h, aes, secret, handle, None, self.out())),
            ("WrapKey wrapping", lambda: self.call("C_WrapKey", h, aes, handle, secret, None,
                                                   self.out())),
            ("UnwrapKey", lambda: self.call(
                "C_UnwrapKey", h, aes, handle, wrapped, 16,
                self.template([(CKA_TOKEN, b"\0")]), 1, self.out())),
            ("DestroyObject", lambda: self.call("C_DestroyObject", h, handle)),
        ]
        return " ".join("%s=%x" % (name, call()) for name, call in rows)

    def after(self, slot, name, key=0x12345678):
        """One call on the session or its slot (after its token went)."""
        h = self.h
        info = ctypes.create_string_buffer(4096)
        found = (CK_ULONG * 8)()
        rows = {
            "FindObjectsInit": lambda: self.call("C_FindObjectsInit", h, None, 0),
            "SignInit": lambda: self.call("C_SignInit", h, self.mech(CKM_SM3_SM2), key),
            "GenerateRandom": lambda: self.call("C_GenerateRandom", h, info, 16),
            "GetAttributeValue": lambda: self.call(
                "C_GetAttributeValue", h, 0x12345678, self.template([(CKA_CLASS, bytes(8))]), 1),
            "GetSessionInfo": lambda: self.call("C_GetSessionInfo", h, info),
            "GetTokenInfo": lambda: self.call("C_GetTokenInfo", slot, info),
            "CloseSession": lambda: self.call("C_CloseSession", h),
            "FindObjects": lambda: self.call("C_FindObjects", h, found, 8, self.out()),
        }
        return "%x" % rows[name]()


def serve(path):
    pkcs11 = PyKCS11.PyKCS11Lib()
    pkcs11.load(path)
    lib = load(path)
    session = None
    slot = None

    def raw():
        return Raw(lib, session.session.value())

    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "quit":
                print("bye", flush=True)
                break
            if words[0] == "slot":
                print(" ".join(str(s) for s in pkcs11.getSlotList(tokenPresent=True)), flush=True)
            elif words[0] == "open":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                session = pkcs11.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
                print("0", flush=True)
            elif words[0] == "login":
                user = PyKCS11.CKU_SO if words[1] == "so" else PyKCS11.CKU_USER
                session.login(words[2], user)
                print("0", flush=True)
            elif words[0] == "logout":
                session.logout()
                print("0", flush=True)
            elif words[0] == "state":
                si = SessionInfo()
                rv = fn(lib, "C_GetSessionInfo")(CK_ULONG(session.session.value()), ctypes.byref(si))
                print("%x %d %x" % (rv, si.state, si.ulDeviceError), flush=True)
            elif words[0] == "label":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                text = words[1].encode() + b"\0"
                print("%x" % fn(lib, "C_SetTokenInfo")(CK_ULONG(slot), CK_ULONG(1), text,
                                                       CK_ULONG(len(text))), flush=True)
            elif words[0] == "init":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                pin = NULL if len(words) < 3 else b"" if words[2] == "-" else words[2].encode()
                label = words[1].encode().ljust(32)
                print("%x" % fn(lib, "C_InitToken")(CK_ULONG(slot), pin,
                                                    CK_ULONG(len(pin) if pin else 0), label),
                      flush=True)
            elif words[0] == "flags":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                print("%x" % pkcs11.getTokenInfo(slot).flags, flush=True)
            elif words[0] == "token":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                print(pkcs11.getTokenInfo(slot).label.strip(), flush=True)
            elif words[0] == "texts":
                slot = pkcs11.getSlotList(tokenPresent=True)[0]
                ti = TokenInfo()
                rv = fn(lib, "C_GetTokenInfo")(CK_ULONG(slot), ctypes.byref(ti))
                fields = (ti.label, ti.manufacturerID, ti.model, ti.serialNumber, ti.utcTime)
                print("%x %s" % (rv, " ".join(bytes(f).hex() for f in fields)), flush=True)
            elif words[0] == "secret" and len(words) > 1:
                key = session.createObject([
                    (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                    (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES), (PyKCS11.CKA_TOKEN, False),
                    (PyKCS11.CKA_SENSITIVE, words[1] == "1"),
                    (PyKCS11.CKA_EXTRACTABLE, words[2] == "1"),
                    (PyKCS11.CKA_VALUE, bytes.fromhex(words[3]))])
                buf = ctypes.create_string_buffer(64)
                attr = Attribute(PyKCS11.CKA_VALUE, ctypes.cast(buf, ctypes.c_void_p), 64)
                rv = fn(lib, "C_GetAttributeValue")(CK_ULONG(session.session.value()),
                                                     CK_ULONG(key.value()), ctypes.byref(attr),
                                                     CK_ULONG(1))
                length = attr.ulValueLen
                shown = buf.raw[:length].hex() if length <= 64 else "-"
                print("%x %x %s" % (rv, length, shown), flush=True)
            elif words[0] == "secret":
                o = session.createObject([
                    (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                    (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES), (PyKCS11.CKA_TOKEN, False),
                    (PyKCS11.CKA_VALUE, bytes(range(16))), (PyKCS11.CKA_ENCRYPT, True),
                    (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_WRAP, True),
                    (PyKCS11.CKA_UNWRAP, True), (PyKCS11.CKA_EXTRACTABLE, True)])
                print(o.value(), flush=True)
            elif words[0] == "data":
                o = session.createObject([
                    (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "probe"),
                    (PyKCS11.CKA_TOKEN, words[1] == "token"), (PyKCS11.CKA_VALUE, b"data")])
                print(o.value(), flush=True)
            elif words[0] == "destroy":
                print("%x" % raw().call("C_DestroyObject", session.session.value(),
                                        int(words[1], 0)), flush=True)
            elif words[0] == "probe":
                print(raw().probe(int(words[1], 0), int(words[2], 0)), flush=True)
            elif words[0] == "after":
                print(raw().after(slot, *[words[1]] + [int(w, 0) for w in words[2:]]),
                      flush=True)
            elif words[0] == "pair":
                _, private = session.generateKeyPair(
                    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_VERIFY, True)],
                    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_SIGN, True),
                     (PyKCS11.CKA_LABEL, words[1])],
                    mecha=PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None))
                print(private.value(), flush=True)
            elif words[0] == "find":
                kind = PyKCS11.CKO_PRIVATE_KEY if words[1] == "private" else PyKCS11.CKO_PUBLIC_KEY
                found = session.findObjects([(PyKCS11.CKA_CLASS, kind)])
                print(" ".join(str(o.value()) for o in found), flush=True)
            elif words[0] == "labels":
                kind = PyKCS11.CKO_PRIVATE_KEY if words[1] == "private" else PyKCS11.CKO_PUBLIC_KEY
                found = session.findObjects([(PyKCS11.CKA_CLASS, kind)])
                labels = [session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in found]
                print(",".join(sorted(str(label) for label in labels)), flush=True)
            elif words[0] == "cert":
                with open(words[3], "rb") as f:
                    der = f.read()
                session.createObject([
                    (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                    (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                    (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, words[1]),
                    (PyKCS11.CKA_ID, bytes.fromhex(words[2])), (PyKCS11.CKA_VALUE, der),
                    (PyKCS11.CKA_SUBJECT, bytes.fromhex(words[4]))])
                print("0", flush=True)
            else:
                print("?", flush=True)
        except PyKCS11.PyKCS11Error as e:
            print("%x" % e.value, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(table(sys.argv[1]) if sys.argv[2] == "table" else serve(sys.argv[1]))
