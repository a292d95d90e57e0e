// The device's remote unblock on the binding fixture: the remote-unblock
// dialog's answer (a DER SEQUENCE that opens with two OCTET STRINGs, and the
// new PIN) is handed on to the unblock as its authentication value (bytes
// 16 to 23 of the first), unblock data (the second) and PIN; every length the
// library reports or the data declares is checked against what was received
// and the room it goes to, and anything else answers 0xE0600003 without an
// unblock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EccTestUtil.h"
#include "KvMgrInterfaces.h"
#include "MgrFixture.h"

namespace {

using kvtest::Bytes;

constexpr u32 kBadData = 0xE0600003u;

using kvtest::DerTlv;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Counting(size_t n, u8 start) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(start + i);
  return out;
}

const Bytes kFirst = Counting(32, 0x10);
const Bytes kSecond = Counting(40, 0x80);
const std::string kPin = "654321";

class MgrRemoteUnblock : public mgrtest::FixtureTest {
 protected:
  void SetUp() override {
    mgrtest::FixtureTest::SetUp();
    if (HasFatalFailure()) return;
    setRemote_ = reinterpret_cast<SetRemote>(dlsym(library_, "MgrFixtureSetRemote"));
    remoteSeen_ = reinterpret_cast<RemoteSeen>(dlsym(library_, "MgrFixtureRemoteSeen"));
    ASSERT_TRUE(setRemote_ && remoteSeen_);
    ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, KV_MGR_CALLBACK_INDEX, nullptr), 0u);
    device_ = korvane::IManagerFactory::GetInstance()->CreateDevice(1, nullptr);
  }
  void TearDown() override {
    if (device_) {
      EXPECT_EQ(device_->Release(), 0);
    }
    EXPECT_EQ(XSlotLibFinal(), 0u);
    mgrtest::FixtureTest::TearDown();
  }

  // The dialog answers the data and the PIN; the lengths it reports may be
  // other than what it wrote.
  u32 Run(const Bytes& data, u32 reportedData, u32 reportedPin) {
    static const u8 kNone = 0;
    setRemote_(reinterpret_cast<const u8*>(kPin.data()), static_cast<u32>(kPin.size()), reportedPin,
               data.empty() ? &kNone : data.data(), static_cast<u32>(data.size()), reportedData);
    return device_->RemoteUnblockUserPin();
  }
  u32 Run(const Bytes& data) {
    return Run(data, static_cast<u32>(data.size()), static_cast<u32>(kPin.size()));
  }

  struct Seen {
    u32 calls = 0;
    Bytes auth, data;
    std::string pin;
    u32 hash = 0, pinType = 0;
  };
  Seen Received() {
    u8 auth[64], data[4096], pin[64];
    u32 authLength = 0, dataLength = 0, pinLength = 0;
    Seen seen;
    seen.calls = remoteSeen_(auth, &authLength, data, &dataLength, pin, &pinLength, &seen.hash,
                             &seen.pinType);
    seen.auth.assign(auth, auth + authLength);
    seen.data.assign(data, data + dataLength);
    seen.pin.assign(reinterpret_cast<char*>(pin), pinLength);
    return seen;
  }

  using SetRemote = void (*)(const u8*, u32, u32, const u8*, u32, u32);
  using RemoteSeen = u32 (*)(u8*, u32*, u8*, u32*, u8*, u32*, u32*, u32*);
  SetRemote setRemote_ = nullptr;
  RemoteSeen remoteSeen_ = nullptr;
  korvane::ICryptDevice* device_ = nullptr;
};

TEST_F(MgrRemoteUnblock, TheTwoOctetStringsAndThePinReachTheUnblock) {
  const Bytes data = DerTlv(0x30, Cat(DerTlv(0x04, kFirst), DerTlv(0x04, kSecond)));
  ASSERT_EQ(Run(data), 0u);
  const Seen seen = Received();
  EXPECT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.auth, Bytes(kFirst.begin() + 16, kFirst.begin() + 24));
  EXPECT_EQ(seen.data, kSecond);
  EXPECT_EQ(seen.pin, kPin);
  EXPECT_EQ(seen.hash, 0x80000006u) << "SM3";
  EXPECT_EQ(seen.pinType, 1u);
}

TEST_F(MgrRemoteUnblock, OctetStringsOfTheirRoomsFitAndLongerOnesAreRefused) {
  // Within the 2048 bytes of data: each string in turn at its room's size.
  const Bytes firstFull = DerTlv(0x30, Cat(DerTlv(0x04, Counting(1024, 1)), DerTlv(0x04, Counting(1000, 2))));
  ASSERT_EQ(Run(firstFull), 0u);
  EXPECT_EQ(Received().auth, Counting(8, 17));
  const Bytes secondFull = DerTlv(0x30, Cat(DerTlv(0x04, kFirst), DerTlv(0x04, Counting(1024, 2))));
  ASSERT_EQ(Run(secondFull), 0u);
  EXPECT_EQ(Received().data, Counting(1024, 2));
}

// Every case is refused before the unblock.
TEST_F(MgrRemoteUnblock, DataThatIsNotTwoOctetStringsInsideWhatWasReceivedIsRefused) {
  const Bytes good = DerTlv(0x30, Cat(DerTlv(0x04, kFirst), DerTlv(0x04, kSecond)));
  Bytes longSequence = good;
  longSequence[1] = static_cast<u8>(longSequence[1] + 1);  // one byte more than received
  Bytes longFirst = good;
  longFirst[3] = 0x7F;  // the first string runs past the sequence
  struct Case {
    const char* name;
    Bytes data;
    u32 reportedData;
    u32 reportedPin;
  };
  const u32 goodLength = static_cast<u32>(good.size());
  const u32 pinLength = static_cast<u32>(kPin.size());
  const std::vector<Case> cases = {
      {"a SET, not a SEQUENCE", DerTlv(0x31, Cat(DerTlv(0x04, kFirst), DerTlv(0x04, kSecond))), 0, pinLength},
      {"an INTEGER first", DerTlv(0x30, Cat(DerTlv(0x02, kFirst), DerTlv(0x04, kSecond))), 0, pinLength},
      {"a BIT STRING second", DerTlv(0x30, Cat(DerTlv(0x04, kFirst), DerTlv(0x03, kSecond))), 0, pinLength},
      {"a sequence longer than the data", longSequence, 0, pinLength},
      {"a first string longer than the sequence", longFirst, 0, pinLength},
      {"a first string of 1025 bytes",
       DerTlv(0x30, Cat(DerTlv(0x04, Counting(1025, 1)), DerTlv(0x04, kSecond))), 0, pinLength},
      {"a second string of 1025 bytes",
       DerTlv(0x30, Cat(DerTlv(0x04, kFirst), DerTlv(0x04, Counting(1025, 2)))), 0, pinLength},
      {"a first string without the 8 bytes at 16",
       DerTlv(0x30, Cat(DerTlv(0x04, Counting(23, 1)), DerTlv(0x04, kSecond))), 0, pinLength},
      {"data longer than its room reported", good, 2049, pinLength},
      {"a PIN longer than its room reported", good, goodLength, 65},
      {"no data", Bytes{}, 0, pinLength},
      {"an empty sequence", DerTlv(0x30, Bytes{}), 0, pinLength},
      {"a sequence without a second string", DerTlv(0x30, DerTlv(0x04, kFirst)), 0, pinLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 reported = c.reportedData ? c.reportedData : static_cast<u32>(c.data.size());
    EXPECT_EQ(Run(c.data, reported, c.reportedPin), kBadData);
    EXPECT_EQ(Received().calls, 0u);
  }
}

}  // namespace
