// C_CreateObject of a certificate beside a key pair (its key spec of the
// pair's container), with two commands of the call refused one after the
// other: each command of the call in turn and the one after it. The second
// refusal often falls on the take-back of what the call made, which the
// token then refuses too, so the call cannot always leave the token as it
// was. What it leaves must still be usable: the call answers a code of the
// standard; a certificate it left is one a second process of the user
// finds (whole, with the attributes the call gave it) and can destroy; and
// the same create made again then succeeds. A certificate left without the
// attributes that make it an object would keep the key spec taken while no
// search lists it, so that neither the cleanup nor the create could be made.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11CertTestUtil.h"
#include "P11PeerClient.h"
#include "P11Types.h"
#include "SlotLayerFixture.h"

namespace {

const std::string kSo = "87654321", kUser = "123456";
// A status of the token's own that no step reads as a refusal for want of
// the PIN or of the data: the interface answers CKR_DEVICE_ERROR for it.
constexpr uint16_t kRefusal = 0x6F00;

using Client = p11test::PeerClient;
using p11test::PeerHex;

class P11CertRefusedTwice : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
    ASSERT_NO_FATAL_FAILURE(slottest::PlugTokenWithApp(
        bench_, slottest::Profile().szDefaultAppName, kSo, kUser, 6, &device_, &app_));
  }

  // The call sent with its command number held refused, and the command
  // after it too; false when the call answered before it came to that
  // command (it has no more).
  bool CallRefusedAt(Client& client, uint32_t held, const std::string& call, std::string* answer) {
    if (!p11test::HoldCommandOf(bench_, device_, client, held, false, call, answer)) return false;
    EXPECT_EQ(bench_.ForceStatus(device_, kRefusal, vt::kAnyEndpoint, 2), 0);
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    *answer = client.Answer();
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
    return true;
  }

  uint32_t device_ = 0;
  u32 app_ = 0;
};

TEST_F(P11CertRefusedTwice, WhatAFailedCreateLeavesIsFoundAndTheCreateSucceedsAgain) {
  const std::string label = "Refused";
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.LogIn(kUser));
  ASSERT_EQ(client.Ask("genkey " + label), "0");
  EVP_PKEY* subject = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(subject, nullptr);
  const std::vector<unsigned char> der = p11test::Certificate(subject, label, nullptr, 21);
  EVP_PKEY_free(subject);
  const std::string create = "mkcert " + label + " " + PeerHex(der);
  // Another process of the user looks at the token after each call.
  Client reader;
  ASSERT_NO_FATAL_FAILURE(reader.LogIn(kUser));
  ASSERT_EQ(reader.Ask("certs " + label), "0 0");
  ASSERT_EQ(client.Ask(create), "0");
  const std::string made = reader.Ask("certs " + label);
  ASSERT_EQ(made.rfind("0 1 " + PeerHex(der) + " ", 0), 0u) << made;
  ASSERT_EQ(client.Ask("rmobj cert " + label), "0");

  std::set<std::string> answers;
  unsigned left = 0;
  uint32_t held = 0;
  for (;; ++held) {
    SCOPED_TRACE("commands " + std::to_string(held) + " and " + std::to_string(held + 1) +
                 " refused");
    // Each round's create follows a reset, as the first after a reset does.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    std::string answer;
    if (!CallRefusedAt(client, held, create, &answer)) {
      ASSERT_EQ(answer, "0");
      break;
    }
    ASSERT_FALSE(answer.empty()) << "no answer came";
    answers.insert(answer);
    const unsigned long code = std::stoul(answer, nullptr, 16);
    EXPECT_LT(code, static_cast<unsigned long>(CKR_VENDOR_DEFINED)) << answer;
    const std::string seen = reader.Ask("certs " + label);
    if (answer == "0" || seen != "0 0") {
      // Whole, and one the caller can destroy.
      EXPECT_EQ(seen, made) << answer;
      if (answer != "0") ++left;
      ASSERT_EQ(client.Ask("rmobj cert " + label), "0");
    }
    EXPECT_EQ(client.Ask(create), "0") << "the create made again after " << answer;
    EXPECT_EQ(reader.Ask("certs " + label), made);
    ASSERT_EQ(client.Ask("rmobj cert " + label), "0");
  }
  EXPECT_GT(held, 8u) << "the create's commands";
  std::string text;
  for (const std::string& a : answers) text += " " + a;
  std::printf("%u commands; answers%s; %u failed calls left the certificate\n", held,
              text.c_str(), left);
}

}  // namespace
