// Attribute nodes, and the value of a key taken out of its template for
// wrapping or put into a new template after unwrapping.
#include <cstdlib>
#include <cstring>

#include "P11Der.h"
#include "P11TmplMem.h"

using p11::ReadUlong;
using p11::Vendor;

namespace {

// The DER key is split into P11_RSA_PARTS attributes, which move into the template one by one. A
// part handed to TakeInto is not freed here, even when that call fails; the parts after the first
// failure are freed in the loop. Nothing is rolled back, so parts taken before the failure stay
// where they are.
CK_RV ImportRsaPrivate(P11Template* tmpl, const CK_BYTE* data, CK_ULONG len) {
  P11Attribute* parts[P11_RSA_PARTS];
  CK_RV rv = P11DerDecodeRsaPrivateKey(data, len, parts);
  if (rv != CKR_OK) return rv;
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    P11StripLeadingZeros(parts[i]);
    if (rv == CKR_OK) {
      rv = p11::TakeInto(tmpl, parts[i]);
    } else {
      P11AttrFree(parts[i]);
    }
  }
  return rv;
}

// The number of bytes a secret key of this subtype takes from the data, or
// the code that refuses it.
CK_RV SecretLength(const P11Template* tmpl, CK_ULONG sub, CK_ULONG dataLen, CK_ULONG* take,
                   bool* setValueLen) {
  P11Attribute* valueLenAttr = nullptr;
  CK_ULONG valueLen = 0;
  const bool hasValueLen = P11TmplFind(tmpl, CKA_VALUE_LEN, &valueLenAttr) == CK_TRUE;
  // A CKA_VALUE_LEN that cannot be read as a number is refused for every subtype, even for those
  // such as CKK_DES that make no use of it.
  if (hasValueLen && !ReadUlong(valueLenAttr, &valueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  *setValueLen = false;
  switch (sub) {
    case CKK_GENERIC_SECRET: case CKK_RC2: case CKK_RC4: case CKK_CAST: case CKK_CAST3:
    case CKK_CAST5: case CKK_RC5:
      // A length of zero counts as no length. With 20 bytes of data, a CKA_VALUE_LEN of 16 takes
      // 16 bytes and needs no new attribute; an absent or zero length takes all 20 and has
      // ImportSecret store 20.
      if (hasValueLen && valueLen != 0) {
        if (valueLen > dataLen) return CKR_ATTRIBUTE_VALUE_INVALID;
        *take = valueLen;
      } else {
        *take = dataLen;
      }
      *setValueLen = !(hasValueLen && valueLen == *take);
      return CKR_OK;
    case CKK_DES: case CKK_CDMF:
      *take = 8;
      return CKR_OK;
    case CKK_DES3:
      *take = 24;
      return CKR_OK;
    case CKK_AES:
      // The data may be longer than the key, so the length has to come from the template and is
      // not inferred from dataLen. ImportSecret then checks that the data holds that many bytes.
      if (!hasValueLen) return CKR_TEMPLATE_INCOMPLETE;
      if (valueLen != 16 && valueLen != 24 && valueLen != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
      *take = valueLen;
      return CKR_OK;
    default:
      break;
  }
  if (sub == Vendor(P11_VENDOR_WORD_CKK_VENDOR16) || sub == Vendor(P11_VENDOR_WORD_CKK_VENDOR32)) {
    *take = sub == Vendor(P11_VENDOR_WORD_CKK_VENDOR16) ? 16 : 32;
    if (hasValueLen && valueLen != *take) return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
  }
  return CKR_WRAPPED_KEY_INVALID;
}

CK_RV ImportSecret(P11Template* tmpl, CK_ULONG sub, const CK_BYTE* data, CK_ULONG len,
                   CK_BBOOL fromEnd) {
  CK_ULONG take = 0;
  bool setValueLen = false;
  CK_RV rv = SecretLength(tmpl, sub, len, &take, &setValueLen);
  if (rv != CKR_OK) return rv;
  // This has to come before the pointer arithmetic below: the lengths are unsigned, so len - take
  // would wrap round if the data were shorter than the key.
  if (len < take || (take != 0 && data == nullptr)) return CKR_WRAPPED_KEY_INVALID;
  // With fromEnd the key is the tail of the data: a 24-byte CKK_DES3 key in 128 bytes is read from
  // offset 104, and the bytes before it are ignored.
  const CK_BYTE* from = fromEnd ? data + (len - take) : data;
  if ((rv = p11::TakeInto(tmpl, P11AttrNew(CKA_VALUE, from, take))) != CKR_OK) return rv;
  if (setValueLen) rv = p11::TakeInto(tmpl, P11AttrNew(CKA_VALUE_LEN, &take, sizeof take));
  return rv;
}

// The flags of an unwrapped key. CKA_SENSITIVE false and CKA_EXTRACTABLE
// true are defaults: the caller's own values win.
CK_RV PutUnwrappedFlags(P11Template* tmpl) {
  struct Flag {
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL value;
    bool onlyWhenAbsent;
  };
  static const Flag kFlags[] = {{CKA_LOCAL, CK_FALSE, false},
                                {CKA_ALWAYS_SENSITIVE, CK_FALSE, false},
                                {CKA_SENSITIVE, CK_FALSE, true},
                                {CKA_EXTRACTABLE, CK_TRUE, true},
                                {CKA_NEVER_EXTRACTABLE, CK_FALSE, false}};
  for (const Flag& f : kFlags) {
    if (f.onlyWhenAbsent && P11TmplFind(tmpl, f.type, nullptr)) continue;
    CK_RV rv = p11::PutBool(tmpl, f.type, f.value);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

}  // namespace

extern "C" {

// Header and value share one allocation, the value directly after the struct, so a single free
// releases both. An empty value has a null pValue. The result is null for a length without a
// value, for a size that would overflow and when memory runs out.
P11Attribute* P11AttrNew(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  if (len != 0 && value == nullptr) return nullptr;
  if (len > SIZE_MAX - sizeof(P11Attribute)) return nullptr;
  auto* a = static_cast<P11Attribute*>(std::malloc(sizeof(P11Attribute) + len));
  if (a == nullptr) return nullptr;
  a->type = type;
  a->ulValueLen = len;
  a->pValue = len != 0 ? static_cast<void*>(a + 1) : nullptr;
  if (len != 0) std::memcpy(a + 1, value, len);
  return a;
}

void P11AttrFree(P11Attribute* attribute) {
  if (attribute == nullptr) return;
  // The size to wipe is worked out from ulValueLen, so code that shortens a value must clear the
  // bytes it cuts off itself, as P11StripLeadingZeros does.
  p11::WipeFree(attribute, sizeof(P11Attribute) + attribute->ulValueLen);
}

void P11StripLeadingZeros(P11Attribute* attribute) {
  if (attribute == nullptr || attribute->pValue == nullptr) return;
  auto* bytes = static_cast<CK_BYTE*>(attribute->pValue);
  CK_ULONG zeros = 0;
  while (zeros < attribute->ulValueLen && bytes[zeros] == 0) ++zeros;
  if (zeros == 0) return;
  // For 00 00 01 02, zeros and kept are both 2: 01 02 moves to the front and the two stale bytes
  // behind it are wiped. The block is not reallocated.
  CK_ULONG kept = attribute->ulValueLen - zeros;
  std::memmove(bytes, bytes + zeros, kept);
  p11::WipeBytes(bytes + kept, zeros);
  attribute->ulValueLen = kept;
  if (kept == 0) attribute->pValue = nullptr;
}

CK_RV P11KeyValueExport(const P11Template* tmpl, CK_BYTE** pValue, CK_ULONG* pLen) {
  if (pValue == nullptr || pLen == nullptr) return CKR_FUNCTION_FAILED;
  CK_ULONG cls = 0, sub = 0;
  if (!P11TmplGetClass(tmpl, &cls, &sub)) return CKR_KEY_NOT_WRAPPABLE;
  if (cls == CKO_PRIVATE_KEY) {
    if (sub != CKK_RSA) return CKR_KEY_NOT_WRAPPABLE;
    // A token key's parts stay on the token: whatever its CKA_EXTRACTABLE
    // says, it cannot be wrapped here.
    P11Attribute* parts[P11_RSA_PARTS];
    // The parts are the template's own attributes, only borrowed for the encoder and not freed
    // here. A single missing part makes the key unwrappable.
    for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
      if (!P11TmplFind(tmpl, p11::kRsaPartTypes[i], &parts[i])) return CKR_KEY_NOT_WRAPPABLE;
    }
    return P11DerEncodeRsaPrivateKey(CK_FALSE, pValue, pLen, parts);
  }
  if (cls != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
  const bool wrappable = sub == CKK_GENERIC_SECRET || sub == CKK_DES || sub == CKK_DES3 ||
                         sub == CKK_CDMF || sub == CKK_AES ||
                         sub == Vendor(P11_VENDOR_WORD_CKK_VENDOR16) ||
                         sub == Vendor(P11_VENDOR_WORD_CKK_VENDOR32);
  P11Attribute* value = nullptr;
  if (!wrappable || !P11TmplFind(tmpl, CKA_VALUE, &value)) return CKR_KEY_NOT_WRAPPABLE;
  // A zero-length value still gets a buffer of its own, so the caller frees
  // whatever it receives.
  auto* copy = static_cast<CK_BYTE*>(std::malloc(value->ulValueLen != 0 ? value->ulValueLen : 1));
  if (copy == nullptr) return CKR_HOST_MEMORY;
  if (value->ulValueLen != 0) std::memcpy(copy, value->pValue, value->ulValueLen);
  *pValue = copy;
  *pLen = value->ulValueLen;
  return CKR_OK;
}

CK_RV P11KeyValueImport(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                        const CK_BYTE* data, CK_ULONG len, CK_BBOOL fromEnd) {
  if (tmpl == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (objectClass == CKO_PRIVATE_KEY) {
    if (subtype != CKK_RSA) return CKR_WRAPPED_KEY_INVALID;
    rv = ImportRsaPrivate(tmpl, data, len);
  } else if (objectClass == CKO_SECRET_KEY) {
    rv = ImportSecret(tmpl, subtype, data, len, fromEnd);
  } else {
    return CKR_WRAPPED_KEY_INVALID;
  }
  // The flags go in only once the key value has been stored. After a failure at either stage the
  // template may be partly filled.
  return rv != CKR_OK ? rv : PutUnwrappedFlags(tmpl);
}

}  // extern "C"
