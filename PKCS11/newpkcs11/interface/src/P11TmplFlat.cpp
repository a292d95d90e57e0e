// The flat image of a template: node after node, each a 24-byte header
// (type, a pointer field that means nothing in the image, length) and the
// value.
#include <cstring>

#include "P11TmplMem.h"

extern "C" {

CK_RV P11TmplFlatten(const P11Template* tmpl, CK_BYTE* image, CK_ULONG* pLen) {
  if (tmpl == nullptr || pLen == nullptr) return CKR_FUNCTION_FAILED;
  CK_ULONG size = P11TmplFlatSize(tmpl);
  if (image == nullptr) {
    *pLen = size;
    return CKR_OK;
  }
  if (*pLen < size) {
    *pLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_BYTE* at = image;
  for (P11List* node = tmpl->head; node != nullptr; node = node->next) {
    const auto* a = static_cast<const P11Attribute*>(node->data);
    const CK_ULONG zero = 0;
    std::memcpy(at, &a->type, 8);
    std::memcpy(at + 8, &zero, 8);
    std::memcpy(at + 16, &a->ulValueLen, 8);
    if (a->ulValueLen != 0) std::memcpy(at + P11_TMPL_RECORD_HEADER, a->pValue, a->ulValueLen);
    at += P11_TMPL_RECORD_HEADER + a->ulValueLen;
  }
  *pLen = size;
  return CKR_OK;
}

CK_RV P11TmplUnflatten(const CK_BYTE* image, CK_ULONG imageLen, CK_ULONG count,
                       P11Template** out) {
  if (out == nullptr || (image == nullptr && count != 0)) return CKR_FUNCTION_FAILED;
  *out = nullptr;
  P11Template* tmpl = P11TmplNew();
  if (tmpl == nullptr) return CKR_HOST_MEMORY;
  CK_ULONG offset = 0;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i) {
    CK_ULONG remaining = imageLen - offset;
    if (remaining < P11_TMPL_RECORD_HEADER) {
      rv = CKR_DATA_INVALID;
      break;
    }
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG len;
    std::memcpy(&type, image + offset, 8);
    std::memcpy(&len, image + offset + 16, 8);
    // Records of 64 KiB or more, and records that run past the image.
    if (len >= P11_TMPL_RECORD_LIMIT - P11_TMPL_RECORD_HEADER ||
        len > remaining - P11_TMPL_RECORD_HEADER) {
      rv = CKR_DATA_INVALID;
      break;
    }
    rv = p11::TakeInto(tmpl, P11AttrNew(type, image + offset + P11_TMPL_RECORD_HEADER, len));
    offset += P11_TMPL_RECORD_HEADER + len;
  }
  if (rv != CKR_OK) {
    P11TmplFree(tmpl);
    return rv;
  }
  *out = tmpl;
  return CKR_OK;
}

}  // extern "C"
