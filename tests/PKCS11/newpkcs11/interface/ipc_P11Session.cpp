// The PKCS#11 entry frame, slots, sessions and login on the real slot layer,
// a virtual token with the interface's application and the headless dialog
// answerer (a second run: the dialog service itself). What the library did
// shows in the token's command log and PIN state and in the dialogs shown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "HookTokenFixture.h"
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "P11Types.h"

namespace {

using namespace hooktoken;

constexpr u8 kInsOpenApp = 0x26;
constexpr CK_RV kNoSession = CKR_SESSION_HANDLE_INVALID;

// The PKCS#11 calls take non-const text pointers, so this drops the const of the string's own
// storage without copying. The pointer holds only while the string lives; a temporary passed as
// U(std::string(32, ' ')) lasts until the end of the full call expression.
CK_UTF8CHAR_PTR U(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// Each test runs in a library initialised for it and finalised after it. The helpers wrap the
// exports with the slot of the fixture's token; initialised_ tells TearDown whether a C_Finalize
// is still owed.
class P11OnToken : public HookTokenTest {
 protected:
  // The application name goes into the profile before C_Initialize. The token log is cleared last,
  // so that a test counts its own commands and not those of the setup.
  void SetUp() override {
    HookTokenTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the test would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    // The interface works in the token's application.
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  kApp.c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    ClearTokenLog();
  }
  // The library is finalised before the base class takes its token down. A test that has called
  // C_Finalize itself clears initialised_, as a second call would fail the expectation here.
  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    HookTokenTest::TearDown();
  }
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller then gets whatever handle the call left, 0 if it wrote none.
  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot_, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  // An empty PIN is passed as a null pointer with length 0, the form of a login without a PIN; the
  // answer is returned unchecked, since many tests expect a refusal.
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
    return C_Login(h, type, pin.empty() ? nullptr : U(pin), pin.size());
  }
  // Slot ids start at 1 and the table at 0, so slot 1 has its record in entry 0. A reference is
  // returned, so tests see and change the library's live record.
  BlkP11SlotTag& Record() { return P11SlotTable[slot_ - 1]; }
  bool initialised_ = false;
};

// The count without the token-present filter covers every slot, occupied or not, while the
// filtered one covers the single slot with the token. Slot ids and flags are then checked on both
// kinds of slot.
TEST_F(P11OnToken, SlotListAndInformation) {
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID ids[32] = {};
  n = 0;
  // A non-null array with room for 0 entries is refused, yet the count comes back as 32, so a
  // caller can size its array from the failed call.
  EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  n = 1;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(ids[0], slot_);

  CK_SLOT_INFO slot{};
  ASSERT_EQ(C_GetSlotInfo(slot_, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  // One token is present, as the filtered count showed, so a slot other than its own is empty:
  // slot 2 if the token is in slot 1, otherwise slot 1.
  const CK_SLOT_ID empty = slot_ == 1 ? 2 : 1;
  ASSERT_EQ(C_GetSlotInfo(empty, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  // Valid ids run from 1 to 32; 33 and 0 are the values just outside each end.
  EXPECT_EQ(C_GetSlotInfo(33, &slot), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetSlotInfo(0, &slot), CKR_SLOT_ID_INVALID);

  CK_TOKEN_INFO token{};
  ASSERT_EQ(C_GetTokenInfo(slot_, &token), CKR_OK);
  EXPECT_EQ(token.ulMaxSessionCount, 65535u);
  EXPECT_EQ(token.ulMaxRwSessionCount, 65535u);
  BlkTokenInfoTag own{};
  ASSERT_EQ(XSlotGetTokenInfo(slot_, &own), 0u);
  // The entry point passes on the flags of the slot layer and adds two of its own, so the expected
  // value is built from the slot layer's answer instead of a constant.
  EXPECT_EQ(token.flags, own.u4Flags | CKF_RNG | CKF_LOGIN_REQUIRED);
  // The model field is 16 bytes and is filled with the same text as the first half of the 32-byte
  // manufacturer field.
  EXPECT_EQ(std::memcmp(token.model, token.manufacturerID, 16), 0);
  EXPECT_EQ(token.hardwareVersion.major, 0);
  EXPECT_EQ(token.hardwareVersion.minor, 1);
  const std::string manufacturer(reinterpret_cast<char*>(token.manufacturerID), 32);
  EXPECT_EQ(manufacturer.find('\0'), std::string::npos) << "space padded";
  EXPECT_NE(C_GetTokenInfo(empty, &token), CKR_OK);
  EXPECT_EQ(C_GetTokenInfo(slot_, nullptr), CKR_ARGUMENTS_BAD);
}

// Every text field is blank-padded without a NUL; the serial number is the
// last 16 characters of the token's longer serial, so tokens differ.
TEST_F(P11OnToken, TokenTextsAreBlankPaddedAndTheSerialKeepsItsEnd) {
  CK_TOKEN_INFO token{};
  ASSERT_EQ(C_GetTokenInfo(slot_, &token), CKR_OK);
  BlkTokenInfoTag own{};
  ASSERT_EQ(XSlotGetTokenInfo(slot_, &own), 0u);
  // The text ends at a NUL or at the reported length, whichever comes first, so a field without a
  // terminator is not read past its length.
  const std::string serial(own.achSerial, strnlen(own.achSerial, own.u4SerialLen));
  // With 16 characters or fewer the start and the end of the serial would be the same text, and
  // the subtraction below could wrap around. A serial of 20 characters would be expected to lose
  // its first 4.
  ASSERT_GT(serial.size(), 16u) << "the virtual token's serial is longer than the field";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 16),
            serial.substr(serial.size() - 16));
  const std::string label(own.achLabel, strnlen(own.achLabel, own.u4LabelLen));
  std::string padded(reinterpret_cast<char*>(token.label), 32);
  EXPECT_EQ(padded, label + std::string(32 - label.size(), ' '));
  const std::pair<const CK_UTF8CHAR*, size_t> texts[] = {
      {token.label, sizeof token.label},
      {token.manufacturerID, sizeof token.manufacturerID},
      {token.model, sizeof token.model},
      {token.serialNumber, sizeof token.serialNumber},
      {token.utcTime, sizeof token.utcTime}};
  // The fields carry no terminator, so each string is built with its field's width; a NUL anywhere
  // within it is then found by the search.
  for (const auto& [field, width] : texts) {
    const std::string text(reinterpret_cast<const char*>(field), width);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "[" << text << "]";
  }
  EXPECT_NE(token.utcTime[0], ' ') << "the host's time";
}

// The PIN flags follow the tries the token reports: one wrong PIN lowers the
// count, one try left is the final one, none left is locked; the SO PIN's
// flags likewise, each PIN on its own.
TEST_F(P11OnToken, TokenFlagsShowThePinTriesLeft) {
  // The two masks keep the user PIN's flags apart from the SO PIN's, so a check with both masks
  // also proves that the other PIN's flags stayed clear.
  constexpr CK_FLAGS kUserFlags =
      CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  constexpr CK_FLAGS kSoFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
  // The token information is fetched again at each use, so the flags are those after the latest
  // login attempt and not a copy taken at the start.
  const auto flags = [this] {
    CK_TOKEN_INFO token{};
    EXPECT_EQ(C_GetTokenInfo(slot_, &token), CKR_OK);
    return token.flags;
  };
  EXPECT_EQ(flags() & (kUserFlags | kSoFlags), 0u);
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, CKU_SO, "00000000"), CKR_PIN_INCORRECT);
  // One wrong SO PIN sets the SO count-low flag and none of the user PIN's flags.
  EXPECT_EQ(flags() & (kUserFlags | kSoFlags), CKF_SO_PIN_COUNT_LOW);
  ASSERT_EQ(Login(h, CKU_SO, kSo), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(flags() & kSoFlags, 0u) << "a good PIN restores the count";

  ASSERT_EQ(Login(h, CKU_USER, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(flags() & (kUserFlags | kSoFlags), CKF_USER_PIN_COUNT_LOW);
  while (TriesLeft() > 1) ASSERT_EQ(Login(h, CKU_USER, "000000"), CKR_PIN_INCORRECT);
  // With one try left the final-try flag joins the count-low flag and does not replace it.
  EXPECT_EQ(flags() & kUserFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  // The exact code of the try that uses up the count is left open here; what matters is that it
  // fails, the count is 0, and the locked flag then stands alone, without count-low or final-try.
  ASSERT_NE(Login(h, CKU_USER, "000000"), CKR_OK);
  ASSERT_EQ(TriesLeft(), 0u);
  EXPECT_EQ(flags() & (kUserFlags | kSoFlags), CKF_USER_PIN_LOCKED);
}

// A handle is made from the slot's index and a counter. Counters go up as sessions open, and
// closing a session in the middle does not give its number back.
TEST_F(P11OnToken, SessionHandlesAndStates) {
  const CK_SESSION_HANDLE first = Open();
  EXPECT_EQ(first, P11MakeSessionHandle(slot_ - 1, 1));
  const CK_SESSION_HANDLE second = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE third = Open();
  EXPECT_EQ(P11SessionCounter(third), 3u);
  ASSERT_EQ(C_CloseSession(second), CKR_OK);
  // The session with counter 2 was closed, but 3 was the last one given, so the next is 4 and not
  // the free 2.
  EXPECT_EQ(P11SessionCounter(Open()), 4u) << "the last counter + 1 while there is room";
  EXPECT_EQ(State(first), CKS_RW_PUBLIC_SESSION);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(C_GetTokenInfo(slot_, &token), CKR_OK);
  // Counters 1, 3 and 4 are open. The closed session was the read-only one, so the total and the
  // read-write count are both 3.
  EXPECT_EQ(token.ulSessionCount, 3u);
  EXPECT_EQ(token.ulRwSessionCount, 3u);
  ASSERT_EQ(C_CloseAllSessions(slot_), CKR_OK);
  // The session is already closed, yet the answer is about the null pointer: the argument check
  // comes before the handle is looked up.
  EXPECT_EQ(C_GetSessionInfo(first, nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(first, &info), kNoSession);
  EXPECT_EQ(P11SessionCounter(Open()), 1u) << "an empty slot starts again at 1";

  CK_SESSION_HANDLE h = 0;
  // CKF_SERIAL_SESSION is missing from the flags, which is what makes the library refuse.
  EXPECT_EQ(C_OpenSession(slot_, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  const CK_SLOT_ID empty = slot_ == 1 ? 2 : 1;
  EXPECT_EQ(C_OpenSession(empty, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CloseSession(0x20001), kNoSession);
  // Counters start at 1, so a handle built with counter 0 names no session even on the slot with
  // the token.
  EXPECT_EQ(C_CloseSession(P11MakeSessionHandle(slot_ - 1, 0)), kNoSession);
}

// A login belongs to the token and not to the session that made it, so the read-write and the
// read-only session change state together at login and logout.
TEST_F(P11OnToken, UserLoginWrongPinAndLock) {
  const CK_SESSION_HANDLE rw = Open();
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(Login(rw, CKU_USER, "000000"), CKR_PIN_INCORRECT);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  // The low bits of the device error hold the tries left after the wrong PIN. If ten tries were
  // allowed, nine would remain and the value would be 0xE06163C9.
  EXPECT_EQ(info.ulDeviceError, 0xE06163C0u | (kUserTries - 1));
  EXPECT_EQ(TriesLeft(), kUserTries - 1);
  ASSERT_EQ(Login(rw, CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.ulDeviceError, 0xE06163C0u | (kUserTries - 1)) << "kept after a good login";
  // A session opened after the login starts in the user state without a login of its own.
  EXPECT_EQ(State(Open(CKF_SERIAL_SESSION)), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(Login(rw, CKU_USER, kUser), CKR_USER_ALREADY_LOGGED_IN);
  // The code tells the two cases apart: the same user again is already logged in, the other user
  // type meets another's login.
  EXPECT_EQ(Login(rw, CKU_SO, kSo), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  ClearTokenLog();
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_TRUE(NoCommands()) << "a logout ends this process's view only";
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

  ClearTokenLog();
  // 33 characters is one more than the longest PIN the library takes. This and the unknown user
  // type are refused before a command is sent, so they cost no try.
  const std::string tooLong(33, '1');
  EXPECT_EQ(Login(rw, CKU_USER, tooLong), CKR_PIN_INVALID);
  EXPECT_EQ(Login(rw, 7, kUser), CKR_USER_TYPE_INVALID);
  EXPECT_TRUE(NoCommands());
  // Every wrong PIN counts down, the last one locks.
  CK_RV rv = CKR_OK;
  // The good login above restored the count, so the loop starts with all tries. Its bound of one
  // extra round ends the test with a failure, not an endless loop, if the PIN never locks.
  for (u32 i = 0; i < kUserTries + 1 && rv != CKR_PIN_LOCKED; ++i) rv = Login(rw, CKU_USER, "000000");
  EXPECT_EQ(rv, CKR_PIN_LOCKED);
  EXPECT_EQ(TriesLeft(), 0u);
}

TEST_F(P11OnToken, SoLoginCachesThePinAndInitPinSetsTheUserPin) {
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = Open();
  // An SO login cannot stand beside a read-only session, so it is refused until the read-only
  // session is closed. Below, the rule is checked the other way round: under an SO login a new
  // read-only session is refused.
  EXPECT_EQ(Login(rw, CKU_SO, kSo), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(Login(rw, CKU_SO, kSo), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(State(Open()), CKS_RW_SO_FUNCTIONS);
  // The SO PIN is kept enciphered in whole blocks.
  ASSERT_NE(Record().pCachedPin, nullptr);
  EXPECT_EQ(Record().u1CachedPinLen, 16u);
  // The first bytes of the cache differ from the PIN, so it is not stored in plain form.
  EXPECT_NE(std::memcmp(Record().pCachedPin, kSo.data(), kSo.size()), 0);

  const std::string fresh = "246810";
  EXPECT_EQ(C_InitPIN(rw, nullptr, 6), CKR_ARGUMENTS_BAD);
  // The string holds 6 characters, so a stated length of 33 has to be refused from the number
  // alone, before the PIN is read.
  EXPECT_EQ(C_InitPIN(rw, U(fresh), 33), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_InitPIN(rw, U(fresh), fresh.size()), CKR_OK);
  EXPECT_EQ(Verify(1, fresh), 0u) << "the token took the new user PIN";
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  // Logging out drops both the enciphered PIN and the key it was enciphered with; the record keeps
  // neither.
  EXPECT_EQ(Record().pCachedPin, nullptr);
  EXPECT_EQ(Record().pPinKey, nullptr);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Login(rw, CKU_USER, fresh), CKR_OK);
  // Setting the user PIN needs the SO's login; the user's own login does not count, so the answer
  // is as if nobody were logged in.
  EXPECT_EQ(C_InitPIN(rw, U(fresh), fresh.size()), CKR_USER_NOT_LOGGED_IN);
  // Closing all sessions also ends the user's login, without which the SO login below would meet
  // another user's.
  ASSERT_EQ(C_CloseAllSessions(slot_), CKR_OK);
  // A new SO login caches again; closing the last session ends the cache.
  const CK_SESSION_HANDLE last = Open();
  ASSERT_EQ(Login(last, CKU_SO, kSo), CKR_OK);
  ASSERT_NE(Record().pCachedPin, nullptr);
  ASSERT_EQ(C_CloseSession(last), CKR_OK);
  EXPECT_EQ(Record().pCachedPin, nullptr);
  EXPECT_EQ(Record().pPinKey, nullptr);
}

TEST_F(P11OnToken, PinCacheSizesAndWipes) {
  BlkP11SlotTag& record = Record();
  // No session is opened in this test, so the slot id is filled into the record by hand before the
  // cache functions are called on it directly.
  record.u8SlotId = slot_;
  const std::string longest(32, '7');
  ASSERT_EQ(P11CachePin(&record, reinterpret_cast<const u8*>(longest.data()), 32), 0u);
  EXPECT_EQ(record.u1CachedPinLen, 48u) << "a whole block of padding after 32 bytes";
  u8 out[64] = {};
  // The length goes in as the room in the buffer, 64, and comes back as the length of the PIN, 32.
  // It has to be set again before the next recall.
  u32 length = sizeof out;
  ASSERT_EQ(P11RecallPin(&record, out, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), longest);
  // A length the cache's u8 field cannot describe is refused, nothing kept.
  const std::string huge(250, '7');
  // Padding to whole 16-byte blocks would make 256 bytes of 250, one more than a u8 can hold.
  EXPECT_EQ(P11CachePin(&record, reinterpret_cast<const u8*>(huge.data()), 250),
            CKR_ARGUMENTS_BAD);
  // The refused call also leaves nothing of the 32-byte PIN cached before it, so the recall below
  // finds no PIN instead of the old one.
  EXPECT_EQ(record.pCachedPin, nullptr);
  length = sizeof out;
  EXPECT_EQ(P11RecallPin(&record, out, &length), CKR_USER_NOT_LOGGED_IN);
  P11ClearPin(&record);
  EXPECT_EQ(record.pPinKey, nullptr);
}

TEST_F(P11OnToken, SetPinChangesItOnTheToken) {
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(C_SetPIN(ro, U(kUser), kUser.size(), U(kUser), kUser.size()), CKR_SESSION_READ_ONLY);
  const CK_SESSION_HANDLE rw = Open();
  ClearTokenLog();
  const std::string shortPin = "1";
  // A new PIN that is too short is refused by the library itself: the command count below shows
  // that no change of PIN reached the token.
  EXPECT_EQ(C_SetPIN(rw, U(kUser), kUser.size(), U(shortPin), 1), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(Commands(kInsChangePin), 0u);
  EXPECT_EQ(C_SetPIN(rw, U(kUser), 33, U(kUser), kUser.size()), CKR_ARGUMENTS_BAD);
  const std::string next = "135792";
  ASSERT_EQ(C_SetPIN(rw, U(kUser), kUser.size(), U(next), next.size()), CKR_OK);
  EXPECT_EQ(Verify(1, next), 0u);
  // The old PIN no longer fits, so the same call that succeeded before is now refused by the PIN
  // check.
  EXPECT_EQ(C_SetPIN(rw, U(kUser), kUser.size(), U(next), next.size()), CKR_PIN_INCORRECT);
  // Both lengths 0: the change-PIN dialog collects the PINs (a new PIN that
  // the dialog service's PIN rules take).
  const std::string typed = "Kv1357x9";
  Script("change " + next + " " + typed + "\n");
  ForgetDialogs();
  ASSERT_EQ(C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_OK);
  ExpectDialogs({5});
  EXPECT_EQ(Verify(1, typed), 0u);
}

TEST_F(P11OnToken, LoginWithoutPinAsksTheDialog) {
  const CK_SESSION_HANDLE rw = Open();
  // Without a PIN a token with named applications needs the protected
  // authentication path (authentication mode 5).
  EXPECT_EQ(Login(rw, CKU_USER, ""), CKR_PIN_INVALID);
  BlkTokenInfoTag info{};
  ASSERT_EQ(XSlotGetTokenInfo(slot_, &info), 0u);
  // The protected-path flag is added to the flags the token already reports, so the rest stay as
  // they were. All three settings have to be in place before the login that is to use the dialog.
  Card().flags = info.u4Flags | CKF_PROTECTED_AUTHENTICATION_PATH;
  Card().deviceClass = 5;
  profile_->astConfirmPolicy[3].u4Mode = 2;
  // The answer is scripted before the login because the dialog appears, and is answered, while
  // C_Login is still running.
  Script("pin " + kUser + "\n");
  ForgetDialogs();
  ASSERT_EQ(Login(rw, CKU_USER, ""), CKR_OK);
  ExpectDialogs({1});
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  Script("cancel\n");
  // The token's verification outlives C_Logout: the library asks again all
  // the same, and a cancelled dialog is CKR_CANCEL.
  EXPECT_EQ(Login(rw, CKU_USER, ""), CKR_CANCEL);
}

TEST_F(P11OnToken, DialogTriggerPinNeverReachesTheToken) {
  // With a length of 0 the trigger would be an empty PIN, which is a different login, so there is
  // nothing to test.
  if (profile_->u4DialogPinLen == 0) GTEST_SKIP() << "the build has no dialog-trigger PIN";
  const CK_SESSION_HANDLE rw = Open();
  profile_->astConfirmPolicy[2].u4Mode = 2;
  // The trigger is raw bytes with a length of its own, so the string is built from both and not up
  // to a NUL.
  const std::string trigger(reinterpret_cast<const char*>(profile_->au1DialogPin),
                            profile_->u4DialogPinLen);
  Script("pin " + kUser + "\n");
  ForgetDialogs();
  ClearTokenLog();
  ASSERT_EQ(Login(rw, CKU_USER, trigger), CKR_OK);
  ExpectDialogs({1});
  // One verification: the dialog's PIN, never the trigger value.
  EXPECT_EQ(Commands(kInsVerify), 1u);
  // A trigger value sent to the token as a PIN would have lowered the count; a full count shows it
  // was not tried.
  EXPECT_EQ(TriesLeft(), kUserTries);
}

TEST_F(P11OnToken, TokenLabelAndInitTokenChecks) {
  const std::string label = "P11 LABEL";
  // The length passed includes the terminating NUL: 9 characters and 1 make 10. The token
  // information then shows the 9 characters and 23 blanks.
  ASSERT_EQ(C_SetTokenInfo(slot_, 1, U(label), label.size() + 1), CKR_OK);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(C_GetTokenInfo(slot_, &token), CKR_OK);
  std::string expected = label;
  expected.resize(32, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), expected);
  EXPECT_EQ(C_SetTokenInfo(slot_, 2, U(label), label.size() + 1), CKR_ARGUMENTS_BAD);
  // The NUL must lie within ulLabelLen: nothing past it is read.
  EXPECT_EQ(C_SetTokenInfo(slot_, 1, U(label), 3), CKR_DATA_LEN_RANGE);
  // A label that fills ulLabelLen to its end: refused, and (under the address
  // checks) not a byte after the caller's block is read.
  const std::unique_ptr<CK_UTF8CHAR[]> bare(new CK_UTF8CHAR[3]{'A', 'B', 'C'});
  EXPECT_EQ(C_SetTokenInfo(slot_, 1, bare.get(), 3), CKR_DATA_LEN_RANGE);
  // Slots end at 32, so 40 is not a slot at all, which is a different answer from that of an
  // existing slot without a token below.
  EXPECT_EQ(C_SetTokenInfo(40, 1, U(label), label.size() + 1), CKR_SLOT_ID_INVALID);
  // A slot without a token: the token calls say so, as C_OpenSession does.
  const CK_SLOT_ID empty = slot_ == 1 ? 2 : 1;
  EXPECT_EQ(C_GetTokenInfo(empty, &token), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_SetTokenInfo(empty, 1, U(label), label.size() + 1), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_InitToken(empty, U(kSo), kSo.size(), U(std::string(32, ' '))),
            CKR_TOKEN_NOT_PRESENT);

  ClearTokenLog();
  EXPECT_EQ(C_InitToken(slot_, nullptr, 8, nullptr), CKR_ARGUMENTS_BAD);
  // One character above the profile's upper limit is the shortest PIN that has to be refused as
  // too long.
  const std::string tooLong(profile_->u4SoPinMaxLen + 1, '1');
  EXPECT_EQ(C_InitToken(slot_, U(tooLong), tooLong.size(), nullptr), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_InitToken(slot_, U(kSo), 0, nullptr), CKR_PIN_LEN_RANGE);
  // Even where a build's SO-PIN limits start at 0, an empty PIN is refused:
  // it must never leave the token with the default SO PIN.
  profile_->u4SoPinMinLen = 0;
  EXPECT_EQ(C_InitToken(slot_, U(kSo), 0, nullptr), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(NoCommands());
}

// A token without its application has no SO PIN to prove: any PIN
// initialises it and is its SO PIN afterwards.
TEST_F(P11OnToken, InitTokenWithoutTheApplicationTakesAnyPin) {
  // The application is deleted through the slot layer, so that C_InitToken finds a token without
  // one.
  ASSERT_EQ(SlotAppDelete(slot_, kApp.c_str()), 0u);
  const std::string pin = "13572468";
  // The label argument of C_InitToken is a 32-byte field padded with blanks, without a NUL, hence
  // the string of 32 blanks.
  ASSERT_EQ(C_InitToken(slot_, U(pin), pin.size(), U(std::string(32, ' '))), CKR_OK);
  const CK_SESSION_HANDLE rw = Open();
  EXPECT_EQ(Login(rw, CKU_SO, pin), CKR_OK);
}

TEST_F(P11OnToken, ResolveReusesItsHandleAndReopensAForgottenOne) {
  char name[P11_APP_NAME_SIZE] = {};
  ASSERT_EQ(P11ObjectsAppName(name, sizeof name), 0u);
  EXPECT_EQ(std::string(name), kApp);
  // With the fixture's handle closed, the first resolve has to open the application itself, and
  // the open command counted below is the resolve's own.
  ASSERT_EQ(SlotAppClose(handle_), 0u) << "the fixture's own opening goes";
  ClearTokenLog();
  u32 first = 0;
  u32 again = 0;
  ASSERT_EQ(P11ResolveApplication(slot_, name, &first), 0u);
  ASSERT_EQ(P11ResolveApplication(slot_, name, &again), 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(Commands(kInsOpenApp), 1u) << "one open for two resolves";
  // Closed behind the cache's back: the next resolve opens it again.
  ASSERT_EQ(SlotAppClose(first), 0u);
  ClearTokenLog();
  ASSERT_EQ(P11ResolveApplication(slot_, name, &again), 0u);
  EXPECT_EQ(Commands(kInsOpenApp), 1u);
  u8 info[49] = {};
  // Reading the application's information through the handle shows that it is live and not the
  // forgotten one handed out again.
  EXPECT_EQ(SlotAppGetInfo(again, info), 0u);
  // The fixture's own handle was closed above, so its member now takes over the one that is open.
  handle_ = again;
}

TEST_F(P11OnToken, WaitReportsRemovalAndOldSessionsGo) {
  CK_SLOT_ID reported = 0;
  // The token that was there at initialisation is not reported as an event.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  const CK_SESSION_HANDLE rw = Open();
  ASSERT_EQ(Login(rw, CKU_USER, kUser), CKR_OK);
  const CK_SESSION_HANDLE other = Open();
  ASSERT_EQ(bench_.Unplug(device_), 0);
  device_ = 0;
  // Before anything refreshed the slots: the old sessions are gone all the
  // same.
  CK_SESSION_INFO info{};
  // The session call notices the removal by itself; it does not depend on C_WaitForSlotEvent
  // having run first.
  EXPECT_EQ(C_GetSessionInfo(other, &info), kNoSession);
  // This wait may block, but the removal is already pending, so it returns with the slot; the same
  // event is not given a second time.
  ASSERT_EQ(C_WaitForSlotEvent(0, &reported, nullptr), CKR_OK);
  EXPECT_EQ(reported, slot_);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_NO_EVENT) << "once";
  EXPECT_EQ(C_GetSessionInfo(rw, &info), kNoSession);
  // Calls on the old handle answer that the session is gone, not that the user is logged out or
  // the device removed.
  EXPECT_EQ(C_Logout(rw), kNoSession);
  EXPECT_EQ(Login(rw, CKU_USER, kUser), kNoSession);
  EXPECT_EQ(C_CloseSession(rw), kNoSession);
}

// The login meets the removal: the token was removed while it ran, and the
// session is closed afterwards.
TEST_F(P11OnToken, LoginAfterAnUnplugEndsTheSession) {
  const CK_SESSION_HANDLE rw = Open();
  ASSERT_EQ(bench_.Unplug(device_), 0);
  device_ = 0;
  // Here the login is the first call to meet the removal and says so; later calls on the handle
  // find no session.
  EXPECT_EQ(Login(rw, CKU_USER, kUser), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(rw, &info), kNoSession);
  CK_SLOT_ID reported = 0;
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_OK);
  EXPECT_EQ(reported, slot_) << "the removal is still reported";
}

TEST_F(P11OnToken, BlockedWaitReturnsThePluggedSlotOnce) {
  ASSERT_EQ(bench_.Unplug(device_), 0);
  device_ = 0;
  CK_SLOT_ID reported = 0;
  // The removal is collected first. Left pending, it would be returned to the waiting thread below
  // in place of the plugged token.
  ASSERT_EQ(C_WaitForSlotEvent(0, &reported, nullptr), CKR_OK);
  EXPECT_EQ(reported, slot_) << "the removal";
  CK_RV rv = CKR_GENERAL_ERROR;
  // The thread writes rv and reported, which the test reads only after the join, so the two never
  // touch them at the same time.
  std::thread waiter([&] { rv = C_WaitForSlotEvent(0, &reported, nullptr); });
  // The wait is under way before the token comes.
  ASSERT_TRUE(kvtest::WaitUntil([] { return P11CallsInside() == 1; }));
  // The new token need not land in the old slot, so the reported slot is compared with the one
  // listed as holding a token and not with slot_.
  const uint32_t device = bench_.Plug(slottest::Token(3));
  waiter.join();
  EXPECT_EQ(rv, CKR_OK);
  CK_SLOT_ID ids[32];
  CK_ULONG n = 32;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(reported, ids[0]);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_NO_EVENT);
  // This device number is held in a local variable and not in device_, so the test removes the
  // token itself.
  EXPECT_EQ(bench_.Unplug(device), 0);
}

TEST_F(P11OnToken, FinalizeEndsABlockedWait) {
  CK_SLOT_ID reported = 0;
  CK_RV rv = CKR_OK;
  std::thread waiter([&] { rv = C_WaitForSlotEvent(0, &reported, nullptr); });
  // The wait has to be inside the library before C_Finalize runs; otherwise it could start
  // afterwards and get the same code without having been woken.
  ASSERT_TRUE(kvtest::WaitUntil([] { return P11CallsInside() == 1; }));
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  // TearDown must not finalise a second time.
  initialised_ = false;
  waiter.join();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  // The woken call has also left the library's count of calls under way.
  EXPECT_EQ(P11CallsInside(), 0u);
}

TEST_F(P11OnToken, MechanismListFrame) {
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetMechanismList(slot_, nullptr, &n), CKR_OK);
  // More than 15 entries are needed for the step back of 15 from the end of the list further down,
  // and they make the shortened count a real, non-zero one.
  ASSERT_GT(n, 15u);
  std::vector<CK_MECHANISM_TYPE> list(n);
  CK_ULONG shortCount = n - 1;
  EXPECT_EQ(C_GetMechanismList(slot_, list.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortCount, n) << "a short array learns the count it needs";
  // n was not touched by the short call, which had a count of its own, so it still gives the full
  // size of the array.
  ASSERT_EQ(C_GetMechanismList(slot_, list.data(), &n), CKR_OK);
  // The vendor rows close the list with the types taken at load time.
  const CK_MECHANISM_TYPE vendor[] = {0x80000000, 0x80000001, 0x80000002, 0x8FFFFFFF, 0x80000003,
                                      0x80000010, 0x80000011, 0x80000012, 0x80000013, 0x10005,
                                      0x10009,    0x10004,    0x10002,    0x10001,    0x10003};
  // The last 15 entries are compared in order, so a row that is missing, added or moved among them
  // fails the test.
  EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list.end() - 15, list.end()),
            std::vector<CK_MECHANISM_TYPE>(std::begin(vendor), std::end(vendor)));
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(C_GetMechanismInfo(slot_, 0x7777777, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(slot_, CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
