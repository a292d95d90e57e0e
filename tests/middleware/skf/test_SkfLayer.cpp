// The SKF layer inside one process, on the virtual token: start once, the
// start lock across fork, handle maps and their cascades, the device-event
// ring, device records across a pull, and DEVINFO from token information.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KvForkedChildren.h"
#include "SkfFixture.h"
#include "XSlotBinding.h"

namespace {

using skftest::DeviceName;
using skftest::Known;
using skftest::SkfTest;

// A thread inside SKF_WaitForDevEvent.
class Waiter {
 public:
  Waiter()
      : thread_([this] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          char name[16];
          u32 len = sizeof name;
          u32 event = 0;
          result_ = KvSKF_WaitForDevEvent(name, &len, &event);
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  // Once the wait has counted itself in the ring.
  bool Counted() const {
    return kvtest::WaitUntil([] {
      SkfEventRing ring;
      return SkfEventRingSnapshot(&ring) == 0 && ring.u4Waiters == 1;
    });
  }
  pid_t Tid() const { return tid_; }
  u32 Result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  u32 result_ = 1;
  std::thread thread_;
};

// Takes the events that the test's own listings put into the ring.
void DrainEvents() {
  for (SkfEventRing ring;
       SkfEventRingSnapshot(&ring) == 0 && ring.astEntry[ring.u4Read].u4Event != 0;) {
    char name[16];
    u32 len = sizeof name;
    u32 event = 0;
    ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  }
}

TEST_F(SkfTest, TwoThreadsFirstEnumInitialiseOnce) {
  ASSERT_EQ(SkfMapOf(SKF_KIND_DEVICE), nullptr) << "the layer starts uninitialised";
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  u32 results[2] = {1, 1};
  auto body = [&](int i) {
    ++ready;
    while (!go) std::this_thread::yield();
    u32 size = 0;
    results[i] = KvSKF_EnumDev(1, nullptr, &size);
  };
  std::thread a(body, 0), b(body, 1);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ready == 2; }));
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(results[0], SAR_OK);
  EXPECT_EQ(results[1], SAR_OK);
  EXPECT_EQ(gs_u4LibRefCount, 1u) << "the slot function list was bound once";
  EXPECT_EQ(SkfLibUnload(), 0u);
  EXPECT_EQ(gs_u4LibRefCount, 0u);
  EXPECT_EQ(SkfMapOf(SKF_KIND_DEVICE), nullptr);
}

TEST_F(SkfTest, HandleBodiesBeforeAnyStart) {
  SkfLockToken token = 0;
  EXPECT_EQ(SkfMapError("t", SkfCloseDevHandle(0x00123456), &token), SAR_FAIL);
  EXPECT_EQ(KvSKF_DisConnectDev(SkfHandleToArg(0x00123456)), SAR_FAIL);
  EXPECT_EQ(KvSKF_DisConnectDev(nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfTest, ChildForkedWhileTheParentHoldsTheStartLockConnects) {
  const u32 slot = PlugToken(1);
  ASSERT_EQ(SkfLibUnload(), 0u);  // the child starts the layer itself
  SkfInitSpinLock();
  ASSERT_NE(SkfInitLockWord(), 0u);
  const pid_t pid = fork();
  if (pid == 0) {
    SkfHandleArg h = nullptr;
    const u32 rv = KvSKF_ConnectDev(DeviceName(slot).c_str(), &h);
    _exit(rv == SAR_OK && h != nullptr ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(kvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  SkfInitSpinUnlock();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(SkfInitLockWord(), 0u);
}

// One record of every kind below a device: an application with a container,
// a hash, a session key of the container with a MAC, and an agreement.
struct Family {
  SkfAppRec app = {};
  SkfCntRec cnt = {};
  SkfHashRec hash = {};
  SkfSessionKeyRec key = {};
  SkfMacRec mac = {};
  SkfAgreementRec agree = {};
  bool Make(SkfHandle dev, u32 slot) {
    app = {0, dev, slot, "app", 0x0100 | slot, 0};
    if (SkfNewAppHandle(&app) != 0) return false;
    cnt = {0, dev, app.u8Handle, slot, app.u4SlotApp, 0x00010100 | slot};
    if (SkfNewCntHandle(&cnt) != 0) return false;
    hash.u8DevHandle = dev;
    hash.u4SlotId = slot;
    if (SkfNewHashHandle(&hash) != 0) return false;
    key.u8DevHandle = dev;
    key.u8AppHandle = app.u8Handle;
    key.u8CntHandle = cnt.u8Handle;
    key.u4SlotId = slot;
    if (SkfNewSessionKeyHandle(&key) != 0) return false;
    mac = {0, key.u8Handle, dev, app.u8Handle, cnt.u8Handle, slot, 0};
    if (SkfNewMacHandle(&mac) != 0) return false;
    agree = {0, dev, app.u8Handle, cnt.u8Handle, slot, 0, 0, 0};
    return SkfNewAgreementHandle(&agree) == 0;
  }
};

TEST_F(SkfTest, DisconnectCascadeLeavesEveryKindUnknown) {
  const u32 slot = PlugToken(1);
  const SkfHandle dev = Connect(slot);
  const SkfHandle other = Connect(slot);
  ASSERT_NE(dev, other) << "each connection is a handle of its own";
  Family f;
  ASSERT_TRUE(f.Make(dev, slot));
  const u64 all[] = {dev, f.app.u8Handle, f.cnt.u8Handle, f.hash.u8Handle,
                     f.key.u8Handle, f.mac.u8Handle, f.agree.u8Handle};
  for (u32 kind = 0; kind < SKF_KINDS; ++kind) {
    EXPECT_EQ(SKF_HANDLE_KIND(all[kind]), kind);
    EXPECT_TRUE(Known(static_cast<SkfHandle>(all[kind])));
  }
  // A handle of one kind where a body takes another is refused.
  void* rec = nullptr;
  SkfLockToken token = 0;
  EXPECT_EQ(SkfResolveDevice(static_cast<SkfHandle>(f.app.u8Handle), 0, KV_INFINITE, nullptr,
                             &token),
            SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SkfMapError("t", 0, &token), 0u);
  EXPECT_EQ(KvSKF_DisConnectDev(SkfHandleToArg(dev)), SAR_OK);
  for (const u64 h : all) EXPECT_FALSE(Known(static_cast<SkfHandle>(h))) << std::hex << h;
  EXPECT_TRUE(Known(other));
  EXPECT_EQ(SkfResolveObject(other, 1, &rec, &token), 0u);
  EXPECT_EQ(SkfMapError("t", 0, &token), 0u);
  EXPECT_EQ(token, 0u);
}

TEST_F(SkfTest, ApplicationAndContainerCascades) {
  const u32 slot = PlugToken(1);
  const SkfHandle dev = Connect(slot);
  Family f;
  ASSERT_TRUE(f.Make(dev, slot));
  SkfSessionKeyRec devKey = {};
  devKey.u8DevHandle = dev;
  devKey.u4SlotId = slot;
  ASSERT_EQ(SkfNewSessionKeyHandle(&devKey), 0u);

  ASSERT_EQ(SkfCloseCntHandle(static_cast<SkfHandle>(f.cnt.u8Handle)), 0u);
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.cnt.u8Handle)));
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.key.u8Handle)));
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.mac.u8Handle)));
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.agree.u8Handle)));
  EXPECT_TRUE(Known(static_cast<SkfHandle>(devKey.u8Handle))) << "a key of the device stays";
  EXPECT_TRUE(Known(static_cast<SkfHandle>(f.app.u8Handle)));

  ASSERT_EQ(SkfCloseAppHandle(static_cast<SkfHandle>(f.app.u8Handle)), 0u);
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.app.u8Handle)));
  EXPECT_TRUE(Known(static_cast<SkfHandle>(f.hash.u8Handle))) << "hashes hang below the device";
  EXPECT_EQ(SkfCloseAppHandle(static_cast<SkfHandle>(f.app.u8Handle)), KV_ERR_NOT_FOUND);

  // Closing a single hash handle (no slot-layer hash behind it).
  EXPECT_EQ(SkfCloseKeyHandle(static_cast<SkfHandle>(f.hash.u8Handle)), 0u);
  EXPECT_FALSE(Known(static_cast<SkfHandle>(f.hash.u8Handle)));
  EXPECT_EQ(SkfCloseKeyHandle(dev), SAR_INVALIDHANDLEERR) << "a device is no key handle";
  EXPECT_TRUE(Known(dev));
}

// Events straight into the ring, as the slot layer's callback gives them.
TEST_F(SkfTest, RingKeepsTheNewest128AndWaitDeliversInOrder) {
  u32 size = 0;
  ASSERT_EQ(KvSKF_EnumDev(1, nullptr, &size), SAR_OK);
  for (u32 i = 1; i <= 130; ++i) ASSERT_EQ(SkfOnDevEvent(i, i % 2 ? 1 : 2), 0u);
  EXPECT_EQ(SkfOnDevEvent(5, 4), 0u) << "other events leave the ring";
  char name[16];
  u32 len = sizeof name;
  u32 event = 0;
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_STREQ(name, "VERARAD00000003") << "the first two were dropped";
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(event, 1u);
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_STREQ(name, "VERARAD00000004");
  EXPECT_EQ(event, 2u);
  for (u32 i = 5; i <= 130; ++i) ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_STREQ(name, "VERARAD00000082");
  SkfEventRing ring;
  ASSERT_EQ(SkfEventRingSnapshot(&ring), 0u);
  for (const SkfEventEntry& e : ring.astEntry) EXPECT_EQ(e.u4Event, 0u);
  EXPECT_EQ(ring.u4Waiters, 0u);
}

TEST_F(SkfTest, WaitArguments) {
  u32 len = 0;
  u32 event = 9;
  EXPECT_EQ(KvSKF_WaitForDevEvent(nullptr, &len, &event), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(event, 0u);
  char name[16];
  len = 15;
  EXPECT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u) << "a short buffer learns the length it needs";
  EXPECT_EQ(KvSKF_WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SkfTest, CancelWithoutWaiterIsDroppedAndCancelEndsAWait) {
  EXPECT_EQ(KvSKF_CancelWaitForDevEvent(), SAR_OK);
  ASSERT_EQ(SkfOnDevEvent(7, 1), 0u);
  char name[16];
  u32 len = sizeof name;
  u32 event = 0;
  EXPECT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK) << "the earlier cancel is gone";
  EXPECT_STREQ(name, "VERARAD00000007");

  Waiter waiter;
  ASSERT_TRUE(waiter.Counted());
  EXPECT_EQ(KvSKF_CancelWaitForDevEvent(), SAR_OK);
  EXPECT_EQ(waiter.Result(), SAR_NOT_EVENTERR);
  SkfEventRing ring;
  ASSERT_EQ(SkfEventRingSnapshot(&ring), 0u);
  EXPECT_EQ(ring.u4Waiters, 0u);
  EXPECT_EQ(ring.u4Cancels, 0u);
}

TEST_F(SkfTest, PullAndReplug) {
  uint32_t device = 0;
  const u32 slot = PlugToken(3, &device);
  const SkfHandle dev = Connect(slot);
  SkfDevInfo info;
  ASSERT_EQ(KvSKF_GetDevInfo(SkfHandleToArg(dev), &info), SAR_OK);
  DrainEvents();
  char name[16];
  u32 len = sizeof name;
  u32 event = 0;
  ASSERT_EQ(bench_.Unplug(device), 0);
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_EQ(event, 2u);
  EXPECT_EQ(std::string(name), DeviceName(slot, true));
  ASSERT_EQ(bench_.Replug(device), 0);
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_EQ(event, 1u);
  EXPECT_EQ(std::string(name), DeviceName(slot, true));
  u32 state = 9;
  EXPECT_EQ(KvSKF_GetDevState(DeviceName(slot, true).c_str(), &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(KvSKF_GetDevInfo(SkfHandleToArg(dev), &info), SAR_DEVICE_REMOVED);
  EXPECT_EQ(KvSKF_DisConnectDev(SkfHandleToArg(dev)), SAR_OK);
  EXPECT_FALSE(Known(dev));
  const SkfHandle again = Connect(slot);
  EXPECT_EQ(KvSKF_GetDevInfo(SkfHandleToArg(again), &info), SAR_OK);
}

// Slot ids of 10 and more have hexadecimal letters: the list names them in
// upper case, the events in lower case, and a connection takes either.
TEST_F(SkfTest, PullAndReplugOfSlotTenNamesItInLowerCase) {
  std::vector<uint32_t> devices(10);
  u32 slot = 0;
  for (uint8_t port = 1; port <= 10; ++port) slot = PlugToken(port, &devices[port - 1]);
  ASSERT_EQ(slot, 10u);
  char names[16 * 32 + 1] = {};
  u32 size = sizeof names;
  ASSERT_EQ(KvSKF_EnumDev(1, names, &size), SAR_OK);
  ASSERT_EQ(size, 161u);
  EXPECT_EQ(std::string(names + 9 * 16), "VERARAD0000000A");
  DrainEvents();
  char name[16];
  u32 len = sizeof name;
  u32 event = 0;
  ASSERT_EQ(bench_.Unplug(devices[9]), 0);
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_EQ(event, 2u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::string(name), "VERARAD0000000a");
  ASSERT_EQ(bench_.Replug(devices[9]), 0);
  len = sizeof name;
  ASSERT_EQ(KvSKF_WaitForDevEvent(name, &len, &event), SAR_OK);
  EXPECT_EQ(event, 1u);
  EXPECT_EQ(std::string(name), "VERARAD0000000a");
  u32 state = 9;
  EXPECT_EQ(KvSKF_GetDevState(name, &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  SkfHandleArg h = nullptr;
  ASSERT_EQ(KvSKF_ConnectDev(name, &h), SAR_OK);
  SkfDevInfo info;
  EXPECT_EQ(KvSKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(KvSKF_DisConnectDev(h), SAR_OK);
}

// SKF_UnlockDev from a thread that does not hold the device's lock reports
// nothing and takes nothing from the holder: the holder's lock still keeps
// other threads out until the holder's own SKF_UnlockDev.
TEST_F(SkfTest, UnlockFromAnotherThreadLeavesTheHoldersLock) {
  const u32 slot = PlugToken(6);
  const SkfHandle dev = Connect(slot);
  const SkfHandleArg h = SkfHandleToArg(dev);
  auto onOtherThread = [](const std::function<u32()>& call) {
    u32 rv = 1;
    std::thread([&] { rv = call(); }).join();
    return rv;
  };
  auto lockFromOtherThread = [&] {
    return onOtherThread([&] {
      const u32 rv = KvSKF_LockDev(h, 0);
      if (rv == SAR_OK) {
        EXPECT_EQ(KvSKF_UnlockDev(h), SAR_OK);
      }
      return rv;
    });
  };
  ASSERT_EQ(KvSKF_LockDev(h, KV_INFINITE), SAR_OK);
  EXPECT_EQ(onOtherThread([&] { return KvSKF_UnlockDev(h); }), SAR_OK);
  EXPECT_EQ(lockFromOtherThread(), SAR_FAIL) << "another thread's unlock freed the lock";
  SkfDevInfo info;
  EXPECT_EQ(KvSKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(lockFromOtherThread(), SAR_FAIL);
  EXPECT_EQ(KvSKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(lockFromOtherThread(), SAR_OK) << "the holder's unlock kept the lock";
}

// Children forked while other threads are inside SKF calls (a new device
// handle drawing its random number under the SKF mutex, a random number from
// the token, a disconnect, a listing, a wait for device events) each connect,
// draw from the token, make a hash handle and disconnect. The fork waits for
// a new handle's draw, so the child's maps are whole; each child is bounded
// by a watchdog.
TEST_F(SkfTest, ForkBesideANewHandleWaitsForItsDraw) {
  const u32 slot = PlugToken(1);
  const std::string name = DeviceName(slot);
  constexpr unsigned kThreads = 4;
  constexpr unsigned kChildren = 8;
  constexpr int kChildBoundMs = 20000;
  constexpr unsigned kMostReplaced = 4 * kChildren;  // see KvForkedChildren.h
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::atomic<unsigned> failures{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (i == 0) {
          u32 size = 0;
          if (KvSKF_EnumDev(1, nullptr, &size) != SAR_OK) failures.fetch_add(1);
        } else {
          SkfHandleArg h = nullptr;
          u8 random[16];
          if (KvSKF_ConnectDev(name.c_str(), &h) != SAR_OK ||
              KvSKF_GenRandom(h, random, sizeof random) != SAR_OK ||
              KvSKF_DisConnectDev(h) != SAR_OK)
            failures.fetch_add(1);
        }
        rounds.fetch_add(1);
      }
    });
  Waiter waiter;
  EXPECT_TRUE(waiter.Counted());

  kvtest::ForkedChildren children(kChildBoundMs);
  unsigned seen = 0;
  const auto ready = [&] {
    if (rounds.load() < seen + kThreads) return false;
    seen = rounds.load();
    return true;
  };
  children.ForkUntilSettled(kChildren, kMostReplaced, ready, [&] {
    // Each failed step ends the child with its own number.
    SkfHandleArg h = nullptr;
    u8 random[16];
    if (KvSKF_ConnectDev(name.c_str(), &h) != SAR_OK) _exit(11);
    if (KvSKF_GenRandom(h, random, sizeof random) != SAR_OK) _exit(12);
    SkfHandle dev = 0;
    if (SkfHandleFromArg(h, &dev) != 0) _exit(16);
    SkfHashRec hash = {};
    hash.u8DevHandle = dev;
    hash.u4SlotId = slot;
    if (SkfNewHashHandle(&hash) != 0 || !Known(static_cast<SkfHandle>(hash.u8Handle))) _exit(13);
    if (KvSKF_DisConnectDev(h) != SAR_OK) _exit(14);
    if (Known(static_cast<SkfHandle>(hash.u8Handle))) _exit(15);
    _exit(0);
  });
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(KvSKF_CancelWaitForDevEvent(), SAR_OK);
  waiter.Result();
  EXPECT_EQ(children.Hung(), 0u) << children.Hung() << " children hung";
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(failures.load(), 0u) << "the parent's calls failed";
  if (children.InSanitizer() != 0)
    std::printf("%u children stopped in the sanitizer's allocator, replaced\n",
                children.InSanitizer());
}

// A wait looks at the devices before it takes the ring mutex. One thread
// holds the slot's lock (SKF_LockDev) while the token is pulled; a waiting
// thread's look at the devices meets the removal and waits for that lock.
// The holder can still cancel the wait (which takes the ring mutex), let go
// of the lock, and the wait ends.
TEST_F(SkfTest, WaitRefreshesWithoutHoldingTheRingMutex) {
  uint32_t device = 0;
  const u32 slot = PlugToken(5, &device);
  const SkfHandle dev = Connect(slot);
  DrainEvents();
  ASSERT_EQ(KvSKF_LockDev(SkfHandleToArg(dev), KV_INFINITE), SAR_OK);
  Waiter waiter;
  ASSERT_TRUE(waiter.Counted());
  ASSERT_EQ(bench_.Unplug(device), 0);
  // The waiter now sleeps on the slot's lock inside its look at the devices.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ThreadSleepsIn(waiter.Tid(), SYS_futex); }));
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    EXPECT_EQ(KvSKF_CancelWaitForDevEvent(), SAR_OK);
    cancelled = true;
  });
  if (!kvtest::WaitUntil([&] { return cancelled.load(); })) {
    ADD_FAILURE() << "the wait held the ring mutex while it waited for the slot's lock";
    std::_Exit(1);  // the two threads can never be joined
  }
  canceller.join();
  // A second cancellation finds no further waiter to wake and is dropped.
  EXPECT_EQ(KvSKF_CancelWaitForDevEvent(), SAR_OK);
  SkfEventRing ring;
  ASSERT_EQ(SkfEventRingSnapshot(&ring), 0u);
  EXPECT_EQ(ring.u4Waiters, 1u);
  EXPECT_EQ(ring.u4Cancels, 1u);
  (void)KvSKF_UnlockDev(SkfHandleToArg(dev));
  EXPECT_EQ(waiter.Result(), SAR_NOT_EVENTERR);
  ASSERT_EQ(SkfEventRingSnapshot(&ring), 0u);
  EXPECT_EQ(ring.u4Cancels, 0u) << "no cancellation is left for a later wait";
}

TEST_F(SkfTest, DisconnectAfterPullWithoutReplug) {
  uint32_t device = 0;
  const u32 slot = PlugToken(4, &device);
  const SkfHandle dev = Connect(slot);
  ASSERT_EQ(bench_.Unplug(device), 0);
  u32 state = 9;
  EXPECT_EQ(KvSKF_GetDevState(DeviceName(slot).c_str(), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
  SkfDevInfo info;
  EXPECT_NE(KvSKF_GetDevInfo(SkfHandleToArg(dev), &info), SAR_OK);
  // Only a device handle disconnects, also while its token is gone.
  SkfAppRec app = {0, dev, slot, "app", 0x0100 | slot, 0};
  ASSERT_EQ(SkfNewAppHandle(&app), 0u);
  const SkfHandle appHandle = static_cast<SkfHandle>(app.u8Handle);
  EXPECT_EQ(KvSKF_DisConnectDev(SkfHandleToArg(appHandle)), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Known(appHandle));
  EXPECT_EQ(KvSKF_DisConnectDev(SkfHandleToArg(dev)), SAR_OK);
  EXPECT_FALSE(Known(appHandle));
  EXPECT_FALSE(Known(dev));
  SkfHandleArg h = nullptr;
  EXPECT_EQ(KvSKF_ConnectDev(DeviceName(slot).c_str(), &h), SAR_VENDOR_NO_DEVICE);
}

// Tokens of either hardware version and device-authentication cipher: the
// DEVINFO words follow the token's answer, and device authentication with an
// SM4 cryptogram made by OpenSSL goes through with the P2 of that token.
TEST_F(SkfTest, DeviceAuthenticationOnEitherHardwareVersion) {
  struct Case {
    const char* model;
    uint8_t hwMajor;
    u32 symCap;
    u32 authAlg;
    uint8_t p2;
  };
  const Case cases[] = {
      {"token;hw=1", 1, 0x00000401, 0x00000401, 0x02},
      {"token;hw=2;sym=103;auth=101", 2, 0x00000103, 0x00000101, 0x02},
      {"token;hw=1;auth=101", 1, 0x00000401, 0x00000101, 0x00},
      {"token", 2, 0x00000401, 0x00000401, 0x00},
  };
  uint8_t port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    vt::DeviceSpec spec = slottest::Token(port++);
    spec.model = c.model;
    const uint32_t device = bench_.Plug(spec);
    ASSERT_NE(device, 0u);
    u32 size = 0;
    ASSERT_EQ(KvSKF_EnumDev(1, nullptr, &size), SAR_OK);
    const u32 slot = size / 16;  // the newest token takes the next slot
    const SkfHandle dev = Connect(slot);
    SkfDevInfo info;
    ASSERT_EQ(KvSKF_GetDevInfo(SkfHandleToArg(dev), &info), SAR_OK);
    EXPECT_EQ(info.stHwVersion.u1Major, c.hwMajor);
    // The token's ciphers and modes are all named (the card-OS driver's mask
    // also reads bit 0x400 as three-key 3DES, which may add its bits).
    EXPECT_EQ(u32{info.u4AlgSymCap} & c.symCap, c.symCap);
    EXPECT_EQ(u32{info.u4DevAuthAlgId}, c.authAlg);

    u8 block[16] = {};
    ASSERT_EQ(KvSKF_GenRandom(SkfHandleToArg(dev), block, 8), SAR_OK);
    u8 cryptogram[16];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char*>("1234567812345678"),
                                 nullptr),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, cryptogram, &n, block, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    bench_.CommandLog(device, true);
    EXPECT_EQ(KvSKF_DevAuth(SkfHandleToArg(dev), cryptogram, 16), SAR_OK);
    EXPECT_EQ(KvSKF_DevAuth(SkfHandleToArg(dev), cryptogram, 16), SAR_FAIL)
        << "the challenge was used up (6985)";
    u32 sent = 0;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device)) {
      if (r.ins != 0x10) continue;
      EXPECT_EQ(r.p2, c.p2);
      ++sent;
    }
    EXPECT_EQ(sent, 2u);
  }
}

TEST(SkfDevInfoFill, LayoutVersionsAndClampedTexts) {
  BlkTokenInfoTag t = {};
  std::memset(t.achManufacturer, 'M', sizeof t.achManufacturer);
  t.u4ManufacturerLen = 200;  // longer than its field: clamped
  std::memcpy(t.achIssuer, "issuer", 6);
  t.u4IssuerLen = 6;
  std::memset(t.achLabel, 'L', sizeof t.achLabel);
  t.u4LabelLen = 33;
  std::memcpy(t.achSerial, "0123", 4);
  t.u4SerialLen = 4;
  t.u4HardwareVersion = 0x00020005;
  t.u4FirmwareVersion = 0x00030107;
  t.u4SymmCaps = 1u << 18;
  t.u4DevAuthAlg = (1u << 18) | 0xF;
  t.u4AsymCaps = 0x3;
  t.u4HashCaps = 0x26;
  t.u4TotalSpace = 0x11223344;
  t.u4FreeSpace = 0x55667788;
  t.u4MaxEccDataSize = 919;
  t.u4MaxBufferSize = 1024;
  u8 out[294];
  std::memset(out, 0xEE, sizeof out);
  SkfFillDevInfo(&t, reinterpret_cast<SkfDevInfo*>(out));
  auto u32At = [&](size_t at) {
    u32 v;
    std::memcpy(&v, out + at, 4);
    return v;
  };
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 2), 64), std::string(64, 'M'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 66), 7), std::string("issuer\0", 7));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 130), 32), std::string(32, 'L'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 162), 5), std::string("0123\0", 5));
  EXPECT_EQ(out[194], 2);
  EXPECT_EQ(out[195], 5);
  EXPECT_EQ(out[196], 3) << "the firmware's major version sits in bits 23-16";
  EXPECT_EQ(out[197], 7);
  EXPECT_EQ(u32At(198), 0x00000401u);
  EXPECT_EQ(u32At(202), 0x00030300u);
  EXPECT_EQ(u32At(206), 0x00000007u);
  EXPECT_EQ(u32At(210), 0x0000041Fu);
  EXPECT_EQ(u32At(214), 0x11223344u);
  EXPECT_EQ(u32At(218), 0x55667788u);
  EXPECT_EQ(u32At(222), 919u);
  EXPECT_EQ(u32At(226), 1024u);
  for (size_t i = 230; i < 294; ++i) EXPECT_EQ(out[i], 0) << i;
}

}  // namespace
