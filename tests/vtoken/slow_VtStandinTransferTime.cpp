// A transfer lasts as long as its own time-out allows, as on a real bus: a
// device may hold a transfer beyond the stand-in's usual wait for the daemon
// (a mass-storage token working on a long command, whose host gives each
// transfer a minute), and the stand-in still takes its answer. A relay
// between the stand-in and the daemon holds the answer of one transfer until
// that usual wait has passed, or until the stand-in gives up on it.
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"
#include "VtBench.h"

namespace vt {
namespace {

constexpr unsigned int kLongTransferMs = 60000;
// The hold: past the stand-in's usual wait, well within the transfer's own.
constexpr int kHoldMs = kCallTimeoutMs + 1000;

// A data-in transfer with the long time-out.
bool IsLongRead(const std::vector<uint8_t>& request) {
  Reader in(request);
  const uint8_t op = in.U8();
  in.U32();  // handle
  const uint8_t endpoint = in.U8();
  in.U32();  // length
  const uint32_t timeout = in.U32();
  return in.ok() && op == static_cast<uint8_t>(Op::kTransfer) && (endpoint & 0x80) &&
         timeout == kLongTransferMs;
}

// Passes the stand-in's requests on to the daemon and the answers back, one
// connection; the answer of the long read is held (see above).
class Relay {
 public:
  Relay(const std::string& path, const std::string& daemonPath)
      : listen_(ListenSocket(path)), daemon_(ConnectSocket(daemonPath)) {
    if (ok()) thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // Ends the relay's waits: the listener and the stand-in's connection.
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    const int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (client >= 0) close(client);
    if (listen_ >= 0) close(listen_);
    if (daemon_ >= 0) close(daemon_);
  }
  bool ok() const { return listen_ >= 0 && daemon_ >= 0; }
  bool held() const { return held_; }
  bool gaveUp() const { return gaveUp_; }

 private:
  void Run() {
    pollfd waiting{listen_, POLLIN, 0};
    if (poll(&waiting, 1, kvtest::kHangGuardMs) != 1 || !(waiting.revents & POLLIN)) return;
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    client_ = client;
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    while (RecvFrame(client, &request, kvtest::kHangGuardMs)) {
      if (!SendFrame(daemon_, request, kCallTimeoutMs) ||
          !RecvFrame(daemon_, &answer, kCallTimeoutMs))
        return;
      if (IsLongRead(request)) {
        held_ = true;
        // The stand-in closes its connection when it stops waiting.
        pollfd peer{client, POLLIN | POLLRDHUP, 0};
        if (poll(&peer, 1, kHoldMs) != 0) {
          gaveUp_ = true;
          return;
        }
      }
      if (!SendFrame(client, answer, kCallTimeoutMs)) return;
    }
  }

  const int listen_;
  const int daemon_;
  std::atomic<int> client_{-1};
  std::atomic<bool> held_{false};
  std::atomic<bool> gaveUp_{false};
  std::thread thread_;
};

using TransferTimeTest = BenchTest;

TEST_F(TransferTimeTest, ATransferLastsAsLongAsItsOwnTimeOut) {
  ASSERT_NE(bench_.Plug(MassStorageToken(1, {1})), 0u);
  kvtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string relayPath = dir.Path("relay.sock");
  {
    Relay relay(relayPath, bench_.socketPath());
    ASSERT_TRUE(relay.ok());
    setenv(kSocketEnv, relayPath.c_str(), 1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_list(ctx, &list) == 1 && libusb_open(list[0], &handle) == 0) {
      EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
      unsigned char data[4] = {1, 2, 3, 4};
      int moved = -1;
      EXPECT_EQ(libusb_bulk_transfer(handle, 0x02, data, sizeof data, &moved, kLongTransferMs), 0);
      unsigned char back[16] = {};
      EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, back, sizeof back, &moved, kLongTransferMs), 0);
      EXPECT_EQ(moved, 4);
      EXPECT_EQ(back[3], 4);
      EXPECT_TRUE(relay.held());
      EXPECT_FALSE(relay.gaveUp());
      libusb_close(handle);
    } else {
      ADD_FAILURE() << "the token is not on the relayed bus";
    }
    if (list) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
  }
  setenv(kSocketEnv, bench_.socketPath().c_str(), 1);
}

}  // namespace
}  // namespace vt
