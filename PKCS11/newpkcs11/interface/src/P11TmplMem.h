// Wiping frees and value readers shared by the template, rule and DER units.
#ifndef P11_TMPL_MEM_H
#define P11_TMPL_MEM_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "P11Services.h"
#include "P11Der.h"
#include "P11Tmpl.h"

namespace p11 {

// The eight parts of an RSA private key in the order of RSAPrivateKey.
inline constexpr CK_ATTRIBUTE_TYPE kRsaPartTypes[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
static_assert(sizeof kRsaPartTypes / sizeof kRsaPartTypes[0] == P11_RSA_PARTS, "RSA parts");

// Buffers that may hold key material are wiped before they are freed.
inline void WipeBytes(void* p, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(p);
  while (n > 0) {
    u32 chunk = n > 0x40000000u ? 0x40000000u : static_cast<u32>(n);
    KvMemSafeClear(bytes, chunk);
    bytes += chunk;
    n -= chunk;
  }
}

inline void WipeFree(void* p, std::size_t n) {
  if (p == nullptr) return;
  WipeBytes(p, n);
  std::free(p);
}

inline void FreeAttributeData(void* element) { P11AttrFree(static_cast<P11Attribute*>(element)); }

// Fixed-size values are read only when their length is exact.
inline bool ReadUlong(const P11Attribute* a, CK_ULONG* value) {
  if (a == nullptr || a->ulValueLen != sizeof(CK_ULONG) || a->pValue == nullptr) return false;
  std::memcpy(value, a->pValue, sizeof(CK_ULONG));
  return true;
}
inline bool ReadBool(const P11Attribute* a, CK_BBOOL* value) {
  if (a == nullptr || a->ulValueLen != 1 || a->pValue == nullptr) return false;
  *value = *static_cast<const CK_BBOOL*>(a->pValue);
  return true;
}

// A new node into the template: null (allocation failed) is CKR_HOST_MEMORY,
// and a node the template could not take is freed.
inline CK_RV TakeInto(P11Template* tmpl, P11Attribute* a) {
  if (a == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = P11TmplUpdate(tmpl, a);
  if (rv != CKR_OK) P11AttrFree(a);
  return rv;
}

inline CK_RV PutBool(P11Template* tmpl, CK_ATTRIBUTE_TYPE type, CK_BBOOL value) {
  return TakeInto(tmpl, P11AttrNew(type, &value, sizeof value));
}

inline CK_ULONG Vendor(u32 word) { return P11VendorNumbers[P11_VENDOR_INDEX(word)]; }

inline bool SameValue(const void* a, CK_ULONG aLen, const void* b, CK_ULONG bLen) {
  if (aLen != bLen) return false;
  if (aLen == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::memcmp(a, b, aLen) == 0;
}

}  // namespace p11

#endif
