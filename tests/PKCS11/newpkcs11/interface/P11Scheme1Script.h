// A scripted slot layer of a token of device kind 1 (object-handle scheme
// 1) for the token object store's suites: the handlers answer from one
// script and record what the store hands to the slot layer; the temporary
// pair of an import is made by OpenSSL and kept for opening the envelope.
#ifndef P11_SCHEME1_SCRIPT_H
#define P11_SCHEME1_SCRIPT_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "P11Types.h"
#include "RsaTestUtil.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"
#include "XSlot.h"

namespace p11test {

using kvtest::Bytes;

inline constexpr u32 kSlot = 3;
inline constexpr u32 kApp = 0x00300003;
inline constexpr u32 kCnt = 0x00400007;
inline constexpr u32 kPubId = 0x000121, kPrivId = 0x000122, kCertId = 0x000123;

// What the scripted slot layer saw and answers.
struct Script {
  u32 deviceKind = 1;
  std::vector<std::string> calls;
  kvtest::PkeyPtr temp;  // the temporary pair the token made
  u32 tempAlgorithm = 0, tempBits = 0;
  u32 unwrapKeySpec = 0xFF, selector = 0xFF, keyKind = 0;
  Bytes wrapped, encrypted;
  u32 createdKind = 0, createdId = 0;
  Bytes written;
  u32 cntObject = 0;
};

inline Script& S() {
  static Script script;
  return script;
}

inline u32 LibStep() { return 0; }
inline u32 GetTokenInfo(u32, BlkTokenInfoTag* info) {
  // The device kind is the word at byte 584 of the record.
  std::memcpy(reinterpret_cast<u8*>(info) + 584, &S().deviceKind, 4);
  return 0;
}
inline u32 KeyPairIds(u32 cnt, u32 keySpec, u32* pub, u32* priv, u32* cert) {
  if (cnt != kCnt || keySpec != 2) return 0xE0603004;
  if (pub) *pub = kPubId;
  if (priv) *priv = kPrivId;
  if (cert) *cert = kCertId;
  return 0;
}
inline u32 GenTemp(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag* key) {
  S().calls.push_back("temp");
  EXPECT_EQ(slot, kSlot);
  S().tempAlgorithm = algorithm;
  S().tempBits = bits;
  S().temp.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  *key = kvtest::RecordOf(S().temp.get());
  // The token hands out the public half only.
  std::memset(&key->key.rsa.d, 0, sizeof key->key.rsa.d);
  return 0;
}
inline u32 VerifyPin(u32 handle, u32 pinType, const BlkUiVerifyPinOptionTag*) {
  EXPECT_EQ(handle, kApp);
  EXPECT_EQ(pinType, 1u);
  S().calls.push_back("pin");
  return 0;
}
inline u32 EnvImport(u32 cnt, u32 keySpec, u32 unwrapKeySpec, const BlkEnvKeyParamTag* env,
              const BlkAsymKeyTag*) {
  S().calls.push_back("import");
  EXPECT_EQ(cnt, kCnt);
  EXPECT_EQ(keySpec, 2u);
  S().unwrapKeySpec = unwrapKeySpec;
  S().selector = env->u4Selector;
  S().keyKind = env->u4KeyKind;
  S().wrapped.assign(env->pWrappedKey, env->pWrappedKey + env->u4WrappedKeyLen);
  S().encrypted.assign(env->pEncryptedKey, env->pEncryptedKey + env->u4EncryptedKeyLen);
  return 0;
}
// No attribute object there yet: the token answers 6A93.
inline u32 ObjectDelete(u32, u32) { return 0xE0616A93; }
inline u32 ObjectCreate(u32 handle, u32 kind, u32, u32* object) {
  EXPECT_EQ(handle, kApp);
  S().createdKind = kind;
  S().createdId = *object;
  return 0;
}
inline u32 ObjectWrite(u32, u32 object, const u8* data, u32 length) {
  EXPECT_EQ(object, S().createdId);
  S().written.assign(data, data + length);
  return 0;
}
inline u32 CntOfObject(u32 app, u32 object, u32* cnt, u32* keySpec) {
  EXPECT_EQ(app, kSlot) << "scheme 1 addresses objects through the slot";
  S().cntObject = object;
  *cnt = kCnt;
  *keySpec = 2;
  return 0;
}

class P11Scheme1 : public ::testing::Test {
 protected:
  void SetUp() override {
    S() = Script();
    kvtest::ClearSlotEntries();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&GetTokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotObjectGetKeyPairId>(&KeyPairIds);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGenTempAsymKey2>(&GenTemp);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotUiVerifyPin>(&VerifyPin);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnvImportAsymKey2>(&EnvImport);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotObjectDelete>(&ObjectDelete);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotObjectCreate>(&ObjectCreate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotObjectWrite>(&ObjectWrite);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotObjectGetCntHandle>(&CntOfObject);
    ASSERT_EQ(XSlotLibInit(), 0u);
  }
  void TearDown() override {
    XSlotLibFinal();
    kvtest::ClearSlotEntries();
    S() = Script();
  }
};

// A blob record by hand: type, length, value (little-endian words).
inline void Add(Bytes* blob, u32 type, const Bytes& value) {
  for (u32 v : {type, static_cast<u32>(value.size())})
    for (int i = 0; i < 4; ++i) blob->push_back(static_cast<u8>(v >> (8 * i)));
  blob->insert(blob->end(), value.begin(), value.end());
}
inline Bytes Word(u32 v) { return Bytes{static_cast<u8>(v), static_cast<u8>(v >> 8), 0, 0}; }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first records of an RSA private key blob: class, key type, token and
// private flags, label "Imp" and ID "Imp#1".
inline Bytes RsaPrivateKeyHead() {
  Bytes blob;
  Add(&blob, CKA_CLASS, Word(CKO_PRIVATE_KEY));
  Add(&blob, CKA_KEY_TYPE, Word(CKK_RSA));
  Add(&blob, CKA_TOKEN, Bytes{1});
  Add(&blob, CKA_PRIVATE, Bytes{1});
  Add(&blob, CKA_LABEL, Text("Imp"));
  Add(&blob, CKA_ID, Text("Imp#1"));
  return blob;
}

}  // namespace p11test

#endif
