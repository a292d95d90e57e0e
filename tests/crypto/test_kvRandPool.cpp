// The MD5 entropy pool on states of its own: mixing checked against OpenSSL's
// MD5, credit and seeding rules, index edge cases, and the OS source through
// the test seam.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvRand.h"
#include "kvRandTestSeam.h"

namespace {

// Lets unique_ptr release a state through md_rand_deinit, which takes the address of the pointer
// and sets it to null; here it clears only the deleter's own copy.
struct StateDeleter {
  void operator()(kv_rand_state_st* st) const { md_rand_deinit(&st); }
};
using State = std::unique_ptr<kv_rand_state_st, StateDeleter>;

// Argument 0 creates the state without polling the OS, so entropy starts at 0. EXPECT is used
// because ASSERT needs a void function, so a null state would still be returned to the caller.
State NewState() {
  State st(md_rand_init(0));
  EXPECT_NE(st, nullptr);
  return st;
}

// Fake OS sources: a fixed pattern of a chosen length, counted.
int g_osCalls = 0;
// Upper limit of what one FakeOs call delivers; 0 plays an OS that has no entropy to give.
u32 g_osBytes = 0;

// Delivers the smaller of len and g_osBytes and reports that count. With g_osBytes at 16, a
// request for 32 writes 0xA0 to 0xAF and returns 16.
u32 FakeOs(u8* out, u32 len) {
  ++g_osCalls;
  const u32 n = len < g_osBytes ? len : g_osBytes;
  for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(0xA0 + i);
  return n;
}

// The reader hook and both globals are shared by the whole process, so TearDown removes the fake
// before another test can inherit it.
class KvRandPool : public ::testing::Test {
 protected:
  // Also restarts the call count, so call it before the draws that are to be counted. A test may
  // call it again to change the supply midway.
  void UseOs(u32 bytesPerRead) {
    g_osCalls = 0;
    g_osBytes = bytesPerRead;
    kvcrypto_rand_set_os_reader(FakeOs);
  }
  void TearDown() override { kvcrypto_rand_set_os_reader(nullptr); }

  // A state whose first draw found it seeded and stirred it.
  State SeededState() {
    // 32 bytes are exactly the threshold, so the single poll of the first draw is enough to seed
    // the state.
    UseOs(32);
    State st = NewState();
    u8 out[8];
    EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out, sizeof out), 1);
    EXPECT_EQ(st->seeded, 1u);
    EXPECT_EQ(st->stirred, 1u);
    // Stirring has filled the whole pool, so from here on the index wraps at the full pool size
    // and not at a smaller fill level.
    EXPECT_EQ(st->pool_used, KV_RAND_POOL_SIZE);
    return st;
  }
};

std::vector<u8> Md5(const std::vector<u8>& data) {
  std::vector<u8> out(16);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr), 1);
  return out;
}

TEST_F(KvRandPool, FirstInputBlockIsMd5OfDigestPoolInputAndCounters) {
  State st = NewState();
  // Credit 0 mixes the bytes in but leaves entropy at 0, which the last check relies on.
  ASSERT_EQ(md_rand_add(st.get(), "abc", 3, 0), 1);
  // MD5(digest 16 zero bytes || 3 pool bytes (zero) || "abc" || counters 16 zero bytes).
  std::vector<u8> message(16 + 3, 0);
  message.insert(message.end(), {'a', 'b', 'c'});
  message.insert(message.end(), 16, 0);
  const std::vector<u8> m = Md5(message);
  // The pool was all zero, so mixing the hash in leaves the first three bytes of the hash itself.
  EXPECT_EQ(std::vector<u8>(st->pool, st->pool + 3), std::vector<u8>(m.begin(), m.begin() + 3));
  EXPECT_EQ(st->pool[3], 0);
  EXPECT_EQ(std::vector<u8>(st->digest, st->digest + 16), m) << "digest ^= m on a zero digest";
  EXPECT_EQ(st->pool_index, 3);
  EXPECT_EQ(st->pool_used, 3);
  // counters[1] counts input blocks, while counters[0] counts draw requests. The hash above used
  // the value from before this increment, hence its 16 zero bytes.
  EXPECT_EQ(st->counters[1], 1);
  EXPECT_EQ(st->entropy, 0);
}

TEST_F(KvRandPool, InputCountsBlocksAndWrapsTheIndex) {
  State st = NewState();
  const std::vector<u8> input(1030, 0x11);
  // Input is hashed in blocks of up to 16 bytes, so 17 bytes split into 16 and 1.
  ASSERT_EQ(md_rand_add(st.get(), input.data(), 17, 0), 1);
  EXPECT_EQ(st->counters[1], 2) << "17 bytes are two blocks";
  ASSERT_EQ(md_rand_add(st.get(), input.data(), 1010, 0), 1);
  // 17 + 1010 = 1027 passes the end of the 1023-byte pool, which leaves the index at 4.
  EXPECT_EQ(st->pool_index, (17 + 1010) % KV_RAND_POOL_SIZE);
  EXPECT_EQ(st->pool_used, KV_RAND_POOL_SIZE);
  for (int i = KV_RAND_POOL_SIZE; i < KV_RAND_POOL_SIZE + KV_RAND_POOL_SLACK; ++i)
    EXPECT_EQ(st->pool[i], 0) << "input never writes behind the pool, position " << i;
}

TEST_F(KvRandPool, NothingHappensForEmptyRequests) {
  UseOs(32);
  State st = NewState();
  // A value other than 0 makes both a stray credit and a stray debit visible in the comparison
  // below.
  st->entropy = 5;
  std::vector<u8> before(sizeof *st);
  std::memcpy(before.data(), st.get(), before.size());
  u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out, 0), 1);
  // A negative length counts as an empty request: it succeeds and touches neither the buffer nor
  // the state.
  EXPECT_EQ(md_rand_pseudo_bytes(st.get(), out, -8), 1);
  EXPECT_EQ(md_rand_add(st.get(), "abc", 0, 5), 1) << "num 0 credits nothing";
  EXPECT_EQ(std::memcmp(before.data(), st.get(), before.size()), 0);
  EXPECT_EQ(g_osCalls, 0) << "no poll";
  EXPECT_EQ(out[0], 0xEE);
}

// One md_rand_add call: entropy before it, the credit passed, and the entropy expected after it.
struct CreditCase {
  const char* name;
  s32 start;
  int credit;
  s32 want;
};

TEST_F(KvRandPool, CreditTable) {
  // Credit is added only while entropy is below 32, but the sum is not cut to 32: 30 + 40 gives
  // 70. The last row would overflow a signed 32-bit value, so it stops at INT_MAX.
  const CreditCase cases[] = {
      {"seed 40 on 30", 30, 40, 70},
      {"no growth once at 32", 70, 40, 70},
      {"no growth at exactly 32", 32, 8, 32},
      {"zero credit", 10, 0, 10},
      {"large credit saturates", 31, INT_MAX, INT_MAX},
  };
  const std::vector<u8> bytes(64, 0x33);
  for (const auto& c : cases) {
    State st = NewState();
    st->entropy = c.start;
    // The length stays at 40 in each row while the credit varies, which shows that the credit
    // comes from the argument and not from the length.
    md_rand_add(st.get(), bytes.data(), 40, c.credit);
    EXPECT_EQ(st->entropy, c.want) << c.name;
  }
  State st = NewState();
  st->entropy = 30;
  md_rand_seed(st.get(), bytes.data(), 40);
  EXPECT_EQ(st->entropy, 70) << "a seed credits its length";
  md_rand_seed(st.get(), bytes.data(), 40);
  EXPECT_EQ(st->entropy, 70);
  EXPECT_EQ(md_rand_status(st.get()), 1);
  EXPECT_EQ(st->seeded, 0u) << "seeding never sets the flag itself";
}

TEST_F(KvRandPool, OneByteDrawAdvancesByAWholeBlock) {
  State st = SeededState();
  const int calls = g_osCalls;
  for (const int num : {1, 8, 9, 17}) {
    const s64 start = st->pool_index;
    const s64 requests = st->counters[0];
    std::vector<u8> out(static_cast<size_t>(num));
    EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out.data(), num), 1);
    // Draws move the index in steps of 8: 1 and 8 bytes advance it by 8, 9 bytes by 16 and 17
    // bytes by 24.
    s64 want = start + (num + 7) / 8 * 8;
    // The index is reduced only when it is beyond pool_used; an index equal to it is kept.
    if (want > st->pool_used) want %= st->pool_used;
    EXPECT_EQ(st->pool_index, want) << num;
    EXPECT_EQ(st->counters[0], requests + 1) << num;
  }
  EXPECT_EQ(g_osCalls, calls) << "a seeded pool polls no more";
}

TEST_F(KvRandPool, IndexRestingAtTheEndOfThePool) {
  State st = SeededState();
  // Set by hand so that an 8-byte draw ends exactly at 1023.
  st->pool_index = KV_RAND_POOL_SIZE - 8;
  u8 out[8];
  ASSERT_EQ(md_rand_nopseudo_bytes(st.get(), out, 8), 1);
  ASSERT_EQ(st->pool_index, KV_RAND_POOL_SIZE) << "a value equal to pool_used stays";

  // The copy takes in the slack behind the pool, because position 1023 lies there.
  const std::vector<u8> before(st->pool, st->pool + sizeof st->pool);
  ASSERT_EQ(md_rand_nopseudo_bytes(st.get(), out, 8), 1);
  // 1023 + 8 = 1031 is beyond pool_used and wraps to 8.
  EXPECT_EQ(st->pool_index, 8);
  // The pass writes position 1023 first, then continues at 0: positions 0-6.
  std::vector<int> changed;
  for (int i = 0; i < static_cast<int>(before.size()); ++i)
    if (st->pool[i] != before[static_cast<size_t>(i)]) changed.push_back(i);
  for (int i : changed) EXPECT_TRUE(i == KV_RAND_POOL_SIZE || i < 7) << "unexpected write at " << i;
  // Eight positions are written, but a byte can keep its old value by chance, so a few unchanged
  // ones are tolerated.
  EXPECT_GE(changed.size(), 5u);
}

TEST_F(KvRandPool, WithoutOsEntropyDrawsFailButWrite) {
  UseOs(0);
  State st = NewState();
  std::vector<u8> out(32, 0);
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out.data(), 32), 0);
  EXPECT_NE(out, std::vector<u8>(32, 0)) << "output is written all the same";
  EXPECT_EQ(st->entropy, 0) << "pid, uid and time are never credited";
  EXPECT_EQ(st->seeded, 0u);
  EXPECT_EQ(st->stirred, 0u);
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out.data(), 32), 0);
  EXPECT_EQ(g_osCalls, 2) << "each unseeded draw polls again";

  // Caller-supplied seed material is credited and lets the next draw succeed.
  const std::vector<u8> seed(32, 0x42);
  // 32 bytes credit 32, which meets the threshold although the OS still delivers nothing.
  md_rand_seed(st.get(), seed.data(), 32);
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out.data(), 32), 1);
  EXPECT_EQ(st->seeded, 1u);
  EXPECT_EQ(st->stirred, 1u);
}

TEST_F(KvRandPool, DebitWhileUnseededStopsAtZero) {
  UseOs(16);
  State st = NewState();
  u8 out[8];
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out, 8), 0) << "16 OS bytes are not enough";
  EXPECT_EQ(st->entropy, 8) << "credited 16, debited the request of 8";
  std::vector<u8> big(64);
  // This draw polls again, 8 + 16 = 24, and the debit of 64 then stops at 0.
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), big.data(), 64), 0);
  EXPECT_EQ(st->entropy, 0);
  // Two polls of 16 in a row reach the threshold.
  EXPECT_EQ(md_rand_poll(st.get()), 1);
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out, 8), 1);
}

TEST_F(KvRandPool, NegativeCreditIsDebitedWithoutOverflow) {
  UseOs(0);
  State st = NewState();
  const std::vector<u8> bytes(16, 0x44);
  md_rand_add(st.get(), bytes.data(), 16, INT_MIN);
  EXPECT_EQ(st->entropy, INT_MIN);
  u8 out[8];
  // Subtracting 8 from INT_MIN would overflow; the debit has to end at 0 instead.
  EXPECT_EQ(md_rand_nopseudo_bytes(st.get(), out, sizeof out), 0);
  EXPECT_EQ(st->entropy, 0) << "lowered by the request, not below 0";
}

TEST_F(KvRandPool, InitWithPollIsSeededOnlyByRealEntropy) {
  UseOs(0);
  State unseeded(md_rand_init(1));
  ASSERT_NE(unseeded, nullptr);
  EXPECT_EQ(unseeded->seeded, 0u);
  UseOs(32);
  State seeded(md_rand_init(1));
  ASSERT_NE(seeded, nullptr);
  EXPECT_EQ(seeded->seeded, 1u);
  // Polling credits one per OS byte, and without a draw nothing has been debited yet.
  EXPECT_EQ(seeded->entropy, 32);
  kv_rand_state_st* none = nullptr;
  // Both a pointer to null and a null argument are accepted.
  md_rand_deinit(&none);
  md_rand_deinit(nullptr);
  kv_rand_state_st* raw = md_rand_init(0);
  md_rand_deinit(&raw);
  EXPECT_EQ(raw, nullptr);
}

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char pattern[] = "/tmp/kvrand.XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  // The files go first because rmdir removes only an empty directory. An empty path means that
  // creation failed and there is nothing to remove.
  ~TempDir() {
    for (const auto& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Only builds the path and registers it for removal; the caller creates the file.
  std::string Add(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(KvRandDevices, DeviceReachedUnderTwoNamesIsReadOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Add("device");
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("0123456789", 1, 10, f);
  std::fclose(f);
  const std::string link = dir.Add("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string missing = dir.path() + "/missing";

  u8 out[32] = {};
  const char* twice[] = {file.c_str(), link.c_str()};
  // Both names lead to the same file. The buffer has room for 20 bytes, so a second read would
  // show in the count.
  EXPECT_EQ(kvcrypto_rand_read_devices(twice, 2, out, sizeof out), 10u);
  EXPECT_EQ(std::memcmp(out, "0123456789", 10), 0);
  // A missing path and a null entry are skipped without ending the loop over the names.
  const char* withMissing[] = {missing.c_str(), link.c_str(), nullptr};
  EXPECT_EQ(kvcrypto_rand_read_devices(withMissing, 3, out, sizeof out), 10u);
  // /dev/srandom does not exist on Linux: its absence is normal.
  const char* system[] = {"/dev/urandom", "/dev/random", "/dev/srandom"};
  EXPECT_EQ(kvcrypto_rand_read_devices(system, 3, out, sizeof out), 32u);
  // The length also caps the total over all devices.
  EXPECT_EQ(kvcrypto_rand_read_devices(system, 3, out, 4), 4u);
}

}  // namespace
