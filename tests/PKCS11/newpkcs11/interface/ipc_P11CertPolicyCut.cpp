// C_CreateObject of a certificate into a key spec of its container while
// another container holds a copy of the same certificate, nothing else.
// After the write the slot layer's policy deletes that copy (and the
// container it leaves empty); its first deletion is cut by a reset after
// it ran or before it ran, or refused. The certificate's identity must stay
// in a container: a create whose failure the caller would take back after
// the other copy went would leave it in none. A second process of the user
// tells from its searches what the token holds after the call.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "P11CertTestUtil.h"
#include "P11PeerClient.h"
#include "P11TokenClients.h"
#include "P11Types.h"

namespace {

using Client = p11test::PeerClient;
using p11clients::kUser;
using p11clients::LogText;
using p11test::PeerHex;

// The number of the first deletion of a certificate after the certificate's
// write among the commands of a log read with their data (a tag command
// whose tag deletes a container's certificate); the log's size when there
// is none.
uint32_t CertDeletionAfterWrite(const std::vector<vt::VtCommandRecord>& log) {
  constexpr uint8_t kWriteCert = 0x4C, kTagCommand = 0x33, kTagDeleteCert = 0xEC;
  uint32_t at = 0;
  while (at < log.size() && log[at].ins != kWriteCert) ++at;
  const auto deletesCert = [&](const vt::VtCommandRecord& r) {
    return r.ins == kTagCommand && !r.data.empty() && r.data[0] == kTagDeleteCert;
  };
  while (at < log.size() && !deletesCert(log[at])) ++at;
  return at;
}

enum class PolicyCut { kResetAfterItRan, kResetBeforeItRan, kRefused };

class P11CertPolicyCut : public p11clients::P11TokenClients {
 protected:
  void SetUp() override {
    p11clients::P11TokenClients::SetUp();
    if (HasFatalFailure()) return;
    EVP_PKEY* subject = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(subject, nullptr);
    der_ = p11test::Certificate(subject, "Policy", nullptr, 31);
    EVP_PKEY_free(subject);
  }

  // What a search of the label answers while the token holds the
  // certificate there, with the ID and subject that the client's create
  // gives it.
  std::string Found(const std::string& label) const {
    const std::string subject = "subject kept beside the certificate";
    return "0 1 " + PeerHex(der_) + " " + label + "#1 " +
           PeerHex(std::vector<unsigned char>(subject.begin(), subject.end()));
  }
  // The client's create of the certificate into key spec 1 of the
  // container named by the label (made when there is none).
  std::string Create(const std::string& label) const {
    return "mkcert " + label + " " + PeerHex(der_);
  }

  // After a reset, as each round starts: the other container's copy made.
  void Prepare(Client& client) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_EQ(client.Ask(Create(kOther)), "0");
  }

  const std::string kOther = "Other", kNew = "Made";
  std::vector<unsigned char> der_;
};

TEST_F(P11CertPolicyCut, IdentityStaysInAContainer) {
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.LogIn(kUser));
  Client reader;
  ASSERT_NO_FATAL_FAILURE(reader.LogIn(kUser));
  struct Round {
    const char* name;
    PolicyCut cut;
  };
  const Round kRounds[] = {{"ResetAfterItRan", PolicyCut::kResetAfterItRan},
                           {"ResetBeforeItRan", PolicyCut::kResetBeforeItRan},
                           {"Refused", PolicyCut::kRefused}};
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.name);
    // The create made whole once: the number of the policy's first
    // deletion among its commands (the other copy's, after the write).
    ASSERT_NO_FATAL_FAILURE(Prepare(client));
    ASSERT_EQ(reader.Ask("certs " + kOther), Found(kOther));
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(client.Ask(Create(kNew)), "0");
    const std::vector<vt::VtCommandRecord> measured = bench_.CommandLogWithData(device_, true);
    ASSERT_EQ(reader.Ask("certs " + kOther), "0 0") << "the policy removed the other copy";
    const uint32_t held = CertDeletionAfterWrite(measured);
    ASSERT_LT(held, measured.size()) << LogText(measured);
    ASSERT_EQ(client.Ask("rmobj cert " + kNew), "0");

    ASSERT_NO_FATAL_FAILURE(Prepare(client));
    (void)bench_.CommandLog(device_, true);
    std::string answer;
    const bool ran = round.cut == PolicyCut::kResetAfterItRan;
    ASSERT_TRUE(p11test::HoldCommandOf(bench_, device_, client, held, ran, Create(kNew), &answer))
        << "answered " << answer << " before the deletion";
    if (round.cut == PolicyCut::kRefused) {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, vt::kAnyEndpoint, 1), 0);
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    } else {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    }
    answer = client.Answer();
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    // The deletion held ran (a deletion cut before it ran is in no log).
    if (round.cut != PolicyCut::kResetBeforeItRan) {
      ASSERT_GT(log.size(), held) << LogText(log);
      EXPECT_EQ(log[held].ins, measured[held].ins) << LogText(log);
      EXPECT_EQ(log[held].sw == 0x6A80, round.cut == PolicyCut::kRefused) << LogText(log);
    }
    ASSERT_FALSE(answer.empty()) << "no answer came";
    EXPECT_LT(std::stoul(answer, nullptr, 16), static_cast<unsigned long>(CKR_VENDOR_DEFINED))
        << answer;

    std::printf("%s: %s\n", round.name, answer.c_str());
    const std::string other = reader.Ask("certs " + kOther);
    const std::string made = reader.Ask("certs " + kNew);
    // A deletion that ran leaves the new certificate the only copy: the
    // create stands. A refused one removed nothing: the create fails.
    if (round.cut != PolicyCut::kResetBeforeItRan) {
      EXPECT_EQ(answer == "0", round.cut == PolicyCut::kResetAfterItRan)
          << answer << ": " << LogText(log);
    }
    if (answer == "0") {
      EXPECT_EQ(made, Found(kNew)) << LogText(log);
      // The deletion that ran took the other copy: the new one is the only.
      if (ran) {
        EXPECT_EQ(other, "0 0");
      }
    } else {
      // As before the call, and the create made again succeeds.
      EXPECT_EQ(other, Found(kOther)) << answer;
      EXPECT_EQ(made, "0 0") << answer;
      EXPECT_EQ(client.Ask(Create(kNew)), "0") << "made again after " << answer;
      EXPECT_EQ(reader.Ask("certs " + kNew), Found(kNew));
      EXPECT_EQ(reader.Ask("certs " + kOther), "0 0");
    }
    // The next round starts with neither copy.
    if (reader.Ask("certs " + kOther) != "0 0") {
      ASSERT_EQ(client.Ask("rmobj cert " + kOther), "0");
    }
    ASSERT_EQ(client.Ask("rmobj cert " + kNew), "0");
  }
}

}  // namespace
