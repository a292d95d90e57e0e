// Wiping frees and value readers shared by the template, rule and DER units.
#ifndef P11_TMPL_MEM_H
#define P11_TMPL_MEM_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "P11Services.h"
#include "P11Tmpl.h"

namespace p11 {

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

inline CK_ULONG Vendor(u32 word) { return P11VendorNumbers[P11_VENDOR_INDEX(word)]; }

inline bool SameValue(const void* a, CK_ULONG aLen, const void* b, CK_ULONG bLen) {
  if (aLen != bLen) return false;
  if (aLen == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::memcmp(a, b, aLen) == 0;
}

}  // namespace p11

#endif
