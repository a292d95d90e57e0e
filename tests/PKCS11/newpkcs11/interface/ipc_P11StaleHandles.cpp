// A key handle, and an operation started with it, that a client process
// (kvp11peer) keeps while another client process of the user changes the
// token. When the other process destroys the key pair (C_DestroyObject of
// both keys, or SKF_DeleteContainer of its container) and makes a pair under
// another label, the holder's next search loads the new container; the kept
// handle then names nothing: its label read answers
// CKR_OBJECT_HANDLE_INVALID, a signature with it CKR_KEY_HANDLE_INVALID, and
// the operation started before ends with CKR_KEY_HANDLE_INVALID, never
// CKR_OK with the new key. When the key stays (another pair came and went
// beside it, or the token was reset) the handle and the operation keep
// signing with it. OpenSSL tells which key made a signature.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11PeerClient.h"
#include "P11TokenClients.h"
#include "RsaTestUtil.h"
#include "VtKeyTestUtil.h"

namespace {

using p11clients::kUser;
// What the client's operations and kept-key signatures sign.
const std::string kMessage = "an operation that ends with its own key";
// Answers of the standard.
const std::string kObjectHandleInvalid = "82", kKeyHandleInvalid = "60";

using Client = p11test::PeerClient;

// The words of a client's answer line.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// An RSA public key's numbers (hex), as "keyof" answers them.
struct PublicNumbers {
  std::string modulus, exponent;
};

PublicNumbers NumbersOf(Client& client, const std::string& label) {
  const std::string answer = client.Ask("keyof " + label + "#1");
  const std::vector<std::string> words = Words(answer);
  EXPECT_EQ(words.size(), 7u) << answer;
  EXPECT_EQ(words.empty() ? "" : words[0], "0") << answer;
  if (words.size() != 7) return {};
  return {words[4], words[5]};
}

// Whether OpenSSL verifies the signature (hex) of the message with the key.
bool SignedBy(const std::string& signature, const PublicNumbers& key) {
  const kvtest::Bytes sig = kvtest::FromHex(signature);
  const vtcos::Key pkey =
      vtcos::RsaKeyFrom(kvtest::FromHex(key.modulus), kvtest::FromHex(key.exponent));
  return pkey && !sig.empty() &&
         vtcos::RsaVerifiesSha256(pkey.get(), kvtest::Bytes(kMessage.begin(), kMessage.end()), sig);
}

// What another client of the user does while the holder keeps the handle.
enum class Change {
  kDestroyAndMakeOther,    // destroys the pair, makes one of another label
  kSkfDeleteAndMakeOther,  // deletes the container through SKF, the same
  kOtherPairCameAndWent,   // makes and destroys another pair; the key stays
  kReset,                  // the token resets; the key stays
};

struct Case {
  const char* name;
  Change change;
  bool keyStays;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class P11StaleHandles : public p11clients::P11TokenClients,
                        public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    p11clients::P11TokenClients::SetUp();
    if (HasFatalFailure()) return;
    // Only the clients hold the token.
    ASSERT_EQ(Finish(), 0u);
  }

  // The holder's next search, after which its records name what the token
  // holds now.
  static void LookUp(Client& holder) {
    const std::string listed = holder.Ask("objects");
    ASSERT_EQ(listed.rfind("0 ", 0), 0u) << listed;
  }

  void MakeChange(Change change, Client& other, Client& holder) {
    switch (change) {
      case Change::kDestroyAndMakeOther:
        ASSERT_EQ(other.Ask("destroy one"), "0");
        ASSERT_EQ(other.Ask("genkey two"), "0");
        break;
      case Change::kSkfDeleteAndMakeOther:
        ASSERT_EQ(other.Ask("skfopen " + kUser), "0");
        ASSERT_EQ(other.Ask("crm one"), "0");
        ASSERT_EQ(other.Ask("genkey two"), "0");
        break;
      case Change::kOtherPairCameAndWent:
        ASSERT_EQ(other.Ask("genkey two"), "0");
        ASSERT_NO_FATAL_FAILURE(LookUp(holder));
        ASSERT_EQ(other.Ask("destroy two"), "0");
        break;
      case Change::kReset:
        ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
        break;
    }
  }
};

// A signature answer ("code signature"): where the key stays, made by it;
// where it went, CKR_KEY_HANDLE_INVALID, and the key that signed named when
// one did (the kept key or the one made after it went).
void ExpectSignature(const std::string& answer, bool keyStays, const PublicNumbers& kept,
                     const PublicNumbers& madeAfter) {
  const std::vector<std::string> words = Words(answer);
  ASSERT_EQ(words.size(), 2u) << answer;
  if (keyStays) {
    EXPECT_EQ(words[0], "0") << answer;
    EXPECT_TRUE(SignedBy(words[1], kept)) << "not signed by the kept key: " << answer;
    return;
  }
  const char* signer = SignedBy(words[1], madeAfter) ? "signed by the new pair's key"
                       : SignedBy(words[1], kept)    ? "signed by the destroyed key"
                                                     : "no signature";
  EXPECT_EQ(words[0], kKeyHandleInvalid) << signer << ": " << answer;
  EXPECT_EQ(words[1], "-");
}

TEST_P(P11StaleHandles, KeptHandleNamesItsKeyOrNothing) {
  const Case& c = GetParam();
  Client other;
  ASSERT_NO_FATAL_FAILURE(other.LogIn(kUser));
  ASSERT_EQ(other.Ask("genkey one"), "0");
  const PublicNumbers one = NumbersOf(other, "one");
  // The holder finds the key, keeps its handle and starts a signature with it.
  Client holder;
  ASSERT_NO_FATAL_FAILURE(holder.LogIn(kUser));
  ASSERT_EQ(holder.Ask("keep priv one"), "0");
  ASSERT_EQ(holder.Ask("keptlabel"), "0 one");
  ASSERT_EQ(holder.Ask("opinit sign one"), "0");

  ASSERT_NO_FATAL_FAILURE(MakeChange(c.change, other, holder));
  PublicNumbers two;
  if (!c.keyStays) two = NumbersOf(other, "two");
  ASSERT_NO_FATAL_FAILURE(LookUp(holder));

  ExpectSignature(holder.Ask("opsigned"), c.keyStays, one, two);
  EXPECT_EQ(holder.Ask("keptlabel"), c.keyStays ? "0 one" : kObjectHandleInvalid + " -");
  ExpectSignature(holder.Ask("keptsign"), c.keyStays, one, two);
  // The pair there now is found and signs.
  const std::string now = c.keyStays ? "one" : "two";
  ASSERT_EQ(holder.Ask("keep priv " + now), "0");
  EXPECT_EQ(holder.Ask("keptlabel"), "0 " + now);
  ExpectSignature(holder.Ask("keptsign"), true, c.keyStays ? one : two, {});
}

const Case kCases[] = {
    {"DestroyedAndAnotherPairMade", Change::kDestroyAndMakeOther, false},
    {"ContainerDeletedThroughSkfAndAnotherPairMade", Change::kSkfDeleteAndMakeOther, false},
    {"AnotherPairCameAndWent", Change::kOtherPairCameAndWent, true},
    {"TokenReset", Change::kReset, true},
};

INSTANTIATE_TEST_SUITE_P(Stale, P11StaleHandles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
