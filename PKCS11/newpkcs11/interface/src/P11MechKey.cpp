// Key attributes as the mechanisms read them, and the usage rule of each
// operation kind.
#include <cstring>

#include "P11Mech.h"

int P11KeyAttr(const P11Object* pKey, CK_ATTRIBUTE_TYPE type, const u8** ppValue,
               CK_ULONG* pulLen) {
  if (pKey == nullptr) return 0;
  P11Attribute* node = nullptr;
  if (!P11TmplFind(pKey->tmpl, type, &node) || node == nullptr) return 0;
  *ppValue = static_cast<const u8*>(node->pValue);
  *pulLen = node->pValue == nullptr ? 0 : node->ulValueLen;
  return 1;
}

int P11KeyUlong(const P11Object* pKey, CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue) {
  const u8* p = nullptr;
  CK_ULONG len = 0;
  if (!P11KeyAttr(pKey, type, &p, &len) || len != sizeof(CK_ULONG)) return 0;
  std::memcpy(pValue, p, sizeof(CK_ULONG));
  return 1;
}

namespace {

// A boolean is its first value byte; an absent or empty one is false.
bool KeyBool(const P11Object* pKey, CK_ATTRIBUTE_TYPE type) {
  const u8* p = nullptr;
  CK_ULONG len = 0;
  return P11KeyAttr(pKey, type, &p, &len) && len > 0 && p[0] != 0;
}

}  // namespace

CK_RV P11CheckKeyUsage(const P11Object* pKey, u32 kind) {
  bool allowed = false;
  switch (kind) {
    case P11_OP_ENCRYPT:
      allowed = KeyBool(pKey, CKA_ENCRYPT);
      break;
    case P11_OP_DECRYPT:
      allowed = KeyBool(pKey, CKA_DECRYPT);
      break;
    case P11_OP_SIGN:
      allowed = KeyBool(pKey, CKA_SIGN) || KeyBool(pKey, CKA_SIGN_RECOVER);
      break;
    case P11_OP_VERIFY:
      // Verify-recover too: CKA_VERIFY_RECOVER is not consulted.
      allowed = KeyBool(pKey, CKA_VERIFY);
      break;
    default:
      allowed = true;
      break;
  }
  return allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}
