// Which container and key spec a template names: the CKA_ID rule ("#2" key
// spec 1, "#1" key spec 2), container selection by CKA_LABEL and the check
// that a key pair's two templates name the same container key.
#include <cstring>
#include <string>

#include "KvDevTypes.h"
#include "P11Cnt.h"
#include "P11Types.h"
#include "XSlot.h"

namespace {

// Room for 256 handles in one listing; ListContainers also uses it as the upper bound of the
// result.
constexpr u32 kListCapacity = 256;

// The thread's innermost open creation watch.
thread_local P11CntMadeWatch* t_madeWatch = nullptr;

// The blob's value of a text attribute, capacity-checked into a string.
u32 BlobText(const u8* blob, u32 length, u64 type, u32 capacity, std::string* text) {
  const u8* value = nullptr;
  u32 n = 0;
  // A failed look-up passes its own code on, while an overlong value gets
  // P11_CKR_ATTRIBUTE_VALUE_INVALID. Callers tell the two apart.
  const u32 rv = P11BlobAttrRef(blob, length, type, &value, &n);
  if (rv != 0) return rv;
  if (n > capacity) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  // Assigned by length, so a NUL inside the value survives and has to be checked where it matters.
  text->assign(reinterpret_cast<const char*>(value), n);
  return 0;
}

u32 ListContainers(u32 appHandle, std::vector<u32>* containers) {
  containers->assign(kListCapacity, 0);
  u32 count = kListCapacity;
  const u32 rv = XSlotCntList(appHandle, containers->data(), &count);
  if (rv != 0) return rv;
  // The reported count is capped, as a larger one would make resize append zero handles that name
  // no container.
  containers->resize(count < kListCapacity ? count : kListCapacity);
  return 0;
}

}  // namespace

// Watches form a stack through outer_. They must be destroyed in reverse order on the thread that
// made them, which scoped locals ensure.
P11CntMadeWatch::P11CntMadeWatch() : outer_(t_madeWatch) { t_madeWatch = this; }

P11CntMadeWatch::~P11CntMadeWatch() { t_madeWatch = outer_; }

// Records into the innermost watch of this thread and does nothing without one. A later note
// replaces an earlier one.
void P11CntMadeWatch::Note(u32 container, const std::string& name) {
  if (t_madeWatch == nullptr) return;
  t_madeWatch->container_ = container;
  t_madeWatch->name_ = name;
}

u32 P11CntName(u32 container, std::string* name) {
  P11CntInfo info;
  const u32 rv = P11CntGetInfo(container, &info);
  if (rv != 0) return rv;
  // The length is bounded by the array, since a name that fills it has no terminating NUL.
  name->assign(info.name, strnlen(info.name, sizeof info.name));
  return 0;
}

// The suffix is crossed against the key spec: container "Work" with key spec 1 gives "Work#2",
// with key spec 2 "Work#1". P11KeySpecFromId undoes the same mapping, so the two must change
// together.
extern "C" u32 P11HookKeyIdText(const char* containerName, u32 keySpec, char* text, u32* pLen) {
  if (containerName == nullptr || pLen == nullptr) return P11_CKR_FUNCTION_FAILED;
  if (keySpec != 1 && keySpec != 2) return P11_CKR_OBJECT_HANDLE_INVALID;
  std::string id(containerName);
  id += keySpec == 1 ? "#2" : "#1";
  return P11CopyOut(reinterpret_cast<u8*>(text), pLen, reinterpret_cast<const u8*>(id.data()),
                    static_cast<u32>(id.size()));
}

// Looks at the last two bytes alone; the text before "#" is not compared with the label. "Work#1"
// gives key spec 2. On failure keySpec is left untouched.
u32 P11KeySpecFromId(const u8* blob, u32 length, u32* keySpec) {
  const u8* id = nullptr;
  u32 n = 0;
  if (P11BlobAttrRef(blob, length, CKA_ID, &id, &n) != 0 || n == 0)
    return P11_CKR_TEMPLATE_INCOMPLETE;
  // Any other identifier names no key spec of a container: the caller's
  // template is refused, the token is not at fault.
  if (n < 2 || id[n - 2] != '#' || (id[n - 1] != '1' && id[n - 1] != '2'))
    return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  *keySpec = id[n - 1] == '1' ? 2 : 1;
  return 0;
}

u32 P11FindOrCreateCntByLabel(u32 appHandle, const u8* blob, u32 length, u32* container) {
  std::string label;
  const u32 found = BlobText(blob, length, CKA_LABEL, P11_LABEL_CAPACITY, &label);
  // An overlong label keeps its own error; a missing or empty one counts as an incomplete
  // template.
  if (found == P11_CKR_ATTRIBUTE_VALUE_INVALID) return found;
  if (found != 0 || label.empty()) return P11_CKR_TEMPLATE_INCOMPLETE;
  // A container name holds at most 64 characters and no NUL.
  if (label.size() > 64 || label.find('\0') != std::string::npos)
    return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  std::vector<u32> containers;
  u32 rv = ListContainers(appHandle, &containers);
  if (rv != 0) return rv;
  for (u32 handle : containers) {
    std::string name;
    rv = P11CntName(handle, &name);
    // An unreadable name ends the search. Going on could create a second container for a label
    // that this one already carries.
    if (rv != 0) return rv;
    if (name == label) {
      *container = handle;
      return 0;
    }
  }
  rv = XSlotCntCreate(appHandle, label.c_str(), container);
  // After a cut exchange the token may have made the container although no handle came back. The
  // note then carries handle 0 and the name, so that the watch's owner can still look for it. The
  // error is returned all the same.
  if (rv == 0 || KV_DEV_EXCHANGE_CUT(rv)) P11CntMadeWatch::Note(rv == 0 ? *container : 0, label);
  return rv;
}

extern "C" u32 P11HookCntForNewKey(u32, u32 appHandle, const void* pTemplate, u32 templateLen,
                                   u32* pContainer, u32* pKeySpec) {
  if (pContainer == nullptr || pKeySpec == nullptr) return P11_CKR_FUNCTION_FAILED;
  const u8* blob = static_cast<const u8*>(pTemplate);
  // The suffix first: a foreign ID leaves no container behind.
  u32 keySpec = 0;
  u32 rv = P11KeySpecFromId(blob, templateLen, &keySpec);
  if (rv != 0) return rv;
  rv = P11FindOrCreateCntByLabel(appHandle, blob, templateLen, pContainer);
  if (rv != 0) return rv;
  *pKeySpec = keySpec;
  return 0;
}

extern "C" u32 P11HookCntForNewKeyFwd(u32 slotId, u32 appHandle, const void* pTemplate,
                                      u32 templateLen, u32* pContainer, u32* pKeySpec) {
  return P11HookCntForNewKey(slotId, appHandle, pTemplate, templateLen, pContainer, pKeySpec);
}

// Finds a container but creates none. A missing label and an unmatched one both give
// P11_CKR_DEVICE_ERROR.
extern "C" u32 P11HookFindCntByLabel(u32, u32 appHandle, u32, const void* pTemplate,
                                     u32 templateLen, u32* pContainer) {
  if (pContainer == nullptr) return P11_CKR_FUNCTION_FAILED;
  std::string label;
  u32 rv = BlobText(static_cast<const u8*>(pTemplate), templateLen, CKA_LABEL, P11_LABEL_CAPACITY,
                    &label);
  if (rv != 0) return rv == P11_CKR_ATTRIBUTE_VALUE_INVALID ? rv : P11_CKR_DEVICE_ERROR;
  std::vector<u32> containers;
  rv = ListContainers(appHandle, &containers);
  if (rv != 0) return rv;
  // The first match in listing order wins, and a name matches if the label starts with it: label
  // "Work2" is answered by "Work" if that is listed before "Work2".
  for (u32 handle : containers) {
    std::string name;
    rv = P11CntName(handle, &name);
    if (rv != 0) return rv;
    // The name compared with the label's first strlen(name) bytes.
    if (label.compare(0, name.size(), name) == 0 && label.size() >= name.size()) {
      *pContainer = handle;
      return 0;
    }
  }
  return P11_CKR_DEVICE_ERROR;
}

// The two counts are used as byte lengths of the blobs, not as numbers of attributes.
extern "C" u32 P11HookCheckKeyPairTmpl(const void* pPublic, u32 publicCount, const void* pPrivate,
                                       u32 privateCount) {
  const u8* a = static_cast<const u8*>(pPublic);
  const u8* b = static_cast<const u8*>(pPrivate);
  const u8* labelA = nullptr;
  const u8* labelB = nullptr;
  const u8* idA = nullptr;
  const u8* idB = nullptr;
  u32 labelALen = 0, labelBLen = 0, idALen = 0, idBLen = 0;
  if (P11BlobAttrRef(a, publicCount, CKA_LABEL, &labelA, &labelALen) != 0 ||
      P11BlobAttrRef(b, privateCount, CKA_LABEL, &labelB, &labelBLen) != 0 ||
      P11BlobAttrRef(a, publicCount, CKA_ID, &idA, &idALen) != 0 ||
      P11BlobAttrRef(b, privateCount, CKA_ID, &idB, &idBLen) != 0)
    return P11_CKR_TEMPLATE_INCOMPLETE;
  // Lengths are compared first, so that memcmp stays within both values.
  if (labelALen != labelBLen || std::memcmp(labelA, labelB, labelALen) != 0)
    return P11_CKR_TEMPLATE_INCONSISTENT;
  // Checking the suffix of one ID is enough, because the bytewise comparison at the end proves the
  // other equal.
  if (idALen != idBLen || idALen < 2 || idA[idALen - 2] != '#' ||
      (idA[idALen - 1] != '1' && idA[idALen - 1] != '2') ||
      std::memcmp(idA, idB, idALen) != 0)
    return P11_CKR_TEMPLATE_INCONSISTENT;
  return 0;
}
