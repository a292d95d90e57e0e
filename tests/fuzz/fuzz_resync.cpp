// Fuzz target: the resynchronisation of a token's transport and the
// half-command marks, through the device table's own calls. The table and
// the block of kept marks are named shared memory that any process of the
// user can write: the input writes them before the table starts (whose
// start restores the kept marks) and between exchanges. Every exchange goes
// through DevSlotTransmit or DevSlotControl, so that a mark left by an ended
// process has the slot's transport resynchronised first (the HID packet
// framing's empty "more" packet, poll and drains; the class-1 drain; CCID's
// abort, answered by the reader's slot status; mass storage's reset
// recovery) on what the device answers; so is the transport of an exchange
// whose write or answer read failed part way (the input's failed writes and
// chunks), at once and again before the next command while the resync
// fails. One device of the chosen transport is plugged on a fake USB link
// (KvFuzzUsbLink.h; the libusb context and the device's descriptors are
// this program's own as well), found by the table's refresh as a process
// finds a token.
//
// Input: a device byte (bits 0-2: the transport, modulo 5: HID class-1
// frames, HID packets, CCID, mass storage with the generic framing, mass
// storage with the class-2 framing; bit 3: the slot chains extended commands
// in ENVELOPE), an edit count byte (modulo 17) and the edits made before the
// table starts, then up to 48 steps.
//
// An edit: a target byte (bits 0-4: the record's index; bit 7: the kept
// block's entry of that index, else the table's record) and an operation
// byte (modulo 9): 0 raw bytes (a big-endian u16 offset into the entry,
// modulo its size, a length byte and the bytes), 1 the device's path, 2 the
// device's kind and identity, 3 this process as the exchanger, 4 the parent
// process (a running one) as the exchanger, 5 a filer (a byte: bits 0-4 the
// filer's place, bit 7 the parent process, else this one; in a kept entry:
// the entry marked), 6 a path filled with one byte and no end (a byte), 7 the
// drain mark (the record's flag, the kept entry's mark), 8 the entry cleared.
//
// A step: a byte (bits 0-2: 0 to 2 DevSlotTransmit in mode 0, 1, or the
// secure mode 2, 4 or 6 chosen by bits 6-7; 3 DevSlotControl; 4 the slot's
// lock taken, or given back when held; 5 an edit, which follows; 6 the
// table's refresh, with bit 3 after the device was pulled, or plugged back;
// 7 the table ended and started again, at most four times; bit 3 of an
// exchange: the record is first marked as left by an ended process; bit 4:
// the wait command in place of the APDU; bit 5: an extended-length command).
// An exchange then has an answer-capacity byte (times 17), a byte whose bits
// fail the writes in turn, one whose bits fail the clears of an endpoint's
// halt, a chunk count byte and the link's chunks (KvFuzzUsbLink.h).
//
// Checked: a delivered answer fits the capacity it was given, and a record
// that the start gave back a kept device has a path that ends in its field
// and a kind the table files.
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvDevDriver.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"
#include "KvFuzzUsbLink.h"
#include "KvIpc.h"
#include "KvProfile.h"
#include "KvUsb.h"

namespace {

using Bytes = std::vector<u8>;
using kvfuzz::Exact;
using kvfuzz::g_link;
using kvfuzz::Reader;

constexpr u32 kCapacityUnit = 17;
constexpr u32 kLongCommand = 300;
constexpr u32 kMaxEdits = 17;
constexpr u32 kMaxSteps = 48;
// Each end and start of the table closes and opens its named objects: a few
// per input keep the runs quick.
constexpr u32 kMaxRestarts = 4;
constexpr u32 kWaitLimitMs = 100;
constexpr u32 kVendor = KV_USB_MAKER_VENDOR_ID;

// The transports and the product ids that give each its framing
// (DevClassifyId: 0xC1xx is device class 2).
struct Transport {
  u32 kind;
  u8 interfaceClass;
  u16 productId;
};
constexpr Transport kTransports[] = {
    {KV_DEV_KIND_HID, KV_USB_CLASS_HID, 0x1001},
    {KV_DEV_KIND_HID, KV_USB_CLASS_HID, 0xC101},
    {KV_DEV_KIND_CCID, KV_USB_CLASS_CCID, 0x1001},
    {KV_DEV_KIND_SCSI, KV_USB_CLASS_MASS_STORAGE, 0x1001},
    {KV_DEV_KIND_SCSI, KV_USB_CLASS_MASS_STORAGE, 0xC101},
};
constexpr u32 kTransportCount = sizeof kTransports / sizeof kTransports[0];

// An entry of the kept half-command marks as the device table lays it out
// (layout 1, named in the block's name).
struct KeptEntry {
  u32 marked;
  BlkDevFilerTag exchanger;
  u32 kind;
  u32 identity;
  char path[KV_DEV_PATH_SIZE];
};
constexpr char kKeptName[] = "KvDevHalfCommands1_%08X";
constexpr char kTableName[] = "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X";

// ---- the plugged device ------------------------------------------------------

struct Plugged {
  const Transport* transport = &kTransports[0];
  bool present = true;
  // The manager's hot-plug callback, and an event it has yet to take up.
  libusb_hotplug_callback_fn callback = nullptr;
  void* callbackData = nullptr;
  int pending = 0;
};
Plugged g_plugged;
int g_context;  // the libusb context's stand-in

libusb_device* Device() { return reinterpret_cast<libusb_device*>(&g_plugged); }

// ---- the processes named in records ---------------------------------------------

BlkDevFilerTag FilerOf(pid_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  char text[1024];
  ssize_t length = -1;
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    length = read(fd, text, sizeof text);
    close(fd);
  }
  BlkDevProcStateTag state{};
  if (length > 0) (void)DevParseProcStat(text, static_cast<u32>(length), &state);
  return BlkDevFilerTag{static_cast<u32>(pid), state.started};
}

// ---- the table and the kept block as another process of the user sees them ----

// A product number of this process's own, so that workers never meet in
// one table.
u32 Product() {
  static const u32 product = 0x46000000u ^ static_cast<u32>(getpid());
  return product;
}

struct Blocks {
  KV_HANDLE table = nullptr;
  KV_HANDLE kept = nullptr;
  BlkDevSlotTag* records = nullptr;
  KeptEntry* entries = nullptr;
};

void CloseBlocks();

// Held for the whole run, so that the table's content stays between its
// ends and starts: the input's, as another process of the user left it.
Blocks& OtherProcess() {
  static Blocks blocks = [] {
    Blocks made;
    char name[64];
    std::snprintf(name, sizeof name, kTableName, Product());
    void* data = nullptr;
    if (KvShareMemOpen(name, KV_DEV_TABLE_SIZE, &made.table) != KV_OK ||
        KvShareMemGetData(made.table, &data) != KV_OK)
      std::abort();
    made.records = static_cast<BlkDevSlotTag*>(data);
    std::snprintf(name, sizeof name, kKeptName, Product());
    if (KvShareMemOpenKept(name, sizeof(KeptEntry) * KV_DEV_SLOT_COUNT, &made.kept) != KV_OK ||
        KvShareMemGetData(made.kept, &data) != KV_OK)
      std::abort();
    made.entries = static_cast<KeptEntry*>(data);
    std::atexit(CloseBlocks);
    return made;
  }();
  return blocks;
}

void CloseBlocks() {
  Blocks& blocks = OtherProcess();
  KvShareMemClose(blocks.kept);
  KvShareMemClose(blocks.table);
}

BlkDevInitParamTag InitBlock() {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = Product();
  block.u4KindMask = KV_DEV_KIND_HID | KV_DEV_KIND_CCID | KV_DEV_KIND_SCSI;
  for (BlkDevIdListTag* list : {&block.stAllowHid, &block.stAllowCcid, &block.stAllowScsi}) {
    list->u4Count = 1;
    list->au4Id[0] = 0xFFFFFFFFu;
  }
  return block;
}

u32 Identity() { return kVendor << 16 | g_plugged.transport->productId; }

// The device's path as the table files it, learnt from the table itself
// once per transport.
const std::string& DevicePath() {
  static std::string paths[kTransportCount];
  std::string& path = paths[g_plugged.transport - kTransports];
  if (path.empty()) {
    Blocks& blocks = OtherProcess();
    std::memset(blocks.records, 0, KV_DEV_TABLE_SIZE);
    const BlkDevInitParamTag block = InitBlock();
    u32 removed[KV_DEV_SLOT_COUNT], added[KV_DEV_SLOT_COUNT];
    u32 removedCount = KV_DEV_SLOT_COUNT, addedCount = KV_DEV_SLOT_COUNT;
    char text[KV_DEV_PATH_SIZE] = {};
    u32 length = sizeof text;
    if (DevSlotInit(&block) != KV_OK ||
        DevSlotRefresh(removed, &removedCount, added, &addedCount) != KV_OK || addedCount != 1 ||
        DevSlotGetAttr(added[0], KV_DEV_ATTR_PATH, text, &length) != KV_OK || DevSlotFinal() != KV_OK)
      std::abort();
    path = text;
  }
  return path;
}

// One entry, of the table or of the kept block, by its fields.
struct Entry {
  u8* base;
  u32 size;
  char* path;
  BlkDevFilerTag* exchanger;
  u32* kind;
  u32* identity;
  BlkDevSlotTag* record;  // null for a kept entry
  KeptEntry* kept;        // null for a record
};

Entry EntryOf(u8 target) {
  Blocks& blocks = OtherProcess();
  const u32 index = target % KV_DEV_SLOT_COUNT;
  if (target & 0x80) {
    KeptEntry* kept = blocks.entries + index;
    return {reinterpret_cast<u8*>(kept), sizeof *kept, kept->path, &kept->exchanger,
            &kept->kind, &kept->identity, nullptr, kept};
  }
  BlkDevSlotTag* record = blocks.records + index;
  return {reinterpret_cast<u8*>(record), sizeof *record, record->path, &record->exchanger,
          &record->kind, &record->identity, record, nullptr};
}

void Mark(const Entry& entry) {
  if (entry.record)
    DevSlotFlagsSet(&entry.record->flags, KV_DEV_SLOT_DRAIN);
  else
    __atomic_store_n(&entry.kept->marked, 1u, __ATOMIC_RELEASE);
}

void Edit(Reader& in) {
  const Entry entry = EntryOf(in.Byte());
  switch (in.Byte() % 9) {
    case 0: {
      const u32 offset = in.Be16() % entry.size;
      const Bytes bytes = in.Take(in.Byte());
      const u32 room = entry.size - offset;
      const u32 n = bytes.size() < room ? static_cast<u32>(bytes.size()) : room;
      if (n) std::memcpy(entry.base + offset, bytes.data(), n);
      break;
    }
    case 1:
      std::memset(entry.path, 0, KV_DEV_PATH_SIZE);
      std::memcpy(entry.path, DevicePath().c_str(), DevicePath().size());
      break;
    case 2:
      *entry.kind = g_plugged.transport->kind;
      *entry.identity = Identity();
      break;
    case 3: *entry.exchanger = FilerOf(getpid()); break;
    case 4: *entry.exchanger = FilerOf(getppid()); break;
    case 5: {
      const u8 filer = in.Byte();
      if (entry.record)
        entry.record->filers[filer % KV_DEV_FILER_COUNT] =
            FilerOf((filer & 0x80) ? getppid() : getpid());
      else
        Mark(entry);
      break;
    }
    case 6: std::memset(entry.path, in.Byte() | 1, KV_DEV_PATH_SIZE); break;
    case 7: Mark(entry); break;
    default: std::memset(entry.base, 0, entry.size); break;
  }
}

// ---- the table as this process uses it -------------------------------------------

struct Session {
  bool started = false;
  u32 slot = 1;   // the device's slot once filed
  u32 locks = 0;  // levels of the slot's lock this thread holds
  u32 restarts = 0;
  bool envelope = false;
};

void Refresh(Session& session) {
  u32 removed[KV_DEV_SLOT_COUNT], added[KV_DEV_SLOT_COUNT];
  u32 removedCount = KV_DEV_SLOT_COUNT, addedCount = KV_DEV_SLOT_COUNT;
  if (DevSlotRefresh(removed, &removedCount, added, &addedCount) != KV_OK || addedCount == 0)
    return;
  session.slot = added[0];
  const u32 on = 1;
  if (session.envelope) (void)DevSlotSetAttr(session.slot, KV_DEV_ATTR_ENVELOPE, &on, sizeof on);
}

// Records that were empty before the start and that the start gave a kept
// device back must hold one the table could have filed.
void CheckRestored(const std::vector<bool>& empty) {
  const BlkDevSlotTag* records = OtherProcess().records;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    const BlkDevSlotTag& record = records[i];
    if (!empty[i] || (record.kind == 0 && record.path[0] == '\0')) continue;
    if (record.path[KV_DEV_PATH_SIZE - 1] != '\0' || record.path[0] == '\0') std::abort();
    bool known = false;
    for (const u32 kind : {1u, 2u, 4u, 128u, 256u}) known = known || record.kind == kind;
    if (!known) std::abort();
  }
}

void Start(Session& session) {
  std::vector<bool> empty(KV_DEV_SLOT_COUNT);
  const BlkDevSlotTag* records = OtherProcess().records;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i)
    empty[i] = !(DevSlotFlagsLoad(&records[i].flags) & KV_DEV_SLOT_PRESENT) &&
               records[i].kind == 0 && records[i].path[0] == '\0';
  const BlkDevInitParamTag block = InitBlock();
  session.started = DevSlotInit(&block) == KV_OK;
  if (!session.started) return;
  CheckRestored(empty);
  Refresh(session);
}

void Stop(Session& session) {
  while (session.locks > 0) {
    (void)DevSlotUnlock(session.slot);
    --session.locks;
  }
  if (session.started) (void)DevSlotFinal();
  session.started = false;
}

// The record as an ended process left it in the middle of its command.
void MarkLeftByEnded(u32 slot) {
  BlkDevSlotTag* record = OtherProcess().records + (slot - 1);
  record->exchanger = BlkDevFilerTag{};
  DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_DRAIN);
}

Bytes Command(u8 step) {
  if (step & 0x10) {
    Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    const u32 limit = kWaitLimitMs;
    std::memcpy(wait.data() + 4, &limit, sizeof limit);
    return wait;
  }
  if (!(step & 0x20)) return {0x80, 0x04, 0x00, 0x00, 0x00};
  Bytes command = {0x80, 0x3A, 0x00, 0x00, 0x00, kLongCommand >> 8, kLongCommand & 0xFF};
  for (u32 i = 0; i < kLongCommand; ++i) command.push_back(static_cast<u8>(i));
  return command;
}

void Exchange(Session& session, u8 step, Reader& in) {
  const u32 capacity = in.Byte() * kCapacityUnit;
  const u32 writes = in.Byte();
  const u32 halts = in.Byte();
  kvfuzz::LoadChunks(in, in.Byte());
  g_link.writeFailures = writes;
  g_link.haltFailures = halts;
  if (step & 0x08) MarkLeftByEnded(session.slot);
  static const u32 kSecureModes[] = {2, 4, 6};
  const u32 action = step & 7;
  Exact answer(capacity);
  u32 length = capacity;
  u32 rv = KV_OK;
  if (action == 3) {
    rv = DevSlotControl(session.slot, answer.data(), &length);
  } else {
    const u32 mode = action < 2 ? action : kSecureModes[(step >> 6) % 3];
    const Bytes command = Command(step);
    rv = DevSlotTransmit(session.slot, mode, command.data(), static_cast<u32>(command.size()),
                         answer.data(), &length);
  }
  if (rv == KV_OK && capacity != 0 && length > capacity) std::abort();
  g_link = kvfuzz::Link();
}

void Step(Session& session, Reader& in) {
  const u8 step = in.Byte();
  switch (step & 7) {
    case 4:
      if (session.locks > 0) {
        (void)DevSlotUnlock(session.slot);
        --session.locks;
      } else if (DevSlotLock(session.slot, 0) == KV_OK) {
        ++session.locks;
      }
      break;
    case 5: Edit(in); break;
    case 6:
      if (step & 0x08) {
        g_plugged.pending = g_plugged.present ? LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT
                                              : LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
        g_plugged.present = !g_plugged.present;
      }
      if (session.started) Refresh(session);
      break;
    case 7:
      if (++session.restarts > kMaxRestarts) break;
      Stop(session);
      Start(session);
      break;
    default:
      if (session.started) Exchange(session, step, in);
      break;
  }
}

}  // namespace

// ---- libusb's context and the plugged device's descriptors ------------------------

extern "C" {

int __wrap_libusb_init(libusb_context** context) {
  *context = reinterpret_cast<libusb_context*>(&g_context);
  return LIBUSB_SUCCESS;
}
void __wrap_libusb_exit(libusb_context*) {}
void __wrap_libusb_interrupt_event_handler(libusb_context*) {}
// A pull or plug since the manager last looked.
int __wrap_libusb_handle_events_timeout(libusb_context* context, timeval*) {
  const int event = g_plugged.pending;
  g_plugged.pending = 0;
  if (event && g_plugged.callback)
    (void)g_plugged.callback(context, Device(), static_cast<libusb_hotplug_event>(event),
                             g_plugged.callbackData);
  return LIBUSB_SUCCESS;
}

// A device plugged before the registration is reported by it.
int __wrap_libusb_hotplug_register_callback(libusb_context* context, int, int flags, int, int, int,
                                            libusb_hotplug_callback_fn callback, void* data,
                                            libusb_hotplug_callback_handle* handle) {
  if (handle) *handle = 1;
  g_plugged.callback = callback;
  g_plugged.callbackData = data;
  g_plugged.pending = 0;
  if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && g_plugged.present)
    (void)callback(context, Device(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, data);
  return LIBUSB_SUCCESS;
}
void __wrap_libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {
  g_plugged.callback = nullptr;
  g_plugged.callbackData = nullptr;
}

int __wrap_libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* descriptor) {
  std::memset(descriptor, 0, sizeof *descriptor);
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->idVendor = static_cast<uint16_t>(kVendor);
  descriptor->idProduct = g_plugged.transport->productId;
  descriptor->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

uint8_t __wrap_libusb_get_bus_number(libusb_device*) { return 1; }

int __wrap_libusb_get_port_numbers(libusb_device*, uint8_t* ports, int room) {
  if (!ports || room < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = 1;
  return 1;
}

// One interface of the transport's class with a bulk pair.
int __wrap_libusb_get_config_descriptor(libusb_device*, uint8_t index,
                                        libusb_config_descriptor** config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  static libusb_endpoint_descriptor endpoints[2];
  static libusb_interface_descriptor setting;
  static libusb_interface interface;
  static libusb_config_descriptor descriptor;
  endpoints[0] = libusb_endpoint_descriptor{};
  endpoints[0].bEndpointAddress = 0x01;
  endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
  endpoints[1] = endpoints[0];
  endpoints[1].bEndpointAddress = 0x82;
  setting = libusb_interface_descriptor{};
  setting.bInterfaceClass = g_plugged.transport->interfaceClass;
  setting.bNumEndpoints = 2;
  setting.endpoint = endpoints;
  interface = libusb_interface{&setting, 1};
  descriptor = libusb_config_descriptor{};
  descriptor.bNumInterfaces = 1;
  descriptor.interface = &interface;
  *config = &descriptor;
  return LIBUSB_SUCCESS;
}
void __wrap_libusb_free_config_descriptor(libusb_config_descriptor*) {}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  const u8 device = in.Byte();
  g_plugged.transport = &kTransports[(device & 7) % kTransportCount];
  g_plugged.present = true;
  (void)DevicePath();
  Blocks& blocks = OtherProcess();
  std::memset(blocks.records, 0, KV_DEV_TABLE_SIZE);
  std::memset(blocks.entries, 0, sizeof(KeptEntry) * KV_DEV_SLOT_COUNT);
  for (u32 edits = in.Byte() % kMaxEdits; edits > 0; --edits) Edit(in);
  Session session;
  session.envelope = (device & 8) != 0;
  Start(session);
  for (u32 steps = 0; steps < kMaxSteps && !in.Empty(); ++steps) Step(session, in);
  Stop(session);
  g_link = kvfuzz::Link();
  return 0;
}
