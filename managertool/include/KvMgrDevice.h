// korvane::CCryptDevice: the manager tool's object for the token in one slot
// of the token library: its identity and state questions, and the tables of
// its opened applications and its certificates, kept in step with the token
// on every refresh so that objects still on the token keep their identity.
#ifndef KV_MGR_DEVICE_H
#define KV_MGR_DEVICE_H

#include "KvIpc.h"
#include "KvMgrInterfaces.h"

namespace korvane {

// The library's message dialog for the token in slot: the message code and
// its type (the operation whose result it reports) in the prompt record. A
// user's cancellation shows nothing and answers 0; else the dialog's answer.
u32 PromptSlotMessage(u32 slot, u32 code, u32 type);

// Whether a token answers in slot (its media id can be read).
bool TokenAnswers(u32 slot);

class CCryptDevice : public ICryptDevice, public CObject {
 public:
  static constexpr u32 kCertPlaces = 256;
  static constexpr u32 kAppPlaces = 255;

  // Reads the token information once: application mode 2 makes the device a
  // multi-application one. personal: only the default application (index 0)
  // stays open.
  CCryptDevice(u32 slot, IDeviceManager* manager, EnBool personal);
  ~CCryptDevice() override;
  CCryptDevice(const CCryptDevice&) = delete;
  CCryptDevice& operator=(const CCryptDevice&) = delete;

  u32 GetSlotId() const override;
  u32 GetSn(char* out, u32 capacity) const override;
  u32 GetSn(wchar_t* out, u32 capacity) const override;
  u32 GetLabel(char* out, u32 capacity) const override;
  u32 GetLabel(wchar_t* out, u32 capacity) const override;
  bool IsPersonalKey() const override;
  bool IsEnterpriseKey() const override;
  u32 GetCertCount() override;
  u32 GetCertCount(u32 handle) override;
  ICert* EnumCert(u32& iterator) override;
  ICert* EnumCert(u32 appHandle, u32& iterator) override;
  ICert* GetCert(u32 container, u32 keySpec) override;
  u32 IsUserPinOriginal() const override;
  bool IsActivated() const override;
  u32 GetPinInfo(u32 pinType, u32* maxTries, u32* triesLeft, EnBool* initial) const override;
  u32 GetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* triesLeft,
                 EnBool* initial) const override;
  bool IsDisconnected() const override;
  u32 PromptMsg(u32 code, u32 type) override;
  u32 CheckAndAlertBlockedPin(u32 pinType) override;
  u32 CheckAndAlertBlockedPin(u32 handle, u32 pinType) override;
  u32 VerifyPin(u32 pinType, const char* pin) override;
  u32 VerifyPin(u32 handle, u32 pinType, const char* pin) override;
  u32 ChangePin(u32 pinType, const char* oldPin, const char* newPin) override;
  u32 ChangePin(u32 handle, u32 pinType, const char* oldPin, const char* newPin) override;
  u32 ChangeOrginalPin(u32 pinType) override;
  u32 ChangeLabel(const char* label) override;
  u32 UnblockUserPin(const char* soPin, const char* newUserPin) override;
  u32 UnblockUserPin(u32 handle, const char* soPin, const char* newUserPin) override;
  u32 RemoteUnblockUserPin(const u8* authValue, u32 authLength, const u8* unblockData,
                           u32 unblockLength, const u8* newPin, u32 newPinLength) override;
  u32 RemoteUnblockUserPin() override;
  u32 GetRemoteAuthParam(EnRemoteOp operation, u8* out, u32* outLength) override;
  u32 DeleteCert(u32 container, u32 keySpec, u32 pinType) override;
  u32 DeleteCnt(u32 container, u32 pinType) override;
  u32 DeleteApp(u32 appHandle) override;
  u32 Format(EnBool withUi) override;
  u32 Format(const BlkInitTokenParamTag* param, EnBool withUi) override;
  u32 GetUserProfile(u8* out, u32* outLength) override;
  u32 UpdateUserProfile(u8* data, u32 length) override;
  u32 RefreshData() override;
  u32 ClearData() override;
  u32 Set2GSignTimeOut(u32 timeout) override;
  u32 RegisterFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger,
                          const char* alias) override;
  u32 UnregFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger) override;
  u32 EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) override;
  u32 UnblockFingerPrint(u32 handle, u32 verifyPinType, u32 fpType) override;
  u32 VerifyFingerPrint(u32 handle, u32 pinType) override;
  IApplication* EnumApp(u32& iterator) override;
  IApplication* GetDefaultApp() override;
  u32 GetAppCount() override;
  u32 IsSupportMultiApp() override;
  u32 GetTokenInfo(BlkTokenInfoTag* info) override;
  u32 Lock() override;
  u32 Unlock() override;
  u32 ListApps() override;
  u32 ClearApps() override;
  u32 ClearDelectApp() override;
  u32 InsertApp(u32 appHandle) override;
  u32 ListCerts() override;
  u32 ClearCerts() override;
  u32 ClearDeletedCert() override;
  u32 InsertCert(u32 container, u32 keySpec) override;

 private:
  // The handle a caller's handle stands for: its own on a multi-application
  // token, else the slot id.
  u32 EffectiveHandle(u32 handle) const;
  // The PIN change dialog until it succeeds, is cancelled, or the user
  // leaves its failure message (steps shared by ChangePin and
  // ChangeOrginalPin).
  u32 ChangePinDialog(u32 handle, u32 pinType);
  // The PIN check before a deletion: blocked-PIN alert, then the library's
  // PIN dialog for the given key-use operation.
  u32 VerifyBeforeDelete(u32 handle, u32 pinType);
  // Certificates of the containers of one application (or of the slot).
  u32 ListCertsOf(u32 appHandle);
  u32 CountCertsOf(u32 appHandle);

  const u32 slot_;
  IDeviceManager* manager_;
  KV_HANDLE lock_ = nullptr;
  ICert* certs_[kCertPlaces] = {};        // guarded by lock_
  IApplication* apps_[kAppPlaces] = {};   // guarded by lock_
  u32 multiApp_ = 0;
  const EnBool personal_;
};

}  // namespace korvane

#endif
