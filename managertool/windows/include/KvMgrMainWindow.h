// The manager tool's main window: the tree of present tokens with their
// certificates, the button column, the certificate and device-information
// windows it opens, the worker that runs long token operations, and the
// binding of the token library while it initialises.
#ifndef KV_MGR_MAIN_WINDOW_H
#define KV_MGR_MAIN_WINDOW_H

#include <atomic>
#include <string>

#include "KvLibraryPath.h"
#include "KvMgrCertInfoDlg.h"
#include "KvMgrDevStatusInfoDlg.h"
#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"
#include "KvThread.h"

class CMainToolManagerStd : public CWindow, public korvane::CMainToolManager {
 public:
  struct BlkBtnCfgTag {
    u32 labelId;
    u32 flags;
    char text[32];
    char widgetName[256];
    void (*handler)(GtkWidget*, void*);
  };
  static constexpr u32 kButtons = 10;
  // Button flags, in the order the refresh tests them.
  static constexpr u32 kOnDeviceOrCert = 8, kOnCert = 4, kOnContainer = 32, kOnState5 = 16,
                       kDisabled = 2, kHidden = 1;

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
  u32 RefreshUI() override;
  u32 RefreshDeviceTree() override;
  u32 RefreshButtons() override;
  u32 ViewSystemAndDeviceInfo() override;
  u32 FingerPrintManager() override;
  u32 ViewCertificate();
  // Safe from any thread: the timer raises the window.
  u32 Activate(EnBool value) override;
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override;
  u32 GetBtnCfg(BlkBtnCfgTag* table, u32* count);
  bool DeviceTreeIsEmpty();

  void DoRefreshDeviceTree();
  void DoRefreshButtons();
  void DoActivate();

  CTreeView& DeviceTree() { return tree_; }
  CertInfoDlg* CertWindow() const { return certWindow_; }
  CDevStatusInfoDlg* DeviceInfoWindow() const { return infoWindow_; }

  static void OnChangedTreeViewSelcet(GtkWidget* widget, void* window);
  static void OnDblclkDevTree(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column,
                              void* window);
  static void OnExpandedRowSingal(GtkTreeView* view, GtkTreeIter* iter, GtkTreePath* path,
                                  void* window);
  static void OnClickButtonViewCertificate(GtkWidget* widget, void* window);
  static void OnClickButtonViewUSBKeyInfo(GtkWidget* widget, void* window);

  static std::atomic<u32> m_bIsActivate;

 private:
  static void* TaskManager(void* window);
  void RunRequests();
  // The mirror's device whose object id is id, with a reference.
  korvane::ICryptDevice* MirrorDevice(u32 id);
  u32 RowLevel(GtkTreeIter* iter);

  std::atomic<u32> verifyRequest_{0}, changePinRequest_{0}, labelRequest_{0},
      unblockRequest_{0}, soPinRequest_{0}, deleteCertRequest_{0}, stop_{0}, busy_{0};
  CertInfoDlg* certWindow_ = nullptr;
  CDevStatusInfoDlg* infoWindow_ = nullptr;
  CTreeView tree_;
  BlkBtnCfgTag buttons_[kButtons] = {};
  std::atomic<u32> refreshButtons_{1}, refreshTree_{1};
  korvane::IDeviceManager* deviceManager_ = nullptr;
  korvane::IConfig* configRef_;
  CWindow blocker_;
  BlkKvThreadTag* worker_ = nullptr;
  std::string libraryPath_;
  bool bound_ = false;
};

#endif
