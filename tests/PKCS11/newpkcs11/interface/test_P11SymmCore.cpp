// The block-cipher core on a recording run: the pad check (every pad byte,
// one answer), padding, the buffers of padded and pending data wiped before
// they go back to the heap (this program routes operator delete[] through a
// check, linked with --wrap=_ZdaPv), and jobs that are left unchanged by a
// length query or a short buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "P11Symm.h"

namespace {

const void* g_watched = nullptr;
size_t g_watchedLen = 0;
bool g_seen = false;
bool g_wiped = false;

// The run copies its input to the output (a cipher of no interest here) and
// watches the buffer of the two that is one of the core's own.
const u8* g_callerInput = nullptr;
const u8* g_callerOutput = nullptr;
CK_RV CopyRun(CK_SLOT_ID, BlkP11SessionTag*, u64, const u8*, u64, const u8*, u64, u8* out,
              CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, u8) {
  if (in != g_callerInput) {
    g_watched = in;
    g_watchedLen = ulIn;
  } else if (out != g_callerOutput) {
    g_watched = out;
    g_watchedLen = ulIn;
  }
  std::memmove(out, in, ulIn);
  *pulOut = ulIn;
  return CKR_OK;
}

P11CipherJob Job(u64 block, bool pad, u8 mode = P11_SYMM_CBC) {
  P11CipherJob job{};
  job.run = CopyRun;
  job.blockSize = block;
  job.mode = mode;
  job.pad = pad ? 1 : 0;
  job.ivLen = block;
  return job;
}

}  // namespace

extern "C" void __real__ZdaPv(void* p);
extern "C" void __wrap__ZdaPv(void* p) {
  if (p != nullptr && p == g_watched) {
    g_seen = true;
    g_wiped = true;
    for (size_t i = 0; i < g_watchedLen; ++i)
      if (static_cast<const u8*>(p)[i] != 0) g_wiped = false;
    g_watched = nullptr;
  }
  __real__ZdaPv(p);
}

namespace {

TEST(P11SymmCore, PadChecksEveryPadByteWithOneAnswer) {
  struct Row {
    const char* name;
    std::vector<u8> tail;  // the last bytes of a 16-byte block, the rest 0x41
    CK_RV expected;
    u64 pad;
  };
  const Row rows[] = {
      {"pad 0", {0x00}, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"pad 0x11", {0x11}, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"pad 0xFF", {0xFF}, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"inner byte changed", {4, 5, 4, 4}, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"first pad byte changed", {3, 4, 4, 4}, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"pad 1", {0x01}, CKR_OK, 1},
      {"pad 4", {4, 4, 4, 4}, CKR_OK, 4},
      {"byte before the pad free", {9, 2, 2}, CKR_OK, 2},
      {"a whole block", std::vector<u8>(16, 16), CKR_OK, 16},
      {"a whole block, one byte off", [] {
         std::vector<u8> v(16, 16);
         v[0] = 15;
         return v;
       }(), CKR_ENCRYPTED_DATA_INVALID, 0},
  };
  for (const Row& row : rows) {
    u8 block[16];
    std::memset(block, 0x41, sizeof block);
    std::memcpy(block + 16 - row.tail.size(), row.tail.data(), row.tail.size());
    u64 pad = 99;
    EXPECT_EQ(P11UnpadBlock(16, block, &pad), row.expected) << row.name;
    if (row.expected == CKR_OK) {
      EXPECT_EQ(pad, row.pad) << row.name;
    }
  }
  // An 8-byte block: 9 is out of range.
  u8 des[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  u64 pad = 0;
  EXPECT_EQ(P11UnpadBlock(8, des, &pad), CKR_ENCRYPTED_DATA_INVALID);
}

TEST(P11SymmCore, PadBlockAddsAWholeBlockToAlignedData) {
  const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_ULONG n = 0;
  ASSERT_EQ(P11PadBlock(8, data, 8, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  u8 out[16];
  n = 15;
  EXPECT_EQ(P11PadBlock(8, data, 8, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(P11PadBlock(8, data, 8, out, &n), CKR_OK);
  const u8 want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
  n = 16;
  ASSERT_EQ(P11PadBlock(8, data, 5, out, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(out[5], 3);
  EXPECT_EQ(out[7], 3);
}

TEST(P11SymmCore, PaddedAndPendingBuffersAreWipedBeforeTheyGo) {
  const std::vector<u8> data(21, 0x5A);
  g_callerInput = data.data();
  std::vector<u8> out(64);
  g_callerOutput = out.data();
  // A padded single-part encryption builds its padded copy on the heap.
  P11CipherJob job = Job(16, true);
  CK_ULONG n = out.size();
  g_seen = false;
  ASSERT_EQ(P11CipherEncryptOnce(1, nullptr, &job, out.data(), &n, data.data(), data.size()),
            CKR_OK);
  EXPECT_EQ(n, 32u);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(g_wiped) << "the padded copy went back unwiped";
  // An update joins the pending bytes and the part in a heap buffer.
  job = Job(16, false);
  n = out.size();
  ASSERT_EQ(P11CipherEncryptUpdate(1, nullptr, &job, out.data(), &n, data.data(), 5), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(job.pendingLen, 5u);
  g_seen = false;
  n = out.size();
  ASSERT_EQ(P11CipherEncryptUpdate(1, nullptr, &job, out.data(), &n, data.data(), 16), CKR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(job.pendingLen, 5u);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(g_wiped) << "the joined blocks went back unwiped";
  // A padded single-part decryption decrypts into a heap buffer first.
  job = Job(16, true);
  std::vector<u8> cipher(32, 0x33);
  cipher[31] = 1;
  g_callerInput = cipher.data();
  g_seen = false;
  n = out.size();
  ASSERT_EQ(P11CipherDecryptOnce(1, nullptr, &job, out.data(), &n, cipher.data(), 32), CKR_OK);
  EXPECT_EQ(n, 31u);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(g_wiped) << "the decrypted block went back unwiped";
  g_callerInput = nullptr;
  g_callerOutput = nullptr;
}

TEST(P11SymmCore, QueriesAndShortBuffersLeaveTheJobAlone) {
  const std::vector<u8> data(40, 0x22);
  g_callerInput = data.data();
  for (bool decrypt : {false, true}) {
    P11CipherJob job = Job(16, decrypt);
    job.pendingLen = 3;
    std::memset(job.pending, 0x77, 3);
    std::memset(job.iv, 0x66, 16);
    const P11CipherJob before = job;
    const auto update = decrypt ? P11CipherDecryptUpdate : P11CipherEncryptUpdate;
    CK_ULONG n = 0;
    ASSERT_EQ(update(1, nullptr, &job, nullptr, &n, data.data(), 30), CKR_OK);
    // 33 bytes: two whole blocks; a padded decryption keeps none back (33
    // is not aligned).
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(&job, &before, sizeof job), 0);
    std::vector<u8> out(64);
    n = 31;
    EXPECT_EQ(update(1, nullptr, &job, out.data(), &n, data.data(), 30), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(&job, &before, sizeof job), 0);
    ASSERT_EQ(update(1, nullptr, &job, out.data(), &n, data.data(), 30), CKR_OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(job.pendingLen, 1u);
    // CBC carries the last cipher block: the output when encrypting, the
    // input when decrypting (here both are the copied input).
    EXPECT_EQ(std::memcmp(job.iv, data.data() + 13, 16), 0);
  }
  // A padded decryption of two aligned blocks holds the last one back.
  P11CipherJob job = Job(16, true);
  CK_ULONG n = 0;
  ASSERT_EQ(P11CipherDecryptUpdate(1, nullptr, &job, nullptr, &n, data.data(), 32), CKR_OK);
  EXPECT_EQ(n, 16u);
  std::vector<u8> out(64);
  ASSERT_EQ(P11CipherDecryptUpdate(1, nullptr, &job, out.data(), &n, data.data(), 32), CKR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(job.pendingLen, 16u);
  // 16 bytes alone stay pending.
  P11CipherJob small = Job(16, true);
  n = out.size();
  ASSERT_EQ(P11CipherDecryptUpdate(1, nullptr, &small, out.data(), &n, data.data(), 16), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(small.pendingLen, 16u);
  g_callerInput = nullptr;
}

// A caller may hand the same buffer as input and output: the bytes that
// stay pending are those of the input, not what the run wrote over them.
TEST(P11SymmCore, AnUpdateInPlaceKeepsTheInputsRest) {
  for (bool decrypt : {false, true}) {
    std::vector<u8> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i + 1);
    const std::vector<u8> original = data;
    P11CipherJob job = Job(16, false);
    job.pendingLen = 3;
    std::memset(job.pending, 0xA0, 3);
    const auto update = decrypt ? P11CipherDecryptUpdate : P11CipherEncryptUpdate;
    CK_ULONG n = data.size();
    // 3 pending and 30 new bytes: two blocks out over the input, one byte kept.
    ASSERT_EQ(update(1, nullptr, &job, data.data(), &n, data.data(), 30), CKR_OK);
    ASSERT_EQ(n, 32u);
    ASSERT_EQ(job.pendingLen, 1u);
    EXPECT_EQ(job.pending[0], original[29]) << (decrypt ? "decrypt" : "encrypt");
    // The chaining value is the last block that went through the run.
    std::vector<u8> joined(3, 0xA0);
    joined.insert(joined.end(), original.begin(), original.begin() + 29);
    EXPECT_EQ(std::memcmp(job.iv, joined.data() + 16, 16), 0);
  }
}

TEST(P11SymmCore, PaddingNeedsCbcAndWholeBlocksElsewhere) {
  const std::vector<u8> data(15, 1);
  std::vector<u8> out(64);
  CK_ULONG n = out.size();
  P11CipherJob ecbPad = Job(16, true, P11_SYMM_ECB);
  EXPECT_EQ(P11CipherEncryptOnce(1, nullptr, &ecbPad, out.data(), &n, data.data(), 15),
            CKR_MECHANISM_INVALID);
  P11CipherJob ecb = Job(16, false, P11_SYMM_ECB);
  EXPECT_EQ(P11CipherEncryptOnce(1, nullptr, &ecb, out.data(), &n, data.data(), 15),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(P11CipherDecryptOnce(1, nullptr, &ecb, out.data(), &n, data.data(), 15),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  ecb.pendingLen = 3;
  EXPECT_EQ(P11CipherEncryptFinal(1, nullptr, &ecb, out.data(), &n, nullptr, 0),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(P11CipherDecryptFinal(1, nullptr, &ecb, out.data(), &n, nullptr, 0),
            CKR_DATA_LEN_RANGE);
  P11CipherJob pad = Job(16, true);
  pad.pendingLen = 5;
  EXPECT_EQ(P11CipherDecryptFinal(1, nullptr, &pad, out.data(), &n, nullptr, 0),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
}

}  // namespace
