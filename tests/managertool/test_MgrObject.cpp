// The manager tool's object base, factory and configuration object: counts
// and ids, one IObject part per object, singletons, and the configuration
// table's items as its readable source writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvMgrConfig.h"
#include "KvMgrFactory.h"
#include "KvMgrObject.h"

namespace {

using korvane::CConfig;
using korvane::CObject;
using korvane::IConfig;
using korvane::IManagerFactory;
using korvane::IObject;

// An object that tells when it is destroyed.
class Probe : public CObject {
 public:
  // The flag belongs to the test and is written by the destructor, so it has to outlive the
  // object.
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

// Items of common/config/KvConfigProjZARNQel.txt.
constexpr u32 kProductName = 0x1000F;
constexpr u32 kChangePinDone = 0x1001D;  // refers to 0x10003 ("PIN")
constexpr u32 kVersionNumber = 0x4000E;  // u32 2949009998
// An id the table does not hold, for the paths that fall back to a default or fail.
constexpr u32 kMissing = 0x1FFFF;
constexpr u32 kLanguageSimplified = 0;
constexpr u32 kLanguageEnglish = 1;
constexpr u32 kLanguageTraditional = 2;

TEST(MgrObject, IdsFollowEachOtherAndACopyIsANewObject) {
  // Declared before the probes, because both write to it when they are destroyed at the end of the
  // scope.
  bool destroyed = false;
  Probe first(&destroyed);
  Probe second(&destroyed);
  // Holds only while no other object is created between the two, as ids are handed out one after
  // another.
  EXPECT_EQ(second.GetObjedtId(), first.GetObjedtId() + 1);
  EXPECT_EQ(first.AddRef(), 1);
  // The source has a count of 1 here. Had the copy taken it over, its first AddRef below would
  // answer 2.
  CObject copy(first);
  EXPECT_EQ(copy.GetObjedtId(), second.GetObjedtId() + 1);
  EXPECT_EQ(copy.AddRef(), 1) << "a copy starts with its own count";
  const u32 before = copy.GetObjedtId();
  // The source's count is 0 and the target's is 1, so the AddRef below answers 2 only if the
  // target kept its own count; it would be 1 had the count been assigned.
  copy = second;
  EXPECT_EQ(copy.GetObjedtId(), before);
  EXPECT_EQ(copy.AddRef(), 2) << "assignment keeps the count";
  EXPECT_FALSE(destroyed);
}

TEST(MgrObject, TheReleaseThatReachesZeroDestroysThroughTheBase) {
  bool destroyed = false;
  // Held through the interface, so the destruction inside Release has to reach the derived
  // destructor by virtual dispatch.
  IObject* object = new Probe(&destroyed);
  EXPECT_EQ(object->AddRef(), 1);
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(MgrObject, AnObjectOfSeveralInterfacesHasOneObjectPart) {
  IConfig* config = IManagerFactory::GetInstance()->CreateConfig(kLanguageEnglish);
  auto* implementation = dynamic_cast<CConfig*>(config);
  ASSERT_NE(implementation, nullptr);
  CObject& base = *implementation;
  IObject& viaInterface = *config;
  IObject& viaBase = base;
  // Both conversions must lead to the same address. With two IObject parts, references taken
  // through the interface and through the base could be counted apart.
  EXPECT_EQ(&viaInterface, &viaBase);
  EXPECT_EQ(config->AddRef(), 2) << "the factory hands out one reference";
  EXPECT_EQ(config->Release(), 1);
  EXPECT_EQ(config->Release(), 0);
}

TEST(MgrFactory, OneFactoryWithoutStoreOrNotifications) {
  IManagerFactory* factory = IManagerFactory::GetInstance();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(IManagerFactory::GetInstance(), factory);
  // Both requests answer null here, so a caller has to test the result before using it.
  EXPECT_EQ(factory->GetSingletonCertStore(nullptr), nullptr);
  EXPECT_EQ(factory->GetSingletonNotificationManager(nullptr), nullptr);
}

TEST(MgrFactory, TheDeviceManagerIsOneObjectWithAReferencePerRequest) {
  IManagerFactory* factory = IManagerFactory::GetInstance();
  IConfig* config = factory->CreateConfig(kLanguageEnglish);
  korvane::IDeviceManager* first = factory->GetSingletonDeviceManager(config);
  // The manager already exists, so this request returns it with one more reference, and the null
  // configuration does not replace the first one.
  korvane::IDeviceManager* second = factory->GetSingletonDeviceManager(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->AddRef(), 3) << "two requests, two references";
  // One reference from the factory, one held by the manager and this one make 3; the manager
  // therefore took exactly one for its two requests.
  EXPECT_EQ(config->AddRef(), 3) << "the manager holds the configuration";
  EXPECT_EQ(config->Release(), 2);
  EXPECT_EQ(first->Release(), 2);
  EXPECT_EQ(first->Release(), 1);
  // This last Release destroys the manager, which drops its hold on the configuration; the count
  // goes from 2 to 1 and the test's own Release below ends it.
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(config->Release(), 0) << "the manager gave its reference back";
}

TEST(MgrFactory, AfterItsLastReleaseTheDeviceManagerIsMadeAnew) {
  IManagerFactory* factory = IManagerFactory::GetInstance();
  korvane::IDeviceManager* first = factory->GetSingletonDeviceManager(nullptr);
  ASSERT_NE(first, nullptr);
  // The id is kept rather than the address, because a new manager may be allocated where the old
  // one was.
  const u32 firstId = first->GetObjedtId();
  EXPECT_EQ(first->Release(), 0);
  // The destroyed manager is never handed out again.
  korvane::IDeviceManager* second = factory->GetSingletonDeviceManager(nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->GetObjedtId(), firstId);
  // The factory keeps no counted reference of its own: one from the request and this one make 2.
  EXPECT_EQ(second->AddRef(), 2) << "a new object with the caller's reference only";
  EXPECT_EQ(second->Release(), 1);
  EXPECT_EQ(second->Release(), 0);
}

TEST(MgrFactory, WithoutTheWindowsMakerThereIsNoMainWindow) {
  // The device model alone knows no windows: the program's windows' library
  // hands the factory its maker.
  EXPECT_EQ(IManagerFactory::GetInstance()->GetSingletonMainToolManager(nullptr), nullptr);
}

// A configuration object from the factory, released at the end.
class MgrConfig : public ::testing::Test {
 protected:
  // Each test gets a fresh object, so a language set in one does not carry over to the next.
  void SetUp() override { config_ = IManagerFactory::GetInstance()->CreateConfig(kLanguageEnglish); }
  void TearDown() override { config_->Release(); }
  IConfig* config_ = nullptr;
};

TEST_F(MgrConfig, TextsInTheChosenLanguageWithTheirReferencesExpanded) {
  struct Case {
    u32 language;
    const char* text;
  };
  // The item's text contains a reference to another item, which is resolved in the same language.
  // The last row uses an unknown language, 7, straight after Traditional Chinese: the text is
  // English, so the earlier choice is not kept.
  const Case cases[] = {{kLanguageEnglish, "Change PIN successfully!"},
                        {kLanguageSimplified, "修改密码成功！"},
                        {kLanguageTraditional, "修改密碼成功！"},
                        {7, "Change PIN successfully!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_EQ(config_->SetLanguage(c.language), 0u);
    char buffer[128] = {};
    ASSERT_EQ(config_->GetString(kChangePinDone, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, c.text);
    // The cast picks the char overload; a bare nullptr would fit the wchar_t one equally well.
    EXPECT_STREQ(config_->GetString(kChangePinDone, static_cast<const char*>(nullptr)), c.text);
  }
}

TEST_F(MgrConfig, SharedTextBufferAndDefaults) {
  const char* const fallback = "fallback";
  // For a missing item the caller's own pointer comes back, not a copy, so the addresses are
  // compared.
  EXPECT_EQ(config_->GetString(kMissing, fallback), fallback);
  const char* text = config_->GetString(kProductName, fallback);
  EXPECT_STREQ(text, "Korvane QEL Cryptographic Service Provider");
  // This call overwrites the text that the earlier pointer shows, so a caller that needs both
  // texts has to copy the first one before asking again.
  const char* again = config_->GetString(kChangePinDone, fallback);
  EXPECT_EQ(again, text) << "one buffer for every such call";
  EXPECT_STREQ(text, "Change PIN successfully!");
  // The wide form answers null even for an item that exists, and does not return the default it
  // was given.
  EXPECT_EQ(config_->GetString(kProductName, static_cast<const wchar_t*>(L"w")), nullptr);
  wchar_t wide[8] = {L'x'};
  EXPECT_EQ(config_->GetString(kProductName, wide, 8), 0u);
  EXPECT_EQ(wide[0], L'x');
}

TEST_F(MgrConfig, EveryFailureIntoABufferIsTooSmall) {
  char small[8] = {};
  // The text has 42 characters and needs 43 bytes with its terminator, far more than the 8 given.
  EXPECT_EQ(config_->GetString(kProductName, small, sizeof small), 0xE0600005u);
  char room[64] = {};
  EXPECT_EQ(config_->GetString(kMissing, room, sizeof room), 0xE0600005u);
  // The item exists but is a number. It fails with the same code as a missing item or a short
  // buffer, so the code does not tell the three apart.
  EXPECT_EQ(config_->GetString(kVersionNumber, room, sizeof room), 0xE0600005u);
}

TEST_F(MgrConfig, NumbersAndRawValues) {
  EXPECT_EQ(config_->GetU4(kVersionNumber, 5u), 2949009998u);
  EXPECT_EQ(config_->GetU4(kMissing, 5u), 5u);
  u32 value = 0;
  // This overload answers a result code and writes the number through the pointer, so a missing
  // item can be told from a stored value, which the default form cannot do.
  EXPECT_EQ(config_->GetU4(kVersionNumber, &value), 0u);
  EXPECT_EQ(value, 2949009998u);
  EXPECT_NE(config_->GetU4(kMissing, &value), 0u);
  u8 raw[8] = {};
  u32 length = sizeof raw;
  // The length goes in as the room, 8, and comes back as the size of the value, 4.
  EXPECT_EQ(config_->GetValue(kVersionNumber, raw, &length), 0u);
  EXPECT_EQ(length, 4u);
}

TEST_F(MgrConfig, ProductLanguageIsThePlatformsAndIsNotSaved) {
  // Starts at a value the call does not answer, so the 0 below must have been written.
  u32 language = 99;
  EXPECT_EQ(config_->GetProductLanguage(&language), 0u);
  EXPECT_EQ(language, 0u);
  for (u32 any : {0u, 1u, 2u, 9u}) EXPECT_EQ(config_->SaveProductLanguage(any), 0xE0FFFFFFu);
}

TEST(MgrConfigWithoutTable, EveryReadFails) {
  // Built without a table, so there is nothing to read: numbers fall back to their default, while
  // the language calls answer error codes.
  CConfig empty;
  EXPECT_EQ(empty.SetLanguage(kLanguageEnglish), 0xE0600007u);
  u32 language = 0;
  EXPECT_EQ(empty.GetProductLanguage(&language), 0xE0600005u);
  EXPECT_EQ(empty.SaveProductLanguage(1), 0xE0600005u);
  EXPECT_EQ(empty.GetU4(kVersionNumber, 3u), 3u);
  const u8 broken[] = {0x00, 0x00, 0x00, 0x09, 0x01};
  // The constructor reports nothing about a table it cannot use; a caller notices only because
  // reads give the default.
  CConfig bad(broken, sizeof broken);
  EXPECT_STREQ(bad.GetString(kProductName, "none"), "none");
}

}  // namespace
