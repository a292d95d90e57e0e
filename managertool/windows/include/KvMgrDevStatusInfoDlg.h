// The device-information window: the operating system, the tool's version,
// the token's connection, serial number and user-PIN tries left.
#ifndef KV_MGR_DEV_STATUS_INFO_DLG_H
#define KV_MGR_DEV_STATUS_INFO_DLG_H

#include <atomic>
#include <string>

#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"

// The name and version of the running system: the first line of the issue
// file, cleaned; else the description of `lsb_release -a` (run from an
// argument vector, never through a shell); else "Unknown system". Empty when
// the issue file gives nothing and the program cannot be started. The paths
// are arguments so that the suites can point them elsewhere.
std::string ReadSystemVersion(const char* issuePath, const char* lsbReleasePath);

class CDevStatusInfoDlg : public CWindow, public korvane::CMainToolManager {
 public:
  CDevStatusInfoDlg(korvane::IConfig* config, GtkWindow* parent);
  ~CDevStatusInfoDlg() override;

  bool Create(int definitionIndex, GtkWindow* parent) override;
  u32 OnInit() override;
  u32 DoDelete() override;
  u32 DoTimer() override;
  // The held token's removal: noted on the monitor thread; the timer hides
  // the window and lets go of the device on the GTK thread.
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override;

  void ResetDevice(korvane::ICryptDevice* device);
  void GetOSVersion();
  void RenewUI();

  korvane::ICryptDevice* HeldDevice() const { return device_; }
  const char* SystemText() const { return systemText_; }

 private:
  void ForgetDevice();

  char systemText_[4096] = {};
  korvane::IConfig* configRef_;
  korvane::ICryptDevice* device_ = nullptr;
  // The object id of the held device, readable from the monitor thread.
  std::atomic<u32> heldId_{0};
  std::atomic<u32> removed_{0};     // the held token was removed
  std::atomic<u32> anyRemoved_{0};  // some token was removed
};

#endif
