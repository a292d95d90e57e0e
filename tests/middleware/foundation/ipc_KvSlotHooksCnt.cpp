// Container housekeeping of the slot hooks on the real slot layer and a
// virtual token, with certificates made by the openssl command line. Most
// cases lay out the containers of a memory token answering in the driver's
// container operations' place (hooktest/MemToken.h): containers in states a
// key generation does not make quickly (a public half alone, key words of
// every mix), many layouts per case, and the options of each deletion. The
// last cases run on the driver's own containers: the slot layer's
// certificate write and container creation reach the hook bodies as a
// client's call does, and the token refuses a deletion (a forced status).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CosFunList.h"
#include "HookTokenFixture.h"
#include "KvSlotHooks.h"
#include "KvTestSupport.h"
#include "MemToken.h"

namespace {

using Cert = std::vector<u8>;
using Deletes = std::vector<std::pair<u32, u32>>;

constexpr u32 kKey = 0x3;  // key pair: public and private half (no certificate)
constexpr u32 kStorageFull = 0xE0603108u;

// Self-signed certificates: two of one identity with different keys, one of
// another identity, one whose name differs only in case, and bytes that are
// no certificate.
struct Certs {
  Cert alice1, alice2, bob, aliceLower, junk;
};

Cert MakeCert(const kvtest::TempDir& dir, const std::string& name, const std::string& subject) {
  int status = -1;
  kvtest::RunCapture({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:SM2", "-nodes", "-days", "2", "-subj", subject,
                      "-keyout", dir.Path(name + ".key"), "-outform", "DER", "-out",
                      dir.Path(name + ".der")},
                     &status);
  EXPECT_EQ(status, 0) << "openssl req for " << subject;
  const auto bytes = dir.Read(name + ".der");
  return Cert(bytes.begin(), bytes.end());
}

const Certs& TheCerts() {
  static const Certs* certs = [] {
    kvtest::TempDir dir("kvcert");
    auto* c = new Certs;
    c->alice1 = MakeCert(dir, "a1", "/O=Kv Test/CN=Alice");
    c->alice2 = MakeCert(dir, "a2", "/O=Kv Test/CN=Alice");
    c->bob = MakeCert(dir, "b", "/O=Kv Test/CN=Bob");
    c->aliceLower = MakeCert(dir, "al", "/O=Kv Test/CN=alice");
    c->junk = Cert(300, 0x30);
    return c;
  }();
  return *certs;
}

hooktest::MemContainer Cnt(u32 id, u32 key2, u32 key1, Cert cert2 = {}, Cert cert1 = {}) {
  hooktest::MemContainer c;
  c.id = id;
  c.name = "c" + std::to_string(id);
  c.keyWord2 = key2;
  c.keyWord1 = key1;
  c.cert2 = std::move(cert2);
  c.cert1 = std::move(cert1);
  return c;
}

class SlotHooksCnt : public hooktoken::HookTokenTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TheCerts().alice1.empty());
    hooktoken::HookTokenTest::SetUp();
    SetMaxContainers(0xFFFFFFFFu);
  }
  void InstallCosHandlers() override { token_ = &hooktest::UseMemContainers(); }
  u32 Handle(u32 container) const { return container << 16 | handle_; }
  // The token's container capacity as its information reports it.
  static void SetMaxContainers(u32 max) {
    hooktoken::Card().maxContainers = max;
  }
  const hooktest::MemContainer* Find(u32 id) const {
    for (const auto& c : token_->containers) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  hooktest::MemToken* token_ = nullptr;
};

TEST_F(SlotHooksCnt, CertificatesDifferInBytesButShareIdentity) {
  const Certs& c = TheCerts();
  EXPECT_NE(c.alice1, c.alice2);
}

TEST_F(SlotHooksCnt, WriteCertRemovesDuplicatesElsewhere) {
  const Certs& c = TheCerts();
  token_->containers = {
      Cnt(1, kKey, 0, c.alice2),        // written to
      Cnt(2, kKey, 0, c.alice1),        // same identity, key stays
      Cnt(3, 0, 0, c.alice1),           // same identity, nothing else: goes whole
      Cnt(4, 0, kKey, {}, c.alice1),    // same identity as exchange certificate
      Cnt(5, kKey, 0, c.bob),           // another identity
      Cnt(6, 0, 0),                     // empty
      Cnt(7, kKey, kKey, c.junk, c.aliceLower),  // unreadable, other case
  };
  EXPECT_EQ(SlotHookCntWriteCert(Handle(1), 2, c.alice2.data(), static_cast<u32>(c.alice2.size())),
            0u);
  // Only the certificates go (key spec and certificate bits of the driver's
  // mask); the key pairs beside them stay.
  EXPECT_EQ(token_->deletes,
            (Deletes{{2, 0x12}, {3, 0x12}, {3, 0x33}, {4, 0x11}, {6, 0x33}}));
  ASSERT_NE(Find(1), nullptr);
  EXPECT_EQ(Find(1)->cert2, c.alice2);
  ASSERT_NE(Find(2), nullptr);
  EXPECT_TRUE(Find(2)->cert2.empty());
  EXPECT_EQ(Find(2)->keyWord2, kKey);
  ASSERT_NE(Find(4), nullptr);
  EXPECT_EQ(Find(4)->keyWord1, kKey);
  EXPECT_EQ(Find(3), nullptr);
  EXPECT_EQ(Find(5)->cert2, c.bob);
  EXPECT_EQ(Find(7)->cert1, c.aliceLower);
}

TEST_F(SlotHooksCnt, WriteCertStopsAtTheFirstFailure) {
  const Certs& c = TheCerts();
  token_->containers = {Cnt(1, kKey, 0, c.alice1), Cnt(2, 0, 0, c.alice1), Cnt(3, 0, 0)};
  token_->failDeleteAt = 0;
  EXPECT_EQ(SlotHookCntWriteCert(Handle(1), 2, c.alice1.data(), static_cast<u32>(c.alice1.size())),
            0xE0616A82u);
  EXPECT_EQ(token_->deletes, (Deletes{{2, 0x12}}));
  // Without the token nothing is touched: the slot layer's failure passes.
  token_->deletes.clear();
  BlkTokenObjTag* none = nullptr;
  const u32 noToken = SlotTokenGet(EmptySlotHandle() & 0xFF, &none);
  ASSERT_NE(noToken, 0u);
  EXPECT_EQ(SlotHookCntWriteCert(1u << 16 | EmptySlotHandle(), 2, c.alice1.data(),
                                 static_cast<u32>(c.alice1.size())),
            noToken);
  EXPECT_TRUE(token_->deletes.empty());
}

// A deletion that fails once the policy deleted something ends the policy
// and leaves the write standing: what went cannot come back, and a failed
// write is taken back by its caller, so that the identity would be left in
// no container. A failure before any deletion is still the write's.
TEST_F(SlotHooksCnt, WriteCertFailureAfterADeletionKeepsTheWrite) {
  const Certs& c = TheCerts();
  using Hook = u32 (*)(u32, u32, const u8*, u32);
  struct Row {
    const char* name;
    Hook hook;
    int failDeleteAt;
    u32 rv;
    Deletes deletes;  // tried, the failed one last
  };
  const Row rows[] = {
      // Container 2's certificate goes, then container 2 as a whole fails:
      // container 3 is not reached.
      {"ContainerLeftEmpty", SlotHookCntWriteCert, 1, 0u, {{2, 0x12}, {2, 0x33}}},
      {"FirstDeletion", SlotHookCntWriteCert, 0, 0xE0616A82u, {{2, 0x12}}},
      {"ExclusiveSecondCopy", SlotHookCntWriteCertExclusive, 1, 0u, {{2, 0x12}, {3, 0x12}}},
      {"ExclusiveFirstCopy", SlotHookCntWriteCertExclusive, 0, 0xE0616A82u, {{2, 0x12}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    token_->containers = {Cnt(1, kKey, 0, c.alice2), Cnt(2, 0, 0, c.alice1),
                          Cnt(3, kKey, 0, c.alice1)};
    token_->deletes.clear();
    token_->failDeleteAt = row.failDeleteAt;
    EXPECT_EQ(row.hook(Handle(1), 2, c.alice2.data(), static_cast<u32>(c.alice2.size())), row.rv);
    EXPECT_EQ(token_->deletes, row.deletes);
    ASSERT_NE(Find(1), nullptr);
    EXPECT_EQ(Find(1)->cert2, c.alice2);
  }
}

TEST_F(SlotHooksCnt, WriteCertCaseInsensitiveAlternative) {
  const Certs& c = TheCerts();
  token_->containers = {Cnt(1, kKey, 0, c.alice1), Cnt(2, kKey, 0, c.aliceLower)};
  EXPECT_EQ(SlotHookCntWriteCert(Handle(1), 2, c.alice1.data(), static_cast<u32>(c.alice1.size())),
            0u);
  EXPECT_TRUE(token_->deletes.empty());
  EXPECT_EQ(
      SlotHookCntWriteCertICase(Handle(1), 2, c.alice1.data(), static_cast<u32>(c.alice1.size())),
      0u);
  EXPECT_EQ(token_->deletes, (Deletes{{2, 0x12}}));
}

TEST_F(SlotHooksCnt, WriteCertExclusiveAlternative) {
  const Certs& c = TheCerts();
  const u32 len = static_cast<u32>(c.alice2.size());
  // Others hold certificates, none of this identity: refused, nothing deleted.
  token_->containers = {Cnt(1, kKey, 0, c.alice2), Cnt(2, kKey, 0, c.bob)};
  EXPECT_EQ(SlotHookCntWriteCertExclusive(Handle(1), 2, c.alice2.data(), len), 0xE060310Au);
  EXPECT_TRUE(token_->deletes.empty());
  // One matches: its certificate goes, the unrelated one stays.
  token_->containers = {Cnt(1, kKey, 0, c.alice2), Cnt(2, kKey, 0, c.bob),
                        Cnt(3, kKey, kKey, {}, c.alice1)};
  EXPECT_EQ(SlotHookCntWriteCertExclusive(Handle(1), 2, c.alice2.data(), len), 0u);
  EXPECT_EQ(token_->deletes, (Deletes{{3, 0x11}}));
  // No other certificates: accepted.
  token_->deletes.clear();
  token_->containers = {Cnt(1, kKey, 0, c.alice2), Cnt(2, kKey, 0)};
  EXPECT_EQ(SlotHookCntWriteCertExclusive(Handle(1), 2, c.alice2.data(), len), 0u);
  EXPECT_TRUE(token_->deletes.empty());
}

TEST_F(SlotHooksCnt, CreateRefusesANewNameInAFullTableAndDeletesNothing) {
  const Certs& c = TheCerts();
  // Containers in every state, the keyless ones among them (a public half
  // alone, an empty container): none is deleted to make room.
  const auto five = std::vector<hooktest::MemContainer>{
      Cnt(1, kKey, 0), Cnt(2, 0, 0, c.bob), Cnt(3, 0, kKey), Cnt(4, 0x1, 0), Cnt(5, 0, 0)};
  const struct {
    const char* name;
    u32 max;
    const char* container;
    u32 result;
  } cases[] = {
      {"no limit", 0xFFFFFFFFu, "new", 0},
      {"room left", 6, "new", 0},
      {"full", 5, "new", kStorageFull},
      {"over full", 4, "new", kStorageFull},
      {"full, a name it holds", 5, "c4", 0},
      {"full, a longer name", 5, "c44", kStorageFull},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    token_->deletes.clear();
    token_->containers = five;
    SetMaxContainers(k.max);
    EXPECT_EQ(SlotHookCntCreate(Handle(0), k.container), k.result);
    EXPECT_TRUE(token_->deletes.empty());
  }
  // No containers at all: nothing to refuse even with a limit of 0.
  token_->containers.clear();
  SetMaxContainers(0);
  EXPECT_EQ(SlotHookCntCreate(Handle(0), "new"), 0u);
  EXPECT_EQ(SlotHookCntCreate(Handle(0), nullptr), 0xE0603004u);
}

TEST_F(SlotHooksCnt, CreateAlternatives) {
  const auto four = std::vector<hooktest::MemContainer>{Cnt(1, kKey, 0), Cnt(2, 0, 0),
                                                       Cnt(3, 0, kKey), Cnt(4, 0, 0)};
  const struct {
    const char* name;
    decltype(&SlotHookCntCreate) hook;
    Deletes deletes;
  } cases[] = {
      {"keyless", SlotHookCntCreateDropKeyless, {{2, 0x33}, {4, 0x33}}},
      {"all", SlotHookCntCreateDropAll, {{1, 0x33}, {2, 0x33}, {3, 0x33}, {4, 0x33}}},
      {"others", SlotHookCntCreateDropOthers, {{1, 0x33}, {2, 0x33}, {4, 0x33}}},
      {"replace", SlotHookCntCreateReplace, {{2, 0x33}}},
      {"replace, full", SlotHookCntCreateReplace, {{2, 0x33}, {4, 0x33}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    token_->deletes.clear();
    token_->containers = four;
    SetMaxContainers(std::string(k.name) == "replace, full" ? 3 : 0xFFFFFFFFu);
    EXPECT_EQ(k.hook(Handle(3), "c2"), 0u);
    EXPECT_EQ(token_->deletes, k.deletes);
  }
  // A name that no container has is no failure.
  token_->deletes.clear();
  token_->containers = four;
  SetMaxContainers(0xFFFFFFFFu);
  EXPECT_EQ(SlotHookCntCreateReplace(Handle(0), "absent"), 0u);
  EXPECT_TRUE(token_->deletes.empty());
}

// On the driver's own containers.
class SlotHooksCntOnToken : public hooktoken::HookTokenTest {
 protected:
  static constexpr u32 kNoCert = 0xE0603106u;
  static constexpr u32 kCntKeyWordSpec2 = 76;
  static constexpr u8 kInsDeleteContainer = 0x48;
  static constexpr u8 kInsCreateContainer = 0x40;

  void SetUp() override {
    ASSERT_FALSE(TheCerts().alice1.empty());
    hooktoken::HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Verify(1, hooktoken::kUser), 0u);
  }
  u32 Create(const char* name) {
    u32 cnt = 0;
    EXPECT_EQ(SlotCntCreate(handle_, name, &cnt), 0u) << name;
    return cnt;
  }
  u32 CreateWithKey(const char* name) {
    const u32 cnt = Create(name);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u) << name;
    return cnt;
  }
  // A certificate the driver writes by itself: no housekeeping runs.
  void PutCert(u32 cnt, u32 keySpec, const Cert& cert) {
    ASSERT_EQ(CosCntWriteCert(slot_, (handle_ >> 8) & 0xFF, cnt >> 16, keySpec, cert.data(),
                              static_cast<u32>(cert.size())),
              0u);
  }
  Cert ReadCert(u32 cnt, u32 keySpec, u32* rv) {
    u32 length = 0;
    *rv = SlotCntReadCert(cnt, keySpec, nullptr, &length);
    if (*rv != 0) return {};
    Cert cert(length);
    *rv = SlotCntReadCert(cnt, keySpec, cert.data(), &length);
    cert.resize(length);
    return cert;
  }
  u32 KeyWord2(u32 cnt) {
    u8 info[132] = {};
    EXPECT_EQ(SlotCntGetInfo(cnt, info), 0u);
    u32 word = 0;
    std::memcpy(&word, info + kCntKeyWordSpec2, sizeof word);
    return word;
  }
  bool Exists(const char* name) {
    u32 cnt = 0;
    return SlotCntFind(handle_, name, &cnt) == 0;
  }
};

TEST_F(SlotHooksCntOnToken, CertificateWriteRemovesDuplicatesOnTheToken) {
  const Certs& c = TheCerts();
  const u32 mine = CreateWithKey("mine");
  const u32 kept = CreateWithKey("kept");
  PutCert(kept, 2, c.alice1);
  const u32 bare = Create("bare");
  PutCert(bare, 2, c.alice1);
  const u32 other = CreateWithKey("other");
  PutCert(other, 2, c.bob);

  ASSERT_EQ(SlotCntWriteCert(mine, 2, c.alice2.data(), static_cast<u32>(c.alice2.size())), 0u);
  u32 rv = 0;
  EXPECT_EQ(ReadCert(mine, 2, &rv), c.alice2);
  // The other certificate of the identity goes, its key pair stays.
  ReadCert(kept, 2, &rv);
  EXPECT_EQ(rv, kNoCert);
  EXPECT_NE(KeyWord2(kept) & 0x2, 0u);
  // A container that held only the certificate goes as a whole.
  EXPECT_FALSE(Exists("bare"));
  // Another identity stays.
  EXPECT_EQ(ReadCert(other, 2, &rv), c.bob);
  EXPECT_EQ(rv, 0u);
}

TEST_F(SlotHooksCntOnToken, CreateOnAFullTokenIsRefusedAndKeepsEveryContainer) {
  const u32 pair = CreateWithKey("pair");
  const u32 empty1 = Create("empty1");
  Create("empty2");
  hooktoken::Card().maxContainers = 3;
  ClearTokenLog();
  u32 cnt = 7;
  EXPECT_EQ(SlotCntCreate(handle_, "new", &cnt), kStorageFull);
  EXPECT_EQ(cnt, 0u);
  EXPECT_EQ(Commands(kInsCreateContainer), 0u);
  EXPECT_EQ(Commands(kInsDeleteContainer), 0u);
  EXPECT_TRUE(Exists("empty1") && Exists("empty2") && Exists("pair"));
  EXPECT_FALSE(Exists("new"));
  // A name the token holds is still opened, with the handle it had.
  EXPECT_EQ(SlotCntCreate(handle_, "empty1", &cnt), 0u);
  EXPECT_EQ(cnt, empty1);
  // Room made by the caller's own deletion takes the new container.
  ASSERT_EQ(SlotCntDelete(empty1, 0x33), 0u);
  EXPECT_EQ(SlotCntCreate(handle_, "new", &cnt), 0u);
  EXPECT_TRUE(Exists("new"));
  EXPECT_NE(KeyWord2(pair), 0u);
}

}  // namespace
