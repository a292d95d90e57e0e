// The manager tool's public slot functions: binding with the tool's callback
// index, the functions of the entries' own names, which forward to their
// stubs, and the older forms mapped onto the newer entries.
#include "SlotApi.h"

#include "KvString.h"

namespace {

constexpr u32 kWidePathBufferSize = 8192;

// Entries whose stub the tool reaches only through another public function,
// or not at all: they get no public function of their own name.
#define KV_MGR_SECOND_(a, b, ...) b
#define KV_MGR_SECOND(...) KV_MGR_SECOND_(__VA_ARGS__)
#define KV_MGR_HAS_PUBLIC(name) KV_MGR_SECOND(KV_SLOT_CAT(KV_MGR_NO_PUBLIC_, name), 1, ~)
#define KV_MGR_NO_PUBLIC_SlotObjectGetHandle ~, 0
#define KV_MGR_NO_PUBLIC_SlotObjectParseHandle ~, 0
#define KV_MGR_NO_PUBLIC_SlotChangeMediaId ~, 0
#define KV_MGR_NO_PUBLIC_SlotCachePinVerifyEx ~, 0
#define KV_MGR_NO_PUBLIC_SlotGetRemoteAuthParamEx ~, 0
#define KV_MGR_NO_PUBLIC_SlotGetIdViaHandle ~, 0
#define KV_MGR_NO_PUBLIC_SlotSKeyCreateHandle ~, 0
#define KV_MGR_NO_PUBLIC_SlotGetEvent ~, 0

// The older key-record entries are declared with their old record; the tool
// hands the current record (BlkAsymKeyTag) through them unchanged.
template <typename To, typename From>
To* SameRecord(From* record) {
  return reinterpret_cast<To*>(record);
}

}  // namespace

extern "C" u32 SlotLibInitA(const char* libraryPath, SlotDevEventCallback callback) {
  const u32 rv = XSlotLibInit(libraryPath, KV_MGR_CALLBACK_INDEX, callback);
  if (rv != KV_OK) (void)XSlotRegDevEventCallback(KV_MGR_CALLBACK_INDEX, 0, nullptr);
  return rv;
}

extern "C" u32 SlotLibInitW(const wchar_t* libraryPath, SlotDevEventCallback callback) {
  char path[kWidePathBufferSize] = {};
  u32 length = sizeof path;
  const u32 rv = KvWideCharToMultiByte(libraryPath, 0, path, &length);
  if (rv != KV_OK) return rv;
  return SlotLibInitA(path, callback);
}

extern "C" u32 SlotLibFinal(void) {
  (void)XSlotRegDevEventCallback(KV_MGR_CALLBACK_INDEX, 0, nullptr);
  return XSlotLibFinal();
}

#define KV_MGR_PUBLIC(name, ret, n, params) \
  extern "C" ret name(KV_SLOT_DECL(n, params)) { return X##name(KV_SLOT_ARGS(n, params)); }
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  KV_SLOT_IF(KV_SLOT_HAS_STUB(stub))(                    \
      KV_SLOT_IF(KV_MGR_HAS_PUBLIC(name))(KV_MGR_PUBLIC(name, ret, n, params)))
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

extern "C" u32 SlotCntReadPubKey(u32 cntHandle, u32 keySpec, BlkAsymKey2048Tag* key) {
  return XSlotCntReadPubKey2(cntHandle, keySpec, SameRecord<BlkAsymKeyTag>(key));
}

extern "C" u32 SlotCntWritePubKey(u32 cntHandle, u32 keySpec, const BlkAsymKey2048Tag* key) {
  return XSlotCntWriteAsymKey(cntHandle, keySpec, 1, SameRecord<const BlkAsymKeyTag>(key));
}

extern "C" u32 SlotCntWritePriKey(u32 cntHandle, u32 keySpec, const BlkAsymKey2048Tag* key) {
  return XSlotCntWriteAsymKey(cntHandle, keySpec, 0, SameRecord<const BlkAsymKeyTag>(key));
}

extern "C" u32 SlotVerifySignHash(u32 slot, const BlkAsymKey2048Tag* key, u32 hashHandle,
                                  const u8* signature, u32 signatureLength) {
  return XSlotVerifySignHash2(slot, SameRecord<const BlkAsymKeyTag>(key), hashHandle, signature,
                              signatureLength);
}

extern "C" u32 SlotCachePinVerify(u32 handle) { return XSlotCachePinVerifyEx(handle, 1); }

extern "C" u32 SlotGenTempAsymKey(u32 slot, u32 algorithm, u32 bits, BlkAsymKey2048Tag* key) {
  return XSlotGenTempAsymKey2(slot, algorithm, bits, SameRecord<BlkAsymKeyTag>(key));
}

extern "C" u32 SlotCntEnvImportAsymKey(u32 cntHandle, u32 unwrapKeySpec,
                                       const BlkEnvKeyParamTag* envelope,
                                       const BlkAsymKey2048Tag* key) {
  return XSlotCntEnvImportAsymKey2(cntHandle, 1, unwrapKeySpec, envelope,
                                   SameRecord<const BlkAsymKeyTag>(key));
}

extern "C" u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 cntHandle, u32 keySpec, u32 unwrapKeySpec,
                                                  const BlkEnvKeyParamTag* envelope,
                                                  const BlkAsymKey2048Tag* key) {
  return XSlotCntEnvImportAsymKey2(cntHandle, keySpec, unwrapKeySpec, envelope,
                                   SameRecord<const BlkAsymKeyTag>(key));
}
