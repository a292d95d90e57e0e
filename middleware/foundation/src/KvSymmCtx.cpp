// Streaming symmetric cipher context over the symmetric facade. Every update
// and final step works on copies and commits the buffer and the chaining
// value only once the cipher has succeeded.
#include "KvSymmCtx.h"

#include <cstring>
#include <new>
#include <vector>

#include "KvCore.h"
#include "KvPadding.h"

namespace {

// A working copy that may hold plaintext or key-dependent data; wiped when it
// goes.
class Scratch {
 public:
  // Sizes above 32 bits are refused because size() and the wipe in the destructor carry the length
  // as u32. A failed allocation comes back as false, so std::bad_alloc does not escape through the
  // extern "C" functions.
  bool Allocate(u64 size) {
    if (size > 0xFFFFFFFFu) return false;
    try {
      bytes_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  ~Scratch() {
    if (!bytes_.empty()) KvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size()));
  }
  u8* data() { return bytes_.data(); }
  u32 size() const { return static_cast<u32>(bytes_.size()); }

 private:
  std::vector<u8> bytes_;
};

// What the update consumes: run bytes through the cipher, rem bytes kept.
struct Split {
  u32 run;
  u32 rem;
};

// Divides the buffered bytes plus the new input into whole blocks and a remainder. With 16-byte
// blocks, 5 buffered and 30 new bytes make 35, so run is 32 and rem is 3. The sum is taken in 64
// bits so that a total beyond u32 is refused instead of wrapping.
bool SplitTotal(const KvSymmCtx* ctx, u32 inLen, Split* split) {
  const u64 total = static_cast<u64>(ctx->buffered) + inLen;
  if (total > 0xFFFFFFFFu) return false;
  split->rem = static_cast<u32>(total % ctx->blockSize);
  split->run = static_cast<u32>(total) - split->rem;
  return true;
}

// Used only where the buffered bytes and the input together fit in one block, so the copy stays
// within the block being collected.
void Append(KvSymmCtx* ctx, const u8* in, u32 inLen) {
  std::memcpy(ctx->buffer + ctx->buffered, in, inLen);
  ctx->buffered += inLen;
}

// Runs the buffered bytes and the first run - buffered bytes of in through
// the cipher; on success the last rem bytes of in become the buffer and, in
// CBC mode, the last ciphertext block the chaining value.
u32 RunBlocks(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen, const u8* in, u32 inLen,
              const Split& split) {
  // Needs run to be at least buffered, which both callers ensure: run is at least one block and
  // the buffer holds no more than one. The subtraction below therefore cannot wrap, and the rem
  // bytes kept at the end all come from in.
  Scratch work;
  if (!work.Allocate(split.run)) return KV_ERR_NO_MEMORY;
  std::memcpy(work.data(), ctx->buffer, ctx->buffered);
  std::memcpy(work.data() + ctx->buffered, in, split.run - ctx->buffered);
  const u32 rv = ctx->cipher(ctx, out, pOutLen, work.data(), split.run, encrypt);
  if (rv != KV_OK) return rv;
  if (ctx->mode == KV_SYMM_CTX_CBC) {
    // The chaining value is the last ciphertext block: the output when encrypting, the input when
    // decrypting. That input is read from the working copy, where buffered and new bytes lie
    // together.
    const u8* lastCipherBlock = (encrypt ? out : work.data()) + split.run - ctx->blockSize;
    std::memcpy(ctx->iv, lastCipherBlock, ctx->blockSize);
  }
  // Reached only after the cipher has succeeded, so a failed update leaves the buffer, its count
  // and the chaining value as they were and can be repeated.
  KvMemSafeClear(ctx->buffer, sizeof ctx->buffer);
  std::memcpy(ctx->buffer, in + inLen - split.rem, split.rem);
  ctx->buffered = split.rem;
  return KV_OK;
}

// Decryption with padding: the last whole block always stays buffered.
u32 UpdateDecryptPadded(KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  Split split{};
  if (!SplitTotal(ctx, inLen, &split)) return KV_ERR_BAD_ARGUMENT;
  // One block or less may be the padded end of the message, so nothing is decrypted yet. A null
  // out only asks for the length and must not consume input; the caller has to pass an output
  // pointer even when 0 bytes will come out.
  if (split.run + split.rem <= ctx->blockSize) {
    *pOutLen = 0;
    if (out) Append(ctx, in, inLen);
    return KV_OK;
  }
  // The total ends on a block boundary, so the final block is held back for KvSymmCtxFinalDec,
  // which strips its padding. With 16-byte blocks, 16 buffered and 16 new bytes first give run 32
  // and rem 0, then run 16 and rem 16: the old block is decrypted and the new one waits.
  if (split.rem == 0) {
    split.run -= ctx->blockSize;
    split.rem = ctx->blockSize;
  }
  if (!out) {
    *pOutLen = split.run;
    return KV_OK;
  }
  // The facade checks the capacity and writes the length back.
  return RunBlocks(ctx, 0, out, pOutLen, in, inLen, split);
}

// Removes PKCS#7 padding leniently: only the count in the last byte is
// checked, and a count of 0 leaves the whole block as data.
u32 Unpad(u32 blockSize, const u8* plain, u32 len, u32* dataLen) {
  const u32 n = plain[len - 1];
  // A count above len would make the subtraction below wrap. For a 16-byte block ending in 5, the
  // data length is 11.
  if (n > blockSize || n > len) return KV_ERR_BAD_LENGTH;
  *dataLen = len - n;
  return KV_OK;
}

// Output-buffer rule for a result of `needed` bytes.
bool LengthAnswered(u8* out, u32* pOutLen, u32 needed, u32* rv) {
  // False means that the caller goes on and produces the result. Otherwise the call is finished,
  // with the needed size in *pOutLen. Callers ask this before they change the context, so the same
  // input can be passed again with a larger buffer.
  if (out && *pOutLen >= needed) return false;
  *rv = out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
  *pOutLen = needed;
  return true;
}

u32 OperationDecryptPadded(const KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  u32 rv = KV_OK;
  // The data length is known only after decryption, so room for the full ciphertext length is
  // demanded although the result may be shorter.
  if (LengthAnswered(out, pOutLen, inLen, &rv)) return rv;
  // Decrypts into a wiped copy, so that out receives just the data bytes and never the padding.
  Scratch plain;
  if (!plain.Allocate(inLen)) return KV_ERR_NO_MEMORY;
  u32 plainLen = plain.size();
  rv = ctx->cipher(ctx, plain.data(), &plainLen, in, inLen, 0);
  if (rv != KV_OK) return rv;
  u32 dataLen = 0;
  rv = Unpad(ctx->blockSize, plain.data(), plainLen, &dataLen);
  if (rv != KV_OK) return rv;
  std::memcpy(out, plain.data(), dataLen);
  *pOutLen = dataLen;
  return KV_OK;
}

u32 OperationEncryptPadded(const KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  // Padding always adds at least one byte, so a full last block gains another: with 16-byte
  // blocks, 20 bytes become 32 and 16 bytes also become 32.
  const u64 total = (static_cast<u64>(inLen) / ctx->blockSize + 1) * ctx->blockSize;
  if (total > 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;
  u32 rv = KV_OK;
  if (LengthAnswered(out, pOutLen, static_cast<u32>(total), &rv)) return rv;
  Scratch padded;
  if (!padded.Allocate(total)) return KV_ERR_NO_MEMORY;
  u32 paddedLen = padded.size();
  rv = KvSymmCtxPad(ctx->blockSize, in, inLen, padded.data(), &paddedLen);
  if (rv != KV_OK) return rv;
  return ctx->cipher(ctx, out, pOutLen, padded.data(), paddedLen, 1);
}

}  // namespace

extern "C" {

// The cipher step that KvSymmCtxInit stores in the context. It reads the chaining value but does
// not advance it; RunBlocks does that after success.
u32 KvSymmCtxCipher(const KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 encrypt) {
  if (!ctx) return KV_ERR_BAD_ARGUMENT;
  if (ctx->mode == KV_SYMM_CTX_ECB)
    return encrypt ? KvSymmEncEcb(ctx->algorithm, ctx->key, in, inLen, out, pOutLen)
                   : KvSymmDecEcb(ctx->algorithm, ctx->key, in, inLen, out, pOutLen);
  if (ctx->mode == KV_SYMM_CTX_CBC)
    return encrypt ? KvSymmEncCbc(ctx->algorithm, ctx->key, ctx->iv, in, inLen, out, pOutLen)
                   : KvSymmDecCbc(ctx->algorithm, ctx->key, ctx->iv, in, inLen, out, pOutLen);
  return KV_ERR_BAD_ARGUMENT;
}

u32 KvSymmCtxInit(u32 callerValue, SymmAlgId algorithm, u32 blockSize, const u8* key, u32 keyLen,
                  const u8* iv, u32 ivLen, u32 mode, u32 padding, KvSymmCtx** ctx) {
  if (algorithm == KV_SYMM_RC4) return KV_ERR_NOT_SUPPORTED;
  u32 algBlockSize = 0, algKeySize = 0;
  const u32 rv = KvSymmGetInfo(algorithm, &algBlockSize, &algKeySize);
  if (rv != KV_OK) return rv;
  // The caller's block size must equal the algorithm's own. The upper bound matters because the
  // final steps build their block in arrays of KV_SYMM_CTX_MAX bytes.
  if (!key || !ctx || blockSize != algBlockSize || blockSize == 0 || blockSize > KV_SYMM_CTX_MAX)
    return KV_ERR_BAD_ARGUMENT;
  if (keyLen != algKeySize || keyLen > KV_SYMM_CTX_MAX || (iv && ivLen > KV_SYMM_CTX_MAX) ||
      mode > KV_SYMM_CTX_CBC)
    return KV_ERR_BAD_ARGUMENT;
  void* record = nullptr;
  if (KvMemAlloc(&record, nullptr, sizeof(KvSymmCtx)) != KV_OK || !record) return KV_ERR_NO_MEMORY;
  // Value initialisation starts the context with an empty buffer, and it also settles the chaining
  // value where no iv is given or ivLen is shorter than the block.
  auto* c = new (record) KvSymmCtx{};
  c->callerValue = callerValue;
  c->cipher = KvSymmCtxCipher;
  c->algorithm = algorithm;
  c->blockSize = blockSize;
  c->mode = mode;
  c->padding = padding ? 1 : 0;
  std::memcpy(c->key, key, keyLen);
  if (iv) std::memcpy(c->iv, iv, ivLen);
  *ctx = c;
  return KV_OK;
}

u32 KvSymmCtxUpdate(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  if (!ctx || !pOutLen || !in || inLen == 0) return KV_ERR_BAD_ARGUMENT;
  if (!encrypt && ctx->padding) return UpdateDecryptPadded(ctx, out, pOutLen, in, inLen);
  Split split{};
  if (!SplitTotal(ctx, inLen, &split)) return KV_ERR_BAD_ARGUMENT;
  u32 rv = KV_OK;
  if (LengthAnswered(out, pOutLen, split.run, &rv)) return rv;
  // Less than a block has been collected: with 16-byte blocks, 5 buffered and 7 new bytes leave 12
  // waiting and no output.
  if (split.run == 0) {
    Append(ctx, in, inLen);
    *pOutLen = 0;
    return KV_OK;
  }
  return RunBlocks(ctx, encrypt ? 1 : 0, out, pOutLen, in, inLen, split);
}

u32 KvSymmCtxFinalEnc(KvSymmCtx* ctx, u8* out, u32* pOutLen) {
  if (!ctx || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  if (!ctx->padding) {
    // Without padding the message must end on a block boundary, so leftover bytes are an error and
    // success yields no output.
    if (ctx->buffered) return KV_ERR_BAD_LENGTH;
    *pOutLen = 0;
    return KV_OK;
  }
  u32 rv = KV_OK;
  if (LengthAnswered(out, pOutLen, ctx->blockSize, &rv)) return rv;
  u8 block[KV_SYMM_CTX_MAX];
  u32 blockLen = sizeof block;
  // With 16-byte blocks, 5 buffered bytes get 11 bytes of padding, and an empty buffer becomes a
  // block of padding alone.
  rv = KvSymmCtxPad(ctx->blockSize, ctx->buffer, ctx->buffered, block, &blockLen);
  if (rv == KV_OK) rv = ctx->cipher(ctx, out, pOutLen, block, blockLen, 1);
  KvMemSafeClear(block, sizeof block);
  return rv;
}

u32 KvSymmCtxFinalDec(KvSymmCtx* ctx, u8* out, u32* pOutLen) {
  if (!ctx || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  if (!ctx->padding) {
    if (ctx->buffered) return KV_ERR_BAD_LENGTH;
    *pOutLen = 0;
    return KV_OK;
  }
  // UpdateDecryptPadded holds back exactly one block when the ciphertext is a whole number of
  // blocks. Any other count means that the input was empty or cut short.
  if (ctx->buffered != ctx->blockSize) return KV_ERR_BAD_LENGTH;
  u32 rv = KV_OK;
  if (LengthAnswered(out, pOutLen, ctx->blockSize, &rv)) return rv;
  u8 plain[KV_SYMM_CTX_MAX];
  u32 plainLen = sizeof plain;
  rv = ctx->cipher(ctx, plain, &plainLen, ctx->buffer, ctx->blockSize, 0);
  u32 dataLen = 0;
  if (rv == KV_OK) rv = Unpad(ctx->blockSize, plain, plainLen, &dataLen);
  if (rv == KV_OK) {
    std::memcpy(out, plain, dataLen);
    *pOutLen = dataLen;
  }
  // Wiped on failure too, since the block may already hold decrypted data.
  KvMemSafeClear(plain, sizeof plain);
  return rv;
}

u32 KvSymmCtxFinal(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen) {
  return encrypt ? KvSymmCtxFinalEnc(ctx, out, pOutLen) : KvSymmCtxFinalDec(ctx, out, pOutLen);
}

// Handles a whole message in one call. It starts from the context's current chaining value, but
// neither uses nor changes the buffered bytes and does not advance that value.
u32 KvSymmCtxOperation(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen, const u8* in,
                       u32 inLen) {
  if (!ctx || !pOutLen || !in || inLen == 0) return KV_ERR_BAD_ARGUMENT;
  if (encrypt && ctx->padding) return OperationEncryptPadded(ctx, out, pOutLen, in, inLen);
  // Comes after the padded encryption, the one case that accepts a partial last block.
  if (inLen % ctx->blockSize != 0) return KV_ERR_BAD_LENGTH;
  if (!encrypt && ctx->padding) return OperationDecryptPadded(ctx, out, pOutLen, in, inLen);
  u32 rv = KV_OK;
  if (LengthAnswered(out, pOutLen, inLen, &rv)) return rv;
  return ctx->cipher(ctx, out, pOutLen, in, inLen, encrypt ? 1 : 0);
}

u32 KvSymmCtxRelease(KvSymmCtx* ctx) {
  if (!ctx) return KV_OK;
  // The record holds the key, the chaining value and buffered data, so it is wiped before the
  // memory is given back. The caller's own pointer is not cleared and must not be used again.
  KvMemSafeClear(ctx, sizeof *ctx);
  void* record = ctx;
  KvMemFree(&record);
  return KV_OK;
}

u32 KvSymmCtxPad(u32 blockSize, const u8* in, u32 inLen, u8* out, u32* pOutLen) {
  // *pOutLen is read as the capacity of out and then receives the padded length, so it must be set
  // before the call.
  if (!pOutLen || blockSize == 0) return KV_ERR_BAD_ARGUMENT;
  return KvPaddingEx(in, inLen, KV_PAD_PKCS5, blockSize, out, *pOutLen, pOutLen);
}

}  // extern "C"
