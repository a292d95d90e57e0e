// The block-cipher core: whole blocks to the family's run, one pending
// partial block between updates, the held-back last block of a padded
// decryption, padding on the host, and the chaining value carried in the
// job so that any split of the data gives the bytes of the single-part call.
#include <cstring>
#include <memory>
#include <new>

#include "KvCore.h"
#include "P11Symm.h"

namespace {

constexpr CK_ULONG kRunMax = 0xFFFFFFFFul;

// A heap buffer of the call, wiped before it goes.
class Scratch {
 public:
  explicit Scratch(CK_ULONG size) : size_(size), data_(new (std::nothrow) u8[size ? size : 1]) {}
  ~Scratch() {
    if (data_) KvMemSafeClear(data_.get(), static_cast<u32>(size_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  u8* get() const { return data_.get(); }
  bool ok() const { return data_ != nullptr; }

 private:
  CK_ULONG size_;
  std::unique_ptr<u8[]> data_;
};

CK_RV Run(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, const P11CipherJob* job, u8* out,
          CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, u8 encrypt) {
  if (job->run == nullptr) return CKR_FUNCTION_FAILED;
  return job->run(slotId, pSession, job->mode, job->key, job->keyLen, job->iv, job->ivLen, out,
                  pulOut, in, ulIn, encrypt);
}

// The output rule for a required length: a null output learns it, a short
// one learns it with CKR_BUFFER_TOO_SMALL; true when the call goes on.
bool Room(u8* out, CK_ULONG* pulOut, CK_ULONG need, CK_RV* rv) {
  if (out == nullptr || *pulOut < need) {
    *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *pulOut = need;
    return false;
  }
  return true;
}

// count bytes from offset at of the pending bytes followed by the input.
void Joined(const P11CipherJob* job, const u8* in, CK_ULONG at, CK_ULONG count, u8* dst) {
  const CK_ULONG p = job->pendingLen;
  CK_ULONG done = 0;
  if (at < p) {
    done = p - at < count ? p - at : count;
    std::memcpy(dst, job->pending + at, done);
  }
  if (count > done) std::memcpy(dst + done, in + (at + done - p), count - done);
}

// After a successful step: the rest (taken before the run) becomes the
// pending bytes, and in CBC the last cipher block (given) the chaining value.
void Carry(P11CipherJob* job, const u8* rest, CK_ULONG restLen, const u8* lastBlock) {
  std::memcpy(job->pending, rest, restLen);
  job->pendingLen = restLen;
  if (job->mode == P11_SYMM_CBC) {
    std::memcpy(job->iv, lastBlock, job->blockSize);
    job->ivLen = job->blockSize;
  }
}

// Appends the input to the pending bytes (total stays within a block).
void Keep(P11CipherJob* job, const u8* in, CK_ULONG ulIn, CK_ULONG* pulOut) {
  if (ulIn > 0) std::memcpy(job->pending + job->pendingLen, in, ulIn);
  job->pendingLen += ulIn;
  *pulOut = 0;
}

// Removes the pad of a decrypted buffer of produced bytes into out.
CK_RV Unpadded(const P11CipherJob* job, const u8* buf, CK_ULONG produced, u8* out,
               CK_ULONG* pulOut) {
  const u64 b = job->blockSize;
  if (produced < b) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  u64 pad = 0;
  const CK_RV rv = P11UnpadBlock(b, buf + produced - b, &pad);
  if (rv != CKR_OK) return rv;
  *pulOut = produced - pad;
  if (*pulOut > 0) std::memcpy(out, buf, *pulOut);
  return CKR_OK;
}

bool BadJob(const P11CipherJob* job, CK_ULONG ulIn) {
  return job == nullptr || job->blockSize == 0 || job->blockSize > P11_SYMM_JOB_BYTES / 4 ||
         job->pendingLen > job->blockSize || ulIn > kRunMax - P11_SYMM_JOB_BYTES;
}

// The start of both finals: true when padding is on and the final goes on;
// else the answer in *rv (pending bytes left without padding are refused,
// none give an empty output).
bool PaddedFinal(const P11CipherJob* job, CK_ULONG* pulOut, CK_RV* rv) {
  *rv = CKR_ARGUMENTS_BAD;
  if (pulOut == nullptr || BadJob(job, 0)) return false;
  *rv = CKR_OK;
  if (job->pad) return true;
  if (job->pendingLen > 0) *rv = CKR_DATA_LEN_RANGE;
  else *pulOut = 0;
  return false;
}

// One update over the first size bytes of pending||input (whole blocks):
// the output rule for size, the rest kept when size is 0, else the run and
// the carry of the rest and, in CBC, of the last cipher block (the output
// when encrypting, the input when decrypting).
CK_RV Step(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job, u8* out,
           CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, CK_ULONG size, u8 encrypt) {
  CK_RV rv = CKR_OK;
  if (!Room(out, pulOut, size, &rv)) return rv;
  if (size == 0) {
    Keep(job, in, ulIn, pulOut);
    return CKR_OK;
  }
  Scratch buf(size);
  if (!buf.ok()) return CKR_HOST_MEMORY;
  Joined(job, in, 0, size, buf.get());
  // The rest is read before the run: the caller's output may be its input.
  u8 rest[P11_SYMM_JOB_BYTES];
  const CK_ULONG restLen = ulIn + job->pendingLen - size;
  Joined(job, in, size, restLen, rest);
  rv = Run(slotId, pSession, job, out, pulOut, buf.get(), size, encrypt);
  if (rv == CKR_OK && *pulOut != size) rv = CKR_FUNCTION_FAILED;
  if (rv == CKR_OK) {
    const u8* cipher = encrypt ? out : buf.get();
    Carry(job, rest, restLen, cipher + size - job->blockSize);
  }
  KvMemSafeClear(rest, sizeof rest);
  return rv;
}

}  // namespace

CK_RV P11PadBlock(u64 blockSize, const u8* data, CK_ULONG len, u8* out, CK_ULONG* pulOut) {
  if (blockSize == 0 || blockSize > 255 || pulOut == nullptr || (data == nullptr && len > 0))
    return CKR_ARGUMENTS_BAD;
  const CK_ULONG pad = blockSize - len % blockSize;
  const CK_ULONG total = len + pad;
  CK_RV rv = CKR_OK;
  if (!Room(out, pulOut, total, &rv)) return rv;
  if (len > 0) std::memmove(out, data, len);
  std::memset(out + len, static_cast<int>(pad), pad);
  *pulOut = total;
  return CKR_OK;
}

CK_RV P11UnpadBlock(u64 blockSize, const u8* block, u64* pPad) {
  if (blockSize == 0 || blockSize > 255 || block == nullptr || pPad == nullptr)
    return CKR_ARGUMENTS_BAD;
  const u32 b = static_cast<u32>(blockSize);
  const u32 pad = block[b - 1];
  // bad is 0 only for 1 <= pad <= b with every pad byte equal to pad; no
  // branch depends on the bytes.
  u32 bad = ((pad - 1) >> 31) | ((b - pad) >> 31);
  for (u32 i = 0; i < b; ++i) {
    const u32 inPad = 0u - ((b - 1 - i - pad) >> 31);  // all ones when i >= b - pad
    bad |= inPad & (block[i] ^ pad);
  }
  if (bad != 0) return CKR_ENCRYPTED_DATA_INVALID;
  *pPad = pad;
  return CKR_OK;
}

CK_RV P11CipherEncryptOnce(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                           u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  if (pulOut == nullptr || (in == nullptr && ulIn > 0) || BadJob(job, ulIn)) return CKR_ARGUMENTS_BAD;
  const u64 b = job->blockSize;
  CK_RV rv = CKR_OK;
  if (job->pad) {
    if (job->mode != P11_SYMM_CBC) return CKR_MECHANISM_INVALID;
    const CK_ULONG size = (ulIn / b + 1) * b;
    if (!Room(out, pulOut, size, &rv)) return rv;
    Scratch buf(size);
    if (!buf.ok()) return CKR_HOST_MEMORY;
    CK_ULONG padded = size;
    rv = P11PadBlock(b, in, ulIn, buf.get(), &padded);
    if (rv != CKR_OK) return rv;
    return Run(slotId, pSession, job, out, pulOut, buf.get(), padded, 1);
  }
  if (ulIn % b != 0) return CKR_DATA_LEN_RANGE;
  if (!Room(out, pulOut, ulIn, &rv)) return rv;
  return Run(slotId, pSession, job, out, pulOut, in, ulIn, 1);
}

CK_RV P11CipherEncryptUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                             u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  if (pulOut == nullptr || (in == nullptr && ulIn > 0) || BadJob(job, ulIn)) return CKR_ARGUMENTS_BAD;
  const CK_ULONG total = ulIn + job->pendingLen;
  return Step(slotId, pSession, job, out, pulOut, in, ulIn, total - total % job->blockSize, 1);
}

CK_RV P11CipherEncryptFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                            u8* out, CK_ULONG* pulOut, const u8*, CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!PaddedFinal(job, pulOut, &rv)) return rv;
  const u64 b = job->blockSize;
  if (!Room(out, pulOut, b, &rv)) return rv;
  u8 block[P11_SYMM_JOB_BYTES];
  CK_ULONG n = sizeof block;
  rv = P11PadBlock(b, job->pending, job->pendingLen, block, &n);
  if (rv == CKR_OK) rv = Run(slotId, pSession, job, out, pulOut, block, n, 1);
  KvMemSafeClear(block, sizeof block);
  return rv;
}

CK_RV P11CipherDecryptOnce(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                           u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  if (pulOut == nullptr || (in == nullptr && ulIn > 0) || BadJob(job, ulIn)) return CKR_ARGUMENTS_BAD;
  if (ulIn % job->blockSize != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (job->pad && job->mode != P11_SYMM_CBC) return CKR_MECHANISM_INVALID;
  CK_RV rv = CKR_OK;
  if (!Room(out, pulOut, ulIn, &rv)) return rv;
  if (!job->pad) return Run(slotId, pSession, job, out, pulOut, in, ulIn, 0);
  Scratch buf(ulIn);
  if (!buf.ok()) return CKR_HOST_MEMORY;
  CK_ULONG produced = ulIn;
  rv = Run(slotId, pSession, job, buf.get(), &produced, in, ulIn, 0);
  if (rv != CKR_OK) return rv;
  return Unpadded(job, buf.get(), produced, out, pulOut);
}

CK_RV P11CipherDecryptUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                             u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  if (pulOut == nullptr || (in == nullptr && ulIn > 0) || BadJob(job, ulIn)) return CKR_ARGUMENTS_BAD;
  const u64 b = job->blockSize;
  const CK_ULONG total = ulIn + job->pendingLen;
  CK_ULONG size = total - total % b;
  if (job->pad) {
    // The last whole block stays behind for the final, which takes the pad.
    if (total <= b) size = 0;
    else if (total % b == 0) size -= b;
  }
  return Step(slotId, pSession, job, out, pulOut, in, ulIn, size, 0);
}

CK_RV P11CipherDecryptFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* job,
                            u8* out, CK_ULONG* pulOut, const u8*, CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!PaddedFinal(job, pulOut, &rv)) return rv;
  const u64 b = job->blockSize;
  if (job->pendingLen != b) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (!Room(out, pulOut, b, &rv)) return rv;
  u8 block[P11_SYMM_JOB_BYTES];
  CK_ULONG produced = b;
  rv = Run(slotId, pSession, job, block, &produced, job->pending, b, 0);
  if (rv == CKR_OK) rv = Unpadded(job, block, produced, out, pulOut);
  KvMemSafeClear(block, sizeof block);
  return rv;
}
