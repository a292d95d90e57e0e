// Containers of the token and their keys: listed, found, created and deleted;
// key pairs generated and imported (plain and enveloped); certificates and
// public keys written and read; what a container holds reported. The shared
// container record mirrors the token: every change here is written into it
// once the token has taken the command, and raises the shared counter of
// event bit 0x10 so that the other processes notice.
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosCntCache.h"
#include "CosCommand.h"
#include "CosContentCache.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosOpened.h"
#include "CosRecordUtil.h"
#include "CosServices.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvDevTypes.h"
#include "KvWiped.h"
#include "SkfServices.h"
#include "SlotServices.h"

namespace {

constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kAlgRsa = 1;
constexpr u32 kAlgEc = 2;
constexpr u32 kNameMax = 64;
constexpr u32 kListMax = 33281;
constexpr u32 kMaskWhole = 0x33;
constexpr u32 kMaskExchange = 0x01;
constexpr u32 kMaskSign = 0x02;
constexpr u32 kMaskCert = 0x10;
constexpr u32 kMaskPair = 0x20;
constexpr u32 kMaskPublic = 0x1000;
constexpr u32 kMaskPrivate = 0x2000;
constexpr u32 kEnvelopeKindSm2 = 128;
constexpr u32 kSelectorCbc = 0x80000000u;
constexpr u32 kSm2Len = 32;
constexpr u32 kSm2Bits = 256;
constexpr u32 kRsaPlainBuffer = 2820;
constexpr u32 kEcPlainBuffer = 108;
constexpr u32 kEnvPrivateField = 64;
// Fields of the enveloped key pair: the private value, the public-key blob
// and the cipher blob.
constexpr u32 kEnvPrivateAt = 12;
constexpr u32 kEnvPublicAt = kEnvPrivateAt + kEnvPrivateField;
constexpr u32 kEnvCipherAt = kEnvPublicAt + SKF_ECC_PUB_BLOB_SIZE;
static_assert(kEnvCipherAt + SKF_ECC_CIPHER_HEADER == COS_ENVELOPE_FIXED_SIZE, "envelope layout");
constexpr u8 kFamilyUnknown = 255;

// The operation's records: context, application, and for operations on one
// container this process's record and the shared one.
struct Records {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* app = nullptr;
  BlkCosCntRecordTag* cnt = nullptr;
  BlkCosSharedCntTag* shared = nullptr;
};

u32 AppRecords(u32 slotId, u32 appIndex, Records* r) {
  return cosopen::OpenApp(slotId, appIndex, &r->ctx, &r->app);
}

u32 CntRecords(u32 slotId, u32 appIndex, u32 handleId, Records* r) {
  const u32 rv = AppRecords(slotId, appIndex, r);
  if (rv != KV_OK) return rv;
  return CosFindCntRecords(r->ctx, r->app, handleId, &r->cnt, &r->shared);
}

// A container name of 1 to 64 bytes; its length, or 0 when refused.
u32 NameLength(const char* name) {
  if (!name) return 0;
  const size_t length = strnlen(name, kNameMax + 1);
  return length > kNameMax ? 0 : static_cast<u32>(length);
}

// The name of a record, at most 64 bytes (the field may lack its NUL).
u32 FieldNameLength(const char* field) { return static_cast<u32>(strnlen(field, kNameMax)); }

BlkCosKeyBlockTag& BlockOf(BlkCosSharedCntTag* cnt, u32 keySpec) {
  return keySpec == kSpecSign ? cnt->stSignBlock : cnt->stExchBlock;
}
BlkCosPubKeyTag& PublicOf(BlkCosSharedCntTag* cnt, u32 keySpec) {
  return keySpec == kSpecSign ? cnt->stSignKey : cnt->stExchKey;
}
u32 KeyFlag(u32 keySpec) {
  return keySpec == kSpecSign ? COS_CNT_FLAG_SIGN_KEY : COS_CNT_FLAG_EXCH_KEY;
}
u32 CertFlag(u32 keySpec) {
  return keySpec == kSpecSign ? COS_CNT_FLAG_SIGN_CERT : COS_CNT_FLAG_EXCH_CERT;
}
u32 KeyUnreadFlag(u32 keySpec) {
  return keySpec == kSpecSign ? COS_CNT_FLAG_SIGN_KEY_UNREAD : COS_CNT_FLAG_EXCH_KEY_UNREAD;
}
u32 CertUnreadFlag(u32 keySpec) {
  return keySpec == kSpecSign ? COS_CNT_FLAG_SIGN_CERT_UNREAD : COS_CNT_FLAG_EXCH_CERT_UNREAD;
}

bool Holds(const BlkCosKeyBlockTag& b) {
  return (b.u1KeyPresent & 1) || (b.u1PrivatePresent & 1) || (b.u1CertPresent & 1);
}

// A container holds keys of one family: the other key spec's key, when there
// is one of a known family, must be of the new key's.
u32 SameFamily(const BlkCosSharedCntTag& cnt, u32 keySpec, u8 ellipticCurve) {
  const BlkCosKeyBlockTag& other = keySpec == kSpecExchange ? cnt.stSignBlock : cnt.stExchBlock;
  if (Holds(other) && other.u1EllipticCurve != kFamilyUnknown &&
      other.u1EllipticCurve != ellipticCurve)
    return COS_ERR_KEY_FAMILY;
  return KV_OK;
}

// The key block holds a whole pair of the given length and family; its
// public key is cleared until one is copied in.
void MarkPair(BlkCosSharedCntTag* cnt, u32 keySpec, u32 keyLen, bool ellipticCurve) {
  BlkCosKeyBlockTag& block = BlockOf(cnt, keySpec);
  block.u1KeyPresent = 1;
  block.u1PrivatePresent = 1;
  block.u2KeyLen = static_cast<u16>(keyLen);
  block.u1EllipticCurve = ellipticCurve ? 1 : 0;
  std::memset(&PublicOf(cnt, keySpec), 0, sizeof(BlkCosPubKeyTag));
  cnt->u4Flags &= ~(KeyFlag(keySpec) | KeyUnreadFlag(keySpec));
}

// A new key in the key spec: a mark of a destroyed half's object (an
// object of 1 to COS_OBJECT_MARK_MAX bytes) goes, or it would hide the new
// key's half. A failure is answered, so that the caller makes the key again.
u32 DropHalfMarks(const Records& r, u32 keySpec) {
  BlkCosSharedCntTag* cnt = r.shared;
  BlkCosKeyBlockTag& b = BlockOf(cnt, keySpec);
  const bool sign = keySpec == kSpecSign;
  struct Half {
    void* objectLen;  // a field of the packed block
    u32 number;
    u32 cacheKind;
  };
  const Half halves[] = {
      {&b.u4PublicObjectLen, sign ? 4u : 1u, COS_CACHE_OBJECT_PUBLIC_KEY},
      {&b.u4PrivateObjectLen, sign ? 5u : 2u, COS_CACHE_OBJECT_PRIVATE_KEY}};
  for (const Half& half : halves) {
    u32 length = 0;
    std::memcpy(&length, half.objectLen, sizeof length);
    if (length == 0 || length > COS_OBJECT_MARK_MAX) continue;
    // Nothing there (6A93) counts as removed.
    const u32 rv =
        CosApduExtDeleteObject(r.ctx->u4SlotId, cnt->u4AppId, cnt->u4CntId, half.number, 0);
    if (rv != KV_OK) return rv;
    std::memset(half.objectLen, 0, sizeof(u32));
    coscache::DropObject(r.ctx, cnt->u4AppId, cnt->u4CntId, keySpec, half.cacheKind);
  }
  return KV_OK;
}

u32 SetPublic(BlkCosSharedCntTag* cnt, u32 keySpec, const BlkAsymKeyTag& key) {
  const u32 rv = CosCopyKeyRecord(&key, &PublicOf(cnt, keySpec));
  if (rv != KV_OK) return rv;
  cnt->u4Flags |= KeyFlag(keySpec);
  return KV_OK;
}

void ClearPublic(BlkCosSharedCntTag* cnt, u32 keySpec) {
  std::memset(&PublicOf(cnt, keySpec), 0, sizeof(BlkCosPubKeyTag));
  cnt->u4Flags &= ~KeyFlag(keySpec);
}

// A container whose information could not be read at its load, read again
// from the token (after a change that the token took, before a deletion of
// its parts), so that what it holds is known as the token answers it now.
// Information that still cannot be read leaves the record as it was (nothing
// known beside what this library wrote into it since); a read that failed
// otherwise (a reset, a device fault) leaves it to be loaded at its next
// look-up, with that failure.
u32 ReadUnknownAgain(const Records& r) {
  if (!(r.shared->u4Flags & COS_CNT_FLAG_INFO_UNREAD)) return KV_OK;
  char name[sizeof r.shared->szName] = {};
  std::memcpy(name, r.shared->szName, sizeof name - 1);
  const BlkCosSharedCntTag before = *r.shared;
  const u32 rv = CosLoadCntInfo(r.ctx, before.u4AppId, name, r.shared);
  if (rv != KV_OK)
    r.shared->u4Flags = 0;
  else if (r.shared->u4Flags & COS_CNT_FLAG_INFO_UNREAD)
    *r.shared = before;
  return rv;
}

// After a change of the container: the counter of event bit 0x10, which also
// makes every reader fetch the token information again.
void Changed(const Records& r) {
  if (r.shared) (void)ReadUnknownAgain(r);
  CosSharedNotify(r.ctx, 0x10);
}

// Key description of the container information: flags, elliptic-curve
// flag, bits (kept as the caller had it for a family the record does not
// know), certificate length, the second, third and first key-information
// value. A key pair or certificate that the load could not read is held
// all the same, with its unread bit; a container whose information could
// not be read holds nothing known, and each key spec tells both unread.
void Describe(const BlkCosSharedCntTag& cnt, u32 keySpec, u32* words) {
  const BlkCosKeyBlockTag& block = keySpec == kSpecSign ? cnt.stSignBlock : cnt.stExchBlock;
  words[0] = (block.u1KeyPresent & 1) | ((block.u1PrivatePresent & 1) << 1) |
             ((block.u1CertPresent & 1) << 2);
  if (cnt.u4Flags & KeyUnreadFlag(keySpec)) words[0] |= 0x3u | COS_CNT_KEY_UNREAD;
  if (cnt.u4Flags & CertUnreadFlag(keySpec)) words[0] |= 0x4u | COS_CNT_CERT_UNREAD;
  if (cnt.u4Flags & COS_CNT_FLAG_INFO_UNREAD) words[0] |= COS_CNT_KEY_UNREAD | COS_CNT_CERT_UNREAD;
  words[1] = block.u1EllipticCurve;
  if (block.u1EllipticCurve <= 1) words[2] = static_cast<u32>(block.u2KeyLen) * 8;
  words[3] = block.u4CertLen;
  words[4] = block.u4PublicObjectLen;
  words[5] = block.u4PrivateObjectLen;
  words[6] = block.u4CertObjectLen;
}

// Symmetric algorithm of an envelope's code (1 to 8); 0 for another code.
u32 EnvelopeAlgorithm(u32 code) {
  static constexpr u32 kAlgs[] = {KV_SYMM_3DES_3KEY, KV_SYMM_3DES_2KEY, KV_SYMM_SSF33,
                                  KV_SYMM_SM1,       KV_SYMM_AES128,    KV_SYMM_AES192,
                                  KV_SYMM_AES256,    KV_SYMM_SM4};
  return code >= 1 && code <= 8 ? kAlgs[code - 1] : 0;
}

void PutHost32(u8* b, size_t at, u32 v) { std::memcpy(b + at, &v, 4); }

// The largest SM2 envelope: the fixed fields and a cipher of one answer.
constexpr u32 kEnvelopeMax = COS_ENVELOPE_FIXED_SIZE + COS_APDU_BUFFER_SIZE;
using EnvelopeBuffer = kv::Wiped<std::array<u8, kEnvelopeMax>>;
using PlainBuffer = kv::Wiped<std::array<u8, kRsaPlainBuffer>>;

// The GM/T 0016 enveloped SM2 key pair: version 0, the token code of the
// symmetric algorithm, bits, the enciphered private value at the start of a
// 64-byte field, the public key as an ECC public-key blob and the wrapped key
// (x || y || hash || cipher) as an ECC cipher blob.
u32 Sm2Envelope(const BlkEnvKeyParamTag& param, u32 symmAlg, const BlkAsymKeyTag& pub,
                EnvelopeBuffer* out, u32* pLen) {
  if (pub.u4AlgId != kAlgEc || pub.u4KeyLen != kSm2Len || !param.pWrappedKey ||
      param.u4WrappedKeyLen <= SKF_SM2_RAW_HEADER || !param.pEncryptedKey ||
      param.u4EncryptedKeyLen == 0 || param.u4EncryptedKeyLen > kEnvPrivateField ||
      param.u4WrappedKeyLen - SKF_SM2_RAW_HEADER > kEnvelopeMax - COS_ENVELOPE_FIXED_SIZE)
    return COS_ERR_BAD_ARGUMENT;
  u8* b = out->value.data();
  PutHost32(b, 0, 0);
  PutHost32(b, 4, CosMapAlgId(symmAlg, 0));
  PutHost32(b, 8, kSm2Bits);
  std::memcpy(b + kEnvPrivateAt, param.pEncryptedKey, param.u4EncryptedKeyLen);
  if (SkfKeyToBlob(&pub, SKF_ALG_SM2_1, 0, b + kEnvPublicAt) != KV_OK ||
      SkfRawToEccCipher(param.pWrappedKey, param.u4WrappedKeyLen, b + kEnvCipherAt) != KV_OK)
    return COS_ERR_BAD_ARGUMENT;
  *pLen = COS_ENVELOPE_FIXED_SIZE + (param.u4WrappedKeyLen - SKF_SM2_RAW_HEADER);
  return KV_OK;
}

// The plain key buffer of the exchange key: u32 bit length (host order) and
// the key's numbers in the order of its kind.
u32 PlainKeyBuffer(const BlkAsymKeyTag& key, u32 privateFlag, PlainBuffer* out, u32* pLen,
                   u32* kind) {
  u8* b = out->value.data();
  const u32 n = key.u4KeyLen;
  if (key.u4AlgId == kAlgEc) {
    if (n != kSm2Len) return COS_ERR_BAD_ARGUMENT;
    *pLen = kEcPlainBuffer;
    PutHost32(b, 0, n * 8);
    if (privateFlag) {
      std::memcpy(b + 4, key.key.sm2.d, n);
      *kind = COS_TAG_KEY_SM2_PRIVATE;
    } else {
      std::memcpy(b + 4, key.key.sm2.x, n);
      std::memcpy(b + 4 + n, key.key.sm2.y, n);
      *kind = COS_TAG_KEY_SM2_PUBLIC;
    }
    return KV_OK;
  }
  const BlkRsaKeyTag& rsa = key.key.rsa;
  if (n == 0 || n > sizeof rsa.n || n % 2 || rsa.u4ExpLen == 0 || rsa.u4ExpLen > 4)
    return COS_ERR_BAD_ARGUMENT;
  *pLen = kRsaPlainBuffer;
  PutHost32(b, 0, n * 8);
  size_t at = 4;
  std::memcpy(b + at, rsa.n, n);
  at += n;
  std::memcpy(b + at + 4 - rsa.u4ExpLen, rsa.e, rsa.u4ExpLen);
  at += 4;
  *kind = COS_TAG_KEY_RSA_PUBLIC;
  if (!privateFlag) return KV_OK;
  std::memcpy(b + at, rsa.d, n);
  at += n;
  for (const u8* part : {rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv}) {
    std::memcpy(b + at, part, n / 2);
    at += n / 2;
  }
  *kind = COS_TAG_KEY_RSA_PAIR;
  return KV_OK;
}

// One key spec's rows of a partial deletion, in order; each token
// failure ends it with the rows before it done.
u32 DeleteRows(Records& r, u32 appIndex, u32 handleId, u32 keySpec, u32 mask, bool* changed) {
  const u32 slotId = r.ctx->u4SlotId;
  BlkCosSharedCntTag* cnt = r.shared;
  const u32 appId = cnt->u4AppId;
  const u32 cntId = cnt->u4CntId;
  BlkCosKeyBlockTag& b = BlockOf(cnt, keySpec);
  const bool sign = keySpec == kSpecSign;
  // A key pair or certificate that the load could not read is on the token
  // all the same: it goes from the token like one that was read.
  const bool keyUnread = (cnt->u4Flags & KeyUnreadFlag(keySpec)) != 0;
  u32 rv = KV_OK;
  if (mask & kMaskCert) {
    if ((b.u1CertPresent & 1) || (cnt->u4Flags & CertUnreadFlag(keySpec))) {
      rv = CosApduExtDeleteCntItem(slotId, appId, cntId, keySpec, COS_TAG_ITEM_CERT);
      // Nothing there (6A93): a removal before, whose answer a reset took.
      if (rv != KV_OK && !cosapdu::IsStatus(rv, 0x6A93)) return CosCntWriteFailed(cnt, rv);
      b.u1CertPresent = 0;
      b.u4CertLen = 0;
      cnt->u4Flags &= ~(CertFlag(keySpec) | CertUnreadFlag(keySpec));
      coscache::DropCert(r.ctx, appId, cntId, keySpec);
      *changed = true;
    }
    if (b.u4CertObjectLen != 0) {
      rv = CosApduExtDeleteObject(slotId, appId, cntId, sign ? 6 : 3, 0);
      if (rv != KV_OK) return CosCntWriteFailed(cnt, rv);
      b.u4CertObjectLen = 0;
      coscache::DropObject(r.ctx, appId, cntId, keySpec, COS_CACHE_OBJECT_CERT);
      *changed = true;
    }
  }
  if ((mask & kMaskPair) && (((b.u1KeyPresent & 1) && (b.u1PrivatePresent & 1)) || keyUnread)) {
    rv = CosApduExtDeleteCntItem(slotId, appId, cntId, keySpec, COS_TAG_ITEM_KEY_PAIR);
    // Nothing there (6A93): a removal before, whose answer was lost.
    if (rv != KV_OK && !cosapdu::IsStatus(rv, 0x6A93)) return CosCntWriteFailed(cnt, rv);
    cnt->u4Flags &= ~KeyUnreadFlag(keySpec);
    b.u1KeyPresent = 0;
    b.u1PrivatePresent = 0;
    b.u2KeyLen = 0;
    b.u1EllipticCurve = 0;
    ClearPublic(cnt, keySpec);
    coscache::DropObject(r.ctx, appId, cntId, keySpec, COS_CACHE_OBJECT_PRIVATE_KEY);
    coscache::DropObject(r.ctx, appId, cntId, keySpec, COS_CACHE_OBJECT_PUBLIC_KEY);
    *changed = true;
  }
  // A half goes from the token when the token holds it; the mirror forgets
  // it either way.
  struct Half {
    u32 bit;
    u8* present;
    void* objectLen;  // a field of the packed block
    u32 kind;
    u32 cacheKind;
  };
  const Half halves[] = {
      {kMaskPrivate, &b.u1PrivatePresent, &b.u4PrivateObjectLen, sign ? 5u : 2u,
       COS_CACHE_OBJECT_PRIVATE_KEY},
      {kMaskPublic, &b.u1KeyPresent, &b.u4PublicObjectLen, sign ? 4u : 1u,
       COS_CACHE_OBJECT_PUBLIC_KEY}};
  for (const Half& half : halves) {
    if (!(mask & half.bit)) continue;
    if ((*half.present & 1) || keyUnread) {
      rv = CosApduExtDeleteObject(slotId, appId, cntId, half.kind, 1);
      if (rv != KV_OK) return CosCntWriteFailed(cnt, rv);
    }
    *half.present = 0;
    std::memset(half.objectLen, 0, sizeof(u32));
    if (half.bit == kMaskPublic) ClearPublic(cnt, keySpec);
    coscache::DropObject(r.ctx, appId, cntId, keySpec, half.cacheKind);
    *changed = true;
  }
  // An unread pair is gone with both its halves.
  if ((mask & (kMaskPrivate | kMaskPublic)) == (kMaskPrivate | kMaskPublic))
    cnt->u4Flags &= ~KeyUnreadFlag(keySpec);
  // A record loaded from the token marks both halves of a key there (the
  // container information tells a key, not its halves), so after one half
  // went the other may be marked although an earlier call took it: the
  // token's information decides, and a key spec that holds no key any more
  // holds neither half.
  const u32 halvesAsked = mask & (kMaskPrivate | kMaskPublic);
  if (halvesAsked != 0 && halvesAsked != (kMaskPrivate | kMaskPublic) &&
      ((b.u1KeyPresent & 1) || (b.u1PrivatePresent & 1))) {
    BlkCosCntInfoTag info;
    std::memset(&info, 0, sizeof info);
    // The half asked for is gone already: a read that fails leaves the
    // other half as the record has it, and the removal succeeded.
    rv = CosApduGetContainerInfo(slotId, appId, cnt->szName, FieldNameLength(cnt->szName), &info);
    if (rv == KV_OK && (sign ? info.u4SignKeyBits : info.u4ExchangeKeyBits) == 0) {
      b.u1KeyPresent = 0;
      b.u1PrivatePresent = 0;
      ClearPublic(cnt, keySpec);
      coscache::DropObject(r.ctx, appId, cntId, keySpec, COS_CACHE_OBJECT_PRIVATE_KEY);
      coscache::DropObject(r.ctx, appId, cntId, keySpec, COS_CACHE_OBJECT_PUBLIC_KEY);
    }
  }
  if (!(b.u1KeyPresent & 1) && !(b.u1PrivatePresent & 1)) {
    b.u2KeyLen = 0;
    b.u1EllipticCurve = 0;
  }
  if (mask & kMaskPair) return CosDropCntLists(r.ctx, appIndex, handleId, 0);
  return KV_OK;
}

// The certificate that the token holds for the key spec now, in the record
// and the cache.
void KeepCert(const Records& r, u32 keySpec, const u8* cert, u32 length) {
  BlkCosKeyBlockTag& block = BlockOf(r.shared, keySpec);
  block.u1CertPresent = 1;
  block.u4CertLen = length;
  r.shared->u4Flags = (r.shared->u4Flags & ~CertUnreadFlag(keySpec)) | CertFlag(keySpec);
  coscache::PutCert(r.ctx, r.shared->u4AppId, r.shared->u4CntId, keySpec, cert, length);
}

u32 DeleteWhole(Records& r, u32 appIndex, u32 handleId) {
  // The process's own record names the container.
  const u32 nameLen = FieldNameLength(r.cnt->szName);
  u32 rv = CosApduDeleteContainer(r.ctx->u4SlotId, r.app->u4AppId, r.cnt->szName, nameLen);
  if (rv != KV_OK) return rv;
  const u32 appId = r.shared->u4AppId;
  const u32 cntId = r.shared->u4CntId;
  CosFreeCntRecord(r.cnt);
  KvMemSafeClear(r.shared, sizeof *r.shared);
  coscache::DropContainer(r.ctx, appId, cntId);
  rv = CosDropCntLists(r.ctx, appIndex, handleId, 1);
  if (rv != KV_OK) return rv;
  Changed(r);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 CosCntList(u32 slotId, u32 appIndex, u32* pIds, u32* pCount) {
  Records r;
  u32 rv = AppRecords(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!pCount) return COS_ERR_BAD_ARGUMENT;
  std::vector<u8> names(kListMax, 0);
  u32 length = kListMax;
  rv = CosApduEnumContainer(slotId, r.app->u4AppId, names.data(), &length);
  if (rv != KV_OK) return rv;
  const char* text = reinterpret_cast<const char*>(names.data());
  rv = CosSyncCntList(r.ctx, appIndex, r.app, text, length);
  if (rv != KV_OK) return rv;
  std::vector<u32> ids;
  for (const std::string& name : cosrec::ListedNames(text, length)) {
    BlkCosCntRecordTag* cnt = nullptr;
    BlkCosSharedCntTag* shared = nullptr;
    rv = CosCntLookupOrLoad(r.ctx, r.app, name.c_str(), &cnt, &shared);
    if (rv != KV_OK) return rv;
    ids.push_back(cnt->u4Id);
  }
  return KvGetReturnCount(ids.data(), static_cast<u32>(ids.size()), pIds, pCount, sizeof(u32)) ==
                 KV_ERR_BUFFER_TOO_SMALL
             ? COS_ERR_COUNT_SHORT
             : KV_OK;
}

u32 CosCntListName(u32 slotId, u32 appIndex, u8* names, u32* length) {
  Records r;
  u32 rv = AppRecords(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!length) return COS_ERR_BAD_ARGUMENT;
  if (names) std::memset(names, 0, *length);
  rv = CosApduEnumContainer(slotId, r.app->u4AppId, names, length);
  if (rv != KV_OK) return rv;
  return CosSyncCntList(r.ctx, appIndex, r.app, reinterpret_cast<const char*>(names), *length);
}

u32 CosCntFind(u32 slotId, u32 appIndex, const char* name, u32* containerId) {
  Records r;
  u32 rv = AppRecords(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (NameLength(name) == 0 || !containerId) return COS_ERR_BAD_ARGUMENT;
  rv = CosCntLookupOrLoad(r.ctx, r.app, name, &r.cnt, &r.shared);
  if (rv != KV_OK) return rv;
  *containerId = r.cnt->u4Id;
  return KV_OK;
}

u32 CosCntCreate(u32 slotId, u32 appIndex, const char* name, u32* containerId) {
  Records r;
  u32 rv = AppRecords(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const u32 nameLen = NameLength(name);
  if (nameLen == 0 || !containerId) return COS_ERR_BAD_ARGUMENT;
  // A container this process already knows by that name: nothing is sent.
  BlkCosCntRecordTag* known = CosCntOpenRecord(r.ctx, r.app, name, nullptr);
  if (known) {
    *containerId = known->u4Id;
    return KV_OK;
  }
  BlkCosCntRecordTag* cnt = CosAllocCntRecord(r.ctx);
  BlkCosSharedCntTag* shared = CosAllocSharedCnt(r.ctx);
  if (!cnt || !shared) return COS_ERR_NO_RECORD;
  const size_t appLen = strnlen(r.app->szName, sizeof r.app->szName);
  if (appLen == 0 || appLen >= sizeof cnt->szAppName) return COS_ERR_NOT_OPEN;
  u32 cntId = 0;
  rv = CosApduCreateContainer(slotId, r.app->u4AppId, name, nameLen, &cntId);
  if (rv != KV_OK) return rv;
  std::memcpy(cnt->szName, name, nameLen);
  std::memcpy(cnt->szAppName, r.app->szName, appLen);
  shared->u4AppId = r.app->u4AppId;
  shared->u4CntId = cntId;
  std::memcpy(shared->szName, name, nameLen);
  shared->u4Flags = 0;
  *containerId = cnt->u4Id;
  Changed(r);
  return KV_OK;
}

u32 CosGetCntId(u32 slotId, u32 appIndex, u32 containerId, u32* tokenContainerId) {
  Records r;
  const u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (!tokenContainerId) return COS_ERR_BAD_ARGUMENT;
  *tokenContainerId = r.shared->u4CntId;
  return KV_OK;
}

u32 CosCntGetInfo(u32 slotId, u32 appIndex, u32 containerId, void* info) {
  Records r;
  const u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (!info) return COS_ERR_BAD_ARGUMENT;
  // The record is shared with the user's other processes: a certificate
  // length that no certificate read here can have is not handed on.
  if (r.shared->stSignBlock.u4CertLen > COS_CERT_MAX ||
      r.shared->stExchBlock.u4CertLen > COS_CERT_MAX)
    return COS_ERR_BAD_ANSWER;
  // Fields the record does not set keep the caller's values.
  BlkCosCntGetInfoTag record;
  std::memcpy(&record, info, sizeof record);
  const u32 nameLen = FieldNameLength(r.shared->szName);
  std::memset(record.szName, 0, sizeof record.szName);
  std::memcpy(record.szName, r.shared->szName, nameLen);
  record.u4NameLen = nameLen;
  record.u1Reserved = 0;
  Describe(*r.shared, kSpecSign, record.au4SignKey);
  Describe(*r.shared, kSpecExchange, record.au4ExchangeKey);
  std::memcpy(info, &record, sizeof record);
  return KV_OK;
}

u32 CosCntGenKey(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u32 algorithm,
                 u32 bits) {
  Records r;
  u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if ((keySpec != kSpecExchange && keySpec != kSpecSign) ||
      (algorithm != kAlgRsa && algorithm != kAlgEc))
    return COS_ERR_BAD_ARGUMENT;
  const bool ec = algorithm == kAlgEc;
  rv = SameFamily(*r.shared, keySpec, ec ? 1 : 0);
  if (rv != KV_OK) return rv;
  // The extended command names the key by its size alone: a size of the
  // other family would leave the mirror wrong.
  const bool sizeFits = ec ? bits == kSm2Bits : (bits == 1024 || bits == 2048 || bits == 4096);
  if (!sizeFits) return COS_ERR_BAD_PARAM;
  const u32 appId = r.shared->u4AppId;
  const u32 cntId = r.shared->u4CntId;
  kv::Wiped<BlkAsymKeyTag> key;
  if (r.ctx->u4CreateAppMode == 1 || keySpec == kSpecExchange)
    rv = CosApduExtGenKeyPair(slotId, appId, cntId, keySpec, bits, &key.value);
  else if (ec)
    rv = CosApduGenEccKeyPair(slotId, appId, cntId, bits, &key.value);
  else
    rv = CosApduGenRsaKeyPair(slotId, appId, cntId, bits, &key.value);
  if (rv != KV_OK) return CosCntWriteFailed(r.shared, rv);
  MarkPair(r.shared, keySpec, bits / 8, ec);
  rv = DropHalfMarks(r, keySpec);
  if (rv != KV_OK) {
    Changed(r);
    return rv;
  }
  if (key.value.u4KeyLen != 0) {
    rv = SetPublic(r.shared, keySpec, key.value);
    if (rv != KV_OK) return rv;
  }
  if (ec) rv = CosPutPubKeyRef(r.ctx, appIndex, containerId, keySpec);
  Changed(r);
  return rv;
}

u32 CosCntWriteCert(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, const u8* cert,
                    u32 length) {
  Records r;
  u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (!cert || length == 0) return COS_ERR_BAD_ARGUMENT;
  // A certificate that no read here could take whole is not written: its
  // length would stand in the record that every process reads.
  if (length > COS_CERT_MAX) return COS_ERR_BAD_PARAM;
  const u32 appId = r.shared->u4AppId;
  const u32 cntId = r.shared->u4CntId;
  rv = CosApduImportCert(slotId, appId, cntId, keySpec, cert, length);
  if (rv != KV_OK) return CosCntWriteFailed(r.shared, rv);
  KeepCert(r, keySpec == kSpecSign ? kSpecSign : kSpecExchange, cert, length);
  Changed(r);
  return KV_OK;
}

u32 CosCntReadCert(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u8* cert,
                   u32* length) {
  Records r;
  u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (!length) return COS_ERR_BAD_ARGUMENT;
  const u32 appId = r.shared->u4AppId;
  const u32 cntId = r.shared->u4CntId;
  const u32 spec = keySpec == kSpecSign ? kSpecSign : kSpecExchange;
  u32 cached = KV_OK;
  if (coscache::ReadCert(r.ctx, appId, cntId, spec, cert, length, &cached)) return cached;
  std::vector<u8> buffer(COS_CERT_MAX);
  u32 certLen = COS_CERT_MAX;
  rv = CosApduExportCert(slotId, appId, cntId, spec, buffer.data(), &certLen);
  if (rv != KV_OK) return rv;
  KeepCert(r, spec, buffer.data(), certLen);
  return KvGetReturnData(buffer.data(), certLen, cert, length);
}

u32 CosCntReadPubKey(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, void* key) {
  Records r;
  const u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (!key) return COS_ERR_BAD_ARGUMENT;
  return CosGetPubKeyRef(r.ctx, appIndex, containerId, r.shared, keySpec,
                         static_cast<BlkAsymKeyTag*>(key));
}

u32 CosCntImportPlainKey(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, const void* key,
                         u32 privateFlag) {
  Records r;
  u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (keySpec != kSpecExchange || privateFlag > 1 || !key) return COS_ERR_BAD_ARGUMENT;
  const auto* k = static_cast<const BlkAsymKeyTag*>(key);
  if (k->u4AlgId != kAlgRsa && k->u4AlgId != kAlgEc) return COS_ERR_BAD_ARGUMENT;
  const bool ec = k->u4AlgId == kAlgEc;
  rv = SameFamily(*r.shared, keySpec, ec ? 1 : 0);
  if (rv != KV_OK) return rv;
  PlainBuffer buffer;
  u32 kind = 0, bufferLen = 0;
  rv = PlainKeyBuffer(*k, privateFlag, &buffer, &bufferLen, &kind);
  if (rv != KV_OK) return rv;
  rv = CosApduExtImportKeyPair(slotId, r.shared->u4AppId, r.shared->u4CntId, kind,
                               buffer.value.data(), bufferLen);
  if (rv != KV_OK) return CosCntWriteFailed(r.shared, rv);
  MarkPair(r.shared, keySpec, k->u4KeyLen, ec);
  BlockOf(r.shared, keySpec).u1PrivatePresent = privateFlag ? 1 : 0;
  rv = DropHalfMarks(r, keySpec);
  if (rv != KV_OK) {
    Changed(r);
    return rv;
  }
  rv = SetPublic(r.shared, keySpec, *k);
  if (rv == KV_OK && ec) rv = CosPutPubKeyRef(r.ctx, appIndex, containerId, keySpec);
  Changed(r);
  return rv;
}

u32 CosCntEnvImportAsymKey2(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec,
                            u32 unwrapKeySpec, const BlkEnvKeyParamTag* param,
                            const void* publicKey) {
  Records r;
  u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if ((keySpec != kSpecExchange && keySpec != kSpecSign) || !param) return COS_ERR_BAD_ARGUMENT;
  const u32 symmAlg = EnvelopeAlgorithm(param->u4Selector & ~kSelectorCbc);
  const u32 mode = (param->u4Selector & kSelectorCbc) ? 1 : 0;
  const u32 kind = param->u4KeyKind;
  if (symmAlg == 0 || (kind > 2 && kind != kEnvelopeKindSm2)) return COS_ERR_BAD_ARGUMENT;
  const bool ec = kind == kEnvelopeKindSm2;
  rv = SameFamily(*r.shared, keySpec, ec ? 1 : 0);
  if (rv != KV_OK) return rv;
  const auto* pub = static_cast<const BlkAsymKeyTag*>(publicKey);
  const bool pubGiven = pub && pub->u4KeyLen != 0;
  // A public key given must be of the imported family.
  if (pubGiven && pub->u4AlgId != (ec ? kAlgEc : kAlgRsa)) return COS_ERR_BAD_ARGUMENT;
  const u32 appId = r.shared->u4AppId;
  const u32 cntId = r.shared->u4CntId;
  const u32 unwrap = unwrapKeySpec == kSpecSign ? kSpecSign : kSpecExchange;
  u32 keyLen = 0;
  if (ec) {
    if (!pub) return COS_ERR_BAD_ARGUMENT;
    EnvelopeBuffer envelope;
    u32 size = 0;
    rv = Sm2Envelope(*param, symmAlg, *pub, &envelope, &size);
    if (rv != KV_OK) return rv;
    if (keySpec == kSpecExchange) {
      BlkCosTokenInfoCacheTag* info = nullptr;
      rv = CosGetTokenInfoCache(slotId, r.ctx->pState, &info);
      if (rv != KV_OK) return rv;
      const u8 version = static_cast<u8>(info->u4HardwareMajor);
      rv = CosApduImportEccKeyPair(slotId, appId, cntId, SKF_ALG_SM2_1, envelope.value.data(),
                                   size, &version);
    } else {
      rv = CosApduExtImportEccEnvKeyPair(slotId, appId, cntId, keySpec, unwrap,
                                         envelope.value.data(), size);
    }
    keyLen = kSm2Len;
  } else {
    if (!param->pWrappedKey || !param->pEncryptedKey) return COS_ERR_BAD_ARGUMENT;
    const u32 bits = 1024u << kind;
    if (keySpec == kSpecExchange && bits < 4096)
      rv = CosApduImportRsaKeyPair(slotId, appId, cntId, symmAlg, mode, param->pWrappedKey,
                                   param->u4WrappedKeyLen, bits, param->pEncryptedKey,
                                   param->u4EncryptedKeyLen);
    else
      rv = CosApduExtImportRsaEnvKeyPair(slotId, appId, cntId, keySpec, unwrap, symmAlg, mode,
                                         param->pWrappedKey, param->u4WrappedKeyLen, bits,
                                         param->pEncryptedKey, param->u4EncryptedKeyLen);
    keyLen = bits / 8;
  }
  if (rv != KV_OK) return CosCntWriteFailed(r.shared, rv);
  MarkPair(r.shared, keySpec, keyLen, ec);
  rv = DropHalfMarks(r, keySpec);
  if (rv == KV_OK)
    rv = pubGiven ? SetPublic(r.shared, keySpec, *pub)
                  : CosLoadCntPublicKey(slotId, r.shared, keySpec);
  if (rv == KV_OK && ec) rv = CosPutPubKeyRef(r.ctx, appIndex, containerId, keySpec);
  // The token took the key: a record that could not take its public key
  // goes unread, so that it never answers the key the import replaced and
  // the next look-up loads what the token holds.
  if (rv != KV_OK) r.shared->u4Flags = 0;
  Changed(r);
  return rv;
}

u32 CosCntDelete(u32 slotId, u32 appIndex, u32 containerId, u32 option) {
  Records r;
  const u32 rv = CntRecords(slotId, appIndex, containerId, &r);
  if (rv != KV_OK) return rv;
  if (option == kMaskWhole) return DeleteWhole(r, appIndex, containerId);
  const u32 keySpec =
      (option & kMaskSign) ? kSpecSign : (option & kMaskExchange) ? kSpecExchange : 0;
  if (keySpec == 0) return KV_OK;
  // A container whose information was unread is read again first: the
  // deletion goes by what the token holds now.
  const u32 read = ReadUnknownAgain(r);
  if (read != KV_OK) return read;
  bool changed = false;
  const u32 result = DeleteRows(r, appIndex, containerId, keySpec, option, &changed);
  // What was deleted before a failure is told too.
  if (result == KV_OK || changed) Changed(r);
  return result;
}

u32 CosCntGetKeyUsage(u32, u32, u32, u32 keySpec, u32* usage) {
  if (!usage) return COS_ERR_BAD_ARGUMENT;
  *usage = keySpec == kSpecSign ? 1 : 4;
  return KV_OK;
}

u32 CosObjectGetKeyPairId(u32, u32 appIndex, u32 containerId, u32 keySpec, u32* publicHandle,
                          u32* privateHandle, u32* certHandle) {
  const u32 base = (containerId & 0xFFFFu) | ((keySpec & 0xFu) << 16) | ((appIndex & 0xFFu) << 20);
  if (publicHandle) *publicHandle = base | (2u << 28);
  if (privateHandle) *privateHandle = base | (3u << 28);
  if (certHandle) *certHandle = base | (1u << 28);
  return KV_OK;
}

}  // extern "C"
