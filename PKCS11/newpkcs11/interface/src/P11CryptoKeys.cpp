// C_DigestKey, C_GenerateRandom and the frames of the key-management
// exports, whose bodies generate, wrap, unwrap and derive keys.
#include "P11CryptoFrame.h"
#include "P11OpInternal.h"

namespace {

constexpr CK_RV kNotInit = CKR_CRYPTOKI_NOT_INITIALIZED;

// The session of hSession under a lock already taken.
CK_RV Session(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pSlotId, BlkP11SessionTag** ppSession) {
  // The slot and session pointers are filled for the caller, who must already hold a lock: nothing
  // here stops the session from ending once that lock is given back.
  return P11FindSession(hSession, nullptr, pSlotId, ppSession);
}

// The slot and device lock, then the session.
CK_RV LockedSession(P11FrameScope& frame, CK_SESSION_HANDLE hSession, CK_SLOT_ID* pSlotId,
                    BlkP11SessionTag** ppSession) {
  // When the lock fails the lookup is skipped, so the caller's slot and session keep their
  // starting values. They may be used only after CKR_OK.
  const CK_RV rv = frame.Lock(P11LockKind::Device, hSession);
  return rv != CKR_OK ? rv : Session(hSession, pSlotId, ppSession);
}

// A key's value fed into the digest, as an update.
CK_RV DigestKeyValue(CK_SLOT_ID slotId, BlkP11SessionTag* session, CK_OBJECT_HANDLE hKey) {
  // The update runs on the session's own digest bank, the same bank that C_DigestKey ends or syncs
  // afterwards.
  P11OpCtx* ctx = P11SessionCtx(session, P11_CTX_DIGEST);
  if (ctx == nullptr) return CKR_HOST_MEMORY;
  // The key is judged first; the update then finds whether a digest runs.
  P11KeyRef key;
  // key stays in scope until the update has returned, so the value read out of key.obj below is
  // used while the reference still stands.
  CK_RV rv = key.Resolve(slotId, session, hKey);
  if (rv != CKR_OK) return rv;
  CK_ULONG cls = 0;
  const u8* pValue = nullptr;
  CK_ULONG valueLen = 0;
  // Three things must hold, in this order: the object has a class, the class is CKO_SECRET_KEY,
  // and its CKA_VALUE can be read. A public or private key, or a secret key whose value cannot be
  // read, ends in CKR_KEY_INDIGESTIBLE.
  if (!P11KeyUlong(key.obj, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY ||
      !P11KeyAttr(key.obj, CKA_VALUE, &pValue, &valueLen))
    return CKR_KEY_INDIGESTIBLE;
  // An update yields no output, hence the two null pointers in the place of the digest and its
  // length.
  return P11DoDigestUpdate(slotId, session, ctx, nullptr, nullptr, pValue, valueLen);
}

}  // namespace

extern "C" {

// Runs its own sequence of lock, lookup and end rule, because a handle of 0 must still reach the
// session and end its digest. The other exports here return at once from a failed check.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  P11TraceEnter(__FILE__, __LINE__, nullptr);
  return P11Run("C_DigestKey", [&](P11FrameScope& frame) -> CK_RV {
    // The key handle is judged before the library state: with hKey 0 in a library that is not
    // initialised the answer is CKR_KEY_HANDLE_INVALID, and no lock is tried.
    CK_RV rv = hKey == 0 ? CKR_KEY_HANDLE_INVALID : (P11IsInitialised() ? CKR_OK : kNotInit);
    bool locked = false;
    if (rv == CKR_OK) {
      rv = frame.Lock(P11LockKind::Device, hSession);
      locked = rv == CKR_OK;
    } else if (P11IsInitialised()) {
      // The failed check still ends the running digest, under the mutex.
      locked = frame.Lock(P11LockKind::Mutex, hSession) == CKR_OK;
    }
    // rv holds either the failed device lock or the earlier check. A mutex that could not be taken
    // after a failed check is not reported, so the caller still sees the first error. Without a
    // lock the session must not be touched.
    if (!locked) return rv;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    const CK_RV found = Session(hSession, &slotId, &session);
    // The earlier error wins over the lookup's: hKey 0 together with an unknown session gives
    // CKR_KEY_HANDLE_INVALID.
    if (found != CKR_OK) return rv != CKR_OK ? rv : found;
    // Skipped after a failed check, where only the mutex is held and not the device lock.
    if (rv == CKR_OK) rv = DigestKeyValue(slotId, session, hKey);
    // Update rule: success keeps the digest, any failure ends it.
    if (rv != CKR_OK)
      P11EndBank(session, P11_CTX_DIGEST);
    else
      P11SyncBank(session, P11_CTX_DIGEST);
    return rv;
  });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  P11TraceEnter(__FILE__, __LINE__, nullptr);
  return P11Run("C_GenerateRandom", [&](P11FrameScope& frame) -> CK_RV {
    // These checks come before the library state, so a zero handle gives
    // CKR_SESSION_HANDLE_INVALID even when the library is not initialised.
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    // A null buffer is refused even for a length of 0.
    if (pRandomData == nullptr || P11LengthTooLong(ulRandomLen)) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return kNotInit;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    if (rv != CKR_OK) return rv;
    // The token call counts in u32 while the request is a CK_ULONG, so the buffer is filled piece
    // by piece, all under the device lock taken above.
    return P11ForEachChunk(pRandomData, ulRandomLen, [slotId](u8* p, u32 n) -> CK_RV {
      return P11TokenRandom(static_cast<u32>(slotId), p, n);
    });
  });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  P11TraceEnterObj();
  return P11Run("C_GenerateKey", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return kNotInit;
    // The template must hold at least one attribute. C_UnwrapKey and C_DeriveKey differ: they let
    // a null template through when its count is 0.
    if (pMechanism == nullptr || pTemplate == nullptr || ulCount == 0 || phKey == nullptr)
      return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    // The mechanism is judged only once the session is known, so a bad session handle is reported
    // first. The result of P11MechAllowed goes back unchanged here, whereas the wrap, unwrap and
    // derive exports turn it into CKR_MECHANISM_INVALID.
    if (rv == CKR_OK) rv = P11MechAllowed(pMechanism);
    if (rv != CKR_OK) return rv;
    return P11GenerateKey(session, slotId, pMechanism, pTemplate, ulCount, phKey);
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  // One object trace for each of the two templates. The bodies of these trace functions in
  // P11Frame.cpp are empty.
  P11TraceEnterObj();
  P11TraceEnterObj();
  return P11Run("C_GenerateKeyPair", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return kNotInit;
    // Both handle pointers and both templates are required before any lock is taken, so
    // P11GenerateKeyPair has a place for each of the two keys.
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        pPublicKeyTemplate == nullptr || ulPublicKeyAttributeCount == 0 ||
        pPrivateKeyTemplate == nullptr || ulPrivateKeyAttributeCount == 0)
      return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    if (rv == CKR_OK) rv = P11MechAllowed(pMechanism);
    if (rv != CKR_OK) return rv;
    return P11GenerateKeyPair(session, slotId, pMechanism, pPublicKeyTemplate,
                              ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                              ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
  });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen) {
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  return P11Run("C_WrapKey", [&](P11FrameScope& frame) -> CK_RV {
    // A missing mechanism is answered before the library state, so it gives CKR_MECHANISM_INVALID
    // even when the library is not initialised.
    if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
    // Only the length pointer is required. pWrappedKey goes on as it is, since in PKCS#11 a null
    // output buffer asks for the length.
    if (pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return kNotInit;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    if (rv != CKR_OK) return rv;
    if (P11MechAllowed(pMechanism) != CKR_OK) return CKR_MECHANISM_INVALID;
    return P11WrapKey(session, slotId, pMechanism, hWrappingKey, hKey, pWrappedKey,
                      pulWrappedKeyLen);
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  P11TraceEnterObj();
  return P11Run("C_UnwrapKey", [&](P11FrameScope& frame) -> CK_RV {
    if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
    if (!P11IsInitialised()) return kNotInit;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    if (rv != CKR_OK) return rv;
    // Whatever the reason for the refusal, the caller gets this one code.
    if (P11MechAllowed(pMechanism) != CKR_OK) return CKR_MECHANISM_INVALID;
    // These arguments are judged after the session and the mechanism, so a call with a bad session
    // and a null phKey reports the session.
    if ((pTemplate == nullptr && ulAttributeCount != 0) || phKey == nullptr ||
        pWrappedKey == nullptr)
      return CKR_ARGUMENTS_BAD;
    // An oversized input has its own PKCS#11 code here, not the CKR_ARGUMENTS_BAD that
    // C_GenerateRandom gives for its length.
    if (P11LengthTooLong(ulWrappedKeyLen)) return CKR_WRAPPED_KEY_LEN_RANGE;
    return P11UnwrapKey(session, slotId, pMechanism, hUnwrappingKey, pTemplate, ulAttributeCount,
                        pWrappedKey, ulWrappedKeyLen, phKey);
  });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  P11TraceEnter(__FILE__, __LINE__, pMechanism);
  P11TraceEnterObj();
  return P11Run("C_DeriveKey", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return kNotInit;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = LockedSession(frame, hSession, &slotId, &session);
    if (rv != CKR_OK) return rv;
    // The null test stands first so that P11MechAllowed is not called without a mechanism. It
    // comes after the lock, so an unknown session is reported before a missing mechanism.
    if (pMechanism == nullptr || P11MechAllowed(pMechanism) != CKR_OK) return CKR_MECHANISM_INVALID;
    if (pTemplate == nullptr && ulAttributeCount != 0) return CKR_ARGUMENTS_BAD;
    // phKey is passed on without a check of its own, null included.
    return P11DeriveKey(session, slotId, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
  });
}

}  // extern "C"
