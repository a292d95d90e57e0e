// The common bodies of every initialising call: state check, key resolution
// and usage, the family's init callback, and the context created last so
// that a failed init leaves the bank idle.
#include "P11Mech.h"
#include "P11OpInternal.h"

namespace {

bool IsHashSign(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return true;
    default:
      return type == P11VendorNumber(P11VW_CKM_SM3_SM2);
  }
}

CK_RV InitDigest(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx,
                 const CK_MECHANISM* pMechanism) {
  P11DigestOps ops{};
  CK_RV rv = P11GetDigestOps(pMechanism->mechanism, &ops);
  if (rv != CKR_OK) return rv;
  rv = ops.init(slotId, pSession, ctx, pMechanism);
  if (rv != CKR_OK) return rv;
  rv = P11OpCtxCreate(ctx, 0, pMechanism, 0, P11_OP_DIGEST);
  if (rv != CKR_OK) P11DigestRelease(ctx);
  return rv;
}

// The print of a container key (a token object of a key class), taken
// under the init's lock of the slot; other keys get none.
CK_RV PrintKey(CK_SLOT_ID slotId, CK_OBJECT_HANDLE hKey, const P11KeyRef& key,
               P11KeyPrint* print) {
  *print = P11KeyPrint{};
  CK_ULONG cls = 0;
  if (!key.isCopy || !P11KeyUlong(key.obj, CKA_CLASS, &cls) ||
      (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY))
    return CKR_OK;
  const u32 rv = P11TokenKeyPrint(static_cast<u32>(slotId), static_cast<u32>(hKey), print);
  return rv != 0 && P11KeyNamesNothing(rv, false) ? CKR_KEY_HANDLE_INVALID : rv;
}

}  // namespace

P11KeyRef::~P11KeyRef() {
  if (obj != nullptr && isCopy) P11ObjFree(obj);
}

CK_RV P11KeyRef::Resolve(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, CK_OBJECT_HANDLE h) {
  // A key argument that names nothing is an invalid key handle (PKCS#11).
  const CK_RV rv = P11ObjResolve(static_cast<u32>(slotId), pSession, h, &obj, &isCopy);
  return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
}

CK_RV P11OpInitEx(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, CK_OBJECT_HANDLE hKey,
                  const CK_MECHANISM* pMechanism, u8 recover, u32 kind, P11UsageRule usage) {
  if (slotId == 0 || pSession == nullptr || pMechanism == nullptr || ctx == nullptr)
    return CKR_ARGUMENTS_BAD;
  const CK_RV rv = P11OpCheckState(ctx, P11_CALL_INIT, kind);
  if (rv != CKR_OK) return rv;
  switch (kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT:
      return P11OpInitWithKeyEx(slotId, pSession, ctx, hKey, pMechanism, kind, usage);
    case P11_OP_SIGN:
    case P11_OP_VERIFY:
      return P11OpInitSignVerify(slotId, pSession, ctx, hKey, pMechanism, recover, kind);
    case P11_OP_DIGEST:
      return InitDigest(slotId, pSession, static_cast<P11DigestCtx*>(ctx), pMechanism);
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV P11OpInit(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, CK_OBJECT_HANDLE hKey,
                const CK_MECHANISM* pMechanism, u8 recover, u32 kind) {
  return P11OpInitEx(slotId, pSession, ctx, hKey, pMechanism, recover, kind, P11_USAGE_OF_KIND);
}

CK_RV P11OpInitWithKey(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                       CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind) {
  return P11OpInitWithKeyEx(slotId, pSession, ctx, hKey, pMechanism, kind, P11_USAGE_OF_KIND);
}

CK_RV P11OpInitForWrap(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                       CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind) {
  return P11OpInitEx(slotId, pSession, ctx, hKey, pMechanism, 0, kind, P11_USAGE_BY_CALLER);
}

CK_RV P11OpInitWithKeyEx(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                         CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind,
                         P11UsageRule usage) {
  if (kind != P11_OP_ENCRYPT && kind != P11_OP_DECRYPT) return CKR_FUNCTION_FAILED;
  P11KeyRef key;
  CK_RV rv = key.Resolve(slotId, pSession, hKey);
  if (rv != CKR_OK) return rv;
  if (usage == P11_USAGE_OF_KIND) {
    rv = P11CheckKeyUsage(key.obj, kind);
    if (rv != CKR_OK) return rv;
  }
  P11MechOps ops{};
  rv = P11GetMechOps(pMechanism->mechanism, &ops);
  if (rv != CKR_OK) return rv;
  if (ops.init == nullptr) return CKR_MECHANISM_INVALID;
  P11KeyPrint print;
  rv = PrintKey(slotId, hKey, key, &print);
  if (rv != CKR_OK) return rv;
  rv = ops.init(slotId, pSession, ctx, key.obj, pMechanism, 0, kind);
  if (rv != CKR_OK) return rv;
  rv = P11OpCtxCreate(ctx, hKey, pMechanism, 0, kind);
  if (rv == CKR_OK) static_cast<P11CipherCtx*>(ctx)->keyPrint = print;
  return rv;
}

CK_RV P11OpInitSignVerify(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                          CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u8 recover,
                          u32 kind) {
  if (kind != P11_OP_SIGN && kind != P11_OP_VERIFY) return CKR_FUNCTION_FAILED;
  auto* c = static_cast<P11SignCtx*>(ctx);
  P11KeyRef key;
  CK_RV rv = key.Resolve(slotId, pSession, hKey);
  if (rv != CKR_OK) return rv;
  rv = P11CheckKeyUsage(key.obj, kind);
  if (rv != CKR_OK) return rv;
  P11KeyPrint print;
  rv = PrintKey(slotId, hKey, key, &print);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE type = pMechanism->mechanism;
  if (type == P11VendorNumber(P11VW_CKM_SM2_SIGN)) {
    rv = P11Sm2Init(slotId, pSession, ctx, key.obj, pMechanism, recover, kind);
  } else if (IsHashSign(type)) {
    CK_MECHANISM digest{};
    rv = P11HashSignInit(pMechanism, key.obj, &digest);
  } else if (type == CKM_RSA_PKCS || type == CKM_RSA_X_509) {
    rv = P11RsaInit(slotId, pSession, ctx, key.obj, pMechanism, recover, kind);
  } else if (P11IsHmacMech(type)) {
    rv = P11HmacInit(slotId, pSession, ctx, key.obj, pMechanism, recover, kind);
  } else if (type == CKM_SSL3_MD5_MAC || type == CKM_SSL3_SHA1_MAC) {
    CK_MECHANISM digest{};
    rv = P11MacDigestMech(type, nullptr, 0, &digest);
    if (rv == CKR_OK) rv = P11Ssl3MacCheck(pMechanism, key.obj);
    if (rv == CKR_OK) rv = P11OpInit(slotId, pSession, &c->state, 0, &digest, 0, P11_OP_DIGEST);
  } else {
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) return rv;
  rv = P11OpCtxCreate(ctx, hKey, pMechanism, recover, kind);
  if (rv == CKR_OK) {
    c->keyPrint = print;
  } else {
    // What the init started goes with the failed creation.
    if (P11IsHmacMech(type)) {
      c->mech = type;
      P11HmacRelease(c);
      c->mech = 0;
    } else if (type == CKM_SSL3_MD5_MAC || type == CKM_SSL3_SHA1_MAC) {
      P11OpCtxFree(&c->state, P11_OP_DIGEST);
    }
  }
  return rv;
}

CK_RV P11HashSignInit(const CK_MECHANISM* pMechanism, const P11Object* pKey,
                      CK_MECHANISM* pDigest) {
  if (pMechanism == nullptr || pDigest == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = P11MacDigestMech(pMechanism->mechanism, nullptr, 0, pDigest);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE type = pMechanism->mechanism;
  if (pMechanism->ulParameterLen != 0 && type != P11VendorNumber(P11VW_CKM_SM3_SM2) &&
      type != P11VendorNumber(P11VW_CKM_SM2_SIGN))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_ULONG cls = 0;
  if (!P11KeyUlong(pKey, CKA_CLASS, &cls) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
    return CKR_KEY_TYPE_INCONSISTENT;
  return CKR_OK;
}
