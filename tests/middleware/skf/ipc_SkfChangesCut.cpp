// SKF changes cut at each of their changing commands, as an application
// meets them: the C test client in a process of its own, with the installed
// library, imports a certificate, creates a container, deletes a container
// that holds a key pair, deletes a file or writes one (in more than one
// command), while the virtual token resets
// with the command held before it ran it or after it ran it (its answer
// lost), or refuses the changing command (6A80: the first one, or a later
// one of a write of several commands). A call that answers SAR_OK
// made its change, one that fails answers a standard code and left the
// application as it was; a fresh connection of a second client process tells
// which, from the token's own answers (its listings, the certificate read
// back byte for byte, the container's key). A call whose changing command
// the token ran answers SAR_OK, a refusal is answered as such and not sent
// again, and a failed call made again succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SkfClientPeer.h"
#include "SkfClientToken.h"
#include "SkfFlowData.h"

namespace {

using skftest::ToHex;
using skftest::Words;
using Client = skftest::ClientBase;

constexpr char kSoPin[] = "So-Pin-4711";
constexpr char kUserPin[] = "User-Pin-0815";
constexpr char kAppName[] = "CUTS";

enum class Change {
  kImportCert,
  kCreateContainer,
  kDeleteContainer,
  kDeleteFile,
  kWriteFile,
  kCreateFile
};

// The size of a written file: more than the token takes in one command.
constexpr int kFileSize = 1500;

struct Case {
  const char* name;
  Change change;
  uint8_t changing;  // the instruction of the command that makes the change
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The names of a listing answer ("rv size a,b,c"), as one text with commas
// at both ends.
std::string Listed(const std::string& answer) {
  const std::vector<std::string> w = Words(answer);
  EXPECT_TRUE(!w.empty() && w[0] == "0") << answer;
  return "," + (w.size() > 2 ? w[2] : std::string()) + ",";
}

// The numbers of the log's commands of the instruction.
std::vector<uint32_t> CommandsOf(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  std::vector<uint32_t> at;
  for (uint32_t i = 0; i < log.size(); ++i)
    if (log[i].ins == ins) at.push_back(i);
  return at;
}

// The token's log as text, for the messages of failed expectations.
std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::string text;
  for (const vt::VtCommandRecord& r : log) {
    char one[16];
    std::snprintf(one, sizeof one, "%02x:%04x ", r.ins, r.sw);
    text += one;
  }
  return text;
}

class SkfChangesCut : public skftest::ClientTokenTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The exchanges with the device; reading the command log would end a held
  // command's work, so the count tells when the token holds one.
  uint32_t Traffic() {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  }

  // The object of round n: a container or a file of its own.
  static std::string Name(int n) { return "N" + std::to_string(n); }

  // What goes before the call of round n: the container that takes the
  // certificate, the container with its key pair, the file.
  void Prepare(const Case& c, int n) {
    const std::string name = Name(n);
    // The login proved after the reset (the slot layer may have seen the
    // reset as a new token and dropped the cached PIN).
    ASSERT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
    switch (c.change) {
      case Change::kImportCert:
        cnt_ = caller_->NewHandle("ccreate " + app_ + " " + name);
        break;
      case Change::kDeleteContainer: {
        const std::string cnt = caller_->NewHandle("ccreate " + app_ + " " + name);
        ASSERT_EQ(Words(caller_->Ask("genecc " + cnt + " 0x00020100")).at(0), "0");
        ASSERT_EQ(caller_->Rv("cclose " + cnt), 0u);
        break;
      }
      case Change::kDeleteFile:
        ASSERT_EQ(caller_->Rv("fcreate " + app_ + " " + name + " 16 0xFF 0xFF"), 0u);
        break;
      case Change::kWriteFile:
        ASSERT_EQ(caller_->Rv("fcreate " + app_ + " " + name + " " + std::to_string(kFileSize) +
                              " 0xFF 0x10"),
                  0u);
        if (!before_.empty()) {
          ASSERT_EQ(caller_->Rv("fwrite " + app_ + " " + name + " 0 " + ToHex(before_)), 0u);
        }
        break;
      case Change::kCreateContainer:
      case Change::kCreateFile:
        break;
    }
    // The caller's application open and its login proved again after the
    // steps, so that the call sends little more than its own commands.
    ASSERT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
  }

  std::string Call(const Case& c, int n) {
    const std::string name = Name(n);
    switch (c.change) {
      case Change::kImportCert:
        return "certin " + cnt_ + " 1 " + ToHex(cert_);
      case Change::kCreateContainer:
        return "ccreate " + app_ + " " + name;
      case Change::kDeleteContainer:
        return "cdel " + app_ + " " + name;
      case Change::kDeleteFile:
        return "fdel " + app_ + " " + name;
      case Change::kWriteFile:
        return "fwrite " + app_ + " " + name + " 0 " + ToHex(written_);
      case Change::kCreateFile:
        return "fcreate " + app_ + " " + name + " 16 0xFF 0x10";
    }
    return "";
  }

  // Whether the token holds the change of round n, as a fresh connection of
  // the second client finds it; what it finds otherwise is the state before
  // the call (no certificate, no container, the container with its key, the
  // file).
  bool Made(const Case& c, int n) {
    const std::string name = Name(n);
    Client& o = *observer_;
    const std::string dev = o.Connect(DeviceName(o));
    const std::string app = o.NewHandle("appopen " + dev + " " + kAppName);
    bool made = false;
    switch (c.change) {
      case Change::kImportCert: {
        const std::string cnt = o.NewHandle("copen " + app + " " + name);
        const std::string size = std::to_string(cert_.size());
        const std::string read = o.Ask("certout " + cnt + " 1 " + size);
        made = read == "0 " + size + " " + ToHex(cert_);
        if (!made) {
          EXPECT_NE(Words(read).at(0), "0") << "no certificate, or the whole one: " << read;
        }
        break;
      }
      case Change::kCreateContainer:
        made = Listed(o.Ask("cenum " + app)).find("," + name + ",") != std::string::npos;
        break;
      case Change::kDeleteContainer:
        made = Listed(o.Ask("cenum " + app)).find("," + name + ",") == std::string::npos;
        if (!made) {
          // The container kept its SM2 key pair.
          const std::string cnt = o.NewHandle("copen " + app + " " + name);
          EXPECT_EQ(o.Ask("ctype " + cnt), "0 2");
        }
        break;
      case Change::kDeleteFile:
        made = Listed(o.Ask("fenum " + app)).find("," + name + ",") == std::string::npos;
        break;
      case Change::kWriteFile: {
        // The new bytes whole, or the old ones whole.
        const std::string size = std::to_string(kFileSize);
        const std::string read = o.Ask("fread " + app + " " + name + " 0 " + size + " " + size);
        made = read == "0 " + size + " " + ToHex(written_);
        if (!made) {
          EXPECT_EQ(read, "0 " + size + " " +
                              (before_.empty() ? std::string(2 * kFileSize, '0') : ToHex(before_)));
        }
        break;
      }
      case Change::kCreateFile:
        made = Listed(o.Ask("fenum " + app)).find("," + name + ",") != std::string::npos;
        break;
    }
    EXPECT_EQ(o.Rv("appclose " + app), 0u);
    EXPECT_EQ(o.Rv("disconnect " + dev), 0u);
    return made;
  }

  // After the round: the container of a certificate or a creation goes
  // (the application takes ten), and so does a written or created file.
  void CleanUp(const Case& c, int n) {
    if (c.change == Change::kImportCert || c.change == Change::kCreateContainer) {
      EXPECT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
      EXPECT_EQ(caller_->Rv("cdel " + app_ + " " + Name(n)), 0u);
    }
    if (c.change == Change::kWriteFile || c.change == Change::kCreateFile) {
      EXPECT_EQ(caller_->Rv("fdel " + app_ + " " + Name(n)), 0u);
    }
  }

  // The answer of a call and what the token holds after it: SAR_OK with the
  // change made, or a standard code with nothing changed; a failed call made
  // again succeeds.
  void Check(const Case& c, int n, const std::string& answer, std::string* answers) {
    const std::vector<std::string> w = Words(answer);
    ASSERT_FALSE(w.empty());
    *answers += (answers->empty() ? "" : ",") + w[0];
    // SAR_OK or a code of GM/T 0016's own table, never a vendor code.
    EXPECT_LT(std::stoul(w[0], nullptr, 16), 0x0A100000ul) << answer;
    EXPECT_EQ(Made(c, n), w[0] == "0") << answer;
    if (w[0] != "0") {
      // With the login proved (the slot layer may have seen the reset as a
      // new token and dropped the cached PIN).
      EXPECT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
      EXPECT_EQ(Words(caller_->Ask(Call(c, n))).at(0), "0") << "the call made again";
      EXPECT_TRUE(Made(c, n));
    }
    CleanUp(c, n);
  }

  // The token holds the call's command number held until a release (the
  // commands before it run as they come); with ran, it runs the command at
  // once and holds only its answer.
  void HoldCommand(uint32_t held, bool ran) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, ran ? 1 : 0, held + 1), 0);
    if (held > 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held), 0);
    }
  }

  // The caller's call with its command number held (see HoldCommand), cut by
  // a reset once the host polls it (many more exchanges than the whole call
  // takes with no answer yet); cut runs just before that reset. The call's
  // answer; *holding false when it answered first, never reaching the held
  // command (the held commands left are let run). The token's log after.
  std::string HeldCall(const std::string& call, uint32_t held, bool ran, uint32_t exchanges,
                       bool* holding, std::vector<vt::VtCommandRecord>* log,
                       const std::function<void()>& cut = {}) {
    (void)bench_.CommandLog(device_, true);
    HoldCommand(held, ran);
    const uint32_t start = Traffic();
    caller_->peer().WriteLine(call);
    std::string answer;
    bool answered = false;
    EXPECT_TRUE(kvtest::WaitUntil([&] {
      const bool past = Traffic() >= start + 2 * exchanges + 40;
      answer = caller_->peer().ReadLine(0);
      answered = !caller_->peer().TimedOut();
      return answered || past;
    }));
    if (!answered) {
      if (cut) cut();
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      answer = caller_->peer().ReadLine();
    } else {
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    }
    *holding = !answered;
    *log = bench_.CommandLog(device_, true);
    return answer;
  }

  // A call made with no fault after a reset and the round's steps, until two
  // in a row send the same commands (the first calls of a client read more:
  // its records start empty). Its exchanges and commands.
  void Measure(const Case& c, int* n, uint32_t* exchanges,
               std::vector<vt::VtCommandRecord>* commands) {
    std::string before;
    for (int tries = 0;; ++tries, ++*n) {
      ASSERT_LT(tries, 5) << "the calls never sent the same commands: " << before;
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      ASSERT_NO_FATAL_FAILURE(Prepare(c, *n));
      (void)bench_.CommandLog(device_, true);
      const uint32_t start = Traffic();
      ASSERT_EQ(Words(caller_->Ask(Call(c, *n))).at(0), "0");
      *exchanges = Traffic() - start;
      *commands = bench_.CommandLog(device_, true);
      ASSERT_FALSE(commands->empty());
      ASSERT_TRUE(Made(c, *n));
      CleanUp(c, *n);
      if (LogText(*commands) == before) break;
      before = LogText(*commands);
    }
  }

  // The call measured (see Measure), and the next round prepared after a
  // reset: the number of the call's first changing command.
  void PrepareAfterMeasure(const Case& c, int* n, uint32_t* exchanges, uint32_t* held) {
    std::vector<vt::VtCommandRecord> commands;
    ASSERT_NO_FATAL_FAILURE(Measure(c, n, exchanges, &commands));
    *held = 0;
    while (*held < commands.size() && commands[*held].ins != c.changing) ++*held;
    ASSERT_LT(*held, commands.size()) << LogText(commands);
    ++*n;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_NO_FATAL_FAILURE(Prepare(c, *n));
  }

  // The caller connected, with the application made and its login proved.
  void Open() {
    caller_ = std::make_unique<Client>();
    observer_ = std::make_unique<Client>();
    const std::string dev = caller_->Connect(DeviceName(*caller_));
    app_ = caller_->NewHandle("appcreate " + dev + " " + kAppName + " 0xFF " + kSoPin + " " +
                              kUserPin + " 8 5");
    ASSERT_EQ(caller_->Ask("verify " + app_ + " 1 " + kUserPin), "0 5");
  }

  std::unique_ptr<Client> caller_;
  std::unique_ptr<Client> observer_;
  std::string app_;
  std::string cnt_;  // the container of a certificate import
  const std::vector<uint8_t> cert_ = skftest::Certificate("/CN=SKF change cut");
  const std::vector<uint8_t> written_ = [] {
    std::vector<uint8_t> bytes(kFileSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251 + 1);
    return bytes;
  }();
  // The bytes of a file before its write: the new file's zeros, unless a
  // test gives others, which the round's steps write.
  std::vector<uint8_t> before_;
};

TEST_P(SkfChangesCut, ResetAtEachCommandOrRefusalLeavesTheChangeWholeOrNotMade) {
  const Case& c = GetParam();
  ASSERT_FALSE(cert_.empty());
  ASSERT_NO_FATAL_FAILURE(Open());

  // Every round starts with a reset and the steps before the call (the
  // login proved again among them): the commands of such a call with no
  // fault.
  int n = 0;
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> commands;
  ASSERT_NO_FATAL_FAILURE(Measure(c, &n, &exchanges, &commands));

  // The call's changing commands (those of its instruction; the login's
  // proof after the reset may send one that the token refuses first).
  const std::vector<uint32_t> changing = CommandsOf(commands, c.changing);
  ASSERT_FALSE(changing.empty());
  std::string answers;
  // One round: the call with its command number held cut by a reset, before
  // the token ran it or after; false when the call never reached it (the
  // held commands left are let run).
  const auto round = [&](uint32_t held, bool ran, std::vector<vt::VtCommandRecord>* log) {
    ++n;
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    Prepare(c, n);
    bool holding = false;
    const std::string answer = HeldCall(Call(c, n), held, ran, exchanges, &holding, log);
    // The token ran the changing command and its answer was lost: the
    // change is made, and the call answers so.
    if (holding && ran && log->size() > held && (*log)[held].ins == c.changing &&
        (*log)[held].sw == 0x9000) {
      EXPECT_EQ(Words(answer).at(0), "0") << answer << ": " << LogText(*log);
    }
    Check(c, n, answer, &answers);
    return holding;
  };
  for (const uint32_t measured : changing) {
    SCOPED_TRACE("reset in the command of " + LogText(commands) + "at " +
                 std::to_string(measured));
    // A call may read the token's state once more or once less than the
    // measured one did, so that the held command is another: the numbers
    // next to the measured one are tried until the command that ran and
    // whose answer the reset took is the changing one (every round is
    // checked all the same). The cut before it ran holds the same number,
    // or the one before where the call does not reach it.
    uint32_t held = measured;
    bool hit = false;
    for (int attempt = 0; !hit; ++attempt) {
      ASSERT_LT(attempt, 12) << "the held command was never the changing one";
      const int step = (attempt + 1) / 2 * (attempt % 2 ? -1 : 1);
      if (static_cast<int>(measured) + step < 0) continue;
      held = static_cast<uint32_t>(static_cast<int>(measured) + step);
      std::vector<vt::VtCommandRecord> log;
      SCOPED_TRACE("after it ran, command " + std::to_string(held));
      const bool holding = round(held, true, &log);
      ASSERT_FALSE(HasFatalFailure());
      hit = holding && log.size() > held && log[held].ins == c.changing;
    }
    std::vector<vt::VtCommandRecord> log;
    for (uint32_t before = held + 1; before-- > 0;) {
      SCOPED_TRACE("before it ran, command " + std::to_string(before));
      const bool holding = round(before, false, &log);
      ASSERT_FALSE(HasFatalFailure());
      if (holding) break;
      ASSERT_NE(before, 0u) << "the call never reached the command";
    }
  }

  // The token refuses the changing command: the call answers the refusal
  // and sends it once.
  ++n;
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  ASSERT_NO_FATAL_FAILURE(Prepare(c, n));
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, c.changing, 1), 0);
  const std::string refused = caller_->Ask(Call(c, n));
  uint32_t sent = 0;
  for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
    if (r.ins == c.changing) ++sent;
  EXPECT_EQ(sent, 1u) << "a refusal is not repaired";
  EXPECT_NE(Words(refused).at(0), "0");
  ASSERT_NO_FATAL_FAILURE(Check(c, n, refused, &answers));
  std::printf("%s: commands %s, answers %s\n", c.name, LogText(commands).c_str(),
              answers.c_str());
}

// A deletion cut by a reset before its changing command was sent (in its
// look-up) answers that failure: the repair of a cut change starts only from
// the changing command. A container that never existed is not answered as
// deleted, and the application's containers stay as they were.
TEST_F(SkfChangesCut, DeletionOfAMissingContainerCutInItsLookUpFails) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Case c{"ContainerDeletion", Change::kDeleteContainer, 0x48};
  int n = 0;
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> commands;
  ASSERT_NO_FATAL_FAILURE(Measure(c, &n, &exchanges, &commands));
  ++n;
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  ASSERT_NO_FATAL_FAILURE(Prepare(c, n));
  const std::string listed = caller_->Ask("cenum " + app_);
  bool holding = false;
  std::vector<vt::VtCommandRecord> log;
  const std::string answer =
      HeldCall("cdel " + app_ + " NEVER", 0, false, exchanges, &holding, &log);
  ASSERT_TRUE(holding) << "the look-up sent no command: " << answer;
  EXPECT_NE(Words(answer).at(0), "0") << answer << ": " << LogText(log);
  for (const vt::VtCommandRecord& r : log) EXPECT_NE(r.ins, c.changing) << LogText(log);
  EXPECT_EQ(caller_->Ask("cenum " + app_), listed);
  EXPECT_TRUE(Listed(listed).find("," + Name(n) + ",") != std::string::npos) << listed;
}

// A repair round that the token refuses is answered as such and not sent
// again: a file deletion cut by a reset before the token ran it is made
// again in the repair, and that one is refused.
TEST_F(SkfChangesCut, RepairRoundRefusedIsNotSentAgain) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int n = 0;
  {
    const Case c{"FileDeletion", Change::kDeleteFile, 0x32};
    uint32_t exchanges = 0;
    uint32_t held = 0;
    ASSERT_NO_FATAL_FAILURE(PrepareAfterMeasure(c, &n, &exchanges, &held));
    bool holding = false;
    std::vector<vt::VtCommandRecord> log;
    // The token's forced answer takes the held command too (its answer the
    // reset takes), and then the repair's.
    const std::string answer = HeldCall(Call(c, n), held, false, exchanges, &holding, &log, [&] {
      EXPECT_EQ(bench_.ForceStatus(device_, 0x6985, c.changing, 2), 0);
    });
    ASSERT_TRUE(holding) << answer << ": " << LogText(log);
    uint32_t sent = 0;
    for (const vt::VtCommandRecord& r : log)
      if (r.ins == c.changing) ++sent;
    // The held one that the reset took, and the refused one.
    EXPECT_EQ(sent, 2u) << LogText(log);
    EXPECT_NE(Words(answer).at(0), "0") << answer << ": " << LogText(log);
    EXPECT_FALSE(Made(c, n)) << LogText(log);
  }
}

// Two faults in one call: the changing command run by the token and its
// answer taken by a reset, or answered, and then a refusal (6A80) of a step
// after it: the token's listing of the files or its look-up of the file
// that settle a file create, the read-back that settles a write, the slot
// layer's look at the other containers after a certificate's write. The
// call answers SAR_OK with its change whole, or fails and left the token as
// it was (no file, no certificate); a failed call made again succeeds.
struct Refusal {
  const char* name;
  Change change;
  uint8_t changing;
  bool cut;         // the changing command's answer taken by a reset
  uint8_t refused;  // the instruction refused after the changing command ran
  bool made;        // the call settles with its change made
};

const Refusal kRefusals[] = {
    {"FileCreationCutListingRefused", Change::kCreateFile, 0x30, true, 0x34, false},
    {"FileCreationCutLookUpRefused", Change::kCreateFile, 0x30, true, 0x36, true},
    {"FileWriteCutReadBackRefused", Change::kWriteFile, 0x3A, true, 0x38, true},
    {"CertificateImportContainersRefused", Change::kImportCert, 0x4C, false, 0x46, false},
    {"CertificateImportCutContainersRefused", Change::kImportCert, 0x4C, true, 0x46, false},
};

TEST_F(SkfChangesCut, RefusalAfterTheChangeRanLeavesItWholeOrNotMade) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int n = 0;
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const Case c{r.name, r.change, r.changing};
    uint32_t exchanges = 0;
    uint32_t held = 0;
    ASSERT_NO_FATAL_FAILURE(PrepareAfterMeasure(c, &n, &exchanges, &held));
    const auto refuse = [&] { EXPECT_EQ(bench_.ForceStatus(device_, 0x6A80, r.refused, 1), 0); };
    std::string answer;
    std::vector<vt::VtCommandRecord> log;
    if (r.cut) {
      bool holding = false;
      answer = HeldCall(Call(c, n), held, true, exchanges, &holding, &log, refuse);
      ASSERT_TRUE(holding) << answer << ": " << LogText(log);
    } else {
      (void)bench_.CommandLog(device_, true);
      refuse();
      answer = caller_->Ask(Call(c, n));
      log = bench_.CommandLog(device_, true);
    }
    // The token ran the changing command, and refused the step after it.
    size_t ran = 0;
    while (ran < log.size() && !(log[ran].ins == c.changing && log[ran].sw == 0x9000)) ++ran;
    size_t refusal = ran;
    while (refusal < log.size() && !(log[refusal].ins == r.refused && log[refusal].sw == 0x6A80))
      ++refusal;
    ASSERT_LT(refusal, log.size()) << LogText(log);
    EXPECT_EQ(Words(answer).at(0) == "0", r.made) << answer << ": " << LogText(log);
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(Check(c, n, answer, &answers));
  }
}

// A certificate import over the key spec's certificate whose step after the
// write is refused (the slot layer's look at the other containers): the
// write replaced the old certificate, which cannot come back, so the new
// one read back whole is the import made, and the call answers SAR_OK.
TEST_F(SkfChangesCut, CertificateImportOverAnotherRefusedAfterItsWriteIsTheImports) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Case c{"CertificateImport", Change::kImportCert, 0x4C};
  ASSERT_NO_FATAL_FAILURE(Prepare(c, 0));
  const std::vector<uint8_t> before = skftest::Certificate("/CN=SKF change cut, before");
  ASSERT_EQ(caller_->Ask("certin " + cnt_ + " 1 " + ToHex(before)), "0");
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, 0x46, 1), 0);
  const std::string answer = caller_->Ask(Call(c, 0));
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
  uint32_t refused = 0;
  for (const vt::VtCommandRecord& r : log) refused += r.sw == 0x6A80 ? 1 : 0;
  ASSERT_EQ(refused, 1u) << LogText(log);
  EXPECT_EQ(Words(answer).at(0), "0") << answer << ": " << LogText(log);
  EXPECT_TRUE(Made(c, 0)) << LogText(log);
}

// A certificate import whose step after the write is refused, and whose
// take-back is refused too: the certificate that stays, read back whole, is
// the import's, and the call answers SAR_OK.
TEST_F(SkfChangesCut, CertificateThatCannotBeTakenBackIsTheImports) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Case c{"CertificateImport", Change::kImportCert, 0x4C};
  ASSERT_NO_FATAL_FAILURE(Prepare(c, 0));
  // The container's information read before, so that the import's own
  // commands are the write and what comes after it.
  ASSERT_NE(Words(caller_->Ask("certout " + cnt_ + " 1 -")).at(0), "0");
  (void)bench_.CommandLog(device_, true);
  // The look at the other containers refused; the removal of the
  // certificate that follows it held and refused (the token forces one
  // instruction's status at a time).
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, 0x46, 1), 0);
  ASSERT_NO_FATAL_FAILURE(HoldCommand(2, false));
  caller_->peer().WriteLine(Call(c, 0));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); }));
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, 0x33, 1), 0);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
  const std::string answer = caller_->peer().ReadLine();
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].ins, c.changing) << LogText(log);
  EXPECT_EQ(log[0].sw, 0x9000) << LogText(log);
  uint32_t refused = 0;
  for (const vt::VtCommandRecord& r : log) refused += r.sw == 0x6A80 ? 1 : 0;
  EXPECT_EQ(refused, 2u) << LogText(log);
  EXPECT_EQ(Words(answer).at(0), "0") << answer << ": " << LogText(log);
  std::string answers;
  ASSERT_NO_FATAL_FAILURE(Check(c, 0, answer, &answers));
}

// A certificate import whose write the slot layer's certificate policy
// follows by removing the copy of the same identity from the container
// OTHER (its first deletion) and then that container, left with nothing
// stored (its second). A deletion that may have run leaves the import's
// certificate the only copy: the import keeps it and answers SAR_OK, when
// the token refuses to delete the emptied container, and when a reset cuts
// the deletion of the copy after it ran. A reset before that deletion ran
// leaves the import SAR_OK with its certificate, or failed with the other
// copy still there (and then made again it succeeds). A second process
// reads the certificates back.
TEST_F(SkfChangesCut, CertificateImportStandsWhenThePolicyRemovedAnotherCopy) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Case c{"CertificateImport", Change::kImportCert, 0x4C};
  constexpr uint8_t kDeleteFile = 0x48, kTagCommand = 0x33, kTagDeleteCert = 0xEC;
  // After a reset: the login proved, the other container with its copy and
  // the round's container.
  int n = 0;
  const auto prepare = [&] {
    ++n;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
    const std::string other = caller_->NewHandle("ccreate " + app_ + " OTHER");
    ASSERT_EQ(caller_->Ask("certin " + other + " 1 " + ToHex(cert_)), "0");
    ASSERT_EQ(caller_->Rv("cclose " + other), 0u);
    ASSERT_NO_FATAL_FAILURE(Prepare(c, n));
  };
  // What a fresh connection of the second client finds: whether the
  // application lists the other container, and whether it reads the whole
  // copy from it.
  const auto otherFound = [&](bool* listed, bool* copy) {
    Client& o = *observer_;
    const std::string dev = o.Connect(DeviceName(o));
    const std::string app = o.NewHandle("appopen " + dev + " " + kAppName);
    *listed = Listed(o.Ask("cenum " + app)).find(",OTHER,") != std::string::npos;
    *copy = false;
    if (*listed) {
      const std::string cnt = o.NewHandle("copen " + app + " OTHER");
      const std::string size = std::to_string(cert_.size());
      *copy = o.Ask("certout " + cnt + " 1 " + size) == "0 " + size + " " + ToHex(cert_);
    }
    EXPECT_EQ(o.Rv("appclose " + app), 0u);
    EXPECT_EQ(o.Rv("disconnect " + dev), 0u);
  };
  const auto otherCopy = [&] {
    bool listed = false, copy = false;
    otherFound(&listed, &copy);
    return copy;
  };
  // After the round: neither container.
  const auto cleanUp = [&] {
    CleanUp(c, n);
    bool listed = false, copy = false;
    otherFound(&listed, &copy);
    if (listed) {
      EXPECT_EQ(caller_->Rv("cdel " + app_ + " OTHER"), 0u);
    }
  };

  // The import made with no fault until two in a row send the same
  // commands: its exchanges, and the number of the copy's deletion (the
  // first one after the write).
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> measured;
  for (std::string before;;) {
    ASSERT_LT(n, 5) << "the imports never sent the same commands: " << before;
    ASSERT_NO_FATAL_FAILURE(prepare());
    (void)bench_.CommandLog(device_, true);
    const uint32_t start = Traffic();
    ASSERT_EQ(Words(caller_->Ask(Call(c, n))).at(0), "0");
    exchanges = Traffic() - start;
    measured = bench_.CommandLogWithData(device_, true);
    ASSERT_TRUE(Made(c, n));
    EXPECT_FALSE(otherCopy());
    cleanUp();
    if (LogText(measured) == before) break;
    before = LogText(measured);
  }
  uint32_t deletion = 0;
  while (deletion < measured.size() && measured[deletion].ins != c.changing) ++deletion;
  while (deletion < measured.size() &&
         !(measured[deletion].ins == kTagCommand && !measured[deletion].data.empty() &&
           measured[deletion].data[0] == kTagDeleteCert))
    ++deletion;
  ASSERT_LT(deletion, measured.size()) << LogText(measured);

  enum class PolicyFault { kEmptiedContainerRefused, kCopyCutAfterItRan, kCopyCutBeforeItRan };
  struct Row {
    const char* name;
    PolicyFault fault;
  };
  const Row kRows[] = {{"EmptiedContainerDeletionRefused", PolicyFault::kEmptiedContainerRefused},
                       {"CopyDeletionCutAfterItRan", PolicyFault::kCopyCutAfterItRan},
                       {"CopyDeletionCutBeforeItRan", PolicyFault::kCopyCutBeforeItRan}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(prepare());
    std::string answer;
    std::vector<vt::VtCommandRecord> log;
    if (row.fault == PolicyFault::kEmptiedContainerRefused) {
      (void)bench_.CommandLog(device_, true);
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, kDeleteFile, 1), 0);
      answer = caller_->Ask(Call(c, n));
      log = bench_.CommandLog(device_, true);
      // The import's write ran, and then the deletion of the other
      // container was refused.
      size_t at = 0;
      while (at < log.size() && !(log[at].ins == c.changing && log[at].sw == 0x9000)) ++at;
      while (at < log.size() && !(log[at].ins == kDeleteFile && log[at].sw == 0x6A80)) ++at;
      ASSERT_LT(at, log.size()) << LogText(log);
    } else {
      const bool ran = row.fault == PolicyFault::kCopyCutAfterItRan;
      bool holding = false;
      answer = HeldCall(Call(c, n), deletion, ran, exchanges, &holding, &log);
      ASSERT_TRUE(holding) << "answered " << answer << " before the deletion: " << LogText(log);
      if (ran) {
        // The command that ran was the copy's deletion.
        ASSERT_GT(log.size(), deletion) << LogText(log);
        EXPECT_EQ(log[deletion].ins, kTagCommand) << LogText(log);
        EXPECT_EQ(log[deletion].lc, measured[deletion].lc) << LogText(log);
      }
    }
    const std::vector<std::string> w = Words(answer);
    ASSERT_FALSE(w.empty());
    // SAR_OK or a code of GM/T 0016's own table, never a vendor code.
    EXPECT_LT(std::stoul(w[0], nullptr, 16), 0x0A100000ul) << answer;
    if (row.fault != PolicyFault::kCopyCutBeforeItRan) {
      EXPECT_EQ(w[0], "0") << answer << ": " << LogText(log);
    }
    const bool made = Made(c, n);
    bool listed = false, other = false;
    otherFound(&listed, &other);
    if (w[0] == "0") {
      EXPECT_TRUE(made) << LogText(log);
      // The deletion that may have run took the other copy; the refused
      // one left the container.
      if (row.fault != PolicyFault::kCopyCutBeforeItRan) {
        EXPECT_FALSE(other) << LogText(log);
      }
      if (row.fault == PolicyFault::kEmptiedContainerRefused) {
        EXPECT_TRUE(listed) << LogText(log);
      }
    } else {
      // As before the call, and the import made again succeeds.
      EXPECT_FALSE(made) << answer;
      EXPECT_TRUE(other) << answer;
      EXPECT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
      EXPECT_EQ(Words(caller_->Ask(Call(c, n))).at(0), "0") << "the import made again";
      EXPECT_TRUE(Made(c, n));
      EXPECT_FALSE(otherCopy());
    }
    std::printf("%s: %s\n", row.name, answer.c_str());
    cleanUp();
  }
}

// A write of several commands whose last command the token refuses (6A80)
// after it took the first: the call fails, and the old bytes go back, so
// that a second process reads them whole; the write made again succeeds.
// When the token refuses the old bytes' way back too (every write command
// after the first), the call fails all the same, with a standard code, and
// leaves the new bytes in the command that the token took and the old ones
// after them.
TEST_F(SkfChangesCut, WriteRefusedInALaterCommandLeavesTheOldBytes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  before_.assign(kFileSize, 0);
  for (size_t i = 0; i < before_.size(); ++i) before_[i] = static_cast<uint8_t>(0xFF - i % 239);
  const Case c{"FileWrite", Change::kWriteFile, 0x3A};
  int n = 0;
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> commands;
  ASSERT_NO_FATAL_FAILURE(Measure(c, &n, &exchanges, &commands));
  // The file takes two write commands.
  const std::vector<uint32_t> writes = CommandsOf(commands, c.changing);
  ASSERT_EQ(writes.size(), 2u) << LogText(commands);
  struct Refused {
    const char* name;
    uint16_t times;        // the write commands refused, from the last one of the call on
    const char* statuses;  // how the token answers the write commands: taken + or refused -
  };
  const Refused kRefused[] = {{"LastCommand", 1, "+-+"}, {"LastCommandAndTheWayBack", 8, "+--"}};
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.name);
    ++n;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_NO_FATAL_FAILURE(Prepare(c, n));
    (void)bench_.CommandLog(device_, true);
    // The last write command held before it ran, and refused as it runs.
    ASSERT_NO_FATAL_FAILURE(HoldCommand(writes.back(), false));
    caller_->peer().WriteLine(Call(c, n));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); }));
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, c.changing, r.times), 0);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    const std::string answer = caller_->peer().ReadLine();
    // The refusals left over end.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, c.changing, 0), 0);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    std::string statuses;
    for (const vt::VtCommandRecord& w : log)
      if (w.ins == c.changing) statuses += w.sw == 0x9000 ? '+' : w.sw == 0x6A80 ? '-' : '?';
    ASSERT_EQ(statuses.substr(0, 2), "+-") << LogText(log);
    EXPECT_EQ(statuses.substr(0, 3), r.statuses) << LogText(log);
    EXPECT_NE(Words(answer).at(0), "0") << answer << ": " << LogText(log);
    if (r.statuses[2] == '+') {
      std::string answers;
      ASSERT_NO_FATAL_FAILURE(Check(c, n, answer, &answers));
      continue;
    }
    EXPECT_LT(std::stoul(Words(answer).at(0), nullptr, 16), 0x0A100000ul) << answer;
    Client& o = *observer_;
    const std::string dev = o.Connect(DeviceName(o));
    const std::string app = o.NewHandle("appopen " + dev + " " + kAppName);
    const std::string size = std::to_string(kFileSize);
    const std::vector<std::string> read =
        Words(o.Ask("fread " + app + " " + Name(n) + " 0 " + size + " " + size));
    EXPECT_EQ(o.Rv("appclose " + app), 0u);
    EXPECT_EQ(o.Rv("disconnect " + dev), 0u);
    ASSERT_EQ(read.size(), 3u);
    const std::vector<uint8_t> left = skftest::FromHex(read[2]);
    ASSERT_EQ(left.size(), written_.size());
    size_t taken = 0;
    while (taken < left.size() && left[taken] == written_[taken]) ++taken;
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, left.size());
    EXPECT_TRUE(std::equal(left.begin() + taken, left.end(), before_.begin() + taken));
    EXPECT_EQ(caller_->Ask(std::string("verify ") + app_ + " 1 " + kUserPin), "0 5");
    EXPECT_EQ(Words(caller_->Ask(Call(c, n))).at(0), "0") << "the call made again";
    EXPECT_TRUE(Made(c, n));
    CleanUp(c, n);
  }
}

const Case kCases[] = {
    {"CertificateImport", Change::kImportCert, 0x4C},
    {"ContainerCreation", Change::kCreateContainer, 0x40},
    {"ContainerDeletion", Change::kDeleteContainer, 0x48},
    {"FileDeletion", Change::kDeleteFile, 0x32},
    {"FileWrite", Change::kWriteFile, 0x3A},
};

INSTANTIATE_TEST_SUITE_P(Changes, SkfChangesCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
