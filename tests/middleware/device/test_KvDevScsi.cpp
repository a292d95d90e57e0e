// Mass-storage tokens: the bulk-only command primitives and both framings
// against the virtual token, and the framings' edge cases against scripted
// bulk commands.
#include <memory>

#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

constexpr u32 kScsi = KV_DEV_KIND_SCSI;

class ScsiTest : public DriverTest {
 protected:
  // Plugs a fresh mass-storage token of the given model and opens it as the given class. The
  // driver table hands out an untyped handle; the cast lets tests look at its framing and device.
  // A failed open comes back as null, so each test asserts the handle before it uses it.
  BlkDevScsiHandleTag* Open(const char* model, u32 deviceClass) {
    vt::DeviceSpec spec = vt::MassStorageToken(1, {1});
    spec.model = model;
    return static_cast<BlkDevScsiHandleTag*>(PlugAndOpen(spec, kScsi, deviceClass));
  }
};

TEST_F(ScsiTest, Class2Exchanges) {
  BlkDevScsiHandleTag* handle = Open("token", 2);
  ASSERT_NE(handle, nullptr);
  // The framing is a function pointer on the handle, so comparing it shows which transmit routine
  // the exchanges below go through.
  EXPECT_EQ(handle->framing, ScsiTransmitClass2);
  Bytes answer;
  ASSERT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer.size(), kDeviceInfoLength);
  ASSERT_EQ(Transmit(kScsi, handle, GetChallenge(4000), &answer, 0, 4000), 0u);
  EXPECT_EQ(answer.size(), 4000u);
  // An empty command only receives. What comes back is the answer-to-reset, which begins with 3B
  // and carries no status word to strip.
  ASSERT_EQ(Transmit(kScsi, handle, {}, &answer), 0u);
  EXPECT_EQ(answer[0], 0x3B);
  // A status word from the token travels in the low half of the result: 6D00 becomes E0616D00.
  // Failures the host finds itself, such as the length error below, read E060xxxx instead.
  EXPECT_EQ(Transmit(kScsi, handle, {0x80, 0xCA, 0x00, 0x00, 0x00}, &answer), 0xE0616D00u);
  // A length field one byte off.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kInflatedLength, 0, 1), 0);
  EXPECT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), 0xE0601009u);
}

TEST_F(ScsiTest, ForeignStatusTag) {
  BlkDevScsiHandleTag* handle = Open("token", 2);
  ASSERT_NE(handle, nullptr);
  // The bulk primitive is called directly here, so the test opens the device itself and closes it
  // again before it goes back to exchanges through the framing.
  ASSERT_EQ(handle->device->Open(), 0u);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForeignTag, 0, 1), 0);
  // FE FF is the receive-only block of the class 2 framing, which is why the good answer further
  // down begins with that framing's marker 12.
  u8 block[16] = {0xFE, 0xFF};
  u8 data[256];
  u32 length = sizeof data;
  // Preset to a value other than 0, so that the check after the failed call proves the primitive
  // cleared it.
  u8 status = 0xEE;
  EXPECT_EQ(ScsiBulkIn(handle->device, 5, block, 16, data, &length, &status), 0xE0601008u);
  EXPECT_EQ(status, 0);
  // The length goes in as the capacity and comes out as the count, so it is set again before the
  // next call.
  length = sizeof data;
  ASSERT_EQ(ScsiBulkIn(handle->device, 5, block, 16, data, &length, &status), 0u);
  EXPECT_EQ(data[0], 0x12);
  // The command block has to be 16 bytes long; 15 is refused as a bad argument.
  EXPECT_EQ(ScsiBulkIn(handle->device, 5, block, 15, data, &length, &status), 0xE0601004u);
  handle->device->Close();
  // Through the framing: the status of the command's data, which the token
  // ran, is not this command's; the command is not sent again.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForeignTag, 0, 4), 0);
  // Counted before the exchange: a rise of exactly one shows that the token ran the command and
  // that the framing did not repeat it. The framing reports 1009 where the bare primitive gave
  // 1008.
  const u32 infos = bench_.CommandCount(device_, 0x04);
  Bytes answer;
  EXPECT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), 0xE0601009u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), infos + 1);
}

TEST_F(ScsiTest, GenericExchanges) {
  BlkDevScsiHandleTag* handle = Open("generic", 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->framing, ScsiTransmitGeneric);
  Bytes reference;
  ASSERT_EQ(Transmit(kScsi, handle, kDeviceInfo, &reference), 0u);
  EXPECT_EQ(reference.size(), kDeviceInfoLength);
  struct Case {
    vt::Fault fault;
    u8 target;
    u32 count;
    u32 result;
  };
  // The cases share one token, so each has to use up its own fault count or it would spoil the
  // next. Two inflated answers are spent on two reads and the third read succeeds; three use up
  // all the reads. For kErrorStatus the target is the low byte of the status: 07 gives 9007.
  const Case cases[] = {
      {vt::Fault::kBusy, 0, 3, 0},
      {vt::Fault::kErrorStatus, 0x07, 1, 0xE0619007u},
      {vt::Fault::kInflatedLength, 0, 2, 0},             // read again twice, then right
      {vt::Fault::kInflatedLength, 0, 3, 0xE0601009u},   // three such answers
      {vt::Fault::kOversizedLength, 0, 1, 0xE0601009u},  // runs past what came
  };
  for (const Case& c : cases) {
    ASSERT_EQ(bench_.InjectFault(device_, c.fault, c.target, c.count), 0);
    Bytes answer;
    EXPECT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), c.result) << static_cast<int>(c.fault);
    if (c.result == 0) {
      EXPECT_EQ(answer, reference);
    }
  }
  auto small = std::make_unique<u8[]>(16);
  u32 length = 16;
  EXPECT_EQ(Ops(kScsi).transmit(handle, 0, kDeviceInfo.data(), 7, small.get(), &length), 0xE0600005u);
  // The refusal reports the size the answer needs, not the 16 bytes offered.
  EXPECT_EQ(length, kDeviceInfoLength);
  // So many busy answers that the wait limit, not the end of the fault, stops the polling. It
  // comes last because the token stays busy afterwards.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kBusy, 0, 1000000), 0);
  DevSetWaitLimit(100);
  Bytes answer;
  EXPECT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), 0xE06190F0u);
}

TEST_F(ScsiTest, Class5IsNotSupported) {
  // Opening as class 5 succeeds; the refusal comes only with the first exchange.
  BlkDevScsiHandleTag* handle = Open("token", 5);
  ASSERT_NE(handle, nullptr);
  Bytes answer;
  EXPECT_EQ(Transmit(kScsi, handle, kDeviceInfo, &answer), 0xE0600013u);
}

class ScsiScriptTest : public ScriptTest {
 protected:
  // Runs one framing on a bare handle whose bulk functions are the scripted ones, so no token or
  // driver table is involved.
  u32 Run(u32 deviceClass, const Bytes& command, Bytes* answer) {
    BlkDevScsiHandleTag handle{};
    handle.deviceClass = deviceClass;
    handle.bulkOut = ScriptBulkOut;
    handle.bulkIn = ScriptBulkIn;
    // The filler makes a byte that is reported but was never written show up as EE.
    answer->assign(4096, 0xEE);
    u32 length = 4096;
    // An empty command has to be a null pointer: the generic framing refuses a pointer with size
    // 0.
    const u8* data = command.empty() ? nullptr : command.data();
    const u32 size = static_cast<u32>(command.size());
    const u32 rv = deviceClass == 2 ? ScsiTransmitClass2(&handle, data, size, answer->data(), &length)
                                    : ScsiTransmitGeneric(&handle, data, size, answer->data(), &length);
    // A length still at 4096 is taken as never written and gives an empty answer, so scripted
    // answers must stay shorter than that.
    answer->resize(length == 4096 ? 0 : length);
    return rv;
  }
  // Picks out the generic framing's blocks by their operation byte, which follows FF and the five
  // letters: 04 sends, C0 reads. One byte is returned per match, so the size is the count.
  static Bytes Sends(const Script& script, u8 operation) {
    Bytes seen;
    for (const Bytes& w : script.written)
      if (w.size() >= 7 && w[6] == operation) seen.push_back(operation);
    return seen;
  }
};

TEST_F(ScsiScriptTest, GenericAnswers) {
  struct Case {
    Bytes answer;
    u32 result;
    Bytes data;
  };
  // The first two bytes are the length L, high byte first: 000A is 10, eight data bytes and the
  // status word, so 12 bytes in all.
  Bytes twelve = {0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
  Bytes longer = twelve;
  longer.resize(16, 0);  // 4 bytes beyond L + 2: tolerated
  // A bare 6FFB or 6FFA is itself the status. In the ten-byte blocks that begin 01 00, a nonzero
  // byte 6 becomes the low byte of a 90xx status, so 33 gives 9033; with 0 there the exchange
  // succeeds whatever byte 7 holds.
  const Case cases[] = {
      {twelve, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {longer, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{0x6F, 0xFB}, 0xE0616FFBu, {}},
      {{0x6F, 0xFA}, 0xE0616FFAu, {}},
      {{0x00, 0x02, 0x6A, 0x82}, 0xE0616A82u, {}},
      {{0x00, 0x01, 0x90}, 0xE0601009u, {}},           // L below 2
      {{0x00, 0x06, 1, 2, 0x90, 0x00}, 0xE0601009u, {}},  // L + 2 beyond the bytes by 2
      {{0x01, 0x00, 0x00, 0, 0, 0, 0x33, 0x00, 0, 0}, 0xE0619033u, {}},
      {{0x01, 0x00, 0x00, 0, 0, 0, 0x00, 0x42, 0, 0}, 0, {}},  // other state: no data
  };
  for (const Case& c : cases) {
    script_ = Script();
    script_.answers = {c.answer};
    Bytes answer;
    EXPECT_EQ(Run(1, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), c.result);
    if (c.result == 0) {
      EXPECT_EQ(answer, c.data);
    }
  }
  // Send block FF "KVKEY" 04 and the length; read block FF "KVKEY" C0 10.
  script_ = Script();
  script_.answers = {twelve};
  Bytes answer;
  ASSERT_EQ(Run(1, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0u);
  ASSERT_EQ(script_.written.size(), 2u);
  // The length 0005 stands high byte first in bytes 7 and 8, and the command follows the 16-byte
  // block.
  const Bytes send = {0xFF, 'K', 'V', 'K', 'E', 'Y', 0x04, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0,
                      0x80, 0x04, 0x00, 0x00, 0x00};
  const Bytes read = {0xFF, 'K', 'V', 'K', 'E', 'Y', 0xC0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(script_.written[0], send);
  EXPECT_EQ(script_.written[1], read);
}

// An answer of fewer than two bytes is success without data: the answer
// length says 0, not the capacity the caller passed in.
TEST_F(ScsiScriptTest, GenericShortAnswerReportsNoData) {
  // Called without Run, which turns an untouched length into an empty answer and would hide the
  // very mistake looked for here.
  BlkDevScsiHandleTag handle{};
  handle.bulkOut = ScriptBulkOut;
  handle.bulkIn = ScriptBulkIn;
  const u8 command[5] = {0x80, 0x04, 0x00, 0x00, 0x00};
  for (const Bytes& reply : {Bytes{}, Bytes{0x90}}) {
    script_ = Script();
    script_.answers = {reply};
    u8 answer[64];
    u32 length = sizeof answer;
    ASSERT_EQ(ScsiTransmitGeneric(&handle, command, sizeof command, answer, &length), 0u);
    EXPECT_EQ(length, 0u) << reply.size();
  }
}

// An answer whose length field disagrees with what came is read again; the
// command, which the token ran, is sent once.
TEST_F(ScsiScriptTest, GenericLengthMismatchReadsAgain) {
  // L is 10, so 12 bytes belong to the answer and 8 are too many; the 4 extra bytes in
  // GenericAnswers still pass.
  Bytes twenty = {0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
  twenty.resize(20, 0);
  script_.answers = {twenty, twenty, twenty};
  Bytes answer;
  EXPECT_EQ(Run(1, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0xE0601009u);
  EXPECT_EQ(Sends(script_, 0x04).size(), 1u);
  EXPECT_EQ(Sends(script_, 0xC0).size(), 3u);
  script_ = Script();
  script_.answers = {twenty, {0x00, 0x03, 0xAB, 0x90, 0x00}};
  ASSERT_EQ(Run(1, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0u);
  EXPECT_EQ(answer, Bytes{0xAB});
  EXPECT_EQ(Sends(script_, 0x04).size(), 1u);
}

TEST_F(ScsiScriptTest, Class2Answers) {
  struct Case {
    Bytes answer;
    u32 result;
    Bytes data;
  };
  // An answer is the marker 12, a two-byte length and that many bytes, the status word included:
  // length 3 with AB 90 00 leaves one data byte. Another marker, a length below 2 or missing bytes
  // are refused.
  const Case cases[] = {
      {{0x12, 0x00, 0x02, 0x90, 0x00}, 0, {}},
      {{0x12, 0x00, 0x03, 0xAB, 0x90, 0x00}, 0, {0xAB}},
      {{0x12, 0x00, 0x03, 0x90, 0x00}, 0xE0601009u, {}},  // one byte short of its length
      {{0x12, 0x00, 0x01, 0x90}, 0xE0601009u, {}},
      {{0x13, 0x00, 0x02, 0x90, 0x00}, 0xE0601009u, {}},
      {{0x12, 0x00, 0x02, 0x6A, 0x82}, 0xE0616A82u, {}},
  };
  for (const Case& c : cases) {
    script_ = Script();
    script_.answers = {c.answer};
    Bytes answer;
    EXPECT_EQ(Run(2, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), c.result);
    if (c.result == 0) {
      EXPECT_EQ(answer, c.data);
    }
  }
  script_ = Script();
  script_.answers = {{0x12, 0x00, 0x02, 0x90, 0x00}};
  Bytes answer;
  ASSERT_EQ(Run(2, {0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0u);
  ASSERT_EQ(script_.written.size(), 2u);
  // Byte 1 of the block tells the operation: 01 sends, 02 reads the command's answer and FF only
  // receives. The payload has its own header, the marker 12 and the command's length.
  const Bytes send = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0, 0, 0, 0, 0,
                      0x12, 0x00, 0x05, 0x80, 0x04, 0x00, 0x00, 0x00};
  EXPECT_EQ(script_.written[0], send);
  EXPECT_EQ(script_.written[1][1], 0x02);
  // Receive-only: all L bytes; the wait command sends nothing.
  script_ = Script();
  script_.answers = {{0x12, 0x00, 0x02, 0x3B, 0x00}};
  ASSERT_EQ(Run(2, {}, &answer), 0u);
  EXPECT_EQ(answer, (Bytes{0x3B, 0x00}));
  EXPECT_EQ(script_.written[0][1], 0xFF);
  script_ = Script();
  script_.answers = {{0x12, 0x00, 0x02, 0x90, 0x00}};
  ASSERT_EQ(Run(2, WaitCommand(1000), &answer), 0u);
  // The single block is the read; a command sent would have put a 01 block before it.
  ASSERT_EQ(script_.written.size(), 1u);
  EXPECT_EQ(script_.written[0][1], 0x02);
}

TEST_F(ScsiScriptTest, InconsistentCommandArguments) {
  BlkDevScsiHandleTag handle{};
  handle.bulkOut = ScriptBulkOut;
  handle.bulkIn = ScriptBulkIn;
  const u8 command[5] = {0x80, 0x04, 0, 0, 0};
  u32 length = 0;
  // Pointer and size must agree: both empty means receive-only, while either one alone is an
  // error, found before any bulk command goes out.
  EXPECT_EQ(ScsiTransmitGeneric(&handle, command, 0, nullptr, &length), 0xE0601004u);
  EXPECT_EQ(ScsiTransmitGeneric(&handle, nullptr, 5, nullptr, &length), 0xE0601004u);
  EXPECT_EQ(ScsiTransmitClass2(&handle, nullptr, 5, nullptr, &length), 0xE0601004u);
  EXPECT_TRUE(script_.written.empty());
}

}  // namespace
}  // namespace kvdevtest
