// The block-cipher mechanisms on the real frame, slot layer and a virtual
// token, against OpenSSL's EVP: every split of the data gives the bytes of
// the single-part call, the padding and parameter rules, the length queries
// of updates, and the 16-byte-key vendor cipher's road over session keys
// (the virtual token runs SM4 under that cipher's code).
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <functional>
#include <string>
#include <vector>

#include "P11MechTokenFixture.h"
#include "P11SymmTestUtil.h"

namespace {

using namespace p11mechtest;
using kvtest::Hex;

// Runs block-cipher mechanisms through the PKCS#11 encrypt and decrypt calls and compares the
// bytes with OpenSSL's. A test first puts a key under one fixed object handle with UseKey, then
// Crypt runs an operation on the fixture's session, either in one call or as updates and a final.
// SplitTable walks a list of lengths for one mechanism and hands each usable length to
// CheckSplits, which compares both directions with the reference. The other tests cover refusals
// at init and at the data calls, pad bytes, length queries and the token's command log. Operations
// share the session and the key handle, so each must have ended before the next init in the same
// direction.
constexpr CK_OBJECT_HANDLE kSym = 0x80000021;
constexpr CK_MECHANISM_TYPE kV16Ecb = 0x80000001;
constexpr CK_MECHANISM_TYPE kV16Cbc = 0x80000002;
constexpr CK_MECHANISM_TYPE kV16Cbc2 = 0x80000003;
constexpr CK_MECHANISM_TYPE kV16CbcPad = 0x8FFFFFFF;
constexpr CK_KEY_TYPE kKeyV16 = 0x80000001;
constexpr CK_KEY_TYPE kKeyV32 = 0x80000002;

// OpenSSL with its legacy provider (single DES) as the reference.
bool Evp(const std::string& name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
         bool pad, Bytes* out) {
  // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
  // are named here. The statics load them once per process. A legacy provider that fails to load
  // shows up below as a failed fetch of single DES, and so as a false result.
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  (void)deflt;
  (void)legacy;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The chain stops at the first failure, so a null cipher or context is never used. OpenSSL pads
  // by default; with padding turned off, the final step fails unless the input is whole blocks.
  bool ok = cipher && ctx &&
            EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                               encrypt ? 1 : 0, nullptr) &&
            EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // A pad adds at most one block of 16 bytes, so 32 spare bytes are enough.
  out->assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  // The final writes behind what the update gave. With 40 bytes padded to 16-byte blocks, n1 is 32
  // and n2 is 16, so the result is cut to 48 bytes.
  ok = ok && EVP_CipherUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) &&
       EVP_CipherFinal_ex(ctx, out->data() + n1, &n2);
  // After a failure the oversized buffer stays as it is, so callers must look at the result before
  // using the output.
  if (ok) out->resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

// One row of the split tests. Mechanism and key type are separate because CKM_DES3_CBC serves both
// DES2 and DES3 keys, which need different OpenSSL names. The padded and unpadded rows of a mode
// share one OpenSSL name and differ in the pad flag passed to Evp.
struct Mech {
  const char* name;
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE keyType;
  size_t keyLen;
  const char* evp;  // OpenSSL's name of the same cipher and mode
  bool pad;
  size_t block;
  bool cbc;
};

const Mech kSoftware[] = {
    {"DES-ECB", CKM_DES_ECB, CKK_DES, 8, "DES-ECB", false, 8, false},
    {"DES-CBC", CKM_DES_CBC, CKK_DES, 8, "DES-CBC", false, 8, true},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, 8, "DES-CBC", true, 8, true},
    {"DES2-ECB", CKM_DES3_ECB, CKK_DES2, 16, "DES-EDE-ECB", false, 8, false},
    {"DES2-CBC", CKM_DES3_CBC, CKK_DES2, 16, "DES-EDE-CBC", false, 8, true},
    {"DES2-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES2, 16, "DES-EDE-CBC", true, 8, true},
    {"DES3-ECB", CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", false, 8, false},
    {"DES3-CBC", CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", false, 8, true},
    {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, "DES-EDE3-CBC", true, 8, true},
    {"AES128-ECB", CKM_AES_ECB, CKK_AES, 16, "AES-128-ECB", false, 16, false},
    {"AES128-CBC", CKM_AES_CBC, CKK_AES, 16, "AES-128-CBC", false, 16, true},
    {"AES128-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 16, "AES-128-CBC", true, 16, true},
    {"AES192-ECB", CKM_AES_ECB, CKK_AES, 24, "AES-192-ECB", false, 16, false},
    {"AES192-CBC", CKM_AES_CBC, CKK_AES, 24, "AES-192-CBC", false, 16, true},
    {"AES192-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 24, "AES-192-CBC", true, 16, true},
    {"AES256-ECB", CKM_AES_ECB, CKK_AES, 32, "AES-256-ECB", false, 16, false},
    {"AES256-CBC", CKM_AES_CBC, CKK_AES, 32, "AES-256-CBC", false, 16, true},
    {"AES256-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 32, "AES-256-CBC", true, 16, true},
};

// Two mechanism numbers are held to the same SM4-CBC reference; they differ in when the key type
// is checked, which KeyValuesAreCheckedAtTheFirstDataCall covers.
const Mech kVendor16[] = {
    {"V16-ECB", kV16Ecb, kKeyV16, 16, "SM4-ECB", false, 16, false},
    {"V16-CBC", kV16Cbc, kKeyV16, 16, "SM4-CBC", false, 16, true},
    {"V16-CBC2", kV16Cbc2, kKeyV16, 16, "SM4-CBC", false, 16, true},
    {"V16-CBC-PAD", kV16CbcPad, kKeyV16, 16, "SM4-CBC", true, 16, true},
};

using Parts = std::vector<size_t>;

class P11SymmOnToken : public P11MechOnToken {
 protected:
  // The instruction bytes of the token's log since it was cleared.
  std::string Log() { return p11symmtest::InsLog(bench_.CommandLog(device_)); }
  // Stores the value without checking it against the type, which lets tests plant keys of a wrong
  // length. The handle is the same each time, and tests that call this repeatedly count on the
  // latest key being the one that the next init finds.
  void UseKey(CK_KEY_TYPE type, const Bytes& value) {
    p11test::AddKey(kSym,
                    {p11test::Ulong(CKA_CLASS, CKO_SECRET_KEY), p11test::Ulong(CKA_KEY_TYPE, type),
                     p11test::Bool(CKA_ENCRYPT, true), p11test::Bool(CKA_DECRYPT, true),
                     p11test::Bytes(CKA_VALUE, std::string(value.begin(), value.end()))},
                    Session());
  }
  // An empty IV becomes a null parameter of length 0: the right form for ECB, and for CBC the case
  // of a missing parameter.
  CK_RV Init(bool encrypt, CK_MECHANISM_TYPE type, const Bytes& iv) {
    CK_MECHANISM m{type, iv.empty() ? nullptr : B(iv), iv.size()};
    return encrypt ? C_EncryptInit(h_, &m, kSym) : C_DecryptInit(h_, &m, kSym);
  }
  // Single-part (parts empty) or the updates of the parts and the final.
  CK_RV Crypt(bool encrypt, CK_MECHANISM_TYPE type, const Bytes& iv, const Bytes& in,
              const Parts& parts, Bytes* out) {
    // Cleared first, so a refused init or single-part call leaves no bytes of an earlier run. When
    // a later update or the final is refused, the output of the earlier updates stays in it.
    out->clear();
    CK_RV rv = Init(encrypt, type, iv);
    if (rv != CKR_OK) return rv;
    // The 64 spare bytes hold a pad block and any pending bytes, so a short buffer cannot be the
    // cause of a refusal here.
    Bytes buf(in.size() + 64);
    CK_ULONG n = buf.size();
    if (parts.empty()) {
      rv = encrypt ? C_Encrypt(h_, B(in), in.size(), buf.data(), &n)
                   : C_Decrypt(h_, B(in), in.size(), buf.data(), &n);
      if (rv == CKR_OK) out->assign(buf.begin(), buf.begin() + static_cast<long>(n));
      return rv;
    }
    size_t at = 0;
    for (size_t part : parts) {
      // The length is both input and output: each call overwrites it with the bytes written, so it
      // must be set back to the room available before the next one.
      n = buf.size();
      rv = encrypt ? C_EncryptUpdate(h_, B(in) + at, part, buf.data(), &n)
                   : C_DecryptUpdate(h_, B(in) + at, part, buf.data(), &n);
      if (rv != CKR_OK) return rv;
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(n));
      at += part;
    }
    n = buf.size();
    rv = encrypt ? C_EncryptFinal(h_, buf.data(), &n) : C_DecryptFinal(h_, buf.data(), &n);
    if (rv == CKR_OK) out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(n));
    return rv;
  }
  // Every split of data through both directions equals the reference.
  void CheckSplits(const Mech& m, const Bytes& key, const Bytes& iv, const Bytes& data,
                   const std::vector<Parts>& splits) {
    Bytes expected;
    // OpenSSL's cipher text is also the input of the decryptions below, so they are tested
    // independently of the library's own encryption. A fatal assertion leaves only this method,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Evp(m.evp, true, key, iv, data, m.pad, &expected)) << m.name;
    Bytes single;
    ASSERT_EQ(Crypt(true, m.type, iv, data, {}, &single), CKR_OK) << m.name << " " << data.size();
    ASSERT_EQ(Hex(single), Hex(expected)) << m.name << " " << data.size();
    Bytes back;
    ASSERT_EQ(Crypt(false, m.type, iv, expected, {}, &back), CKR_OK) << m.name;
    ASSERT_EQ(Hex(back), Hex(data)) << m.name;
    for (const Parts& parts : splits) {
      std::string shown;
      for (size_t p : parts) shown += std::to_string(p) + " ";
      Bytes multi;
      ASSERT_EQ(Crypt(true, m.type, iv, data, parts, &multi), CKR_OK) << m.name << " " << shown;
      ASSERT_EQ(Hex(multi), Hex(expected)) << m.name << " parts " << shown;
    }
    // The cipher text split the same ways (its own length).
    for (const Parts& parts : Splits(expected.size(), false)) {
      // Padding makes the cipher text longer than the data: 17 bytes of data give 32 with 16-byte
      // blocks, so the caller's splits would not add up to it.
      Bytes multi;
      ASSERT_EQ(Crypt(false, m.type, iv, expected, parts, &multi), CKR_OK) << m.name;
      ASSERT_EQ(Hex(multi), Hex(data)) << m.name;
    }
  }
  // All compositions of short lengths; longer ones: every cut into two
  // parts, every cut into three parts, and byte by byte.
  static std::vector<Parts> Splits(size_t n, bool full) {
    std::vector<Parts> out;
    if (n <= 8) {
      // Needs n of at least 1. Bit i-1 of the mask means a cut before byte i, which gives 2^(n-1)
      // splits, 128 for n = 8. For n = 3, mask 2 cuts only before byte 2 and yields {2, 1}; mask 0
      // yields {3}.
      for (u32 mask = 0; mask < (1u << (n - 1)); ++mask) {
        Parts parts;
        size_t last = 0;
        for (size_t i = 1; i < n; ++i)
          if (mask & (1u << (i - 1))) {
            parts.push_back(i - last);
            last = i;
          }
        parts.push_back(n - last);
        out.push_back(parts);
      }
      return out;
    }
    for (size_t i = 1; i < n; ++i) out.push_back({i, n - i});
    if (full) {
      // The three-part cuts grow with the square of the length: 49 bytes have 48 cuts into two
      // parts but 1128 into three. The flag keeps that cost to chosen mechanisms.
      for (size_t i = 1; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) out.push_back({i, j - i, n - j});
    }
    // The round brackets matter: they make n parts of one byte, whereas braces would make the two
    // parts n and 1.
    out.push_back(Parts(n, 1));
    return out;
  }
  void SplitTable(const Mech& m, const std::vector<size_t>& lengths, bool full) {
    const Bytes key = kvtest::Pattern(m.keyLen, static_cast<u32>(m.type));
    UseKey(m.keyType, key);
    // ECB must get no parameter at all, since the init refuses one; the empty IV becomes a null
    // parameter in Init.
    const Bytes iv = m.cbc ? kvtest::Pattern(m.block, 7) : Bytes{};
    for (size_t n : lengths) {
      if (!m.pad && n % m.block != 0) {
        // Not whole blocks: refused, single-part and at the final.
        Bytes out;
        EXPECT_EQ(Crypt(true, m.type, iv, kvtest::Pattern(n, 3), {}, &out), CKR_DATA_LEN_RANGE);
        // The part {n} sends the same bytes through an update, which may keep a partial block
        // pending; the refusal comes once the final finds the block incomplete.
        EXPECT_EQ(Crypt(true, m.type, iv, kvtest::Pattern(n, 3), {n}, &out), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(Crypt(false, m.type, iv, kvtest::Pattern(n, 3), {}, &out),
                  CKR_ENCRYPTED_DATA_LEN_RANGE);
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(CheckSplits(m, key, iv, kvtest::Pattern(n, static_cast<u32>(n)),
                                          Splits(n, full)));
    }
  }
};

// Starts at 1, because Splits needs at least one byte and the library refuses single-part data of
// length 0.
std::vector<size_t> UpTo(size_t last) {
  std::vector<size_t> out;
  for (size_t n = 1; n <= last; ++n) out.push_back(n);
  return out;
}

TEST_F(P11SymmOnToken, EverySplitEqualsSinglePartAndOpenssl) {
  for (const Mech& m : kSoftware) {
    SCOPED_TRACE(m.name);
    // Lengths run to one byte past three blocks, 25 for DES and 49 for AES, so blocks are
    // completed, exactly filled and just exceeded. Three-part cuts are kept for the padded AES and
    // DES3 rows.
    ASSERT_NO_FATAL_FAILURE(SplitTable(m, UpTo(3 * m.block + 1), m.type == CKM_AES_CBC_PAD ||
                                                                   m.type == CKM_DES3_CBC_PAD));
  }
}

TEST_F(P11SymmOnToken, Vendor16SplitsOverTheTokensSessionKeys) {
  for (const Mech& m : kVendor16) {
    SCOPED_TRACE(m.name);
    // For the unpadded rows only 16 and 32 are whole blocks; the other lengths take the refusal
    // branch of SplitTable. The padded row encrypts and decrypts all eight.
    ASSERT_NO_FATAL_FAILURE(SplitTable(m, {1, 5, 15, 16, 17, 32, 33, 49}, false));
  }
}

TEST_F(P11SymmOnToken, Vendor16EachCallInstallsRunsAndClosesASessionKey) {
  const Bytes key = kvtest::Pattern(16, 5);
  UseKey(kKeyV16, key);
  const Bytes iv = kvtest::Pattern(16, 6);
  const Bytes data = kvtest::Pattern(40, 8);
  // One run on the token: the key installed plain (80 33, tag F7), the
  // operation started (80 A4 / 80 AC), the blocks (80 A8 / 80 B0), the end
  // (80 AA / 80 B2) and the key closed (80 C4).
  const std::string encryptRun = "33 a4 a8 aa c4 ";
  const std::string decryptRun = "33 ac b0 b2 c4 ";
  for (const Mech& m : kVendor16) {
    SCOPED_TRACE(m.name);
    const Bytes useIv = m.cbc ? iv : Bytes{};
    // The padded row uses all 40 bytes, which become 48 of cipher text; the others need whole
    // blocks and take the first 32.
    const Bytes in = m.pad ? data : Bytes(data.begin(), data.begin() + 32);
    ClearTokenLog();
    Bytes cipher;
    ASSERT_EQ(Crypt(true, m.type, useIv, in, {}, &cipher), CKR_OK);
    EXPECT_EQ(Log(), encryptRun);
    ClearTokenLog();
    Bytes back;
    ASSERT_EQ(Crypt(false, m.type, useIv, cipher, {}, &back), CKR_OK);
    EXPECT_EQ(Hex(back), Hex(in));
    EXPECT_EQ(Log(), decryptRun);
    // Two updates with whole blocks and the final: a run per update, and
    // one more for a padded final.
    ClearTokenLog();
    Bytes multi;
    // Padded, the parts are 20 and 20: the first update runs one block and keeps 4 bytes, the
    // second runs another and keeps 8, and the final pads those into a third run. Unpadded, 20 and
    // 12 leave nothing pending after the second update, so the final sends no commands.
    ASSERT_EQ(Crypt(true, m.type, useIv, in, {20, in.size() - 20}, &multi), CKR_OK);
    EXPECT_EQ(Hex(multi), Hex(cipher));
    EXPECT_EQ(Log(), m.pad ? encryptRun + encryptRun + encryptRun : encryptRun + encryptRun);
  }
  // A refused step still closes the key.
  ClearTokenLog();
  // Makes the block command A8 fail with status 6A80. The expected log then lacks the ending
  // command AA but still has C4, so the session key does not stay behind on the token.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, 0xA8), 0);
  Bytes out;
  EXPECT_NE(Crypt(true, kV16Ecb, {}, Bytes(16, 1), {}, &out), CKR_OK);
  EXPECT_EQ(Log(), "33 a4 a8 c4 ");
}

TEST_F(P11SymmOnToken, KeyAndParameterChecksAtInit) {
  const Bytes iv16(16, 1);
  struct Row {
    const char* name;
    CK_MECHANISM_TYPE type;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    size_t ivLen;  // SIZE_MAX: no parameter at all
    CK_RV expected;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  // The rows that expect a key type error carry a parameter that fits their mechanism, so the key
  // is the only thing wrong in them.
  const Row rows[] = {
      {"AES-CBC without a parameter", CKM_AES_CBC, CKK_AES, 16, kNone, CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC-PAD without a parameter", CKM_AES_CBC_PAD, CKK_AES, 16, kNone,
       CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC IV 15", CKM_AES_CBC, CKK_AES, 16, 15, CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC IV 17", CKM_AES_CBC, CKK_AES, 16, 17, CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC-PAD IV 7", CKM_AES_CBC_PAD, CKK_AES, 16, 7, CKR_MECHANISM_PARAM_INVALID},
      {"DES-CBC IV 7", CKM_DES_CBC, CKK_DES, 8, 7, CKR_MECHANISM_PARAM_INVALID},
      {"DES3-CBC-PAD IV 16", CKM_DES3_CBC_PAD, CKK_DES3, 24, 16, CKR_MECHANISM_PARAM_INVALID},
      {"DES3-CBC-PAD without a parameter", CKM_DES3_CBC_PAD, CKK_DES3, 24, kNone,
       CKR_MECHANISM_PARAM_INVALID},
      {"AES-ECB with a parameter", CKM_AES_ECB, CKK_AES, 16, 16, CKR_MECHANISM_PARAM_INVALID},
      {"DES-ECB with a parameter", CKM_DES_ECB, CKK_DES, 8, 8, CKR_MECHANISM_PARAM_INVALID},
      {"vendor CBC IV 15", kV16Cbc, kKeyV16, 16, 15, CKR_MECHANISM_PARAM_INVALID},
      {"DES2 key, AES mechanism", CKM_AES_CBC, CKK_DES2, 16, 16, CKR_KEY_TYPE_INCONSISTENT},
      {"DES3 key, DES mechanism", CKM_DES_ECB, CKK_DES3, 24, kNone, CKR_KEY_TYPE_INCONSISTENT},
      {"DES key, DES3 mechanism", CKM_DES3_ECB, CKK_DES, 8, kNone, CKR_KEY_TYPE_INCONSISTENT},
      {"AES key, vendor mechanism", kV16Ecb, CKK_AES, 16, kNone, CKR_KEY_TYPE_INCONSISTENT},
      {"32-byte vendor ECB", 0x80000011, kKeyV32, 32, kNone, CKR_MECHANISM_INVALID},
      {"32-byte vendor CBC", 0x80000012, kKeyV32, 32, 16, CKR_MECHANISM_INVALID},
      {"32-byte vendor CBC-PAD", 0x80000013, kKeyV32, 32, 16, CKR_MECHANISM_INVALID},
      {"AES-CBC IV 16", CKM_AES_CBC, CKK_AES, 16, 16, CKR_OK},
      {"DES3-CBC IV 8 with a DES2 key", CKM_DES3_CBC, CKK_DES2, 16, 8, CKR_OK},
  };
  for (const Row& row : rows) {
    UseKey(row.keyType, kvtest::Pattern(row.keyLen, 1));
    const Bytes param = row.ivLen == kNone ? Bytes{} : kvtest::Pattern(row.ivLen, 2);
    for (bool encrypt : {true, false}) {
      CK_MECHANISM m{row.type, param.empty() ? nullptr : B(param), param.size()};
      const CK_RV rv = encrypt ? C_EncryptInit(h_, &m, kSym) : C_DecryptInit(h_, &m, kSym);
      EXPECT_EQ(rv, row.expected) << row.name << (encrypt ? " encrypt" : " decrypt");
      if (rv == CKR_OK) {
        // A refused init leaves nothing running; an accepted one is ended.
        Bytes out;
        // With a null buffer the final only asks for a length and leaves the operation running.
        // The second call, with 64 bytes of room, ends it, so that the next row's init does not
        // meet an active operation.
        CK_ULONG n = 0;
        if (encrypt) C_EncryptFinal(h_, nullptr, &n);
        if (!encrypt) C_DecryptFinal(h_, nullptr, &n);
        out.resize(64);
        n = out.size();
        if (encrypt) C_EncryptFinal(h_, out.data(), &n);
        else C_DecryptFinal(h_, out.data(), &n);
      } else {
        CK_ULONG n = 0;
        // Even a length query must be refused here: an answer with a length would mean that the
        // failed init had left an operation behind.
        EXPECT_EQ(encrypt ? C_EncryptUpdate(h_, B(iv16), 16, nullptr, &n)
                          : C_DecryptUpdate(h_, B(iv16), 16, nullptr, &n),
                  CKR_OPERATION_NOT_INITIALIZED)
            << row.name;
      }
    }
  }
}

TEST_F(P11SymmOnToken, KeyValuesAreCheckedAtTheFirstDataCall) {
  const Bytes iv = kvtest::Pattern(16, 2);
  Bytes out;
  // A 20-byte AES value: accepted at init, refused by the first call.
  UseKey(CKK_AES, kvtest::Pattern(20, 1));
  EXPECT_EQ(Crypt(true, CKM_AES_CBC, iv, Bytes(16, 1), {}, &out), CKR_FUNCTION_FAILED);
  // A vendor key of 15 bytes.
  UseKey(kKeyV16, kvtest::Pattern(15, 1));
  EXPECT_EQ(Crypt(true, kV16Ecb, {}, Bytes(16, 1), {}, &out), CKR_KEY_SIZE_RANGE);
  // The same key through the update path: the part {16} makes Crypt call C_DecryptUpdate instead
  // of C_Decrypt.
  EXPECT_EQ(Crypt(false, kV16Ecb, {}, Bytes(16, 1), {16}, &out), CKR_KEY_SIZE_RANGE);
  // The second vendor CBC number checks the key type at the data call.
  UseKey(CKK_AES, kvtest::Pattern(16, 1));
  // Unlike kV16Ecb, which refuses an AES key at init in the table above. Key length, IV and data
  // are all 16 bytes, so only the key type is wrong.
  EXPECT_EQ(Crypt(true, kV16Cbc2, iv, Bytes(16, 1), {}, &out), CKR_KEY_TYPE_INCONSISTENT);
  // Single-part data of length 0: the frame's answer.
  UseKey(CKK_AES, kvtest::Pattern(16, 1));
  ASSERT_EQ(Init(true, CKM_AES_CBC_PAD, iv), CKR_OK);
  CK_ULONG n = 64;
  Bytes buf(64);
  // Both pointers are valid and the output has room, which leaves the zero length as the only
  // reason for the refusal.
  EXPECT_EQ(C_Encrypt(h_, buf.data(), 0, buf.data(), &n), CKR_ARGUMENTS_BAD);
}

TEST_F(P11SymmOnToken, PadsAreCheckedWholeWithOneAnswer) {
  const Bytes key = kvtest::Pattern(16, 11);
  const Bytes iv = kvtest::Pattern(16, 12);
  UseKey(CKK_AES, key);
  const Bytes head = kvtest::Pattern(16, 13);
  struct Row {
    const char* name;
    Bytes last;  // the last plain block as OpenSSL enciphers it without padding
    CK_RV expected;
    size_t kept;  // plain bytes of the last block that come back
  };
  // The last byte 4 makes bytes 12 to 15 the pad, so the 5 at index 13 lies inside it. A check of
  // the last byte alone would accept this block.
  Bytes inner = Bytes(16, 4);
  inner[13] = 5;
  Bytes good1 = kvtest::Pattern(16, 14);
  good1[15] = 1;
  Bytes good16(16, 16);
  Bytes good5 = kvtest::Pattern(16, 15);
  for (int i = 11; i < 16; ++i) good5[i] = 5;
  Bytes zero = kvtest::Pattern(16, 16);
  zero[15] = 0;
  Bytes over = kvtest::Pattern(16, 17);
  over[15] = 0x11;
  // The sixteen bytes agree with each other, but 0x11 is 17, more than the 16-byte block, so the
  // range must be checked as well as equality.
  Bytes allOver(16, 0x11);
  Bytes first = Bytes(16, 3);
  first[0] = 2;  // outside the pad: not looked at
  Bytes outsideDiffers = Bytes(16, 3);
  // Index 12 is the byte directly before a pad of 3, which covers 13 to 15; a check reaching one
  // byte too far would refuse this block.
  outsideDiffers[12] = 9;
  const Row rows[] = {
      {"pad 0", zero, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"pad 0x11 with AES", over, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"sixteen 0x11", allOver, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"inner pad byte changed", inner, CKR_ENCRYPTED_DATA_INVALID, 0},
      {"pad 1", good1, CKR_OK, 15},
      {"pad 5", good5, CKR_OK, 11},
      {"a whole block of pad", good16, CKR_OK, 0},
      {"pad 3, bytes before it free", first, CKR_OK, 13},
      {"pad 3, byte 12 free", outsideDiffers, CKR_OK, 13},
  };
  for (const Row& row : rows) {
    Bytes plain = head;
    plain.insert(plain.end(), row.last.begin(), row.last.end());
    Bytes cipher;
    // Padding is off, so the hand-made last block is enciphered exactly as written and OpenSSL
    // adds no block of its own.
    ASSERT_TRUE(Evp("AES-128-CBC", true, key, iv, plain, false, &cipher));
    // The head block comes back whole, followed by the kept bytes: a pad of 5 gives 16 + 11 = 27.
    const Bytes expected(plain.begin(), plain.begin() + 16 + static_cast<long>(row.kept));
    // The splits put the end of the data in one call, in one update, behind a cut inside the first
    // block and behind a cut on the block boundary. The pad verdict must be the same in each.
    for (const Parts& parts : std::vector<Parts>{{}, {32}, {7, 25}, {16, 16}}) {
      Bytes out;
      const CK_RV rv = Crypt(false, CKM_AES_CBC_PAD, iv, cipher, parts, &out);
      EXPECT_EQ(rv, row.expected) << row.name << " in " << parts.size() << " parts";
      if (row.expected == CKR_OK) {
        EXPECT_EQ(Hex(out), Hex(expected)) << row.name;
      }
    }
  }
}

TEST_F(P11SymmOnToken, UpdateLengthQueriesChangeNothing) {
  const Bytes key = kvtest::Pattern(16, 21);
  const Bytes iv = kvtest::Pattern(16, 22);
  UseKey(CKK_AES, key);
  const Bytes data = kvtest::Pattern(45, 23);
  Bytes expected;
  ASSERT_TRUE(Evp("AES-128-CBC", true, key, iv, data, true, &expected));
  ASSERT_EQ(Init(true, CKM_AES_CBC_PAD, iv), CKR_OK);
  Bytes got;
  Bytes buf(64);
  size_t at = 0;
  for (size_t part : {10u, 25u, 10u}) {
    CK_ULONG n = 0;
    ASSERT_EQ(C_EncryptUpdate(h_, B(data) + at, part, nullptr, &n), CKR_OK);
    // Whole blocks after the part minus those already given out. The parts 10, 25 and 10 give 0,
    // then 32 - 0 = 32, then 32 - 32 = 0.
    const size_t whole = (at + part) / 16 * 16 - at / 16 * 16;
    EXPECT_EQ(n, whole) << "the whole blocks of the pending bytes and the part";
    if (n > 0) {
      // One byte too few must be refused with the needed length reported. The same part is then
      // passed again below, so the output matches only if neither the query nor the refusal
      // consumed any input.
      CK_ULONG shortLen = n - 1;
      EXPECT_EQ(C_EncryptUpdate(h_, B(data) + at, part, buf.data(), &shortLen),
                CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(shortLen, n);
    }
    CK_ULONG len = n;
    ASSERT_EQ(C_EncryptUpdate(h_, B(data) + at, part, buf.data(), &len), CKR_OK);
    EXPECT_EQ(len, n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(len));
    at += part;
  }
  CK_ULONG n = 0;
  ASSERT_EQ(C_EncryptFinal(h_, nullptr, &n), CKR_OK);
  // 45 bytes less the 32 given out leave 13 pending, which 3 pad bytes fill to one block.
  EXPECT_EQ(n, 16u);
  // A short buffer at the final keeps the operation and its pending bytes.
  n = 15;
  ASSERT_EQ(C_EncryptFinal(h_, buf.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  // The refused call has set n to 16, so it can serve directly as the buffer length here.
  ASSERT_EQ(C_EncryptFinal(h_, buf.data(), &n), CKR_OK);
  got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  EXPECT_EQ(Hex(got), Hex(expected));

  // Padded decryption of exactly two blocks in one update: one block now,
  // the rest at the final.
  const Bytes twenty = kvtest::Pattern(20, 24);
  Bytes cipher;
  ASSERT_TRUE(Evp("AES-128-CBC", true, key, iv, twenty, true, &cipher));
  ASSERT_EQ(cipher.size(), 32u);
  ASSERT_EQ(Init(false, CKM_AES_CBC_PAD, iv), CKR_OK);
  n = 0;
  ASSERT_EQ(C_DecryptUpdate(h_, B(cipher), 32, nullptr, &n), CKR_OK);
  // The last block is held back because it may carry the pad, which can only be judged once the
  // final says that no more data follows.
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(C_DecryptUpdate(h_, B(cipher), 32, buf.data(), &n), CKR_OK);
  ASSERT_EQ(n, 16u);
  Bytes plain(buf.begin(), buf.begin() + 16);
  n = 0;
  ASSERT_EQ(C_DecryptFinal(h_, nullptr, &n), CKR_OK);
  // The query answers with a whole block, since the pad length is not yet taken into account; the
  // call that delivers the data reports the true 4 bytes.
  EXPECT_EQ(n, 16u);
  // Four bytes would hold the actual plain text, yet the call is refused, because the room is
  // measured against the whole block. Callers must offer 16.
  n = 4;
  ASSERT_EQ(C_DecryptFinal(h_, buf.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(C_DecryptFinal(h_, buf.data(), &n), CKR_OK);
  EXPECT_EQ(n, 4u);
  plain.insert(plain.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  EXPECT_EQ(Hex(plain), Hex(twenty));
  // A final with no held block.
  ASSERT_EQ(Init(false, CKM_AES_CBC_PAD, iv), CKR_OK);
  n = 64;
  // Padded cipher text has at least one block, so a decryption that got no data cannot end well,
  // however large the buffer.
  EXPECT_EQ(C_DecryptFinal(h_, buf.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

}  // namespace
