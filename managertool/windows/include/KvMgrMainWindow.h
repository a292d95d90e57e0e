// The manager tool's main window: the tree of present tokens with their
// certificates, the button column, the certificate and device-information
// windows it opens, the worker that runs long token operations, and the
// binding of the token library while it initialises.
#ifndef KV_MGR_MAIN_WINDOW_H
#define KV_MGR_MAIN_WINDOW_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "KvLibraryPath.h"
#include "KvMgrCertInfoDlg.h"
#include "KvMgrDevStatusInfoDlg.h"
#include "KvIpc.h"
#include "KvMgrFpManagerDlg.h"
#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"
#include "KvMgrWorkerWake.h"
#include "KvThread.h"

// Starts the first of the browsers (program paths) that exists on url, with
// an argument vector of its own ("firefox", url) and without a shell: the
// child's process id, 0 when no browser exists, -1 when the process cannot
// be made. The child is not awaited.
pid_t KvMgrOpenUrlWith(const char* const* browsers, size_t count, const char* url);

class CMainToolManagerStd : public CWindow, public korvane::CMainToolManager {
 public:
  struct BlkBtnCfgTag {
    u32 labelId;
    u32 flags;
    char text[32];
    char widgetName[256];
    void (*handler)(GtkWidget*, void*);
  };
  // The selected container: its device (one reference), its handle and name.
  struct BlkContainerTag {
    korvane::ICryptDevice* device;
    u32 handle;
    char name[80];
  };
  static constexpr u32 kButtons = 10;
  // Button flags, in the order the refresh tests them.
  static constexpr u32 kOnDeviceOrCert = 8, kOnCert = 4, kOnContainer = 32, kOnState5 = 16,
                       kDisabled = 2, kHidden = 1;
  // The name of the worker thread.
  static constexpr const char* kWorkerName = "kvmgr-worker";

  // The library is bound from libraryPath (the built-in path of the token
  // library in the program).
  CMainToolManagerStd(korvane::IConfig* config, int definitionIndex, GtkWindow* parent,
                      const char* libraryPath = kKvLibraryPath);
  ~CMainToolManagerStd() override;

  u32 OnInit() override;
  u32 DoTimer() override;
  void DoDestroy() override;

  korvane::ICert* GetSelectedCert() override;
  korvane::ICryptDevice* GetSelectedDevice() override;
  void SetSelectedDevice(korvane::ICryptDevice* device);
  void SetSelectedCert(korvane::ICert* cert);
  // The container of the selected row; free it with ContainerFree.
  BlkContainerTag* GetSelectedContainer();
  void ContainerFree(BlkContainerTag* container);
  void SetSelectedContainer(BlkContainerTag* container);
  u32 RefreshUI() override;
  u32 RefreshDeviceTree() override;
  u32 RefreshButtons() override;
  u32 ViewSystemAndDeviceInfo() override;
  u32 FingerPrintManager() override;
  u32 ViewCertificate();
  // The web pages of items 0x21000C and 0x21000E in a browser: the
  // browser's process id, 0 when there is none.
  pid_t PersonalLogin();
  pid_t EnterpriseLogin();
  // Safe from any thread: the timer raises the window.
  u32 Activate(EnBool value) override;
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override;
  u32 GetBtnCfg(BlkBtnCfgTag* table, u32* count);
  bool DeviceTreeIsEmpty();

  void DoRefreshDeviceTree();
  // The rebuild with the token's containers between devices and certificates.
  void DoRefreshDeviceTreeWithCnt();
  void DoRefreshButtons();
  void DoActivate();
  u32 PromptMsgManagerStd(u32 slotId, u32 code, u32 type);
  u32 FormatDeviceZARNK7();
  u32 DoDeleteContainer();
  void DoChangeOrginalPin();
  // The next tree rebuild selects the device selected now.
  void SetSelectDevice();
  void DoSetSelectTreeIter(GtkTreeIter* iter);
  pid_t OpenUrl(const char* url);

  CTreeView& DeviceTree() { return tree_; }
  CertInfoDlg* CertWindow() const { return certWindow_; }
  CDevStatusInfoDlg* DeviceInfoWindow() const { return infoWindow_; }
  CWindow& Blocker() { return blocker_; }
  BlkBtnCfgTag* ButtonTable() { return buttons_; }
  // No request is pending and the initial-PIN change is not running.
  bool Idle() const;

  static void OnChangedTreeViewSelcet(GtkWidget* widget, void* window);
  static void OnDblclkDevTree(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column,
                              void* window);
  static void OnExpandedRowSingal(GtkTreeView* view, GtkTreeIter* iter, GtkTreePath* path,
                                  void* window);
  static void OnClickButtonViewCertificate(GtkWidget* widget, void* window);
  static void OnClickButtonViewUSBKeyInfo(GtkWidget* widget, void* window);
  // Handlers that no button of this build reaches.
  static void OnClickButtonFpManager(GtkWidget* widget, void* window);
  static void OnClickButtonVerifyUserPassword(GtkWidget* widget, void* window);
  static void OnClickButtonChangeUserPassword(GtkWidget* widget, void* window);
  static void OnClickButtonChangeLabel(GtkWidget* widget, void* window);
  static void OnClickButtonInitializeUsbKey(GtkWidget* widget, void* window);
  static void OnClickButtonUnlockUserPin(GtkWidget* widget, void* window);
  static void OnClickButtonChangeSoPin(GtkWidget* widget, void* window);
  static void OnClickButtonDeleteCertificate(GtkWidget* widget, void* window);
  static void OnClickButtonDeleteContainer(GtkWidget* widget, void* window);
  static void OnTrayIconActivate(GtkWidget* widget, void* window);
  static void OnTrayViewIcon(GtkWidget* widget, void* window);
  static void OnTrayExitIcon(GtkWidget* widget, void* window);

  static std::atomic<u32> m_bIsActivate;

 private:
  static void* TaskManager(void* window);
  void RunRequests();
  // The mirror's device whose object id is id, with a reference.
  korvane::ICryptDevice* MirrorDevice(u32 id);
  u32 RowLevel(GtkTreeIter* iter);
  void RebuildTree(bool withContainers);
  // The container of the device whose name is name, or none.
  BlkContainerTag* FindContainer(korvane::ICryptDevice* device, const char* name);
  // A click asks the worker for request: the selection is taken here, on
  // the GTK thread, for the worker's getters; the blocker holds the input.
  void Ask(std::atomic<u32>& request);
  static void AskFrom(void* window, std::atomic<u32> CMainToolManagerStd::*request);
  bool OnWorker() const { return workerThread_.load() == std::this_thread::get_id(); }
  void DropWorkerSelection();

  std::atomic<u32> verifyRequest_{0}, changePinRequest_{0}, labelRequest_{0},
      initialiseRequest_{0}, deleteCertRequest_{0}, unblockRequest_{0}, soPinRequest_{0},
      stop_{0}, busy_{0}, deleteCntRequest_{0};
  CertInfoDlg* certWindow_ = nullptr;
  CDevStatusInfoDlg* infoWindow_ = nullptr;
  // This build makes no fingerprint window.
  CFpManagerDlg* fpWindow_ = nullptr;
  CTreeView tree_;
  BlkBtnCfgTag buttons_[kButtons] = {};
  std::atomic<u32> refreshButtons_{1}, refreshTree_{1};
  korvane::IDeviceManager* deviceManager_ = nullptr;
  korvane::IConfig* configRef_;
  // Never created in this build.
  CTrayIcon trayIcon_;
  CWindow blocker_;
  BlkKvThreadTag* worker_ = nullptr;
  // Raises the requests and the stop flag; the worker sleeps on it between
  // its passes.
  CWorkerWake wake_;
  std::atomic<std::thread::id> workerThread_{};
  // GTK thread only.
  korvane::ICryptDevice* selectDevice_ = nullptr;
  // Devices whose initial PIN is to be changed, under the mutex.
  std::deque<korvane::ICryptDevice*> originalPinDevices_;
  KV_HANDLE mutex_ = nullptr;
  // The selection at the last click, for the worker's getters.
  std::mutex workerSelectionLock_;
  korvane::ICryptDevice* workerDevice_ = nullptr;
  korvane::ICert* workerCert_ = nullptr;
  BlkContainerTag* workerContainer_ = nullptr;
  std::string libraryPath_;
  bool bound_ = false;
};

#endif
