// Password-based key derivation and encryption: the PKCS#12 derivation
// (RFC 7292 appendix B), PBKDF1 and PBKDF2 (RFC 8018 section 5), the PKCS#12
// PBE and PBES1 schemes and PBES2, and decryption of PBE-protected content.
#include <cstring>
#include <string>

#include "KvAlgSymm.h"
#include "KvDer.h"
#include "KvHash.h"
#include "KvHmac.h"
#include "KvPadding.h"
#include "KvPbe.h"

namespace kvpbe {

namespace {

// Turns a password and an AlgorithmIdentifier into a cipher key and IV, and decrypts the content
// that follows. DecryptAfter tries the PKCS#12 and PBES1 identifiers first and PBES2 second, each
// filling a KeyIv. Below them lie three derivations: Pkcs12Kdf, Pbkdf1 and Pbkdf2, built on the
// hash and HMAC facades. Counts taken from a file pass through ReadIterations, so a file cannot
// demand unbounded work. The exported functions wrap the same derivations for callers with raw
// arguments.
constexpr u32 kMd5 = 0x80000001, kSha1 = 0x80000002, kSha256 = 0x80000003, kSha384 = 0x80000004,
              kSha512 = 0x80000005;
constexpr char kPbes2[] = "1.2.840.113549.1.5.13";
constexpr char kPbkdf2[] = "1.2.840.113549.1.5.12";

// PBKDF2 pseudo-random functions (RFC 8018 B.1).
struct PrfRow {
  const char* oid;
  u32 hash;
};
const PrfRow kPrfRows[] = {
    {"1.2.840.113549.2.6", kMd5},     {"1.2.840.113549.2.7", kSha1},
    {"1.2.840.113549.2.9", kSha256},  {"1.2.840.113549.2.10", kSha384},
    {"1.2.840.113549.2.11", kSha512},
};

// PBES1 (RFC 8018 6.1, A.3): PBKDF1 gives 16 bytes, the DES or RC2 key (RC2
// with 64 effective key bits) and the IV.
struct Pbes1Row {
  const char* oid;
  u32 hash;
  u32 symm;
};
const Pbes1Row kPbes1Rows[] = {
    {"1.2.840.113549.1.5.3", kMd5, KV_SYMM_DES},
    {"1.2.840.113549.1.5.6", kMd5, KV_SYMM_RC2_64},
    {"1.2.840.113549.1.5.10", kSha1, KV_SYMM_DES},
    {"1.2.840.113549.1.5.11", kSha1, KV_SYMM_RC2_64},
};

// PKCS#12 PBE identifiers (RFC 7292 appendix C) of the OID table.
constexpr char kPkcs12PbeArc[] = "1.2.840.113549.1.12.1.";

// The pointer refers to the static table and needs no release; null tells the caller that the OID
// is not a PBES1 scheme.
const Pbes1Row* FindPbes1(const std::string& oid) {
  for (const Pbes1Row& row : kPbes1Rows)
    if (oid == row.oid) return &row;
  return nullptr;
}

// Leaves *hash untouched when the OID is not in the table, so callers must check the result first.
u32 PrfHash(const BlkBerTreeTag* oid, u32* hash) {
  const std::string text = OidText(oid);
  for (const PrfRow& row : kPrfRows) {
    if (text != row.oid) continue;
    *hash = row.hash;
    return KV_OK;
  }
  return KV_ERR_FAILED;
}

// Password as BMPString (RFC 7292 B.1).
void ToBmp(const Password& pass, SecretBytes& bmp) {
  // No password at all adds nothing to the hash input, while the pair form adds the two terminator
  // octets. The two give different keys.
  if (pass.len == 0) {
    if (pass.emptyAsPair) bmp.data.assign(2, 0);
    return;
  }
  // The exact final size, two octets per character and two for the terminator, so the password is
  // not copied about by a growing buffer.
  bmp.data.reserve(2 * static_cast<size_t>(pass.len) + 2);
  for (u32 i = 0; i < pass.len; ++i) {
    bmp.data.push_back(0);
    // Each input byte becomes one character with a zero high byte: "ab" gives 00 61 00 62 00 00.
    // Multi-byte encodings are not decoded.
    bmp.data.push_back(pass.bytes[i]);
  }
  bmp.data.push_back(0);
  bmp.data.push_back(0);
}

// Rounds len up to a multiple of v, which must not be zero: with v = 64, 8 gives 64, 65 gives 128
// and 0 stays 0.
size_t RepeatedSize(size_t len, u32 v) { return v * ((len + v - 1) / v); }

// src repeated to the next multiple of v (empty stays empty).
void AppendRepeated(const Bytes& src, u32 v, Bytes& out) {
  const size_t n = RepeatedSize(src.size(), v);
  // For an empty src n is 0, so the remainder by its size is never taken.
  for (size_t i = 0; i < n; ++i) out.push_back(src[i % src.size()]);
}

// A = H^iterations(D || I).
u32 Pkcs12Round(u32 hash, const Bytes& d, const Bytes& i, u32 iterations, u8* a, u32 u) {
  void* ctx = nullptr;
  u32 rv = KvHashInit(&ctx, nullptr, hash);
  if (rv != KV_OK) return rv;
  rv = KvHashUpdate(ctx, d.data(), static_cast<u32>(d.size()));
  if (rv == KV_OK && !i.empty()) rv = KvHashUpdate(ctx, i.data(), static_cast<u32>(i.size()));
  if (rv == KV_OK) rv = KvHashFinal(ctx, a);
  KvHashRelease(ctx);
  // The first hash above counts as one iteration, so the loop adds iterations - 1 more, and a
  // count of 0 acts like 1. KvHashData returns the digest length, hence the comparison with u.
  for (u32 n = 1; rv == KV_OK && n < iterations; ++n)
    if (KvHashData(hash, a, u, a) != u) rv = KV_ERR_FAILED;
  return rv;
}

// Ij = (Ij + B + 1) mod 2^(8v) for each v-byte block of I (RFC 7292 B.2 step
// 6B); the carry out of the top byte is dropped.
void AddBlocks(Bytes& i, const u8* a, u32 u, u32 v) {
  for (size_t at = 0; at < i.size(); at += v) {
    // Starting the carry at 1 supplies the "+ 1" of the formula.
    u32 carry = 1;
    for (u32 k = v; k-- > 0;) {
      // B is the digest repeated to v octets, read through k % u without being built. Going from
      // the last octet up, FF + 01 + carry 1 is 0x101: 01 is stored and 1 carried on.
      carry += static_cast<u32>(i[at + k]) + a[k % u];
      i[at + k] = static_cast<u8>(carry);
      carry >>= 8;
    }
  }
}

// PBKDF2's F(P, S, c, i) XOR-ed into t (RFC 8018 5.2).
u32 Pbkdf2Block(u32 hash, const Password& pass, const u8* salt, u32 saltLen, u32 iterations,
                u32 index, u8* t, u32 hLen) {
  // The block index goes in as four octets, highest first, so block 1 is 00 00 00 01.
  const u8 counter[4] = {static_cast<u8>(index >> 24), static_cast<u8>(index >> 16),
                         static_cast<u8>(index >> 8), static_cast<u8>(index)};
  u8 u[KV_HASH_MAX_DIGEST];
  u32 uLen = sizeof u;
  void* hmac = nullptr;
  u32 rv = KvHmacInit(hash, nullptr, pass.bytes, pass.len, &hmac);
  if (rv != KV_OK) return rv;
  // The salt pointer may be null when its length is 0, and KvHmacUpdate refuses null data.
  if (saltLen) rv = KvHmacUpdate(hmac, salt, saltLen);
  if (rv == KV_OK) rv = KvHmacUpdate(hmac, counter, sizeof counter);
  if (rv == KV_OK) rv = KvHmacFinal(hmac, u, &uLen);
  KvHmacRelease(hmac);
  // The first PRF output starts the sum; the loop below XORs the others into it.
  if (rv == KV_OK) std::memcpy(t, u, hLen);
  for (u32 j = 1; rv == KV_OK && j < iterations; ++j) {
    uLen = sizeof u;
    // u is both message and output. That works because KvHmac finishes the MAC in a buffer of its
    // own before it writes to out.
    rv = KvHmac(hash, pass.bytes, pass.len, u, hLen, u, &uLen);
    for (u32 k = 0; rv == KV_OK && k < hLen; ++k) t[k] ^= u[k];
  }
  KvMemSafeClear(u, sizeof u);
  return rv;
}

u32 Pbkdf2(u32 hash, const Password& pass, const u8* salt, u32 saltLen, u32 iterations, u8* out,
           u32 outLen) {
  u32 hLen = 0;
  u32 rv = KvHashGetParam(hash, nullptr, nullptr, &hLen);
  if (rv != KV_OK) return rv;
  // Guards the fixed buffers t and u, into which whole digests are copied.
  if (hLen == 0 || hLen > KV_HASH_MAX_DIGEST) return KV_ERR_NOT_SUPPORTED;
  u8 t[KV_HASH_MAX_DIGEST];
  // Blocks count from 1. For 40 octets with a 32-octet hash, block 1 supplies 32 and block 2 the
  // remaining 8.
  for (u32 index = 1, done = 0; rv == KV_OK && done < outLen; ++index) {
    rv = Pbkdf2Block(hash, pass, salt, saltLen, iterations, index, t, hLen);
    const u32 take = outLen - done < hLen ? outLen - done : hLen;
    if (rv == KV_OK) std::memcpy(out + done, t, take);
    done += take;
  }
  KvMemSafeClear(t, sizeof t);
  return rv;
}

u32 Pbkdf1(u32 hash, const Password& pass, const u8* salt, u32 saltLen, u32 iterations, u8* out,
           u32 outLen) {
  u32 hLen = 0;
  u32 rv = KvHashGetParam(hash, nullptr, nullptr, &hLen);
  if (rv != KV_OK) return rv;
  // PBKDF1 yields at most one digest. The 16 octets that PBES1 asks for fit both MD5 (16) and
  // SHA-1 (20).
  if (outLen > hLen) return KV_ERR_BAD_LENGTH;  // RFC 8018 5.1: "derived key too long"
  SecretBytes in;
  // Reserving the joint size first keeps the insert of the salt from moving the password to a new
  // block and leaving a copy behind.
  in.data.reserve(static_cast<size_t>(pass.len) + saltLen);
  in.data.assign(pass.bytes, pass.bytes + pass.len);
  in.data.insert(in.data.end(), salt, salt + saltLen);
  u8 t[KV_HASH_MAX_DIGEST];
  // An empty password with an empty salt hashes nothing; the facade wants a buffer.
  const u8 none = 0;
  if (KvHashData(hash, in.data.empty() ? &none : in.data.data(), static_cast<u32>(in.data.size()),
                 t) != hLen)
    rv = KV_ERR_FAILED;
  // Like Pkcs12Round, the first hash is iteration one, and each further one hashes only the
  // previous digest.
  for (u32 n = 1; rv == KV_OK && n < iterations; ++n)
    if (KvHashData(hash, t, hLen, t) != hLen) rv = KV_ERR_FAILED;
  if (rv == KV_OK) std::memcpy(out, t, outLen);
  KvMemSafeClear(t, sizeof t);
  return rv;
}

// PBEParameter and pkcs-12PbeParams: SEQUENCE { salt OCTET STRING, INTEGER };
// the count is the element after the salt when that is an INTEGER, else the
// first INTEGER after it; none or a value below 1 gives 1.
u32 ReadSaltAndCount(const BlkBerTreeTag* params, const BlkBerTreeTag** salt, u32* iterations) {
  if (!params || params->tag != 0x30 || !params->children) return KV_ERR_FAILED;
  const BlkBerTreeTag* s = params->children;
  if (s->tag != 0x04 || !s->value || s->length == 0) return KV_ERR_FAILED;
  *salt = s;
  *iterations = 1;
  for (const BlkBerTreeTag* n = s->next; n; n = n->next) {
    if (n->tag != 0x02) continue;
    u32 count = 0;
    const u32 rv = ReadIterations(n, &count);
    if (rv != KV_OK) return rv;
    // A count of 0 keeps the default of 1. One that is negative or above the bound has already
    // returned an error.
    if (count >= 1) *iterations = count;
    break;
  }
  return KV_OK;
}

// Besides looking up the sizes, makes sure that both fit the KeyIv arrays, so later writes of a
// whole key or block stay inside them.
u32 CipherSizes(u32 symm, u32* block, u32* keyLen) {
  const u32 rv = KvSymmGetInfo(symm, block, keyLen);
  if (rv != KV_OK) return rv;
  if (*block > KV_PBE_MAX_KEY || *keyLen > KV_PBE_MAX_KEY) return KV_ERR_BUFFER_TOO_SMALL;
  return KV_OK;
}

u32 Pbes1KeyIv(const Pbes1Row& row, const BlkBerTreeTag* params, const Password& pass,
               KeyIv& out) {
  const BlkBerTreeTag* salt = nullptr;
  u32 iterations = 1;
  u32 rv = ReadSaltAndCount(params, &salt, &iterations);
  if (rv != KV_OK) return rv;
  u8 dk[16];
  rv = Pbkdf1(row.hash, pass, salt->value, salt->length, iterations, dk, sizeof dk);
  if (rv == KV_OK) {
    out.symmAlgId = row.symm;
    // Mode 1 is CBC, as DecryptAfter dispatches it.
    out.mode = 1;
    // The 16 derived octets are split in half: 0 to 7 are the key, 8 to 15 the IV.
    std::memcpy(out.key, dk, 8);
    std::memcpy(out.iv, dk + 8, 8);
    out.keyLen = out.ivLen = 8;
  }
  KvMemSafeClear(dk, sizeof dk);
  return rv;
}

// PBES2 encryptionScheme: cipher and mode from the OID table, IV from the
// OCTET STRING parameter (RFC 8018 B.2).
u32 ReadScheme(const BlkBerTreeTag* scheme, KeyIv& out, u32* keyLen) {
  if (!scheme || scheme->tag != 0x30 || !scheme->children) return KV_ERR_FAILED;
  // Writes cipher and mode straight into out, but hands the key length back separately; Pbes2KeyIv
  // sets out.keyLen only once the key exists.
  u32 rv = KvDerOid2PBEKvAlgId(scheme->children, nullptr, &out.symmAlgId, &out.mode);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* iv = scheme->children->next;
  if (!iv || iv->tag != 0x04) return KV_ERR_FAILED;
  u32 block = 0;
  rv = CipherSizes(out.symmAlgId, &block, keyLen);
  if (rv != KV_OK) return rv;
  // The IV length comes from the file, so it is checked against the array before the copy.
  if (iv->length > sizeof out.iv) return KV_ERR_FAILED;
  if (iv->length) std::memcpy(out.iv, iv->value, iv->length);
  out.ivLen = iv->length;
  return KV_OK;
}

}  // namespace

u32 ReadCount(const BlkBerTreeTag* node, u32 bound, u32* count) {
  // KvBerGetInteger reads the octets without their sign: 02 02 81 00 would
  // read as 33024. A count is never negative.
  if (node && node->tag == 0x02 && node->value && node->length && (node->value[0] & 0x80))
    return KV_ERR_NOT_SUPPORTED;
  const u32 rv = KvBerGetInteger(node, count);
  // Five or more octets read as 0xFFFFFFFF: beyond the bound as well.
  if (rv == 0xFFFFFFFFu || (rv == KV_OK && *count > bound)) return KV_ERR_NOT_SUPPORTED;
  return rv;
}

u32 ReadIterations(const BlkBerTreeTag* node, u32* count) {
  return ReadCount(node, KV_PBE_MAX_ITERATIONS, count);
}

std::string OidText(const BlkBerTreeTag* node) {
  // Text that does not fit, or a node that is no OID, gives an empty string, which matches none of
  // the OID constants.
  char text[256];
  if (KvDerOid2Str(node, text, sizeof text) != KV_OK) return {};
  return text;
}

bool ContentOctets(const BlkBerTreeTag* node, Bytes& out) {
  if (!node) return false;
  if (!node->constructed) {
    // Octets are appended to out, not put in its place. An empty primitive element still returns
    // true, so callers that need content must test for it.
    if (node->length && node->value) out.insert(out.end(), node->value, node->value + node->length);
    return true;
  }
  // The whole size first: the octets may be a plaintext key, and growing the
  // buffer piece by piece would leave copies in freed memory.
  size_t total = out.size();
  for (const BlkBerTreeTag* c = node->children; c; c = c->next) {
    // Only one level of pieces is accepted. This check runs before anything is appended, so a
    // refusal leaves out unchanged.
    if (c->constructed) return false;
    if (c->value) total += c->length;
  }
  out.reserve(total);
  for (const BlkBerTreeTag* c = node->children; c; c = c->next)
    if (c->length && c->value) out.insert(out.end(), c->value, c->value + c->length);
  return true;
}

// Keeps a pointer to the caller's text without copying it, so the text must outlive the Password.
Password FromText(const char* text) {
  Password p;
  if (text) {
    p.bytes = reinterpret_cast<const u8*>(text);
    p.len = static_cast<u32>(std::strlen(text));
  }
  return p;
}

// Fills out with successive digests of a diversifier block and the stretched salt and password.
// The id octet alone separates key, IV and MAC material made from the same inputs. If a later
// round fails, out keeps the octets already written and must be discarded.
u32 Pkcs12Kdf(const Password& pass, const u8* salt, u32 saltLen, u8 id, u32 iterations,
              u32 hashAlgId, u8* out, u32 outLen) {
  if ((!salt && saltLen) || (!out && outLen)) return KV_ERR_BAD_ARGUMENT;
  u32 v = 0, u = 0;
  const u32 rv = KvHashGetParam(hashAlgId, &v, nullptr, &u);
  if (rv != KV_OK) return rv;
  if (v == 0 || v > 128 || u == 0 || u > KV_HASH_MAX_DIGEST) return KV_ERR_NOT_SUPPORTED;
  SecretBytes bmp, input;
  ToBmp(pass, bmp);
  // Reserved at once: growing would leave copies of the password behind.
  input.data.reserve(RepeatedSize(saltLen, v) + RepeatedSize(bmp.data.size(), v));
  AppendRepeated(Bytes(salt, salt + saltLen), v, input.data);
  AppendRepeated(bmp.data, v, input.data);
  // The diversifier is one full hash block of the id octet, so it fills the first compression
  // step.
  const Bytes d(v, id);
  u8 a[KV_HASH_MAX_DIGEST];
  u32 result = KV_OK;
  // With SHA-1, u is 20: a 24-octet key takes 20 octets from the first round and 4 from the
  // second.
  for (u32 done = 0; done < outLen;) {
    result = Pkcs12Round(hashAlgId, d, input.data, iterations, a, u);
    if (result != KV_OK) break;
    const u32 take = outLen - done < u ? outLen - done : u;
    std::memcpy(out + done, a, take);
    done += take;
    // Changes the input between rounds, without which each round would give the same digest. After
    // the last one it is not needed.
    if (done < outLen) AddBlocks(input.data, a, u, v);
  }
  KvMemSafeClear(a, sizeof a);
  return result;
}

u32 Pkcs12PbeKeyIv(const BlkBerTreeTag* algId, const Password& pass, KeyIv& out) {
  if (!algId || !algId->children) return KV_ERR_FAILED;
  const std::string oid = OidText(algId->children);
  const BlkBerTreeTag* params = algId->children->next;
  // PBES1 derives with PBKDF1, not with the PKCS#12 derivation.
  if (const Pbes1Row* row = FindPbes1(oid)) return Pbes1KeyIv(*row, params, pass, out);
  // Compares only the arc, with its final dot and without the NUL, so any OID outside it is
  // refused here before the table is asked.
  if (oid.compare(0, sizeof kPkcs12PbeArc - 1, kPkcs12PbeArc) != 0) return KV_ERR_FAILED;
  u32 hash = 0;
  u32 rv = KvDerOid2PBEKvAlgId(algId->children, &hash, &out.symmAlgId, &out.mode);
  if (rv != KV_OK) return rv;
  u32 block = 0;
  rv = CipherSizes(out.symmAlgId, &block, &out.keyLen);
  if (rv != KV_OK) return rv;
  // The IV is derived to the cipher's block size rather than read from the file.
  out.ivLen = block;
  const BlkBerTreeTag* salt = nullptr;
  u32 iterations = 1;
  // One salt and one count serve both derivations below, which differ only in the id octet and the
  // length.
  rv = ReadSaltAndCount(params, &salt, &iterations);
  if (rv == KV_OK)
    rv = Pkcs12Kdf(pass, salt->value, salt->length, KV_P12_ID_KEY, iterations, hash, out.key,
                   out.keyLen);
  if (rv == KV_OK)
    rv = Pkcs12Kdf(pass, salt->value, salt->length, KV_P12_ID_IV, iterations, hash, out.iv,
                   out.ivLen);
  return rv;
}

u32 Pbes2KeyIv(const BlkBerTreeTag* algId, const Password& pass, KeyIv& out) {
  if (!algId || !algId->children) return KV_ERR_FAILED;
  if (OidText(algId->children) != kPbes2) return KV_ERR_NOT_SUPPORTED;
  // PBES2-params ::= SEQUENCE { keyDerivationFunc, encryptionScheme }
  const BlkBerTreeTag* params = algId->children->next;
  if (!params || params->tag != 0x30 || !params->children || !params->children->next)
    return KV_ERR_FAILED;
  const BlkBerTreeTag* kdf = params->children;
  if (kdf->tag != 0x30 || !kdf->children || OidText(kdf->children) != kPbkdf2) return KV_ERR_FAILED;
  u32 keyLen = 0;
  // Read before the derivation parameters, because the cipher's key length is needed to check a
  // declared one and to size the output.
  u32 rv = ReadScheme(params->children->next, out, &keyLen);
  if (rv != KV_OK) return rv;
  // PBKDF2-params ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER,
  //   keyLength INTEGER OPTIONAL, prf AlgorithmIdentifier }
  const BlkBerTreeTag* p = kdf->children->next;
  if (!p || p->tag != 0x30) return KV_ERR_FAILED;
  const BlkBerTreeTag* salt = p->children;
  if (!salt || salt->tag != 0x04 || salt->length == 0 || !salt->next) return KV_ERR_FAILED;
  u32 iterations = 0;
  rv = ReadIterations(salt->next, &iterations);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* prf = salt->next->next;
  if (prf && prf->tag == 0x02) {
    // A key-length field must name the cipher's own key length.
    u32 declared = 0;
    // The widest bound leaves only negative and oversized values to refuse here; the real test is
    // the comparison that follows, 32 for a cipher with a 32-octet key.
    rv = ReadCount(prf, 0xFFFFFFFFu, &declared);
    if (rv != KV_OK) return rv;
    if (declared != keyLen) return KV_ERR_FAILED;
    prf = prf->next;
  }
  // The PRF must be spelled out; no default hash is assumed.
  if (!prf || prf->tag != 0x30 || !prf->children) return KV_ERR_FAILED;
  u32 hash = 0;
  rv = PrfHash(prf->children, &hash);
  if (rv != KV_OK) return rv;
  // RFC 8018 5.2: as many PRF blocks as the cipher's key needs.
  rv = Pbkdf2(hash, pass, salt->value, salt->length, iterations, out.key, keyLen);
  if (rv == KV_OK) out.keyLen = keyLen;
  return rv;
}

u32 DecryptAfter(const BlkBerTreeTag* algId, const Password& pass, SecretBytes& plain) {
  KeyIv k;
  u32 rv = Pkcs12PbeKeyIv(algId, pass, k);
  if (rv != KV_OK) {
    // The first attempt may have filled in a cipher, a mode or part of a key before failing, and
    // none of that may reach the second.
    k.Clear();
    rv = Pbes2KeyIv(algId, pass, k);
    // When both schemes fail, the caller sees the PBES2 error and not that of the first attempt.
    if (rv != KV_OK) return rv;
  }
  // Leaves 0, ECB, and 1, CBC, the two that the call below can choose between.
  if (k.mode >= 2) return KV_ERR_NOT_SUPPORTED;
  Bytes cipher;
  if (!ContentOctets(algId->next, cipher) || cipher.empty()) return KV_ERR_FAILED;
  u32 block = 0, keyLen = 0;
  rv = KvSymmGetInfo(k.symmAlgId, &block, &keyLen);
  if (rv != KV_OK) return rv;
  // One block more than the ciphertext, as room for the decryption to work in.
  plain.data.assign(cipher.size() + block, 0);
  u32 outLen = static_cast<u32>(plain.data.size());
  const u32 inLen = static_cast<u32>(cipher.size());
  rv = k.mode == 1 ? KvSymmDecCbc(k.symmAlgId, k.key, k.iv, cipher.data(), inLen, plain.data.data(), &outLen)
                   : KvSymmDecEcb(k.symmAlgId, k.key, cipher.data(), inLen, plain.data.data(), &outLen);
  // Removes the padding in place and sets outLen to the length of the true content. Wrong padding
  // is often the first sign of a wrong password.
  if (rv == KV_OK)
    rv = KvPaddingRemove(plain.data.data(), outLen, KV_PAD_PKCS5, block, plain.data.data(), &outLen);
  if (rv != KV_OK) {
    plain.Wipe();
    return rv;
  }
  // Done before the resize, which only lowers the size: the padding and spare octets would stay in
  // the buffer, beyond what Wipe later clears.
  KvMemSafeClear(plain.data.data() + outLen, static_cast<u32>(plain.data.size() - outLen));
  plain.data.resize(outLen);
  return KV_OK;
}

}  // namespace kvpbe

namespace {

// Shared body of the two exported key and IV functions, which differ only in the derivation passed
// in. The result is built in a local KeyIv, wiped on return, and copied out at the end.
u32 KeyIvOut(u32 (*derive)(const BlkBerTreeTag*, const kvpbe::Password&, kvpbe::KeyIv&),
             const BlkBerTreeTag* algId, const char* pass, u32* symmAlgId, u32* mode, u8* key,
             u32* keyLen, u8* iv, u32* ivLen) {
  if (!symmAlgId || !mode || !keyLen || !ivLen) return KV_ERR_BAD_ARGUMENT;
  if (!algId || !algId->children || algId->children->tag != 0x06) return KV_ERR_FAILED;
  kvpbe::KeyIv k;
  u32 rv = derive(algId, kvpbe::FromText(pass), k);
  if (rv != KV_OK) return rv;
  // Both rooms are checked before anything is written: a failed call leaves
  // no key behind in the caller's buffer, and reports both lengths.
  if ((key && *keyLen < k.keyLen) || (iv && *ivLen < k.ivLen)) {
    *keyLen = k.keyLen;
    *ivLen = k.ivLen;
    // With a 24-octet key and an 8-octet IV, a key room of 16 ends here with the lengths set to 24
    // and 8. A null key or iv is not tested for room.
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  *symmAlgId = k.symmAlgId;
  *mode = k.mode;
  rv = KvGetReturnData(k.key, k.keyLen, key, keyLen);
  if (rv == KV_OK) rv = KvGetReturnData(k.iv, k.ivLen, iv, ivLen);
  return rv;
}

}  // namespace

extern "C" {

u32 kvcrypto_PKCS12_gen_key(const char* pass, s32 passLen, const u8* salt, u32 saltLen, u8 id,
                            u32 iterations, u32 hashAlgId, u8* out, u32 outLen) {
  kvpbe::Password p;
  if (pass) {
    p.bytes = reinterpret_cast<const u8*>(pass);
    // Both -1 and -2 ask for the length of the text; 0 and other negative values mean an empty
    // password.
    p.len = passLen == -1 || passLen == -2 ? static_cast<u32>(std::strlen(pass))
            : passLen > 0                  ? static_cast<u32>(passLen)
                                           : 0;
  }
  return kvpbe::Pkcs12Kdf(p, salt, saltLen, id, iterations, hashAlgId, out, outLen);
}

// The count is used as given, since the file bound applies only to counts read from a tree. outLen
// must not exceed the digest size.
u32 KvPbkdf1(u32 hashAlgId, const u8* pass, u32 passLen, const u8* salt, u32 saltLen,
             u32 iterations, u8* out, u32 outLen) {
  if ((!pass && passLen) || (!salt && saltLen) || !out) return KV_ERR_BAD_ARGUMENT;
  kvpbe::Password p;
  p.bytes = pass;
  p.len = passLen;
  return kvpbe::Pbkdf1(hashAlgId, p, salt, saltLen, iterations, out, outLen);
}

// Takes the password as raw octets with an explicit length, so it may contain zeros. Unlike
// KvPbkdf1, outLen may exceed one digest.
u32 KvPbkdf2(u32 hashAlgId, const u8* pass, u32 passLen, const u8* salt, u32 saltLen,
             u32 iterations, u8* out, u32 outLen) {
  if ((!pass && passLen) || (!salt && saltLen) || !out) return KV_ERR_BAD_ARGUMENT;
  kvpbe::Password p;
  p.bytes = pass;
  p.len = passLen;
  return kvpbe::Pbkdf2(hashAlgId, p, salt, saltLen, iterations, out, outLen);
}

// Also accepts the PBES1 identifiers, because Pkcs12PbeKeyIv looks for those first.
u32 KvPKCS12_PBE_keyivgen(const BlkBerTreeTag* algId, const char* pass, u32* symmAlgId, u32* mode,
                          u8* key, u32* keyLen, u8* iv, u32* ivLen) {
  return KeyIvOut(kvpbe::Pkcs12PbeKeyIv, algId, pass, symmAlgId, mode, key, keyLen, iv, ivLen);
}

u32 KvPKCS5_v2_PBE_keyivgen(const BlkBerTreeTag* algId, const char* pass, u32* symmAlgId,
                            u32* mode, u8* key, u32* keyLen, u8* iv, u32* ivLen) {
  return KeyIvOut(kvpbe::Pbes2KeyIv, algId, pass, symmAlgId, mode, key, keyLen, iv, ivLen);
}

}  // extern "C"
