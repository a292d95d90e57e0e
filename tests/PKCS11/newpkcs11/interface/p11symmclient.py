#!/usr/bin/env python3
"""A PyKCS11 client of the token library's block-cipher mechanisms, in a
process of its own.

  p11symmclient.py MODULE PIN CASES

CASES is a file of lines "label keytype keyhex mech ivhex datahex parts":
label names a secret key already on the token, or (keyhex not "-") a session
key made here from keyhex with the key type; mech is the mechanism number;
ivhex "-" for no parameter; parts the comma-separated update sizes of the
multi-part runs. For each line the client prints one line: the single-part
cipher text in hex, or "error 0xNN" with the code of the first refusal, or
"mismatch ..." when multi-part runs, the decryption or the NULL-output
length queries disagree with the single-part call.
"""
import sys

import PyKCS11


def fail(rv):
    return "error 0x%x" % rv


class Runner:
    def __init__(self, path, pin):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(path)
        slot = self.lib.getSlotList(tokenPresent=True)[0]
        self.session = self.lib.openSession(
            slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        self.session.login(pin)
        self.low = self.session.lib
        self.h = self.session.session

    def key(self, label, keytype, keyhex):
        if keyhex == "-":
            found = self.session.findObjects([(PyKCS11.CKA_LABEL, label)])
            return found[0]
        return self.session.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
            (PyKCS11.CKA_KEY_TYPE, int(keytype, 0)),
            (PyKCS11.CKA_TOKEN, False),
            (PyKCS11.CKA_ENCRYPT, True),
            (PyKCS11.CKA_DECRYPT, True),
            (PyKCS11.CKA_LABEL, label),
            (PyKCS11.CKA_VALUE, bytes.fromhex(keyhex)),
        ])

    def init(self, encrypt, mech, key):
        m = mech.to_native()
        return (self.low.C_EncryptInit if encrypt else self.low.C_DecryptInit)(self.h, m, key)

    def once(self, encrypt, mech, key, data):
        rv = self.init(encrypt, mech, key)
        if rv != 0:
            return rv, None
        out = PyKCS11.ckbytelist()
        call = self.low.C_Encrypt if encrypt else self.low.C_Decrypt
        rv = call(self.h, PyKCS11.ckbytelist(data), out)  # a NULL output: the length
        if rv == 0:
            rv = call(self.h, PyKCS11.ckbytelist(data), out)
        return rv, bytes(out) if rv == 0 else None

    def multi(self, encrypt, mech, key, data, parts):
        """Updates with a NULL-output length query before each, then the
        final; the queried length must be what the repeated call gives."""
        rv = self.init(encrypt, mech, key)
        if rv != 0:
            return rv, None, []
        update = self.low.C_EncryptUpdate if encrypt else self.low.C_DecryptUpdate
        final = self.low.C_EncryptFinal if encrypt else self.low.C_DecryptFinal
        result, notes, at = b"", [], 0
        for size in parts:
            piece = PyKCS11.ckbytelist(data[at:at + size])
            at += size
            out = PyKCS11.ckbytelist()
            rv = update(self.h, piece, out)  # an empty list goes as NULL
            if rv != 0:
                return rv, None, notes
            asked = len(out)
            out = PyKCS11.ckbytelist([0] * max(asked, 1))
            rv = update(self.h, piece, out)
            if rv != 0:
                return rv, None, notes
            if len(out) != asked:
                notes.append("query %d gave %d" % (asked, len(out)))
            result += bytes(out)
        out = PyKCS11.ckbytelist()
        rv = final(self.h, out)
        if rv == 0:
            out = PyKCS11.ckbytelist([0] * max(len(out), 1))
            rv = final(self.h, out)
        return rv, (result + bytes(out)) if rv == 0 else None, notes

    def case(self, line):
        label, keytype, keyhex, mech, ivhex, datahex, parts = line.split()
        key = self.key(label, keytype, keyhex)
        mech = PyKCS11.Mechanism(int(mech, 0), None if ivhex == "-" else bytes.fromhex(ivhex))
        data = bytes.fromhex(datahex) if datahex != "-" else b""
        sizes = [int(p) for p in parts.split(",") if p]
        rv, cipher = self.once(True, mech, key, data)
        if rv != 0:
            return fail(rv)
        problems = []
        rv, plain = self.once(False, mech, key, cipher)
        if rv != 0 or plain != data:
            problems.append("decrypt %s" % (fail(rv) if rv else plain.hex()))
        if sum(sizes) == len(data):
            rv, got, notes = self.multi(True, mech, key, data, sizes)
            problems += notes
            if rv != 0 or got != cipher:
                problems.append("multi-part encrypt %s" % (fail(rv) if rv else got.hex()))
            back = [len(cipher) - (len(cipher) // 2), len(cipher) // 2]
            rv, got, notes = self.multi(False, mech, key, cipher, [b for b in back if b])
            problems += notes
            if rv != 0 or got != data:
                problems.append("multi-part decrypt %s" % (fail(rv) if rv else got.hex()))
        return "mismatch " + "; ".join(problems) if problems else cipher.hex()


def main():
    runner = Runner(sys.argv[1], sys.argv[2])
    with open(sys.argv[3]) as cases:
        for line in cases:
            if line.strip():
                try:
                    print(runner.case(line))
                except PyKCS11.PyKCS11Error as e:
                    print(fail(e.value))
    runner.session.logout()
    runner.session.closeSession()
    return 0


if __name__ == "__main__":
    sys.exit(main())
