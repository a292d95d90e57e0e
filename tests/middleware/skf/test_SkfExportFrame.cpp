// The frame of the exported SKF functions on the virtual token: memory that
// runs out inside a body (the program's operator new refuses one request of
// a size the test names) leaves no exception at the C boundary. The export
// answers SAR_MEMORYERR, and the slot's lock that the body held is given
// back, so that another thread locks the device at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "KvTestAllocator.h"
#include "SkfFixture.h"

namespace {
thread_local size_t t_refuseSize = 0;
}  // namespace

void* kvtest::TestAllocate(size_t n) {
  if (n != 0 && n == t_refuseSize) {
    t_refuseSize = 0;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

extern "C" {
u32 SKF_DigestInit(SkfHandleArg hDev, u32 ulAlgID, const u8* pPubKey, const u8* pucID,
                   u32 ulIDLen, SkfHandleArg* phHash);
u32 SKF_LockDev(SkfHandleArg hDev, u32 ulTimeOut);
u32 SKF_UnlockDev(SkfHandleArg hDev);
}

namespace {

using skftest::SkfTest;

constexpr u32 kSm3 = 1;

TEST_F(SkfTest, MemoryThatRunsOutInABodyAnswersMemoryErrorAndFreesTheLock) {
  const SkfHandleArg dev = skftest::Arg(Connect(PlugToken(1)));
  // The SM3 digest with a user id copies the id into memory of its length
  // and one byte more, with the device's lock held.
  const std::vector<u8> id(4000, 'A');
  const std::vector<u8> publicKey(132, 0x01);
  SkfHandleArg hash = nullptr;
  t_refuseSize = id.size() + 1;
  EXPECT_EQ(SKF_DigestInit(dev, kSm3, publicKey.data(), id.data(), static_cast<u32>(id.size()),
                           &hash),
            SAR_MEMORYERR);
  EXPECT_EQ(t_refuseSize, 0u) << "the body did not ask for the memory";
  EXPECT_EQ(hash, nullptr);

  u32 locked = 0xFFFFFFFFu;
  std::thread other([&] {
    locked = SKF_LockDev(dev, 500);
    if (locked == SAR_OK) {
      EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    }
  });
  other.join();
  EXPECT_EQ(locked, SAR_OK);
  // The same call with its memory goes past the copy: the public key of
  // the test is no point of the curve.
  EXPECT_EQ(SKF_DigestInit(dev, kSm3, publicKey.data(), id.data(), static_cast<u32>(id.size()),
                           &hash),
            SAR_INDATAERR);
  ASSERT_EQ(SKF_DigestInit(dev, kSm3, nullptr, nullptr, 0, &hash), SAR_OK);
  EXPECT_EQ(KvSKF_CloseHandle(hash), SAR_OK);
}

}  // namespace
