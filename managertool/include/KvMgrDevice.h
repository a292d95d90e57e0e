// korvane::CCryptDevice: the manager tool's object for the token in one slot
// of the token library: its identity and state questions, and the tables of
// its opened applications and its certificates, kept in step with the token
// on every refresh so that objects still on the token keep their identity.
#ifndef KV_MGR_DEVICE_H
#define KV_MGR_DEVICE_H

#include "KvIpc.h"
#include "KvMgrInterfaces.h"

namespace korvane {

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
  u32 GetCertCount() override;
  u32 GetCertCount(u32 handle) override;
  ICert* EnumCert(u32& iterator) override;
  ICert* EnumCert(u32 appHandle, u32& iterator) override;
  ICert* GetCert(u32 container, u32 keySpec) override;
  u32 IsUserPinOriginal() const override;
  bool IsActivated() const override;
  u32 RefreshData() override;
  u32 ClearData() override;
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
