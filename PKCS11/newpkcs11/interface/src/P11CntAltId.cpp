// The alternative container callbacks, for builds whose key identifier is
// the SHA-1 of the DER public key: the container whose key has the
// template's identifier (made anew with a generated name when none has),
// the same for imports (the identifier taken from the key when the template
// has none), and the container of an object.
#include <cstring>
#include <string>
#include <vector>

#include "KvWiped.h"
#include "P11Cnt.h"
#include "P11Token.h"
#include "P11Types.h"
#include "XSlot.h"

namespace {

constexpr u32 kHashLength = 20;
constexpr u32 kNewKeySpec = 2;  // a key without a container is made as a signature key
constexpr u32 kNameCapacity = 65;

// The container and key spec whose public key has the identifier.
u32 FindById(u32 appHandle, const u8* id, u32 idLength, u32* container, u32* keySpec) {
  if (idLength != kHashLength) return P11_CKR_DEVICE_ERROR;
  std::vector<u32> cnts(256);
  u32 count = 256;
  u32 rv = XSlotCntList(appHandle, cnts.data(), &count);
  if (rv != 0) return rv;
  for (u32 i = 0; i < count && i < 256; ++i) {
    P11CntInfo info;
    rv = P11CntGetInfo(cnts[i], &info);
    if (rv != 0) return rv;
    for (u32 spec : {2u, 1u}) {
      if ((P11CntKeyInfo(info, spec).flags & 1u) == 0) continue;
      BlkAsymKeyTag key{};
      if (XSlotCntReadPubKey2(cnts[i], spec, &key) != 0) continue;
      char hash[kHashLength];
      u32 hashLength = sizeof hash;
      if (P11HookKeyIdHash(&key, info.name, spec, hash, &hashLength) != 0) continue;
      if (hashLength == idLength && std::memcmp(hash, id, idLength) == 0) {
        *container = cnts[i];
        *keySpec = spec;
        return 0;
      }
    }
  }
  return P11_CKR_DEVICE_ERROR;
}

u32 NewContainer(u32 appHandle, u32* container, u32* keySpec) {
  char name[kNameCapacity] = {};
  u32 rv = P11NewKeyId(name, sizeof name);
  if (rv != 0) return rv;
  rv = XSlotCntCreate(appHandle, name, container);
  if (rv == 0) *keySpec = kNewKeySpec;
  return rv;
}

// The identifier of the public material a private-key template carries.
u32 IdOfKeyMaterial(const u8* blob, u32 length, u8* id, u32* idLength) {
  kv::Wiped<BlkAsymKeyTag> wiped;
  BlkAsymKeyTag& key = wiped.value;
  u32 rv = P11PrivKeyFromBlob(blob, length, &key);
  if (rv != 0) return rv;
  *idLength = kHashLength;
  return P11HookKeyIdHash(&key, "", 0, reinterpret_cast<char*>(id), idLength);
}

}  // namespace

extern "C" u32 P11HookCntById(u32, u32 appHandle, const void* pTemplate, u32 templateLen,
                              u32* pContainer, u32* pKeySpec) {
  if (pContainer == nullptr || pKeySpec == nullptr) return P11_CKR_FUNCTION_FAILED;
  const u8* id = nullptr;
  u32 idLength = 0;
  if (P11BlobAttrRef(static_cast<const u8*>(pTemplate), templateLen, CKA_ID, &id, &idLength) == 0 &&
      FindById(appHandle, id, idLength, pContainer, pKeySpec) == 0)
    return 0;
  return NewContainer(appHandle, pContainer, pKeySpec);
}

extern "C" u32 P11HookCntByIdEx(u32 slotId, u32 appHandle, u32, const void* pTemplate,
                                u32 templateLen, u32* pContainer, u32* pKeySpec) {
  if (pContainer == nullptr || pKeySpec == nullptr) return P11_CKR_FUNCTION_FAILED;
  const u8* blob = static_cast<const u8*>(pTemplate);
  const u8* id = nullptr;
  u32 idLength = 0;
  if (P11BlobAttrRef(blob, templateLen, CKA_ID, &id, &idLength) == 0)
    return P11HookCntById(slotId, appHandle, pTemplate, templateLen, pContainer, pKeySpec);
  u8 computed[kHashLength];
  u32 computedLength = sizeof computed;
  if (IdOfKeyMaterial(blob, templateLen, computed, &computedLength) == 0 &&
      FindById(appHandle, computed, computedLength, pContainer, pKeySpec) == 0)
    return 0;
  return NewContainer(appHandle, pContainer, pKeySpec);
}

extern "C" u32 P11HookCntOfHandle(u32 slotId, u32 appHandle, u32 keyHandle, const void* pTemplate,
                                  u32 templateLen, u32* pContainer) {
  if (pContainer == nullptr) return P11_CKR_FUNCTION_FAILED;
  u32 keySpec = 0;
  if (keyHandle != 0) {
    u32 scheme = 0;
    const u32 rv = P11TokenScheme(slotId, &scheme);
    if (rv != 0) return rv;
    return P11ObjectContainer(slotId, scheme, keyHandle, nullptr, pContainer, &keySpec, nullptr);
  }
  const u8* id = nullptr;
  u32 idLength = 0;
  if (P11BlobAttrRef(static_cast<const u8*>(pTemplate), templateLen, CKA_ID, &id, &idLength) != 0)
    return P11_CKR_DEVICE_ERROR;
  return FindById(appHandle, id, idLength, pContainer, &keySpec);
}
