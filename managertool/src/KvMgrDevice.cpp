// The token device object: its identity and state, read from the token
// through the bound slot function list.
#include "KvMgrDevice.h"

#include "KvCore.h"
#include "KvMgrRecords.h"
#include "KvString.h"
#include "SlotApi.h"

namespace korvane {

namespace {
constexpr u32 kMediaIdRoom = 64;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kCodePageDefault = 0;
}  // namespace

CCryptDevice::CCryptDevice(u32 slot, IDeviceManager* manager, EnBool personal)
    : slot_(slot), manager_(manager), personal_(personal) {
  if (manager_) manager_->AddRef();
  (void)KvMutexCreate(nullptr, &lock_);
  u8 info[kTokenInfoSize] = {};
  // A token whose information cannot be read counts as a single-application one.
  if (SlotGetTokenInfo(slot_, reinterpret_cast<BlkTokenInfoTag*>(info)) == KV_OK &&
      ReadU32(info, kTokenInfoAppMode) == kAppModeMulti)
    multiApp_ = 1;
}

CCryptDevice::~CCryptDevice() {
  (void)ClearCerts();
  (void)ClearApps();
  if (manager_) manager_->Release();
  if (lock_) (void)KvMutexDestroy(lock_);
}

bool TokenAnswers(u32 slot) {
  u8 mediaId[kMediaIdRoom] = {};
  u32 length = sizeof mediaId;
  return SlotGetMediaId(slot, mediaId, &length) == KV_OK;
}

u32 CCryptDevice::GetSlotId() const { return slot_; }

u32 CCryptDevice::GetSn(char* out, u32 capacity) const {
  u8 mediaId[kMediaIdRoom] = {};
  u32 length = sizeof mediaId;
  const u32 rv = SlotGetMediaId(slot_, mediaId, &length);
  if (rv != KV_OK) return rv;
  if (length > sizeof mediaId) return KV_ERR_FAILED;
  return KvGetReturnString(reinterpret_cast<const char*>(mediaId), length, out, &capacity);
}

u32 CCryptDevice::GetSn(wchar_t* out, u32 capacity) const {
  char serial[kMediaIdRoom] = {};
  const u32 rv = GetSn(serial, sizeof serial);
  if (rv != KV_OK) return rv;
  return KvMultiByteToWideChar(serial, kCodePageDefault, out, &capacity);
}

u32 CCryptDevice::IsUserPinOriginal() const {
  u32 original = 0;
  (void)SlotGetPinInfo(slot_, kPinTypeUser, nullptr, nullptr, &original);
  return original;
}

bool CCryptDevice::IsActivated() const {
  u8 info[kTokenInfoSize] = {};
  if (SlotGetTokenInfo(slot_, reinterpret_cast<BlkTokenInfoTag*>(info)) != KV_OK) return true;
  return (ReadU32(info, kTokenInfoFlags) & kTokenFlagNotActivated) == 0;
}

u32 CCryptDevice::IsSupportMultiApp() { return multiApp_; }

u32 CCryptDevice::GetTokenInfo(BlkTokenInfoTag* info) { return SlotGetTokenInfo(slot_, info); }

u32 CCryptDevice::EffectiveHandle(u32 handle) const { return multiApp_ ? handle : slot_; }

}  // namespace korvane
