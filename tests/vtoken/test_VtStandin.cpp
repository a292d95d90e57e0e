// The libusb stand-in as a libusb caller sees it: this program links the
// real libusb and runs on the stand-in, whose bus is the daemon's.
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "VtBench.h"

namespace vt {
namespace {

// Drives libusb against a bus of emulated tokens and checks what a caller gets back: hotplug
// events, descriptors, transfers and error codes. Most tests plug a device through bench_, call
// Register() so that Record fills seen_, and use OpenFirst() when they need a handle. A plug or
// unplug after registration reaches seen_ only through Pump(). The last three tests leave libusb
// aside: two write request frames on a socket of their own, and one forks a process to watch how
// long a daemon lives.
struct Seen {
  int arrived = 0;
  int left = 0;
  std::vector<libusb_device*> devices;  // arrivals, with a reference each
  std::thread::id thread;
};

int LIBUSB_CALL Record(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                       void* user) {
  auto* seen = static_cast<Seen*>(user);
  // Lets a test check that the callback ran on the thread that handles events.
  seen->thread = std::this_thread::get_id();
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    ++seen->arrived;
    // The list outlives the callback, so it needs its own reference; TearDown gives it back.
    seen->devices.push_back(libusb_ref_device(device));
  } else {
    ++seen->left;
  }
  // A nonzero return would deregister the callback, and later events would be lost.
  return 0;
}

class StandinTest : public BenchTest {
 protected:
  // Device references and the handle belong to the context, so they go before libusb_exit. The
  // null checks cover tests that never opened a device or started libusb.
  void TearDown() override {
    for (libusb_device* d : seen_.devices) libusb_unref_device(d);
    if (handle_) libusb_close(handle_);
    if (ctx_) libusb_exit(ctx_);
    BenchTest::TearDown();
  }
  // Starts libusb and registers for both events, present devices reported.
  void Register() {
    // A test may have started the context itself, to plug a device between the start and the
    // registration.
    if (!ctx_) {
      ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    // With the enumerate flag Record runs for devices already present before this call returns, so
    // seen_ is filled without a Pump().
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, Record, &seen_, &callback_),
              0);
  }
  // The zero timeout handles what is already pending and returns at once.
  void Pump() {
    timeval zero{0, 0};
    ASSERT_EQ(libusb_handle_events_timeout(ctx_, &zero), 0);
  }
  // Opens the first device that arrived.
  void OpenFirst() {
    ASSERT_FALSE(seen_.devices.empty());
    ASSERT_EQ(libusb_open(seen_.devices[0], &handle_), 0);
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  libusb_hotplug_callback_handle callback_ = 0;
  Seen seen_;
};

TEST(StandinNoDaemon, EmptyBus) {
  ASSERT_TRUE(Bench::StandinLoaded());
  // Cleared before libusb_init, so the context starts with no socket named. That must look like an
  // empty bus, not like an error: each call below still succeeds.
  unsetenv(kSocketEnv);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  // The result is a device count, not a status. An empty list is still allocated and has to be
  // freed.
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
  libusb_free_device_list(list, 1);
  Seen seen;
  libusb_hotplug_callback_handle handle = 0;
  EXPECT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                             LIBUSB_HOTPLUG_ENUMERATE, -1, -1, -1, Record, &seen,
                                             &handle),
            0);
  timeval zero{0, 0};
  EXPECT_EQ(libusb_handle_events_timeout(ctx, &zero), 0);
  EXPECT_EQ(seen.arrived, 0);
  libusb_exit(ctx);
}

TEST_F(StandinTest, PresentDevicesAtRegistrationLaterOnesOnlyInsideEventHandling) {
  ASSERT_NE(bench_.Plug(HidToken(1, {2})), 0u);
  Register();
  EXPECT_EQ(seen_.arrived, 1);

  const uint32_t later = bench_.Plug(CcidToken(1, {3}));
  ASSERT_NE(later, 0u);
  EXPECT_EQ(seen_.arrived, 1);  // not before the caller handles events
  // Registration has already stored this same thread, so the field is reset; the check below then
  // passes only if Pump() itself ran Record.
  seen_.thread = std::thread::id();
  Pump();
  EXPECT_EQ(seen_.arrived, 2);
  EXPECT_EQ(seen_.thread, std::this_thread::get_id());

  ASSERT_EQ(bench_.Unplug(later), 0);
  EXPECT_EQ(seen_.left, 0);
  Pump();
  EXPECT_EQ(seen_.left, 1);
}

// As libusb documents: a device that arrives between the start of the
// context and the registration is reported twice, at registration and again
// by the next event handling.
TEST_F(StandinTest, ArrivalBeforeRegistrationIsReportedTwice) {
  // The context starts before the plug, and Register() keeps it. Enumeration gives the first
  // report, the arrival still pending in the context gives the second.
  ASSERT_EQ(libusb_init(&ctx_), 0);
  ASSERT_NE(bench_.Plug(HidToken(1, {2})), 0u);
  Register();
  EXPECT_EQ(seen_.arrived, 1);
  Pump();
  EXPECT_EQ(seen_.arrived, 2);
  EXPECT_EQ(seen_.devices[0], seen_.devices[1]);
}

TEST_F(StandinTest, ReplugAtTheSamePortIsANewDeviceAtTheSamePlace) {
  // Bus number first, then the port path: bus 4, port 1, then port 3 behind it. Plug answers 0
  // when it refuses a device.
  const uint32_t id = bench_.Plug(HidToken(4, {1, 3}));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(bench_.Plug(HidToken(4, {1, 3})), 0u);  // port in use
  Register();
  // Both changes happen before one Pump(), which has to deliver both: one departure, and one
  // arrival on top of the enumerated one.
  ASSERT_EQ(bench_.Unplug(id), 0);
  ASSERT_EQ(bench_.Replug(id), 0);
  Pump();
  EXPECT_EQ(seen_.left, 1);
  ASSERT_EQ(seen_.arrived, 2);
  // Comparing pointers is meaningful because seen_ still holds a reference to the first device;
  // its memory cannot have been reused for the second.
  EXPECT_NE(seen_.devices[0], seen_.devices[1]);
  for (libusb_device* d : seen_.devices) {
    uint8_t ports[8];
    // The result is the length of the port path, 2 for {1, 3}.
    ASSERT_EQ(libusb_get_port_numbers(d, ports, sizeof ports), 2);
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(ports[1], 3);
    EXPECT_EQ(libusb_get_bus_number(d), 4);
  }
}

TEST_F(StandinTest, DescriptorsOfTheThreeKinds) {
  ASSERT_NE(bench_.Plug(HidToken(1, {1})), 0u);
  ASSERT_NE(bench_.Plug(CcidToken(1, {2}, 0x1234, 0x5678)), 0u);
  ASSERT_NE(bench_.Plug(MassStorageToken(1, {3})), 0u);
  Register();
  ASSERT_EQ(seen_.arrived, 3);
  struct Expect {
    uint16_t vendor, product;
    uint8_t cls;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
    int extra;
  };
  // Rows follow the order of the plugs, as the enumeration is expected to. Bit 0x80 of an address
  // marks an IN endpoint; attributes 2 is bulk and 3 is interrupt. The last number is the length
  // of the class-specific descriptors that libusb passes on unparsed.
  const Expect expected[] = {
      {0x4B56, 0xC101, 3, {{0x81, 3}}, 9},
      {0x1234, 0x5678, 11, {{0x01, 2}, {0x82, 2}, {0x83, 3}}, 54},
      {0x4B56, 0xC101, 8, {{0x81, 2}, {0x02, 2}}, 0},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(seen_.devices[i], &d), 0);
    EXPECT_EQ(d.idVendor, expected[i].vendor);
    EXPECT_EQ(d.idProduct, expected[i].product);
    EXPECT_EQ(d.bNumConfigurations, 1);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(seen_.devices[i], 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, expected[i].cls);
    EXPECT_EQ(alt.extra_length, expected[i].extra);
    // Fatal on a mismatch, because the loop indexes both endpoint lists by the expected count.
    ASSERT_EQ(alt.bNumEndpoints, expected[i].endpoints.size());
    for (std::size_t e = 0; e < expected[i].endpoints.size(); ++e) {
      EXPECT_EQ(alt.endpoint[e].bEndpointAddress, expected[i].endpoints[e].first);
      EXPECT_EQ(alt.endpoint[e].bmAttributes, expected[i].endpoints[e].second);
    }
    libusb_free_config_descriptor(config);
    // Index 1 is one past the only configuration.
    EXPECT_EQ(libusb_get_config_descriptor(seen_.devices[i], 1, &config), LIBUSB_ERROR_NOT_FOUND);
  }
}

TEST_F(StandinTest, KernelDriverHoldsTheInterfaceUntilDetached) {
  const uint32_t id = bench_.Plug(HidToken(1, {1}));
  ASSERT_EQ(bench_.InjectFault(id, Fault::kKernelDriver, 0), 0);
  Register();
  OpenFirst();
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(handle_, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
  // No interface has number 7, which is a different error from one that is held.
  EXPECT_EQ(libusb_claim_interface(handle_, 7), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(bench_.Counters(id).detaches[0], 1u);
}

TEST_F(StandinTest, OpenFailuresStallsTimeOutsAndZeroLengthTransfers) {
  const uint32_t id = bench_.Plug(MassStorageToken(1, {1}));
  Register();
  // The last argument is the number of opens that fail: the two below are refused, and the third,
  // in OpenFirst(), succeeds.
  ASSERT_EQ(bench_.InjectFault(id, Fault::kOpenFailures, kAnyEndpoint, 2), 0);
  EXPECT_EQ(libusb_open(seen_.devices[0], &handle_), LIBUSB_ERROR_ACCESS);
  EXPECT_EQ(libusb_open(seen_.devices[0], &handle_), LIBUSB_ERROR_ACCESS);
  OpenFirst();
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);

  unsigned char data[16] = {1, 2, 3, 4};
  int moved = -1;
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x02, data, 4, &moved, 1000), 0);
  EXPECT_EQ(moved, 4);
  unsigned char back[16] = {};
  // The device returns what was written to 0x02. Asking for 16 bytes when 4 are queued is a short
  // read and still a success.
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &moved, 1000), 0);
  ASSERT_EQ(moved, 4);
  EXPECT_EQ(back[3], 4);

  // A stall persists: both reads fail until clear_halt. The read after that times out because the
  // 4 bytes were already taken.
  ASSERT_EQ(bench_.InjectFault(id, Fault::kStall, 0x81), 0);
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &moved, 1000), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &moved, 1000), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle_, 0x81), 0);
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &moved, 1000),
            LIBUSB_ERROR_TIMEOUT);  // nothing queued: the device NAKs

  ASSERT_EQ(bench_.InjectFault(id, Fault::kTimeout, 0x02), 0);
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x02, data, 4, &moved, 1000), LIBUSB_ERROR_TIMEOUT);
  ASSERT_EQ(bench_.InjectFault(id, Fault::kZeroLength), 0);
  // Status 0 with nothing moved: the status alone does not tell a caller that its data went out.
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x02, data, 4, &moved, 1000), 0);
  EXPECT_EQ(moved, 0);

  const VtCounters counters = bench_.Counters(id);
  // Failed tries count as opens too: 2 refused and 1 granted make 3.
  EXPECT_EQ(counters.opens, 3u);
  EXPECT_EQ(counters.openFailures, 2u);
  EXPECT_EQ(counters.clearHalts.at(0x81), 1u);
}

TEST_F(StandinTest, DeviceVanishingMidTransfer) {
  const uint32_t id = bench_.Plug(HidToken(1, {1}));
  Register();
  OpenFirst();
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  unsigned char report[8] = {1, 0x55};
  // A HID SET_REPORT to interface 0: 0x0301 is feature report 1, whose number is also the first
  // data byte. Success returns the byte count, here 8.
  EXPECT_EQ(libusb_control_transfer(handle_, 0x21, 9, 0x0301, 0, report, sizeof report, 1000), 8);
  ASSERT_EQ(bench_.InjectFault(id, Fault::kVanish), 0);
  EXPECT_EQ(libusb_control_transfer(handle_, 0x21, 9, 0x0301, 0, report, sizeof report, 1000),
            LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE);
  // Calls on the handle fail at once, but the departure is reported only when events are handled.
  Pump();
  EXPECT_EQ(seen_.left, 1);
}

// As with real libusb, the interface records of a configuration group the
// consecutive interface descriptors of one number as alternate settings.
TEST_F(StandinTest, AlternateSettingsGroupByInterfaceNumber) {
  // Three descriptors numbered 0, 0 and 1 must give two interfaces, the first with two settings.
  // Endpoint 0x82 tells the second setting from the first.
  DeviceSpec spec = HidToken(1, {1});
  InterfaceSpec second = HidInterface(0);
  second.endpoints[0].address = 0x82;
  spec.configs[0].interfaces.push_back(second);
  spec.configs[0].interfaces.push_back(HidInterface(1));
  ASSERT_NE(bench_.Plug(spec), 0u);
  Register();
  ASSERT_EQ(seen_.arrived, 1);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(seen_.devices[0], 0, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  ASSERT_EQ(config->interface[0].num_altsetting, 2);
  EXPECT_EQ(config->interface[0].altsetting[1].endpoint[0].bEndpointAddress, 0x82);
  EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceNumber, 1);
  libusb_free_config_descriptor(config);
}

// Real libusb frees a context's memory in libusb_exit and reads it again
// when a device of that context is destroyed or opened later: the stand-in
// stops such a caller.
TEST_F(StandinTest, ADeviceOutlivingItsContextIsCaught) {
  ASSERT_NE(bench_.Plug(HidToken(1, {1})), 0u);
  // The block runs in a child process, so the fixture's own context stays unused. Neither _exit
  // can pass for the expected stop: the message must name libusb_exit.
  EXPECT_DEATH(
      {
        libusb_context* ctx = nullptr;
        libusb_device** list = nullptr;
        if (libusb_init(&ctx) != 0 || libusb_get_device_list(ctx, &list) != 1) _exit(1);
        libusb_device* kept = libusb_ref_device(list[0]);
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
        libusb_unref_device(kept);
        _exit(0);
      },
      "libusb_exit");
}

// Requests written by hand on a connection of the test's own.
class RawClient {
 public:
  explicit RawClient(const std::string& socket) : fd_(ConnectSocket(socket)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The status of the answer, and the answer in *answer; LIBUSB_ERROR_IO
  // when none comes.
  int Call(const Writer& request, std::vector<uint8_t>* answer) {
    // Qualified because the member of the same name hides the free function.
    if (!vt::Call(fd_, request, answer, 10000)) return LIBUSB_ERROR_IO;
    Reader in(*answer);
    const int status = in.I32();
    // An answer too short to hold a status counts as no answer.
    return in.ok() ? status : LIBUSB_ERROR_IO;
  }
  // Opens the first device of the bus; its handle, 0 on failure.
  uint32_t OpenFirst() {
    std::vector<uint8_t> answer;
    if (Call(Writer().U8(static_cast<uint8_t>(Op::kList)), &answer) != 0) return 0;
    Reader list(answer);
    // Skips the status, which Call has already checked; the device count follows, then the first
    // device's instance number.
    list.I32();
    if (list.U32() == 0) return 0;
    const uint32_t instance = list.U32();
    if (Call(Writer().U8(static_cast<uint8_t>(Op::kOpen)).U32(instance), &answer) != 0) return 0;
    Reader opened(answer);
    opened.I32();
    return opened.U32();
  }

 private:
  // Owned by the object and closed in its destructor; negative when the connection failed.
  int fd_;
};

TEST_F(StandinTest, CutOffRequestsAreRefusedAndDoNothing) {
  const uint32_t id = bench_.Plug(HidToken(1, {1}));
  RawClient client(bench_.socketPath());
  ASSERT_TRUE(client.ok());
  const uint32_t handle = client.OpenFirst();
  ASSERT_NE(handle, 0u);
  std::vector<uint8_t> answer;
  for (const Op op : {Op::kClaimInterface, Op::kDetachKernelDriver, Op::kClearHalt}) {
    SCOPED_TRACE(static_cast<int>(op));
    // Each request stops after the handle, one byte short: the claim at the end of the test adds
    // that byte and succeeds.
    EXPECT_EQ(client.Call(Writer().U8(static_cast<uint8_t>(op)).U32(handle), &answer),
              LIBUSB_ERROR_INVALID_PARAM);
  }
  EXPECT_EQ(client.Call(Writer().U8(static_cast<uint8_t>(Op::kTransfer)).U32(handle).U8(0x81), &answer),
            LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(client.Call(Writer().U8(static_cast<uint8_t>(Op::kInjectFault)).U32(id), &answer),
            LIBUSB_ERROR_INVALID_PARAM);
  // An empty request lacks even the operation byte.
  EXPECT_EQ(client.Call(Writer(), &answer), LIBUSB_ERROR_INVALID_PARAM);
  const VtCounters counters = bench_.Counters(id);
  // The refusals must come before any effect, so the daemon's counters are still untouched.
  EXPECT_EQ(counters.claims, 0u);
  EXPECT_TRUE(counters.clearHalts.empty());
  // The connection still serves whole requests.
  EXPECT_EQ(client.Call(Writer().U8(static_cast<uint8_t>(Op::kClaimInterface)).U32(handle).U8(0), &answer), 0);
}

TEST_F(StandinTest, AClientThatNeverReadsIsDropped) {
  ASSERT_NE(bench_.Plug(MassStorageToken(1, {1})), 0u);
  RawClient greedy(bench_.socketPath());
  ASSERT_TRUE(greedy.ok());
  // Far more answers (about 85 bytes each) than the daemon keeps for one
  // client; the sending stops when the daemon has closed the connection.
  const std::vector<uint8_t> list = Writer().U8(static_cast<uint8_t>(Op::kList)).data();
  bool sent = true;
  // Nothing is read here, so answers pile up: 65536 of them would be about 5.5 MB. The bound ends
  // the loop even if the daemon never closes.
  for (int i = 0; sent && i < 65536; ++i) sent = SendFrame(greedy.fd(), list, 10000);
  // The daemon ends the connection: what it sent drains, then the end.
  char chunk[65536];
  ssize_t got = 1;
  while (got > 0) {
    pollfd pfd{greedy.fd(), POLLIN, 0};
    // The time limit turns a connection that stays open into a failure instead of a hang.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the connection stays open";
    got = recv(greedy.fd(), chunk, sizeof chunk, 0);
  }
  // Others are served as before.
  RawClient other(bench_.socketPath());
  EXPECT_NE(other.OpenFirst(), 0u);
}

// The daemon of a test process that dies ends with it.
TEST(StandinDaemon, EndsWhenItsParentDies) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // Started in the child, so that the child and not the test program is the daemon's parent.
    Bench bench;
    std::string error;
    pid_t daemon = bench.Start(&error) ? bench.daemonPid() : -1;
    if (write(pipeFds[1], &daemon, sizeof daemon) != sizeof daemon) _exit(1);
    // Keeps the child alive until SIGKILL, which runs no destructors: nothing in the child can
    // stop the daemon on the way out.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, the read below sees the end of the pipe if the child dies
  // before it writes.
  close(pipeFds[1]);
  pid_t daemon = -1;
  ASSERT_EQ(read(pipeFds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  close(pipeFds[0]);
  ASSERT_GT(daemon, 0);
  // Opened before the kill, so it keeps naming this daemon even if the pid is reused. The daemon
  // is not this process's child, so waitpid cannot watch it; a pidfd becomes readable when its
  // process ends.
  const int pidfd = kvtest::PidfdOpen(daemon);
  ASSERT_GE(pidfd, 0);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 20000), 1) << "the daemon outlived its parent";
  close(pidfd);
}

}  // namespace
}  // namespace vt
