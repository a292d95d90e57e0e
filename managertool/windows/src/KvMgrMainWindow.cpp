// The manager tool's main window.
#include "KvMgrMainWindow.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KvMgrGladeSet.h"
#include "KvMgrRecords.h"

namespace {

constexpr u32 kNoDevice = 0xE0600010;
constexpr u32 kNoCert = 0xE060310A;
constexpr u32 kTooFew = 0xE0600005;
constexpr u32 kLevelDevice = 1, kLevelCert = 3;
constexpr u32 kSignature = 2;
// The place of the state word in the token information record.
constexpr u32 kTokenStateOffset = 572;

}  // namespace

std::atomic<u32> CMainToolManagerStd::m_bIsActivate{0};

CMainToolManagerStd::CMainToolManagerStd(korvane::IConfig* config, int definitionIndex,
                                         GtkWindow* parent, const char* libraryPath)
    : CWindow(definitionIndex, parent),
      CMainToolManager(config),
      configRef_(config),
      libraryPath_(libraryPath != nullptr ? libraryPath : "") {
  if (configRef_ != nullptr) configRef_->AddRef();
  deviceManager_ = korvane::IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
}

CMainToolManagerStd::~CMainToolManagerStd() {
  // The secondary windows are the device manager's handlers until the end.
  if (certWindow_ != nullptr) certWindow_->Release();
  if (infoWindow_ != nullptr) infoWindow_->Release();
  if (deviceManager_ != nullptr) deviceManager_->Release();
  if (configRef_ != nullptr) configRef_->Release();
}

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

u32 CMainToolManagerStd::OnInit() {
  GtkWindow* self = GTK_WINDOW(window_);
  (void)SetWindoIcon("res/ManagerTool.ico");
  char text[1024] = {};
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
  stop_ = 0;
  if (worker_ == nullptr) (void)KvThreadBegin(TaskManager, this, &worker_);
  if (deviceManager_ == nullptr) return 0;
  (void)deviceManager_->RegisterEventHandler(this);
  (void)deviceManager_->RegisterEventHandler(certWindow_);
  (void)deviceManager_->RegisterEventHandler(infoWindow_);
  std::string library = libraryPath_;
  bound_ = deviceManager_->Init(library.data()) == 0;
  return bound_ ? 1 : 0;
}

u32 CMainToolManagerStd::RefreshUI() {
  (void)CMainToolManager::RefreshUI();
  (void)RefreshDeviceTree();
  return RefreshButtons();
}

u32 CMainToolManagerStd::RefreshDeviceTree() {
  refreshTree_ = 1;
  return 0;
}

u32 CMainToolManagerStd::RefreshButtons() {
  refreshButtons_ = 1;
  return 0;
}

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

u32 CMainToolManagerStd::DoTimer() {
  if (window_ == nullptr) return 0;
  if (refreshTree_ != 0) DoRefreshDeviceTree();
  if (refreshButtons_ == 1) DoRefreshButtons();
  DoActivate();
  const bool idle = verifyRequest_ == 0 && changePinRequest_ == 0 && labelRequest_ == 0 &&
                    unblockRequest_ == 0 && soPinRequest_ == 0 && deleteCertRequest_ == 0 &&
                    busy_ == 0;
  if (idle) {
    if (blocker_.GetWindow() != nullptr) (void)blocker_.SetWindowShow(KV_FALSE, KV_FALSE);
  } else if (busy_ == 1) {
    (void)blocker_.DoModal(KV_TRUE);
  }
  return 1;
}

void CMainToolManagerStd::DoActivate() {
  if (m_bIsActivate.exchange(0) != 0) SetWindowMaxSize();
}

korvane::ICryptDevice* CMainToolManagerStd::MirrorDevice(u32 id) {
  korvane::ICryptDevice* found = nullptr;
  if (Lock(KV_INFINITE) != 0) return nullptr;
  for (u32 i = 0; i < GetMirrorCount() && found == nullptr; ++i) {
    const korvane::MirrorEntry* entry = GetMirrorEntry(i);
    if (entry != nullptr && entry->device != nullptr && entry->device->GetObjedtId() == id) {
      found = entry->device;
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
  GtkTreeIter selected, row;
  if (!tree_.GetSelectedIter(&selected)) return nullptr;
  if (RowLevel(&selected) == kLevelDevice)
    row = selected;
  else if (!tree_.GetParentIter(&row, &selected))
    return nullptr;
  u32 id = 0;
  if (!tree_.GetIntegerData(&row, KV_TREE_ID, &id)) return nullptr;
  return MirrorDevice(id);
}

korvane::ICert* CMainToolManagerStd::GetSelectedCert() {
  GtkTreeIter selected, parent;
  if (!tree_.GetSelectedIter(&selected) || RowLevel(&selected) != kLevelCert) return nullptr;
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

void CMainToolManagerStd::SetSelectedCert(korvane::ICert* cert) {
  GtkTreeIter device;
  if (cert == nullptr || !tree_.GetFirstIter(&device)) return;
  do {
    GtkTreeIter child;
    if (!tree_.GetChildernIter(&device, &child)) continue;
    do {
      u32 id = 0;
      if (RowLevel(&child) == kLevelCert && tree_.GetIntegerData(&child, KV_TREE_ID, &id) &&
          id == cert->GetObjedtId()) {
        (void)tree_.SetSelectedItem(&child);
        return;
      }
    } while (tree_.GetNextIter(&child));
  } while (tree_.GetNextIter(&device));
}

void CMainToolManagerStd::DoRefreshDeviceTree() {
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  (void)Lock(KV_INFINITE);
  (void)tree_.DeleteAllItems();
  char notInitialised[4096] = {};
  if (configRef_ != nullptr) (void)configRef_->GetString(0x21006A, notInitialised, sizeof notInitialised);
  char signature[32] = {}, exchange[32] = {};
  if (configRef_ != nullptr) {
    (void)configRef_->GetString(0x210037, signature, sizeof signature);
    (void)configRef_->GetString(0x210038, exchange, sizeof exchange);
  }
  bool any = false;
  for (u32 i = 0; i < GetMirrorCount(); ++i) {
    const korvane::MirrorEntry* entry = GetMirrorEntry(i);
    if (entry == nullptr || entry->device == nullptr) continue;
    char name[4096] = {};
    if (entry->refreshed == 1)
      (void)WcharToChar(entry->name, static_cast<u32>(wcsnlen(entry->name, 65)), name);
    else
      std::memcpy(name, notInitialised, sizeof name);
    GtkTreeIter deviceRow;
    if (!tree_.InsertItem(nullptr, &deviceRow, "res/DEV.ico", name, entry->device->GetObjedtId(),
                          kLevelDevice))
      continue;
    any = true;
    for (u32 r = 0; r < korvane::MirrorEntry::kRows; ++r) {
      const korvane::MirrorCertRow& row = entry->certs[r];
      if (row.cert == nullptr || row.hidden == 1) continue;
      char text[4096] = {};
      (void)WcharToChar(row.name, static_cast<u32>(wcsnlen(row.name, 128)), text);
      std::string shown = text;
      shown += row.cert->GetKeySpec() == kSignature ? signature : exchange;
      GtkTreeIter certRow;
      (void)tree_.InsertItem(&deviceRow, &certRow, "res/CERT.ico", shown.c_str(),
                             row.cert->GetObjedtId(), kLevelCert);
    }
  }
  SetSelectedDevice(device.get());
  SetSelectedCert(cert.get());
  (void)SetScrolledBarShow("SCROLLED_WINDOW", any ? KV_TRUE : KV_FALSE);
  (void)Unlock();
  refreshTree_ = 0;
}

void CMainToolManagerStd::DoRefreshButtons() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  for (const BlkBtnCfgTag& button : buttons_) {
    if (button.widgetName[0] == '\0') continue;
    bool enable = true;
    if (button.flags & kOnDeviceOrCert)
      enable = device || cert;
    else if (button.flags & kOnCert)
      enable = static_cast<bool>(cert);
    else if (button.flags & kOnContainer)
      enable = false;  // this tree has no container rows
    else if (button.flags & kOnState5) {
      alignas(8) u8 info[korvane::kTokenInfoSize] = {};
      u32 state = 0;
      if (device && device->GetTokenInfo(reinterpret_cast<BlkTokenInfoTag*>(info)) == 0)
        std::memcpy(&state, info + kTokenStateOffset, sizeof state);
      enable = state == 5;
    } else if (button.flags & (kDisabled | kHidden))
      enable = false;
    (void)SetWidgetEnable(button.widgetName, enable ? KV_TRUE : KV_FALSE);
    if (button.flags == kHidden) SetWidgetShow(button.widgetName, KV_FALSE);
  }
  refreshButtons_ = 0;
}

u32 CMainToolManagerStd::ViewCertificate() {
  const korvane::CRef<korvane::ICert> cert(GetSelectedCert());
  if (!cert) return kNoCert;
  certWindow_->RsetCert(cert.get());
  (void)certWindow_->DoModal(KV_TRUE);
  return 0;
}

u32 CMainToolManagerStd::ViewSystemAndDeviceInfo() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  if (!device) return kNoDevice;
  infoWindow_->ResetDevice(device.get());
  (void)infoWindow_->DoModal(KV_TRUE);
  return 0;
}

// This build makes no fingerprint window.
u32 CMainToolManagerStd::FingerPrintManager() {
  const korvane::CRef<korvane::ICryptDevice> device(GetSelectedDevice());
  return device ? 0 : kNoDevice;
}

bool CMainToolManagerStd::DeviceTreeIsEmpty() {
  (void)Lock(KV_INFINITE);
  const bool empty = GetMirrorCount() == 0;
  (void)Unlock();
  return empty;
}

void* CMainToolManagerStd::TaskManager(void* window) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  while (self->stop_ == 0) {
    self->RunRequests();
    usleep(1000);
  }
  return nullptr;
}

void CMainToolManagerStd::RunRequests() {
  const auto run = [](std::atomic<u32>& request, const auto& operation) {
    if (request == 1) {
      (void)operation();
      request = 0;
    }
  };
  run(verifyRequest_, [this] { return VerifyUserPin(); });
  run(changePinRequest_, [this] { return ChangeUserPin(); });
  run(labelRequest_, [this] { return ChangeDeviceLabel(); });
  run(deleteCertRequest_, [this] { return DeleteCert(); });
  run(unblockRequest_, [this] { return UnlockUserPin(); });
  run(soPinRequest_, [this] { return ChangeSoPin(); });
}

void CMainToolManagerStd::DoDestroy() {
  stop_ = 1;
  if (worker_ != nullptr) {
    (void)KvThreadEnd(worker_);
    worker_ = nullptr;
  }
  if (deviceManager_ != nullptr) {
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
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->RefreshButtons();
}

void CMainToolManagerStd::OnDblclkDevTree(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*,
                                          void* window) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  if (self == nullptr) return;
  if (CTreeView::SelectedRowIsLeaf(view))
    (void)self->ViewCertificate();
  else
    (void)CTreeView::ExpandOrCollapseSelectedRow(view);
}

void CMainToolManagerStd::OnExpandedRowSingal(GtkTreeView*, GtkTreeIter* iter, GtkTreePath*,
                                              void* window) {
  auto* self = static_cast<CMainToolManagerStd*>(window);
  if (self != nullptr && iter != nullptr) (void)self->tree_.SetSelectedItem(iter);
}

void CMainToolManagerStd::OnClickButtonViewCertificate(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->ViewCertificate();
}

void CMainToolManagerStd::OnClickButtonViewUSBKeyInfo(GtkWidget*, void* window) {
  if (window != nullptr) (void)static_cast<CMainToolManagerStd*>(window)->ViewSystemAndDeviceInfo();
}
