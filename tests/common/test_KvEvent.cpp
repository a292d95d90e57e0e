// Events inside one process: the key hash, auto-reset state, timed waits,
// private events and handle checks.
#include <cerrno>
#include <thread>

#include "KvIpcFixture.h"
#include "LinuxGlobalApi.h"

namespace {

using kvipc::IpcTest;

struct KeyCase {
  u32 kind;
  const char* name;
  u32 key;
};

// h = c + 131 h, masked to 31 bits; the values below were worked by hand
// from the byte values of the prefixes and names.
TEST(UnixName2Key, HashesPrefixAndName) {
  // An unknown kind such as 9 hashes the name without a prefix, like the plain kind. An empty name
  // gives 0 for the event kind too, not the hash of its prefix alone.
  const KeyCase cases[] = {
      {KV_KEY_KIND_EVENT, "a", 0x1A8A78},  // 'e' '.' 'a': (101*131+46)*131+97
      {KV_KEY_KIND_PLAIN, "a", 97},
      {KV_KEY_KIND_PLAIN, "ab", 97 * 131 + 98},
      {KV_KEY_KIND_SHM, "a", (115u * 131 + 46) * 131 + 97},
      {KV_KEY_KIND_MUTEX, "a", (109u * 131 + 46) * 131 + 97},
      {9, "a", 97},
      {KV_KEY_KIND_EVENT, "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixName2Key(c.kind, c.name), c.key) << c.name;
  EXPECT_EQ(UnixName2Key(KV_KEY_KIND_EVENT, nullptr), 0u);
  // Long names wrap; only the low 31 bits count.
  EXPECT_LE(UnixName2Key(0, "a fairly long name that overflows sixty-four bits"), 0x7FFFFFFFu);
}

TEST_F(IpcTest, SetTwiceReleasesOneWait) {
  KV_HANDLE e = nullptr;
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(EventName("twice").c_str(), &created, &e), 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(KvEventSet(e), 0u);
  // The second set is absorbed because the event is a flag and not a counter: the first wait
  // consumes it and the next finds nothing. A time-out of 0 only polls.
  EXPECT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  EXPECT_EQ(KvEventWait(e, 0), KV_ERR_TIMEOUT);
  EXPECT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(KvEventReset(e), 0u);
  EXPECT_EQ(KvEventWait(e, 0), KV_ERR_TIMEOUT);
  EXPECT_EQ(KvEventClose(e), 0u);
}

TEST_F(IpcTest, TimedWaitReportsTheSystemErrorNumber) {
  KV_HANDLE e = nullptr;
  ASSERT_EQ(KvEventCreate(EventName("timed").c_str(), &e), 0u);
  const u64 start = GetTickCount64();
  // A wait that runs out after a real delay returns EAGAIN, while a poll with time-out 0 returns
  // KV_ERR_TIMEOUT. Callers that test for expiry have to know both.
  EXPECT_EQ(KvEventWait(e, 300), static_cast<u32>(EAGAIN));
  // The 10 ms of slack allow for a coarse tick count.
  EXPECT_GE(GetTickCount64() - start, 290u);
  std::thread setter([&] {
    Sleep(50);
    KvEventSet(e);
  });
  EXPECT_EQ(KvEventWait(e, 10000), 0u);
  // Joined before the close, since the thread uses the handle through a reference.
  setter.join();
  EXPECT_EQ(KvEventClose(e), 0u);
}

TEST_F(IpcTest, EmptyNameMakesAPrivateEvent) {
  KV_HANDLE e = nullptr, opened = nullptr;
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx("", &created, &e), 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(KvEventSet(e), 0u);
  EXPECT_EQ(KvEventWait(e, 0), 0u);
  EXPECT_EQ(KvEventClose(e), 0u);
  EXPECT_EQ(KvEventOpen("", &opened), KV_ERR_NOT_FOUND);
  EXPECT_EQ(KvEventOpen(nullptr, &opened), KV_ERR_NOT_FOUND);
}

TEST_F(IpcTest, TwoHandlesKeepTheEventUntilBothClose) {
  const std::string name = EventName("pair");
  KV_HANDLE a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(KvEventCreate(name.c_str(), &a), 0u);
  ASSERT_EQ(KvEventOpen(name.c_str(), &b), 0u);
  // The set's id has to be taken while the event exists. After both closes it is what shows that
  // the semaphore set was removed, and a negative id would make that check meaningless.
  const int set = WatchEventSet(name);
  EXPECT_GE(set, 0) << "the event file names the set";
  EXPECT_EQ(KvEventClose(a), 0u);
  EXPECT_EQ(KvEventSet(b), 0u);
  EXPECT_EQ(KvEventWait(b, 0), 0u);
  EXPECT_EQ(KvEventClose(b), 0u);
  EXPECT_EQ(kvipc::SemIds().count(set), 0u);
  // A name whose event is gone gives KV_ERR_CREATE, not the KV_ERR_NOT_FOUND of an empty or null
  // name.
  EXPECT_EQ(KvEventOpen(name.c_str(), &c), KV_ERR_CREATE);
}

// Names that differ only in bytes a file name cannot carry, or in bytes that
// such a byte is written as, are distinct events.
TEST_F(IpcTest, NamesThatLookAlikeAreDistinctEvents) {
  // "a/b" and "a%2Fb" are the telling pair: if the slash were written as %2F and the percent sign
  // left as it is, both would end up with the same file name.
  const std::string names[] = {EventName("a/b"), EventName("a_b"), EventName("a%2Fb"),
                               EventName("a b"), EventName("a\\b")};
  KV_HANDLE events[5] = {};
  for (int i = 0; i < 5; ++i) {
    u32 created = 0;
    ASSERT_EQ(KvEventCreateEx(names[i].c_str(), &created, &events[i]), 0u) << names[i];
    EXPECT_EQ(created, 1u) << names[i];
  }
  // Only the first event is set. If another name shared its state, that wait would succeed and
  // also use up the signal the last wait expects.
  EXPECT_EQ(KvEventSet(events[0]), 0u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(KvEventWait(events[i], 0), KV_ERR_TIMEOUT) << names[i];
  EXPECT_EQ(KvEventWait(events[0], 0), 0u);
  for (KV_HANDLE e : events) EXPECT_EQ(KvEventClose(e), 0u);
}

TEST_F(IpcTest, EventArgumentsAndHandlesAreChecked) {
  KV_HANDLE e = nullptr;
  u32 created = 0;
  int security = 0;
  EXPECT_EQ(KvEventCreate2(&security, "x", &created, &e), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvEventOpen2(&security, "x", &e), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvEventCreateEx("x", nullptr, &e), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvEventOpen("x", nullptr), KV_ERR_BAD_ARGUMENT);
  for (auto op : {KvEventSet, KvEventReset, KvEventClose}) EXPECT_EQ(op(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvEventWait(nullptr, 0), KV_ERR_BAD_ARGUMENT);
  // A non-null pointer that came from no create call is refused with KV_ERR_BAD_HANDLE, apart from
  // the KV_ERR_BAD_ARGUMENT for null.
  u32 notAnEvent[8] = {0x4D5458};
  EXPECT_EQ(KvEventSet(notAnEvent), KV_ERR_BAD_HANDLE);
  EXPECT_EQ(KvEventWait(notAnEvent, 0), KV_ERR_BAD_HANDLE);
}

}  // namespace
