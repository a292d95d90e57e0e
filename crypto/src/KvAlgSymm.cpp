// The symmetric facade: one table of algorithms searched by identifier, the
// dispatcher behind ECB and CBC, the 4-byte command MAC and RC4.
#include <cstring>
#include <memory>

#include "KvAlgSymm.h"
#include "KvBlockCipher.h"
#include "KvCore.h"

// Slots for the two ciphers supplied from outside: KvSymmSetExternImpl fills them and RunExternal
// reads them on each call. While operation is null, a call that passes the dispatcher's argument
// checks ends in KV_ERR_NOT_SUPPORTED.
BlkSymmExtImplTag gs_blkSsf33ExtImpl = {0, 0, nullptr};
BlkSymmExtImplTag gs_blkSm1ExtImpl = {0, 0, nullptr};

namespace {

// Borrowed view of one dispatcher call: it owns nothing and must not outlive the caller's buffers.
// The ECB entry points leave iv null.
struct Call {
  SymmAlgId id;
  u32 cbc;
  u32 decrypt;
  const u8* key;
  const u8* iv;
  const u8* in;
  u32 inLen;
  u8* out;
  u32* pOutLen;
};

// Every failure of the cipher becomes KV_ERR_FAILED, as in RunAes and RunSm4; RunRc2, RunRc4 and
// RunExternal hand their own codes through.
u32 RunDes(const Call& c) {
  return DesEncDec(c.id, c.cbc, c.decrypt, c.key, c.iv, c.in, c.inLen, c.out, c.pOutLen) == KV_OK
             ? KV_OK
             : KV_ERR_FAILED;
}

u32 RunAes(const Call& c) {
  return AesEncDec(c.id, c.cbc, c.decrypt, c.key, c.iv, c.in, c.inLen, c.out, c.pOutLen) == KV_OK
             ? KV_OK
             : KV_ERR_FAILED;
}

u32 RunSm4(const Call& c) {
  return SM4EncDec(c.cbc, c.decrypt, c.key, c.iv, c.in, c.inLen, c.out, c.pOutLen) == KV_OK
             ? KV_OK
             : KV_ERR_FAILED;
}

// The RC2 mode functions take no output length, so _KvSymmEncDec sets *pOutLen afterwards. keySize
// comes from the table row and is what tells the 16, 8 and 5 byte variants apart.
u32 RunRc2(const Call& c, u32 keySize) {
  u8 schedule[KV_RC2_SCHEDULE_BYTES] = {};
  u32 rv = KvRC2SetKey(c.key, keySize, schedule);
  if (rv == KV_OK) {
    if (c.cbc)
      rv = c.decrypt ? KvRC2DecCbc(schedule, c.in, c.inLen, c.iv, c.out)
                     : KvRC2EncCbc(schedule, c.in, c.inLen, c.iv, c.out);
    else
      rv = c.decrypt ? KvRC2DecEcb(schedule, c.in, c.inLen, c.out)
                     : KvRC2EncEcb(schedule, c.in, c.inLen, c.out);
  }
  // The schedule is derived from the key, so it is wiped on the failure path as well.
  KvMemSafeClear(schedule, sizeof schedule);
  return rv;
}

// RC4 is its own inverse; the stream is rebuilt from a 16-byte key on every
// call, so an IV has no meaning and is refused.
u32 RunRc4(const Call& c) {
  if (c.iv) return KV_ERR_RC4_IV;
  // KvRc4Crypt works in place, so the input has to stand in c.out before the loop, and *c.pOutLen
  // then says how many bytes to process.
  const u32 rv = KvGetReturnData(c.in, c.inLen, c.out, c.pOutLen);
  if (rv != KV_OK) return rv;
  BlkRc4StateTag state;
  KvRc4Setup(&state, c.key, 16);
  // KvRc4Crypt takes a signed length; longer data goes through in pieces so
  // that no byte is left unencrypted; counting the bytes left (not those
  // done) keeps the loop from wrapping past 3 GiB.
  constexpr u32 kPiece = 0x40000000u;
  u8* next = c.out;
  // For example, 0x60000000 bytes go through as 0x40000000 and then 0x20000000. The state carries
  // x, y and the permutation across pieces, so the split does not change the keystream.
  for (u32 left = *c.pOutLen; left > 0;) {
    const u32 n = left < kPiece ? left : kPiece;
    KvRc4Crypt(&state, next, static_cast<s32>(n));
    next += n;
    left -= n;
  }
  KvMemSafeClear(&state, sizeof state);
  return KV_OK;
}

u32 RunExternal(const Call& c, const BlkSymmExtImplTag& impl) {
  if (!impl.operation) return KV_ERR_NOT_SUPPORTED;
  // CBC has to be announced in the flags at registration; ECB needs no flag.
  if (c.cbc && !(impl.flags & KV_SYMM_EXT_CBC)) return KV_ERR_NOT_SUPPORTED;
  // The third argument is 1 for encryption, the inverse of Call::decrypt.
  return impl.operation(c.id, c.cbc, c.decrypt ? 0 : 1, c.key, c.iv, c.in, c.inLen, c.out,
                        c.pOutLen);
}

enum class Family { kDes, kAes, kSm4, kRc2, kRc4, kSsf33, kSm1, kReserved };

// Both sizes are in bytes. A blockSize of 1 lets every length pass the dispatcher's
// multiple-of-block check.
struct AlgRow {
  SymmAlgId id;
  u32 blockSize;
  u32 keySize;
  Family family;
};

constexpr AlgRow kAlgorithms[] = {
    {KV_SYMM_DES, 8, 8, Family::kDes},         {KV_SYMM_3DES_2KEY, 8, 16, Family::kDes},
    {KV_SYMM_3DES_3KEY, 8, 24, Family::kDes},  {KV_SYMM_AES128, 16, 16, Family::kAes},
    {KV_SYMM_AES192, 16, 24, Family::kAes},    {KV_SYMM_AES256, 16, 32, Family::kAes},
    {KV_SYMM_SSF33, 16, 16, Family::kSsf33},   {KV_SYMM_SM1, 16, 16, Family::kSm1},
    {KV_SYMM_SM4, 16, 16, Family::kSm4},       {KV_SYMM_RC4, 1, 16, Family::kRc4},
    {KV_SYMM_RESERVED, 1, 5, Family::kReserved}, {KV_SYMM_RC2_128, 8, 16, Family::kRc2},
    {KV_SYMM_RC2_64, 8, 8, Family::kRc2},      {KV_SYMM_RC2_40, 8, 5, Family::kRc2},
};

// The result points into the constant table, so it stays valid and is never freed; null means an
// unknown identifier.
const AlgRow* FindAlgorithm(SymmAlgId id) {
  for (const AlgRow& row : kAlgorithms)
    if (row.id == id) return &row;
  return nullptr;
}

u32 RunFamily(const AlgRow& row, const Call& c) {
  switch (row.family) {
    case Family::kDes: return RunDes(c);
    case Family::kAes: return RunAes(c);
    case Family::kSm4: return RunSm4(c);
    case Family::kRc2: return RunRc2(c, row.keySize);
    case Family::kRc4: return RunRc4(c);
    case Family::kSsf33: return RunExternal(c, gs_blkSsf33ExtImpl);
    case Family::kSm1: return RunExternal(c, gs_blkSm1ExtImpl);
    // A reserved row is found by lookups and reports its sizes, but running it falls through to
    // KV_ERR_BAD_ARGUMENT.
    case Family::kReserved: break;
  }
  return KV_ERR_BAD_ARGUMENT;
}

// The dispatcher; the checks run in this order and write nothing on failure.
u32 _KvSymmEncDec(SymmAlgId id, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in,
                  u32 inLen, u8* out, u32* pOutLen) {
  const AlgRow* row = FindAlgorithm(id);
  if (!row) return KV_ERR_BAD_ARGUMENT;
  if (!key || !in || inLen == 0 || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  // No padding is added here: 20 bytes under a 16-byte block leave 4 over and are refused.
  if (inLen % row->blockSize != 0) return KV_ERR_BAD_LENGTH;
  // The query is answered only after the key, input and length checks, so a caller asking for the
  // size must already pass valid ones.
  if (!out) {
    *pOutLen = inLen;  // size query: the output is as long as the input
    return KV_OK;
  }
  if (*pOutLen < inLen) {
    *pOutLen = inLen;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  const Call call{id, cbc, decrypt, key, iv, in, inLen, out, pOutLen};
  const u32 rv = RunFamily(*row, call);
  // Covers runners that do not set the length themselves, such as RunRc2.
  if (rv == KV_OK) *pOutLen = inLen;
  return rv;
}

// Deleter of the MAC scratch buffer. It carries the size because the buffer must be wiped before
// it is freed, and unique_ptr does not call it for a null pointer.
struct FreeScratch {
  u32 size;
  void operator()(void* p) const {
    KvMemSafeClear(p, size);
    KvMemFree(&p);
  }
};

}  // namespace

extern "C" {

// Either output may be null. An unknown identifier sets the requested sizes to 0 besides returning
// the error.
u32 _CheckAlgId(SymmAlgId id, u32* pBlockSize, u32* pKeySize) {
  const AlgRow* row = FindAlgorithm(id);
  if (pBlockSize) *pBlockSize = row ? row->blockSize : 0;
  if (pKeySize) *pKeySize = row ? row->keySize : 0;
  return row ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

u32 KvSymmGetInfo(SymmAlgId id, u32* pBlockSize, u32* pKeySize) {
  return _CheckAlgId(id, pBlockSize, pKeySize);
}

u32 KvSymmEncEcb(SymmAlgId id, const u8* key, const u8* in, u32 inLen, u8* out, u32* pOutLen) {
  return _KvSymmEncDec(id, 0, 0, key, nullptr, in, inLen, out, pOutLen);
}

u32 KvSymmDecEcb(SymmAlgId id, const u8* key, const u8* in, u32 inLen, u8* out, u32* pOutLen) {
  return _KvSymmEncDec(id, 0, 1, key, nullptr, in, inLen, out, pOutLen);
}

u32 KvSymmEncCbc(SymmAlgId id, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out,
                 u32* pOutLen) {
  return _KvSymmEncDec(id, 1, 0, key, iv, in, inLen, out, pOutLen);
}

u32 KvSymmDecCbc(SymmAlgId id, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out,
                 u32* pOutLen) {
  return _KvSymmEncDec(id, 1, 1, key, iv, in, inLen, out, pOutLen);
}

// Replaces the whole slot, so a second registration overrides the first and a null operation
// withdraws the cipher. Only SSF33 and SM1 have a slot.
u32 KvSymmSetExternImpl(SymmAlgId id, u32 flags, KvSymmExtOperation operation) {
  BlkSymmExtImplTag* impl = id == KV_SYMM_SSF33 ? &gs_blkSsf33ExtImpl
                            : id == KV_SYMM_SM1 ? &gs_blkSm1ExtImpl
                                                : nullptr;
  if (!impl) return KV_ERR_BAD_ARGUMENT;
  impl->id = id;
  impl->flags = flags;
  impl->operation = operation;
  return KV_OK;
}

// CBC-MAC cut to its first 4 bytes. With 3DES and 20 bytes of data, whole is 16 and rem is 4: two
// blocks are chained, bytes 8 to 15 of their ciphertext become chain, the 4 tail bytes are XORed
// into chain[0..3] and 0x80 into chain[4], and the result is encrypted once more under the full
// key.
u32 KvSymmMac(SymmAlgId id, const u8* key, const u8* iv, const u8* data, u32 dataLen, u8* out,
              u32* pOutLen) {
  const AlgRow* row = FindAlgorithm(id);
  if (!row) return KV_ERR_BAD_ARGUMENT;
  if (!key || !iv || !data || !out || !pOutLen || dataLen == 0) return KV_ERR_BAD_ARGUMENT;
  if (*pOutLen < 4) {
    *pOutLen = 4;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  const u32 block = row->blockSize;
  const u32 rem = dataLen % block;
  const u32 whole = dataLen - rem;
  // The body's ciphertext goes to scratch; only its last block is kept.
  void* raw = nullptr;
  // From here on each return path relies on scratch to wipe and release the buffer.
  if (KvMemAlloc(&raw, nullptr, whole) != KV_OK) return KV_ERR_NO_MEMORY;
  const std::unique_ptr<void, FreeScratch> scratch(raw, FreeScratch{whole});
  u8* body = static_cast<u8*>(raw);

  // ISO/IEC 9797-1 MAC algorithm 3 for 3DES: the body under single DES with K1.
  const SymmAlgId bodyId = (id == KV_SYMM_3DES_2KEY || id == KV_SYMM_3DES_3KEY) ? KV_SYMM_DES : id;
  u8 chain[16];
  std::memcpy(chain, iv, block);
  // Data shorter than one block skips this step, and the IV itself is then the chaining value.
  if (whole > 0) {
    u32 len = whole;
    const u32 rv = KvSymmEncCbc(bodyId, key, chain, data, whole, body, &len);
    if (rv != KV_OK) return rv;
    std::memcpy(chain, body + whole - block, block);
  }
  // ISO/IEC 9797-1 padding method 2: the tail, 0x80, zeros (a whole padding
  // block when the data fills whole blocks).
  for (u32 i = 0; i < rem; ++i) chain[i] ^= data[whole + i];
  // rem is at most block - 1, so the marker always fits in the block. The padding zeros need no
  // step, since XOR with zero changes nothing.
  chain[rem] ^= 0x80;
  u8 mac[16];
  u32 macLen = sizeof mac;
  // ECB on the already XORed block equals one more CBC step. For 3DES this is the only step that
  // uses the whole key.
  const u32 rv = KvSymmEncEcb(id, key, chain, block, mac, &macLen);
  KvMemSafeClear(chain, sizeof chain);
  if (rv == KV_OK) {
    *pOutLen = 4;
    std::memcpy(out, mac, 4);
  }
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

// RC4 as published: key schedule, then S[(S[x] + S[y]) mod 256] per byte.
void KvRc4Setup(BlkRc4StateTag* state, const u8* key, u32 keyLen) {
  // An invalid argument leaves the state untouched, and no error is reported.
  if (!state || !key || keyLen == 0) return;
  state->x = 0;
  state->y = 0;
  for (u32 i = 0; i < 256; ++i) state->s[i] = i;
  u32 j = 0;
  // k walks the key cyclically: a 16-byte key is run through 16 times over the 256 swaps.
  for (u32 i = 0, k = 0; i < 256; ++i) {
    j = (j + state->s[i] + key[k]) & 0xff;
    const u32 t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
    if (++k == keyLen) k = 0;
  }
}

void KvRc4Crypt(BlkRc4StateTag* state, u8* data, s32 len) {
  if (!state || !data || len <= 0) return;
  u32 x = state->x, y = state->y;
  u32* s = state->s;
  for (s32 i = 0; i < len; ++i) {
    x = (x + 1) & 0xff;
    y = (y + s[x]) & 0xff;
    const u32 t = s[x];
    s[x] = s[y];
    s[y] = t;
    data[i] ^= static_cast<u8>(s[(s[x] + s[y]) & 0xff]);
  }
  // Storing the indices lets the next call continue the keystream where this one stopped.
  state->x = x;
  state->y = y;
}

}  // extern "C"
