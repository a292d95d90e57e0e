// The manager tool's main window.
#include "KvMgrMainWindow.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KvFile.h"
#include "KvMgrDevice.h"
#include "KvMgrGladeSet.h"
#include "KvMgrRecords.h"
#include "SlotApi.h"

namespace {

// Runs the main window: a mirror of the present devices feeds the tree, and token operations go to
// a worker thread. Device events and selection changes raise flags, and DoTimer later rebuilds the
// tree and the buttons. Click handlers for long operations go through Ask, which stores the
// selection, shows the blocker and raises a request; TaskManager wakes and RunRequests carries it
// out, with the getters answering from the stored selection. OnInit makes the child windows and
// the worker before it binds the library; DoDestroy ends the worker before it unbinds.
constexpr u32 kNoDevice = 0xE0600010;
constexpr u32 kNoCert = 0xE060310A;
constexpr u32 kTooFew = 0xE0600005;
constexpr u32 kNoContainer = 0xE0600008;
// Stored with each tree row. RowLevel gives 0 for a row it cannot read, which matches none of the
// three.
constexpr u32 kLevelDevice = 1, kLevelContainer = 2, kLevelCert = 3;
constexpr u32 kSignature = 2;
constexpr u32 kContainersListed = 256;
// Room for 64 characters and the terminator.
constexpr u32 kCntNameRoom = 65;
// The library's message dialog: the initialisation warning and its answers.
constexpr u32 kNoticeInitialise = 0x60606002;
constexpr u32 kAnswerGoOn = 0x60600002, kAnswerNo = 0x60600003, kAnswerCancel = 0x60600004;
constexpr u32 kMsgResult = 3, kMsgVerifyPin = 4, kMsgDeleteContainer = 255;
constexpr u32 kPinUser = 1, kPinSo = 2;
constexpr u32 kUseVerify = 4, kUseDelete = 5;
constexpr u32 kDeleteWholeContainer = 0x33;

// Browsers tried in order by OpenUrl.
constexpr const char* kBrowsers[] = {"/usr/bin/firefox", "/usr/bin/firefox-esr",
                                     "/usr/bin/chromium"};

// The containers of a slot, at most kContainersListed of them.
u32 ListContainers(u32 slot, u32 (&handles)[kContainersListed], u32* count) {
  *count = kContainersListed;
  const u32 rv = SlotCntList(slot, handles, count);
  // Callers loop up to *count over an array of 256 handles, so a larger number reported by the
  // slot must not get through.
  if (*count > kContainersListed) *count = kContainersListed;
  return rv;
}

// The container's name: the leading text of its information record.
bool ContainerName(u32 handle, char (&name)[kCntNameRoom]) {
  u8 info[korvane::kCntInfoSize] = {};
  // On failure name is left untouched: the caller must not read it, or has to fill it as
  // RebuildTree does.
  if (SlotCntGetInfo(handle, info) != 0) return false;
  // The text need not be terminated in the record: strnlen stops at 64 characters, and the zeroed
  // 65th byte of name ends the copy.
  const char* text = reinterpret_cast<const char*>(info + korvane::kCntInfoName);
  std::memset(name, 0, sizeof name);
  std::memcpy(name, text, strnlen(text, kCntNameRoom - 1));
  return true;
}

}  // namespace

pid_t KvMgrOpenUrlWith(const char* const* browsers, size_t count, const char* url) {
  const char* browser = nullptr;
  for (size_t i = 0; i < count && browser == nullptr; ++i)
    if (browsers[i] != nullptr && KvFileIsExistA(browsers[i]) != 0) browser = browsers[i];
  if (browser == nullptr) return 0;
  // A null pointer among the arguments would end execl's list early, so a missing url becomes an
  // empty argument. It is settled before the fork, which leaves the child nothing to work out.
  const char* address = url != nullptr ? url : "";
  const pid_t child = fork();
  if (child == 0) {
    // The program has other threads: the child calls nothing but exec and
    // _exit.
    execl(browser, "firefox", address, static_cast<char*>(nullptr));
    // Reached when execl fails. The parent has the process id by then and does not learn of the
    // failure from this function.
    _exit(0);
  }
  // The parent gets here with the child's id, or with -1 when fork failed.
  return child;
}

// One flag for the whole class, not per window: Activate raises it and DoActivate takes it down on
// the next tick.
std::atomic<u32> CMainToolManagerStd::m_bIsActivate{0};

CMainToolManagerStd::CMainToolManagerStd(korvane::IConfig* config, int definitionIndex,
                                         GtkWindow* parent, const char* libraryPath)
    : CWindow(definitionIndex, parent),
      CMainToolManager(config),
      configRef_(config),
      libraryPath_(libraryPath != nullptr ? libraryPath : "") {
  // The configuration, and the device manager fetched next, are held until the destructor releases
  // them.
  if (configRef_ != nullptr) configRef_->AddRef();
  deviceManager_ = korvane::IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
  (void)KvMutexCreate(nullptr, &mutex_);
}

CMainToolManagerStd::~CMainToolManagerStd() {
  // The worker uses what goes below: it ends first.
  wake_.Raise(stop_);
  // After DoDestroy worker_ is null already, and the thread is not ended a second time.
  if (worker_ != nullptr) {
    (void)KvThreadEnd(worker_);
    worker_ = nullptr;
  }
  if (mutex_ != nullptr) (void)KvMutexDestroy(mutex_);
  // Devices still queued for a PIN change own a reference that DoChangeOrginalPin would have
  // released.
  for (korvane::ICryptDevice* device : originalPinDevices_) device->Release();
  originalPinDevices_.clear();
  if (selectDevice_ != nullptr) selectDevice_->Release();
  DropWorkerSelection();
  if (fpWindow_ != nullptr) fpWindow_->Release();
  // The secondary windows are the device manager's handlers until the end.
  if (certWindow_ != nullptr) certWindow_->Release();
  if (infoWindow_ != nullptr) infoWindow_->Release();
  if (deviceManager_ != nullptr) deviceManager_->Release();
  if (configRef_ != nullptr) configRef_->Release();
}

// Names *count rows BUTTON_0, BUTTON_1 and so on, marks them hidden, then turns the first two into
// working buttons. With a count of 10, rows 2 to 9 stay hidden. A count below 2 is refused,
// because rows 0 and 1 are written without a further check.
u32 CMainToolManagerStd::GetBtnCfg(BlkBtnCfgTag* table, u32* count) {
  if (table == nullptr || count == nullptr || *count < 2) return kTooFew;
  for (u32 row = 0; row < *count; ++row) {
    table[row].text[0] = '\0';
    (void)std::snprintf(table[row].widgetName, sizeof table[row].widgetName, "BUTTON_%u", row);
    table[row].flags = kHidden;
  }
  table[0].labelId = 0x21002E;
  table[0].flags = kOnCert;
  table[0].handler = OnClickButtonViewCertificate;
  table[1].labelId = 0x210026;
  table[1].flags = kOnDeviceOrCert;
  table[1].handler = OnClickButtonViewUSBKeyInfo;
  return 0;
}

// Builds the window in an order that later steps rely on: buttons and tree, then the secondary
// windows, then signals, worker, event handlers and library. A return of 0 means that one of the
// required steps failed; those already done stay in place for DoDestroy and the destructor.
u32 CMainToolManagerStd::OnInit() {
  GtkWindow* self = GTK_WINDOW(window_);
  (void)SetWindoIcon("res/ManagerTool.ico");
  char text[1024] = {};
  // Holds "res/", up to 1023 characters and the terminator: 1028 of 1032 bytes.
  char path[1024 + 8] = {};
  if (configRef_ != nullptr) (void)configRef_->GetString(0x210016, text, sizeof text);
  (void)std::snprintf(path, sizeof path, "res/%s", text);
  (void)SetImageFromFile("IMAGE_LOGO", path);
  std::memset(text, 0, sizeof text);
  if (configRef_ != nullptr) (void)configRef_->GetString(0x210017, text, sizeof text);
  (void)SetTitle(text);

  u32 count = kButtons;
  if (GetBtnCfg(buttons_, &count) != 0) return 0;
  for (u32 row = 0; row < count; ++row) {
    BlkBtnCfgTag& button = buttons_[row];
    // A hidden row gets neither label nor click handler, so its empty handler field is not looked
    // at.
    if (button.flags == kHidden) {
      SetWidgetShow(button.widgetName, KV_FALSE);
      continue;
    }
    std::memset(text, 0, sizeof text);
    if (configRef_ != nullptr) (void)configRef_->GetString(button.labelId, text, sizeof text);
    (void)SetButtonLabel(button.widgetName, text);
    (void)SetWidgetFont(button.widgetName, "Sans", 9, KV_TRUE);
    (void)SetWidgetSize(button.widgetName, 100, 20);
    if (button.handler != nullptr)
      (void)SetEnvent(button.widgetName, "clicked", G_CALLBACK(button.handler), this);
  }
  std::memset(text, 0, sizeof text);
  if (configRef_ != nullptr) (void)configRef_->GetString(0x21001A, text, sizeof text);
  (void)SetLabelText("FRAM_LABEL", text);
  if (!tree_.Create(builder_, "TREEVIEW_DEV_INFO", nullptr)) return 0;
  (void)SetWidgetFont("TREEVIEW_DEV_INFO", "Sans", 8, KV_FALSE);

  // Made once and kept if OnInit runs again; the reference taken here is the one the destructor
  // releases.
  if (certWindow_ == nullptr) {
    certWindow_ = new CertInfoDlg(configRef_, self);
    certWindow_->AddRef();
  }
  if (!certWindow_->Create(KV_GLADE_CERT_DETAILS, self)) return 0;
  if (infoWindow_ == nullptr) {
    infoWindow_ = new CDevStatusInfoDlg(configRef_, self);
    infoWindow_->AddRef();
  }
  if (!infoWindow_->Create(KV_GLADE_DEVICE_INFO, self)) return 0;
  (void)blocker_.Create(KV_GLADE_BLOCKER, self);
  (void)RefreshUI();

  (void)tree_.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
  (void)tree_.SetEvent("row-activated", G_CALLBACK(OnDblclkDevTree), this);
  (void)tree_.SetEvent("row-expanded", G_CALLBACK(OnExpandedRowSingal), this);
  (void)tree_.SetEvent("row-collapsed", G_CALLBACK(OnExpandedRowSingal), this);

  m_bIsActivate = 0;
  // The worker's loop ends as soon as this is set, so a value left by an earlier DoDestroy has to
  // go before the thread starts.
  stop_ = 0;
  if (worker_ == nullptr) (void)KvThreadBegin(TaskManager, this, &worker_);
  if (deviceManager_ == nullptr) return 0;
  (void)deviceManager_->RegisterEventHandler(this);
  (void)deviceManager_->RegisterEventHandler(certWindow_);
  (void)deviceManager_->RegisterEventHandler(infoWindow_);
  // Init gets a writable copy, so libraryPath_ keeps its value. The handlers are registered before
  // the call, so that events raised while it runs already find them.
  std::string library = libraryPath_;
  // Remembered so that DoDestroy calls Final just for an Init that succeeded.
  bound_ = deviceManager_->Init(library.data()) == 0;
  return bound_ ? 1 : 0;
}

u32 CMainToolManagerStd::RefreshUI() {
  (void)CMainToolManager::RefreshUI();
  (void)RefreshDeviceTree();
  return RefreshButtons();
}

u32 CMainToolManagerStd::RefreshDeviceTree() {
  // Sets an atomic and touches no widget, so other threads may ask for a rebuild; several requests
  // before the next tick end in one.
  refreshTree_ = 1;
  return 0;
}

u32 CMainToolManagerStd::RefreshButtons() {
  refreshButtons_ = 1;
  return 0;
}

// The argument is not read: either value asks for the window.
u32 CMainToolManagerStd::Activate(EnBool) {
  m_bIsActivate = 1;
  return 0;
}

u32 CMainToolManagerStd::HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) {
  if (device == nullptr) return 0;
  // The base updates the mirror here, on the monitor thread, and only flags
  // the redraw; it releases the handed reference.
  (void)CMainToolManager::HandleEvent(tag, device);
  return 0;
}

// Carries out on the GTK thread what the flags asked for. The tree comes before the buttons: the
// rebuild changes the selection, the selection handler raises refreshButtons_, and the buttons
// then follow in the same tick.
u32 CMainToolManagerStd::DoTimer() {
  if (window_ == nullptr) return 0;
  if (refreshTree_ != 0) DoRefreshDeviceTree();
  if (refreshButtons_ == 1) DoRefreshButtons();
  DoActivate();
  // Once nothing is pending or running, the blocker that Ask put up is taken away here. The other
  // branch puts it up for the initial-PIN change, which does not go through Ask.
  if (Idle()) {
    if (blocker_.GetWindow() != nullptr) (void)blocker_.SetWindowShow(KV_FALSE, KV_FALSE);
  } else if (busy_ == 1) {
    (void)blocker_.DoModal(KV_TRUE);
  }
  return 1;
}

// A request flag stays set until its operation has returned, so this covers running operations as
// well as waiting ones.
bool CMainToolManagerStd::Idle() const {
  return verifyRequest_ == 0 && changePinRequest_ == 0 && labelRequest_ == 0 &&
         initialiseRequest_ == 0 && deleteCertRequest_ == 0 && unblockRequest_ == 0 &&
         soPinRequest_ == 0 && busy_ == 0 && deleteCntRequest_ == 0;
}

void CMainToolManagerStd::DoActivate() {
  // The flag is taken down as it is read, so one or more Activate calls raise the window once.
  if (m_bIsActivate.exchange(0) != 0) SetWindowMaxSize();
}

// Turns the id kept in a tree row back into a device. The result is null when the mirror cannot be
// locked or the device has left it, so callers must test it; otherwise they own a reference.
korvane::ICryptDevice* CMainToolManagerStd::MirrorDevice(u32 id) {
  korvane::ICryptDevice* found = nullptr;
  if (Lock(KV_INFINITE) != 0) return nullptr;
  for (u32 i = 0; i < GetMirrorCount() && found == nullptr; ++i) {
    const korvane::MirrorEntry* entry = GetMirrorEntry(i);
    if (entry != nullptr && entry->device != nullptr && entry->device->GetObjedtId() == id) {
      found = entry->device;
      // Taken while the mirror is locked: after Unlock the entry may go, and the device with it.
      found->AddRef();
    }
  }
  (void)Unlock();
  return found;
}

u32 CMainToolManagerStd::RowLevel(GtkTreeIter* iter) {
  u32 level = 0;
  return tree_.GetIntegerData(iter, KV_TREE_LEVEL, &level) ? level : 0;
}

korvane::ICryptDevice* CMainToolManagerStd::GetSelectedDevice() {
  // The worker must not read GTK widgets, so it gets the device stored at the click, even if
  // another row is selected by now.
  if (OnWorker()) {
    const std::lock_guard<std::mutex> hold(workerSelectionLock_);
    if (workerDevice_ != nullptr) workerDevice_->AddRef();
    return workerDevice_;
  }
  GtkTreeIter selected, row;
  if (!tree_.GetSelectedIter(&selected)) return nullptr;
  // For any other row the parent is asked. That works at both depths, because RebuildTree stores
  // the device's id in container rows as well as in device rows.
  if (RowLevel(&selected) == kLevelDevice)
    row = selected;
  else if (!tree_.GetParentIter(&row, &selected))
    return nullptr;
  u32 id = 0;
  if (!tree_.GetIntegerData(&row, KV_TREE_ID, &id)) return nullptr;
  return MirrorDevice(id);
}

korvane::ICert* CMainToolManagerStd::GetSelectedCert() {
  if (OnWorker()) {
    const std::lock_guard<std::mutex> hold(workerSelectionLock_);
    if (workerCert_ != nullptr) workerCert_->AddRef();
    return workerCert_;
  }
  GtkTreeIter selected, parent;
  if (!tree_.GetSelectedIter(&selected) || RowLevel(&selected) != kLevelCert) return nullptr;
  // The certificate row gives its own id and its parent the device's, whether that parent is a
  // device row or a container row.
  u32 certId = 0, deviceId = 0;
  if (!tree_.GetIntegerData(&selected, KV_TREE_ID, &certId) ||
      !tree_.GetParentIter(&parent, &selected) ||
      !tree_.GetIntegerData(&parent, KV_TREE_ID, &deviceId))
    return nullptr;
  korvane::ICert* found = nullptr;
  if (Lock(KV_INFINITE) != 0) return nullptr;
  for (u32 i = 0; i < GetMirrorCount() && found == nullptr; ++i) {
    const korvane::MirrorEntry* entry = GetMirrorEntry(i);
    if (entry == nullptr || entry->device == nullptr || entry->device->GetObjedtId() != deviceId)
      continue;
    // The search keeps to the one device whose id matched and takes the reference before the
    // mirror is unlocked.
    for (u32 r = 0; r < korvane::MirrorEntry::kRows; ++r) {
      korvane::ICert* cert = entry->certs[r].cert;
      if (cert != nullptr && cert->GetObjedtId() == certId) {
        found = cert;
        found->AddRef();
        break;
      }
    }
  }
  (void)Unlock();
  return found;
}

// Selects the top-level row with the device's id. Null selects the first row, and a device without
// a row leaves the selection as it is; RebuildTree relies on both.
void CMainToolManagerStd::SetSelectedDevice(korvane::ICryptDevice* device) {
  GtkTreeIter iter;
  if (!tree_.GetFirstIter(&iter)) return;
  if (device == nullptr) {
    (void)tree_.SetSelectedItem(&iter);
    return;
  }
  do {
    u32 id = 0;
    if (tree_.GetIntegerData(&iter, KV_TREE_ID, &id) && id == device->GetObjedtId()) {
      (void)tree_.SetSelectedItem(&iter);
      return;
    }
  } while (tree_.GetNextIter(&iter));
}

// Handles both shapes of the tree: certificates directly under the device are tried first, then
// those under its containers. The selection is left alone when the certificate has no row.
void CMainToolManagerStd::SetSelectedCert(korvane::ICert* cert) {
  GtkTreeIter device;
  if (cert == nullptr || !tree_.GetFirstIter(&device)) return;
  // The certificate rows under parent; true when one was selected.
  const auto selectAmong = [&](GtkTreeIter* parent) {
    GtkTreeIter child;
    if (!tree_.GetChildernIter(parent, &child)) return false;
    do {
      u32 id = 0;
      if (RowLevel(&child) == kLevelCert && tree_.GetIntegerData(&child, KV_TREE_ID, &id) &&
          id == cert->GetObjedtId()) {
        (void)tree_.SetSelectedItem(&child);
        return true;
      }
    } while (tree_.GetNextIter(&child));
    return false;
  };
  do {
    if (selectAmong(&device)) return;
    GtkTreeIter container;
    // In a do-while loop continue goes on to the condition, so a device without children still
    // moves the search to the next one.
    if (!tree_.GetChildernIter(&device, &container)) continue;
    do {
      if (RowLevel(&container) == kLevelContainer && selectAmong(&container)) return;
    } while (tree_.GetNextIter(&container));
  } while (tree_.GetNextIter(&device));
}

// Compares the names of the slot's containers with name and returns a new record with a device
// reference, to be freed with ContainerFree. The search ends with null at the first container
// whose name cannot be read.
CMainToolManagerStd::BlkContainerTag* CMainToolManagerStd::FindContainer(
    korvane::ICryptDevice* device, const char* name) {
  u32 handles[kContainersListed] = {};
  u32 count = 0;
  if (ListContainers(device->GetSlotId(), handles, &count) != 0) return nullptr;
  for (u32 i = 0; i < count; ++i) {
    char cntName[kCntNameRoom];
    if (!ContainerName(handles[i], cntName)) return nullptr;
    if (std::strcmp(cntName, name) != 0) continue;
    auto* found = new BlkContainerTag{device, handles[i], {}};
    (void)std::snprintf(found->name, sizeof found->name, "%s", cntName);
    device->AddRef();
    return found;
  }
  return nullptr;
}

CMainToolManagerStd::BlkContainerTag* CMainToolManagerStd::GetSelectedContainer() {
  if (OnWorker()) {
    const std::lock_guard<std::mutex> hold(workerSelectionLock_);
    if (workerContainer_ == nullptr) return nullptr;
    // The copy made next duplicates the bare pointer, so the device needs another reference for
    // the ContainerFree that will follow.
    workerContainer_->device->AddRef();
    return new BlkContainerTag(*workerContainer_);
  }
  GtkTreeIter selected, row;
  if (!tree_.GetSelectedIter(&selected)) return nullptr;
  const u32 level = RowLevel(&selected);
  // A device row stands for no single container.
  if (level == kLevelDevice) return nullptr;
  if (level == kLevelContainer)
    row = selected;
  else if (!tree_.GetParentIter(&row, &selected))
    return nullptr;
  char name[kCntNameRoom] = {};
  u32 id = 0;
  if (!tree_.GetTextData(&row, KV_TREE_TEXT, name, sizeof name) ||
      !tree_.GetIntegerData(&row, KV_TREE_ID, &id))
    return nullptr;
  const korvane::CRef<korvane::ICryptDevice> device(MirrorDevice(id));
  if (!device) return nullptr;
  // The row keeps the container's name and the device's id but not the handle, so the handle is
  // looked up on the token again.
  return FindContainer(device.get(), name);
}

void CMainToolManagerStd::ContainerFree(BlkContainerTag* container) {
  if (container == nullptr) return;
  if (container->device != nullptr) container->device->Release();
  delete container;
}

// Finds the device row by id, then the child whose text equals the container's name. If the device
// has no such child, the selection stays.
void CMainToolManagerStd::SetSelectedContainer(BlkContainerTag* container) {
  GtkTreeIter device;
  if (container == nullptr || container->device == nullptr || !tree_.GetFirstIter(&device)) return;
  do {
    u32 id = 0;
    if (!tree_.GetIntegerData(&device, KV_TREE_ID, &id) || id != container->device->GetObjedtId())
      continue;
    GtkTreeIter child;
    if (!tree_.GetChildernIter(&device, &child)) return;
    do {
      char text[sizeof container->name] = {};
      if (tree_.GetTextData(&child, KV_TREE_TEXT, text, sizeof text) &&
          std::strcmp(text, container->name) == 0) {
        (void)tree_.SetSelectedItem(&child);
        return;
      }
    } while (tree_.GetNextIter(&child));
    return;
  } while (tree_.GetNextIter(&device));
}

void CMainToolManagerStd::SetSelectDevice() {
  // An earlier choice that no rebuild has used yet still owns a reference.
  if (selectDevice_ != nullptr) selectDevice_->Release();
  selectDevice_ = GetSelectedDevice();
}

void CMainToolManagerStd::DoSetSelectTreeIter(GtkTreeIter* iter) {
  if (iter != nullptr) (void)tree_.SetSelectedItem(iter);
}

void CMainToolManagerStd::DoRefreshDeviceTree() { RebuildTree(false); }

void CMainToolManagerStd::DoRefreshDeviceTreeWithCnt() { RebuildTree(true); }

// Rebuilds the tree from the mirror and restores the selection. Iterators die with the rows, so
// the selection is kept as referenced objects and found again by id or name.
void CMainToolManagerStd::RebuildTree(bool withContainers) {
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  // The selection is read before the rows are deleted, and before Lock, since the getters lock the
  // mirror themselves.
  BlkContainerTag* container = withContainers ? GetSelectedContainer() : nullptr;
  (void)Lock(KV_INFINITE);
  (void)tree_.DeleteAllItems();
  char notInitialised[4096] = {};
  if (configRef_ != nullptr) (void)configRef_->GetString(0x21006A, notInitialised, sizeof notInitialised);
  char signature[32] = {}, exchange[32] = {};
  if (configRef_ != nullptr) {
    (void)configRef_->GetString(0x210037, signature, sizeof signature);
    (void)configRef_->GetString(0x210038, exchange, sizeof exchange);
  }
  // The certificate rows of entry under parent; with container, only those
  // of that container.
  const auto addCerts = [&](const korvane::MirrorEntry* entry, GtkTreeIter* parent,
                            const u32* container) {
    for (u32 r = 0; r < korvane::MirrorEntry::kRows; ++r) {
      const korvane::MirrorCertRow& row = entry->certs[r];
      // Empty places in the entry and rows marked hidden get no tree row.
      if (row.cert == nullptr || row.hidden == 1) continue;
      // With container rows a certificate appears under the container whose handle it carries.
      if (container != nullptr && row.cert->GetCntHandle() != *container) continue;
      char text[4096] = {};
      (void)WcharToChar(row.name, static_cast<u32>(wcsnlen(row.name, 128)), text);
      std::string shown = text;
      // The key's use is added to the name: key spec 2 gets the signature text, other values the
      // exchange text.
      shown += row.cert->GetKeySpec() == kSignature ? signature : exchange;
      GtkTreeIter certRow;
      (void)tree_.InsertItem(parent, &certRow, "res/CERT.ico", shown.c_str(),
                             row.cert->GetObjedtId(), kLevelCert);
    }
  };
  bool any = false;
  for (u32 i = 0; i < GetMirrorCount(); ++i) {
    const korvane::MirrorEntry* entry = GetMirrorEntry(i);
    if (entry == nullptr || entry->device == nullptr) continue;
    char name[4096] = {};
    // Until the entry has been refreshed, its name is replaced by the configured "not initialised"
    // text, which has a buffer of the same size.
    if (entry->refreshed == 1)
      (void)WcharToChar(entry->name, static_cast<u32>(wcsnlen(entry->name, 65)), name);
    else
      std::memcpy(name, notInitialised, sizeof name);
    const u32 deviceId = entry->device->GetObjedtId();
    GtkTreeIter deviceRow;
    if (!tree_.InsertItem(nullptr, &deviceRow, "res/DEV.ico", name, deviceId, kLevelDevice))
      continue;
    any = true;
    if (!withContainers) {
      addCerts(entry, &deviceRow, nullptr);
      continue;
    }
    u32 handles[kContainersListed] = {};
    u32 count = 0;
    // If the listing fails, the device row stays, without children.
    if (ListContainers(entry->device->GetSlotId(), handles, &count) != 0) continue;
    for (u32 c = 0; c < count; ++c) {
      char cntName[kCntNameRoom];
      // A container whose name cannot be read still gets a row, so its certificates remain
      // visible.
      if (!ContainerName(handles[c], cntName)) (void)std::snprintf(cntName, sizeof cntName, "unknown");
      GtkTreeIter cntRow;
      // The container row carries the device's id, not its own handle: the getters find the device
      // through it.
      if (!tree_.InsertItem(&deviceRow, &cntRow, "res/CONTAINER.ico", cntName, deviceId,
                            kLevelContainer))
        continue;
      addCerts(entry, &cntRow, &handles[c]);
    }
  }
  // Goes from coarse to fine, and a later match replaces an earlier one. If the certificate was
  // deleted, SetSelectedCert finds nothing and the container or device chosen before it stays
  // selected.
  SetSelectedDevice(selectDevice_ != nullptr ? selectDevice_ : device.get());
  if (container != nullptr) SetSelectedContainer(container);
  SetSelectedCert(cert.get());
  // The choice made by SetSelectDevice holds for one rebuild.
  if (selectDevice_ != nullptr) selectDevice_->Release();
  selectDevice_ = nullptr;
  ContainerFree(container);
  (void)SetScrolledBarShow("SCROLLED_WINDOW", any ? KV_TRUE : KV_FALSE);
  (void)Unlock();
  refreshTree_ = 0;
}

// Sets each button by the first of its flags that matches. In this table BUTTON_0 (flag 4) needs a
// selected certificate, while BUTTON_1 (flag 8) is content with a device or a certificate.
void CMainToolManagerStd::DoRefreshButtons() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  // Finding the container reads the token: only when a button asks for it.
  bool containerAsked = false;
  for (const BlkBtnCfgTag& button : buttons_)
    containerAsked = containerAsked || (button.flags & kOnContainer) != 0;
  BlkContainerTag* container = containerAsked ? GetSelectedContainer() : nullptr;
  for (const BlkBtnCfgTag& button : buttons_) {
    // Rows have no widget name until GetBtnCfg has filled the table.
    if (button.widgetName[0] == '\0') continue;
    bool enable = true;
    if (button.flags & kOnDeviceOrCert)
      enable = device || cert;
    else if (button.flags & kOnCert)
      enable = static_cast<bool>(cert);
    else if (button.flags & kOnContainer)
      enable = container != nullptr;
    else if (button.flags & kOnState5) {
      // The state is read from the token itself on each refresh. Without a device the && chain
      // stops before the slot is asked.
      alignas(8) u8 info[korvane::kTokenInfoSize] = {};
      enable = device &&
               SlotGetTokenInfo(device->GetSlotId(), reinterpret_cast<BlkTokenInfoTag*>(info)) == 0 &&
               korvane::ReadU32(info, korvane::kTokenInfoState) == korvane::kTokenStateFingerprint;
    } else if (button.flags & (kDisabled | kHidden))
      enable = false;
    (void)SetWidgetEnable(button.widgetName, enable ? KV_TRUE : KV_FALSE);
    if (button.flags == kHidden) SetWidgetShow(button.widgetName, KV_FALSE);
  }
  ContainerFree(container);
  refreshButtons_ = 0;
}

u32 CMainToolManagerStd::ViewCertificate() {
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  if (!cert) return kNoCert;
  // RsetCert takes a reference of its own, so the window keeps the certificate after the local one
  // ends. It has to come before DoModal, so that the window has something to show.
  certWindow_->RsetCert(cert.get());
  (void)certWindow_->DoModal(KV_TRUE);
  return 0;
}

u32 CMainToolManagerStd::ViewSystemAndDeviceInfo() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  if (!device) return kNoDevice;
  // The window has to know its device before it is shown; it holds its own reference from here.
  infoWindow_->ResetDevice(device.get());
  (void)infoWindow_->DoModal(KV_TRUE);
  return 0;
}

// This build makes no fingerprint window: with none the device goes nowhere.
u32 CMainToolManagerStd::FingerPrintManager() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  if (!device) return kNoDevice;
  if (fpWindow_ != nullptr) {
    fpWindow_->ResetDevice(device.get());
    (void)fpWindow_->DoModal(KV_FALSE);
  }
  return 0;
}

u32 CMainToolManagerStd::PromptMsgManagerStd(u32 slotId, u32 code, u32 type) {
  return korvane::PromptSlotMessage(slotId, code, type);
}

// Asks for confirmation, has the SO PIN verified if the token is in multi-application mode, then
// initialises the token. It runs on the worker and takes the device stored at the click.
u32 CMainToolManagerStd::FormatDeviceZARNK7() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  if (!device) {
    (void)PromptMsgManagerStd(0, kNoDevice, kMsgResult);
    return kNoDevice;
  }
  const u32 slot = device->GetSlotId();
  const u32 answer = PromptMsgManagerStd(slot, kNoticeInitialise, 0);
  // A refusal is returned without a further message, since the user has just given it.
  if (answer == kAnswerNo || answer == kAnswerCancel) return answer;
  // Any other answer is handled as an error code from the dialog and shown as a result.
  if (answer != kAnswerGoOn) {
    (void)PromptMsgManagerStd(slot, answer, kMsgResult);
    return answer;
  }
  alignas(8) u8 info[korvane::kTokenInfoSize] = {};
  // result is carried through the steps: one that fails skips those after it, and the closing
  // message reports that failure or the success.
  u32 result = SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(info));
  if (result == 0 && korvane::ReadU32(info, korvane::kTokenInfoAppMode) == korvane::kAppModeMulti) {
    const BlkUiVerifyPinOptionTag options = {korvane::kAppModeMulti, kUseVerify};
    result = SlotUiVerifyPin(slot, kPinSo, &options);
  }
  if (result == 0) {
    alignas(8) const u8 param[korvane::kInitTokenParamSize] = {};
    result = SlotInitToken(slot, reinterpret_cast<const BlkInitTokenParamTag*>(param));
  }
  (void)PromptMsgManagerStd(slot, result, kMsgResult);
  return result;
}

// Deletes the stored container once the user PIN is verified. A failed check is reported as such
// and nothing is deleted; otherwise the message gives the outcome of the deletion.
u32 CMainToolManagerStd::DoDeleteContainer() {
  BlkContainerTag* container = GetSelectedContainer();
  if (container == nullptr) return kNoContainer;
  const u32 slot = container->device->GetSlotId();
  u32 result = XSlotUiVerifyPinDefaultMode(slot, kPinUser, kUseDelete);
  if (result != 0) {
    (void)PromptMsgManagerStd(slot, result, kMsgVerifyPin);
  } else {
    result = SlotCntDelete(container->handle, kDeleteWholeContainer);
    (void)PromptMsgManagerStd(slot, result, kMsgDeleteContainer);
  }
  ContainerFree(container);
  return result;
}

// Takes one device from the queue and changes its initial PIN; an empty queue is no error.
void CMainToolManagerStd::DoChangeOrginalPin() {
  (void)KvMutexWait(mutex_, KV_INFINITE);
  if (originalPinDevices_.empty()) {
    (void)KvMutexRelease(mutex_);
    return;
  }
  // The queue's reference passes to this local and is released at the end. The mutex is given up
  // before the change, which may wait for the user, so that others can reach the queue meanwhile.
  korvane::ICryptDevice* device = originalPinDevices_.front();
  originalPinDevices_.pop_front();
  (void)KvMutexRelease(mutex_);
  // While this is set Idle is false and DoTimer keeps the blocker up.
  busy_ = 1;
  (void)device->ChangeOrginalPin(kPinUser);
  busy_ = 0;
  device->Release();
}

pid_t CMainToolManagerStd::OpenUrl(const char* url) {
  return KvMgrOpenUrlWith(kBrowsers, sizeof kBrowsers / sizeof kBrowsers[0], url);
}

pid_t CMainToolManagerStd::PersonalLogin() {
  char url[512] = {};
  // Without a configuration the url stays empty, and a browser is still started.
  if (configRef_ != nullptr) (void)configRef_->GetString(0x21000C, url, sizeof url);
  return OpenUrl(url);
}

pid_t CMainToolManagerStd::EnterpriseLogin() {
  char url[512] = {};
  if (configRef_ != nullptr) (void)configRef_->GetString(0x21000E, url, sizeof url);
  return OpenUrl(url);
}

bool CMainToolManagerStd::DeviceTreeIsEmpty() {
  (void)Lock(KV_INFINITE);
  // Asks the mirror, not the widget, so the answer may be ahead of the rows until the next tick
  // rebuilds them.
  const bool empty = GetMirrorCount() == 0;
  (void)Unlock();
  return empty;
}

void* CMainToolManagerStd::TaskManager(void* window) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  // Set before the first request runs: OnWorker compares with it, and without it the getters would
  // read the tree from this thread.
  self->workerThread_ = std::this_thread::get_id();
  // Named for the process's thread list (top -H, /proc/<pid>/task).
  (void)pthread_setname_np(pthread_self(), kWorkerName);
  // The stop flag is tested between passes, so requests found in the current pass are finished
  // first.
  while (self->stop_ == 0) {
    self->RunRequests();
    self->wake_.Wait();
  }
  // A later thread may be given the same id and must not be taken for the worker.
  self->workerThread_ = std::thread::id();
  return nullptr;
}

// Runs the raised requests one after the other in the order below, which is not the order of the
// clicks. The operations' results are dropped here.
void CMainToolManagerStd::RunRequests() {
  const auto run = [](std::atomic<u32>& request, const auto& operation) {
    if (request == 1) {
      (void)operation();
      // Cleared after the operation, not before: until then Idle stays false and the blocker holds
      // back further clicks.
      request = 0;
    }
  };
  run(verifyRequest_, [this] { return VerifyUserPin(); });
  run(changePinRequest_, [this] { return ChangeUserPin(); });
  run(labelRequest_, [this] { return ChangeDeviceLabel(); });
  run(initialiseRequest_, [this] { return FormatDeviceZARNK7(); });
  run(deleteCertRequest_, [this] { return DeleteCert(); });
  run(unblockRequest_, [this] { return UnlockUserPin(); });
  run(soPinRequest_, [this] { return ChangeSoPin(); });
  run(deleteCntRequest_, [this] { return DoDeleteContainer(); });
}

// Gives back the stored references under the lock and leaves the fields null, so it may be called
// when nothing is stored, as the first Ask does.
void CMainToolManagerStd::DropWorkerSelection() {
  const std::lock_guard<std::mutex> hold(workerSelectionLock_);
  if (workerDevice_ != nullptr) workerDevice_->Release();
  if (workerCert_ != nullptr) workerCert_->Release();
  ContainerFree(workerContainer_);
  workerDevice_ = nullptr;
  workerCert_ = nullptr;
  workerContainer_ = nullptr;
}

void CMainToolManagerStd::Ask(std::atomic<u32>& request) {
  korvane::ICryptDevice* device = GetSelectedDevice();
  korvane::ICert* cert = GetSelectedCert();
  // Only the container deletion uses the container, whose finding reads the
  // token.
  BlkContainerTag* container = &request == &deleteCntRequest_ ? GetSelectedContainer() : nullptr;
  DropWorkerSelection();
  {
    // DropWorkerSelection uses the same mutex, which is not recursive, so this lock begins after
    // that call has returned. The references taken above now belong to the members.
    const std::lock_guard<std::mutex> hold(workerSelectionLock_);
    workerDevice_ = device;
    workerCert_ = cert;
    workerContainer_ = container;
  }
  (void)blocker_.DoModal(KV_TRUE);
  // Comes last: the worker may start at once and must find the new selection in place.
  wake_.Raise(request);
}

// Takes the window down in the reverse of its dependencies: worker, library and handlers,
// secondary windows, timer, own widgets. The pointers and flags cleared on the way keep the
// destructor from ending the worker again.
void CMainToolManagerStd::DoDestroy() {
  wake_.Raise(stop_);
  if (worker_ != nullptr) {
    (void)KvThreadEnd(worker_);
    worker_ = nullptr;
  }
  if (deviceManager_ != nullptr) {
    // The worker has ended by now, so none of its operations can still be using the library.
    if (bound_) (void)deviceManager_->Final();
    bound_ = false;
    (void)deviceManager_->UnregisterAllHandler();
  }
  // The secondary windows' widgets carry their objects as signal data and
  // the objects may go with this one: their widgets go first.
  if (certWindow_ != nullptr) certWindow_->DoDestroy();
  if (infoWindow_ != nullptr) infoWindow_->DoDestroy();
  blocker_.DoDestroy();
  // The tree goes with the widgets: no later tick may read it.
  RemoveTimer();
  CWindow::DoDestroy();
}

void CMainToolManagerStd::OnChangedTreeViewSelcet(GtkWidget*, void* window) {
  // Raises a flag instead of refreshing at once: a rebuild changes the selection several times,
  // and one refresh after it is enough.
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->RefreshButtons();
}

void CMainToolManagerStd::OnDblclkDevTree(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*,
                                          void* window) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  if (self == nullptr) return;
  // A device without certificates is a leaf too; ViewCertificate then returns kNoCert and opens
  // nothing.
  if (CTreeView::SelectedRowIsLeaf(view))
    (void)self->ViewCertificate();
  else
    (void)CTreeView::ExpandOrCollapseSelectedRow(view);
}

void CMainToolManagerStd::OnExpandedRowSingal(GtkTreeView*, GtkTreeIter* iter, GtkTreePath*,
                                              void* window) {
  // Connected to both expanding and collapsing, so the row whose arrow was used becomes the
  // selected one.
  if (window != nullptr) static_cast<CMainToolManagerStd*>(window)->DoSetSelectTreeIter(iter);
}

void CMainToolManagerStd::OnClickButtonViewCertificate(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->ViewCertificate();
}

void CMainToolManagerStd::OnClickButtonViewUSBKeyInfo(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->ViewSystemAndDeviceInfo();
}

// The request is given as a pointer to member, so one function serves the click handlers below:
// &CMainToolManagerStd::labelRequest_ picks that flag in the window passed as signal data.
void CMainToolManagerStd::AskFrom(void* window, std::atomic<u32> CMainToolManagerStd::*request) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  if (self != nullptr) self->Ask(self->*request);
}

void CMainToolManagerStd::OnClickButtonFpManager(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->FingerPrintManager();
}

void CMainToolManagerStd::OnClickButtonVerifyUserPassword(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::verifyRequest_);
}

void CMainToolManagerStd::OnClickButtonChangeUserPassword(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::changePinRequest_);
}

void CMainToolManagerStd::OnClickButtonChangeLabel(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::labelRequest_);
}

void CMainToolManagerStd::OnClickButtonInitializeUsbKey(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::initialiseRequest_);
}

void CMainToolManagerStd::OnClickButtonUnlockUserPin(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::unblockRequest_);
}

void CMainToolManagerStd::OnClickButtonChangeSoPin(GtkWidget*, void* window) {
  AskFrom(window, &CMainToolManagerStd::soPinRequest_);
}

void CMainToolManagerStd::OnClickButtonDeleteCertificate(GtkWidget*, void* window) {
  // The certificate's row will be gone after the deletion. Noting its device first lets the next
  // rebuild select that device.
  if (window != nullptr) static_cast<CMainToolManagerStd*>(window)->SetSelectDevice();
  AskFrom(window, &CMainToolManagerStd::deleteCertRequest_);
}

void CMainToolManagerStd::OnClickButtonDeleteContainer(GtkWidget*, void* window) {
  // Ask recognises this flag by its address and looks up the container for it alone.
  AskFrom(window, &CMainToolManagerStd::deleteCntRequest_);
}

void CMainToolManagerStd::OnTrayIconActivate(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->SetWindowShow(KV_TRUE, KV_FALSE);
}

void CMainToolManagerStd::OnTrayViewIcon(GtkWidget* widget, void* window) {
  OnTrayIconActivate(widget, window);
}

void CMainToolManagerStd::OnTrayExitIcon(GtkWidget*, void* window) {
  // Tears the whole window down, worker and library included, where the other tray handlers just
  // show it.
  if (window != nullptr) static_cast<CMainToolManagerStd*>(window)->DoDestroy();
}
