// Build profile: the record is read from the built-in configuration table on
// the first successful call and handed out unchanged afterwards. The library's
// load and unload routines live here too, so that every program that uses the
// profile (the hook table's first entry) also carries them.
#include "KvProfile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "KvCallGate.h"
#include "KvConfigProjZARNQel.h"
#include "KvCore.h"
#include "KvFork.h"
#include "KvProfileInternal.h"
#include "KvSystem.h"
#include "kvRand.h"
#include "SkfServices.h"

namespace {

constexpr u32 kOsLanguageEnglish = 1;

// Process that loaded the library; 0 once it is unloaded. Written by the
// loader's constructor and destructor, which the dynamic loader serialises.
u32 gs_loadPid = 0;

// The record and its state: written only under gs_loadMutex before gs_loaded
// is set; read-only once gs_loaded is true.
BlkProfileTag gs_profile;
std::atomic<bool> gs_loaded{false};
std::mutex gs_loadMutex;

// The first load reads and parses the settings under the mutex: it is made
// anew in a forked child, never held across the fork. A load that a thread
// the child does not have left half done has not set gs_loaded, so the
// child loads afresh.
__attribute__((constructor)) void LoadMutexInForkedChild() {
  kv::AddForkSteps(kv::ForkLevel::kFoundation, nullptr, nullptr,
                   [] { new (&gs_loadMutex) std::mutex; });
}

// Reads the items of the table in the profile's order; the first failing read
// whose result counts is kept and every later read is skipped.
class ProfileReader {
 public:
  explicit ProfileReader(KvCfgHandle cfg) : cfg_(cfg) {}

  u32 Result() const { return rv_; }

  void U4(KvCfgItemId id, u32* out) {
    if (rv_ == KV_OK) rv_ = KvCfgGetU4(cfg_, id, out);
  }
  void Str(KvCfgItemId id, char* out, u32 capacity) {
    u32 len = capacity;
    if (rv_ == KV_OK) rv_ = KvCfgGetString(cfg_, id, out, &len);
  }
  void Raw(KvCfgItemId id, u8* out, u32* pLen) {
    *pLen = KV_PROFILE_RAW_MAX;
    if (rv_ == KV_OK) rv_ = KvCfgGetValue(cfg_, id, out, pLen);
    if (rv_ != KV_OK) *pLen = 0;
  }
  // A read whose failure leaves the value as it was.
  void U4Optional(KvCfgItemId id, u32* out) {
    u32 value = 0;
    if (rv_ == KV_OK && KvCfgGetU4(cfg_, id, &value) == KV_OK) *out = value;
  }
  void SetLanguage(u32 osLanguage) {
    if (rv_ == KV_OK) rv_ = KvCfgSetLangId(cfg_, osLanguage);
  }

 private:
  KvCfgHandle cfg_;
  u32 rv_ = KV_OK;
};

u32 Bit(u32 word, u32 bit) { return (word >> bit) & 1u; }

void ReadPinsAndLimits(ProfileReader& r, BlkProfileTag& p) {
  r.U4(0x4000e, &p.u4ProductId);
  r.U4(0x20010, &p.u4UserPinMinLen);
  r.U4(0x20011, &p.u4UserPinMaxLen);
  r.Raw(0x12, p.au1DefUserPin, &p.u4DefUserPinLen);
  r.U4(0x20013, &p.u4SoPinMinLen);
  r.U4(0x20014, &p.u4SoPinMaxLen);
  r.Raw(0x15, p.au1DefSoPin, &p.u4DefSoPinLen);
  r.U4(0x20016, &p.u4UserIdMinLen);
  r.U4(0x20017, &p.u4UserIdMaxLen);
  r.Raw(0x18, p.au1DefUserId, &p.u4DefUserIdLen);
  r.U4(0x20019, &p.u4LabelMinLen);
  r.U4(0x2001a, &p.u4LabelMaxLen);
  r.Str(0x1001b, p.szDefLabel, sizeof p.szDefLabel);
  r.U4(0x120006, &p.u4MwItem06);
  r.U4(0x120033, &p.u4MwItem33);
  r.U4(0x120032, &p.u4MwItem32);
  r.U4(0x120007, &p.u4PinStateScope);
}

// Policy entries in order: the item of the mode and the bit of the flag word.
struct PolicySource {
  KvCfgItemId mode;
  u32 flagBit;
};
constexpr PolicySource kPolicySources[KV_PROFILE_CONFIRM_POLICIES] = {
    {0x120009, 0}, {0x12000b, 2}, {0x12000c, 3}, {0x12000d, 4},
    {0x12000e, 5}, {0x12000a, 1}, {0x120035, 7}};

constexpr PolicySource kOptionSources[KV_PROFILE_OPTIONS] = {
    {0x140013, 1}, {0x140014, 6}, {0x140015, 8}, {0x140012, 5},
    {0x140016, 10}, {0x14001d, 2}, {0x14001c, 12}};

constexpr KvCfgItemId kMwWordItems[KV_PROFILE_MW_WORDS] = {
    0x140022, 0x140023, 0x140024, 0x140021, 0x140025, 0x140020, 0x140026};

void ReadDevInit(ProfileReader& r, KvCfgHandle cfg, BlkProfileTag& p) {
  BlkDevInitParamTag& d = p.stDevInit;
  d.u4Key = p.u4ProductId;
  std::memset(d.au1Reserved, 0, sizeof d.au1Reserved);
  r.U4(0x140001, &d.u4KindMask);
  if (r.Result() != KV_OK) return;
  for (BlkDevIdListTag* list : {&d.stAllowHid, &d.stAllowCcid, &d.stAllowScsi, &d.stRefuseHid,
                                &d.stRefuseCcid, &d.stRefuseScsi})
    list->u4Count = KV_PROFILE_DEV_ID_MAX;
  // A missing list item leaves its lists empty.
  ProfileParseDevIdLists(cfg, 1, d.stAllowHid.au4Id, &d.stAllowHid.u4Count, d.stAllowCcid.au4Id,
                         &d.stAllowCcid.u4Count, d.stAllowScsi.au4Id, &d.stAllowScsi.u4Count);
  ProfileParseDevIdLists(cfg, 0, d.stRefuseHid.au4Id, &d.stRefuseHid.u4Count,
                         d.stRefuseCcid.au4Id, &d.stRefuseCcid.u4Count, d.stRefuseScsi.au4Id,
                         &d.stRefuseScsi.u4Count);
}

u32 ReadProfile(KvCfgHandle cfg, BlkProfileTag& p) {
  ProfileReader r(cfg);
  ReadPinsAndLimits(r, p);
  u32 flags = 0;
  r.U4(0x40001, &flags);
  for (u32 i = 0; i < KV_PROFILE_CONFIRM_POLICIES; ++i) {
    r.U4(kPolicySources[i].mode, &p.astConfirmPolicy[i].u4Mode);
    p.astConfirmPolicy[i].u4Flag = Bit(flags, kPolicySources[i].flagBit);
  }
  ReadDevInit(r, cfg, p);
  r.U4(0x120010, &p.u4NoUi);
  r.U4(0x120011, &p.u4PromptType);
  // When this read fails the word keeps the value of item 0x40001.
  r.U4Optional(0x14001f, &flags);
  for (u32 i = 0; i < KV_PROFILE_OPTIONS; ++i) {
    r.U4(kOptionSources[i].mode, &p.astMwOption[i].u4Value);
    p.astMwOption[i].u4Enabled = Bit(flags, kOptionSources[i].flagBit);
  }
  p.au4ConfigValue15[1] = Bit(flags, 13);
  p.au4ConfigValue16[1] = Bit(flags, 13);
  r.Str(0x1000f, p.szCspName, sizeof p.szCspName);
  for (u32 i = 0; i < KV_PROFILE_MW_WORDS; ++i) r.U4(kMwWordItems[i], &p.au4MwWord[i]);

  // Every string from here on is the English text, whatever the platform says.
  r.SetLanguage(kOsLanguageEnglish);
  r.U4(0x140030, &p.u4SkfInitFlags);
  r.Str(0x110031, p.szDefaultAppName, sizeof p.szDefaultAppName);
  r.Str(0x1000b, p.szCaName, sizeof p.szCaName);
  r.Str(0x10007, p.szCompanyName, sizeof p.szCompanyName);
  p.u4AllowReservedName = 0;
  u32 prefixLen = sizeof p.szReservedAppPrefix;
  KvGetReturnString("qzt_app_", 8, p.szReservedAppPrefix, &prefixLen);
  r.Str(0x10006, p.szManufacturer, sizeof p.szManufacturer);
  r.Str(0x11002d, p.szLibraryDesc, sizeof p.szLibraryDesc);
  r.Str(0x11002e, p.szSlotDesc, sizeof p.szSlotDesc);
  r.Raw(0x10002f, p.au1DialogPin, &p.u4DialogPinLen);
  p.u4GenKeyFlags = 0;
  p.u4MwWord698 = 1;
  p.u4PinCacheLifetime = 0;
  p.u4HasDefaultApp = p.szDefaultAppName[0] != '\0' ? 1u : 0u;
  // Set to 1 in this build: the PKCS#11 interface and the default
  // application work in one application.
  p.u4SingleAppMode = 1;
  return r.Result();
}

}  // namespace

extern "C" {

u32 ProfileLoadConfigFrom(const u8* stream, u32 length, BlkProfileTag** ppProfile) {
  if (!ppProfile) return KV_ERR_BAD_ARGUMENT;
  if (gs_loaded.load(std::memory_order_acquire)) {
    *ppProfile = &gs_profile;
    return KV_OK;
  }
  // Two first calls at once: the second waits and then finds the record.
  std::lock_guard<std::mutex> lock(gs_loadMutex);
  if (gs_loaded.load(std::memory_order_relaxed)) {
    *ppProfile = &gs_profile;
    return KV_OK;
  }
  *ppProfile = nullptr;
  u32 osLanguage = 0;
  KvOsGetLanguage(&osLanguage);
  KvCfgHandle cfg = nullptr;
  u32 rv = KvCfgInit(stream, length, &cfg);
  if (rv != KV_OK) return rv;
  rv = KvCfgSetLangId(cfg, osLanguage);
  // Built aside, so that a failed load leaves nothing half-written behind.
  BlkProfileTag loaded{};
  if (rv == KV_OK) rv = ReadProfile(cfg, loaded);
  KvCfgRelease(cfg);
  if (rv == KV_OK) {
    gs_profile = loaded;
    gs_loaded.store(true, std::memory_order_release);
    *ppProfile = &gs_profile;
  }
  KvMemSafeClear(&loaded, sizeof loaded);  // it holds the default PINs
  return rv;
}

u32 LoadConfig(BlkProfileTag** ppProfile) {
  return ProfileLoadConfigFrom(KvConfigData(), KvConfigDataLen(), ppProfile);
}

void KvLibOnLoad(void) { gs_loadPid = KvOsGetCurrentPid(); }

void KvLibOrderUnload(void) {
  static std::once_flag ordered;
  // The loader's destructor below then finds nothing left to do.
  std::call_once(ordered, [] { KvLibAtEnd([] { KvLibOnUnload(); }); });
}

void KvLibAtEnd(void (*end)(void)) {
  // The pool's own end goes with the process's end; made now, it runs after
  // the layer's.
  (void)kvcrypto_RAND_status();
  kv::AtLibraryEnd(end);
}

void KvLibOnUnload(void) {
  kv::MarkLibraryEnding();
  // Before any layer's end: a fork in progress finishes its steps first.
  kv::EndForkSteps();
  // A child that inherited the library through fork() leaves the SKF state
  // to the process that loaded it, and gives back what its own calls on it
  // counted.
  if (gs_loadPid != 0 && gs_loadPid == KvOsGetCurrentPid()) {
    (void)SkfLibUnload();
  } else if (gs_loadPid != 0) {
    SkfLibEndInChild();
  }
  gs_loadPid = 0;
}

}  // extern "C"

namespace {
__attribute__((constructor)) void ProfileLibraryLoaded() { KvLibOnLoad(); }
__attribute__((destructor)) void ProfileLibraryUnloaded() { KvLibOnUnload(); }
}  // namespace
