// C_DestroyObject of a client process (kvp11peer) cut at each of its
// commands from its first removal on: the token refuses the command (6A80),
// a card reset comes while the token holds it before or after it ran, or a
// reset after it ran and the token's refusal of the first command after the
// reset (a repair refused). Destroyed so: a key pair's certificate (with its
// attribute object), the private key of a pair whose public key stays (its
// object's mark made after the key went), and a private secret key (an
// object file). The call answers CKR_OK or a code of the standard. A new
// process then finds the object gone after CKR_OK, and whole after a failure
// (the certificate's value and attributes through PKCS#11 and SKF, the
// private key signing), and the same destroy made again succeeds; a
// certificate created again where one went is whole.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11CertTestUtil.h"
#include "P11PeerClient.h"
#include "P11Types.h"
#include "SlotLayerFixture.h"

namespace {

const std::string kSo = "87654321", kUser = "123456";
constexpr u32 kUserTries = 6;
// The card-OS commands that change the token on these roads: the tagged
// container commands (an item's or an object's removal, an object's create)
// and a file's removal.
constexpr uint8_t kInsTagCommand = 0x33, kInsDeleteFile = 0x32;

using Client = p11test::PeerClient;
using p11test::PeerHex;

std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << ":" << r.sw << " ";
  return seen.str();
}

// How the destroy is cut at one of its commands.
enum class Cut { kRefused, kResetBefore, kResetAfter, kResetAfterThenRefused };

const char* CutName(Cut cut) {
  switch (cut) {
    case Cut::kRefused: return "refused with 6A80";
    case Cut::kResetBefore: return "reset before it ran";
    case Cut::kResetAfter: return "reset after it ran";
    default: return "reset after it ran, the next command refused";
  }
}

enum class Object { kKeySpecCert, kPrivateKey, kSecretKey };

struct Case {
  const char* name;
  Object object;
  std::vector<Cut> cuts;
  // A reset after the command ran whose repair the token refuses only at the
  // call's last command.
  bool repairRefusedLast = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class P11DestroyCut : public slottest::SlotLayerTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
    u32 app = 0;
    ASSERT_NO_FATAL_FAILURE(slottest::PlugTokenWithApp(bench_, slottest::Profile().szDefaultAppName,
                                                       kSo, kUser, kUserTries, &device_, &app));
    // Only the clients hold the token.
    ASSERT_EQ(Finish(), 0u);
    EVP_PKEY* subject = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(subject, nullptr);
    der_ = p11test::Certificate(subject, "Destroyed", nullptr, 21);
    EVP_PKEY_free(subject);
    ASSERT_FALSE(der_.empty());
  }

  uint32_t Traffic() {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  }

  static std::string Kind(Object object) {
    return object == Object::kKeySpecCert ? "cert"
           : object == Object::kPrivateKey ? "priv"
                                           : "secret";
  }

  // The case's object made under the label.
  void Make(Client& client, Object object, const std::string& label) {
    if (object == Object::kSecretKey) {
      ASSERT_EQ(client.Ask("mksecret " + label), "0");
      return;
    }
    ASSERT_EQ(client.Ask("genkey " + label), "0");
    if (object == Object::kKeySpecCert) {
      ASSERT_EQ(client.Ask("mkcert " + label + " " + PeerHex(der_)), "0");
    }
  }

  // What a new process finds of the label: the certificates (value, ID,
  // subject) and SKF's export of the container's certificate; the key
  // pair's objects and the private key's signature; the secret keys.
  std::string Look(Object object, const std::string& label) {
    Client reader;
    EXPECT_NO_FATAL_FAILURE(reader.LogIn(kUser));
    if (object == Object::kSecretKey) {
      const std::string listed = reader.Ask("objects");
      EXPECT_EQ(listed.rfind("0", 0), 0u) << listed;
      const std::string item = std::to_string(CKO_SECRET_KEY) + ":" + label;
      std::istringstream items(listed.size() > 2 ? listed.substr(2) : "");
      int count = 0;
      for (std::string one; std::getline(items, one, ',');) count += one == item ? 1 : 0;
      return "secret keys " + std::to_string(count);
    }
    std::string seen = "pair " + reader.Ask("pair " + label);
    const std::string keys = reader.Ask("keyof " + label + "#1");
    // The signature, when the private key made one.
    seen += ", signs " + std::string(keys.substr(keys.rfind(' ') + 1) != "-" ? "1" : "0");
    if (object == Object::kKeySpecCert) {
      seen += ", certs " + reader.Ask("certs " + label);
      EXPECT_EQ(reader.Ask("skfopen " + kUser), "0");
      seen += ", skf " + reader.Ask("skfcert " + label);
    }
    return seen;
  }

  // What is left of the label's key pair goes, so that the token keeps room
  // for the next rounds.
  void Clean(Client& client, Object object, const std::string& label) {
    if (object == Object::kKeySpecCert) {
      ASSERT_EQ(client.Ask("destroy " + label), "0");
    } else if (object == Object::kPrivateKey) {
      ASSERT_EQ(client.Ask("rmobj pub " + label), "0");
    }
  }

  // Sends the call with its command number held held as the cut asks (the
  // commands before it run as they come) and makes the cut; false when the
  // call answered before it came to that command.
  bool CallCutAt(Client& client, uint32_t held, Cut cut, const std::string& call) {
    const bool ran = cut == Cut::kResetAfter || cut == Cut::kResetAfterThenRefused;
    std::string early;
    if (!p11test::HoldCommandOf(bench_, device_, client, held, ran, call, &early)) {
      EXPECT_EQ(early, "0");
      return false;
    }
    if (cut == Cut::kRefused) {
      EXPECT_EQ(bench_.ForceStatus(device_, 0x6A80, vt::kAnyEndpoint, 1), 0);
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
      return true;
    }
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    if (cut == Cut::kResetAfterThenRefused) {
      EXPECT_EQ(bench_.ForceStatus(device_, 0x6A80, vt::kAnyEndpoint, 1), 0);
    }
    return true;
  }
  // A refusal the call did not meet goes.
  void EndRefusal() {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
  }

  uint32_t device_ = 0;
  std::vector<unsigned char> der_;
};

TEST_P(P11DestroyCut, EachCommandCutLeavesTheObjectWholeOrGone) {
  const Case& c = GetParam();
  const std::string kind = Kind(c.object);
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.LogIn(kUser));
  // What a new process finds before and after a whole destroy.
  ASSERT_NO_FATAL_FAILURE(Make(client, c.object, "Probe"));
  const std::string whole = Look(c.object, "Probe");
  // The destroy once without a cut: its commands. Each call comes after a
  // search of every object, so that it finds the token's state read and
  // sends its commands in the same order each time.
  ASSERT_EQ(client.Ask("objects").rfind("0", 0), 0u);
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(client.Ask("rmobj " + kind + " Probe"), "0");
  const std::vector<vt::VtCommandRecord> steps = bench_.CommandLog(device_, true);
  ASSERT_FALSE(steps.empty());
  const std::string gone = Look(c.object, "Probe");
  ASSERT_NE(gone, whole);
  ASSERT_NO_FATAL_FAILURE(Clean(client, c.object, "Probe"));
  // The destroy's own commands: from its first removal (the search and the
  // object's read before it are no part of this road).
  const auto removal = std::find_if(steps.begin(), steps.end(), [](const vt::VtCommandRecord& r) {
    return r.ins == kInsTagCommand || r.ins == kInsDeleteFile;
  });
  ASSERT_NE(removal, steps.end()) << LogText(steps);
  const uint32_t first = static_cast<uint32_t>(removal - steps.begin());

  unsigned failed = 0;
  for (const Cut cut : c.cuts) {
    for (uint32_t held = first; held < steps.size(); ++held) {
      const std::string label = kind + std::to_string(static_cast<int>(cut)) + "x" +
                                std::to_string(held);
      if (cut == Cut::kResetAfterThenRefused && c.repairRefusedLast && held + 1 < steps.size())
        continue;
      SCOPED_TRACE(std::string(CutName(cut)) + " at command " + std::to_string(held) + " (" +
                   LogText(steps) + ")");
      ASSERT_NO_FATAL_FAILURE(Make(client, c.object, label));
      const std::string call = "rmobj " + kind + " " + label;
      ASSERT_EQ(client.Ask("objects").rfind("0", 0), 0u);
      (void)bench_.CommandLog(device_, true);
      if (!CallCutAt(client, held, cut, call)) break;
      const std::string answer = client.Answer();
      ASSERT_NO_FATAL_FAILURE(EndRefusal());
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      ASSERT_FALSE(answer.empty());
      const unsigned long code = std::stoul(answer, nullptr, 16);
      EXPECT_LT(code, static_cast<unsigned long>(CKR_VENDOR_DEFINED)) << answer << " " << LogText(log);
      const std::string seen = Look(c.object, label);
      const auto named = [&](std::string text) {
        // The label in the probe's findings, as the round's label.
        for (size_t at = text.find("Probe"); at != std::string::npos; at = text.find("Probe"))
          text.replace(at, 5, label);
        return text;
      };
      if (code == CKR_OK) {
        EXPECT_EQ(seen, named(gone)) << LogText(log);
      } else {
        ++failed;
        EXPECT_EQ(seen, named(whole)) << std::hex << code << " " << LogText(log);
        // Made again, the destroy succeeds.
        EXPECT_EQ(client.Ask(call), "0");
        EXPECT_EQ(Look(c.object, label), named(gone));
      }
      if (c.object == Object::kKeySpecCert) {
        // The key spec takes a certificate again, whole: what the destroy
        // left of the old one neither blocks it nor shows in it.
        ASSERT_EQ(client.Ask("mkcert " + label + " " + PeerHex(der_)), "0");
        EXPECT_EQ(Look(c.object, label), named(whole));
      }
      ASSERT_NO_FATAL_FAILURE(Clean(client, c.object, label));
    }
  }
  std::printf("%s: %zu commands (%s), %u calls failed\n", c.name, steps.size(),
              LogText(steps).c_str(), failed);
}

const Case kCases[] = {
    {"KeySpecCertificate",
     Object::kKeySpecCert,
     {Cut::kRefused, Cut::kResetBefore, Cut::kResetAfter, Cut::kResetAfterThenRefused}},
    // A private key's removal cut after it ran whose repair the token refuses
    // leaves the key gone and no mark: nothing on the token tells that half
    // went (the container information tells a key, not its halves). A repair
    // refused is cut only after the mark was made.
    {"PrivateKeyBesideItsPublicKey",
     Object::kPrivateKey,
     {Cut::kRefused, Cut::kResetBefore, Cut::kResetAfter, Cut::kResetAfterThenRefused},
     true},
    {"SecretKey",
     Object::kSecretKey,
     {Cut::kRefused, Cut::kResetBefore, Cut::kResetAfter, Cut::kResetAfterThenRefused}},
};

INSTANTIATE_TEST_SUITE_P(Destroy, P11DestroyCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
