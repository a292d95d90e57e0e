// CFpManagerDlg: the window in which a token's owner registers, verifies,
// unblocks and deletes fingerprints. Ten finger buttons over the pictures of
// both hands mark the registered fingers; the token work runs on the
// window's worker thread while an invisible modal blocker window holds the
// user back. The three threads that touch the window (GTK, worker, slot
// monitor) meet only in its flags; GTK is touched on the GTK thread alone.
#ifndef KV_MGR_FP_MANAGER_DLG_H
#define KV_MGR_FP_MANAGER_DLG_H

#include <atomic>
#include <mutex>
#include <string>

#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"
#include "KvMgrWorkerWake.h"
#include "KvThread.h"

// The fingerprint list as the token gives it (BlkFpEnumInfoTag).
constexpr u32 kFpListSize = 233;
constexpr u32 kFpFingers = 10;

// The cases of the window's messages.
enum FPConfirmCASE : u32 {
  kFpCaseUnsupported = 17,
};

class CFpManagerDlg : public CWindow, public korvane::CMainToolManager {
 public:
  // The request flags, in the order the worker looks at them (verify first).
  enum Request : u32 {
    kRequestDeleteAll = 0,
    kRequestVerify = 1,
    kRequestUnblock = 2,
    kRequestFinger1 = 3,  // up to kRequestFinger1 + 9
    kRequests = 13,
  };
  // The name of the worker thread.
  static constexpr const char* kWorkerName = "kvmgr-fpworker";

  CFpManagerDlg(korvane::IConfig* config, GtkWindow* parent);
  ~CFpManagerDlg() override;
  CFpManagerDlg(const CFpManagerDlg&) = delete;
  CFpManagerDlg& operator=(const CFpManagerDlg&) = delete;

  bool Create(int gladeIndex, GtkWindow* parent) override;
  u32 OnInit() override;
  u32 DoDelete() override;
  void DoDestroy() override;
  u32 DoTimer() override;
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override;

  // Attaches the device the window shows (one reference of its own).
  void ResetDevice(korvane::ICryptDevice* device);
  // Redraws marks, counters and buttons from the token; 0 or the failure.
  u32 RenewUI();
  bool SetTips();
  std::string GetMessage(u32 messageCase);
  bool DoComboBoxSelectChange();

  // The state the window shows, for its owner (GTK thread).
  bool IsRegistered(u32 finger) const;
  u32 GetMaxTries() const { return maxTries_; }
  u32 GetTriesLeft() const { return triesLeft_; }
  bool IsIdle() const { return idle_.load() == 1; }
  bool IsAttached() const { return attached_.load() == 1; }
  bool IsRenewPending() const { return renew_.load() == 1; }
  // A click's request the worker has not finished yet.
  bool IsRequestPending() const {
    for (const std::atomic<u32>& request : requests_)
      if (request.load() != 0) return true;
    return false;
  }
  const CWindow& GetBlocker() const { return blocker_; }
  // The alias the token keeps for a registered finger; empty otherwise.
  std::string GetAlias(u32 finger) const;

  static void OnDeleteAllClicked(GtkWidget* widget, gpointer data);
  static void OnVerifyClicked(GtkWidget* widget, gpointer data);
  static void OnUnblockClicked(GtkWidget* widget, gpointer data);
  static void OnFingerClicked(GtkWidget* widget, gpointer data);
  static void OnChangedComboBoxSelcet(GtkWidget* widget, gpointer data);

 private:
  static void* Worker(void* self);
  void RunTask(u32 request);
  // The attached device with one reference for the caller, or null.
  korvane::ICryptDevice* TakeDevice();
  // The PIN type to verify before an action: the configured item of the
  // user type in force, 3 sent as 1; the user PIN when none is configured.
  u32 VerifyPinType(u32 itemUser, u32 itemOther) const;
  u32 ReadList(u8 (&list)[kFpListSize]);
  // The attached token reports a fingerprint sensor (true without a device).
  bool HasSensor();
  void StopWorker();
  void Block(u32 request);

  std::atomic<u32> requests_[kRequests] = {};
  std::atomic<u32> quit_{0};
  // Raises the requests and the quit flag; the worker sleeps on it between
  // its passes.
  CWorkerWake wake_;
  std::atomic<u32> idle_{1};
  std::atomic<u32> renew_{0};
  std::atomic<u32> attached_{0};
  CWindow blocker_;
  char messageTitle_[4096] = {};
  korvane::IConfig* config_ = nullptr;
  mutable std::mutex deviceLock_;  // guards device_ against the monitor thread
  korvane::ICryptDevice* device_ = nullptr;
  mutable std::mutex listLock_;  // the worker reads the list the GTK thread renews
  u8 list_[kFpListSize] = {};
  u32 userType_ = 6;
  CComboBox userTypeSelector_;
  CToolTips tips_[kFpFingers];
  u32 maxTries_ = 0;
  u32 triesLeft_ = 0;
  BlkKvThreadTag* worker_ = nullptr;
  // The finger buttons' handler data: this window and the button's index.
  struct FingerClick {
    CFpManagerDlg* window;
    u32 finger;
  } fingerClicks_[kFpFingers] = {};
};

#endif
