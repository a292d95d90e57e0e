// Secure session: the key exchanges of the five modes, by which the token
// proves itself with a device key and host and token agree on a session id
// and key, and the wrap and unwrap of commands and answers under that key.
// The session key lives enciphered under a random wrapping key; in clear it
// exists only inside one wrap, unwrap or exchange, and is wiped there.
#include "KvDevSecure.h"

#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvAlgRsa.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvHash.h"
#include "KvPadding.h"
#include "KvTime.h"

namespace {

constexpr u32 kTooSmall = 0xE0601003u;
constexpr u32 kKeyExchangeAnswer = 1024;
constexpr u32 kUnwrapBuffer = 4096;
constexpr u32 kResult6FF2 = KV_DEV_ERR_SW_BASE | 0x6FF2u;
const u8 kExponent[4] = {0x00, 0x01, 0x00, 0x01};

// A buffer wiped when it goes.
class Secret {
 public:
  explicit Secret(size_t size) : bytes_(size, 0) {}
  ~Secret() { KvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size())); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  u8* data() { return bytes_.data(); }
  u32 size() const { return static_cast<u32>(bytes_.size()); }

 private:
  std::vector<u8> bytes_;
};

bool MacMode(u32 mode) { return mode == 5 || mode == 6; }

// The session key in clear, from the block.
bool OpenKey(const BlkSecSessionTag* session, Secret* key) {
  u32 length = 16;
  return KvSymmDecEcb(KV_SYMM_3DES_2KEY, session->wrappingKey, session->wrappedKey, 16, key->data(),
                      &length) == KV_OK;
}

u32 StoreSession(BlkSecSessionTag* session, u32 mode, const u8* sessionId, const u8* key) {
  BlkSecSessionTag fresh{};
  const bool sm4 = mode == 4 || mode == 6;
  fresh.algId = sm4 ? KV_SYMM_SM4 : KV_SYMM_3DES_2KEY;
  fresh.blockSize = sm4 ? 16 : 8;
  std::memcpy(&fresh.sessionId, sessionId, 4);
  KvGetRand(fresh.wrappingKey, 16);
  u32 length = 16;
  if (KvSymmEncEcb(KV_SYMM_3DES_2KEY, fresh.wrappingKey, key, 16, fresh.wrappedKey, &length) !=
      KV_OK) {
    KvMemSafeClear(&fresh, sizeof fresh);
    return KV_SEC_ERR_EXCHANGE;
  }
  fresh.flags = session->flags;
  *session = fresh;
  KvMemSafeClear(&fresh, sizeof fresh);
  return KV_OK;
}

u32 Mac(const BlkSecSessionTag* session, const u8* key, const u8* data, u32 length, u8* mac) {
  const u8 iv[16] = {};
  u32 macLength = 4;
  return KvSymmMac(session->algId, key, iv, data, length, mac, &macLength);
}

// Digest of two consecutive pieces; false on failure.
bool Digest2(u32 alg, const u8* a, u32 aLength, const u8* b, u32 bLength, u8* digest) {
  void* hash = nullptr;
  if (KvHashInit(&hash, nullptr, alg) != KV_OK) return false;
  u32 rv = KvHashUpdate(hash, a, aLength);
  if (rv == KV_OK) rv = KvHashUpdate(hash, b, bLength);
  if (rv == KV_OK) rv = KvHashFinal(hash, digest);
  KvHashRelease(hash);
  return rv == KV_OK;
}

// A fresh 1024-bit host key pair; the private parts are wiped when it goes.
class HostRsaKey {
 public:
  bool Generate(u8* modulus) {
    u8 e[4];
    return KvRsaGen(1024, modulus, e, d_.data(), p_.data(), q_.data(), dp_.data(), dq_.data(),
                    qinv_.data()) == KV_OK;
  }
  // The raw private-key operation on one 128-byte block.
  u32 Decrypt(const u8* in, u8* out) {
    return KvRsaDec(128, p_.data(), q_.data(), dp_.data(), dq_.data(), qinv_.data(), in, out);
  }

 private:
  Secret d_{128}, p_{64}, q_{64}, dp_{64}, dq_{64}, qinv_{64};
};

// Runs one key-exchange command; the exchange function's 6FF2 passes as it
// is, every other failure is a failed exchange.
u32 Exchange(SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx, const u8* command, u32 length,
             Secret* answer, u32* answerLength) {
  *answerLength = answer->size();
  const u32 rv = exchange(ctx, command, length, answer->data(), answerLength);
  if (rv == kResult6FF2) return rv;
  return rv == KV_OK ? KV_OK : KV_SEC_ERR_EXCHANGE;
}

}  // namespace

// Modes 4 and 6: the token sends its SM2 point endorsed by a device key, the
// session id and key enciphered for the host point, and its signature over
// the exchange.
u32 SecKeyExchangeSm2(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                      BlkSecSessionTag* session) {
  if ((mode != 4 && mode != 6) || !exchange || !ctx || !session) return KV_DEV_ERR_BAD_ARGUMENT;
  Secret host(32);
  u8 command[73] = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, MacMode(mode) ? u8{1} : u8{0}, 0x00, 0x08};
  if (KvSm2GenKey(host.data(), command + 9, command + 41) != KV_OK) return KV_SEC_ERR_EXCHANGE;
  Secret answer(kKeyExchangeAnswer);
  u32 length = 0;
  u32 rv = Exchange(exchange, ctx, command, sizeof command, &answer, &length);
  if (rv != KV_OK) return rv;
  const u32 prefix = MacMode(mode) ? 4 : 0;
  if (length != 312 + prefix) return KV_SEC_ERR_EXCHANGE;
  const u8* a = answer.data();
  const u32 keyNumber = prefix ? (u32{a[2]} << 8 | a[3]) : 0;
  if (keyNumber > 2) return KV_SEC_ERR_EXCHANGE;
  const u8* content = a + prefix;
  const u8* deviceSig = content + 68;
  const u8* cipher = deviceSig + 64;
  const u8* tokenSig = cipher + 116;
  u8 digest[32];
  if (KvHashData(KV_HASH_SM3, content, 68, digest) != 32 ||
      KvSm2Verify(kDevSm2X[keyNumber], kDevSm2Y[keyNumber], digest, deviceSig, deviceSig + 32) !=
          KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  if (!Digest2(KV_HASH_SM3, command + 5, 68, a, length - 64, digest) ||
      KvSm2Verify(content + 4, content + 36, digest, tokenSig, tokenSig + 32) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  Secret plain(128);
  u32 plainLength = plain.size();
  if (KvSm2Dec(host.data(), cipher, 116, plain.data(), &plainLength) != KV_OK || plainLength != 20)
    return KV_SEC_ERR_EXCHANGE;
  return StoreSession(session, mode, plain.data(), plain.data() + 4);
}

// Modes 3 and 5: one command with the host key; the answer carries the
// token's session key N endorsed by a device key, the session id and key
// enciphered for the host key, and the token's signature with N.
u32 SecKeyExchangeRsaSigned(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                            BlkSecSessionTag* session) {
  if ((mode != 3 && mode != 5) || !exchange || !ctx || !session) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 command[139] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84, 0x02, MacMode(mode) ? u8{1} : u8{0}};
  u8* hostN = command + 11;
  HostRsaKey host;
  if (!host.Generate(hostN)) return KV_SEC_ERR_EXCHANGE;
  Secret answer(kKeyExchangeAnswer);
  u32 length = 0;
  u32 rv = Exchange(exchange, ctx, command, sizeof command, &answer, &length);
  if (rv != KV_OK) return rv;
  const u32 prefix = MacMode(mode) ? 4 : 0;
  if (length != 384 + prefix) return KV_SEC_ERR_EXCHANGE;
  const u8* a = answer.data();
  u8 transcript[20];
  if (!Digest2(KV_HASH_SHA1, command + 7, 132, a, length - 128, transcript))
    return KV_SEC_ERR_EXCHANGE;
  const u32 keyNumber = prefix ? (u32{a[2]} << 8 | a[3]) : 0;
  if (keyNumber > 2) return KV_SEC_ERR_EXCHANGE;
  u8 opened[128];
  if (KvRsaEnc(128, kDevRsa1024Modulus[keyNumber], kExponent, 4, a + prefix, opened) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  const u32 offset = SecCheckPkcs1Sig(opened, 128);
  // DigestInfo (15 bytes), SHA-1 of N (20) and the first 82 bytes of N.
  if (offset < 8 || offset + 15 + 20 + 82 != 128) return KV_SEC_ERR_EXCHANGE;
  u8 tokenN[128];
  std::memcpy(tokenN, opened + offset + 35, 82);
  Secret block(128), rest(128);
  u32 restLength = rest.size();
  if (host.Decrypt(a + prefix + 128, block.data()) != KV_OK ||
      KvPaddingRemove(block.data(), 128, 2, 128, rest.data(), &restLength) != KV_OK ||
      restLength != 66)
    return KV_SEC_ERR_EXCHANGE;
  std::memcpy(tokenN + 82, rest.data(), 46);
  u8 digest[20];
  if (KvHashData(KV_HASH_SHA1, tokenN, 128, digest) != 20 ||
      std::memcmp(digest, opened + offset + 15, 20) != 0 ||
      KvRsaVerify(128, tokenN, kExponent, 4, transcript, 20, a + length - 128, 128) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  return StoreSession(session, mode, rest.data() + 46, rest.data() + 50);
}

// Mode 2: the token sends its 1024-bit key N endorsed by a device key, the
// host answers with its own key and a signature over the transcript, and the
// token signs the whole exchange and sends the session id and key enciphered
// for the host key.
u32 SecKeyExchangeRsa(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                      BlkSecSessionTag* session) {
  if (mode != 2 || !exchange || !ctx || !session) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 first[17] = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
  KvGetRand(first + 13, 4);
  Secret answer(kKeyExchangeAnswer);
  u32 length = 0;
  u32 rv = Exchange(exchange, ctx, first, sizeof first, &answer, &length);
  if (rv != KV_OK) return rv;
  const u8* a1 = answer.data();
  if (length < 12) return KV_SEC_ERR_EXCHANGE;
  const bool wide = a1[1] == 0;
  const u32 blockLength = wide ? 256 : 128;
  if (length < 12 + blockLength) return KV_SEC_ERR_EXCHANGE;
  u8 opened[256];
  if (KvRsaEnc(blockLength, wide ? kDevRsa2048Modulus : kDevRsa1024Modulus[0], kExponent, 4,
               a1 + 12, opened) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  const u32 offset = SecCheckPkcs1Sig(opened, blockLength);
  if (offset < 8 || offset + 20 > blockLength) return KV_SEC_ERR_EXCHANGE;
  // N: the block's data after the hash, completed by the 31 bytes after the
  // block when the block does not hold all of it.
  const u32 inBlock = blockLength - offset - 20;
  u8 tokenN[128];
  if (inBlock == 128) {
    if (length != 12 + blockLength) return KV_SEC_ERR_EXCHANGE;
    std::memcpy(tokenN, opened + offset + 20, 128);
  } else {
    if (inBlock + 31 != 128 || length != 12 + blockLength + 31) return KV_SEC_ERR_EXCHANGE;
    std::memcpy(tokenN, opened + offset + 20, inBlock);
    std::memcpy(tokenN + inBlock, a1 + 12 + blockLength, 31);
  }
  u8 digest[20];
  if (KvHashData(KV_HASH_SHA1, tokenN, 128, digest) != 20 ||
      std::memcmp(digest, opened + offset, 20) != 0)
    return KV_SEC_ERR_EXCHANGE;

  u8 second[267] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00};
  u8* hostN = second + 11;
  HostRsaKey host;
  if (!host.Generate(hostN)) return KV_SEC_ERR_EXCHANGE;
  // T1: C1's data, A1 whole and C2's first 132 data bytes.
  std::vector<u8> transcript(first + 5, first + 17);
  transcript.insert(transcript.end(), a1, a1 + length);
  transcript.insert(transcript.end(), second + 7, second + 7 + 132);
  u8 signBlock[128];
  if (KvRsaGenSignData(128, KV_HASH_SHA1, transcript.data(), static_cast<u32>(transcript.size()),
                       signBlock, digest) != KV_OK ||
      host.Decrypt(signBlock, second + 139) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  transcript.insert(transcript.end(), second + 139, second + 267);
  rv = Exchange(exchange, ctx, second, sizeof second, &answer, &length);
  if (rv != KV_OK) return rv;
  const u8* a2 = answer.data();
  if (length != 256) return KV_SEC_ERR_EXCHANGE;
  // T2: T1, the host signature and the key block; signed with N.
  transcript.insert(transcript.end(), a2, a2 + 128);
  if (KvHashData(KV_HASH_SHA1, transcript.data(), static_cast<u32>(transcript.size()), digest) !=
          20 ||
      KvRsaVerify(128, tokenN, kExponent, 4, digest, 20, a2 + 128, 128) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  Secret block(128);
  if (host.Decrypt(a2, block.data()) != KV_OK || block.data()[0] != 0x00 || block.data()[1] != 0x02)
    return KV_SEC_ERR_EXCHANGE;
  return StoreSession(session, mode, block.data() + 108, block.data() + 112);
}

u32 SecCheckPkcs1Sig(const u8* block, u32 length) {
  if (!block || (length != 128 && length != 256) || block[0] != 0x00 || block[1] != 0x01) return 0;
  u32 i = 2;
  while (i < length && block[i] == 0xFF) ++i;
  if (i - 2 < 8 || i >= length - 1 || block[i] != 0x00) return 0;
  return i + 1;
}

u32 SecSessionSetup(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                    BlkSecSessionTag* session) {
  switch (mode) {
    case 2:
      return SecKeyExchangeRsa(mode, exchange, ctx, session);
    case 3:
    case 5:
      return SecKeyExchangeRsaSigned(mode, exchange, ctx, session);
    case 4:
    case 6:
      return SecKeyExchangeSm2(mode, exchange, ctx, session);
    default:
      return KV_DEV_ERR_BAD_ARGUMENT;
  }
}

u32 SecWrapApdu(u32 mode, BlkSecSessionTag* session, const u8* command, u32 length, u8* output,
                u32* outputLength) {
  if (!session || !command || !output || !outputLength || mode < 2 || mode > 6)
    return KV_DEV_ERR_BAD_ARGUMENT;
  const u32 block = session->blockSize;
  if (block != 8 && block != 16) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool mac = MacMode(mode);
  // Bounded before the padding is added, so that the sums below cannot wrap.
  if (length > 0xFFFFu) return kTooSmall;
  const u32 pad = length % block ? block - length % block : 0;
  const u32 padded = length + pad;
  const u32 lc = padded + (mac ? 16 : 8);
  if (lc > 0xFFFFu || *outputLength < padded + (mac ? 23 : 15)) return kTooSmall;
  Secret key(16);
  if (!OpenKey(session, &key)) return KV_SEC_ERR_EXCHANGE;
  u8* out = output;
  *out++ = 0x80;
  *out++ = 0x33;
  *out++ = 0x53;
  *out++ = 0x4D;
  if (lc < 256) {
    *out++ = static_cast<u8>(lc);
  } else {
    *out++ = 0x00;
    *out++ = static_cast<u8>(lc >> 8);
    *out++ = static_cast<u8>(lc);
  }
  u8* body = out;
  if (mac) {
    const u64 tag = KvTime() / 1000;
    *out++ = 0x00;
    for (int i = 5; i >= 0; --i) *out++ = static_cast<u8>(tag >> (8 * i));
    std::memcpy(session->tag, body + 1, 6);
  } else {
    *out++ = 0x00;
    *out++ = 0x00;
    *out++ = 0x00;
  }
  *out++ = static_cast<u8>(pad);
  std::memcpy(out, &session->sessionId, 4);
  out += 4;
  std::memmove(out, command, length);
  if (pad) {
    out[length] = 0x80;
    std::memset(out + length + 1, 0, pad - 1);
  }
  u32 cipherLength = padded;
  if (KvSymmEncEcb(session->algId, key.data(), out, padded, out, &cipherLength) != KV_OK)
    return KV_SEC_ERR_EXCHANGE;
  out += padded;
  if (mac) {
    if (Mac(session, key.data(), body, static_cast<u32>(out - body), out) != KV_OK)
      return KV_SEC_ERR_EXCHANGE;
    out += 4;
  }
  *outputLength = static_cast<u32>(out - output);
  return KV_OK;
}

namespace {

// One wrapped answer being opened into the caller's data: the arguments are
// checked, the data capacity taken (the data length is 0 until the data are
// out) and the session key opened at construction.
class AnswerOpener {
 public:
  AnswerOpener(const BlkSecSessionTag* session, const u8* answer, u8* data, u32* dataLength)
      : session_(session), data_(data), dataLength_(dataLength) {
    if (!session || !answer || (data && !dataLength)) {
      state_ = KV_DEV_ERR_BAD_ARGUMENT;
      return;
    }
    capacity_ = data ? *dataLength : 0;
    if (dataLength) *dataLength = 0;
    if ((session->blockSize != 8 && session->blockSize != 16) || !OpenKey(session, &key_))
      state_ = KV_SEC_ERR_FORM;
  }
  // KV_OK when the answer can be opened.
  u32 state() const { return state_; }
  const u8* key() { return key_.data(); }

  // Deciphers the ciphertext: one byte q, the data, the status word and q
  // bytes of padding.
  u32 Open(const u8* cipher, u32 cipherLength) {
    // The length is bounded by the buffer before anything is deciphered.
    if (cipherLength == 0 || cipherLength % session_->blockSize != 0 ||
        cipherLength > kUnwrapBuffer)
      return KV_SEC_ERR_FORM;
    Secret text(kUnwrapBuffer);
    u32 n = cipherLength;
    if (KvSymmDecEcb(session_->algId, key_.data(), cipher, cipherLength, text.data(), &n) != KV_OK ||
        n != cipherLength)
      return KV_SEC_ERR_FORM;
    const u32 q = text.data()[0];
    if (n < 3 || n - 3 < q) return KV_SEC_ERR_LOST;
    const u32 count = n - q - 3;
    const u8* status = text.data() + 1 + count;
    const u32 sw = u32{status[0]} << 8 | status[1];
    if (data_) {
      if (count > capacity_) {
        *dataLength_ = count;
        return 0xE0600005u;
      }
      std::memcpy(data_, text.data() + 1, count);
    }
    if (dataLength_) *dataLength_ = count;
    return sw == 0x9000u ? KV_OK : (KV_DEV_ERR_SW_BASE | sw);
  }

 private:
  const BlkSecSessionTag* session_;
  u8* data_;
  u32* dataLength_;
  u32 capacity_ = 0;
  u32 state_ = KV_OK;
  Secret key_{16};
};

}  // namespace

u32 SecUnwrapPlain(const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                   u32* dataLength) {
  AnswerOpener opener(session, answer, data, dataLength);
  if (opener.state() != KV_OK) return opener.state();
  return opener.Open(answer, length);
}

u32 SecUnwrapMac(const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                 u32* dataLength) {
  AnswerOpener opener(session, answer, data, dataLength);
  if (opener.state() != KV_OK) return opener.state();
  // Bytes 2-7 echo the command's tag; the MAC covers everything before it.
  if (length < 20 || std::memcmp(answer + 2, session->tag, 6) != 0) return KV_SEC_ERR_FORM;
  u8 mac[4];
  if (Mac(session, opener.key(), answer, length - 4, mac) != KV_OK ||
      std::memcmp(mac, answer + length - 4, 4) != 0)
    return KV_SEC_ERR_FORM;
  return opener.Open(answer + 8, length - 12);
}

u32 SecUnwrapApdu(u32 mode, const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                  u32* dataLength) {
  return MacMode(mode) ? SecUnwrapMac(session, answer, length, data, dataLength)
                       : SecUnwrapPlain(session, answer, length, data, dataLength);
}
