// Marker-file applications of device-type-1 tokens (SlotAppMarkers.h). They
// reach the token's files through the slot layer's own file operations,
// always in the token's single application (handle = slot id).
#include "SlotAppMarkers.h"

#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvWiped.h"
#include "SlotLayer.h"

namespace {

constexpr u32 kFileKind = 1;
constexpr u32 kMostFiles = 512;
constexpr u32 kNameMax = 32;
constexpr u32 kHeaderSize = 32;
constexpr u8 kHeaderOne = 1;
constexpr u8 kDeletedBit = 0x01;
constexpr u32 kHeaderFlags = 2;
constexpr u32 kAppListMax = 8449;
constexpr u32 kMostContainers = 32;
constexpr u32 kDeleteWholeContainer = 51;
constexpr u32 kNoApp = 0xE060310Au;
constexpr u32 kAppExists = 0xE0603109u;
constexpr u32 kListTooLong = 0xE060310Bu;
constexpr u32 kPinSo = 2;
constexpr u32 kPinUser = 1;

std::string Prefix(const BlkProfileTag& profile) {
  return std::string(profile.szReservedAppPrefix,
                     strnlen(profile.szReservedAppPrefix, sizeof profile.szReservedAppPrefix));
}

std::string DefaultName(const BlkProfileTag& profile) {
  return std::string(profile.szDefaultAppName,
                     strnlen(profile.szDefaultAppName, sizeof profile.szDefaultAppName - 1));
}

// The marker file's name; false when prefix and name exceed 32 characters.
bool MarkerName(const BlkProfileTag& profile, const char* name, std::string* out) {
  *out = Prefix(profile) + name;
  return out->size() <= kNameMax;
}

// The ids of the token's files of kind 1.
u32 Files(u32 slot, std::vector<u32>* ids) {
  ids->assign(kMostFiles, 0);
  u32 count = kMostFiles;
  const u32 rv = SlotFileEnum(slot, kFileKind, ids->data(), &count);
  if (rv != KV_OK) return rv;
  ids->resize(count < kMostFiles ? count : kMostFiles);
  return KV_OK;
}

// A file's name; false when the token gives none that fits.
bool FileName(u32 slot, u32 id, std::string* name) {
  char text[kNameMax + 1] = {};
  u32 length = sizeof text;
  if (SlotFileGetName(slot, id, text, &length) != KV_OK || length > sizeof text) return false;
  *name = std::string(text, strnlen(text, length < sizeof text ? length : kNameMax));
  return true;
}

// The id of the file of that name; 0xE060310A when there is none.
u32 SlotFileFindByName(u32 slot, const std::string& name, u32* id) {
  std::vector<u32> ids;
  const u32 rv = Files(slot, &ids);
  if (rv != KV_OK) return rv;
  for (const u32 candidate : ids) {
    std::string found;
    if (FileName(slot, candidate, &found) && found == name) {
      *id = candidate;
      return KV_OK;
    }
  }
  return kNoApp;
}

u32 ReadHeader(u32 slot, u32 id, u8 (&header)[kHeaderSize]) {
  return SlotFileRead(slot, id, header, 0, kHeaderSize);
}

// The marker of that name: 0 with its id and its flag byte, 0xE060310A when
// there is none.
u32 FindMarker(u32 slot, const std::string& marker, u32* id, u8* flags) {
  u32 rv = SlotFileFindByName(slot, marker, id);
  if (rv != KV_OK) return rv;
  u8 header[kHeaderSize] = {};
  rv = ReadHeader(slot, *id, header);
  if (rv != KV_OK) return rv;
  *flags = header[kHeaderFlags];
  return KV_OK;
}

// A new marker (an old one of the name goes first) with its header.
u32 WriteMarker(u32 slot, const std::string& marker, u8 soRetries, u8 flags) {
  u32 id = 0;
  u32 rv = SlotFileFindByName(slot, marker, &id);
  if (rv == KV_OK) rv = SlotFileDelete(slot, id);
  if (rv != KV_OK && rv != kNoApp) return rv;
  rv = SlotFileCreateViaName(slot, marker.c_str(), kHeaderSize, kFileKind, &id);
  if (rv != KV_OK) return rv;
  u8 header[kHeaderSize] = {soRetries, kHeaderOne, flags};
  return SlotFileWrite(slot, id, header, 0, kHeaderSize);
}

// The list the markers give: the names of those not marked deleted; the
// default application alone when there is no marker at all; nothing when
// every marker is marked deleted.
u32 MarkerList(const BlkProfileTag& profile, u32 slot, std::vector<u8>* list) {
  list->clear();
  std::vector<u32> ids;
  u32 rv = Files(slot, &ids);
  if (rv != KV_OK) return rv;
  const std::string prefix = Prefix(profile);
  bool deletedSeen = false;
  for (const u32 id : ids) {
    std::string name;
    if (!FileName(slot, id, &name) || name.size() <= prefix.size() ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    u8 header[kHeaderSize] = {};
    rv = ReadHeader(slot, id, header);
    if (rv != KV_OK) return rv;
    if (header[kHeaderFlags] & kDeletedBit) {
      deletedSeen = true;
      continue;
    }
    list->insert(list->end(), name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                 name.end());
    list->push_back(0);
  }
  if (list->empty() && !deletedSeen) {
    const std::string def = DefaultName(profile);
    if (!def.empty()) {
      list->assign(def.begin(), def.end());
      list->push_back(0);
    }
  }
  if (!list->empty()) list->push_back(0);
  return KV_OK;
}

}  // namespace

namespace kvslot {

u32 MarkerAppEnum(const BlkProfileTag& profile, u32 slot, u8* names, u32* length) {
  std::vector<u8> list;
  const u32 rv = MarkerList(profile, slot, &list);
  if (rv != KV_OK) return rv;
  if (list.size() > kAppListMax) {
    *length = static_cast<u32>(list.size());
    return kListTooLong;
  }
  return KvGetReturnData(list.data(), static_cast<u32>(list.size()), names, length);
}

u32 MarkerAppOpen(const BlkProfileTag& profile, u32 slot, const char* name, u32* appHandle) {
  std::string marker;
  if (!MarkerName(profile, name, &marker)) return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 id = 0;
  u8 flags = 0;
  u32 rv = FindMarker(slot, marker, &id, &flags);
  if (rv == KV_OK) {
    if (flags & kDeletedBit) return kNoApp;
  } else if (rv == kNoApp) {
    // Without a marker only the default application opens, while the list
    // still starts with it.
    std::vector<u8> list;
    rv = MarkerList(profile, slot, &list);
    if (rv != KV_OK) return rv;
    const std::string def = DefaultName(profile);
    const std::string first =
        list.empty() ? std::string() : reinterpret_cast<const char*>(list.data());
    if (def.empty() || first != def || def != name) return kNoApp;
  } else {
    return rv;
  }
  *appHandle = slot & 0xFFu;
  return KV_OK;
}

u32 MarkerAppCreate(const BlkProfileTag& profile, u32 slot, const char* name, const u8* soPin,
                    u32 soLength, u32 soRetries, const u8* userPin, u32 userLength, u32 userRetries,
                    u32* appHandle) {
  std::string marker;
  if (name) {
    if (!MarkerName(profile, name, &marker)) return KV_ERR_SLOT_BAD_ARGUMENT;
    u32 id = 0;
    u8 flags = 0;
    const u32 rv = FindMarker(slot, marker, &id, &flags);
    if (rv == KV_OK && !(flags & kDeletedBit)) return kAppExists;
    if (rv != KV_OK && rv != kNoApp) return rv;
  }
  if (profile.u4DefSoPinLen > SLOT_INIT_PIN_MAX || profile.u4DefUserPinLen > SLOT_INIT_PIN_MAX)
    return KV_ERR_SLOT_BAD_ARGUMENT;

  BlkTokenInfoTag info{};
  info.u4Size = sizeof info;
  info.u4Version = 2;
  u32 rv = SlotGetTokenInfo(slot, &info);
  if (rv != KV_OK) return rv;
  // Initialised with its label and the default PINs, which the caller's
  // PINs then replace.
  kv::Wiped<BlkInitTokenParamTag> param;
  BlkInitTokenParamTag& p = param.value;
  p.u4Kind = 0;
  std::memcpy(p.au1SoPin, profile.au1DefSoPin, profile.u4DefSoPinLen);
  p.u4SoPinLen = profile.u4DefSoPinLen;
  std::memcpy(p.au1UserPin, profile.au1DefUserPin, profile.u4DefUserPinLen);
  p.u4UserPinLen = profile.u4DefUserPinLen;
  const u32 labelLength =
      info.u4LabelLen < sizeof info.achLabel ? info.u4LabelLen : sizeof info.achLabel;
  std::memcpy(p.achLabel, info.achLabel, labelLength);
  p.u4LabelLen = labelLength;
  p.u1UserPinRetry = static_cast<u8>(userRetries);
  rv = SlotInitToken(slot, &p);
  if (rv != KV_OK) return rv;
  if (soPin) {
    rv = SlotChangePin(slot, kPinSo, profile.au1DefSoPin, profile.u4DefSoPinLen, soPin, soLength);
    if (rv != KV_OK) return rv;
  }
  rv = SlotChangePin(slot, kPinUser, profile.au1DefUserPin, profile.u4DefUserPinLen, userPin,
                     userLength);
  if (rv != KV_OK) return rv;
  if (name) {
    rv = WriteMarker(slot, marker, static_cast<u8>(soRetries), 0);
    if (rv != KV_OK) return rv;
  }
  *appHandle = slot & 0xFFu;
  return KV_OK;
}

u32 MarkerAppDelete(const BlkProfileTag& profile, u32 slot, const char* name) {
  std::string marker;
  if (!MarkerName(profile, name, &marker)) return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 id = 0;
  u8 flags = 0;
  u32 rv = FindMarker(slot, marker, &id, &flags);
  if (rv == kNoApp) {
    if (DefaultName(profile) != name) return kNoApp;
    rv = WriteMarker(slot, marker, 0, kDeletedBit);
  } else if (rv == KV_OK) {
    if (flags & kDeletedBit) return kNoApp;
    flags = static_cast<u8>(flags | kDeletedBit);
    rv = SlotFileWrite(slot, id, &flags, kHeaderFlags, 1);
  }
  if (rv != KV_OK) return rv;
  // The application's containers go with it: the token's only ones.
  u32 containers[kMostContainers] = {};
  u32 count = kMostContainers;
  rv = SlotCntList(slot, containers, &count);
  if (rv != KV_OK) return rv;
  for (u32 i = 0; i < count && i < kMostContainers; ++i) {
    rv = SlotCntDelete(containers[i], kDeleteWholeContainer);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

}  // namespace kvslot
