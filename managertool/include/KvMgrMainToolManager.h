// korvane::CMainToolManager: the window-independent half of the manager
// tool's windows. It keeps a mirror of the present tokens (display names,
// certificates, applications) from the device manager's events, carries the
// owner's actions on the selected device, application or certificate, and
// offers the hooks that the windows override.
#ifndef KV_MGR_MAIN_TOOL_MANAGER_H
#define KV_MGR_MAIN_TOOL_MANAGER_H

#include <memory>

#include "KvIpc.h"
#include "KvMgrInterfaces.h"

namespace korvane {

// The window-independent questions every window of the tool answers.
class IManagerUI : public IDeviceEventHandler {
 public:
  virtual u32 Lock(u32 timeoutMs) = 0;
  virtual u32 Unlock() = 0;
  virtual u32 SetLanguage(u32 langId) = 0;
  virtual u32 RefreshUI() = 0;
  virtual bool IsStandaloneVersion() const = 0;
  virtual bool IsAdminVersion() const = 0;
  virtual u32 OpenCustomerMainPage(EnUserTypeTag type) = 0;
  virtual u32 Activate(EnBool value) = 0;
};

// One token of the mirror. Its rows hold one reference each; the entry
// releases them and its device when it goes.
struct MirrorCertRow {
  ICert* cert = nullptr;
  wchar_t name[128] = {};
  u32 hidden = 0;  // 1: the device tree leaves the row out
  u32 sm2 = 0;     // the certificate's key is an SM2 key (read when the row was filled)
};
struct MirrorAppRow {
  IApplication* app = nullptr;
  wchar_t name[64] = {};
};
struct MirrorEntry {
  static constexpr u32 kRows = 64;
  explicit MirrorEntry(ICryptDevice* device);
  ~MirrorEntry();
  MirrorEntry(const MirrorEntry&) = delete;
  MirrorEntry& operator=(const MirrorEntry&) = delete;
  void ReleaseCertRows();
  void ReleaseAppRows();

  ICryptDevice* device;
  u32 refreshed = 0;
  wchar_t name[65] = {};
  MirrorCertRow certs[kRows];
  u32 certCount = 0;
  MirrorAppRow apps[kRows];
  u32 appCount = 0;
};

class IMainToolManager : public IManagerUI {
 public:
  virtual ICryptDevice* GetSelectedDevice() = 0;
  virtual ICert* GetSelectedCert() = 0;
  virtual IApplication* GetSelectedApp() = 0;
  virtual u32 ShowSm2Cert(EnBool value) = 0;
  virtual u32 AddDevice(ICryptDevice* device) = 0;
  virtual u32 RemoveDevice(ICryptDevice* device) = 0;
  virtual u32 RefreshDevice(ICryptDevice* device) = 0;
  virtual u32 ViewCertContent() = 0;
  virtual u32 GotoPersonalBankPage() = 0;
  virtual u32 GotoEnterpriseBankPage() = 0;
  virtual u32 ChangeUserPin() = 0;
  virtual u32 VerifyUserPin() = 0;
  virtual u32 RegisterCert() = 0;
  virtual u32 UnregisterCert() = 0;
  virtual u32 ReverseCertRegisterState() = 0;
  virtual u32 ChangeDeviceLabel() = 0;
  virtual u32 ReverseSM2ShowState() = 0;
  virtual u32 FormatDevice() = 0;
  virtual u32 FormatDevice(const BlkInitTokenParamTag* param) = 0;
  virtual u32 VerifySoPin() = 0;
  virtual u32 ChangeSoPin() = 0;
  virtual u32 UnlockUserPin() = 0;
  virtual u32 DeleteCert() = 0;
  virtual u32 DeleteApp() = 0;
  virtual u32 EditUserProfile() = 0;
  virtual u32 ViewSystemAndDeviceInfo() = 0;
  virtual u32 Set2GSignTimeOut(u32 timeout) = 0;
  virtual u32 FingerPrintManager() = 0;
  virtual u32 ChangeAuthPin() = 0;
  virtual u32 PromptMessage(u32 type, u32 titleId, u32 textId) = 0;
  virtual u32 PromptMessage(u32 type, const wchar_t* title, const wchar_t* text) = 0;
  virtual u32 OnInsertDevice(ICryptDevice* device) = 0;
  virtual u32 OnRemoveDevice(ICryptDevice* device) = 0;
  virtual u32 OnRefreshDevice(ICryptDevice* device) = 0;
  virtual u32 OnCertSelectChange(ICryptDevice* device, ICert* cert) = 0;
  virtual u32 RefreshButtons() = 0;
  virtual u32 RefreshDeviceTree() = 0;
  virtual u32 FormatDeviceName(const ICryptDevice* device, wchar_t* out, u32 capacity) = 0;
  virtual u32 FormatCertName(const ICert* cert, wchar_t* out, u32 capacity) = 0;
  virtual u32 FormatDeviceName(const ICryptDevice* device, char* out, u32 capacity) = 0;
  virtual u32 FormatCertName(const ICert* cert, char* out, u32 capacity) = 0;
  virtual bool IsDeviceExisted(u32 slotId) = 0;
};

class CMainToolManager : public IMainToolManager, public virtual CObject {
 public:
  static constexpr u32 kMirrorPlaces = 32;

  explicit CMainToolManager(IConfig* config);
  ~CMainToolManager() override;
  CMainToolManager(const CMainToolManager&) = delete;
  CMainToolManager& operator=(const CMainToolManager&) = delete;

  u32 Lock(u32 timeoutMs) override;
  u32 Unlock() override;
  u32 IsEventSupported(EnDeviceEventTag tag) override;
  u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice* device) override;
  u32 SetLanguage(u32 langId) override;
  u32 RefreshUI() override;
  bool IsStandaloneVersion() const override;
  bool IsAdminVersion() const override;
  u32 OpenCustomerMainPage(EnUserTypeTag type) override;
  u32 Activate(EnBool value) override;
  ICryptDevice* GetSelectedDevice() override;
  ICert* GetSelectedCert() override;
  IApplication* GetSelectedApp() override;
  u32 ShowSm2Cert(EnBool value) override;
  u32 AddDevice(ICryptDevice* device) override;
  u32 RemoveDevice(ICryptDevice* device) override;
  u32 RefreshDevice(ICryptDevice* device) override;
  u32 ViewCertContent() override;
  u32 GotoPersonalBankPage() override;
  u32 GotoEnterpriseBankPage() override;
  u32 ChangeUserPin() override;
  u32 VerifyUserPin() override;
  u32 RegisterCert() override;
  u32 UnregisterCert() override;
  u32 ReverseCertRegisterState() override;
  u32 ChangeDeviceLabel() override;
  u32 ReverseSM2ShowState() override;
  u32 FormatDevice() override;
  u32 FormatDevice(const BlkInitTokenParamTag* param) override;
  u32 VerifySoPin() override;
  u32 ChangeSoPin() override;
  u32 UnlockUserPin() override;
  u32 DeleteCert() override;
  u32 DeleteApp() override;
  u32 EditUserProfile() override;
  u32 ViewSystemAndDeviceInfo() override;
  u32 Set2GSignTimeOut(u32 timeout) override;
  u32 FingerPrintManager() override;
  u32 ChangeAuthPin() override;
  u32 PromptMessage(u32 type, u32 titleId, u32 textId) override;
  u32 PromptMessage(u32 type, const wchar_t* title, const wchar_t* text) override;
  u32 OnInsertDevice(ICryptDevice* device) override;
  u32 OnRemoveDevice(ICryptDevice* device) override;
  u32 OnRefreshDevice(ICryptDevice* device) override;
  u32 OnCertSelectChange(ICryptDevice* device, ICert* cert) override;
  u32 RefreshButtons() override;
  u32 RefreshDeviceTree() override;
  u32 FormatDeviceName(const ICryptDevice* device, wchar_t* out, u32 capacity) override;
  u32 FormatCertName(const ICert* cert, wchar_t* out, u32 capacity) override;
  u32 FormatDeviceName(const ICryptDevice* device, char* out, u32 capacity) override;
  u32 FormatCertName(const ICert* cert, char* out, u32 capacity) override;
  bool IsDeviceExisted(u32 slotId) override;

  // The mirror as the windows read it, while they hold the manager lock:
  // entries 0 to count - 1 in arrival order; an entry is never seen half
  // filled (a changed entry is built outside the lock and swapped in).
  u32 GetMirrorCount() const;
  const MirrorEntry* GetMirrorEntry(u32 position) const;
  u32 GetSm2HidingState() const;

 private:
  // The kinds of PIN action on the selected device.
  enum class PinAction { kChangeUser, kVerifyUser, kVerifySo, kChangeSo, kUnblockUser };
  u32 RunPinAction(PinAction action);
  // Fills a fresh entry of the device outside the lock; the rows filled so
  // far stay when a step fails.
  u32 BuildEntry(ICryptDevice* device, MirrorEntry& entry);
  void FillCertRow(ICert* cert, MirrorEntry& entry);
  // The place of the first entry of the slot, or the count; under the lock.
  u32 FindEntry(u32 slot) const;
  void WriteSm2Flags(u32 value);
  // The deletion's message: success as the tool's text, other results
  // except a cancel or a blocked PIN through the device.
  u32 ReportDeletion(ICryptDevice* device, u32 result);

  KV_HANDLE lock_ = nullptr;  // recursive; guards entries_, count_ and sm2Hiding_
  IConfig* config_;
  void* certStore_;
  std::unique_ptr<MirrorEntry> entries_[kMirrorPlaces];
  u32 count_ = 0;
  u32 sm2Hiding_ = 0;
};

}  // namespace korvane

#endif
