// Operation contexts: the three shapes of the session's banks, their state
// machine, creation with the default chaining values, and release.
#include <cstdlib>
#include <cstring>

#include <new>

#include "KvCore.h"
#include "P11Asym.h"
#include "P11Mech.h"
#include "P11Session.h"

namespace {

// Size of the zeroed chaining-value buffer of a CBC mechanism given no
// parameter.
constexpr CK_ULONG kDefaultIvBuffer = 64;

// The two state bytes copied out of whichever context shape the kind selects, so that the state
// checks need not know the shape.
struct Flags {
  u8 active;
  u8 updated;
};

// Gate for the casts below: the switches in FlagsOf, P11OpCtxCreate and P11OpCtxFree treat
// whatever is not a cipher or sign kind as a digest, so an unknown kind must be turned away first.
bool KnownKind(u32 kind) {
  return kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT || kind == P11_OP_SIGN ||
         kind == P11_OP_VERIFY || kind == P11_OP_DIGEST;
}

// Reads the flags through the shape that belongs to the kind. The context must not be null, and
// the kind must be the one it was started with, since nothing in the memory is checked against it.
Flags FlagsOf(const void* ctx, u32 kind) {
  switch (kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT: {
      const auto* c = static_cast<const P11CipherCtx*>(ctx);
      return {c->active, c->updated};
    }
    case P11_OP_SIGN:
    case P11_OP_VERIFY: {
      const auto* c = static_cast<const P11SignCtx*>(ctx);
      return {c->active, c->updated};
    }
    default: {
      const auto* c = static_cast<const P11DigestCtx*>(ctx);
      return {c->active, c->updated};
    }
  }
}

// The chaining value of a CBC mechanism that came without a parameter: the
// buffer's zero bytes and the length stored (0 for the padding variants,
// which keep the zeroed buffer all the same).
bool DefaultIv(CK_MECHANISM_TYPE type, CK_ULONG* pStoredLen) {
  switch (type) {
    case CKM_DES_CBC:
    case CKM_DES3_CBC:
      *pStoredLen = 8;
      return true;
    case CKM_AES_CBC:
      *pStoredLen = 16;
      return true;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_AES_CBC_PAD:
      *pStoredLen = 0;
      return true;
    default:
      return false;
  }
}

// Takes both fields by reference and clears them, so a second release finds a null pointer and
// does nothing. The pointer decides, not the length: a padding variant without a parameter holds a
// 64-byte buffer under length 0, which still has to be freed.
void FreeParam(u8*& pParam, u64& paramLen) {
  if (pParam != nullptr) {
    // Parameters may carry chaining values: wiped before they go.
    KvMemSafeClear(pParam, static_cast<u32>(paramLen));
    std::free(pParam);
  }
  pParam = nullptr;
  paramLen = 0;
}

// The words every shape shares: running, single-part, with its parameter.
template <typename Ctx>
void Start(Ctx* c, CK_MECHANISM_TYPE mech, u8* pParam, CK_ULONG paramLen) {
  // The old pParam is overwritten, not freed, so a context that still owns one must go through
  // P11OpCtxFree first.
  c->mech = mech;
  c->pParam = pParam;
  c->paramLen = paramLen;
  c->updated = 0;
  c->active = 1;
}

}  // namespace

// After an init (active 1, updated 0) one-shot, update and final calls all pass. Once updated is
// 1, a one-shot call gets CKR_OPERATION_ACTIVE while further updates and the final still pass.
CK_RV P11OpCheckState(const void* ctx, u32 callKind, u32 kind) {
  if (!KnownKind(kind)) return CKR_MECHANISM_INVALID;
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  const Flags f = FlagsOf(ctx, kind);
  switch (callKind) {
    case P11_CALL_INIT:
      return f.active ? CKR_OPERATION_ACTIVE : CKR_OK;
    case P11_CALL_ONESHOT:
      if (!f.active) return CKR_OPERATION_NOT_INITIALIZED;
      return f.updated ? CKR_OPERATION_ACTIVE : CKR_OK;
    // Update, final and recover calls ask only for a running operation, so a final with no update
    // before it is accepted here.
    default:
      return f.active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
  }
}

u8 P11OpCtxActive(const void* ctx, u32 kind) {
  if (ctx == nullptr || !KnownKind(kind)) return 0;
  return FlagsOf(ctx, kind).active;
}

// Unlike its neighbours this does not test for null: a known kind needs a real context.
void P11OpCtxSetUpdated(void* ctx, u32 kind) {
  switch (kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT:
      static_cast<P11CipherCtx*>(ctx)->updated = 1;
      break;
    case P11_OP_SIGN:
    case P11_OP_VERIFY:
      static_cast<P11SignCtx*>(ctx)->updated = 1;
      break;
    case P11_OP_DIGEST:
      static_cast<P11DigestCtx*>(ctx)->updated = 1;
      break;
    default:
      break;
  }
}

// Builds the parameter copy first and touches the context only after the last failure return, so a
// failed call leaves the context as it was. The copy belongs to the context until P11OpCtxFree.
CK_RV P11OpCtxCreate(void* ctx, CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism,
                     u8 /*recover*/, u32 kind) {
  if (!KnownKind(kind)) return CKR_MECHANISM_INVALID;
  if (ctx == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  u8* pParam = nullptr;
  CK_ULONG paramLen = pMechanism->ulParameterLen;
  CK_ULONG defaultLen = 0;
  if (paramLen > 0) {
    if (pMechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    pParam = static_cast<u8*>(std::malloc(paramLen));
    if (pParam == nullptr) return CKR_HOST_MEMORY;
    std::memcpy(pParam, pMechanism->pParameter, paramLen);
  } else if ((kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT) &&
             DefaultIv(pMechanism->mechanism, &defaultLen)) {
    // For CKM_AES_CBC without a parameter this gives 64 zero bytes and a stored length of 16; for
    // CKM_AES_CBC_PAD the same buffer with length 0.
    pParam = static_cast<u8*>(std::calloc(1, kDefaultIvBuffer));
    if (pParam == nullptr) return CKR_HOST_MEMORY;
    paramLen = defaultLen;
  }
  switch (kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT:
      static_cast<P11CipherCtx*>(ctx)->key = hKey;
      Start(static_cast<P11CipherCtx*>(ctx), pMechanism->mechanism, pParam, paramLen);
      break;
    case P11_OP_SIGN:
    case P11_OP_VERIFY:
      static_cast<P11SignCtx*>(ctx)->key = hKey;
      Start(static_cast<P11SignCtx*>(ctx), pMechanism->mechanism, pParam, paramLen);
      break;
    // Only the digest kind gets here, and it has no key, so hKey is ignored.
    default:
      Start(static_cast<P11DigestCtx*>(ctx), pMechanism->mechanism, pParam, paramLen);
      break;
  }
  return CKR_OK;
}

// Releases what the context owns and resets it to idle, but keeps its memory, so the same bank can
// serve the next init.
CK_RV P11OpCtxFree(void* ctx, u32 kind) {
  if (!KnownKind(kind)) return CKR_MECHANISM_INVALID;
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  switch (kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT: {
      auto* c = static_cast<P11CipherCtx*>(ctx);
      FreeParam(c->pParam, c->paramLen);
      c->key = 0;
      // P11OpCtxCreate does not reset the print, so one left here would be checked against the
      // next operation's key.
      c->keyPrint = P11KeyPrint{};
      c->mech = 0;
      c->updated = 0;
      c->active = 0;
      KvMemSafeClear(c->symPending, sizeof c->symPending);
      c->symPendingLen = 0;
      P11Sm2DropPending(c);
      break;
    }
    case P11_OP_SIGN:
    case P11_OP_VERIFY: {
      auto* c = static_cast<P11SignCtx*>(ctx);
      if (c->tokenHash != 0) {
        P11TokenHashRelease(static_cast<u32>(c->tokenHash));
        c->tokenHash = 0;
      }
      FreeParam(c->pParam, c->paramLen);
      // This test and the SSL3 one below read the mechanism, so both must run before it is zeroed.
      if (P11IsHmacMech(c->mech)) P11HmacRelease(c);
      // An SSL3 MAC ended before its final still holds its embedded digest.
      if (c->mech == CKM_SSL3_MD5_MAC || c->mech == CKM_SSL3_SHA1_MAC)
        P11OpCtxFree(&c->state, P11_OP_DIGEST);
      c->key = 0;
      c->keyPrint = P11KeyPrint{};
      c->mech = 0;
      c->updated = 0;
      c->active = 0;
      break;
    }
    default: {
      auto* c = static_cast<P11DigestCtx*>(ctx);
      FreeParam(c->pParam, c->paramLen);
      P11DigestRelease(c);
      c->mech = 0;
      c->updated = 0;
      c->active = 0;
      break;
    }
  }
  return CKR_OK;
}

// Creates a bank's context on first use. Null means a missing session, a bank out of range or no
// memory.
P11OpCtx* P11SessionCtx(BlkP11SessionTag* pSession, u32 bank) {
  if (pSession == nullptr || bank >= P11_SESSION_CONTEXTS) return nullptr;
  if (pSession->apCtx[bank] == nullptr) {
    auto* ctx = new (std::nothrow) P11OpCtx;
    if (ctx == nullptr) return nullptr;
    // Zeroed memory reads as inactive in each shape and holds no pointers to release.
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    pSession->apCtx[bank] = ctx;
  }
  return pSession->apCtx[bank];
}

// Takes the pointer by value: the caller must clear its own copy, such as the session's bank
// entry.
void P11OpCtxFree(u32 kind, P11OpCtx* ctx) {
  if (ctx == nullptr) return;
  P11OpCtxFree(static_cast<void*>(ctx), kind);
  delete ctx;
}

CK_RV P11MacCheck(const u8* pMac, CK_ULONG ulMac, const u8* pSig, CK_ULONG ulSig) {
  if (ulMac != ulSig || pSig == nullptr) return CKR_SIGNATURE_LEN_RANGE;
  // Every byte is read whatever the first difference.
  volatile u8 diff = 0;
  // Differences are gathered with OR, so a later equal byte cannot undo one: 0x5A against 0x5B
  // sets bit 0, and it stays set to the end.
  for (CK_ULONG i = 0; i < ulMac; ++i) diff = static_cast<u8>(diff | (pMac[i] ^ pSig[i]));
  return diff == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}
