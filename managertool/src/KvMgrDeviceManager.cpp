// The device manager: devices kept in step with the library's slots, slot
// events turned into device event tags, tags handed to the handlers.
#include "KvMgrDeviceManager.h"

#include <cstring>

#include "KvMgrDevice.h"
#include "KvMgrFactory.h"
#include "SlotApi.h"

namespace korvane {

namespace {

// The library's slot events.
constexpr u32 kSlotArrival = 1;
// This is kSlotArrival with the top bit set: 0x80000001 & kEventBitsMask gives 1. Checks that mask
// the event treat both arrivals alike, while the exact table keeps them apart.
constexpr u32 kSlotArrivalAgain = 0x80000001u;
constexpr u32 kSlotRemoval = 2;
constexpr u32 kSlotGone = 512;
constexpr u32 kEventBitsMask = 0x7FFFFFFFu;
constexpr u32 kSerialRoom = 65;
constexpr u32 kPinTypeSo = 2;
// This is room for the tags of one event. ParseDeviceEvent adds at most one tag per parser row, so
// it must not fall below the number of rows that can match together.
constexpr u32 kTagsAtOnce = 64;
// This must stay at or above kParserRows, or GetEventParsers refuses the buffer and no event
// yields a tag.
constexpr u32 kParserRoom = 128;

// Tags that stand for one slot event value exactly.
struct ExactTag {
  u32 tag;
  u32 slotEvent;
};
// CheckDeviceEvent's default case looks tags up here, and a tag without an entry matches no event
// there. ParseDeviceEvent only produces a tag that also has a row in kParsers.
constexpr ExactTag kExactTags[] = {
    {kDeviceEventArrived, kSlotArrival},  {kDeviceEventArrivedAgain, kSlotArrivalAgain},
    {kDeviceEventReset, 4},               {kDeviceEventRemoved, kSlotRemoval},
    {kDeviceEventPinChanged, 8},          {kDeviceEventEvent32, 32},
    {kDeviceEventEvent64, 64},            {kDeviceEventEvent128, 128},
    {kDeviceEventEvent256, 256},          {kDeviceEventEvent16, 16},
    {kDeviceEventEvent512, kSlotGone},
};

// The rows asked, in the order their tags are produced.
const CDeviceManager::BlkDeviceEventParserTag kParsers[CDeviceManager::kParserRows] = {
    {kDeviceEventArrived, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventArrivedAgain, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventReset, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventRemoved, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventUserPinOriginal, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventPinChanged, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventEvent64, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventEvent128, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventEvent256, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventEvent16, CDeviceManager::CheckDeviceEvent},
    {kDeviceEventLastRemoved, CDeviceManager::CheckDeviceEvent},
};

// Both values send OnSlotEvent down the removal path and keep it from rereading the token.
bool IsRemoval(u32 slotEvent) { return slotEvent == kSlotRemoval || slotEvent == kSlotGone; }
bool IsArrival(u32 slotEvent) { return slotEvent == kSlotArrival || slotEvent == kSlotArrivalAgain; }

// Holds the manager's lock for a scope.
class ManagerLock {
 public:
  // Scopes nest on one thread, as when Final calls RemoveDevice or OnSlotEvent calls GetDevice, so
  // the mutex must let its holder in again.
  explicit ManagerLock(const IDeviceManager* manager) : manager_(manager) { (void)manager_->Lock(); }
  ~ManagerLock() { (void)manager_->Unlock(); }
  // A copy would release the mutex a second time.
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  const IDeviceManager* manager_;
};

}  // namespace

// The library's callback carries only a slot and an event, so this pointer is how the static
// functions reach the manager. The constructor sets it and the destructor clears it.
CDeviceManager* CDeviceManager::ms_pSingeltonDeviceManager = nullptr;

CDeviceManager::CDeviceManager(IConfig* config) : config_(config) {
  ms_pSingeltonDeviceManager = this;
  if (config_) config_->AddRef();
  (void)KvMutexCreate(nullptr, &lock_);
}

// Final comes first because it still needs the lock, the places and the singleton pointer. The
// mutex goes last.
CDeviceManager::~CDeviceManager() {
  (void)Final();
  ms_pSingeltonDeviceManager = nullptr;
  // The factory drops its pointer here, so the next request makes a new manager instead of handing
  // out this one.
  CManagerFactory::ForgetSingleton(this);
  if (config_) config_->Release();
  if (lock_) (void)KvMutexDestroy(lock_);
}

// A manager cannot start without a library path, so this form is refused.
u32 CDeviceManager::Init() { return KV_ERR_BAD_ARGUMENT; }

// The static callback is handed over together with the path. From then on slot events come in
// through SlotEventCallBack and go on to OnSlotEvent.
u32 CDeviceManager::Init(char* libraryPath) { return SlotLibInitA(libraryPath, SlotEventCallBack); }

u32 CDeviceManager::SetUiLangId(unsigned int language) { return SlotUiSetLang(language); }

// The library is closed first, before the lock is taken. Then every device is taken from its
// place, its data cleared and the manager's reference released. With no devices left a second call
// finds nothing to remove.
u32 CDeviceManager::Final() {
  (void)SlotLibFinal();
  const ManagerLock lock(this);
  for (ICryptDevice*& device : devices_) {
    if (!device) continue;
    (void)RemoveDevice(device->GetSlotId());
    // RemoveDevice finds the device by its slot and empties the place itself. This keeps the place
    // empty whatever it answered.
    device = nullptr;
  }
  return KV_OK;
}

// The device comes with a reference taken under the lock, so it outlives a removal on another
// thread. The caller must release it. Null means that no place holds this slot.
ICryptDevice* CDeviceManager::GetDevice(unsigned int slot) const {
  const ManagerLock lock(this);
  for (ICryptDevice* device : devices_) {
    if (device && device->GetSlotId() == slot) {
      device->AddRef();
      return device;
    }
  }
  return nullptr;
}

// The serial must match exactly, letter case included. The device found carries a reference for
// the caller.
ICryptDevice* CDeviceManager::GetDevice(char const* serial) const {
  if (!serial) return nullptr;
  const ManagerLock lock(this);
  for (ICryptDevice* device : devices_) {
    if (!device) continue;
    char text[kSerialRoom] = {};
    // A failed serial read ends the whole search with null; later places are not tried.
    if (device->GetSn(text, sizeof text) != KV_OK) return nullptr;
    if (std::strcmp(text, serial) == 0) {
      device->AddRef();
      return device;
    }
  }
  return nullptr;
}

u32 CDeviceManager::GetDeviceCount() const {
  const ManagerLock lock(this);
  u32 count = 0;
  for (const ICryptDevice* device : devices_)
    if (device) ++count;
  return count;
}

// Start with position 0 and call until null comes back, releasing each device. With places 0 and 2
// occupied, the calls leave position at 1, then 3, then kDevicePlaces with null. The lock covers
// one call only, so the places may change between calls.
ICryptDevice* CDeviceManager::EnumDevice(unsigned int& position) {
  const ManagerLock lock(this);
  if (position >= kDevicePlaces) return nullptr;
  for (u32 place = position; place < kDevicePlaces; ++place) {
    if (devices_[place]) {
      position = place + 1;
      devices_[place]->AddRef();
      return devices_[place];
    }
  }
  position = kDevicePlaces;
  return nullptr;
}

// The handler takes the first free place and a reference. One registered twice holds two places
// and is called twice for each tag it supports. A null handler changes nothing and still gets
// KV_OK.
u32 CDeviceManager::RegisterEventHandler(IDeviceEventHandler* handler) {
  for (IDeviceEventHandler*& place : handlers_) {
    if (place) continue;
    place = handler;
    if (handler) handler->AddRef();
    return KV_OK;
  }
  return KV_ERR_BUFFER_TOO_SMALL;
}

// Only the first matching place is emptied, so a handler registered twice needs two calls. An
// unknown handler is no error.
u32 CDeviceManager::UnregisterEventHandler(IDeviceEventHandler* handler) {
  for (IDeviceEventHandler*& place : handlers_) {
    if (!place || place != handler) continue;
    place = nullptr;
    handler->Release();
    break;
  }
  return KV_OK;
}

u32 CDeviceManager::UnregisterAllHandler() {
  for (IDeviceEventHandler*& place : handlers_) {
    if (!place) continue;
    IDeviceEventHandler* handler = place;
    // The place is emptied before the release, so a handler destroyed by that release is no longer
    // listed.
    place = nullptr;
    handler->Release();
  }
  return KV_OK;
}

u32 CDeviceManager::BroadcastMessage(EnDeviceEventTag tag, ICryptDevice* device) {
  for (IDeviceEventHandler* handler : handlers_) {
    if (!handler || handler->IsEventSupported(tag) != 1) continue;
    // Each handler is given a reference of its own and must release it, as
    // CMainToolManager::HandleEvent does through its CRef.
    if (device) device->AddRef();
    (void)handler->HandleEvent(tag, device);
  }
  return KV_OK;
}

// The places are brought in step with the event under the lock; refreshing, parsing and
// broadcasting follow without it. For event 2 on a token that no longer answers, the device is
// fetched and removed, then kDeviceEventRemoved goes out, followed by kDeviceEventLastRemoved if
// no device is left.
u32 CDeviceManager::OnSlotEvent(unsigned int slot, unsigned int event) {
  ICryptDevice* device = nullptr;
  u32 added = KV_OK;
  (void)Lock();
  if (IsRemoval(event)) {
    // The reference must be taken before RemoveDevice drops the manager's own, because the
    // handlers still get this object afterwards.
    device = GetDevice(slot);
    // A token that still answers keeps its device.
    if (!IsDeviceExisted(slot)) (void)RemoveDevice(slot);
  } else if (IsArrival(event)) {
    added = AddDevice(slot, &device);
  } else {
    device = GetDevice(slot);
  }
  (void)Unlock();
  // AddDevice leaves the pointer null when it fails, so a failed arrival ends here as well, along
  // with events for slots that have no device.
  if (!device) return KV_ERR_NOT_FOUND;
  if (added != KV_OK) {
    device->Release();
    return added;
  }
  // Applications and certificates are reread before the handlers run, so that they see the token's
  // present state. After a removal there is nothing to read.
  if (!IsRemoval(event)) (void)device->RefreshData();
  EnDeviceEventTag tags[kTagsAtOnce] = {};
  unsigned int count = kTagsAtOnce;
  const u32 rv = ParseDeviceEvent(event, device, tags, &count);
  if (rv == KV_OK)
    for (unsigned int i = 0; i < count; ++i) (void)BroadcastMessage(tags[i], device);
  device->Release();
  return rv;
}

// One slot has one device object: a known slot gets its existing object back, refreshed. On
// success out receives a reference for the caller, on failure it is not written.
u32 CDeviceManager::AddDevice(unsigned int slot, ICryptDevice** out) {
  const ManagerLock lock(this);
  u32 candidate = kDevicePlaces;
  for (u32 place = 0; place < kDevicePlaces; ++place) {
    ICryptDevice* device = devices_[place];
    if (!device) {
      candidate = place;  // the last free place seen: new devices go high
      continue;
    }
    if (device->GetSlotId() == slot) {
      (void)device->RefreshData();
      device->AddRef();
      *out = device;
      return KV_OK;
    }
  }
  if (candidate == kDevicePlaces) return KV_ERR_BUFFER_TOO_SMALL;
  // The token is asked before the object is made, so a slot that does not answer takes up no
  // place.
  if (!IsDeviceExisted(slot)) return KV_ERR_NOT_FOUND;
  // CreateDevice returns the object with a reference, which the place keeps. The AddRef below is
  // the caller's.
  ICryptDevice* device = IManagerFactory::GetInstance()->CreateDevice(slot, this);
  devices_[candidate] = device;
  device->AddRef();
  *out = device;
  return KV_OK;
}

// The place is emptied first, then the data is cleared. Others may still hold the device, so
// ClearData drops its certificates and applications now rather than at the last release.
u32 CDeviceManager::RemoveDevice(unsigned int slot) {
  const ManagerLock lock(this);
  for (ICryptDevice*& device : devices_) {
    if (!device || device->GetSlotId() != slot) continue;
    ICryptDevice* gone = device;
    device = nullptr;
    (void)gone->ClearData();
    gone->Release();
    return KV_OK;
  }
  return KV_ERR_NOT_FOUND;
}

// The answer comes from the token itself, not from devices_, so it can differ from what GetDevice
// finds.
u32 CDeviceManager::IsDeviceExisted(unsigned int slot) {
  return TokenAnswers(slot) ? 1 : 0;
}

u32 CDeviceManager::Lock() const { return KvMutexWait(lock_, KV_INFINITE); }

u32 CDeviceManager::Unlock() const { return KvMutexRelease(lock_); }

// With null rows only the number of rows is returned. If the buffer is too small nothing is
// copied, but count still tells the room needed.
u32 CDeviceManager::GetEventParsers(BlkDeviceEventParserTag* rows, unsigned int* count) {
  if (!count) return KV_ERR_BAD_ARGUMENT;
  if (rows && *count >= kParserRows) std::memcpy(rows, kParsers, sizeof kParsers);
  // This has to be worked out before count is overwritten with the number of rows.
  const bool fits = !rows || *count >= kParserRows;
  *count = kParserRows;
  return fits ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
}

u32 CDeviceManager::SlotEventCallBack(unsigned int slot, unsigned int event) {
  return ms_pSingeltonDeviceManager->OnSlotEvent(slot, event);
}

// KV_OK means that the tag applies to the event and KV_ERR_NOT_FOUND that it does not. The device
// may be null, and then the tags that depend on its state do not match.
u32 CDeviceManager::CheckDeviceEvent(unsigned int slotEvent, unsigned int tag,
                                     ICryptDevice* device) {
  bool matches = false;
  switch (tag) {
    case kDeviceEventNotActivated:
      // The mask lets both arrival values, 1 and 0x80000001, pass.
      matches = (slotEvent & kEventBitsMask) == kSlotArrival && device && !device->IsActivated();
      break;
    case kDeviceEventUserPinOriginal:
      matches = (slotEvent & kEventBitsMask) == kSlotArrival && device &&
                device->IsUserPinOriginal() == 1;
      break;
    case kDeviceEventSoPinQuery: {
      // The event value plays no part in this case: the tag matches when the device's slot answers
      // the query.
      u32 original = 0;
      matches = device &&
                SlotGetPinInfo(device->GetSlotId(), kPinTypeSo, nullptr, nullptr, &original) == KV_OK;
      break;
    }
    case kDeviceEventLastRemoved:
      // OnSlotEvent removes the device before it parses the event, so a count of 0 means that the
      // last one has just gone.
      matches = IsRemoval(slotEvent) && ms_pSingeltonDeviceManager &&
                ms_pSingeltonDeviceManager->GetDeviceCount() == 0;
      break;
    default:
      // The comparison uses no mask: 0x80000001 matches kDeviceEventArrivedAgain but not
      // kDeviceEventArrived.
      for (const ExactTag& exact : kExactTags)
        if (exact.tag == tag) matches = exact.slotEvent == slotEvent;
      break;
  }
  return matches ? KV_OK : KV_ERR_NOT_FOUND;
}

// On entry count is the room in tags, on success the number found. Tags come out in row order:
// event 1 on a device whose user PIN is still original gives kDeviceEventArrived, then
// kDeviceEventUserPinOriginal, and count 2.
u32 CDeviceManager::ParseDeviceEvent(unsigned int slotEvent, ICryptDevice* device,
                                     EnDeviceEventTag* tags, unsigned int* count) {
  BlkDeviceEventParserTag rows[kParserRoom] = {};
  unsigned int rowCount = kParserRoom;
  const u32 rv = GetEventParsers(rows, &rowCount);
  if (rv != KV_OK) return rv;
  unsigned int found = 0;
  for (unsigned int i = 0; i < rowCount; ++i) {
    if (rows[i].parser(slotEvent, rows[i].tag, device) != KV_OK) continue;
    // The room is checked only when another tag matches, so tags that fill it exactly still
    // succeed.
    if (found == *count) return KV_ERR_BUFFER_TOO_SMALL;
    tags[found++] = rows[i].tag;
  }
  *count = found;
  return KV_OK;
}

}  // namespace korvane
