// Dialog-request protection: body-key derivation and authentication tokens
// over SHA-1 and three-key 3DES in ECB mode.
#include "SafeCommunication.h"

#include <cstring>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvHash.h"
#include "SafeCommunicationKeys.h"
#include "tinyRand.h"

namespace {

constexpr u32 kTagNonce = 17;
constexpr u32 kTagCipher = 34;
constexpr u32 kMinNonce = 16;
constexpr u32 kPlainSize = 48;
constexpr u32 kKeySize = 24;
constexpr u32 kSha1Size = 20;
constexpr u32 kHalfKey = 12;
constexpr u32 kHeaderSize = 16;  // two tag/length pairs
constexpr long kMaxAgeSeconds = 120;
constexpr char kEndMark[4] = {'E', 'n', 'd', '\0'};

// The 7 characters of K8 reversed, then a NUL.
void ReversedK8(u8 out[8]) {
  for (int i = 0; i < 7; ++i) out[i] = kSafeCommK8[6 - i];
  out[7] = 0;
}

void PutU32(u8* p, u32 v) { std::memcpy(p, &v, sizeof v); }
u32 GetU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// First 12 bytes of SHA-1(K8, all 8 bytes), then first 12 of SHA-1(nonce).
bool TokenKey(const u8* nonce, u32 nonceLength, u8 key[kKeySize]) {
  u8 digest[kSha1Size];
  if (KvHashData(KV_HASH_SHA1, kSafeCommK8, sizeof kSafeCommK8, digest) != kSha1Size) return false;
  std::memcpy(key, digest, kHalfKey);
  if (KvHashData(KV_HASH_SHA1, nonce, nonceLength, digest) != kSha1Size) return false;
  std::memcpy(key + kHalfKey, digest, kHalfKey);
  return true;
}

// The broken-down time as nine signed 32-bit words, in struct tm order.
void PutTime(u8* p, const std::tm& t) {
  const s32 words[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon,
                        t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
  std::memcpy(p, words, sizeof words);
}

std::tm GetTime(const u8* p) {
  s32 words[9];
  std::memcpy(words, p, sizeof words);
  std::tm t{};
  t.tm_sec = words[0];
  t.tm_min = words[1];
  t.tm_hour = words[2];
  t.tm_mday = words[3];
  t.tm_mon = words[4];
  t.tm_year = words[5];
  t.tm_wday = words[6];
  t.tm_yday = words[7];
  t.tm_isdst = words[8];
  return t;
}

// Wipes the secrets of one call on every path.
struct Secrets {
  u8 key[kKeySize] = {};
  u8 plain[kPlainSize] = {};
  ~Secrets() {
    KvMemSafeClear(key, sizeof key);
    KvMemSafeClear(plain, sizeof plain);
  }
};

}  // namespace

namespace safecomm {

int SetAuthenticationParamAt(const u8* nonce, int nonceLength, u8* token, int& length,
                             std::time_t now) {
  if (!nonce || nonceLength < static_cast<int>(kMinNonce)) return 0;
  const u32 n = static_cast<u32>(nonceLength);
  const u64 total = u64{kHeaderSize} + n + kPlainSize;
  if (total > 0x7FFFFFFF) return 0;
  Secrets s;
  if (!TokenKey(nonce, n, s.key)) return 0;
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  ReversedK8(s.plain);
  PutTime(s.plain + 8, local);
  std::memcpy(s.plain + 44, kEndMark, sizeof kEndMark);
  u8 cipher[kPlainSize];
  u32 cipherLength = sizeof cipher;
  if (KvSymmEncEcb(KV_SYMM_3DES_3KEY, s.key, s.plain, kPlainSize, cipher, &cipherLength) !=
          KV_OK ||
      cipherLength != kPlainSize)
    return 0;
  if (!token) {
    length = static_cast<int>(total);
    return 1;
  }
  if (length < 0 || static_cast<u64>(length) < total) return 0;
  PutU32(token, kTagNonce);
  PutU32(token + 4, n);
  std::memcpy(token + 8, nonce, n);
  PutU32(token + 8 + n, kTagCipher);
  PutU32(token + 12 + n, kPlainSize);
  std::memcpy(token + kHeaderSize + n, cipher, kPlainSize);
  length = static_cast<int>(total);
  return 1;
}

int VerifyAuthenticationParamAt(const u8* token, int length, std::time_t now) {
  // Every length is checked against the token before it is used: N must leave
  // room for the cipher, whose length must be exactly 48.
  if (!token || length < static_cast<int>(kHeaderSize)) return 0;
  const u64 available = static_cast<u64>(length);
  const u64 n = GetU32(token + 4);
  if (n < kMinNonce || n + kHeaderSize + kPlainSize > available) return 0;
  if (GetU32(token + 12 + n) != kPlainSize) return 0;
  Secrets s;
  if (!TokenKey(token + 8, static_cast<u32>(n), s.key)) return 0;
  u32 plainLength = sizeof s.plain;
  if (KvSymmDecEcb(KV_SYMM_3DES_3KEY, s.key, token + kHeaderSize + n, kPlainSize, s.plain,
                   &plainLength) != KV_OK ||
      plainLength != kPlainSize)
    return 0;
  u8 expected[8];
  ReversedK8(expected);
  if (std::memcmp(s.plain, expected, sizeof expected) != 0) return 0;
  std::tm made = GetTime(s.plain + 8);
  const std::time_t t = std::mktime(&made);
  if (t == static_cast<std::time_t>(-1)) return 0;
  // Neither from the future nor older than 120 seconds. Clocks far apart
  // (a token of year -2^31 seen at the clock's end) have an age that does not
  // fit: far outside the window.
  std::time_t age = 0;
  if (__builtin_sub_overflow(now, t, &age) || age < 0 || age > kMaxAgeSeconds) return 0;
  return 1;
}

}  // namespace safecomm

int SafeCommunication::GenRand(u8* buffer, int length) {
  if (!buffer) return 0;
  if (length < 1) return 1;
  // One 31-bit draw per byte, mapped as r x 255 / 2^31 onto 0..254.
  constexpr int kChunk = 64;
  u32 draws[kChunk];
  int rv = 1;
  for (int done = 0; done < length && rv;) {
    const int piece = length - done < kChunk ? length - done : kChunk;
    if (tinyRandBytesEx(reinterpret_cast<u8*>(draws), piece * sizeof(u32)) != KV_OK) {
      rv = 0;
      break;
    }
    for (int i = 0; i < piece; ++i)
      buffer[done + i] = static_cast<u8>((u64{draws[i] >> 1} * 255) >> 31);
    done += piece;
  }
  KvMemSafeClear(draws, sizeof draws);
  return rv;
}

int SafeCommunication::TripleDes168GenKey(const u8* seed, int seedLength, u8* key,
                                          int& keyLength) {
  if (!seed || seedLength < static_cast<int>(kMinNonce) || !key ||
      keyLength < static_cast<int>(kKeySize))
    return 0;
  u8 a[kSha1Size];
  u8 b[kSha1Size];
  if (KvHashData(KV_HASH_SHA1, seed, kMinNonce, a) != kSha1Size ||
      KvHashData(KV_HASH_SHA1, kSafeCommK13, sizeof kSafeCommK13, b) != kSha1Size)
    return 0;
  // M = A(16) B(14) A(16) B(14), with B = bytes 6-19 of SHA-1(K13).
  u8 m[60];
  std::memcpy(m, a, 16);
  std::memcpy(m + 16, b + 6, 14);
  std::memcpy(m + 30, a, 16);
  std::memcpy(m + 46, b + 6, 14);
  u8 digest[kSha1Size];
  const bool ok = KvHashData(KV_HASH_SHA1, m, sizeof m, digest) == kSha1Size;
  if (ok) {
    std::memcpy(key, digest, kSha1Size);
    std::memcpy(key + kSha1Size, a + 12, 4);
    keyLength = static_cast<int>(kKeySize);
  }
  KvMemSafeClear(a, sizeof a);
  KvMemSafeClear(b, sizeof b);
  KvMemSafeClear(m, sizeof m);
  KvMemSafeClear(digest, sizeof digest);
  return ok ? 1 : 0;
}

int SafeCommunication::SetAuthenticationParam(const u8* nonce, int nonceLength, u8* token,
                                              int& length) {
  return safecomm::SetAuthenticationParamAt(nonce, nonceLength, token, length,
                                            std::time(nullptr));
}

int SafeCommunication::VerifyAuthenticationParam(const u8* token, int length) {
  return safecomm::VerifyAuthenticationParamAt(token, length, std::time(nullptr));
}

u32 SafeCommunication::SimpleHash(const u8* data, unsigned length) {
  u32 h = 0;
  if (!data) return h;
  for (unsigned i = 0; i < length; ++i) h = ((h >> 13) | (h << 19)) + data[i];
  return h;
}

int KvTripleDesDeriveKey(const u8* seed, int seedLength, u8* key, int& keyLength) {
  return SafeCommunication::TripleDes168GenKey(seed, seedLength, key, keyLength);
}

u32 KvSimpleHash(const u8* data, unsigned length) {
  return SafeCommunication::SimpleHash(data, length);
}
