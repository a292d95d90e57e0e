// The device information that one thread is reading from the token when
// another thread forks: the token holds its answer to READ DEVICE INFO (the
// reading thread polls it meanwhile), a child is forked, the answer comes,
// and the child, once the parent's exchange has ended, reads the device
// information itself and opens the driver's context, whose shared state is
// named after the token's serial. The child must get the token's record, not
// an empty one that it would keep for its whole life.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "CosTokenFixture.h"
#include "KvForkedChildren.h"
#include "KvTestSupport.h"

using namespace costoken;

namespace {

constexpr u8 kInsDeviceInfo = 0x04;
// Polls of the held command: the reading thread is inside its exchange.
constexpr u32 kPolls = 12;
// Children stopped by the sanitizer's allocator (forked while the reading
// thread was inside it) that are replaced by another round.
constexpr unsigned kMostReplaced = 4;

// What the child found, sent whole on its pipe.
struct ChildReport {
  u32 read;   // CosReadDeviceInfo
  u32 reads;  // READ DEVICE INFO commands the token saw from the child (the parent counts)
  u32 open;   // CosContextOpen
  char serial[33];
};

bool WriteWhole(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWhole(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class DeviceInfoForkTest : public TokenTest {
 protected:
  u32 Traffic() {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  }

  // The child: waits for the go, which comes once the parent's exchange has
  // ended, then reads the device information and opens the context.
  [[noreturn]] static void Child(int go, int report) {
    char byte = 0;
    if (!ReadWhole(go, &byte, 1)) _exit(2);
    ChildReport out{};
    if (DevSlotLock(kSlotId, kvtest::kHangGuardMs) != 0) _exit(4);
    BlkCosDeviceInfoTag* info = nullptr;
    out.read = CosReadDeviceInfo(kSlotId, &info);
    if (out.read == 0) std::memcpy(out.serial, info->szSerialNumber, sizeof info->szSerialNumber);
    out.open = CosContextOpen(kSlotId);
    BlkCosDeviceContextTag* ctx = nullptr;
    if (out.open == 0 && CosGetDeviceContext(kSlotId, &ctx) == 0) (void)CosContextClose(ctx, 0);
    (void)DevSlotUnlock(kSlotId);
    _exit(WriteWhole(report, &out, sizeof out) ? 0 : 3);
  }

  // One round: false when the child was stopped by the sanitizer's
  // allocator and the round must be played again.
  bool Round(ChildReport* out, std::string* serial) {
    int go[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (pipe(go) != 0) {
      ADD_FAILURE() << "pipe";
      return false;
    }
    if (pipe(report) != 0) {
      ADD_FAILURE() << "pipe";
      close(go[0]);
      close(go[1]);
      return false;
    }
    const u32 before = Traffic();
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0);
    u32 read = 1;
    BlkCosDeviceInfoTag* info = nullptr;
    // Under the slot's lock, as the driver's open of the token reads it.
    std::thread reader([&] {
      read = DevSlotLock(kSlotId, kvtest::kHangGuardMs);
      if (read != 0) return;
      read = CosReadDeviceInfo(kSlotId, &info);
      (void)DevSlotUnlock(kSlotId);
    });
    const bool polled = kvtest::WaitUntil([&] { return Traffic() - before >= kPolls; });
    EXPECT_TRUE(polled) << "the reading thread never waited for the token";
    kvtest::ForkedChildren children(kvtest::kHangGuardMs);
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(report[0]);
      Child(go[0], report[1]);
    }
    close(go[0]);
    close(report[1]);
    EXPECT_GT(pid, 0);
    if (pid > 0) children.Add(pid);
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    reader.join();
    EXPECT_EQ(read, 0u);
    if (read == 0 && info) serial->assign(info->szSerialNumber, strnlen(info->szSerialNumber, 32));
    const u32 reads = bench_.CommandCount(device_, kInsDeviceInfo);
    EXPECT_TRUE(WriteWhole(go[1], "g", 1));
    kvtest::WaitUntil([&] {
      children.Look();
      return children.Running() == 0;
    });
    children.KillRunning();
    const bool replay = children.InSanitizer() != 0;
    if (!replay) {
      EXPECT_EQ(children.Succeeded(), 1u) << ::testing::PrintToString(children.Failures());
      EXPECT_TRUE(ReadWhole(report[0], out, sizeof *out)) << "the child sent no report";
      out->reads = bench_.CommandCount(device_, kInsDeviceInfo) - reads;
    }
    close(go[1]);
    close(report[0]);
    // The next round's reader must ask the token again.
    (void)DevSlotSetAttr(kSlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
    return !replay;
  }
};

TEST_F(DeviceInfoForkTest, ChildForkedWhileAnotherThreadReadsTheDeviceInformationReadsItWhole) {
  ChildReport report{};
  std::string serial;
  unsigned rounds = 0;
  while (!Round(&report, &serial)) {
    ASSERT_FALSE(HasFailure());
    ASSERT_LE(++rounds, kMostReplaced) << "every child was stopped by the sanitizer's allocator";
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(serial.size(), 32u) << "the token's serial";
  EXPECT_EQ(report.read, 0u);
  EXPECT_EQ(std::string(report.serial), serial) << "the child's record is not the token's";
  // The child had no record from its parent's exchange: it asked the token.
  EXPECT_EQ(report.reads, 1u);
  EXPECT_EQ(report.open, 0u) << "the child cannot name its token's shared state";
}

}  // namespace
