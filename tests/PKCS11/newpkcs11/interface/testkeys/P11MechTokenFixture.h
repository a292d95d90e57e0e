// The mechanism suites' fixture on the real frame, slot layer and a virtual
// token: an initialised library, one read-write session, and two session
// keys (a generic secret and a public key), freed with the session.
#ifndef P11_MECH_TOKEN_FIXTURE_H
#define P11_MECH_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "HashTestUtil.h"
#include "HookTokenFixture.h"
#include "KvSleepTestSeam.h"
#include "P11Frame.h"
#include "P11Mech.h"
#include "P11MechTestKeys.h"
#include "P11Session.h"

namespace p11mechtest {

using namespace hooktoken;
using kvtest::Bytes;
constexpr CK_OBJECT_HANDLE kSecret = 0x80000011;
constexpr CK_OBJECT_HANDLE kPublic = 0x80000012;

inline CK_BYTE_PTR B(const Bytes& b) { return const_cast<CK_BYTE_PTR>(b.data()); }

// Counts the pauses that C_SignInit takes between its tries on the thread
// that called Watch: the hand-shake that tells a test the init has met the
// running signature and waits.
class SignInitPauses {
 public:
  static constexpr u32 kPauseMs = 50;
  SignInitPauses() {
    Count() = 0;
    Watched() = std::thread::id();
    KvSetSleepWatcher(&OnPause);
  }
  ~SignInitPauses() { KvSetSleepWatcher(nullptr); }
  SignInitPauses(const SignInitPauses&) = delete;
  SignInitPauses& operator=(const SignInitPauses&) = delete;
  // Called by the thread whose pauses count.
  void Watch() { Watched() = std::this_thread::get_id(); }
  int Taken() const { return Count().load(); }

 private:
  static std::atomic<int>& Count() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<std::thread::id>& Watched() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  static void OnPause(u32 ms) {
    if (ms == kPauseMs && std::this_thread::get_id() == Watched().load()) ++Count();
  }
};

class P11MechOnToken : public HookTokenTest {
 protected:
  void SetUp() override {
    HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  kApp.c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_),
              CKR_OK);
    key_ = kvtest::Pattern(24, 1);
    p11test::AddKey(kSecret,
                    {p11test::Ulong(CKA_CLASS, CKO_SECRET_KEY),
                     p11test::Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                     p11test::Bool(CKA_SIGN, true), p11test::Bool(CKA_VERIFY, true),
                     p11test::Bytes(CKA_VALUE, std::string(key_.begin(), key_.end()))},
                    Session());
    p11test::AddKey(kPublic,
                    {p11test::Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
                     p11test::Ulong(CKA_KEY_TYPE, CKK_RSA), p11test::Bytes(CKA_VALUE, "public")},
                    Session());
    ClearTokenLog();
  }
  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    HookTokenTest::TearDown();
  }
  // The user logged in to the session.
  void Login() {
    std::string pin = kUser;
    ASSERT_EQ(C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()),
              CKR_OK);
  }
  CK_RV DigestInit(CK_MECHANISM_TYPE type) {
    CK_MECHANISM m{type, nullptr, 0};
    return C_DigestInit(h_, &m);
  }
  CK_RV SignInit(CK_MECHANISM_TYPE type = CKM_SHA_1_HMAC, CK_OBJECT_HANDLE key = kSecret) {
    CK_MECHANISM m{type, nullptr, 0};
    return C_SignInit(h_, &m, key);
  }
  CK_RV VerifyInit(CK_MECHANISM_TYPE type = CKM_SHA_1_HMAC) {
    CK_MECHANISM m{type, nullptr, 0};
    return C_VerifyInit(h_, &m, kSecret);
  }
  // A whole signature (length query first) and a one-shot verification.
  CK_RV Sign(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig) {
    CK_MECHANISM m{mech, nullptr, 0};
    CK_RV rv = C_SignInit(h_, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    rv = C_Sign(h_, B(data), data.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    sig->assign(len, 0);
    rv = C_Sign(h_, B(data), data.size(), sig->data(), &len);
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV Verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM m{mech, nullptr, 0};
    CK_RV rv = C_VerifyInit(h_, &m, key);
    if (rv != CKR_OK) return rv;
    return C_Verify(h_, B(data), data.size(), B(sig), sig.size());
  }
  BlkP11SessionTag* Session() {
    BlkP11SessionTag* s = nullptr;
    EXPECT_EQ(P11FindSession(h_, nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  bool initialised_ = false;
  CK_SESSION_HANDLE h_ = 0;
  Bytes key_;
};

}  // namespace p11mechtest

#endif
