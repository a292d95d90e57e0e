// The windows' manager: the mirror of the present tokens kept from the
// device manager's events on the monitor thread, and the owner's actions on
// the selection. A changed mirror entry is built outside the manager lock
// and swapped in under it, so that a window that reads under the lock never
// meets a half-filled entry.
#include "KvMgrMainToolManager.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "KvCore.h"
#include "KvMgrDevice.h"
#include "KvMgrFactory.h"
#include "KvString.h"
#include "SlotApi.h"

namespace korvane {

namespace {

constexpr u32 kNoSelection = 0xE0600010u;
constexpr u32 kNoApplication = 0xE060001Cu;
// ReportDeletion shows no message for this code or for kPinBlocked, but still returns it.
constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kPinBlocked = 0xE060300Fu;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinTypeSo = 2;
constexpr u32 kCertRoom = 10240;
constexpr u32 kTitleItem = 0x210017;
constexpr u32 kDeletedItem = 0x210042;
constexpr u32 kMessageSuccess = 0;
constexpr u32 kMessageGeneral = 0;
constexpr u32 kTextRoom = 256;
constexpr u32 kCommonNameRoom = 2048;
constexpr u32 kDateRoom = 32;
// This is what FormatCertName adds to the name: two brackets, a dash and two dates of 8 characters
// make 19, and the closing NUL makes 20.
constexpr u32 kNameExtra = 20;
// This is 32 characters and the closing NUL that BuildEntry sets itself.
constexpr u32 kAppNameRoom = 33;
constexpr u32 kCodePageDefault = 0;

// The tags the mirror follows.
constexpr EnDeviceEventTag kSupportedTags[] = {
    kDeviceEventArrived,    kDeviceEventArrivedAgain, kDeviceEventReset,      kDeviceEventRemoved,
    kDeviceEventPinChanged, kDeviceEventEvent16,      kDeviceEventEvent512, kDeviceEventLastRemoved,
};

// Holds the given mutex for a scope. With a null handle it does nothing, so the manager also
// works, unlocked, when the mutex could not be made.
class ManagerLock {
 public:
  explicit ManagerLock(KV_HANDLE lock) : lock_(lock) {
    if (lock_) (void)KvMutexWait(lock_, KV_INFINITE);
  }
  ~ManagerLock() {
    if (lock_) (void)KvMutexRelease(lock_);
  }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  KV_HANDLE lock_;
};

}  // namespace

// ---- mirror entries ----

MirrorEntry::MirrorEntry(ICryptDevice* owner) : device(owner) { device->AddRef(); }

// The rows' certificates and applications are released before the device they came from.
MirrorEntry::~MirrorEntry() {
  ReleaseCertRows();
  ReleaseAppRows();
  device->Release();
}

void MirrorEntry::ReleaseCertRows() {
  for (MirrorCertRow& row : certs) {
    if (row.cert) row.cert->Release();
    // The row is emptied after the release, so that a second call does not release the same
    // certificate again.
    row = MirrorCertRow{};
  }
  certCount = 0;
}

void MirrorEntry::ReleaseAppRows() {
  for (MirrorAppRow& row : apps) {
    if (row.app) row.app->Release();
    row = MirrorAppRow{};
  }
  appCount = 0;
}

// ---- life ----

CMainToolManager::CMainToolManager(IConfig* config) : config_(config) {
  (void)KvMutexCreate(nullptr, &lock_);
  if (config_) config_->AddRef();
  // The store may be null. It is kept as a plain pointer, and the destructor does not release it.
  certStore_ = IManagerFactory::GetInstance()->GetSingletonCertStore(config_);
}

CMainToolManager::~CMainToolManager() {
  // The main window, when it was the factory's.
  CManagerFactory::ForgetSingleton(this);
  // The entries hold references to devices, applications and certificates, which are given back
  // before the mutex and the configuration go.
  for (std::unique_ptr<MirrorEntry>& entry : entries_) entry.reset();
  if (lock_) (void)KvMutexDestroy(lock_);
  if (config_) config_->Release();
}

// Without a mutex this fails, while Unlock answers KV_OK. A caller should read the mirror only
// after KV_OK from here.
u32 CMainToolManager::Lock(u32 timeoutMs) {
  if (!lock_) return KV_ERR_FAILED;
  return KvMutexWait(lock_, timeoutMs);
}

u32 CMainToolManager::Unlock() { return lock_ ? KvMutexRelease(lock_) : KV_OK; }

u32 CMainToolManager::GetMirrorCount() const {
  const ManagerLock lock(lock_);
  return count_;
}

// The entry stays valid only while the caller holds Lock() around its use: a refresh swaps in a
// new entry and destroys the old one. The lock taken here covers just the lookup, and positions
// shift when a device is removed.
const MirrorEntry* CMainToolManager::GetMirrorEntry(u32 position) const {
  const ManagerLock lock(lock_);
  return position < count_ ? entries_[position].get() : nullptr;
}

u32 CMainToolManager::GetSm2HidingState() const {
  const ManagerLock lock(lock_);
  return sm2Hiding_;
}

// ---- events ----

u32 CMainToolManager::IsEventSupported(EnDeviceEventTag tag) {
  for (const EnDeviceEventTag supported : kSupportedTags)
    if (supported == tag) return 1;
  return 0;
}

u32 CMainToolManager::HandleEvent(EnDeviceEventTag tag, ICryptDevice* device) {
  // This takes over the reference that BroadcastMessage added, so every return below gives it
  // back.
  const CRef<ICryptDevice> handed(device);
  if (!device) return KV_OK;
  switch (tag) {
    // These events leave the set of devices as it is, so the entry is only rebuilt. The windows
    // are redrawn even if that fails.
    case kDeviceEventReset:
    case kDeviceEventPinChanged:
    case kDeviceEventEvent16:
      (void)RefreshDevice(device);
      (void)RefreshDeviceTree();
      (void)RefreshButtons();
      return KV_OK;
    case kDeviceEventArrived:
    case kDeviceEventArrivedAgain:
      // A late arrival of a token that is gone again changes nothing.
      return IsDeviceExisted(device->GetSlotId()) ? OnInsertDevice(device) : KV_OK;
    case kDeviceEventRemoved:
    case kDeviceEventEvent512:
      // Nor does a late removal of a token that is back.
      return IsDeviceExisted(device->GetSlotId()) ? KV_OK : OnRemoveDevice(device);
    // kDeviceEventLastRemoved is among the supported tags but changes nothing in the mirror and
    // ends here.
    default:
      return KV_OK;
  }
}

// The windows are redrawn only when the mirror took the device; otherwise the error goes back to
// the caller.
u32 CMainToolManager::OnInsertDevice(ICryptDevice* device) {
  const u32 rv = AddDevice(device);
  if (rv == KV_OK) {
    (void)RefreshDeviceTree();
    (void)RefreshButtons();
  }
  return rv;
}

u32 CMainToolManager::OnRemoveDevice(ICryptDevice* device) {
  const u32 rv = RemoveDevice(device);
  if (rv == KV_OK) {
    (void)RefreshDeviceTree();
    (void)RefreshButtons();
  }
  return rv;
}

u32 CMainToolManager::OnRefreshDevice(ICryptDevice* device) {
  const u32 rv = RefreshDevice(device);
  if (rv == KV_OK) {
    (void)RefreshDeviceTree();
    (void)RefreshButtons();
  }
  return rv;
}

// The arguments are not used, since RefreshButtons takes none.
u32 CMainToolManager::OnCertSelectChange(ICryptDevice*, ICert*) { return RefreshButtons(); }

// ---- the mirror ----

u32 CMainToolManager::FindEntry(u32 slot) const {
  // The caller must hold the lock, both for the walk and for comparing the result with count_,
  // which stands for "not found". Places 0 to count_ - 1 are always occupied, so no null test is
  // needed.
  for (u32 place = 0; place < count_; ++place)
    if (entries_[place]->device->GetSlotId() == slot) return place;
  return count_;
}

// An older entry for the same slot is dropped and the new one goes to the end. It goes in
// unfilled, because RefreshDevice only works on slots that already have an entry.
u32 CMainToolManager::AddDevice(ICryptDevice* device) {
  if (!device) return KV_ERR_BAD_ARGUMENT;
  // RemoveDevice may release the mirror's last reference to this very device. The extra reference,
  // given back by the CRef, keeps it alive until the method returns.
  device->AddRef();
  const CRef<ICryptDevice> held(device);
  (void)RemoveDevice(device);
  auto entry = std::make_unique<MirrorEntry>(device);
  {
    const ManagerLock lock(lock_);
    // When the mirror is full, the unused entry is destroyed on return, after the lock has been
    // released.
    if (count_ == kMirrorPlaces) return KV_ERR_BUFFER_TOO_SMALL;
    entries_[count_++] = std::move(entry);
  }
  (void)RefreshDevice(device);
  // A failed refresh is not reported: the device stays in the mirror, and a later refresh can fill
  // its entry.
  return KV_OK;
}

// A device without an entry counts as removed already and gives KV_OK, which AddDevice relies on
// for new devices.
u32 CMainToolManager::RemoveDevice(ICryptDevice* device) {
  if (!device) return KV_ERR_BAD_ARGUMENT;
  std::unique_ptr<MirrorEntry> gone;
  {
    const ManagerLock lock(lock_);
    const u32 place = FindEntry(device->GetSlotId());
    if (place == count_) return KV_OK;
    gone = std::move(entries_[place]);
    // The entries behind the gap move down in order, so that the occupied places stay together.
    // Removing place 1 of 4 moves 2 to 1 and 3 to 2, and count_ becomes 3.
    for (u32 i = place + 1; i < count_; ++i) entries_[i - 1] = std::move(entries_[i]);
    --count_;
  }
  // Its objects are released outside the lock.
  gone.reset();
  return KV_OK;
}

// The certificate's reference passes to this method, which stores it in a row or releases it.
void CMainToolManager::FillCertRow(ICert* cert, MirrorEntry& entry) {
  if (entry.certCount == MirrorEntry::kRows) {
    cert->Release();  // beyond the rows: the first 64 are kept
    return;
  }
  // A certificate whose name cannot be formed still gets its row. FormatCertName writes only when
  // it has all the parts, so the row's name then stays as it was.
  MirrorCertRow& row = entry.certs[entry.certCount++];
  (void)FormatCertName(cert, row.name, sizeof row.name / sizeof row.name[0]);
  row.cert = cert;
  row.sm2 = cert->IsSm2() ? 1 : 0;
}

// The entry belongs to the caller alone at this point, so the token can be read without the
// manager lock. The first error ends the work and leaves the rows filled so far.
u32 CMainToolManager::BuildEntry(ICryptDevice* device, MirrorEntry& entry) {
  entry.refreshed = 1;
  u32 rv = FormatDeviceName(device, entry.name, sizeof entry.name / sizeof entry.name[0]);
  if (rv != KV_OK) return rv;
  u32 iterator = 0;
  // Without several applications the certificates are taken straight from the device. Otherwise
  // they are taken application by application, so those of applications beyond the rows are left
  // out.
  if (!device->IsSupportMultiApp()) {
    while (ICert* cert = device->EnumCert(iterator)) FillCertRow(cert, entry);
    return KV_OK;
  }
  while (IApplication* app = device->EnumApp(iterator)) {
    if (entry.appCount == MirrorEntry::kRows) {
      app->Release();  // beyond the rows: the first 64 are kept
      continue;
    }
    char name[kAppNameRoom] = {};
    u32 length = sizeof name;
    rv = app->GetAppName(reinterpret_cast<u8*>(name), &length);
    if (rv != KV_OK) {
      // No row owns the application yet, so it must be released here.
      app->Release();
      return rv;
    }
    // A name that fills the whole buffer would otherwise have no end for the conversion below.
    name[kAppNameRoom - 1] = '\0';
    MirrorAppRow& row = entry.apps[entry.appCount++];
    // From here the entry owns the reference. The return after a failed conversion therefore needs
    // no release; the entry's destructor sees to it.
    row.app = app;
    // The capacity counts wide characters, not bytes.
    u32 capacity = sizeof row.name / sizeof row.name[0];
    rv = KvMultiByteToWideChar(name, kCodePageDefault, row.name, &capacity);
    if (rv != KV_OK) return rv;
    // Each application needs a fresh iterator, because its filtered walk over the certificates
    // starts again at place 0.
    u32 certIterator = 0;
    while (ICert* cert = device->EnumCert(app->GetAppHandle(), certIterator))
      FillCertRow(cert, entry);
  }
  return KV_OK;
}

// The slot is looked up, a new entry is built without the lock, and then it is swapped in under
// the lock. Readers wait only for the swap, not for the token.
u32 CMainToolManager::RefreshDevice(ICryptDevice* device) {
  if (!device) return KV_ERR_BAD_ARGUMENT;
  const u32 slot = device->GetSlotId();
  {
    const ManagerLock lock(lock_);
    // This first look spares the reading of a token that is not mirrored.
    if (count_ == 0 || FindEntry(slot) == count_) return KV_ERR_NOT_FOUND;
  }
  auto fresh = std::make_unique<MirrorEntry>(device);
  const u32 rv = BuildEntry(device, *fresh);
  {
    const ManagerLock lock(lock_);
    // The place must be looked up again, since a removal during the build may have shifted the
    // entries.
    const u32 place = FindEntry(slot);
    if (place == count_) return KV_ERR_NOT_FOUND;  // removed meanwhile
    // The hidden flags are set here rather than in BuildEntry, so that a ReverseSM2ShowState
    // during the build is not lost.
    for (u32 i = 0; i < fresh->certCount; ++i)
      fresh->certs[i].hidden = fresh->certs[i].sm2 ? sm2Hiding_ : 0;
    // A single-application token's application rows stay as they were.
    if (!device->IsSupportMultiApp()) {
      // Swapping, not copying, keeps one owner for each application reference: the old rows move
      // into the new entry, and the empty ones go away with the old entry.
      std::swap(fresh->apps, entries_[place]->apps);
      std::swap(fresh->appCount, entries_[place]->appCount);
    }
    std::swap(entries_[place], fresh);
  }
  // The replaced entry's objects are released outside the lock.
  fresh.reset();
  // This is BuildEntry's result. On an error the entry, filled as far as it got, has still
  // replaced the old one.
  return rv;
}

// The caller must hold the lock. Rows of other certificates keep their flag.
void CMainToolManager::WriteSm2Flags(u32 value) {
  for (u32 place = 0; place < count_; ++place) {
    MirrorEntry& entry = *entries_[place];
    for (u32 i = 0; i < entry.certCount; ++i)
      if (entry.certs[i].sm2) entry.certs[i].hidden = value;
  }
}

u32 CMainToolManager::ShowSm2Cert(EnBool value) {
  {
    const ManagerLock lock(lock_);
    WriteSm2Flags(value);
  }
  (void)RefreshDeviceTree();
  return KV_OK;
}

u32 CMainToolManager::ReverseSM2ShowState() {
  {
    const ManagerLock lock(lock_);
    // Anything but 1 becomes 1, and 1 becomes 0. The rows present now are written at once, while
    // entries built later take the value from sm2Hiding_ in RefreshDevice.
    sm2Hiding_ = sm2Hiding_ == 1 ? 0 : 1;
    WriteSm2Flags(sm2Hiding_);
  }
  (void)RefreshDeviceTree();
  (void)RefreshButtons();
  return KV_OK;
}

// ---- names ----

u32 CMainToolManager::FormatDeviceName(const ICryptDevice* device, wchar_t* out, u32 capacity) {
  return device ? device->GetLabel(out, capacity) : KV_ERR_BAD_ARGUMENT;
}

u32 CMainToolManager::FormatDeviceName(const ICryptDevice* device, char* out, u32 capacity) {
  return device ? device->GetLabel(out, capacity) : KV_ERR_BAD_ARGUMENT;
}

// The text is the name and the first 8 characters of each date, as in name(from-to). A name of 3
// characters gives 22 characters and needs a capacity of 23.
u32 CMainToolManager::FormatCertName(const ICert* cert, wchar_t* out, u32 capacity) {
  if (!cert || !out) return KV_ERR_BAD_ARGUMENT;
  // A buffer of this size is kept off the stack.
  std::vector<wchar_t> name(kCommonNameRoom);
  u32 rv = cert->GetCn(name.data(), kCommonNameRoom);
  if (rv != KV_OK) return rv;
  wchar_t notBefore[kDateRoom] = {}, notAfter[kDateRoom] = {};
  rv = cert->GetDateInfo(nullptr, notBefore, kDateRoom, notAfter, kDateRoom);
  if (rv != KV_OK) return rv;
  // The room is checked beforehand, so a text that is too long is refused rather than cut short,
  // and out stays untouched.
  if (capacity < std::wcslen(name.data()) + kNameExtra) return KV_ERR_BUFFER_TOO_SMALL;
  (void)std::swprintf(out, capacity, L"%ls(%.8ls-%.8ls)", name.data(), notBefore, notAfter);
  return KV_OK;
}

// This works like the wide form, but capacity and name length are counted in bytes, so a name in a
// multi-byte code page needs more room than its characters suggest.
u32 CMainToolManager::FormatCertName(const ICert* cert, char* out, u32 capacity) {
  if (!cert || !out) return KV_ERR_BAD_ARGUMENT;
  std::vector<char> name(kCommonNameRoom);
  u32 rv = cert->GetCn(name.data(), kCommonNameRoom);
  if (rv != KV_OK) return rv;
  char notBefore[kDateRoom] = {}, notAfter[kDateRoom] = {};
  rv = cert->GetDateInfo(nullptr, notBefore, kDateRoom, notAfter, kDateRoom);
  if (rv != KV_OK) return rv;
  if (capacity < std::strlen(name.data()) + kNameExtra) return KV_ERR_BUFFER_TOO_SMALL;
  (void)std::snprintf(out, capacity, "%s(%.8s-%.8s)", name.data(), notBefore, notAfter);
  return KV_OK;
}

// The token itself is asked, not the mirror. HandleEvent uses this to pass over events that the
// token's state has overtaken.
bool CMainToolManager::IsDeviceExisted(u32 slotId) {
  return TokenAnswers(slotId);
}

// ---- hooks the windows override ----

u32 CMainToolManager::SetLanguage(u32 langId) {
  // The language is set before RefreshUI runs, so that the redrawn windows can pick up the new
  // texts.
  if (config_) (void)config_->SetLanguage(langId);
  (void)RefreshUI();
  return KV_OK;
}
u32 CMainToolManager::RefreshUI() { return KV_OK; }
bool CMainToolManager::IsStandaloneVersion() const { return false; }
bool CMainToolManager::IsAdminVersion() const { return false; }
u32 CMainToolManager::OpenCustomerMainPage(EnUserTypeTag) { return KV_ERR_UNSPECIFIED; }
u32 CMainToolManager::Activate(EnBool) { return KV_OK; }
// With no selection in the base class, the actions below answer that nothing is selected. An
// override must return a reference of its own, because the callers release it through a CRef.
ICryptDevice* CMainToolManager::GetSelectedDevice() { return nullptr; }
ICert* CMainToolManager::GetSelectedCert() { return nullptr; }
// Both bank pages go through OpenCustomerMainPage and differ only in the user type.
u32 CMainToolManager::GotoPersonalBankPage() { return OpenCustomerMainPage(kUserTypePersonal); }
u32 CMainToolManager::GotoEnterpriseBankPage() {
  return OpenCustomerMainPage(kUserTypeEnterprise);
}
u32 CMainToolManager::EditUserProfile() { return KV_OK; }
u32 CMainToolManager::ViewSystemAndDeviceInfo() { return KV_OK; }
u32 CMainToolManager::FingerPrintManager() { return KV_OK; }
u32 CMainToolManager::ChangeAuthPin() { return KV_OK; }
u32 CMainToolManager::RefreshButtons() { return KV_OK; }
// The event and mirror methods call this after they have released the manager lock, so an override
// may take it to read the entries.
u32 CMainToolManager::RefreshDeviceTree() { return KV_OK; }
u32 CMainToolManager::PromptMessage(u32, const wchar_t*, const wchar_t*) { return KV_OK; }

// Both texts are looked up by their ids and passed to the form that takes text. Without a
// configuration they are empty, and the message is passed on all the same.
u32 CMainToolManager::PromptMessage(u32 type, u32 titleId, u32 textId) {
  wchar_t title[kTextRoom] = {}, text[kTextRoom] = {};
  if (config_) {
    (void)config_->GetString(titleId, title, kTextRoom);
    (void)config_->GetString(textId, text, kTextRoom);
  }
  return PromptMessage(type, title, text);
}

// ---- actions on the selection ----

IApplication* CMainToolManager::GetSelectedApp() {
  // The device is released on return, but the application stays usable through the reference that
  // GetDefaultApp took for the caller.
  const CRef<ICryptDevice> device(GetSelectedDevice());
  return device ? device->GetDefaultApp() : nullptr;
}

// The five PIN methods below share this. The PIN belongs to the application on a token with
// several of them, and to the slot otherwise, which decides the handle. No PIN is passed along:
// those arguments are null.
u32 CMainToolManager::RunPinAction(PinAction action) {
  const CRef<ICryptDevice> device(GetSelectedDevice());
  if (!device) return kNoSelection;
  u32 handle = device->GetSlotId();
  if (device->IsSupportMultiApp()) {
    // The application is released at the end of this block; only its handle value is used
    // afterwards.
    const CRef<IApplication> app(GetSelectedApp());
    if (!app) return kNoApplication;
    handle = app->GetAppHandle();
  }
  switch (action) {
    case PinAction::kChangeUser:
      return device->ChangePin(handle, kPinTypeUser, nullptr, nullptr);
    case PinAction::kVerifyUser:
      return device->VerifyPin(handle, kPinTypeUser, nullptr);
    case PinAction::kVerifySo:
      return device->VerifyPin(handle, kPinTypeSo, nullptr);
    case PinAction::kChangeSo:
      return device->ChangePin(handle, kPinTypeSo, nullptr, nullptr);
    case PinAction::kUnblockUser:
      return device->UnblockUserPin(handle, nullptr, nullptr);
  }
  // This is reached only by a value outside the cases above.
  return KV_ERR_BAD_ARGUMENT;
}

u32 CMainToolManager::ChangeUserPin() { return RunPinAction(PinAction::kChangeUser); }
u32 CMainToolManager::VerifyUserPin() { return RunPinAction(PinAction::kVerifyUser); }
u32 CMainToolManager::VerifySoPin() { return RunPinAction(PinAction::kVerifySo); }
u32 CMainToolManager::ChangeSoPin() { return RunPinAction(PinAction::kChangeSo); }
u32 CMainToolManager::UnlockUserPin() { return RunPinAction(PinAction::kUnblockUser); }

// The selected device is held for the length of the call and released on return. Without a
// selection the token is not touched.
u32 CMainToolManager::ChangeDeviceLabel() {
  const CRef<ICryptDevice> device(GetSelectedDevice());
  return device ? device->ChangeLabel(nullptr) : kNoSelection;
}

u32 CMainToolManager::FormatDevice() {
  const CRef<ICryptDevice> device(GetSelectedDevice());
  return device ? device->Format(KV_TRUE) : kNoSelection;
}

u32 CMainToolManager::FormatDevice(const BlkInitTokenParamTag* param) {
  const CRef<ICryptDevice> device(GetSelectedDevice());
  return device ? device->Format(param, KV_TRUE) : kNoSelection;
}

u32 CMainToolManager::Set2GSignTimeOut(u32 timeout) {
  const CRef<ICryptDevice> device(GetSelectedDevice());
  return device ? device->Set2GSignTimeOut(timeout) : kNoSelection;
}

u32 CMainToolManager::ViewCertContent() {
  const CRef<ICert> cert(GetSelectedCert());
  // Here a missing selection gives KV_ERR_NOT_FOUND, not the kNoSelection of the other actions.
  if (!cert) return KV_ERR_NOT_FOUND;
  std::vector<u8> data(kCertRoom);
  // On entry the length tells GetCertData how much room the buffer has.
  u32 length = kCertRoom;
  return cert->GetCertData(data.data(), &length);
}

// Success gets a message, and so does an error, except a cancelled entry or a blocked PIN. The
// result is returned unchanged, so callers can pass it straight on.
u32 CMainToolManager::ReportDeletion(ICryptDevice* device, u32 result) {
  if (result == KV_OK)
    (void)PromptMessage(kMessageSuccess, kTitleItem, kDeletedItem);
  else if (result != kCancelled && result != kPinBlocked)
    (void)device->PromptMsg(result, kMessageGeneral);
  return result;
}

u32 CMainToolManager::DeleteCert() {
  const CRef<ICert> cert(GetSelectedCert());
  if (!cert) return kNoSelection;
  // The device is taken from the certificate, not from the selection, so the deletion goes to the
  // token that holds it even if the selection changes meanwhile.
  const CRef<ICryptDevice> device(cert->GetDevice());
  if (!device) return kNoSelection;
  const u32 rv = device->DeleteCert(cert->GetCntHandle(), cert->GetKeySpec(), kPinTypeUser);
  return ReportDeletion(device.get(), rv);
}

// The application deleted is the default one of the selected device, since GetSelectedApp returns
// that. Its own device carries out the deletion and shows any error.
u32 CMainToolManager::DeleteApp() {
  const CRef<IApplication> app(GetSelectedApp());
  if (!app) return kNoSelection;
  const CRef<ICryptDevice> device(app->GetDevice());
  if (!device) return kNoSelection;
  return ReportDeletion(device.get(), device->DeleteApp(app->GetAppHandle()));
}

// This build has no certificate store (the factory answers none): the store
// actions answer that they are not offered.
u32 CMainToolManager::RegisterCert() {
  // The selection is checked first, so the caller can tell a missing selection from an action that
  // is not offered.
  const CRef<ICert> cert(GetSelectedCert());
  if (!cert) return kNoSelection;
  (void)certStore_;
  return KV_ERR_NOT_SUPPORTED;
}

// This and the next action give the same two answers as RegisterCert.
u32 CMainToolManager::UnregisterCert() { return RegisterCert(); }

u32 CMainToolManager::ReverseCertRegisterState() { return RegisterCert(); }

}  // namespace korvane
