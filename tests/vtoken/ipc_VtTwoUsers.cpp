// Two users on one token. The named objects are per user, so a desktop user
// and a sudo run have a device table and slot mutex each, and nothing of
// theirs keeps their exchanges apart: only the token's USB interface does.
// The host claims the interface around each exchange, and the kernel (usbfs)
// refuses a claim while another opener holds it (EBUSY, LIBUSB_ERROR_BUSY),
// as the stand-in does: the second user's exchange fails with a clear error
// and never reaches the token in the middle of the first's.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "KvTestUser.h"
#include "VtCardOsFixture.h"

namespace {

using vtcos::Bytes;

std::string Hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (const uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// This process holds the token's interface the way one exchange of the first
// user does: opened and claimed through libusb.
class InterfaceHold {
 public:
  InterfaceHold() {
    if (libusb_init(&context_) != 0) return;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    if (n == 1 && libusb_open(list[0], &handle_) == 0)
      claimed_ = libusb_claim_interface(handle_, 0) == 0;
    if (list) libusb_free_device_list(list, 1);
  }
  ~InterfaceHold() { Release(); }
  InterfaceHold(const InterfaceHold&) = delete;
  InterfaceHold& operator=(const InterfaceHold&) = delete;
  bool claimed() const { return claimed_; }
  void Release() {
    if (claimed_) libusb_release_interface(handle_, 0);
    claimed_ = false;
    if (handle_) libusb_close(handle_);
    handle_ = nullptr;
    if (context_) libusb_exit(context_);
    context_ = nullptr;
  }

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
};

class TwoUsersOnOneToken : public vtcos::CardOsSlotTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    CardOsSlotTest::SetUp();
    user_ = std::make_unique<kvtest::TestUser>("kvw" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    peerCopy_ = user_->CopyProgram(KV_DEVICE_SLOT_PEER_PATH, "kvdevslotpeer");
    ASSERT_FALSE(peerCopy_.empty());
    // The bus is open to the other user, as udev opens a token's device node
    // to the user at the seat.
    const std::string socket = bench().socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    other_ = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"--reuid=" + std::to_string(user_->uid()),
                                 "--regid=" + std::to_string(user_->gid()), "--clear-groups",
                                 peerCopy_},
        "/usr/bin/setpriv");
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Other(std::string("start ") + product), "0");
    ASSERT_EQ(Other("refresh"), "1");
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    if (other_) {
      other_->WriteLine("quit");
      EXPECT_EQ(other_->Wait(), 0);
      other_.reset();
    }
    CardOsSlotTest::TearDown();
    user_.reset();
  }
  std::string Other(const std::string& line) {
    other_->WriteLine(line);
    return other_->ReadLine();
  }

  std::unique_ptr<kvtest::TestUser> user_;
  std::string peerCopy_;
  std::unique_ptr<kvtest::Peer> other_;
};

TEST_F(TwoUsersOnOneToken, SecondUsersExchangeDuringTheFirstsFailsCleanly) {
  const std::string challenge = "send 1 0 " + Hex(vtcos::GetChallenge(8));
  const uint32_t before = bench().CommandCount(device_, 0x50);
  {
    InterfaceHold first;
    ASSERT_TRUE(first.claimed());
    // At once, with the code of an interface that cannot be claimed.
    EXPECT_EQ(Other(challenge), "E060100A ");
    EXPECT_EQ(bench().CommandCount(device_, 0x50), before) << "the command reached the token";
  }
  // Once the first user's exchange is over, the second user's goes through.
  const std::string answered = Other(challenge);
  EXPECT_EQ(answered.substr(0, 9), "00000000 ");
  EXPECT_EQ(answered.size(), 9u + 16u) << answered;
  EXPECT_EQ(bench().CommandCount(device_, 0x50), before + 1);
  EXPECT_EQ(Sw(vtcos::kPlain, vtcos::GetChallenge(8)), 0x9000) << "the first user goes on";
}

}  // namespace
