// Reading container objects: an attribute file with the key material kept
// out of it, or an attribute list built from what the container holds.
#include <cstring>

#include "KvProfileHooks.h"
#include "P11Cnt.h"
#include "P11Obj.h"
#include "P11Types.h"
#include "XSlot.h"

namespace {

constexpr u32 kIdCapacity = P11_ID_CAPACITY;
// P11BlobStripKey's public-key mode: the private material and the public
// numbers go.
constexpr u32 kStripPublicNumbers = 2;

// CKA_ID of a container key through the build's key-identifier hook.
u32 KeyIdOf(const void* keyRecord, const std::string& name, u32 keySpec, std::string* id) {
  char text[kIdCapacity];
  u32 length = sizeof text;
  const PfnP11KeyIdText hook = g_stProfileHooks.stP11.pfnP11HookMakeKeyId;
  const u32 rv = hook ? hook(keyRecord, name.c_str(), keySpec, text, &length)
                      : P11HookKeyIdText(name.c_str(), keySpec, text, &length);
  if (rv != 0) return rv;
  id->assign(text, length);
  return 0;
}

// The attribute file of a container key or certificate.
u32 ReadAttrFile(u32 appHandle, u32 container, u32 keySpec, u32 classValue, P11Bytes* content) {
  u32 ids[3] = {};
  u32 rv = XSlotObjectGetKeyPairId(container, keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  const u32 id = classValue == P11_CLASS_PUBLIC_KEY    ? ids[0]
                 : classValue == P11_CLASS_PRIVATE_KEY ? ids[1]
                                                       : ids[2];
  return P11ReadObjectFile(appHandle, id, content);
}

// A certificate object from its attribute file: the file's content, then
// the certificate's DER as its CKA_VALUE record.
u32 P11ReadObjFileWithValue(u32 appHandle, u32 container, u32 keySpec, const u8* value,
                            u32 valueLength, P11Bytes* object) {
  const u32 rv = ReadAttrFile(appHandle, container, keySpec, P11_CLASS_CERTIFICATE, object);
  if (rv != 0) return rv;
  P11BlobAppend(object, CKA_VALUE, value, valueLength);
  return 0;
}

struct KeySpecState {
  P11CntInfo info;
  u32 usage = 1;
  bool held = false;
  bool hasFile = false;
};

u32 LoadState(u32 container, u32 keySpec, u32 classValue, KeySpecState* state) {
  u32 rv = P11CntGetInfo(container, &state->info);
  if (rv != 0) return rv;
  rv = P11CntHasKind(state->info, keySpec, classValue, &state->held, &state->hasFile);
  if (rv != 0) return rv;
  // The container no longer holds it (another process destroyed it since the
  // handle was listed): the handle names no object. A key function that was
  // given it answers that its key handle is invalid.
  if (!state->held) return P11_CKR_OBJECT_HANDLE_INVALID;
  if (classValue == P11_CLASS_CERTIFICATE) return 0;
  return P11CntKeyUsage(container, state->info, keySpec, &state->usage);
}

u32 SerializeOut(const P11TokObjAttrList& list, u8* buffer, u32* length) {
  return P11TokObjSerialize(list, buffer, length);
}

u32 BuildSource(const KeySpecState& state, const BlkAsymKeyTag& key, u32 keySpec,
                P11TokObjSource* source) {
  source->key = &key;
  source->usage = state.usage;
  source->label.assign(state.info.name, strnlen(state.info.name, sizeof state.info.name));
  return KeyIdOf(&key, source->label, keySpec, &source->id);
}

u32 ModulusLength(const BlkAsymKeyTag& key) {
  return key.u4KeyLen <= sizeof key.key.rsa.n ? key.u4KeyLen : 0;
}

// Attributes that only a key of the other algorithm has: an RSA key's size,
// an SM2 key's curve and size.
bool OfTheOtherAlgorithm(u32 type, bool sm2) {
  if (sm2) return type == CKA_MODULUS_BITS;
  return type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_CURVE) ||
         type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_KEY_BITS);
}

// A key's attribute file followed by the public numbers of the key that the
// container holds now, in place of any the file kept. Another interface can
// make the container's key again in place (SKF_GenRSAKeyPair or
// SKF_GenECCKeyPair on the same container, of either algorithm) without
// touching the file, and a private key's file keeps the numbers written at
// its generation or import: a search and a read must both see the
// container's key, as the key operations use it. The stored CKA_KEY_TYPE and
// CKA_MODULUS_BITS follow the key and the other algorithm's attributes go
// (an RSA public key without stored bits gets them implied from its modulus,
// as every read does); every other attribute stays as stored.
u32 WithContainerNumbers(const BlkAsymKeyTag& key, P11Bytes* blob) {
  P11Bytes stripped;
  u32 rv = P11BlobStripKey(blob->data(), blob->size(), kStripPublicNumbers, &stripped);
  if (rv != 0) return rv;
  std::vector<P11BlobRecord> records;
  rv = P11BlobParse(stripped.data(), stripped.size(), &records);
  if (rv != 0) return rv;
  const bool sm2 = key.u4AlgId == KV_ASYM_SM2;
  P11Bytes fresh;
  for (const P11BlobRecord& record : records) {
    if (OfTheOtherAlgorithm(record.type, sm2)) continue;
    if (record.type == CKA_KEY_TYPE || record.type == CKA_MODULUS_BITS) {
      const u32 value = record.type == CKA_KEY_TYPE ? P11CntKeyType(key) : ModulusLength(key) * 8;
      rv = P11BlobAppend(&fresh, record.type, &value, sizeof value);
      if (rv != 0) return rv;
      continue;
    }
    fresh.AppendU32(record.type);
    fresh.AppendU32(record.length);
    fresh.Append(record.value, record.length);
  }
  if (sm2) {
    P11AppendSm2Public(key, &fresh);
  } else {
    P11AppendRsaPublic(key, &fresh);
  }
  *blob = std::move(fresh);
  return 0;
}

}  // namespace

u32 P11ReadObjectFile(u32 appHandle, u32 object, P11Bytes* content) {
  u32 length = 0;
  u32 rv = XSlotObjectRead(appHandle, object, nullptr, &length);
  if (rv != 0) return rv;
  if (length > P11_TOKEN_OBJECT_MAX) return P11_CKR_DEVICE_ERROR;
  P11Bytes file(length);
  rv = XSlotObjectRead(appHandle, object, file.data(), &length);
  if (rv != 0) return rv;
  file.Resize(length);
  *content = std::move(file);
  return 0;
}

void P11AppendRsaPublic(const BlkAsymKeyTag& key, P11Bytes* blob) {
  const u32 keyLength = ModulusLength(key);
  const u32 expLength = key.key.rsa.u4ExpLen <= sizeof key.key.rsa.e ? key.key.rsa.u4ExpLen : 0;
  P11BlobAppend(blob, CKA_MODULUS, key.key.rsa.n, keyLength);
  P11BlobAppend(blob, CKA_PUBLIC_EXPONENT, key.key.rsa.e, expLength);
}

void P11AppendSm2Public(const BlkAsymKeyTag& key, P11Bytes* blob) {
  P11BlobAppend(blob, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_X), key.key.sm2.x, sizeof key.key.sm2.x);
  P11BlobAppend(blob, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_Y), key.key.sm2.y, sizeof key.key.sm2.y);
}

u32 P11ReadPubKeyObject(u32, u32 appHandle, u32 container, u32 keySpec, u8* buffer,
                        u32* length) {
  KeySpecState state;
  u32 rv = LoadState(container, keySpec, P11_CLASS_PUBLIC_KEY, &state);
  if (rv != 0) return rv;
  BlkAsymKeyTag key{};
  rv = XSlotCntReadPubKey2(container, keySpec, &key);
  if (rv != 0) return rv;
  if (state.hasFile) {
    P11Bytes blob;
    rv = ReadAttrFile(appHandle, container, keySpec, P11_CLASS_PUBLIC_KEY, &blob);
    if (rv == 0) rv = WithContainerNumbers(key, &blob);
    if (rv != 0) return rv;
    return P11CopyOut(buffer, length, blob.data(), blob.size());
  }
  P11TokObjSource source;
  rv = BuildSource(state, key, keySpec, &source);
  if (rv != 0) return rv;
  P11TokObjAttrList list;
  if (key.u4AlgId == KV_ASYM_SM2) {
    P11TokObjSm2Public(source, &list);
  } else {
    P11TokObjRsaPublic(source, &list);
  }
  return SerializeOut(list, buffer, length);
}

u32 P11ReadPrivKeyObject(u32, u32 appHandle, u32 container, u32 keySpec, u8* buffer,
                         u32* length) {
  KeySpecState state;
  u32 rv = LoadState(container, keySpec, P11_CLASS_PRIVATE_KEY, &state);
  if (rv != 0) return rv;
  if (state.hasFile) {
    P11Bytes blob;
    rv = ReadAttrFile(appHandle, container, keySpec, P11_CLASS_PRIVATE_KEY, &blob);
    if (rv != 0) return rv;
    bool publicHeld = false;
    bool publicHasFile = false;
    rv = P11CntHasKind(state.info, keySpec, P11_CLASS_PUBLIC_KEY, &publicHeld, &publicHasFile);
    if (rv != 0) return rv;
    // A key spec without its public key has no numbers to give: the file is
    // answered as stored.
    if (publicHeld) {
      BlkAsymKeyTag key{};
      rv = XSlotCntReadPubKey2(container, keySpec, &key);
      if (rv == 0) rv = WithContainerNumbers(key, &blob);
      if (rv != 0) return rv;
    }
    return P11CopyOut(buffer, length, blob.data(), blob.size());
  }
  BlkAsymKeyTag key{};
  rv = XSlotCntReadPubKey2(container, keySpec, &key);
  if (rv != 0) return rv;
  P11TokObjSource source;
  rv = BuildSource(state, key, keySpec, &source);
  if (rv != 0) return rv;
  P11TokObjAttrList list;
  if (key.u4AlgId == KV_ASYM_SM2) {
    P11TokObjSm2Private(source, &list);
  } else {
    P11TokObjRsaPrivate(source, &list);
  }
  return SerializeOut(list, buffer, length);
}

u32 P11ReadCertObject(u32, u32 appHandle, u32 container, u32 keySpec, u8* buffer, u32* length) {
  KeySpecState state;
  u32 rv = LoadState(container, keySpec, P11_CLASS_CERTIFICATE, &state);
  if (rv != 0) return rv;
  const u32 certCapacity = P11CntKeyInfo(state.info, keySpec).certLength;
  P11Bytes cert(certCapacity);
  u32 certLength = certCapacity;
  rv = XSlotCntReadCert(container, keySpec, cert.data(), &certLength);
  if (rv != 0) return rv;
  if (state.hasFile) {
    P11Bytes blob;
    rv = P11ReadObjFileWithValue(appHandle, container, keySpec, cert.data(), certLength, &blob);
    if (rv != 0) return rv;
    return P11CopyOut(buffer, length, blob.data(), blob.size());
  }
  std::string label(state.info.name, strnlen(state.info.name, sizeof state.info.name));
  std::string id;
  rv = KeyIdOf(nullptr, label, keySpec, &id);
  if (rv != 0) return rv;
  P11TokObjAttrList list;
  rv = P11TokObjCert(cert.data(), certLength, id, label, &list);
  if (rv != 0) return rv;
  return SerializeOut(list, buffer, length);
}
