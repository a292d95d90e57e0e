// The one exit of every SKF body: releases the slot lock that the body's
// token holds and turns the internal result into a SAR code.
#include "KvProfileHooks.h"
#include "SkfInternal.h"

namespace {

constexpr u32 kSarFamilyMask = 0xFF000000u;
constexpr u32 kSarFamily = 0x0A000000u;
constexpr u32 kPinLockedNoTries = 0xE06163C0u;
constexpr u32 kAuthBlocked = 0xE0616983u;
constexpr u32 kSecurityNotSatisfied = 0xE0616982u;
constexpr u32 kTriesLeftMask = 0x0000000Fu;

bool WrongPinWithTries(u32 result) { return result >= 0xE06163C1u && result <= 0xE06163CFu; }

struct MapRow {
  u32 result;
  u32 sar;
};

// The single-value rows of the table, in their order. A step that the
// token refused for want of a login (6982) that no proof again let through
// is the caller's missing login.
constexpr MapRow kRows[] = {
    {kSecurityNotSatisfied, SAR_USER_NOT_LOGGED_IN},
    {0xE0603001u, SAR_NOTSUPPORTYETERR},
    {0xE0603005u, SAR_INVALIDHANDLEERR},
    {0xE0603004u, SAR_INVALIDPARAMERR},
    {0xE0601000u, SAR_NOTINITIALIZEERR},
    {0xE0603002u, SAR_MEMORYERR},
    {0xE0603008u, SAR_TIMEOUTERR},
    {KV_ERR_BAD_LENGTH, SAR_INDATALENERR},
    {KV_ERR_FAILED, SAR_INDATAERR},
    {KV_ERR_BUFFER_TOO_SMALL, SAR_BUFFER_TOO_SMALL},
};

}  // namespace

extern "C" {

u32 SkfErrorMap(u32 result) {
  if (result == KV_OK) return SAR_OK;
  if ((result & kSarFamilyMask) == kSarFamily) return result;
  if (result == kPinLockedNoTries || result == kAuthBlocked) return SAR_PIN_LOCKED;
  if (WrongPinWithTries(result)) return SAR_PIN_INCORRECT;
  for (const MapRow& row : kRows)
    if (row.result == result) return row.sar;
  return SAR_FAIL;
}

u32 SkfPinRetryResult(u32 result, u32* pRetryCount) {
  if (result == kPinLockedNoTries || result == kAuthBlocked) {
    if (pRetryCount) *pRetryCount = 0;
    return SAR_PIN_LOCKED;
  }
  if (WrongPinWithTries(result)) {
    if (pRetryCount) *pRetryCount = result & kTriesLeftMask;
    return SAR_PIN_INCORRECT;
  }
  return result;
}

u32 SkfMapError(const char* logName, u32 result, SkfLockToken* pToken) {
  (void)SkfDevUnlock(pToken);
  const PfnHookMapError hook = g_stProfileHooks.stSkf.pfnSkfHookMapError;
  if (hook) {
    u32 mapped = 0;
    if (hook(logName, result, &mapped) == 1) return mapped;
  }
  return SkfErrorMap(result);
}

}  // extern "C"
