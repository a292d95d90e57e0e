// The change-PIN, new-PIN and unblock dialogs through the service as a second
// process: the test is its client on the channel (requests enciphered with
// OpenSSL's EVP interface) and types into the windows with xdotool.
#include <unistd.h>

#include <future>

#include "DialogServiceFixture.h"

namespace {

using namespace dlgtest;

class PinDialogService : public DialogSession {
 protected:
  pid_t pid() { return service().pid(); }
  PendingAnswer Send(const std::vector<u8>& block) {
    return SendAsync(session(), service(), block);
  }
  std::vector<u8> SendNow(const std::vector<u8>& block) { return session().Send(block); }
  std::string WindowTitle(const std::string& window) {
    return Trim(RunProgram({"/usr/bin/xdotool", "getwindowname", window}));
  }
};

// Sent values in the answer fields, which a closed dialog leaves as they are.
void FillAnswerFields(Request& request, u32 from, u32 to) {
  for (u32 i = from; i < to; ++i) request.block[i] = static_cast<u8>(0x41 + i % 23);
}

Request ChangePinRequest(u32 command, u32 pinType = 1, u32 async = 0) {
  Request request(command, async);
  request.Body(312, pinType);
  request.Body(316, 6);
  request.Body(320, 16);
  FillAnswerFields(request, 324, 398);
  return request;
}

// The build's setting of the default user PIN.
std::string DefaultUserPinSetting() {
  return dlgtest::DefaultUserPinSetting(KV_CONFIG_SETTINGS_FILE);
}

TEST_F(PinDialogService, ChangePinAnswersBothPinsAndKeepsNoCopy) {
  const std::string oldPin = "Jr5Tq8Wd3Lp6", newPin = "Hn4Vb7Xc2Mz9";
  const Request request = ChangePinRequest(0x10005);
  auto pending = Send(request.Enciphered());
  const std::string window = WaitForWindow(pid());
  ASSERT_FALSE(window.empty()) << "no dialog window appeared";
  EXPECT_EQ(WindowTitle(window), TableText(0x0021007C));
  ASSERT_EQ(Xdotool({"type", "--delay", "20", oldPin + "\t" + newPin + "\t" + newPin}), 0);
  // The scan sees the PINs while the entries hold them.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return MemoryHolds(pid(), newPin); }));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = pending.get();
  ASSERT_EQ(answer.size(), kBlock);
  EXPECT_EQ(Get(answer.data(), kOffCipher), 1u);
  const std::vector<u8> plain = request.Decipher(answer);
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  EXPECT_EQ(Field(plain, 324), oldPin);
  EXPECT_EQ(Get(plain.data(), 357), 12u);
  EXPECT_EQ(Field(plain, 361), newPin);
  EXPECT_EQ(Get(plain.data(), 394), 12u);
  // Past each PIN its field is zero.
  for (u32 i = 324 + 12; i < 357; ++i) ASSERT_EQ(plain[i], 0) << i;
  for (u32 i = 361 + 12; i < 394; ++i) ASSERT_EQ(plain[i], 0) << i;
  // The session answered and wiped its buffers before it listens again; a
  // status request makes sure that pass is over.
  const Request poll(3, 0);
  ASSERT_EQ(SendNow(poll.Plain()).size(), kBlock);
  EXPECT_FALSE(MemoryHolds(pid(), oldPin));
  EXPECT_FALSE(MemoryHolds(pid(), newPin));
}

TEST_F(PinDialogService, ChangePinWithOptionalOldPinAnswersItEmpty) {
  const Request request = ChangePinRequest(0x10006);
  auto pending = Send(request.Enciphered());
  ASSERT_FALSE(WaitForWindow(pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "\ta1b2c3\ta1b2c3"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> plain = request.Decipher(pending.get());
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  for (u32 i = 324; i < 357; ++i) ASSERT_EQ(plain[i], 0) << i;
  EXPECT_EQ(Get(plain.data(), 357), 0u);
  EXPECT_EQ(Field(plain, 361), "a1b2c3");
  EXPECT_EQ(Get(plain.data(), 394), 6u);
}

// The administrator's title; Cancel answers 5 with the PIN fields as sent.
TEST_F(PinDialogService, ChangeAdminPinTitleAndCancel) {
  const Request request = ChangePinRequest(0x10005, 2);
  auto pending = Send(request.Enciphered());
  const std::string window = WaitForWindow(pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(WindowTitle(window), TableText(0x0021007D));
  // From the old PIN's entry: the new PIN's, the confirmation's, past the
  // insensitive OK to Cancel.
  ASSERT_EQ(Xdotool({"key", "--delay", "30", "Tab", "Tab", "Tab", "Return"}), 0);
  const std::vector<u8> plain = request.Decipher(pending.get());
  EXPECT_EQ(Get(plain.data(), 0), 5u);
  EXPECT_EQ(0, std::memcmp(plain.data() + 324, request.block + 324, 398 - 324));
}

TEST_F(PinDialogService, UnblockAnswersTheSoPinAndTheDefaultUserPin) {
  const std::string userPin = DefaultUserPinSetting();
  ASSERT_FALSE(userPin.empty()) << "no KV_DEFAULT_USER_PIN in " << KV_CONFIG_SETTINGS_FILE;
  Request request(0x10007, 0);
  request.Body(312, 6);
  request.Body(316, 16);
  auto pending = Send(request.Enciphered());
  const std::string window = WaitForWindow(pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(WindowTitle(window), TableText(0x0021007B));
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "Adm1n#7q"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> plain = request.Decipher(pending.get());
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  EXPECT_EQ(Field(plain, 320), "Adm1n#7q");
  EXPECT_EQ(Get(plain.data(), 353), 8u);
  // Compared without printing: the setting is never shown.
  EXPECT_TRUE(Field(plain, 357) == userPin) << "the answer's user PIN is not the setting's";
  EXPECT_EQ(Get(plain.data(), 390), static_cast<u32>(userPin.size()));
  for (u32 i = 357 + static_cast<u32>(userPin.size()); i < 390; ++i) ASSERT_EQ(plain[i], 0) << i;
}

// Command 2 closes a running dialog of each kind.
TEST_F(PinDialogService, TerminateClosesUnblockAndNewPin) {
  for (u32 command : {0x10007u, 0x10002u}) {
    Request request(command, 1);
    request.Body(312, 6);
    request.Body(316, 16);
    const std::vector<u8> started = SendNow(request.Enciphered());
    ASSERT_EQ(started.size(), kBlock);
    EXPECT_EQ(Get(started.data(), 0), 4u) << std::hex << command;
    ASSERT_FALSE(WaitForWindow(pid()).empty()) << std::hex << command;
    const Request terminate(2, 0);
    const std::vector<u8> ended = SendNow(terminate.Enciphered());
    ASSERT_EQ(ended.size(), kBlock);
    EXPECT_EQ(Get(ended.data(), 0), 2u);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return WindowsOf(pid()).empty(); })) << std::hex << command;
  }
}

// A new-PIN dialog ended before its window is up never shows one that stays.
TEST_F(PinDialogService, TerminateRightAfterTheNewPinRequest) {
  Request request(0x10002, 1);
  request.Body(312, 6);
  request.Body(316, 16);
  ASSERT_EQ(Get(SendNow(request.Enciphered()).data(), 0), 4u);
  const Request terminate(2, 0);
  ASSERT_EQ(Get(SendNow(terminate.Enciphered()).data(), 0), 2u);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return WindowsOf(pid()).empty(); }));
  const Request poll(3, 0);
  EXPECT_EQ(SendNow(poll.Plain()), poll.Plain()) << "the ended dialog is still served";
}

}  // namespace
