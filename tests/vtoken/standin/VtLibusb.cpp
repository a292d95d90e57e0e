// Stand-in for libusb 1.0 (soname libusb-1.0.so.0) over the virtual token
// daemon. Programs linked against the real libusb run on it unchanged when
// the loader finds it first (LD_LIBRARY_PATH). The bus is the daemon's,
// reached through the socket that KV_VTOKEN_SOCKET names; without it the bus
// is empty. Hot-plug follows libusb: the context's device list is brought up
// to date whenever a caller looks at it, and arrivals and removals are
// delivered only inside the event-handling calls, on the caller's thread.
#include <libusb.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "VtDescriptorParse.h"
#include "VtWire.h"

struct libusb_device {
  std::atomic<int> refs{1};
  uint64_t context = 0;  // serial of the context that listed the device
  uint32_t instance = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
  std::vector<uint8_t> ports;
  std::vector<uint8_t> descriptor;
  std::vector<std::vector<uint8_t>> configs;
};

struct libusb_device_handle {
  libusb_device* device = nullptr;
  uint32_t remote = 0;  // the daemon's handle
};

struct libusb_context {
  struct Callback {
    libusb_hotplug_callback_handle handle = 0;
    int events = 0;
    int vendor = LIBUSB_HOTPLUG_MATCH_ANY;
    int product = LIBUSB_HOTPLUG_MATCH_ANY;
    int usbClass = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn fn = nullptr;
    void* user = nullptr;
    bool gone = false;
  };
  struct Pending {
    libusb_device* device;  // holds one reference
    libusb_hotplug_event event;
  };

  std::recursive_mutex mutex;
  uint64_t serial = 0;                          // set once by NewContext
  int users = 1;                                // guarded by the default-context lock
  std::map<uint32_t, libusb_device*> devices;   // guarded by mutex; one reference each
  std::deque<Pending> pending;                  // guarded by mutex
  std::vector<Callback> callbacks;              // guarded by mutex
  libusb_hotplug_callback_handle nextCallback = 1;  // guarded by mutex
  std::atomic<bool> interrupted{false};
};

namespace {

// Never destroyed: as in libusb, nothing ends with the process's exit
// handlers, so that a transfer still running on another thread while the
// process ends finds what it uses. What the objects hold goes back when the
// last context ends, which an unload of the library's user comes after.
template <typename T>
T& Lasting() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

// One connection per process to the daemon, re-made after a fork or when the
// socket named by the environment changes, and ended with the last context.
class Link {
 public:
  // False when no daemon is configured or it does not answer in timeoutMs.
  bool Call(const vt::Writer& request, std::vector<uint8_t>* answer,
            int timeoutMs = vt::kCallTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* path = std::getenv(vt::kSocketEnv);
    if (!path || !*path) return false;
    if (fd_ >= 0 && (pid_ != getpid() || path_ != path)) Disconnect();
    if (fd_ < 0) {
      fd_ = vt::ConnectSocket(path);
      if (fd_ < 0) return false;
      pid_ = getpid();
      path_ = path;
    }
    if (vt::Call(fd_, request, answer, timeoutMs)) return true;
    Disconnect();
    return false;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    Disconnect();
    std::string().swap(path_);
  }
  // In a forked child: a call of another thread may have held the mutex at
  // the fork (a transfer lasts as long as the device holds it, which the
  // fork does not wait for). The mutex is made anew and the parent's
  // connection forgotten: the child's copy of the descriptor is closed and
  // the path emptied (it keeps its buffer, which the child owns).
  void ForgetInChild() {
    new (&mutex_) std::mutex;
    Disconnect();
    pid_ = 0;
    path_.clear();
  }

 private:
  void Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::mutex mutex_;
  int fd_ = -1;      // guarded by mutex_
  pid_t pid_ = 0;    // guarded by mutex_
  std::string path_;  // guarded by mutex_
};

Link& TheLink() { return Lasting<Link>(); }

// A device request: the daemon's status, or NO_DEVICE when the daemon is gone.
int DeviceCall(const vt::Writer& request, std::vector<uint8_t>* answer,
               int timeoutMs = vt::kCallTimeoutMs) {
  if (!TheLink().Call(request, answer, timeoutMs)) return LIBUSB_ERROR_NO_DEVICE;
  vt::Reader in(*answer);
  const int status = in.I32();
  return in.ok() ? status : LIBUSB_ERROR_IO;
}

// A transfer may last as long as its own time-out, as on a real bus (a
// device may hold it that long, as a mass-storage token does while it works
// on a command); the daemon's bound comes on top. Time-out 0 (none) keeps
// the bound alone: nothing waits for ever on the daemon.
int TransferCallTimeoutMs(unsigned int timeout) {
  constexpr unsigned int kLongestMs = 24u * 3600u * 1000u;
  return vt::kCallTimeoutMs + static_cast<int>(std::min(timeout, kLongestMs));
}

std::mutex& DefaultMutex() {
  static std::mutex mutex;
  return mutex;
}
libusb_context* defaultContext = nullptr;  // guarded by DefaultMutex()

// Contexts that libusb_exit has not ended yet, by serial (an address may be
// reused by a later context).
std::mutex& LiveMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<uint64_t, libusb_context*>& LiveContexts() {
  return Lasting<std::map<uint64_t, libusb_context*>>();
}
std::atomic<uint64_t> nextContextSerial{1};

libusb_context* NewContext() {
  auto* ctx = new libusb_context;
  ctx->serial = nextContextSerial.fetch_add(1);
  std::lock_guard<std::mutex> lock(LiveMutex());
  LiveContexts().emplace(ctx->serial, ctx);
  return ctx;
}

void EndContext(libusb_context* ctx) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveContexts().erase(ctx->serial);
    last = LiveContexts().empty();
  }
  delete ctx;
  if (last) TheLink().End();
}

// Real libusb reaches a device's context when the device is opened, used or
// destroyed; after libusb_exit that context is freed memory. The stand-in
// stops such a caller here, where libusb would read freed memory.
void RequireLiveContext(const libusb_device* device, const char* call) {
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    if (LiveContexts().count(device->context)) return;
  }
  std::fprintf(stderr, "libusb stand-in: %s on a device whose context libusb_exit ended\n", call);
  std::abort();
}

// Fork: the default-context and live-context locks are held for short work
// and taken across the fork, so that the child's lists are whole; the child
// gives them back as the parent does. A context's own lock is held while the hot-plug callbacks run, which take
// the caller's locks (libusb's locks lie below its callers'): it is made
// anew in the child. Everything the steps touch is built at load, never
// lazily inside a step.
void ForkPrepare() {
  DefaultMutex().lock();
  LiveMutex().lock();
}

void ForkParent() {
  LiveMutex().unlock();
  DefaultMutex().unlock();
}

void ForkChild() {
  ForkParent();
  for (auto& [serial, ctx] : LiveContexts()) new (&ctx->mutex) std::recursive_mutex;
  TheLink().ForgetInChild();
}

__attribute__((constructor)) void BuildAtLoad() {
  (void)DefaultMutex();
  (void)LiveMutex();
  (void)LiveContexts();
  (void)TheLink();
  pthread_atfork(ForkPrepare, ForkParent, ForkChild);
}

libusb_context* Resolve(libusb_context* ctx) {
  if (ctx) return ctx;
  std::lock_guard<std::mutex> lock(DefaultMutex());
  return defaultContext;
}

void Unref(libusb_device* device) {
  if (!device || device->refs.fetch_sub(1) != 1) return;
  RequireLiveContext(device, "the last libusb_unref_device");
  delete device;
}

struct Listed {
  uint32_t instance;
  libusb_device* fresh;  // built from the listing; null when malformed
};

// The daemon's bus as new device records (one reference each).
std::vector<Listed> FetchBus(const libusb_context* ctx) {
  std::vector<Listed> listed;
  vt::Writer request;
  request.U8(static_cast<uint8_t>(vt::Op::kList));
  std::vector<uint8_t> answer;
  if (!TheLink().Call(request, &answer)) return listed;
  vt::Reader in(answer);
  if (in.I32() != 0) return listed;
  const uint32_t count = in.U32();
  for (uint32_t i = 0; in.ok() && i < count && i < 256; ++i) {
    auto* device = new libusb_device;
    device->context = ctx->serial;
    device->instance = in.U32();
    device->bus = in.U8();
    device->address = in.U8();
    device->ports = in.Bytes(7);
    device->descriptor = in.Bytes(18);
    const uint32_t configs = in.U32();
    for (uint32_t c = 0; in.ok() && c < configs && c < 8; ++c) device->configs.push_back(in.Bytes());
    libusb_device_descriptor check{};
    if (!in.ok() || !vt::ParseDeviceDescriptor(device->descriptor, &check)) {
      delete device;
      break;
    }
    listed.push_back({device->instance, device});
  }
  return listed;
}

// Brings the context's list up to date with the bus; with queue set the
// changes wait as hot-plug events for the next event handling.
void Sync(libusb_context* ctx, bool queue) {
  std::vector<Listed> listed = FetchBus(ctx);
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  for (auto it = ctx->devices.begin(); it != ctx->devices.end();) {
    bool present = false;
    for (const auto& l : listed) present = present || l.instance == it->first;
    if (present) {
      ++it;
      continue;
    }
    if (queue) {
      ctx->pending.push_back({it->second, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
    } else {
      Unref(it->second);
    }
    it = ctx->devices.erase(it);
  }
  for (auto& l : listed) {
    if (ctx->devices.count(l.instance)) {
      Unref(l.fresh);
      continue;
    }
    ctx->devices[l.instance] = l.fresh;
    if (queue) {
      l.fresh->refs.fetch_add(1);
      ctx->pending.push_back({l.fresh, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    }
  }
}

bool Matches(const libusb_context::Callback& cb, libusb_device* device, libusb_hotplug_event event) {
  libusb_device_descriptor d{};
  vt::ParseDeviceDescriptor(device->descriptor, &d);
  return !cb.gone && (cb.events & event) &&
         (cb.vendor == LIBUSB_HOTPLUG_MATCH_ANY || cb.vendor == d.idVendor) &&
         (cb.product == LIBUSB_HOTPLUG_MATCH_ANY || cb.product == d.idProduct) &&
         (cb.usbClass == LIBUSB_HOTPLUG_MATCH_ANY || cb.usbClass == d.bDeviceClass);
}

// Runs the callbacks of one event; a callback that returns 1 is removed.
void Notify(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event) {
  for (std::size_t i = 0; i < ctx->callbacks.size(); ++i) {
    if (!Matches(ctx->callbacks[i], device, event)) continue;
    const auto cb = ctx->callbacks[i];
    if (cb.fn(ctx, device, event, cb.user) == 1) ctx->callbacks[i].gone = true;
  }
}

void Compact(libusb_context* ctx) {
  auto& cbs = ctx->callbacks;
  for (auto it = cbs.begin(); it != cbs.end();) it = it->gone ? cbs.erase(it) : std::next(it);
}

// Delivers the queued hot-plug events; the number delivered.
int Deliver(libusb_context* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  int delivered = 0;
  while (!ctx->pending.empty()) {
    const auto event = ctx->pending.front();
    ctx->pending.pop_front();
    Notify(ctx, event.device, event.event);
    Unref(event.device);
    ++delivered;
  }
  Compact(ctx);
  return delivered;
}

void DropAll(libusb_context* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  for (auto& p : ctx->pending) Unref(p.device);
  ctx->pending.clear();
  for (auto& [instance, device] : ctx->devices) Unref(device);
  ctx->devices.clear();
  ctx->callbacks.clear();
}

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

vt::Writer HandleRequest(vt::Op op, libusb_device_handle* handle) {
  RequireLiveContext(handle->device, "a call on a device handle");
  vt::Writer request;
  request.U8(static_cast<uint8_t>(op)).U32(handle->remote);
  return request;
}

int InterfaceCall(vt::Op op, libusb_device_handle* handle, int interface) {
  if (!handle || interface < 0 || interface > 255) return LIBUSB_ERROR_INVALID_PARAM;
  vt::Writer request = HandleRequest(op, handle);
  request.U8(static_cast<uint8_t>(interface));
  std::vector<uint8_t> answer;
  return DeviceCall(request, &answer);
}

int DataTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                 int length, int* transferred, unsigned int timeout) {
  if (transferred) *transferred = 0;
  if (!handle || length < 0 || (!data && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  vt::Writer request = HandleRequest(vt::Op::kTransfer, handle);
  request.U8(endpoint).U32(static_cast<uint32_t>(length)).U32(timeout);
  request.Bytes(in ? nullptr : data, in ? 0 : static_cast<std::size_t>(length));
  std::vector<uint8_t> answer;
  const int status = DeviceCall(request, &answer, TransferCallTimeoutMs(timeout));
  vt::Reader reader(answer);
  reader.I32();
  const uint32_t moved = reader.U32();
  const std::vector<uint8_t> bytes = reader.Bytes();
  if (!reader.ok()) return status < 0 ? status : LIBUSB_ERROR_IO;
  if (in) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(length));
    if (n) std::memcpy(data, bytes.data(), n);
    if (transferred) *transferred = static_cast<int>(n);
  } else if (transferred) {
    *transferred = static_cast<int>(std::min<uint32_t>(moved, static_cast<uint32_t>(length)));
  }
  return status;
}

}  // namespace

extern "C" {

// Lets a test see that it runs on the stand-in rather than on the real libusb.
int kv_vtoken_standin(void) { return 1; }

int libusb_init(libusb_context** ctx) {
  if (!ctx) {
    std::lock_guard<std::mutex> lock(DefaultMutex());
    if (defaultContext) {
      ++defaultContext->users;
      return LIBUSB_SUCCESS;
    }
    defaultContext = NewContext();
    Sync(defaultContext, false);
    return LIBUSB_SUCCESS;
  }
  *ctx = NewContext();
  Sync(*ctx, false);
  return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx) {
  if (!ctx) {
    std::lock_guard<std::mutex> lock(DefaultMutex());
    if (!defaultContext || --defaultContext->users > 0) return;
    ctx = defaultContext;
    defaultContext = nullptr;
  }
  DropAll(ctx);
  EndContext(ctx);
}

int libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG;
}

const struct libusb_version* libusb_get_version(void) {
  static const libusb_version version = {1, 0, 26, 0, "", "virtual token bench"};
  return &version;
}

const char* libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                     int product_id, int dev_class,
                                     libusb_hotplug_callback_fn cb_fn, void* user_data,
                                     libusb_hotplug_callback_handle* callback_handle) {
  ctx = Resolve(ctx);
  const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
  if (!ctx || !cb_fn || events == 0 || (events & ~known) || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) ||
      vendor_id < -1 || vendor_id > 0xFFFF || product_id < -1 || product_id > 0xFFFF ||
      dev_class < -1 || dev_class > 0xFF)
    return LIBUSB_ERROR_INVALID_PARAM;
  Sync(ctx, true);
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  libusb_context::Callback cb;
  cb.handle = ctx->nextCallback++;
  cb.events = events;
  cb.vendor = vendor_id;
  cb.product = product_id;
  cb.usbClass = dev_class;
  cb.fn = cb_fn;
  cb.user = user_data;
  ctx->callbacks.push_back(cb);
  if (callback_handle) *callback_handle = cb.handle;
  if (flags & LIBUSB_HOTPLUG_ENUMERATE) {
    // Devices attached now are reported at once; their references are
    // taken first so that a callback may change the list.
    std::vector<libusb_device*> present;
    for (auto& [instance, device] : ctx->devices) {
      device->refs.fetch_add(1);
      present.push_back(device);
    }
    auto mine = [ctx, &cb]() -> libusb_context::Callback* {
      for (auto& c : ctx->callbacks)
        if (c.handle == cb.handle) return &c;
      return nullptr;
    };
    for (libusb_device* device : present) {
      libusb_context::Callback* c = mine();
      if (c && Matches(*c, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) &&
          cb.fn(ctx, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, cb.user) == 1 && (c = mine()))
        c->gone = true;
      Unref(device);
    }
    Compact(ctx);
  }
  return LIBUSB_SUCCESS;
}

void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle) {
  ctx = Resolve(ctx);
  if (!ctx) return;
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  for (auto& cb : ctx->callbacks)
    if (cb.handle == handle) cb.gone = true;
}

void* libusb_hotplug_get_user_data(libusb_context* ctx, libusb_hotplug_callback_handle handle) {
  ctx = Resolve(ctx);
  if (!ctx) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  for (auto& cb : ctx->callbacks)
    if (cb.handle == handle && !cb.gone) return cb.user;
  return nullptr;
}

void libusb_interrupt_event_handler(libusb_context* ctx) {
  ctx = Resolve(ctx);
  if (ctx) ctx->interrupted = true;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
  ctx = Resolve(ctx);
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  if (ctx->interrupted.exchange(false)) return LIBUSB_SUCCESS;
  const long long waitMs = tv ? static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000 : 60000;
  const long long deadline = NowMs() + waitMs;
  for (;;) {
    Sync(ctx, true);
    if (Deliver(ctx) > 0 || (completed && *completed) || NowMs() >= deadline) return LIBUSB_SUCCESS;
    if (ctx->interrupted.exchange(false)) return LIBUSB_SUCCESS;
    // A waiting caller polls the bus every 10 ms up to its time-out.
    timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int libusb_handle_events(libusb_context* ctx) {
  timeval tv{60, 0};
  return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  timeval tv{60, 0};
  return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  ctx = Resolve(ctx);
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  Sync(ctx, true);
  std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
  auto** out = static_cast<libusb_device**>(std::calloc(ctx->devices.size() + 1, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  std::size_t n = 0;
  for (auto& [instance, device] : ctx->devices) {
    device->refs.fetch_add(1);
    out[n++] = device;
  }
  *list = out;
  return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device** d = list; *d; ++d) Unref(*d);
  std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev) {
  if (dev) dev->refs.fetch_add(1);
  return dev;
}

void libusb_unref_device(libusb_device* dev) { Unref(dev); }

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  return vt::ParseDeviceDescriptor(dev->descriptor, desc) ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  if (config_index >= dev->configs.size()) return LIBUSB_ERROR_NOT_FOUND;
  *config = vt::ParseConfigDescriptor(dev->configs[config_index]);
  return *config ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  vt::FreeConfigDescriptor(config);
}

uint8_t libusb_get_bus_number(libusb_device* dev) { return dev ? dev->bus : 0; }

uint8_t libusb_get_device_address(libusb_device* dev) { return dev ? dev->address : 0; }

uint8_t libusb_get_port_number(libusb_device* dev) {
  return dev && !dev->ports.empty() ? dev->ports.back() : 0;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  if (!dev || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->ports.size() > static_cast<std::size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
  if (!dev->ports.empty()) std::memcpy(port_numbers, dev->ports.data(), dev->ports.size());
  return static_cast<int>(dev->ports.size());
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  if (!dev || !dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  RequireLiveContext(dev, "libusb_open");
  vt::Writer request;
  request.U8(static_cast<uint8_t>(vt::Op::kOpen)).U32(dev->instance);
  std::vector<uint8_t> answer;
  const int status = DeviceCall(request, &answer);
  if (status != LIBUSB_SUCCESS) return status;
  vt::Reader in(answer);
  in.I32();
  auto* handle = new libusb_device_handle;
  handle->remote = in.U32();
  handle->device = libusb_ref_device(dev);
  *dev_handle = handle;
  return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* dev_handle) {
  if (!dev_handle) return;
  RequireLiveContext(dev_handle->device, "libusb_close");
  std::vector<uint8_t> answer;
  DeviceCall(HandleRequest(vt::Op::kClose, dev_handle), &answer);
  Unref(dev_handle->device);
  delete dev_handle;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
  return dev_handle ? dev_handle->device : nullptr;
}

int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
  return InterfaceCall(vt::Op::kKernelDriverActive, dev_handle, interface_number);
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
  return InterfaceCall(vt::Op::kDetachKernelDriver, dev_handle, interface_number);
}

int libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
  return InterfaceCall(vt::Op::kAttachKernelDriver, dev_handle, interface_number);
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  return InterfaceCall(vt::Op::kClaimInterface, dev_handle, interface_number);
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  return InterfaceCall(vt::Op::kReleaseInterface, dev_handle, interface_number);
}

int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                            uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            unsigned char* data, uint16_t wLength, unsigned int timeout) {
  if (!dev_handle || (!data && wLength > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  vt::Writer request = HandleRequest(vt::Op::kControl, dev_handle);
  request.U8(request_type).U8(bRequest).U16(wValue).U16(wIndex).U16(wLength).U32(timeout);
  request.Bytes(in ? nullptr : data, in ? 0 : wLength);
  std::vector<uint8_t> answer;
  const int status = DeviceCall(request, &answer, TransferCallTimeoutMs(timeout));
  vt::Reader reader(answer);
  reader.I32();
  const std::vector<uint8_t> bytes = reader.Bytes(0xFFFF);
  if (!reader.ok()) return status < 0 ? status : LIBUSB_ERROR_IO;
  if (in && status > 0) {
    const std::size_t n = std::min<std::size_t>({bytes.size(), static_cast<std::size_t>(wLength), static_cast<std::size_t>(status)});
    if (n) std::memcpy(data, bytes.data(), n);
    return static_cast<int>(n);
  }
  return status;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length, unsigned int timeout) {
  return DataTransfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

int libusb_interrupt_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                              unsigned char* data, int length, int* actual_length,
                              unsigned int timeout) {
  return DataTransfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

int libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
  if (!dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  vt::Writer request = HandleRequest(vt::Op::kClearHalt, dev_handle);
  request.U8(endpoint);
  std::vector<uint8_t> answer;
  return DeviceCall(request, &answer);
}

}  // extern "C"
