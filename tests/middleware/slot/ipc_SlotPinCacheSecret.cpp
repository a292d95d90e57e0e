// The PIN cache's secret between processes: processes of the same user that
// start together with no secret yet all derive one key, the one this process
// derives afterwards; a second user (useradd, run through setpriv) cannot
// read the secret file.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HashTestUtil.h"
#include "KvTestSupport.h"
#include "KvTestUser.h"
#include "SlotPinCacheInternal.h"

namespace {

std::string OwnKey(u32 slot) {
  u8 key[SLOT_PIN_CACHE_KEY_SIZE];
  u32 length = sizeof key;
  EXPECT_EQ(SlotPinCacheKey(slot, key, &length), 0u);
  return kvtest::Hex(key, length);
}

TEST(SlotPinCacheSecret, ProcessesOfTheUserDeriveTheSameKey) {
  kvtest::PrivateRuntime runtime("kvpcpeers");
  ASSERT_TRUE(runtime.ok());
  // Started together, before any of them made the secret.
  std::vector<std::unique_ptr<kvtest::Peer>> peers;
  for (int i = 0; i < 4; ++i)
    peers.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{"7"},
                                                   KV_PIN_CACHE_PEER_PATH));
  std::vector<std::string> keys;
  for (auto& peer : peers) {
    keys.push_back(peer->ReadLine());
    const int status = peer->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string own = OwnKey(7);
  ASSERT_EQ(own.size(), 40u);
  for (const std::string& key : keys) EXPECT_EQ(key, own);
  // Another slot, another key, in the other processes too.
  const std::string other = kvtest::RunCapture({KV_PIN_CACHE_PEER_PATH, "8"});
  EXPECT_EQ(other, OwnKey(8) + "\n");
  EXPECT_NE(OwnKey(8), own);
}

TEST(SlotPinCacheSecret, SecondUserCannotReadTheSecret) {
  if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
  kvtest::PrivateRuntime runtime("kvpcuser");
  ASSERT_TRUE(runtime.ok());
  kvtest::TestUser user("kvp" + std::to_string(getpid()));
  ASSERT_TRUE(user.ok()) << "useradd failed";
  OwnKey(1);
  const std::string secret = runtime.ObjectDir() + "/" + SLOT_PIN_CACHE_SECRET_NAME;
  ASSERT_EQ(access(secret.c_str(), R_OK), 0);
  int status = 0;
  const std::string output = kvtest::RunCapture(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
       "--regid=" + std::to_string(user.gid()), "--clear-groups", "/bin/cat", secret},
      &status);
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  // The same program as this user reads it: the refusal is the user's.
  kvtest::RunCapture({"/bin/cat", secret}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
