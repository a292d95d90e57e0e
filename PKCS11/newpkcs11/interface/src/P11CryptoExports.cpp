// The cryptographic exports: their checks in order before any lock, the lock
// of each row (C_Sign with the library mutex only), and when the operation
// of the named bank ends.
#include "KvCore.h"
#include "P11CryptoFrame.h"

namespace {

constexpr CK_RV kNotInit = CKR_CRYPTOKI_NOT_INITIALIZED;
// What a decryption init reports for a key that the layers below could not
// find; C_DecryptInit answers it as an invalid key handle.
constexpr CK_RV kDecryptKeyMissing = 0x15;

// Asked afresh on each call, so an export sees the library's state at the moment it is entered.
bool NotInit() { return !P11IsInitialised(); }

// The first failing check of a list, in order.
CK_RV FirstFailure(std::initializer_list<CK_RV> checks) {
  // The list is built before this loop starts, so every condition in it has already been
  // evaluated, even those after a failing one. A condition must therefore never rely on an earlier
  // entry to guard it, for instance by reading through a pointer that the entry before tests for
  // null.
  for (CK_RV rv : checks)
    if (rv != CKR_OK) return rv;
  return CKR_OK;
}
// Turns one condition into a list entry for FirstFailure, where CKR_OK means the check passed.
CK_RV If(bool failed, CK_RV rv) { return failed ? rv : CKR_OK; }

// A missing mechanism is a missing argument, not an unknown mechanism.
CK_RV InitChecks(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  // The order decides the answer when several arguments are wrong: a zero handle together with a
  // null mechanism gives CKR_SESSION_HANDLE_INVALID, and a null mechanism with a zero key gives
  // CKR_ARGUMENTS_BAD.
  return FirstFailure({If(NotInit(), kNotInit), If(h == 0, CKR_SESSION_HANDLE_INVALID),
                       If(pMechanism == nullptr, CKR_ARGUMENTS_BAD),
                       If(hKey == 0, CKR_KEY_HANDLE_INVALID)});
}

// Shared body of the init exports. The checks arrive as a finished result and are only answered
// inside P11Run, so a refused call passes through the same frame as an accepted one.
CK_RV RunInit(const char* name, CK_SESSION_HANDLE h, CK_RV checks, u32 bank,
              const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, u8 recover) {
  // This runs before the result of the checks is looked at, so pMechanism can still be null here.
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  return P11Run(name, [&](P11FrameScope& frame) -> CK_RV {
    // A refused init returns without touching the bank, so an operation already running there goes
    // on. A refused data call differs: P11RunData ends the operation.
    if (checks != CKR_OK) return checks;
    // The confirmation comes before P11RunInit, which is where the device lock is taken.
    if (P11IsTokenKey(hKey)) frame.ConfirmToken(h);
    return P11RunInit(frame, h, bank, pMechanism, hKey, recover);
  });
}

// The sign and verify updates mark their context as updated themselves.
CK_RV DoSignUpdateMarked(CK_SLOT_ID slotId, BlkP11SessionTag* s, void* ctx, u8* p1, CK_ULONG* pul1,
                         const u8* p2, CK_ULONG ul2) {
  // Has the parameter list of the other P11Do bodies, so P11RunData can take it in their place.
  // The mark is set while P11RunData still holds its lock, and only on success; after a failure
  // the Update rule ends the operation anyway.
  const CK_RV rv = P11DoSignUpdate(slotId, s, ctx, p1, pul1, p2, ul2);
  if (rv == CKR_OK) P11OpCtxSetUpdated(ctx, P11_OP_SIGN);
  return rv;
}
CK_RV DoVerifyUpdateMarked(CK_SLOT_ID slotId, BlkP11SessionTag* s, void* ctx, u8* p1,
                           CK_ULONG* pul1, const u8* p2, CK_ULONG ul2) {
  // Same pattern as the sign wrapper, with the part to verify travelling in p1 and pul1 instead of
  // p2 and ul2.
  const CK_RV rv = P11DoVerifyUpdate(slotId, s, ctx, p1, pul1, p2, ul2);
  if (rv == CKR_OK) P11OpCtxSetUpdated(ctx, P11_OP_VERIFY);
  return rv;
}

// Each row ties an export to its bank, lock and end rule. The one-shot, update and final rows of a
// family name the same bank, which is how they find the operation that the matching init started.
const P11DataCall kEncrypt{"C_Encrypt", P11_CTX_ENCRYPT, P11LockKind::Device, P11EndRule::OneShot};
// CipherUpdate keeps the operation after success and after CKR_BUFFER_TOO_SMALL, so the caller can
// repeat the part with a larger buffer. Any other error ends it.
const P11DataCall kEncryptUpdate{"C_EncryptUpdate", P11_CTX_ENCRYPT, P11LockKind::Device,
                                 P11EndRule::CipherUpdate};
// OneShot lets a caller ask for the size with a null buffer and then call again: the query leaves
// the operation running, and the call that delivers the output ends it.
const P11DataCall kEncryptFinal{"C_EncryptFinal", P11_CTX_ENCRYPT, P11LockKind::Device,
                                P11EndRule::OneShot};
const P11DataCall kDecrypt{"C_Decrypt", P11_CTX_DECRYPT, P11LockKind::Device, P11EndRule::OneShot};
const P11DataCall kDecryptUpdate{"C_DecryptUpdate", P11_CTX_DECRYPT, P11LockKind::Device,
                                 P11EndRule::CipherUpdate};
const P11DataCall kDecryptFinal{"C_DecryptFinal", P11_CTX_DECRYPT, P11LockKind::Device,
                                P11EndRule::OneShot};
const P11DataCall kDigest{"C_Digest", P11_CTX_DIGEST, P11LockKind::Device, P11EndRule::OneShot};
// A digest update has no output buffer, so the plain Update rule fits: success continues, any
// error ends the operation.
const P11DataCall kDigestUpdate{"C_DigestUpdate", P11_CTX_DIGEST, P11LockKind::Device,
                                P11EndRule::Update};
const P11DataCall kDigestFinal{"C_DigestFinal", P11_CTX_DIGEST, P11LockKind::Device,
                               P11EndRule::OneShot};
const P11DataCall kSign{"C_Sign", P11_CTX_SIGN, P11LockKind::Mutex, P11EndRule::OneShot};
const P11DataCall kSignUpdate{"C_SignUpdate", P11_CTX_SIGN, P11LockKind::Device, P11EndRule::Update};
const P11DataCall kSignFinal{"C_SignFinal", P11_CTX_SIGN, P11LockKind::Device, P11EndRule::OneShot};
// The recover operations have banks of their own, so they do not share a context with C_Sign or
// C_Verify.
const P11DataCall kSignRecover{"C_SignRecover", P11_CTX_SIGN_RECOVER, P11LockKind::Device,
                               P11EndRule::OneShot};
// Verification has no output to size or retry, so the operation ends whatever the result. After a
// signature mismatch the caller needs a new C_VerifyInit.
const P11DataCall kVerify{"C_Verify", P11_CTX_VERIFY, P11LockKind::Device, P11EndRule::Always};
const P11DataCall kVerifyUpdate{"C_VerifyUpdate", P11_CTX_VERIFY, P11LockKind::Device,
                                P11EndRule::Update};
const P11DataCall kVerifyFinal{"C_VerifyFinal", P11_CTX_VERIFY, P11LockKind::Device,
                               P11EndRule::Always};
const P11DataCall kVerifyRecover{"C_VerifyRecover", P11_CTX_VERIFY_RECOVER, P11LockKind::Device,
                                 P11EndRule::OneShot};

}  // namespace

extern "C" {

// ---- Initialisation ----

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return RunInit("C_EncryptInit", hSession, InitChecks(hSession, pMechanism, hKey), P11_CTX_ENCRYPT,
                 pMechanism, hKey, 0);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // The raw result is kept so that it can be translated once the frame has finished with it.
  const CK_RV rv = RunInit("C_DecryptInit", hSession, InitChecks(hSession, pMechanism, hKey),
                           P11_CTX_DECRYPT, pMechanism, hKey, 0);
  return rv == kDecryptKeyMissing ? CKR_KEY_HANDLE_INVALID : rv;
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  // The session handle is not tested here; a zero handle goes on to the lock and the session
  // lookup in P11RunInit.
  const CK_RV checks =
      FirstFailure({If(NotInit(), kNotInit), If(pMechanism == nullptr, CKR_ARGUMENTS_BAD)});
  // A digest has no key, so zero is passed as the key handle.
  return RunInit("C_DigestInit", hSession, checks, P11_CTX_DIGEST, pMechanism, 0, 0);
}

// Every call on a session runs under the library mutex, so another thread's
// call in progress is waited for by the lock itself; an operation that is
// active with no call running is answered at once.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return RunInit("C_SignInit", hSession, InitChecks(hSession, pMechanism, hKey), P11_CTX_SIGN,
                 pMechanism, hKey, 0);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
  // The last argument, 1, is handed through to P11OpInit and sets the recover inits apart from the
  // plain ones, which pass 0.
  return RunInit("C_SignRecoverInit", hSession, InitChecks(hSession, pMechanism, hKey),
                 P11_CTX_SIGN_RECOVER, pMechanism, hKey, 1);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return RunInit("C_VerifyInit", hSession, InitChecks(hSession, pMechanism, hKey), P11_CTX_VERIFY,
                 pMechanism, hKey, 0);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
  return RunInit("C_VerifyRecoverInit", hSession, InitChecks(hSession, pMechanism, hKey),
                 P11_CTX_VERIFY_RECOVER, pMechanism, hKey, 1);
}

// ---- Data ----

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // Empty input is refused as a bad argument. Like any failed check of a data call, this also ends
  // the running operation if the session exists.
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
       If(pData == nullptr || pulEncryptedDataLen == nullptr || ulDataLen == 0, CKR_ARGUMENTS_BAD)});
  // The null test on the output buffer tells the OneShot rule that this is a size query, so CKR_OK
  // does not end the operation.
  return P11RunData(kEncrypt, hSession, checks, pEncryptedData == nullptr, P11DoEncrypt,
                    pEncryptedData, pulEncryptedDataLen, pData, ulDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  // Initialisation is tested last here, unlike in C_Encrypt: with the library not initialised and
  // a zero handle, this call answers CKR_SESSION_HANDLE_INVALID where C_Encrypt answers kNotInit.
  const CK_RV checks = FirstFailure(
      {If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
       If(pPart == nullptr || pulEncryptedPartLen == nullptr || ulPartLen == 0, CKR_ARGUMENTS_BAD),
       If(NotInit(), kNotInit)});
  return P11RunData(kEncryptUpdate, hSession, checks, pEncryptedPart == nullptr,
                    P11DoEncryptUpdate, pEncryptedPart, pulEncryptedPartLen, pPart, ulPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  const CK_RV checks =
      FirstFailure({If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
                    If(pulLastEncryptedPartLen == nullptr, CKR_ARGUMENTS_BAD), If(NotInit(), kNotInit)});
  // A final call has no input, so the input pointer and length are null and zero, which pass the
  // length check.
  return P11RunData(kEncryptFinal, hSession, checks, pLastEncryptedPart == nullptr,
                    P11DoEncryptFinal, pLastEncryptedPart, pulLastEncryptedPartLen, nullptr, 0);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // Arguments come before the handle, the reverse of C_Encrypt. A zero input length is not refused
  // here and reaches P11DoDecrypt.
  const CK_RV checks = FirstFailure(
      {If(pEncryptedData == nullptr || pulDataLen == nullptr, CKR_ARGUMENTS_BAD),
       If(hSession == 0, CKR_SESSION_HANDLE_INVALID), If(NotInit(), kNotInit)});
  return P11RunData(kDecrypt, hSession, checks, pData == nullptr, P11DoDecrypt, pData, pulDataLen,
                    pEncryptedData, ulEncryptedDataLen);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  // The argument tests stand on both sides of the handle test on purpose of order: with a zero
  // handle, a null input part gives CKR_ARGUMENTS_BAD, but a null pulPartLen gives
  // CKR_SESSION_HANDLE_INVALID.
  const CK_RV checks = FirstFailure(
      {If(pEncryptedPart == nullptr, CKR_ARGUMENTS_BAD),
       If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
       If(pulPartLen == nullptr || ulEncryptedPartLen == 0, CKR_ARGUMENTS_BAD),
       If(NotInit(), kNotInit)});
  return P11RunData(kDecryptUpdate, hSession, checks, pPart == nullptr, P11DoDecryptUpdate, pPart,
                    pulPartLen, pEncryptedPart, ulEncryptedPartLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  // Same order as C_Decrypt, so a null length pointer wins over a zero handle.
  const CK_RV checks =
      FirstFailure({If(pulLastPartLen == nullptr, CKR_ARGUMENTS_BAD),
                    If(hSession == 0, CKR_SESSION_HANDLE_INVALID), If(NotInit(), kNotInit)});
  return P11RunData(kDecryptFinal, hSession, checks, pLastPart == nullptr, P11DoDecryptFinal,
                    pLastPart, pulLastPartLen, nullptr, 0);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  // Empty data (no buffer, length 0) is a message like any other.
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit),
       If((pData == nullptr && ulDataLen != 0) || pulDigestLen == nullptr, CKR_ARGUMENTS_BAD)});
  // No check covers the handle, so a zero one is left to the lock and lookup in P11RunData.
  return P11RunData(kDigest, hSession, checks, pDigest == nullptr, P11DoDigest, pDigest,
                    pulDigestLen, pData, ulDataLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Unlike C_Digest, an empty part is refused, and the refusal ends the running digest.
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit), If(pPart == nullptr || ulPartLen == 0, CKR_ARGUMENTS_BAD)});
  // There is no output, so both output arguments are null; outputNull is false and the Update rule
  // does not read it.
  return P11RunData(kDigestUpdate, hSession, checks, false, P11DoDigestUpdate, nullptr, nullptr,
                    pPart, ulPartLen);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  // The null length pointer is reported even when the library is not initialised.
  const CK_RV checks =
      FirstFailure({If(pulDigestLen == nullptr, CKR_ARGUMENTS_BAD), If(NotInit(), kNotInit)});
  return P11RunData(kDigestFinal, hSession, checks, pDigest == nullptr, P11DoDigestFinal, pDigest,
                    pulDigestLen, nullptr, 0);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  // The handle is tested last, so a zero handle with null data gives CKR_ARGUMENTS_BAD.
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit),
       If(pData == nullptr || pulSignatureLen == nullptr || ulDataLen == 0, CKR_ARGUMENTS_BAD),
       If(hSession == 0, CKR_SESSION_HANDLE_INVALID)});
  return P11RunData(kSign, hSession, checks, pSignature == nullptr, P11DoSign, pSignature,
                    pulSignatureLen, pData, ulDataLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // The pointer is tested whatever the length, so a null part of length 0 is a bad argument and
  // not an empty part.
  const CK_RV checks =
      FirstFailure({If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
                    If(pPart == nullptr, CKR_ARGUMENTS_BAD)});
  // An empty part changes nothing.
  if (checks == CKR_OK && ulPartLen == 0)
    return P11Run("C_SignUpdate", [](P11FrameScope&) -> CK_RV { return CKR_OK; });
  // Failed checks also come this way, so that P11RunData can end the operation. The empty-part
  // return above skips P11RunData, and with it the session lookup and the end rule.
  return P11RunData(kSignUpdate, hSession, checks, false, DoSignUpdateMarked, nullptr, nullptr,
                    pPart, ulPartLen);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  const CK_RV checks =
      FirstFailure({If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
                    If(pulSignatureLen == nullptr, CKR_ARGUMENTS_BAD)});
  // A null pSignature asks for the size and leaves the operation ready for the call that fetches
  // the signature.
  return P11RunData(kSignFinal, hSession, checks, pSignature == nullptr, P11DoSignFinal, pSignature,
                    pulSignatureLen, nullptr, 0);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
       If(pulSignatureLen == nullptr || pData == nullptr || ulDataLen == 0, CKR_ARGUMENTS_BAD)});
  return P11RunData(kSignRecover, hSession, checks, pSignature == nullptr, P11DoSignRecover,
                    pSignature, pulSignatureLen, pData, ulDataLen);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // The handle is not among the checks, so a zero handle is left to P11RunData.
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit), If(pData == nullptr || ulDataLen == 0 || pSignature == nullptr ||
                                        ulSignatureLen == 0,
                                    CKR_ARGUMENTS_BAD)});
  // The data goes in the p1 and pul1 slots, which other calls use for output, and the signature in
  // p2 and ul2. pul1 is a pointer, so the length needs a local variable; LengthCheck reads it for
  // this bank.
  CK_ULONG dataLen = ulDataLen;
  return P11RunData(kVerify, hSession, checks, false, P11DoVerify, pData, &dataLen, pSignature,
                    ulSignatureLen);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  const CK_RV checks =
      FirstFailure({If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
                    If(pPart == nullptr || ulPartLen == 0, CKR_ARGUMENTS_BAD)});
  // As in C_Verify, the length is passed by pointer, so LengthCheck tests the part itself; the
  // signature slots stay empty.
  CK_ULONG partLen = ulPartLen;
  return P11RunData(kVerifyUpdate, hSession, checks, false, DoVerifyUpdateMarked, pPart, &partLen,
                    nullptr, 0);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // Only the signature pointer is tested. A zero signature length, refused by C_Verify, goes on to
  // P11DoVerifyFinal.
  const CK_RV checks =
      FirstFailure({If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
                    If(pSignature == nullptr, CKR_ARGUMENTS_BAD)});
  // No data is left to pass, but the body still gets a valid length pointer, holding 0.
  CK_ULONG none = 0;
  return P11RunData(kVerifyFinal, hSession, checks, false, P11DoVerifyFinal, nullptr, &none,
                    pSignature, ulSignatureLen);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  const CK_RV checks = FirstFailure(
      {If(NotInit(), kNotInit), If(hSession == 0, CKR_SESSION_HANDLE_INVALID),
       If(pSignature == nullptr || pulDataLen == nullptr || ulSignatureLen == 0, CKR_ARGUMENTS_BAD)});
  // Here pul1 is a true output length again. The recover bank keeps LengthCheck from reading it as
  // input, and only ulSignatureLen is tested.
  return P11RunData(kVerifyRecover, hSession, checks, pData == nullptr, P11DoVerifyRecover, pData,
                    pulDataLen, pSignature, ulSignatureLen);
}

}  // extern "C"
