// The two card-OS extension bodies that this build derives from the build
// profile: the device information with its own retry words, and the label
// of the dialog request information.
#include <cstring>

#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSkfHooks.h"

namespace {

constexpr u32 kUserPinRetryWord = 5;
constexpr u32 kSoPinRetryWord = 15;
constexpr u32 kCosBadArgument = 0xE0603004;

// The default record holds the default PINs: wiped when it goes.
struct DeviceInfo {
  BlkCosDefaultAppParamTag record;
  DeviceInfo() { std::memset(&record, 0, sizeof record); }
  ~DeviceInfo() { KvMemSafeClear(&record, sizeof record); }
  DeviceInfo(const DeviceInfo&) = delete;
  DeviceInfo& operator=(const DeviceInfo&) = delete;
};

}  // namespace

extern "C" {

u32 CosExtGetDeviceInfo(u32 slotId, BlkCosDefaultAppParamTag* pInfo) {
  if (!pInfo) return kCosBadArgument;
  std::memset(pInfo, 0, sizeof *pInfo);
  const u32 rv = CosDefaultDeviceInfo(slotId, pInfo);
  if (rv != KV_OK) {
    KvMemSafeClear(pInfo, sizeof *pInfo);
    return rv;
  }
  pInfo->u4UserPinRetry = kUserPinRetryWord;
  pInfo->u4SoPinRetry = kSoPinRetryWord;
  return KV_OK;
}

u32 CosExtGetLabel(u32 slotId, u32, u32, char* text, u16* pLen) {
  if (!text || !pLen || *pLen == 0) return KV_ERR_BAD_ARGUMENT;
  DeviceInfo info;
  const u32 rv = CosDefaultDeviceInfo(slotId, &info.record);
  if (rv != KV_OK) return rv;
  info.record.szAppName[sizeof info.record.szAppName - 1] = '\0';
  std::memset(text, 0, *pLen);
  KvStrCopy(text, *pLen, info.record.szAppName);
  *pLen = static_cast<u16>(std::strlen(text) + 1);
  return KV_OK;
}

}  // extern "C"
