// The reset soak: a PKCS#11 and an SKF client of one user write while the
// token resets under them at random times; fresh clients then read what the
// token holds, and every call's answer is checked against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KvSeededRandom.h"
#include "P11TokenClients.h"
#include "SkfBodies.h"

namespace p11clients {
namespace {

// The SKF standard's result codes: SAR_OK, and SAR_FAIL up to
// SAR_REACH_MAX_CONTAINER_COUNT.
bool StandardSar(unsigned long code) {
  return code == SAR_OK || (code >= SAR_FAIL && code <= SAR_REACH_MAX_CONTAINER_COUNT);
}

// One call of a client of the reset soak and its answer.
struct SoakCall {
  std::string kind = "";      // create, find, set, genkey, keysearch, destroy, login (PKCS#11);
                              // fcreate, fwrite (SKF)
  std::string name = "";      // the label of the data object or key pair, the file's name
  std::string value = "";     // the value written (hex)
  std::string answer = "";    // the code as the client answered it (hex); empty: no answer came
  std::string found = "";     // a find's number of objects, a key search's public and private keys
  std::string loggedIn = "";  // a search's: "1" when the session was logged in after it
  bool Ok() const { return answer == "0"; }
  bool Skf() const { return kind == "fcreate" || kind == "fwrite"; }
};

std::string RandomHex(std::mt19937& choices, size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned byte = choices() & 0xFFu;
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

const std::string kSetTarget = "SetTarget";
constexpr size_t kDataBytes = 16, kFileBytes = 32, kFilesMost = 24, kPairsKept = 3;
using SoakClock = std::chrono::steady_clock;

// The PKCS#11 client's calls until the deadline: creates of data objects,
// new values of the set-attribute object, and key pairs. As the token holds
// few containers, once kPairsKept generations are there the oldest one's
// keys (whatever its generation answered) are searched for and destroyed;
// a search that fails, or after which the session is no longer logged in,
// leaves them for the next time. A call that answers CKR_USER_NOT_LOGGED_IN
// is followed by a new login. A call that got no answer ends the calls.
void DriveP11(Client& client, std::mt19937& choices, SoakClock::time_point deadline,
              std::vector<SoakCall>* calls) {
  std::vector<std::string> pairs;  // generations whose keys are still there, oldest first
  unsigned long made = 0;
  const auto ask = [&](SoakCall call, const std::string& line) {
    call.answer = client.Ask(line);
    calls->push_back(call);
    return !call.answer.empty();
  };
  bool answered = true;
  while (answered && SoakClock::now() < deadline) {
    const size_t before = calls->size();
    const unsigned pick = choices() % 10;
    const std::string label = std::to_string(++made);
    if (pick < 4) {
      const SoakCall call{"create", "Data" + label, RandomHex(choices, kDataBytes)};
      answered = ask(call, "mkdata " + call.name + " " + call.value);
    } else if (pick < 8) {
      const std::string value = RandomHex(choices, kDataBytes);
      std::istringstream answer(client.Ask("setdata " + kSetTarget + " " + value));
      SoakCall find{"find", kSetTarget}, set{"set", kSetTarget, value};
      answer >> find.answer >> find.found >> set.answer >> find.loggedIn;
      calls->push_back(find);
      if (set.answer != "-") calls->push_back(set);
      answered = !find.answer.empty();
    } else {
      if (pairs.size() >= kPairsKept) {
        std::istringstream answer(client.Ask("drop " + pairs.front()));
        SoakCall search{"keysearch", pairs.front()}, destroy{"destroy", pairs.front()};
        std::string pub, priv;
        answer >> search.answer >> pub >> priv >> destroy.answer >> search.loggedIn;
        search.found = pub + " " + priv;
        calls->push_back(search);
        if (destroy.answer != "-") calls->push_back(destroy);
        answered = !search.answer.empty();
        if (search.Ok() && search.loggedIn == "1") pairs.erase(pairs.begin());
      }
      const SoakCall call{"genkey", "Pair" + label};
      if (answered) answered = ask(call, "genkey " + call.name);
      pairs.push_back(call.name);
    }
    const bool loggedOut =
        std::any_of(calls->begin() + before, calls->end(), [](const SoakCall& c) {
          return c.answer == "101";  // CKR_USER_NOT_LOGGED_IN
        });
    if (answered && loggedOut) answered = ask({"login"}, "login " + kUser);
  }
}

// The SKF client's calls until the deadline: files created (at most
// kFilesMost) and whole new contents written into them.
void DriveSkf(Client& client, std::mt19937& choices, SoakClock::time_point deadline,
              std::vector<SoakCall>* calls) {
  std::vector<std::string> files;
  bool answered = true;
  while (answered && SoakClock::now() < deadline) {
    SoakCall call;
    if (files.size() < kFilesMost && (files.empty() || choices() % 10 < 3)) {
      files.push_back("F" + std::to_string(files.size() + 1));
      call = {"fcreate", files.back()};
      call.answer = client.Ask("fcreate " + call.name + " " + std::to_string(kFileBytes));
    } else {
      call = {"fwrite", files[choices() % files.size()], RandomHex(choices, kFileBytes)};
      call.answer = client.Ask("fwrite " + call.name + " " + call.value);
    }
    calls->push_back(call);
    answered = !call.answer.empty();
  }
}

// What the check after the soak found: violations of the rules (the
// details of the first few of each kind) and the outcomes that the rules
// allow, counted.
struct SoakFindings {
  std::map<std::string, unsigned long> violations, outcomes;
  std::vector<std::string> details;
  void Violation(const std::string& what, const std::string& detail) {
    if (++violations[what] <= 5) details.push_back(what + ": " + detail);
  }
  void Outcome(const std::string& what) { ++outcomes[what]; }
};

// The values that may be there after writes of one place, in their order,
// over a first value: the value of the last write that answered success
// (the first value without one), or that of a failed write after it.
// *last is the first of them.
std::vector<std::string> ValuesLeft(const std::vector<const SoakCall*>& writes,
                                    const std::string& first, std::string* last) {
  std::vector<std::string> values{first};
  for (const SoakCall* write : writes) {
    if (write->Ok()) values.clear();
    values.push_back(write->value);
  }
  *last = values.front();
  return values;
}

// Whether a value is the one the last successful write left or one of the
// failed writes after it; a value neither is a violation.
void CheckValueLeft(const std::vector<const SoakCall*>& writes, const std::string& first,
                    const std::string& value, const std::string& what, SoakFindings* findings) {
  std::string last;
  const std::vector<std::string> values = ValuesLeft(writes, first, &last);
  if (value == last) {
    findings->Outcome(what + " holds the value of its last successful write");
  } else if (std::find(values.begin(), values.end(), value) != values.end()) {
    findings->Outcome(what + " holds the value of a failed write after its last successful one");
  } else {
    findings->Violation(what + " holds a value no write left", value + ", expected " + last);
  }
}

// A token that resets every 0.25 to 0.75 s (a random time) under two clients
// of the user: a PKCS#11 client that creates data objects, sets the value of
// one data object again and again and makes key pairs (destroying the
// oldest), and an SKF client that creates files and writes them, each
// recording every call and its answer. For a few seconds
// (KVTEST_RESET_SOAK_SECONDS, for the long runs made by hand). Afterwards a
// fresh client of each kind, logged in, reads what the token holds: a
// create or generation that answered CKR_OK left its object or pair once, a
// failed create nothing (or, as a cut call may have been done, the whole
// object), a failed generation nothing (neither key nor its container),
// the set-attribute object is there once with the value of its
// last successful set or of a failed set after it, a destroyed pair is
// gone, and a file whose create answered SAR_OK is there with the content
// of its last successful write or of a failed write after it. No call
// answered a code outside the standard's, and none CKR_USER_NOT_LOGGED_IN:
// the login, its PIN cached, stays through the resets (a search is evidence
// only while it does).
TEST_F(P11TokenClients, WritesThroughCardResetsAreAllOrNothing) {
  const int seconds = RunSeconds("KVTEST_RESET_SOAK_SECONDS");
  ASSERT_GT(seconds, 0) << "KVTEST_RESET_SOAK_SECONDS=" << std::getenv("KVTEST_RESET_SOAK_SECONDS");
  kvtest::SeededRandom random;
  // The SKF files' application, made by this process's slot layer, which
  // then lets the token go.
  const std::string kFilesApp = "SOAKFILES";
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  u32 filesApp = 0;
  ASSERT_EQ(
      SlotAppCreate(slots[0], kFilesApp.c_str(), reinterpret_cast<const u8*>(kSo.data()),
                    static_cast<u32>(kSo.size()), 10, reinterpret_cast<const u8*>(kUser.data()),
                    static_cast<u32>(kUser.size()), kUserTries, 0xFF, &filesApp),
      0u);
  ASSERT_EQ(Finish(), 0u);
  std::mt19937 p11Choices(random()), skfChoices(random());
  const std::string firstValue = RandomHex(p11Choices, kDataBytes);
  std::vector<SoakCall> calls, skfCalls;
  unsigned long resets = 0;
  {
    Client p11 = Mine(), skf = Mine();
    ASSERT_NO_FATAL_FAILURE(p11.LogIn());
    ASSERT_EQ(p11.Ask("mkdata " + kSetTarget + " " + firstValue), "0");
    ASSERT_EQ(skf.Ask("skfapp " + kFilesApp), "0");
    const auto deadline = SoakClock::now() + std::chrono::seconds(seconds);
    std::atomic<int> driving{2};
    std::thread p11Driver([&] {
      DriveP11(p11, p11Choices, deadline, &calls);
      --driving;
    });
    std::thread skfDriver([&] {
      DriveSkf(skf, skfChoices, deadline, &skfCalls);
      --driving;
    });
    // Resets until both clients have made their last call.
    while (driving > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 501));
      if (driving == 0) break;
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      ++resets;
    }
    p11Driver.join();
    skfDriver.join();
  }
  calls.insert(calls.end(), skfCalls.begin(), skfCalls.end());

  // Every call and its answer, counted; a missing answer or a code outside
  // the standard's is a violation.
  SoakFindings findings;
  std::map<std::string, std::map<std::string, unsigned long>> answers;
  std::map<std::string, std::vector<const SoakCall*>> writes;  // of each data object and file
  for (const SoakCall& call : calls) {
    ++answers[call.kind][call.answer.empty() ? "none" : call.answer];
    if (call.kind == "set" || call.kind == "fwrite") writes[call.name].push_back(&call);
    if (call.answer.empty()) {
      findings.Violation("no answer", call.kind + " " + call.name);
      continue;
    }
    const unsigned long code = std::stoul(call.answer, nullptr, 16);
    if (call.Skf() ? !StandardSar(code) : !StandardCode(code))
      findings.Violation("a code outside the standard's",
                         call.kind + " " + call.name + ": " + call.answer);
    // The login of the session, with its PIN cached, stays through resets.
    if (!call.Skf() && code == CKR_USER_NOT_LOGGED_IN)
      findings.Violation("a call of the logged-in session answered CKR_USER_NOT_LOGGED_IN",
                         call.kind + " " + call.name);
    // The set-attribute object, searched for before each set.
    if (call.kind == "find" && call.Ok() && call.loggedIn == "1" && call.found != "1")
      findings.Violation("the set-attribute object found " + call.found + " times during the run",
                         call.name);
  }
  std::ostringstream summary;
  summary << "reset soak: " << seconds << " s, " << resets << " resets;";
  for (const auto& [kind, codes] : answers) {
    summary << ' ' << kind;
    for (const auto& [code, count] : codes) summary << ' ' << code << ':' << count;
    summary << ';';
  }
  std::printf("%s\n", summary.str().c_str());

  // What the token holds, read by fresh clients.
  Client checker = Mine(), files = Mine();
  ASSERT_NO_FATAL_FAILURE(checker.LogIn());
  ASSERT_EQ(files.Ask("skfapp " + kFilesApp), "0");
  for (const SoakCall& call : calls) {
    const std::string what = call.kind + " " + call.name;
    if (call.kind == "create") {
      std::istringstream read(checker.Ask("data " + call.name));
      std::string code, value;
      size_t count = 0;
      read >> code >> count >> value;
      ASSERT_EQ(code, "0") << what;
      if (call.Ok() && count != 1)
        findings.Violation(
            "a create that answered CKR_OK left " + std::to_string(count) + " objects", what);
      else if (!call.Ok() && count > 1)
        findings.Violation("a failed create left " + std::to_string(count) + " objects",
                           what + ": " + call.answer);
      else if (!call.Ok())
        findings.Outcome(count == 0 ? "failed create left nothing"
                                    : "failed create left its object");
      if (count >= 1 && value != call.value)
        findings.Violation("a created object holds another value", what + ": " + value);
    } else if (call.kind == "genkey" || call.kind == "destroy") {
      // The keys of a label now; those of a generation, as the first key
      // search that succeeded saw them before its destroy.
      std::istringstream read(checker.Ask("pair " + call.name));
      std::string code, pub, priv;
      read >> code >> pub >> priv;
      ASSERT_EQ(code, "0") << what;
      std::string keys = pub + " " + priv;
      const auto searched = std::find_if(calls.begin(), calls.end(), [&](const SoakCall& other) {
        return other.kind == "keysearch" && other.name == call.name && other.Ok() &&
               other.loggedIn == "1";
      });
      const bool before = call.kind == "genkey" && searched != calls.end();
      if (before) keys = searched->found;
      const std::string told = " (" + keys + ": public, private keys" +
                               (before ? ", seen by the search before the destroy)" : ")");
      if (call.kind == "destroy" && call.Ok() && keys != "0 0")
        findings.Violation("a destroy that answered CKR_OK left keys", what + told);
      else if (call.kind == "destroy" && !call.Ok())
        findings.Outcome("failed destroy left " + keys + " public and private keys");
      else if (call.kind == "genkey" && call.Ok() && keys != "1 1")
        findings.Violation("a generation that answered CKR_OK did not leave one pair", what + told);
      else if (call.kind == "genkey" && !call.Ok() && keys != "0 0")
        findings.Violation(std::string("a failed generation left ") +
                               (keys == "1 1" ? "the whole pair" : "half a pair"),
                           what + ": " + call.answer + told);
      else if (call.kind == "genkey" && !call.Ok())
        findings.Outcome("failed generation left no key");
    } else if (call.kind == "fcreate") {
      std::istringstream read(files.Ask("fread " + call.name + " " + std::to_string(kFileBytes)));
      std::string code, content;
      read >> code >> content;
      const bool there = code == "0";
      const std::vector<const SoakCall*>& written = writes[call.name];
      const bool writtenOk =
          std::any_of(written.begin(), written.end(), [](const SoakCall* w) { return w->Ok(); });
      if (!there && (call.Ok() || writtenOk))
        findings.Violation("a file created or written with SAR_OK cannot be read (" + code + ")",
                           what + ": " + call.answer);
      else if (!call.Ok())
        findings.Outcome(std::string("failed file create: the file is ") +
                         (there ? "there" : "not there"));
      if (there)
        CheckValueLeft(written, std::string(2 * kFileBytes, '0'), content, "a file", &findings);
    }
  }
  // The containers of the objects' application: one that holds no key
  // keeps a place of the token's few, so that generations fail with
  // CKR_DEVICE_MEMORY once they are taken. The container of a pair whose
  // last destroy answered CKR_OK (the destroy of a container's last key
  // takes the container too) and that of a failed generation that left no
  // key (each generation names a container of its own) are violations; one
  // left by a failed destroy (a removal whose answer a reset took, and whose
  // repair a second reset cut) is counted.
  Client holder = Mine();
  ASSERT_EQ(holder.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  std::istringstream containers(holder.Ask("cenum"));
  std::string listed, names;
  containers >> listed >> names;
  ASSERT_EQ(listed, "0");
  std::istringstream each(names);
  for (std::string name; std::getline(each, name, ',');) {
    findings.Outcome("containers at the end");
    if (checker.Ask("pair " + name) != "0 0 0") continue;
    findings.Outcome("containers without a key");
    // The calls on the container's keys and their answers.
    std::string trail;
    for (const SoakCall& call : calls) {
      if (call.name != name) continue;
      trail += " " + call.kind + ":" + call.answer;
      if (!call.found.empty()) trail += "(" + call.found + ")";
    }
    const auto destroyed = std::find_if(calls.rbegin(), calls.rend(), [&](const SoakCall& call) {
      return call.kind == "destroy" && call.name == name;
    });
    if (destroyed != calls.rend() && destroyed->Ok())
      findings.Violation("a destroy that answered CKR_OK left the keys' container", name + trail);
    else if (destroyed != calls.rend())
      findings.Outcome("containers without a key after a failed destroy");
    const auto made = std::find_if(calls.begin(), calls.end(), [&](const SoakCall& call) {
      return call.kind == "genkey" && call.name == name;
    });
    const bool keysSeen = std::any_of(calls.begin(), calls.end(), [&](const SoakCall& call) {
      return call.kind == "keysearch" && call.name == name && call.Ok() && call.found != "0 0";
    });
    if (made != calls.end() && !made->Ok() && !keysSeen)
      findings.Violation("a failed generation left its container", name + ": " + made->answer);
  }

  std::istringstream read(checker.Ask("data " + kSetTarget));
  std::string code, value;
  size_t count = 0;
  read >> code >> count >> value;
  ASSERT_EQ(code, "0");
  if (count != 1)
    findings.Violation("the set-attribute object is there " + std::to_string(count) + " times",
                       kSetTarget);
  else
    CheckValueLeft(writes[kSetTarget], firstValue, value, "the set-attribute object", &findings);

  for (const auto& [what, n] : findings.outcomes)
    std::printf("outcome: %s: %lu\n", what.c_str(), n);
  for (const auto& [what, n] : findings.violations)
    std::printf("violation: %s: %lu\n", what.c_str(), n);
  std::ostringstream details;
  for (const std::string& detail : findings.details) details << "\n  " << detail;
  EXPECT_EQ(findings.violations, (std::map<std::string, unsigned long>{})) << details.str();
  EXPECT_GT(resets, 0u);
}

}  // namespace
}  // namespace p11clients
