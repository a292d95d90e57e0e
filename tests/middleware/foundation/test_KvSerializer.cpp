// Argument serializer: the record bytes, a sender-to-receiver round trip,
// guarded blocks that report overruns and changed inputs, and malformed
// buffers read without faults under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KvSerializer.h"

#include "../../crypto/KvCipherTestUtil.h"  // Hex

namespace {

using kvtest::Bytes;
using kvtest::Hex;

// Exercises the argument serializer from format text to wire bytes and back. A sender calls
// Serialize and then GetBuffer; a receiver calls Parse, then Deserialize, which allocates blocks
// for pointer items, and last FreeBlocks, which reports overruns and changed inputs. This helper
// does the usual two calls, first for the length and then for the bytes, and skips the second when
// nothing was serialized. The later tests feed cut, forged and randomly changed buffers through
// the same path, using exact-size copies so that the sanitizers see a read past the end.
Bytes Buffer(ISerializer& s) {
  u32 len = 0;
  EXPECT_TRUE(s.GetBuffer(nullptr, &len));
  Bytes out(len);
  if (len) {
    EXPECT_TRUE(s.GetBuffer(out.data(), &len));
  }
  return out;
}

// A record is a flag byte, the length T of what follows, and then the length fields and data. In
// 88 05 04 01020304, T = 5 covers the one-byte input length 4 and four data bytes. The expected
// bytes show 0x80 for input, 0x40 for output, 0x20 for a pointer and 0x10 for a null pointer,
// which has T = 0. The name is a record of its own with flag 0x02 and its terminating zero.
TEST(KvSerializer, RecordBytes) {
  CSerializer s;
  const u8 value[4] = {1, 2, 3, 4};
  ASSERT_TRUE(s.Serialize("in,v,4", value));
  EXPECT_EQ(Buffer(s), Hex("88050401020304"));

  CSerializer nulls;
  u8* none = nullptr;
  // A pointer item takes the address of the pointer variable, so a null argument is a variable
  // that holds null.
  ASSERT_TRUE(nulls.Serialize("in,p,4;out,p,4;inout,pz,1", &none, &none, &none));
  EXPECT_EQ(Buffer(nulls), Hex("B000" "7000" "F000"));

  CSerializer named;
  ASSERT_TRUE(named.SetName("ab"));
  ASSERT_TRUE(named.Serialize("in,v,1", value));
  EXPECT_EQ(Buffer(named), Hex("02036162" "00" "8802010" "1"));
}

TEST(KvSerializer, LengthFieldsKeepLargeSizesWhole) {
  struct Case {
    u32 size;
    const char* header;  // flags, T and the input-length field
  };
  // Lengths below 0x80 take one byte; larger ones take 0x80 plus the count of big-endian bytes
  // that follow. T includes the inner length field: for 0x80 bytes of data that field is 81 80, so
  // T is 128 + 2 = 130, written 81 82.
  const Case cases[] = {
      {0x7F, "A8" "8180" "7F"},
      {0x80, "A8" "8182" "8180"},
      {0xFF, "A8" "820101" "81FF"},
      {0x100, "A8" "820103" "820100"},
      {0xFFFF, "A8" "83010002" "82FFFF"},
      {0x10000, "A8" "83010004" "83010000"},
      {0x1000000, "A8" "8401000005" "8401000000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    Bytes data(k.size);
    for (u32 i = 0; i < k.size; ++i) data[i] = static_cast<u8>(i * 7);
    u8* p = data.data();
    CSerializer s;
    ASSERT_TRUE(s.Serialize(("in,p," + std::to_string(k.size)).c_str(), &p));
    const Bytes out = Buffer(s);
    const Bytes header = Hex(k.header);
    ASSERT_EQ(out.size(), header.size() + k.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + header.size()), header);

    CSerializer r;
    ASSERT_TRUE(r.Parse(out.data(), static_cast<u32>(out.size())));
    u8* block = nullptr;
    ASSERT_TRUE(r.Deserialize(1, &block));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(r.GetBlockSize(block), k.size);
    EXPECT_EQ(std::memcmp(block, data.data(), k.size), 0);
    // Both start as true, so the false expected below must have been written by FreeBlocks.
    bool overrun = true, changed = true;
    EXPECT_TRUE(r.FreeBlocks(&overrun, &changed));
    EXPECT_FALSE(overrun);
    EXPECT_FALSE(changed);
  }
}

TEST(KvSerializer, RoundTripBetweenSenderAndReceiver) {
  std::unique_ptr<ISerializer> sender(CreateSerializer());
  ASSERT_TRUE(sender->SetName("SignData"));
  u32 handle = 0x12345678;
  char text[] = "hello";
  char* textPtr = text;
  u8 input[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  u8* inputPtr = input;
  u8 output[64];
  u8* outputPtr = output;
  u8 io[4] = {0xA, 0xB, 0xC, 0xD};
  u8* ioPtr = io;
  // The text item has no size in the format; it is measured from the string with its terminating
  // zero, 6 bytes for "hello". The last item sends 4 bytes but offers room for 16 on the way back.
  ASSERT_TRUE(sender->Serialize("in,v,4;in,pz;in,p,10;out,p,64;inout,p,4,16", &handle, &textPtr,
                                &inputPtr, &outputPtr, &ioPtr));
  // Output-buffer rule.
  u32 len = 0;
  ASSERT_TRUE(sender->GetBuffer(nullptr, &len));
  Bytes wire(len);
  u32 shortLen = len - 1;
  // A buffer one byte short is refused, but the needed length is still written back, so the caller
  // can allocate and try again.
  EXPECT_FALSE(sender->GetBuffer(wire.data(), &shortLen));
  EXPECT_EQ(shortLen, len);
  EXPECT_FALSE(sender->GetBuffer(wire.data(), nullptr));
  ASSERT_TRUE(sender->GetBuffer(wire.data(), &len));

  std::unique_ptr<ISerializer> receiver(CreateSerializer());
  ASSERT_TRUE(receiver->Parse(wire.data(), len));
  const char* name = nullptr;
  ASSERT_TRUE(receiver->GetName(&name));
  EXPECT_STREQ(name, "SignData");
  u32 gotHandle = 0;
  char* gotText = nullptr;
  u8* gotInput = nullptr;
  u8* gotOutput = nullptr;
  u8* gotIo = nullptr;
  ASSERT_TRUE(receiver->Deserialize(5, &gotHandle, &gotText, &gotInput, &gotOutput, &gotIo));
  EXPECT_EQ(gotHandle, 0x12345678u);
  EXPECT_STREQ(gotText, "hello");
  EXPECT_EQ(receiver->GetBlockSize(gotText), 6u);
  EXPECT_EQ(std::memcmp(gotInput, input, 10), 0);
  // A named serializer carries an output item both ways.
  EXPECT_EQ(receiver->GetBlockSize(gotOutput), 64u);
  // The block takes the larger of the two sizes, 4 in and 16 out.
  EXPECT_EQ(receiver->GetBlockSize(gotIo), 16u);
  EXPECT_EQ(std::memcmp(gotIo, io, 4), 0);
  std::memset(gotOutput, 0x5A, 64);  // writing outputs changes nothing
  // This overwrites the four input bytes as well. Since the item is also an output, that must not
  // count as a changed input.
  std::memset(gotIo, 0x5A, 16);
  EXPECT_EQ(receiver->GetBlockSize(input), 0u);  // not one of its blocks
  bool overrun = true, changed = true;
  ASSERT_TRUE(receiver->FreeBlocks(&overrun, &changed));
  EXPECT_FALSE(overrun);
  EXPECT_FALSE(changed);
  // Once freed, the block is no longer known and its size is answered as 0.
  EXPECT_EQ(receiver->GetBlockSize(gotInput), 0u);
}

// Gives each test one input-only block of seven bytes to damage. Seven is no multiple of four, so
// changes can be tried both in the first four bytes and in the odd tail.
class GuardedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    u8* p = data_;
    CSerializer s;
    ASSERT_TRUE(s.Serialize("in,p,7", &p));
    // This buffer is gone when SetUp returns, while the blocks are checked later, so the receiver
    // must hold everything it needs for that check itself.
    const Bytes wire = Buffer(s);
    ASSERT_TRUE(r_.Parse(wire.data(), static_cast<u32>(wire.size())));
    ASSERT_TRUE(r_.Deserialize(1, &block_));
    ASSERT_NE(block_, nullptr);
  }
  // Starts both flags at the opposite of the wanted value, so a flag that FreeBlocks leaves
  // unwritten fails the test.
  void Check(bool wantOverrun, bool wantChanged) {
    bool overrun = !wantOverrun, changed = !wantChanged;
    ASSERT_TRUE(r_.FreeBlocks(&overrun, &changed));
    EXPECT_EQ(overrun, wantOverrun);
    EXPECT_EQ(changed, wantChanged);
  }
  u8 data_[7] = {1, 2, 3, 4, 5, 6, 7};
  CSerializer r_;
  u8* block_ = nullptr;
};

TEST_F(GuardedBlock, Untouched) { Check(false, false); }
TEST_F(GuardedBlock, OneBytePastTheEnd) {
  // Index 7 is the first byte behind the data. Flipping all its bits makes it differ whatever the
  // guard holds.
  block_[7] ^= 0xFF;
  Check(true, false);
}
TEST_F(GuardedBlock, ChangedTailByte) {
  block_[6] ^= 0x01;  // among the bytes read as a big-endian number
  Check(false, true);
}
TEST_F(GuardedBlock, ChangedWordByte) {
  block_[1] ^= 0x80;
  Check(false, true);
}
TEST_F(GuardedBlock, OverwrittenHeaderIsNoLicenceToReadElsewhere) {
  const u32 huge = 0x7FFFFFF0u;
  // Writes into the bookkeeping in front of the block. If FreeBlocks trusted a size of 0x7FFFFFF0
  // from there, it would read almost 2 GiB; it has to report an overrun instead.
  std::memcpy(block_ - 8, &huge, 4);
  Check(true, false);
}

TEST(KvSerializer, FormatErrorsAndZeroArguments) {
  u32 v = 7;
  // In turn: an unknown direction, an unknown kind, too many fields, a size that is no number, a
  // missing kind, and a size beyond 32 bits.
  for (const char* format : {"get,v,4", "in,x,4", "in,v,4,4,4", "in,v,four", "in", "in,v,99999999999"}) {
    CSerializer s;
    EXPECT_FALSE(s.Serialize(format, &v)) << format;
  }
  CSerializer s;
  EXPECT_FALSE(s.Serialize(nullptr));
  // The second value pointer is null, so the call fails after the first record has been written.
  EXPECT_FALSE(s.Serialize("in,v,4;in,v,4", &v, nullptr));
  EXPECT_EQ(Buffer(s), Hex("88050407000000"));  // the first record stays
  EXPECT_TRUE(s.Serialize(";;in,,v,,1;", &v));    // empty items and fields skipped
  // The 7 bytes kept from the failed call plus a new record of 4: flags, T, length and one data
  // byte.
  EXPECT_EQ(Buffer(s).size(), 7u + 4u);
  EXPECT_FALSE(s.SetName(""));
  EXPECT_FALSE(s.SetName(nullptr));
  const char* name = "x";
  EXPECT_FALSE(s.GetName(&name));
  // A serializer without a name also clears the caller's pointer, so no old value is left in it.
  EXPECT_EQ(name, nullptr);
}

// The first Serialize after Parse discards the parsed records; from the second on, records are
// added behind the earlier ones.
TEST(KvSerializer, SerializeAfterParseStartsAfresh) {
  CSerializer s;
  const Bytes wire = Hex("88020155");
  ASSERT_TRUE(s.Parse(wire.data(), 4));
  u8 v = 0x66;
  ASSERT_TRUE(s.Serialize("in,v,1", &v));
  EXPECT_EQ(Buffer(s), Hex("88020166"));
  ASSERT_TRUE(s.Serialize("in,v,1", &v));  // appends now
  EXPECT_EQ(Buffer(s), Hex("88020166" "88020166"));
}

TEST(KvSerializer, OutputOnlyTextCarriesItsSizeOnly) {
  char text[] = "abc";
  char* p = text;
  CSerializer s;
  ASSERT_TRUE(s.Serialize("out,pz", &p));
  // The size 4 counts "abc" and its terminating zero, but none of the characters are sent. The
  // receiver gets a block of that size to fill.
  EXPECT_EQ(Buffer(s), Hex("640104"));
  CSerializer r;
  const Bytes wire = Buffer(s);
  ASSERT_TRUE(r.Parse(wire.data(), 3));
  char* block = nullptr;
  ASSERT_TRUE(r.Deserialize(1, &block));
  EXPECT_EQ(r.GetBlockSize(block), 4u);
}

TEST(KvSerializer, InputLongerThanOutputStaysWhole) {
  u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u8* p = data;
  CSerializer s;
  ASSERT_TRUE(s.Serialize("inout,p,8,2", &p));
  const Bytes wire = Buffer(s);
  CSerializer r;
  ASSERT_TRUE(r.Parse(wire.data(), static_cast<u32>(wire.size())));
  u8* block = nullptr;
  ASSERT_TRUE(r.Deserialize(1, &block));
  // The block must hold the 8 input bytes although only 2 are declared as output.
  EXPECT_EQ(r.GetBlockSize(block), 8u);
  EXPECT_EQ(std::memcmp(block, data, 8), 0);
}

TEST(KvSerializer, ParseRefusesCutRecords) {
  u32 a = 1;
  u8 buf[300] = {};
  u8* p = buf;
  CSerializer s;
  ASSERT_TRUE(s.SetName("n"));
  ASSERT_TRUE(s.Serialize("in,v,4;in,p,300", &a, &p));
  const Bytes wire = Buffer(s);
  // A cut passes only between records: at 0, after the 4-byte name record (flags, T, "n", zero),
  // and after the 7-byte value record that follows it. Any other cut leaves a T that reaches past
  // the end.
  const u32 boundaries[] = {0, 4, 4 + 7};
  for (u32 cut = 0; cut < wire.size(); ++cut) {
    bool boundary = false;
    for (u32 b : boundaries) boundary = boundary || b == cut;
    CSerializer r;
    EXPECT_EQ(r.Parse(wire.data(), cut), boundary) << cut;
  }
  CSerializer r;
  EXPECT_FALSE(r.Parse(nullptr, 3));
}

// Hand-made records that lie about their inner lengths.
TEST(KvSerializer, MalformedRecords) {
  // What Deserialize does to the destination: leaves it as it was, sets it to null, or stores a
  // new block.
  enum Dest { kUntouched, kNull, kBlock };
  struct Case {
    const char* hex;
    bool parses;
    bool deserializes;
    Dest dest;
  };
  // Parse checks only that each T fits the buffer; the lengths inside a record are checked by
  // Deserialize. In A8 02 09 01, T = 2 matches the two bytes left, so it parses, but the input
  // length 9 has only one byte behind it, so it does not deserialize.
  const Case cases[] = {
      {"880504010203", false, false, kUntouched},  // T past the buffer
      {"8802050102", false, false, kUntouched},
      {"A8020901", true, false, kUntouched},       // input length past its record
      {"A801", false, false, kUntouched},
      {"A80185", true, false, kUntouched},         // length field of five bytes
      {"A8028200", true, false, kUntouched},       // length field cut short
      {"E405847FFFFFFF", true, false, kNull},      // output blocks beyond the limit
      {"6405840FFFFFFF", true, false, kNull},
      {"64058400010000", true, true, kBlock},      // 64 KiB output block: fine
      {"A80180", true, true, kBlock},              // a length byte 0x80 reads as 0
      {"B000", true, true, kNull},                 // pointers that were NULL
      {"7000", true, true, kNull},
      {"F000", true, true, kNull},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hex);
    const Bytes wire = Hex(k.hex);
    // An exact-size copy, so that any read past it is caught.
    std::unique_ptr<u8[]> exact(new u8[wire.size()]);
    std::memcpy(exact.get(), wire.data(), wire.size());
    CSerializer r;
    ASSERT_EQ(r.Parse(exact.get(), static_cast<u32>(wire.size())), k.parses);
    if (!k.parses) continue;
    // A marker that is never dereferenced; it tells a destination left alone from one set to null.
    void* const untouched = reinterpret_cast<void*>(0x1);
    void* dest = untouched;
    EXPECT_EQ(r.Deserialize(1, &dest), k.deserializes);
    switch (k.dest) {
      case kUntouched:
        EXPECT_EQ(dest, untouched);
        break;
      case kNull:
        EXPECT_EQ(dest, nullptr);
        break;
      case kBlock:
        EXPECT_NE(dest, untouched);
        EXPECT_NE(dest, nullptr);
        break;
    }
  }
}

TEST(KvSerializer, RecordCountAndDestinationCountDisagree) {
  u32 a = 0x11111111, b = 0x22222222;
  CSerializer s;
  ASSERT_TRUE(s.Serialize("in,v,4;in,v,4", &a, &b));
  const Bytes wire = Buffer(s);
  CSerializer r;
  ASSERT_TRUE(r.Parse(wire.data(), static_cast<u32>(wire.size())));
  u32 x = 0, y = 0, z = 0x33;
  EXPECT_TRUE(r.Deserialize(3, &x, &y, &z));  // two records present
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, b);
  EXPECT_EQ(z, 0x33u);
  // Deserialize starts at the first record on each call, so the same buffer can be read again,
  // here with fewer destinations than records.
  x = y = 0;
  EXPECT_TRUE(r.Deserialize(1, &x));
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, 0u);
  EXPECT_TRUE(r.Deserialize(0));
}

// Mutated buffers: every walk stays inside the buffer and every block inside
// its allocation (checked by the sanitizers), and no block outlives the
// serializer.
TEST(KvSerializer, MutatedBuffersUnderTheSanitizers) {
  u32 handle = 5;
  char text[] = "text";
  char* tp = text;
  u8 data[40] = {};
  u8* dp = data;
  CSerializer s;
  ASSERT_TRUE(s.SetName("call"));
  ASSERT_TRUE(s.Serialize("in,v,4;in,pz;inout,p,40,60;out,p,20", &handle, &tp, &dp, &dp));
  const Bytes wire = Buffer(s);
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes m = wire;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<u8>(rng());
    // About a quarter of the rounds also lose one to three bytes at the end, which tests
    // truncation together with changed lengths.
    if (rng() % 4 == 0) m.resize(m.size() - 1 - rng() % 3);
    std::unique_ptr<u8[]> exact(new u8[m.size()]);
    std::memcpy(exact.get(), m.data(), m.size());
    CSerializer r;
    // A refusal is a valid outcome here; only buffers that pass Parse go on to Deserialize.
    if (!r.Parse(exact.get(), static_cast<u32>(m.size()))) continue;
    // Value records copy up to their input size: destinations as large as the
    // whole buffer take any of them.
    std::vector<Bytes> dests(6, Bytes(wire.size() + 8));
    (void)r.Deserialize(6, dests[0].data(), dests[1].data(), dests[2].data(), dests[3].data(),
                        dests[4].data(), dests[5].data());
    bool overrun = false, changed = false;
    // The test writes to no block, so even after a Deserialize that failed halfway both flags must
    // stay false.
    ASSERT_TRUE(r.FreeBlocks(&overrun, &changed));
    EXPECT_FALSE(overrun);
    EXPECT_FALSE(changed);
  }
}

}  // namespace
