// Shared by the operation bodies of this folder.
#ifndef P11_OP_INTERNAL_H
#define P11_OP_INTERNAL_H

#include "P11Mech.h"

// Whether an init checks the usage attribute that its kind needs.
enum P11UsageRule { P11_USAGE_OF_KIND, P11_USAGE_BY_CALLER };

CK_RV P11OpInitEx(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, CK_OBJECT_HANDLE hKey,
                  const CK_MECHANISM* pMechanism, u8 recover, u32 kind, P11UsageRule usage);
CK_RV P11OpInitWithKeyEx(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                         CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind,
                         P11UsageRule usage);

// Hands a buffer with a CK_ULONG length to a consumer of 32-bit lengths (the
// crypto library, the token layer) one chunk of at most 1 GiB at a time; the
// first failure stops it and is the result.
template <typename Byte, typename Consume>
CK_RV P11ForEachChunk(Byte* p, CK_ULONG len, Consume&& consume) {
  constexpr CK_ULONG kChunk = 0x40000000u;
  while (len > 0) {
    const u32 n = static_cast<u32>(len > kChunk ? kChunk : len);
    const CK_RV rv = consume(p, n);
    if (rv != CKR_OK) return rv;
    p += n;
    len -= n;
  }
  return CKR_OK;
}

// A resolved key object for one call: a token object's copy is freed at the
// end of the call, a session object stays with its session. A private token
// object answers CKR_USER_NOT_LOGGED_IN outside a user state.
struct P11KeyRef {
  P11Object* obj = nullptr;
  bool isCopy = false;
  P11KeyRef() = default;
  P11KeyRef(const P11KeyRef&) = delete;
  P11KeyRef& operator=(const P11KeyRef&) = delete;
  ~P11KeyRef();
  CK_RV Resolve(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, CK_OBJECT_HANDLE h);
};

#endif
