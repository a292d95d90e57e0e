// The fingerprint manager window: its building and drawing on the GTK
// thread, its worker that runs the token actions, and the removal of its
// token seen from the slot monitor thread.
#include "KvMgrFpManagerDlg.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KvMgrGladeSet.h"
#include "KvMgrRecords.h"

namespace {

constexpr u32 kNotSupported = 0xE0603001u;
constexpr u32 kFailedDevice = 0xE0603000u;
// Stands in the finger argument when the whole list is to be deleted. Finger indexes run from 0 to
// 9, so it cannot be mistaken for one finger.
constexpr u32 kAllFingers = 255;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kUserTypeUser = 6, kUserTypeOther = 7;

// The fingerprint list: the size field, the count byte and the entries.
constexpr u32 kListSizeField = 4;
// One count byte at offset 12 is followed by entries of 22 bytes from offset 13. Ten entries end
// at 13 + 10 * 22 = 233, which is exactly kFpListSize.
constexpr u32 kListCount = 12;
constexpr u32 kListEntries = 13;
constexpr u32 kListEntry = 22;
// Offsets inside one entry. The alias takes what is left of the entry, 22 - 5 = 17 bytes.
constexpr u32 kEntryFinger = 4;
constexpr u32 kEntryAlias = 5;
constexpr u32 kAliasRoom = kListEntry - kEntryAlias;

// Configuration items of the window.
constexpr u32 kItemTitle = 0x21011C;
constexpr u32 kItemMessageTitle = 0x21009C;
constexpr u32 kItemMaxLabel = 0x21011F;
constexpr u32 kItemLeftLabel = 0x210120;
constexpr u32 kItemDeleteAll = 0x210119;
constexpr u32 kItemVerify = 0x21011A;
constexpr u32 kItemUnblock = 0x21011B;
constexpr u32 kItemTipRegistered = 0x210132;
constexpr u32 kItemTipFree = 0x210133;
// The PIN type items come in pairs, one for user type 6 and one for 7; VerifyPinType picks from
// the pair by userType_.
constexpr u32 kItemPinRegister6 = 0x12003F, kItemPinRemove6 = 0x120040, kItemPinUnblock6 = 0x120041;
constexpr u32 kItemPinRegister7 = 0x120042, kItemPinRemove7 = 0x120043, kItemPinUnblock7 = 0x120044;

constexpr u32 kTextRoom = 4096;
constexpr u32 kMessageRoom = 512;
constexpr u32 kFontPoints = 9;
const char kFont[] = "Sans";

// The index here is the finger number in the token's list, so BUTTON_FP1 is finger 0 and
// BUTTON_FP10 is finger 9. Reordering the names would put marks, tips and clicks on the wrong
// fingers.
const char* const kFingerButtons[kFpFingers] = {
    "BUTTON_FP1", "BUTTON_FP2", "BUTTON_FP3", "BUTTON_FP4", "BUTTON_FP5",
    "BUTTON_FP6", "BUTTON_FP7", "BUTTON_FP8", "BUTTON_FP9", "BUTTON_FP10"};
const char kDeleteAllButton[] = "BUTTON_DEL_ALL_FINGER_PRINT";
const char kVerifyButton[] = "BUTTON_VERIFY_FINGER_PRINT";
const char kUnblockButton[] = "BUTTON_UNLOCK_FINGER_PRINT";

// The message cases and the configuration items of their texts.
struct CaseText {
  u32 messageCase;
  u32 item;
};
// The case numbers have gaps (3 and 6 are not used), so GetMessage searches by value instead of
// indexing.
constexpr CaseText kCaseTexts[] = {
    {1, 0x10054},    {2, 0x10053},    {4, 0x10058},    {5, 0x10057},    {7, 0x21012A},
    {8, 0x21012B},   {9, 0x10056},    {10, 0x10055},   {11, 0x21012D},  {12, 0x21012E},
    {13, 0x21012C},  {14, 0x210130},  {15, 0x210131},  {16, 0x21012F},  {17, 0x10030}};
constexpr u32 kItemUnknownError = 0x10048;

// The tips' own texts where the configuration has none.
const char kTipRegistered[] = "%s: click to delete this fingerprint";
const char kTipFree[] = "Click to register this finger";

// Caps the count byte at ten, so that a walk over the entries stays inside the 233 bytes. A count
// byte of 200 gives 10, and the last entry then covers bytes 211 to 232.
u32 ListCount(const u8* list) {
  const u32 count = list[kListCount];
  return count < kFpFingers ? count : kFpFingers;
}

// The configured text of an item, or empty.
std::string ItemText(korvane::IConfig* config, u32 item) {
  char text[kTextRoom] = {};
  // A null configuration and a failed read both give an empty string, which callers take as the
  // sign to keep their default text.
  if (config == nullptr || config->GetString(item, text, sizeof text) != KV_OK) return {};
  return std::string(text, strnlen(text, sizeof text));
}

// A format with one text argument: its first "%s" takes the argument; the
// configuration's text is never handed to printf.
std::string WithArgument(const std::string& format, const std::string& argument) {
  // With "%s: click" and "Finger1" the result is "Finger1: click". A format without "%s" comes
  // back unchanged and the argument is left out; a "%s" inside the argument is not replaced again.
  const std::string::size_type at = format.find("%s");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + argument + format.substr(at + 2);
}

}  // namespace

CFpManagerDlg::CFpManagerDlg(korvane::IConfig* config, GtkWindow* parent)
    : CWindow(KV_GLADE_FINGERPRINT, parent), korvane::CMainToolManager(config), config_(config) {
  if (config_ != nullptr) config_->AddRef();
  // Create hands the addresses of these records to GTK as handler data, so they must stay in place
  // for the window's life; the deleted copy operations help to keep that true.
  for (u32 finger = 0; finger < kFpFingers; ++finger) fingerClicks_[finger] = {this, finger};
}

// The worker has to end before the references below are dropped, because its tasks use both
// device_ and config_. DoDestroy stops it as its first step; without a window, StopWorker is
// called directly.
CFpManagerDlg::~CFpManagerDlg() {
  if (GetWindow() != nullptr)
    DoDestroy();
  else
    StopWorker();
  if (device_ != nullptr) device_->Release();
  if (config_ != nullptr) config_->Release();
}

bool CFpManagerDlg::Create(int gladeIndex, GtkWindow* parent) {
  (void)gladeIndex;
  // A repeated call must stop here, or the handlers below would be connected twice and one click
  // would run them twice.
  if (IsCreated()) return true;
  auto fail = [this] {
    created_ = 0;
    return false;
  };
  if (!CWindow::Create(KV_GLADE_FINGERPRINT, parent)) return fail();
  const std::string title = ItemText(config_, kItemTitle);
  if (!title.empty()) (void)SetTitle(title.c_str());
  if (!userTypeSelector_.Create(builder_, "USER_TYPE_COMBOBX")) return fail();
  if (config_ != nullptr) (void)config_->GetString(kItemMessageTitle, messageTitle_, sizeof messageTitle_);
  SetWidgetShow("USER_TYPE_COMBOBX", 0);

  // Labels without configured texts keep the window definition's own.
  const struct {
    const char* id;
    u32 item;
    bool button;
  } texts[] = {{"MAX_RETRY_LABEL", kItemMaxLabel, false},
               {"REMAINDE_TIMES_LABEL", kItemLeftLabel, false},
               {kDeleteAllButton, kItemDeleteAll, true},
               {kVerifyButton, kItemVerify, true},
               {kUnblockButton, kItemUnblock, true}};
  for (const auto& text : texts) {
    const std::string value = ItemText(config_, text.item);
    if (!value.empty()) {
      if (text.button)
        (void)SetButtonLabel(text.id, value.c_str());
      else
        (void)SetLabelText(text.id, value.c_str());
    }
    (void)SetWidgetFont(text.id, kFont, kFontPoints, text.button ? 1 : 0);
  }
  (void)SetWidgetFont("FP_MANAGER_FRAM_OPERATION_LABEL", kFont, kFontPoints, 0);
  (void)SetWidgetFont("FP_MANAGER_FRAM_INFO_LABEL", kFont, kFontPoints, 0);
  (void)SetImageFromFile("LEFT_HAND_IMAGE", "res/LeftHand.png");
  (void)SetImageFromFile("RIGHT_HAND_IMAGE", "res/RightHand.png");

  // Needs window_ from the base Create above, as the blocker takes this window as its parent.
  if (!blocker_.Create(KV_GLADE_BLOCKER, GTK_WINDOW(window_))) return fail();

  (void)SetEnvent(kDeleteAllButton, "clicked", G_CALLBACK(OnDeleteAllClicked), this);
  (void)SetEnvent(kVerifyButton, "clicked", G_CALLBACK(OnVerifyClicked), this);
  (void)SetEnvent(kUnblockButton, "clicked", G_CALLBACK(OnUnblockClicked), this);
  for (u32 finger = 0; finger < kFpFingers; ++finger)
    (void)SetEnvent(kFingerButtons[finger], "clicked", G_CALLBACK(OnFingerClicked),
                    &fingerClicks_[finger]);
  // The thread starts last, after the steps that can fail, so a failing step above leaves no new
  // worker behind. quit_ is cleared first because Worker leaves its loop at once when it reads 1.
  // The null test keeps it to one worker per window.
  if (worker_ == nullptr) {
    quit_.store(0);
    if (KvThreadBegin(Worker, this, &worker_) != KV_OK) {
      worker_ = nullptr;
      return fail();
    }
  }
  return true;
}

// Without an attached device this returns KV_OK and an all-zero list, so callers see a count of 0
// and not an error.
u32 CFpManagerDlg::ReadList(u8 (&list)[kFpListSize]) {
  std::memset(list, 0, sizeof list);
  const u32 size = kFpListSize;
  // The size goes in before the call, at offset 4. It is copied bytewise because the list is a
  // plain byte array with no promised alignment for a u32.
  std::memcpy(list + kListSizeField, &size, sizeof size);
  korvane::ICryptDevice* device = TakeDevice();
  if (device == nullptr) return KV_OK;
  // Takes over the reference from TakeDevice and drops it on return. The token call runs without
  // deviceLock_, and this reference keeps the device alive if the monitor thread detaches it
  // meanwhile.
  const korvane::CRef<korvane::ICryptDevice> held(device);
  return device->EnumFingerPrintInfo(device->GetSlotId(), userType_,
                                     reinterpret_cast<BlkFpEnumInfoTag*>(list));
}

bool CFpManagerDlg::HasSensor() {
  korvane::ICryptDevice* device = TakeDevice();
  if (device == nullptr) return true;
  const korvane::CRef<korvane::ICryptDevice> held(device);
  u8 info[korvane::kTokenInfoSize] = {};
  // A token whose information cannot be read is left to its list.
  if (device->GetTokenInfo(reinterpret_cast<BlkTokenInfoTag*>(info)) != KV_OK) return true;
  return korvane::ReadU32(info, korvane::kTokenInfoState) == korvane::kTokenStateFingerprint;
}

u32 CFpManagerDlg::OnInit() {
  u8 list[kFpListSize];
  // Only a missing sensor or the not-supported answer brings up the message. Another list failure
  // passes this test and is met again in RenewUI, which ends OnInit with 0 and no message.
  if (!HasSensor() || ReadList(list) == kNotSupported) {
    (void)ShowMessage(0, GetMessage(kFpCaseUnsupported).c_str(), messageTitle_);
    return 0;
  }
  if (RenewUI() != KV_OK) return 0;
  // The tips must exist before SetTips gives them their texts. A failed creation ends OnInit with
  // 0, whereas the result of SetTips is ignored.
  for (CToolTips& tip : tips_)
    if (!tip.Create()) return 0;
  (void)SetTips();
  return 1;
}

// Both token reads come before the first change, so a failure returns with list_, the counters and
// the widgets as they were.
u32 CFpManagerDlg::RenewUI() {
  u8 list[kFpListSize];
  const u32 rv = ReadList(list);
  if (rv != KV_OK) return rv;
  korvane::ICryptDevice* device = TakeDevice();
  if (device != nullptr) {
    const korvane::CRef<korvane::ICryptDevice> held(device);
    u32 maxTries = 0, triesLeft = 0;
    // The PIN counters are asked for only when a fingerprint is registered; with an empty list an
    // attached token shows 0 and 0.
    if (ListCount(list) > 0) {
      EnBool initial = 0;
      const u32 info = device->GetPinInfo(userType_, &maxTries, &triesLeft, &initial);
      if (info != KV_OK) return info;
    }
    maxTries_ = maxTries;
    triesLeft_ = triesLeft;
  }
  {
    // The finished list is copied in one step after the slow token calls, so the worker reads
    // either the old list or the new one, never a mix. The block must end before the loop below:
    // IsRegistered takes listLock_ itself, and a std::mutex cannot be locked twice by one thread.
    const std::lock_guard<std::mutex> guard(listLock_);
    std::memcpy(list_, list, sizeof list_);
  }
  for (u32 finger = 0; finger < kFpFingers; ++finger)
    (void)SetButtonImage(kFingerButtons[finger],
                         IsRegistered(finger) ? "res/FP_SUCCESS.bmp" : "res/FP_NONE.bmp");
  // With no fingerprint registered there is nothing to delete, verify or unblock, so all three
  // buttons go off together.
  const EnBool any = ListCount(list) > 0 ? 1 : 0;
  for (const char* id : {kDeleteAllButton, kVerifyButton, kUnblockButton}) (void)SetWidgetEnable(id, any);
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(maxTries_));
  (void)SetLabelText("MAX_RETRY_TEXT", number);
  std::snprintf(number, sizeof number, "%d", static_cast<int>(triesLeft_));
  (void)SetLabelText("REMAINDE_TIMES_TEXT", number);
  return KV_OK;
}

// Answers from the copy in list_, not from the token, so it is as fresh as the last successful
// RenewUI. For entry 2 the finger byte is at 13 + 2 * 22 + 4 = 61.
bool CFpManagerDlg::IsRegistered(u32 finger) const {
  const std::lock_guard<std::mutex> guard(listLock_);
  const u32 count = ListCount(list_);
  for (u32 entry = 0; entry < count; ++entry)
    if (list_[kListEntries + entry * kListEntry + kEntryFinger] == finger) return true;
  return false;
}

std::string CFpManagerDlg::GetAlias(u32 finger) const {
  const std::lock_guard<std::mutex> guard(listLock_);
  const u32 count = ListCount(list_);
  for (u32 entry = 0; entry < count; ++entry) {
    const u8* at = list_ + kListEntries + entry * kListEntry;
    if (at[kEntryFinger] != finger) continue;
    const char* alias = reinterpret_cast<const char*>(at + kEntryAlias);
    // An alias that fills all 17 bytes has no terminator; the bound stops the read at the entry's
    // end instead of running into the next one.
    return std::string(alias, strnlen(alias, kAliasRoom));
  }
  return {};
}

bool CFpManagerDlg::SetTips() {
  std::string registered = ItemText(config_, kItemTipRegistered);
  if (registered.empty()) registered = kTipRegistered;
  std::string free = ItemText(config_, kItemTipFree);
  if (free.empty()) free = kTipFree;
  bool all = true;
  for (u32 finger = 0; finger < kFpFingers; ++finger) {
    std::string tip = IsRegistered(finger) ? WithArgument(registered, GetAlias(finger)) : free;
    if (tip.size() >= kTextRoom) tip.resize(kTextRoom - 1);
    // SetTip stands to the left of "&& all" so that it still runs for the remaining fingers after
    // one has failed. With the operands swapped, the first failure would skip the rest.
    all = tips_[finger].SetTip(builder_, kFingerButtons[finger], tip.c_str()) && all;
  }
  return all;
}

std::string CFpManagerDlg::GetMessage(u32 messageCase) {
  for (const CaseText& text : kCaseTexts) {
    if (text.messageCase != messageCase) continue;
    std::string value = ItemText(config_, text.item);
    if (value.size() >= kMessageRoom) value.resize(kMessageRoom - 1);
    return value;
  }
  // "Unknown error, error code: 0x%08x!": the case takes the number's place.
  std::string format = ItemText(config_, kItemUnknownError);
  // Reached for cases that are not in the table. Case 3 turns "0x%08x!" into "0x00000003!": the
  // four characters of "%08x" are cut out and the formatted number is put in. A text without that
  // mark is returned as it is.
  const std::string::size_type at = format.find("%08x");
  if (at != std::string::npos) {
    char number[16];
    std::snprintf(number, sizeof number, "%08x", messageCase);
    format = format.substr(0, at) + number + format.substr(at + 4);
  }
  if (format.size() >= kMessageRoom) format.resize(kMessageRoom - 1);
  return format;
}

u32 CFpManagerDlg::DoDelete() {
  korvane::ICryptDevice* device = nullptr;
  {
    // device_ and attached_ change together under the lock, while the release waits until the lock
    // is free, so no device code runs inside it. The window is only hidden, and ResetDevice can
    // attach a device again.
    const std::lock_guard<std::mutex> guard(deviceLock_);
    device = device_;
    device_ = nullptr;
    attached_.store(0);
  }
  if (device != nullptr) device->Release();
  SetWindowShow(0, 0);
  return 1;
}

void CFpManagerDlg::StopWorker() {
  while (idle_.load() != 1) usleep(100);
  // Raised through wake_ and not just stored, because the worker may be asleep in Wait and would
  // not look at the flag.
  wake_.Raise(quit_);
  if (worker_ != nullptr) {
    (void)KvThreadEnd(worker_);
    // The null pointer makes a second StopWorker skip the join, as when the destructor runs
    // without a window, and lets a later Create start a new worker.
    worker_ = nullptr;
  }
}

void CFpManagerDlg::DoDestroy() {
  // The worker goes first, while the window's state is still whole; then the blocker, before the
  // parent window it was created on.
  StopWorker();
  if (blocker_.GetWindow() != nullptr) blocker_.DoDestroy();
  CWindow::DoDestroy();
}

u32 CFpManagerDlg::DoTimer() {
  // The worker may not touch GTK, so it only sets renew_ and the redraw happens here. While no
  // device is attached the request stays pending and is served on a later tick, once ResetDevice
  // has attached one.
  if (renew_.load() == 1 && attached_.load() == 1) {
    (void)RenewUI();
    (void)SetTips();
    renew_.store(0);
  }
  if (idle_.load() == 1) (void)blocker_.SetWindowShow(0, 0);
  return 1;
}

u32 CFpManagerDlg::HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) {
  // Takes over the reference that came with the event, so every return below drops it, including
  // the early ones for other events and other tokens.
  const korvane::CRef<korvane::ICryptDevice> handed(device);
  if (tag != korvane::kDeviceEventRemoved || device == nullptr || attached_.load() != 1) return KV_OK;
  korvane::ICryptDevice* attached = nullptr;
  {
    const std::lock_guard<std::mutex> guard(deviceLock_);
    // Devices are compared by object id, not by pointer. device_ is tested for null again under
    // the lock because it may have been detached since attached_ was read.
    if (device_ == nullptr || device_->GetObjedtId() != device->GetObjedtId()) return KV_OK;
    idle_.store(1);
    usleep(100);
    attached_.store(0);
    attached = device_;
    device_ = nullptr;
  }
  // The monitor thread leaves GTK to the window's timer.
  (void)SetWindowShow(0, 1);
  // Drops the window's own reference, taken in ResetDevice, after the lock has been left.
  attached->Release();
  return KV_OK;
}

void CFpManagerDlg::ResetDevice(korvane::ICryptDevice* device) {
  (void)userTypeSelector_.SetSelectItem(0);
  korvane::ICryptDevice* previous = nullptr;
  {
    const std::lock_guard<std::mutex> guard(deviceLock_);
    previous = device_;
    device_ = device;
    // The new device gains its reference before the previous one is released. If both are the same
    // object with a single reference, the count goes from 1 to 2 and back to 1 and never touches
    // 0. Null detaches the window.
    if (device_ != nullptr) device_->AddRef();
    attached_.store(device_ != nullptr ? 1 : 0);
  }
  if (previous != nullptr) previous->Release();
}

korvane::ICryptDevice* CFpManagerDlg::TakeDevice() {
  const std::lock_guard<std::mutex> guard(deviceLock_);
  // Must happen under the lock: otherwise the monitor thread could release the device between the
  // reading of the pointer and the AddRef. The caller owes one Release for a result that is not
  // null.
  if (device_ != nullptr) device_->AddRef();
  return device_;
}

bool CFpManagerDlg::DoComboBoxSelectChange() {
  u32 item = 0;
  if (!userTypeSelector_.GetSelectedItemId(&item)) return true;
  // Item 0 selects user type 7 and any other item type 6. False is returned only when the type
  // stays the same, which also spares a new read of the token; no selection counts as true.
  const u32 type = item == 0 ? kUserTypeOther : kUserTypeUser;
  if (type == userType_) return false;
  userType_ = type;
  (void)RenewUI();
  (void)SetTips();
  return true;
}

// ---- clicks (GTK thread) ----

void CFpManagerDlg::Block(u32 request) {
  (void)blocker_.DoModal(0);
  // Raised after the blocker is up, so the worker does not begin this action before the user is
  // held back.
  wake_.Raise(requests_[request]);
}

void CFpManagerDlg::OnDeleteAllClicked(GtkWidget*, gpointer data) {
  CFpManagerDlg* self = static_cast<CFpManagerDlg*>(data);
  self->wake_.Raise(self->requests_[kRequestDeleteAll]);
  (void)self->blocker_.Show();
}

void CFpManagerDlg::OnVerifyClicked(GtkWidget*, gpointer data) {
  static_cast<CFpManagerDlg*>(data)->Block(kRequestVerify);
}

void CFpManagerDlg::OnUnblockClicked(GtkWidget*, gpointer data) {
  static_cast<CFpManagerDlg*>(data)->Block(kRequestUnblock);
}

void CFpManagerDlg::OnFingerClicked(GtkWidget*, gpointer data) {
  const FingerClick* click = static_cast<const FingerClick*>(data);
  // Fingers 0 to 9 become requests 3 to 12, the last slots of requests_. BUTTON_FP4 carries finger
  // 3 and raises request 6.
  click->window->Block(kRequestFinger1 + click->finger);
}

void CFpManagerDlg::OnChangedComboBoxSelcet(GtkWidget*, gpointer data) {
  (void)static_cast<CFpManagerDlg*>(data)->DoComboBoxSelectChange();
}

// ---- worker ----

u32 CFpManagerDlg::VerifyPinType(u32 itemUser, u32 itemOther) const {
  // Without a configured type the owner proves the user PIN: the library
  // knows no PIN type 0 and would refuse every action.
  u32 pinType = kPinTypeUser;
  if (config_ == nullptr ||
      config_->GetU4(userType_ == kUserTypeUser ? itemUser : itemOther, &pinType) != KV_OK ||
      pinType == 0)
    pinType = kPinTypeUser;
  // A configured 3 becomes 1, while a value such as 2 passes through unchanged.
  return pinType == 3 ? kPinTypeUser : pinType;
}

// Runs on the worker thread and makes no GTK call. The outcome reaches the user through renew_,
// which has the timer read the token again.
void CFpManagerDlg::RunTask(u32 request) {
  korvane::ICryptDevice* device = TakeDevice();
  // Without a device the request is simply dropped; Worker clears its flag after the return.
  if (device == nullptr) return;
  const korvane::CRef<korvane::ICryptDevice> held(device);
  const u32 slot = device->GetSlotId();
  switch (request) {
    case kRequestVerify:
      (void)device->VerifyFingerPrint(slot, userType_);
      renew_.store(1);
      return;
    case kRequestDeleteAll: {
      const u32 rv = device->UnregFingerPrint(slot, VerifyPinType(kItemPinRemove6, kItemPinRemove7),
                                              userType_, kAllFingers);
      // Only kFailedDevice leaves the window undrawn; other failures still cause a fresh read.
      if (rv != kFailedDevice) renew_.store(1);
      return;
    }
    case kRequestUnblock:
      (void)device->UnblockFingerPrint(slot, VerifyPinType(kItemPinUnblock6, kItemPinUnblock7),
                                       userType_);
      renew_.store(1);
      return;
    default:
      break;
  }
  const u32 finger = request - kRequestFinger1;
  // One button does both jobs: a click on a registered finger deletes it, a click on a free one
  // registers it. The choice rests on the list last drawn, which is what the user saw when
  // clicking.
  if (IsRegistered(finger)) {
    (void)device->UnregFingerPrint(slot, VerifyPinType(kItemPinRemove6, kItemPinRemove7), userType_,
                                   static_cast<u8>(finger));
  } else {
    char alias[24];
    // Finger 9 gives "Finger10". Even the largest u32 would need 6 + 10 + 1 = 17 bytes, which fits
    // this buffer.
    std::snprintf(alias, sizeof alias, "Finger%u", finger + 1);
    (void)device->RegisterFingerPrint(slot, VerifyPinType(kItemPinRegister6, kItemPinRegister7),
                                      userType_, static_cast<u8>(finger), alias);
  }
  renew_.store(1);
}

void* CFpManagerDlg::Worker(void* data) {
  CFpManagerDlg* self = static_cast<CFpManagerDlg*>(data);
  static constexpr u32 kOrder[] = {kRequestVerify, kRequestDeleteAll, kRequestUnblock};
  // Named for the process's thread list (top -H, /proc/<pid>/task).
  (void)pthread_setname_np(pthread_self(), kWorkerName);
  // quit_ is read only between passes, so a task that is running is finished before the thread
  // ends.
  while (self->quit_.load() != 1) {
    for (u32 step = 0; step < kRequests; ++step) {
      // The first three steps go through kOrder, giving requests 1, 0 and 2; from step 3 on the
      // step is the request itself, so the fingers follow in index order.
      const u32 request = step < 3 ? kOrder[step] : step;
      if (self->requests_[request].load() == 0) continue;
      self->idle_.store(0);
      self->RunTask(request);
      // Cleared only after the task, so IsRequestPending stays true while it runs, and before
      // idle_ goes back to 1, so a worker that reports idle here has no finished request still
      // marked.
      self->requests_[request].store(0);
      self->idle_.store(1);
    }
    self->wake_.Wait();
  }
  return nullptr;
}
