// Key management: secret keys from the token's random numbers (stored by the
// object manager), key pairs generated on the token in a container, wrapping
// with the cipher families in the session's encrypt bank, unwrapping onto
// the token (an enveloped private key into a container) or in software.
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "KvCore.h"
#include "P11Asym.h"
#include "P11Cnt.h"
#include "P11Der.h"
#include "P11OpInternal.h"
#include "P11Store.h"
#include "P11TokenKeys.h"
#include "XSlot.h"

namespace {

// Upper bound in bytes for a secret whose length comes from the caller's CKA_VALUE_LEN. It also
// bounds the heap buffer taken for the value and keeps the length well inside the u32 that
// P11TokenRandom is given.
constexpr CK_ULONG kValueMax = 256;
// Room for the PrivateKeyInfo of a 4096-bit key.
constexpr CK_ULONG kUnwrapBuffer = 4096;
constexpr u32 kKeyIdCapacity = 100;

// A heap buffer of secret bytes, wiped before it goes.
class Secret {
 public:
  // The vector gets its full size here and this class never grows it, so no reallocation can leave
  // an older copy of the bytes behind unwiped.
  explicit Secret(size_t n) : bytes_(n, 0) {}
  ~Secret() { KvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size())); }
  // Copying is deleted so that passing a Secret by value cannot duplicate the bytes into a second
  // buffer.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  u8* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<u8> bytes_;
};

// An object of the object manager owned by the caller until stored.
struct ObjHolder {
  P11Object* obj = nullptr;
  // Runs on every way out, so the early returns in the callers need no clean-up. Setting obj to
  // null hands the object over; the destructor then calls P11ObjFree with null, as it also does
  // when creation failed before obj was set.
  ~ObjHolder() { P11ObjFree(obj); }
};

// Reads a CK_ULONG attribute from the caller's raw array. The first entry of the type decides: if
// it has a null pointer or a wrong size the result is false, the same as for an absent one, and
// later duplicates are not looked at. On false, *v keeps its old value, so callers set it
// beforehand or test the result.
bool ArrayUlong(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* v) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (array[i].type != type) continue;
    if (array[i].pValue == nullptr || array[i].ulValueLen != sizeof(CK_ULONG)) return false;
    // Copied bytewise because the caller's pointer need not be aligned for a CK_ULONG.
    std::memcpy(v, array[i].pValue, sizeof *v);
    return true;
  }
  return false;
}

// Builds a new attribute node and puts it in the template. The node belongs to the template once
// P11TmplUpdate succeeds; after a refusal it is still ours and is freed here.
CK_RV SetAttr(P11Template* tmpl, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  P11Attribute* node = P11AttrNew(type, value, len);
  if (node == nullptr) return CKR_HOST_MEMORY;
  const CK_RV rv = P11TmplUpdate(tmpl, node);
  if (rv != CKR_OK) P11AttrFree(node);
  return rv;
}

// A non-empty value of the attribute, else null.
const P11Attribute* NonEmpty(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  P11Attribute* a = nullptr;
  if (!P11TmplFind(tmpl, type, &a) || a->ulValueLen == 0 || a->pValue == nullptr) return nullptr;
  return a;
}

// The SM2 key type is a vendor number read from the table at each call, so it cannot serve as a
// case label or a compile-time constant.
CK_KEY_TYPE Sm2KeyType() { return P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_SM2)]; }

struct SecretGen {
  CK_KEY_TYPE keyType;
  CK_ULONG fixedLen;  // 0: from CKA_VALUE_LEN
};

// Maps a generation mechanism to its key type and value length, for example CKM_DES3_KEY_GEN to
// CKK_DES3 and 24 bytes. A length of 0 sends SecretLength to the template. *g is written only when
// the mechanism is known.
CK_RV SecretGenOf(CK_MECHANISM_TYPE mech, SecretGen* g) {
  switch (mech) {
    case CKM_DES_KEY_GEN: *g = {CKK_DES, 8}; return CKR_OK;
    case CKM_DES2_KEY_GEN: *g = {CKK_DES2, 16}; return CKR_OK;
    case CKM_DES3_KEY_GEN: *g = {CKK_DES3, 24}; return CKR_OK;
    case CKM_AES_KEY_GEN: *g = {CKK_AES, 0}; return CKR_OK;
    case CKM_GENERIC_SECRET_KEY_GEN: *g = {CKK_GENERIC_SECRET, 0}; return CKR_OK;
    case CKM_SSL3_PRE_MASTER_KEY_GEN: *g = {CKK_GENERIC_SECRET, 48}; return CKR_OK;
    default: break;
  }
  // The vendor mechanisms are compared after the switch because their numbers come from a table at
  // run time and cannot be case labels.
  if (mech == P11VendorNumber(P11VW_CKM_VENDOR16_KEY_GEN)) {
    *g = {P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_VENDOR16)], 16};
    return CKR_OK;
  }
  if (mech == P11VendorNumber(P11VW_CKM_VENDOR32_KEY_GEN)) {
    *g = {P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_VENDOR32)], 32};
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// The value length of a generated secret (checked before any buffer fills).
CK_RV SecretLength(CK_MECHANISM_TYPE mech, const SecretGen& g, const P11Template* tmpl,
                   CK_ULONG* pLen) {
  // A fixed length wins without a look at the template, so a CKA_VALUE_LEN given for a DES key has
  // no say in the size generated.
  if (g.fixedLen != 0) {
    *pLen = g.fixedLen;
    return CKR_OK;
  }
  P11Attribute* a = nullptr;
  CK_ULONG len = 0;
  if (!P11TmplFind(tmpl, CKA_VALUE_LEN, &a) || a->ulValueLen != sizeof len || a->pValue == nullptr)
    return CKR_TEMPLATE_INCOMPLETE;
  std::memcpy(&len, a->pValue, sizeof len);
  // AES takes exactly 16, 24 or 32 bytes, so 20 gives CKR_ATTRIBUTE_VALUE_INVALID. A generic
  // secret takes 1 to 256: 0 counts as a missing length, 256 passes and 257 gives
  // CKR_KEY_SIZE_RANGE.
  if (mech == CKM_AES_KEY_GEN) {
    if (len != 16 && len != 24 && len != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
  } else if (len == 0) {
    return CKR_TEMPLATE_INCOMPLETE;
  } else if (len > kValueMax) {
    return CKR_KEY_SIZE_RANGE;
  }
  *pLen = len;
  return CKR_OK;
}

// The fixed booleans of a generated pair.
CK_RV ApplyPairBooleans(P11Template* tmpl, bool privateKey) {
  // With force set, the value replaces whatever the caller's template said; without it, the value
  // only fills a gap. A private template asking for CKA_EXTRACTABLE true therefore ends with
  // false, while CKA_UNWRAP false in it is kept.
  struct Rule {
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL value;
    CK_BBOOL force;
  };
  static const Rule kPublic[] = {{CKA_LOCAL, CK_TRUE, CK_TRUE},
                                 {CKA_TOKEN, CK_TRUE, CK_TRUE},
                                 {CKA_SENSITIVE, CK_TRUE, CK_FALSE},
                                 {CKA_WRAP, CK_TRUE, CK_FALSE},
                                 {CKA_EXTRACTABLE, CK_FALSE, CK_FALSE}};
  static const Rule kPrivate[] = {{CKA_LOCAL, CK_TRUE, CK_TRUE},
                                  {CKA_TOKEN, CK_TRUE, CK_TRUE},
                                  {CKA_PRIVATE, CK_TRUE, CK_TRUE},
                                  {CKA_SENSITIVE, CK_TRUE, CK_TRUE},
                                  {CKA_EXTRACTABLE, CK_FALSE, CK_TRUE},
                                  {CKA_UNWRAP, CK_TRUE, CK_FALSE}};
  const Rule* rules = privateKey ? kPrivate : kPublic;
  const size_t count = privateKey ? std::size(kPrivate) : std::size(kPublic);
  for (size_t i = 0; i < count; ++i) {
    // The first failure stops the loop and leaves the earlier rules applied. The caller then drops
    // the whole object, so a half-treated template is not used.
    const CK_RV rv = P11TmplSetBoolDefault(tmpl, rules[i].type, rules[i].value, rules[i].force);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Label and ID shared by both halves: a non-empty one of the public template
// first, else the private one's, else the fallback.
CK_RV ShareAttr(P11Template* pub, P11Template* priv, CK_ATTRIBUTE_TYPE type,
                const std::string& fallback) {
  const P11Attribute* p = NonEmpty(pub, type);
  const P11Attribute* q = NonEmpty(priv, type);
  // When both halves carry a value, each keeps its own, even if the two differ. Copying happens
  // only towards a half that has none.
  if (p != nullptr && q != nullptr) return CKR_OK;
  if (p != nullptr) return SetAttr(priv, type, p->pValue, p->ulValueLen);
  if (q != nullptr) return SetAttr(pub, type, q->pValue, q->ulValueLen);
  // Neither half has a value, so both get the same fallback and the pair can still be matched by
  // this attribute.
  CK_RV rv = SetAttr(pub, type, fallback.data(), fallback.size());
  if (rv == CKR_OK) rv = SetAttr(priv, type, fallback.data(), fallback.size());
  return rv;
}

// Takes the attribute's bytes by length, not up to a terminator, since attribute values are not
// zero-terminated. An absent or empty attribute gives an empty string.
std::string AttrText(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  const P11Attribute* a = NonEmpty(tmpl, type);
  return a == nullptr ? std::string()
                      : std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

// Tells which key classes a mechanism may wrap. An encoded private key can have any length, so
// among the block ciphers only the padding modes take one; the RSA mechanisms and the unpadded
// modes are limited to secret keys.
bool WrapAllowed(CK_MECHANISM_TYPE mech, CK_ULONG cls) {
  switch (mech) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES3_ECB:
    case CKM_DES3_CBC: case CKM_AES_ECB: case CKM_AES_CBC:
      return cls == CKO_SECRET_KEY;
    case CKM_DES_CBC_PAD: case CKM_DES3_CBC_PAD: case CKM_AES_CBC_PAD:
      return cls == CKO_SECRET_KEY || cls == CKO_PRIVATE_KEY;
    default:
      return false;
  }
}

// The nine block-cipher mechanisms that the software road accepts for both secret and private
// keys. A mechanism added to WrapAllowed needs an entry here too if its output is to be unwrapped
// again.
bool IsBlockUnwrap(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES3_ECB: case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD:
      return true;
    default:
      return false;
  }
}

// N is deduced from the array, so the whole prefix is compared. The length test comes first and
// keeps memcmp from reading past a shorter input.
template <size_t N>
bool BeginsWith(const CK_BYTE* p, CK_ULONG len, const u8 (&prefix)[N]) {
  return len >= N && std::memcmp(p, prefix, N) == 0;
}

// A resolved key and its usage boolean.
CK_RV KeyWithFlag(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, CK_OBJECT_HANDLE h,
                  CK_ATTRIBUTE_TYPE flag, P11KeyRef* key) {
  // The resolved key stays in the caller's P11KeyRef. A bad handle comes back as the general
  // CKR_KEY_HANDLE_INVALID, which the wrap and unwrap exports turn into the code for their own key
  // role.
  const CK_RV rv = key->Resolve(slotId, pSession, h);
  if (rv != CKR_OK) return rv;
  return P11ObjGetBool(key->obj, flag) ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// The token layer appends the key's public values to the attribute file of
// a private key it made or imported: the class defaults' empty ones go, so
// that the appended ones are found.
void DropEmptyPublicValues(P11Template* tmpl) {
  // Only empty values are removed; one that the caller filled in stays. This has to run before
  // P11BlobFromTemplate, because the blob is what reaches the token.
  for (CK_ATTRIBUTE_TYPE type :
       {static_cast<CK_ATTRIBUTE_TYPE>(CKA_MODULUS), static_cast<CK_ATTRIBUTE_TYPE>(CKA_PUBLIC_EXPONENT),
        P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_X)],
        P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_Y)]}) {
    P11Attribute* a = nullptr;
    if (P11TmplFind(tmpl, type, &a) && a->ulValueLen == 0) P11TmplRemoveType(tmpl, type);
  }
}

// The software road of unwrapping: the wrapped value deciphered in the
// session's decrypt bank, the key object built here.
CK_RV UnwrapInSoftware(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                       CK_OBJECT_HANDLE hUnwrap, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                       CK_BYTE* pWrapped, CK_ULONG ulWrapped, CK_OBJECT_HANDLE* phKey) {
  CK_ULONG cls = 0;
  // The class cannot be worked out from the wrapped bytes, so the template must name it.
  if (ulCount == 0 || !ArrayUlong(pTemplate, ulCount, CKA_CLASS, &cls))
    return CKR_TEMPLATE_INCOMPLETE;
  CK_ULONG keyType = 0;
  const bool typed = ArrayUlong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType);
  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  // With a key type given, a block cipher may unwrap any class and RSA only a secret key. Without
  // one, only a private key can go on, as its type is read from the deciphered PrivateKeyInfo
  // below; a bare secret value says nothing about its type.
  if (typed) {
    if (!IsBlockUnwrap(mech) &&
        !((mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509) && cls == CKO_SECRET_KEY))
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  } else {
    if (cls != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCOMPLETE;
    if (!IsBlockUnwrap(mech)) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  }
  P11OpCtx* ctx = P11SessionCtx(pSession, P11_CTX_DECRYPT);
  if (ctx == nullptr) return CKR_HOST_MEMORY;
  // Every refusal of the unwrapping set-up, whatever its cause, is reported as
  // CKR_WRAPPED_KEY_INVALID.
  if (P11OpInitForWrap(slotId, pSession, ctx, hUnwrap, pMechanism, P11_OP_DECRYPT) != CKR_OK)
    return CKR_WRAPPED_KEY_INVALID;
  // Holds the key in the clear, and is wiped on each return from here on.
  Secret plain(kUnwrapBuffer);
  CK_ULONG plainLen = kUnwrapBuffer;
  CK_RV rv = P11DoDecrypt(slotId, pSession, ctx, plain.data(), &plainLen, pWrapped, ulWrapped);
  // Ends the decrypt operation before the result is looked at, so that a failed unwrap does not
  // leave the session's decrypt bank occupied.
  P11OpCtxFree(ctx, P11_OP_DECRYPT);
  if (rv != CKR_OK) return CKR_FUNCTION_FAILED;
  if (cls == CKO_PRIVATE_KEY) {
    const CK_BYTE* alg = nullptr;
    const CK_BYTE* key = nullptr;
    CK_ULONG algLen = 0;
    CK_ULONG keyLen = 0;
    if (P11DerParsePrivateKeyInfo(plain.data(), plainLen, &alg, &algLen, &key, &keyLen) != CKR_OK)
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    static constexpr u8 kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x01, 0x01};
    static constexpr u8 kDsaOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
    // Only the start of the algorithm field is compared, so parameters after the identifier do not
    // matter. The type found here replaces one the template gave; other algorithms are refused.
    if (BeginsWith(alg, algLen, kRsaOid))
      keyType = CKK_RSA;
    else if (BeginsWith(alg, algLen, kDsaOid))
      keyType = CKK_DSA;
    else
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  }
  // The template's and the store's refusals (a CKA_ID outside the
  // container form among them) reach the caller as they are.
  ObjHolder o;
  rv = P11ObjCreate(pTemplate, ulCount, P11_TMPL_MODE_UNWRAP, cls, keyType, &o.obj);
  if (rv != CKR_OK) return rv;
  // Last argument is true only for CKM_RSA_X_509, the one mechanism here whose raw RSA result
  // carries no padding to mark where the key value begins.
  rv = P11KeyValueImport(o.obj->tmpl, cls, keyType, plain.data(), plainLen,
                         mech == CKM_RSA_X_509 ? CK_TRUE : CK_FALSE);
  if (rv != CKR_OK) return rv;
  // Decides who frees the object after a successful store: for a token object the holder frees the
  // copy in memory, while a session object passes to the session and the holder must let go. After
  // a failed store the holder frees either kind.
  const bool onToken = P11ObjIsToken(o.obj);
  rv = P11ObjStore(pSession, static_cast<u32>(slotId), o.obj, cls, phKey);
  if (rv != CKR_OK) return rv;
  if (!onToken) o.obj = nullptr;  // the session owns it now
  return CKR_OK;
}

// The token road: an enveloped private key imported into a container.
CK_RV P11UnwrapOnToken(CK_SLOT_ID slotId, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE hUnwrap,
                       CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_BYTE* pWrapped,
                       CK_ULONG ulWrapped, CK_OBJECT_HANDLE* phKey) {
  // Both values are cast to u32 for the token layer below; a larger one would be cut to a
  // different length or handle.
  if (ulWrapped > UINT_MAX || hUnwrap > UINT_MAX) return CKR_WRAPPED_KEY_LEN_RANGE;
  ObjHolder o;
  CK_RV rv = P11ObjCreate(pTemplate, ulCount, P11_TMPL_MODE_UNWRAP, CKO_PRIVATE_KEY, keyType,
                          &o.obj);
  if (rv != CKR_OK) return rv;
  DropEmptyPublicValues(o.obj->tmpl);
  P11Bytes blob;
  // The blob is the template in the form the token layer takes, built after the empty public
  // values are gone.
  rv = P11BlobFromTemplate(o.obj->tmpl, &blob);
  if (rv != CKR_OK) return rv;
  u32 h = 0;
  rv = P11TokenUnwrapImport(static_cast<u32>(slotId), keyType, static_cast<u32>(hUnwrap),
                            blob.data(), static_cast<u32>(blob.size()), pWrapped,
                            static_cast<u32>(ulWrapped), &h);
  // The handle is written on success only; P11UnwrapKey has already set *phKey to 0 for the other
  // cases.
  if (rv == CKR_OK) *phKey = h;
  return rv;
}

}  // namespace

// Gives a boolean attribute its default. An absent or empty attribute is added with the value
// whether or not force is set; a present one is overwritten in place under force and otherwise
// left alone.
CK_RV P11TmplSetBoolDefault(P11Template* tmpl, CK_ATTRIBUTE_TYPE type, CK_BBOOL value,
                            CK_BBOOL force) {
  P11Attribute* a = nullptr;
  if (P11TmplFind(tmpl, type, &a) && a->ulValueLen > 0 && a->pValue != nullptr) {
    if (force) *static_cast<CK_BBOOL*>(a->pValue) = value;
    return CKR_OK;
  }
  return SetAttr(tmpl, type, &value, sizeof value);
}

// Checks the mechanism and template, builds the object, settles the length, draws the random value
// and stores the object. The length comes before the random bytes so that a bad CKA_VALUE_LEN
// costs no token access.
CK_RV P11GenerateKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                     CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0))
    return CKR_ARGUMENTS_BAD;
  SecretGen g{};
  CK_RV rv = SecretGenOf(pMechanism->mechanism, &g);
  if (rv != CKR_OK) return rv;
  const bool preMaster = pMechanism->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN;
  // The parameter is the two-byte protocol version that opens an SSL 3.0 pre-master secret.
  if (preMaster && (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != 2))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_ULONG v = 0;
  if (ArrayUlong(pTemplate, ulCount, CKA_CLASS, &v) && v != CKO_SECRET_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  // A key type of 0 in the template is accepted for the mechanisms that make a generic secret, the
  // pre-master one included. For the others it has to equal the mechanism's own type.
  if (ArrayUlong(pTemplate, ulCount, CKA_KEY_TYPE, &v) && v != g.keyType &&
      !(v == 0 && g.keyType == CKK_GENERIC_SECRET))
    return CKR_TEMPLATE_INCONSISTENT;
  ObjHolder o;
  rv = P11ObjCreate(pTemplate, ulCount, P11_TMPL_MODE_KEYGEN, CKO_SECRET_KEY, g.keyType, &o.obj);
  if (rv != CKR_OK) return rv;
  const CK_BBOOL yes = CK_TRUE;
  rv = SetAttr(o.obj->tmpl, CKA_LOCAL, &yes, sizeof yes);
  CK_ULONG len = 0;
  // Records 48 as the length, in place of any value the template brought.
  if (rv == CKR_OK && preMaster) rv = SetAttr(o.obj->tmpl, CKA_VALUE_LEN, &g.fixedLen, sizeof len);
  if (rv == CKR_OK) rv = SecretLength(pMechanism->mechanism, g, o.obj->tmpl, &len);
  if (rv != CKR_OK) return rv;
  Secret value(len);
  rv = P11TokenRandom(static_cast<u32>(slotId), value.data(), static_cast<u32>(len));
  if (rv != CKR_OK) return rv;
  // Must follow the random fill, which would otherwise overwrite the version. The result is 2
  // version bytes and 46 random ones.
  if (preMaster) std::memcpy(value.data(), pMechanism->pParameter, 2);
  rv = SetAttr(o.obj->tmpl, CKA_VALUE, value.data(), len);
  if (rv != CKR_OK) return rv;
  *phKey = 0;
  const bool onToken = P11ObjIsToken(o.obj);
  rv = P11ObjStore(pSession, static_cast<u32>(slotId), o.obj, CKO_SECRET_KEY, phKey);
  if (rv != CKR_OK) {
    *phKey = 0;
    return rv;
  }
  if (!onToken) o.obj = nullptr;  // the session owns it now
  return CKR_OK;
}

// Both templates are checked and completed in memory first, and the token is asked to generate
// only at the end, so a template or login error leaves nothing on it to take back.
CK_RV P11GenerateKeyPair(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                         CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                         CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                         CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey) {
  if (pSession == nullptr || pMechanism == nullptr || phPublicKey == nullptr ||
      phPrivateKey == nullptr || (pPublicTemplate == nullptr && ulPublicCount != 0) ||
      (pPrivateTemplate == nullptr && ulPrivateCount != 0))
    return CKR_ARGUMENTS_BAD;
  *phPublicKey = 0;
  *phPrivateKey = 0;
  CK_ULONG v = 0;
  if (ArrayUlong(pPublicTemplate, ulPublicCount, CKA_CLASS, &v) && v != CKO_PUBLIC_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  if (ArrayUlong(pPrivateTemplate, ulPrivateCount, CKA_CLASS, &v) && v != CKO_PRIVATE_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG pubType = 0;
  CK_ULONG privType = 0;
  const bool hasPub = ArrayUlong(pPublicTemplate, ulPublicCount, CKA_KEY_TYPE, &pubType);
  const bool hasPriv = ArrayUlong(pPrivateTemplate, ulPrivateCount, CKA_KEY_TYPE, &privType);
  // Either template may leave out the key type, but two given ones must agree, and further down
  // each must match the type that the mechanism makes.
  if (hasPub && hasPriv && pubType != privType) return CKR_TEMPLATE_INCONSISTENT;
  CK_KEY_TYPE keyType = 0;
  if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    keyType = CKK_RSA;
  } else if (pMechanism->mechanism == P11VendorNumber(P11VW_CKM_SM2_KEY_PAIR_GEN)) {
    keyType = Sm2KeyType();
  } else {
    return CKR_MECHANISM_INVALID;
  }
  if ((hasPub && pubType != keyType) || (hasPriv && privType != keyType))
    return CKR_TEMPLATE_INCONSISTENT;
  ObjHolder pub;
  ObjHolder priv;
  CK_RV rv = P11ObjCreate(pPublicTemplate, ulPublicCount, P11_TMPL_MODE_KEYGEN, CKO_PUBLIC_KEY,
                          keyType, &pub.obj);
  if (rv == CKR_OK) rv = ApplyPairBooleans(pub.obj->tmpl, false);
  if (rv == CKR_OK)
    rv = P11ObjCreate(pPrivateTemplate, ulPrivateCount, P11_TMPL_MODE_KEYGEN, CKO_PRIVATE_KEY,
                      keyType, &priv.obj);
  if (rv == CKR_OK) rv = ApplyPairBooleans(priv.obj->tmpl, true);
  if (rv != CKR_OK) return rv;
  // One byte more than the capacity passed on, zeroed, so that an ID filling all 100 characters is
  // still terminated for the std::string made from it.
  char id[kKeyIdCapacity + 1] = {};
  rv = P11NewKeyId(id, kKeyIdCapacity);
  if (rv != CKR_OK) return rv;
  // The label has to be settled before the ID, whose fallback is built from it: a label "abc"
  // gives the ID "abc#1". With no label in either template the new key ID becomes the label.
  rv = ShareAttr(pub.obj->tmpl, priv.obj->tmpl, CKA_LABEL, std::string(id));
  // Without an ID the pair goes to key spec 2 of the container its label
  // names.
  if (rv == CKR_OK)
    rv = ShareAttr(pub.obj->tmpl, priv.obj->tmpl, CKA_ID,
                   AttrText(pub.obj->tmpl, CKA_LABEL) + "#1");
  if (rv != CKR_OK) return rv;
  // One private half is enough to require the user's login in a read-write session. Otherwise the
  // order of the state numbers is used: the two read-only states, 0 and 1, lie below
  // CKS_RW_PUBLIC_SESSION, which is 2.
  const bool anyPrivate = P11ObjIsPrivate(pub.obj) || P11ObjIsPrivate(priv.obj);
  if (anyPrivate && pSession->state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (!anyPrivate && pSession->state < CKS_RW_PUBLIC_SESSION) return CKR_SESSION_READ_ONLY;
  DropEmptyPublicValues(priv.obj->tmpl);
  P11Bytes pubBlob;
  P11Bytes privBlob;
  rv = P11BlobFromTemplate(pub.obj->tmpl, &pubBlob);
  if (rv == CKR_OK) rv = P11BlobFromTemplate(priv.obj->tmpl, &privBlob);
  if (rv != CKR_OK) return rv;
  // The records only point into the blobs, so both blobs must stay alive and unchanged until
  // P11TokenGenKeyPair has returned.
  const P11TokenObjRecord pubRec{CKO_PUBLIC_KEY, pubBlob.data(), static_cast<u32>(pubBlob.size())};
  const P11TokenObjRecord privRec{CKO_PRIVATE_KEY, privBlob.data(),
                                  static_cast<u32>(privBlob.size())};
  u32 hPub = 0;
  u32 hPriv = 0;
  rv = P11TokenGenKeyPair(keyType, static_cast<u32>(slotId), &pubRec, &privRec, &hPub, &hPriv);
  if (rv != CKR_OK) {
    // Nothing of a failed generation stays on the token: the token layer
    // took back what the call made, its container among it.
    if (hPub != 0) P11TokenObjDestroy(static_cast<u32>(slotId), hPub);
    if (hPriv != 0) P11TokenObjDestroy(static_cast<u32>(slotId), hPriv);
    *phPublicKey = 0;
    *phPrivateKey = 0;
    return P11StandardCardResult(static_cast<u32>(rv));
  }
  *phPublicKey = hPub;
  *phPrivateKey = hPriv;
  return CKR_OK;
}

// Resolves both keys, checks that the pair and the mechanism fit, exports the key's value and
// encrypts it in the session's encrypt bank. The output pointer and length go straight to
// P11DoEncrypt, whose result is returned, so length queries and short buffers are answered there.
CK_RV P11WrapKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE* pWrappedKey,
                 CK_ULONG* pulWrappedKeyLen) {
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (hWrappingKey == 0) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
  P11KeyRef wrapping;
  CK_RV rv = KeyWithFlag(slotId, pSession, hWrappingKey, CKA_WRAP, &wrapping);
  // The handle codes tell the two keys apart: this one is for the wrapping key, while a bad hKey
  // below keeps CKR_KEY_HANDLE_INVALID.
  if (rv == CKR_KEY_HANDLE_INVALID) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  if (rv != CKR_OK) return rv;
  P11KeyRef key;
  rv = key.Resolve(slotId, pSession, hKey);
  if (rv != CKR_OK) return rv;
  CK_ULONG cls = 0;
  const bool hasClass = P11KeyUlong(key.obj, CKA_CLASS, &cls);
  // Asks only whether the attribute exists. A key without CKA_EXTRACTABLE is thus reported as not
  // wrappable, not as unextractable.
  const bool flagged = P11TmplFind(key.obj->tmpl, CKA_EXTRACTABLE, nullptr);
  // A private or secret key that may not leave the token is told apart
  // from one that this mechanism cannot wrap.
  if (hasClass && (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) && flagged &&
      !P11ObjGetBool(key.obj, CKA_EXTRACTABLE))
    return CKR_KEY_UNEXTRACTABLE;
  // An extractable private key gets this answer under CKM_AES_CBC but passes under
  // CKM_AES_CBC_PAD.
  if (!hasClass || !flagged || !WrapAllowed(pMechanism->mechanism, cls))
    return CKR_KEY_NOT_WRAPPABLE;
  CK_BYTE* value = nullptr;
  CK_ULONG valueLen = 0;
  // The exported value is in the clear and belongs to this call. From here on the paths must run
  // down to P11DerFree, so later failures are carried in rv and do not return early.
  rv = P11KeyValueExport(key.obj->tmpl, &value, &valueLen);
  if (rv != CKR_OK) return rv;
  P11OpCtx* ctx = P11SessionCtx(pSession, P11_CTX_ENCRYPT);
  if (ctx == nullptr) {
    rv = CKR_HOST_MEMORY;
  } else {
    rv = P11OpInitForWrap(slotId, pSession, ctx, hWrappingKey, pMechanism, P11_OP_ENCRYPT);
    if (rv == CKR_OK) {
      rv = P11DoEncrypt(slotId, pSession, ctx, pWrappedKey, pulWrappedKeyLen, value, valueLen);
      // A length query leaves no operation behind.
      P11OpCtxFree(ctx, P11_OP_ENCRYPT);
    }
  }
  P11DerFree(value, valueLen);
  return rv;
}

CK_RV P11UnwrapKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                   CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_OBJECT_HANDLE* phKey) {
  if (pMechanism == nullptr || phKey == nullptr || pWrappedKey == nullptr ||
      (pTemplate == nullptr && ulCount != 0))
    return CKR_ARGUMENTS_BAD;
  if (hUnwrappingKey == 0) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  *phKey = 0;
  {
    // Either road needs an unwrapping key that may unwrap.
    P11KeyRef unwrapping;
    // The reference ends with this block, before either road starts; both roads are given the
    // handle and not the resolved key.
    const CK_RV rv = KeyWithFlag(slotId, pSession, hUnwrappingKey, CKA_UNWRAP, &unwrapping);
    if (rv == CKR_KEY_HANDLE_INVALID) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (rv != CKR_OK) return P11StandardCardResult(static_cast<u32>(rv));
  }
  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  CK_ULONG cls = 0;
  // An RSA unwrap whose template has no usable class goes to the software road, which answers
  // CKR_TEMPLATE_INCOMPLETE. The SM2 mechanisms take the token road whatever the class, as they
  // are imported as private keys.
  const bool hasClass = ArrayUlong(pTemplate, ulCount, CKA_CLASS, &cls);
  const bool sm2 = mech == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT) ||
                   mech == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT2);
  // Private keys under RSA or SM2 go into a container; secret keys under RSA
  // and every block-cipher unwrap are built here.
  if (sm2 || (mech == CKM_RSA_PKCS && hasClass && cls == CKO_PRIVATE_KEY))
    return P11UnwrapOnToken(slotId, sm2 ? Sm2KeyType() : CKK_RSA, hUnwrappingKey, pTemplate,
                            ulCount, pWrappedKey, ulWrappedKeyLen, phKey);
  return UnwrapInSoftware(pSession, slotId, pMechanism, hUnwrappingKey, pTemplate, ulCount,
                          pWrappedKey, ulWrappedKeyLen, phKey);
}

// Key derivation is not offered: the arguments are ignored and the key handle is not written.
CK_RV P11DeriveKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                   CK_ULONG, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
