// The dialog bridge end to end: the bridge starts the headless answerer
// through its own start path and speaks the protected session protocol with
// it; the answerer logs every deciphered request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <set>
#include <thread>

#include "KvSystem.h"
#include "KvDevSlotTestUtil.h"
#include "UiBridgeFixture.h"
#include "UiServiceProcess.h"

namespace {

using kvui::Field;
using kvui::ReadU32;

// Expected both when the script cancels a dialog and when the token is unplugged while the dialog
// is being polled.
constexpr u32 kCancelled = 0xE0603007u;
// Expected when no service can be started and also when a running service builds no dialog for the
// request code.
constexpr u32 kNotShown = 0xE060300Au;

// The length limits all differ (5/17, 7/19, 3/21), so a request that carries the wrong pair or
// swaps minimum and maximum fails the offset checks. dialogMode 0 gives one blocking exchange; 1
// gives the begin, poll and terminate sequence.
BlkUiReqInfoTag Descriptor(u32 dialogMode = 0) {
  BlkUiReqInfoTag info;
  std::memset(&info, 0, sizeof info);
  info.u4SlotId = 3;
  info.u4DialogWord = dialogMode;
  info.u4ParamFlag = 1;
  const char label[] = "Token label";
  // The label goes in without its NUL, so u2LabelLen is 11 for "Token label"; the tests expect the
  // same 11 in the request.
  std::memcpy(info.achLabel, label, sizeof label - 1);
  info.u2LabelLen = sizeof label - 1;
  info.u4UserPinMinLen = 5;
  info.u4UserPinMaxLen = 17;
  info.u4SoPinMinLen = 7;
  info.u4SoPinMaxLen = 19;
  info.u4LabelMinLen = 3;
  info.u4LabelMaxLen = 21;
  return info;
}

// Takes the length from the record instead of searching for a NUL, so a wrong u4PinLen shows up in
// the comparison. A refused answer with length 0 gives "".
std::string Pin(const BlkUiPinAnswerTag& pin) { return std::string(pin.szPin, pin.u4PinLen); }

class UiBridge : public kvui::UiBridgeTest {};

// Inodes of pipes an answerer holds open.
std::set<std::string> OpenPipes(pid_t pid) {
  std::set<std::string> pipes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return pipes;
  while (dirent* e = readdir(d)) {
    // readlink writes no terminator, so the buffer is zeroed and its last byte is withheld from
    // the call.
    char target[256] = {};
    // The "." and ".." entries are not links, so readlink fails on them and they drop out here.
    if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::strncmp(target, "pipe:", 5) == 0)
      pipes.insert(target);
  }
  closedir(d);
  return pipes;
}

// Gives the link text of one of this process's own descriptors in the form OpenPipes collects, so
// the two can be compared across processes. The descriptor must still be open; otherwise the
// result is "".
std::string PipeName(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// The script holds two answers: this process takes the first and a separate client process the
// second. Getting "654321" there, with still one answerer pid, shows that both spoke to the same
// answerer.
TEST_F(UiBridge, FirstRequestStartsTheAnswererAndASecondProcessReusesIt) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("pin 123456\npin 654321\n");
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec: the child must close it
  ASSERT_EQ(uibridge::CountServiceInstances(ChannelName().c_str()), 0u);
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(Pin(pin), "123456");
  EXPECT_EQ(pin.szPin[6], '\0');

  const std::vector<pid_t> started = AnswererPids();
  // Has to stop the test on failure, because started[0] is used below.
  ASSERT_EQ(started.size(), 1u);
  // Started by this process with the program name and the channel as argv.
  const std::string startLine = Log("start ").front();
  EXPECT_EQ(Field(startLine, "argv0"), "QELKeyExtUI");
  EXPECT_EQ(Field(startLine, "name"), ChannelName());
  // The fields of stat are pid, (comm), state and parent pid. Splitting at blanks reaches the
  // parent only while the program name contains no blank; ProcessState below handles the general
  // form.
  std::ifstream stat("/proc/" + std::to_string(started[0]) + "/stat");
  std::string pidField, comm, state;
  pid_t parent = 0;
  stat >> pidField >> comm >> state >> parent;
  EXPECT_EQ(parent, getpid());
  // Both ends of a pipe show the same inode, so one name stands for inherited[0] and inherited[1].
  // The names must be read before the two descriptors are closed below.
  const std::set<std::string> pipes = OpenPipes(started[0]);
  EXPECT_EQ(pipes.count(PipeName(inherited[0])), 0u) << "inherited descriptor left open";
  EXPECT_EQ(pipes.count(PipeName(inherited[1])), 0u) << "inherited descriptor left open";
  close(inherited[0]);
  close(inherited[1]);
  EXPECT_EQ(uibridge::CountServiceInstances(ChannelName().c_str()), 1u);

  // The client gets the channel id as hexadecimal text on its command line, which is how it
  // reaches the answerer this process started.
  char idText[16];
  std::snprintf(idText, sizeof idText, "%X", uiId_);
  int status = -1;
  const std::string out = kvtest::RunCapture({kvtest::UiClientPath(), idText}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "result 00000000 pin 654321\n");
  EXPECT_EQ(AnswererPids().size(), 1u) << "the running answerer must be reused";
  // Each process opens a session of its own, logged with its pid as client, even though they share
  // the answerer.
  const std::vector<std::string> sessions = Log("mgmt cmd=1");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(Field(sessions[0], "client"), Field(sessions[1], "client"));
  EXPECT_EQ(Field(sessions[0], "client"), std::to_string(getpid()));
}


// The session id expected in a request is the id of the calling thread, so this must be called on
// the thread that sends the request.
u32 ThreadSession() { return static_cast<u32>(KvOsGetCurrentTid()); }

// Does no range check: off + n must lie within the block. The largest use, 512 bytes at 3584, ends
// exactly at 4096.
std::string Text(const std::vector<unsigned char>& b, size_t off, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), n);
}

// One request per code: the fields the builder must write, at the offsets
// the dialog service reads them, and what the builder makes of the answer.
struct CodeCase {
  const char* name;
  u32 code;
  const char* scriptLine;  // empty: the service builds no dialog
  // Makes the request and stores the returned texts in the string, joined with "/" where there are
  // two; the return value is the bridge's result code.
  std::function<u32(const BlkUiReqInfoTag&, std::string*)> call;
  u32 expected;
  std::string answer;
  // Offsets count from the start of the deciphered 4096-byte block. Some, such as 357 and 361, are
  // not multiples of four.
  std::vector<std::pair<u32, u32>> fields;  // offset, u32 value
  // Expected word at offset 20: 1 for the dialogs that take a PIN or label, 0 for message, token
  // selection and language.
  u32 pinEntry;
  // True when the token label must appear at 3584 with its length at 3582; otherwise that length
  // must be 0.
  bool display;
};

// Runs every case through one answerer and compares the single request each case adds to the log.
// A new request code needs a table entry with the offsets of its fields.
TEST_F(UiBridge, EveryRequestCodeWritesItsFieldsAtTheServiceOffsets) {
  KV_ANSWERER_ONLY("reads the answerer's log; the service has no token selection, language or "
                   "remote-unblock dialog");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  const std::vector<CodeCase> cases = {
      {"verify user", 1, "pin 111111",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // The second argument of UiVerifyPin is expected at 361 and the third at 357. Both are 1
         // here, so the SO case, with 2 and 0, is the one that tells them apart.
         BlkUiPinAnswerTag pin{};
         const u32 rv = UiVerifyPin(&d, 1, 1, &pin);
         *a = Pin(pin);
         return rv;
       },
       0, "111111", {{312, 5}, {316, 17}, {357, 1}, {361, 1}}, 1, true},
      {"verify SO", 1, "pin 22222222",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // User type 2 must bring in the SO limits 7 and 19 in place of the user's 5 and 17.
         BlkUiPinAnswerTag pin{};
         const u32 rv = UiVerifyPin(&d, 2, 0, &pin);
         *a = Pin(pin);
         return rv;
       },
       0, "22222222", {{312, 7}, {316, 19}, {357, 0}, {361, 2}}, 1, true},
      {"new PIN", 2, "pin 333333",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // No user type is passed: the request is expected to carry the user limits and a 1 at
         // 361.
         BlkUiPinAnswerTag pin{};
         const u32 rv = UiGetPinConfirm(&d, &pin);
         *a = Pin(pin);
         return rv;
       },
       0, "333333", {{312, 5}, {316, 17}, {361, 1}}, 1, true},
      {"message", 3, "button 1",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // The bytes "abc" read as a little-endian word give 0x636261, with the fourth byte 0 from
         // the cleared body. The data length follows 1024 bytes later, at 1344. Success here is
         // 0x60600002, not 0, and the button comes back in the body.
         BlkUiPromptBodyTag body{};
         body.u4MessageCode = 0xE06163CF;
         body.u4MessageType = 4;
         std::memcpy(body.au1Data, "abc", 3);
         body.u4DataLen = 3;
         const u32 rv = UiPrompt(&d, &body);
         *a = std::to_string(body.u4Button);
         return rv;
       },
       0x60600002u, "1", {{312, 0xE06163CF}, {316, 4}, {320, 0x636261}, {1344, 3}}, 0, true},
      {"change user PIN", 5, "change old111 new222",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // The call takes the new PIN record before the old one, while the script and the expected
         // text put the old one first; swapping the records would give "new222/old111".
         BlkUiPinAnswerTag newPin{}, oldPin{};
         const u32 rv = UiChangePin(&d, 1, &newPin, &oldPin);
         *a = Pin(oldPin) + "/" + Pin(newPin);
         return rv;
       },
       0, "old111/new222", {{312, 1}, {316, 5}, {320, 17}}, 1, true},
      {"change initial SO PIN", 6, "change 1 new22222",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // The old PIN "1" is shorter than the SO minimum of 7 and is still returned, so the
         // limits sent with the request are not applied to it.
         BlkUiPinAnswerTag newPin{}, oldPin{};
         const u32 rv = UiChangePinEx(&d, 2, &newPin, &oldPin);
         *a = Pin(oldPin) + "/" + Pin(newPin);
         return rv;
       },
       0, "1/new22222", {{312, 2}, {316, 7}, {320, 19}}, 1, true},
      {"unblock", 7, "unblock so123456 nu5678",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // Two pairs of limits travel in one request: the user's at 312 and 316, the SO's at 394
         // and 398.
         BlkUiPinAnswerTag so{}, user{};
         const u32 rv = UiUnblockPin(&d, &so, &user);
         *a = Pin(so) + "/" + Pin(user);
         return rv;
       },
       0, "so123456/nu5678", {{312, 5}, {316, 17}, {394, 7}, {398, 19}}, 1, true},
      {"label with PIN", 8, "label MyLabel 123456",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // The PIN limits come first at 312 and 316, and the label limits 3 and 21 follow at 320
         // and 324.
         BlkUiPinAnswerTag pin{};
         BlkUiLabelAnswerTag label{};
         const u32 rv = UiChangeLabelPin(&d, &pin, &label);
         *a = std::string(label.szLabel, label.u4LabelLen) + "/" + Pin(pin);
         return rv;
       },
       0, "MyLabel/123456", {{312, 5}, {316, 17}, {320, 3}, {324, 21}}, 1, true},
      {"label alone", 8, "label Other",
       [](const BlkUiReqInfoTag& d, std::string* a) {
         // Uses the same code 8 as the case above; what differs in the request is that both PIN
         // limits are 0, while the label limits stay at 320 and 324.
         BlkUiLabelAnswerTag label{};
         const u32 rv = UiChangeLabel(&d, &label);
         *a = std::string(label.szLabel, label.u4LabelLen);
         return rv;
       },
       0, "Other", {{312, 0}, {316, 0}, {320, 3}, {324, 21}}, 1, true},
      {"select token", 9, "select TokenB",
       [](const BlkUiReqInfoTag&, std::string* a) {
         // Two marker bytes show that the record is copied to 312 with its layout kept. Byte 2307
         // lands at 312 + 2307 = 2619, the top byte of the little-endian word at 2616, hence
         // 0xA5000000. The record starts zeroed, so the name read at 2048 can only come from the
         // answer.
         std::vector<u8> record(UI_SELECT_RECORD_SIZE, 0);
         record[0] = 0x5A;
         record[2307] = 0xA5;
         const u32 rv = UiSelectToken(record.data());
         *a = reinterpret_cast<const char*>(record.data() + 2048);
         return rv;
       },
       0, "TokenB", {{312, 0x5A}, {2616, 0xA5000000}}, 0, false},
      {"language", 10, "ok",
       [](const BlkUiReqInfoTag&, std::string*) { return UiSetLanguage(2); }, 0, "", {{312, 2}},
       0, false},
      {"remote unblock", 12, "",
       [](const BlkUiReqInfoTag& d, std::string*) {
         // The request is still written and logged with the user limits at 316 and 320, although
         // the service shows nothing and the call returns kNotShown.
         BlkUiPinAnswerTag pin{};
         u8 data[64];
         u32 length = sizeof data;
         return UiRemoteUnblockPin(&d, &pin, data, &length);
       },
       kNotShown, "", {{316, 5}, {320, 17}}, 1, true},
  };
  // The script grows by a line per case and is written again in full, since one answerer serves
  // the whole loop and the lines it has used must keep their places. A case without a script line
  // adds nothing.
  std::string script;
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.scriptLine) script += std::string(c.scriptLine) + "\n";
    Script(script);
    // The log accumulates over the cases, so the count taken here is what proves that the call
    // sent exactly one request.
    const size_t before = Requests().size();
    std::string answer;
    EXPECT_EQ(c.call(info, &answer), c.expected);
    EXPECT_EQ(answer, c.answer);
    const auto blocks = Requests();
    ASSERT_EQ(blocks.size(), before + 1);
    const auto& b = blocks.back();
    // Must hold before the reads below, which use fixed offsets up to the end of the block.
    ASSERT_EQ(b.size(), 4096u);
    // The command word is 0x10000 plus the code, so verifying a PIN (code 1) is sent as 0x10001,
    // or 65537 in the log.
    EXPECT_EQ(ReadU32(b, 4), 0x10000u + c.code);
    EXPECT_EQ(ReadU32(b, 8), 0u);
    EXPECT_EQ(ReadU32(b, 12), ThreadSession());
    EXPECT_EQ(ReadU32(b, 16), ThreadSession());
    EXPECT_EQ(ReadU32(b, 20), c.pinEntry);
    for (const auto& field : c.fields) EXPECT_EQ(ReadU32(b, field.first), field.second) << field.first;
    // The length is a 16-bit little-endian value: bytes 0x0B and 0x00 give 11.
    const u32 displayLength = b[3582] | (b[3583] << 8);
    if (c.display) {
      EXPECT_EQ(displayLength, 11u);
      EXPECT_EQ(Text(b, 3584, 11), "Token label");
    } else {
      EXPECT_EQ(displayLength, 0u);
    }
    const std::string line = Log("req ").back();
    EXPECT_EQ(Field(line, "cipher"), "1");
    EXPECT_EQ(Field(line, "token"), "ok");
  }
}

// The display text occupies 3584 to 4095, so 512 bytes fill the block to its end and one more
// would not fit. An overlong label is refused as a whole, not cut.
TEST_F(UiBridge, DisplayOf512BytesIsSentAnd513IsRefused) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("pin 123456\n");
  Init();
  BlkUiReqInfoTag info = Descriptor();
  std::memset(info.achLabel, 'D', sizeof info.achLabel);
  info.u2LabelLen = 513;
  BlkUiPinAnswerTag pin{};
  EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0xE0600004u);
  EXPECT_TRUE(Requests().empty()) << "nothing may be sent";
  // The refused call sent nothing and used no script line, so this one is request 0 and still gets
  // "123456".
  info.u2LabelLen = 512;
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  const auto b = Requests().at(0);
  EXPECT_EQ(b[3582] | (b[3583] << 8), 512);
  EXPECT_EQ(Text(b, 3584, 512), std::string(512, 'D'));
}

// An answer that breaks the bounds of its fields must be refused and must leave empty records
// behind, never a shortened PIN or label.
TEST_F(UiBridge, AnswerTextsAreBoundedByTheirFields) {
  KV_ANSWERER_ONLY("uses raw=");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  // Longer than the 32 characters a PIN record holds beside its NUL.
  const std::string longPin(40, '7');
  // The service keeps the first 32 characters and the whole length; a field
  // without its NUL; a length that disagrees with the text.
  Script("pin " + longPin + "\npin " + std::string(32, '8') + " raw=352:41\n" +
         "pin 123456 raw=353:05000000\n" +
         "label " + std::string(70, 'L') + " 123456\n");
  // Pass i meets script line i: 40 sevens, then 32 eights with the byte after them overwritten,
  // then the six characters of "123456" with a length of 5.
  for (int i = 0; i < 3; ++i) {
    BlkUiPinAnswerTag pin;
    // The filler makes sure the zeros checked below were written by the call: all 33 bytes of
    // szPin must be cleared, not only the first.
    std::memset(&pin, 0x55, sizeof pin);
    EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0xE0600004u) << i;
    EXPECT_EQ(Pin(pin), "") << i;
    EXPECT_EQ(std::string(pin.szPin, sizeof pin.szPin), std::string(33, '\0')) << i;
  }
  BlkUiPinAnswerTag pin{};
  BlkUiLabelAnswerTag label{};
  // The PIN in this answer is valid, but the 70-character label is not, and that alone makes the
  // whole call fail.
  EXPECT_EQ(UiChangeLabelPin(&info, &pin, &label), 0xE0600004u);
  const u32 labelLength = label.u4LabelLen;
  EXPECT_EQ(labelLength, 0u);
}

// One blocking UiVerifyPin call hides the whole asynchronous exchange. With polls=3 the first two
// status requests find the dialog open (4), the third finds it finished (2), and the terminate
// request follows.
TEST_F(UiBridge, AsynchronousDialogIsBegunPolledAndTerminated) {
  KV_ANSWERER_ONLY("uses polls= and reads the answerer's log");
  Script("pin 24680 polls=3\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor(1);
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(Pin(pin), "24680");
  std::vector<std::string> steps;
  // Walks the whole log in order and reduces it to three kinds of line, so the comparison checks
  // the sequence and not only the counts.
  for (const std::string& line : Log()) {
    if (line.rfind("req ", 0) == 0) steps.push_back("req " + Field(line, "cmd") + "/" + Field(line, "async"));
    if (line.rfind("status-poll", 0) == 0) steps.push_back("poll " + Field(line, "status"));
    if (line.rfind("terminate", 0) == 0) steps.push_back("terminate");
  }
  const std::vector<std::string> expected = {"req 65537/1", "req 3/1",  "poll 4", "req 3/1", "poll 4",
                                             "req 3/1",     "poll 2",   "req 2/1", "terminate"};
  EXPECT_EQ(steps, expected);
  // The final status carried the dialog's PIN record, enciphered like every
  // answer.
  EXPECT_EQ(Field(Log("req ").at(1), "cipher"), "1");
}

// The two script lines serve the synchronous and the asynchronous call in turn. Only the
// asynchronous dialog has to be terminated, which is why the log must show one terminate and not
// two.
TEST_F(UiBridge, CancelledDialogsAnswerCancelled) {
  KV_ANSWERER_ONLY("uses polls= and reads the answerer's log");
  Script("cancel\ncancel polls=2\n");
  Init();
  BlkUiPinAnswerTag pin{};
  const BlkUiReqInfoTag sync = Descriptor(0), async = Descriptor(1);
  EXPECT_EQ(UiVerifyPin(&sync, 1, 0, &pin), kCancelled);
  EXPECT_EQ(UiVerifyPin(&async, 1, 0, &pin), kCancelled);
  EXPECT_EQ(Log("terminate").size(), 1u);
}

TEST_F(UiBridge, TokenPulledDuringTheWaitAnswersCancelledAndEndsTheDialog) {
  KV_ANSWERER_ONLY("uses hold and reads the answerer's log");
  // A virtual token in a device table of this test's own, pulled once the
  // dialog has been polled twice.
  vt::Bench bench;
  std::string error;
  ASSERT_TRUE(bench.Start(&error)) << error;
  const uint32_t device = bench.Plug(vt::HidToken(1, {2}));
  ASSERT_NE(device, 0u);
  BlkDevInitParamTag block = kvslottest::ProfileBlock(kvslottest::FreshProduct());
  ASSERT_EQ(DevSlotInit(&block), 0u);
  const kvslottest::Refresh refresh = kvslottest::RefreshSlots();
  // The slot id is taken from added[0] below, so exactly one new slot is required.
  ASSERT_EQ(refresh.added.size(), 1u);

  Script("pin 123456 hold\n");
  Init();
  BlkUiReqInfoTag info = Descriptor(1);
  // Replaces the fixed slot 3 with the slot of the plugged token; otherwise pulling that token
  // would have no bearing on this dialog.
  info.u4SlotId = refresh.added[0];
  // UiVerifyPin blocks this thread until the dialog ends, so the token has to be pulled from
  // another one.
  std::thread puller([&] {
    // Bounded: the dialog is polled every 100 ms.
    for (int i = 0; i < 1000 && Log("status-poll").size() < 2; ++i) KvOsSleep(10);
    EXPECT_EQ(bench.Unplug(device), 0);
  });
  BlkUiPinAnswerTag pin{};
  EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), kCancelled);
  // The thread refers to bench and device on this stack, so it must be joined before they go out
  // of scope.
  puller.join();
  EXPECT_GE(Log("status-poll").size(), 2u);
  EXPECT_EQ(Log("terminate").size(), 1u);
  EXPECT_EQ(Pin(pin), "");
  EXPECT_EQ(DevSlotFinal(), 0u);
}

TEST_F(UiBridge, TwoThreadsGetTwoSessions) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("pin 111111\npin 222222\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  // Starts as a failure value, so a thread that never stored its result cannot pass for a success.
  u32 results[2] = {1, 1};
  std::string pins[2];
  u32 ids[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only the elements at its own index, and they are read after the joins,
      // so no lock is needed.
      ids[i] = ThreadSession();
      BlkUiPinAnswerTag pin{};
      results[i] = UiVerifyPin(&info, 1, 0, &pin);
      pins[i] = Pin(pin);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  // Compared as a set because which thread reaches the script first is not fixed.
  EXPECT_EQ(std::set<std::string>(pins, pins + 2), (std::set<std::string>{"111111", "222222"}));
  std::set<std::string> sessions, channels;
  for (const std::string& line : Log("mgmt cmd=1")) {
    sessions.insert(Field(line, "sid"));
    channels.insert(Field(line, "channel"));
  }
  // Each session must carry the id of the thread that opened it, and each must have a channel of
  // its own.
  EXPECT_EQ(sessions, (std::set<std::string>{std::to_string(ids[0]), std::to_string(ids[1])}));
  EXPECT_EQ(channels.size(), 2u);
}

TEST_F(UiBridge, ThreadReusesItsSessionAcrossRequests) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("pin 111111\npin 222222\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  // A single session-opening line for two requests shows that the second ran on the session of the
  // first.
  EXPECT_EQ(Log("mgmt cmd=1").size(), 1u);
  const auto blocks = Requests();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(Text(blocks[0], 24, 16), Text(blocks[1], 24, 16)) << "a fresh nonce per request";
}

// The bridge still holds a session with the killed process when the next request comes; that
// request must start a new answerer and succeed without an error reaching the caller.
TEST_F(UiBridge, KilledAnswererIsRestartedOnTheNextRequest) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("pin 111111\npin 222222\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  const pid_t first = AnswererPids().at(0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The answerer is a child of this process, so it is reaped here; this also makes sure it is gone
  // before the next request.
  ASSERT_EQ(waitpid(first, nullptr, 0), first);
  // The new answerer reads the script from the start.
  Script("pin 333333\n");
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(Pin(pin), "333333");
  const std::vector<pid_t> pids = AnswererPids();
  // The killed process stays in this list, so two entries mean one restart.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], first);
}

// The state letter of a process (/proc/PID/stat is "PID (COMM) STATE ...").
std::string ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program name may itself contain ")" or blanks, so the last ")" is taken as its end. In "12
  // (ui) Z 1" it is at index 6 and the state letter at 8. A process that no longer exists gives an
  // empty line and so "".
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// A service that has ended is reaped at the end of the test like one still
// running, though an ended process no longer shows its arguments.
TEST_F(UiBridge, EndedServiceIsReapedAtTheEnd) {
  Script("pin 111111\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(Pin(pin), "111111");
  // Taken while the service is still running, since its arguments can no longer be read once it
  // has ended.
  const std::vector<pid_t> pids = kvui::ServiceChildren(ChannelName());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  // kill returns before the process has ended. State Z means it has ended and waits to be reaped,
  // which is the condition under test.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ProcessState(pids[0]) == "Z"; }));
  EndAnswerers();
  // Cleared so that the ECHILD checked below can only come from this waitpid; it means the process
  // is no longer a child, so EndAnswerers has reaped it.
  errno = 0;
  EXPECT_EQ(waitpid(pids[0], nullptr, WNOHANG), -1) << "the ended service was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

// An exit handler takes no arguments, so it finds its data in globals; a forked child inherits
// their values.
pid_t g_mainPid = 0;
std::string g_exitMarker;

// Leaves a file behind when a process other than the test itself runs the exit handlers, as a
// forked child does if it ends through exit rather than _exit after a failed exec.
void MarkExitHandlersInChild() {
  if (getpid() != g_mainPid && !g_exitMarker.empty()) {
    const int fd = open(g_exitMarker.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
  }
}

// Covers a path that names no file and one that names a plain text file. Both must end in
// kNotShown, without leaving a child or running the test's exit handlers in one.
TEST_F(UiBridge, MissingOrUnrunnableServiceFailsWithinTheRetryTimeWithoutExitHandlers) {
  KV_ANSWERER_ONLY("starts no service at all, and its check for unreaped children would count "
                   "the X server and the player");
  g_mainPid = getpid();
  g_exitMarker = dir_.Path("exit-handlers-ran");
  // Handlers cannot be unregistered, so a repeated run of the test in the same process must not
  // add another.
  static bool registered = false;
  if (!registered) registered = std::atexit(MarkExitHandlersInChild) == 0;
  const BlkUiReqInfoTag info = Descriptor();
  for (const std::string& path :
       {dir_.Path("no-such-program"), dir_.Write("not-executable", "text\n")}) {
    SCOPED_TRACE(path);
    kvtest::SetUiServicePath(path);
    const auto start = std::chrono::steady_clock::now();
    // Each path gets its own init and release, so the second attempt starts without state from the
    // first.
    UiInit(0, uiId_, nullptr);
    BlkUiPinAnswerTag pin{};
    EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), kNotShown);
    UiRelease();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Ten connection tries and ten session requests, 500 ms apart.
    EXPECT_LT(seconds.count(), 30);
  }
  struct stat st {};
  EXPECT_NE(stat(g_exitMarker.c_str(), &st), 0) << "the child ran the host's exit handlers";
  int status = 0;
  // A result of -1 means there is no child at all; 0 would mean one still running, and a pid one
  // that had ended unreaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
}


// Follows two handles through their lives and ties each call to the command it sends. For the
// confirmation, update sends 0x10004, poll 3, refresh 1 and end 2; begin sends nothing.
TEST_F(UiBridge, ConfirmationAndProgressHandlesLiveFromBeginToEnd) {
  KV_ANSWERER_ONLY("uses hold and reads the answerer's log; the service has no progress dialog");
  Script("ok hold\n");
  Init();
  const BlkUiReqInfoTag info = Descriptor(1);
  std::vector<u8> body(UI_CONFIRM_BODY_SIZE, 0);
  body[0] = 9;     // kind
  // A marker far into the body; finding it at 312 + 3100 shows that the body is copied beyond its
  // leading fields.
  body[3100] = 0x77;
  void* confirm = nullptr;
  ASSERT_EQ(UiConfirmBegin(&info, body.data(), &confirm), 0u);
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(Requests().empty()) << "the first update sends the request";
  ASSERT_EQ(UiConfirmUpdate(confirm, body.data()), 0u);
  EXPECT_EQ(UiConfirmPoll(confirm), 0u);
  EXPECT_EQ(UiConfirmRefresh(confirm), 0u);
  // Takes the address of the handle because ending the dialog also sets the caller's pointer to
  // null.
  ASSERT_EQ(UiConfirmEnd(&confirm), 0u);
  EXPECT_EQ(confirm, nullptr);
  auto blocks = Requests();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(ReadU32(blocks[0], 4), 0x10004u);
  EXPECT_EQ(ReadU32(blocks[0], 8), 1u);
  EXPECT_EQ(ReadU32(blocks[0], 20), 0u) << "no PIN entry flag for a confirmation";
  EXPECT_EQ(ReadU32(blocks[0], 312), 9u);
  EXPECT_EQ(blocks[0][312 + 3100], 0x77);
  EXPECT_EQ(ReadU32(blocks[1], 4), 3u);
  EXPECT_EQ(ReadU32(blocks[2], 4), 1u);
  EXPECT_EQ(ReadU32(blocks[3], 4), 2u);

  // The progress dialog runs on a session beside the thread's own; the
  // service builds no dialog for it.
  void* progress = nullptr;
  // Begin sends nothing here either, so the value 7 never appears in the log; the first request
  // carries the 8 passed to the update.
  ASSERT_EQ(UiProgressBegin(&info, 7, &progress), 0u);
  EXPECT_EQ(UiProgressUpdate(progress, 8), kNotShown);
  // Ending must succeed and still send its terminate request although the update was answered with
  // kNotShown. That makes two requests on top of the four above.
  EXPECT_EQ(UiProgressEnd(&progress), 0u);
  blocks = Requests();
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(ReadU32(blocks[4], 4), 0x1000Bu);
  // The session id is the thread's own plus one, which keeps the progress dialog apart from other
  // requests of the same thread.
  EXPECT_EQ(ReadU32(blocks[4], 12), ThreadSession() + 1);
  EXPECT_EQ(ReadU32(blocks[4], 16), ThreadSession() + 1);
  EXPECT_EQ(ReadU32(blocks[4], 312), 8u);
  EXPECT_EQ(ReadU32(blocks[5], 4), 2u);
}

}  // namespace
