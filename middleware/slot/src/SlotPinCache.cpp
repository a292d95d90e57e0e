// The PIN cache's key and cipher. The key of a slot is SHA-1 of a secret of
// the user and the slot id: the secret is 16 bytes drawn from the OS the
// first time a PIN is cached and kept in an owner-only file of the user's
// private object folder, so every process of the user derives the same key
// while nothing in the library, the shared token state or another user's
// reach gives it away. A secret that cannot be had (missing for a reader,
// planted by someone else, a link, the wrong mode or size) means nothing can
// be cached or read back. Secrets, keys and plain blocks are wiped after
// each use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvFd.h"
#include "KvHash.h"
#include "KvIpc.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "SlotCos.h"
#include "SlotPinCacheInternal.h"
#include "kvRand.h"

using kv::Fd;
using kvslot::CosCall;

namespace {

constexpr u32 kPadScheme = 5;
constexpr u32 kCipherBlock = 8;
constexpr u32 kBlockMax = 128;
constexpr u32 kPinBlockSize = 64;

// The secret from an open file: a regular file of the caller that nobody
// else may read or write, of exactly the secret's size.
bool ReadSecret(int fd, u8* secret) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != SLOT_PIN_CACHE_SECRET_SIZE)
    return false;
  return pread(fd, secret, SLOT_PIN_CACHE_SECRET_SIZE, 0) ==
         static_cast<ssize_t>(SLOT_PIN_CACHE_SECRET_SIZE);
}

int OpenSecret(int dirFd) {
  return openat(dirFd, SLOT_PIN_CACHE_SECRET_NAME, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// A fresh secret, written whole to a file of a unique name and linked to the
// secret's name only then, so no process ever reads it half written. Another
// process that linked first wins: its secret is read instead.
bool MakeSecret(int dirFd, u8* secret) {
  u8 tag[4];
  if (kvcrypto_RAND_priv_bytes(secret, SLOT_PIN_CACHE_SECRET_SIZE) != 1 ||
      kvcrypto_RAND_bytes(tag, sizeof tag) != 1)
    return false;
  char temp[64];
  std::snprintf(temp, sizeof temp, "%s.%d.%02x%02x%02x%02x", SLOT_PIN_CACHE_SECRET_NAME,
                static_cast<int>(getpid()), tag[0], tag[1], tag[2], tag[3]);
  bool linked = false;
  int linkError = 0;
  {
    const Fd fd(openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    linked = fchmod(fd.get(), 0600) == 0 &&
             write(fd.get(), secret, SLOT_PIN_CACHE_SECRET_SIZE) ==
                 static_cast<ssize_t>(SLOT_PIN_CACHE_SECRET_SIZE) &&
             linkat(dirFd, temp, dirFd, SLOT_PIN_CACHE_SECRET_NAME, 0) == 0;
    if (!linked) linkError = errno;
  }
  unlinkat(dirFd, temp, 0);
  if (linked) return true;
  if (linkError != EEXIST) return false;
  const Fd fd(OpenSecret(dirFd));
  return fd.get() >= 0 && ReadSecret(fd.get(), secret);
}

// The user's secret; make: draw and keep one when the user has none.
bool LoadSecret(bool make, u8* secret) {
  const Fd dir(KvObjectUserDirFd());
  if (dir.get() < 0) return false;
  bool ok = false;
  {
    const Fd fd(OpenSecret(dir.get()));
    if (fd.get() >= 0)
      ok = ReadSecret(fd.get(), secret);
    else if (errno == ENOENT && make)
      ok = MakeSecret(dir.get(), secret);
  }
  if (!ok) KvMemSafeClear(secret, SLOT_PIN_CACHE_SECRET_SIZE);
  return ok;
}

u32 DeriveKey(u32 slotId, bool make, u8* key) {
  kv::Wiped<u8[SLOT_PIN_CACHE_SECRET_SIZE + 4]> input;
  if (!LoadSecret(make, input.value)) return SLOT_ERR_NOT_CACHED;
  for (u32 i = 0; i < 4; ++i)
    input.value[SLOT_PIN_CACHE_SECRET_SIZE + i] = static_cast<u8>(slotId >> (8 * i));
  if (KvHashData(KV_HASH_SHA1, input.value, sizeof input.value, key) !=
      SLOT_PIN_CACHE_KEY_SIZE) {
    KvMemSafeClear(key, SLOT_PIN_CACHE_KEY_SIZE);
    return KV_ERR_FAILED;
  }
  return KV_OK;
}

}  // namespace

extern "C" {

u32 SlotPinCacheKey(u32 slotId, u8* key, u32* pLen) {
  if (!key || !pLen) return KV_ERR_SLOT_BAD_ARGUMENT;
  if (*pLen < SLOT_PIN_CACHE_KEY_SIZE) {
    *pLen = SLOT_PIN_CACHE_KEY_SIZE;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  const u32 rv = DeriveKey(slotId, true, key);
  if (rv == KV_OK) *pLen = SLOT_PIN_CACHE_KEY_SIZE;
  return rv;
}

u32 SlotPinCacheEncrypt(u32 slotId, const u8* block, u32 len, u8* out, u32* pOutLen) {
  if ((!block && len != 0) || !pOutLen || len > kBlockMax) return KV_ERR_SLOT_BAD_ARGUMENT;
  kv::Wiped<u8[kBlockMax + kCipherBlock]> padded;
  u32 paddedLen = 0;
  u32 rv = KvPaddingEx(block ? block : padded.value, len, kPadScheme, kCipherBlock, padded.value,
                       sizeof padded.value, &paddedLen);
  if (rv != KV_OK) return rv;
  // A size query needs no key.
  if (!out) return KvGetReturnData(padded.value, paddedLen, nullptr, pOutLen);
  kv::Wiped<u8[SLOT_PIN_CACHE_KEY_SIZE]> key;
  rv = DeriveKey(slotId, true, key.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[kBlockMax + kCipherBlock]> cipher;
  u32 cipherLen = sizeof cipher.value;
  rv = KvSymmEncEcb(KV_SYMM_3DES_2KEY, key.value, padded.value, paddedLen, cipher.value,
                    &cipherLen);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(cipher.value, cipherLen, out, pOutLen);
}

u32 SlotPinCacheDecrypt(u32 slotId, const u8* block, u32 blockLen, u8* out, u32* pOutLen) {
  if ((!block && blockLen != 0) || !pOutLen) return KV_ERR_SLOT_BAD_ARGUMENT;
  if (blockLen == 0 || blockLen > kBlockMax || blockLen % kCipherBlock != 0)
    return SLOT_ERR_NOT_CACHED;
  kv::Wiped<u8[SLOT_PIN_CACHE_KEY_SIZE]> key;
  u32 rv = DeriveKey(slotId, false, key.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[kBlockMax]> padded;
  u32 paddedLen = sizeof padded.value;
  rv = KvSymmDecEcb(KV_SYMM_3DES_2KEY, key.value, block, blockLen, padded.value, &paddedLen);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[kBlockMax]> plain;
  u32 plainLen = 0;
  rv = KvPaddingRemoveEx(padded.value, paddedLen, kPadScheme, kCipherBlock, plain.value,
                         sizeof plain.value, &plainLen);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(plain.value, plainLen, out, pOutLen);
}

u32 SlotPinCacheStore(BlkTokenObjTag* pToken, u32 slotHandle, u32 pinType, const u8* pin,
                      u32 pinLen) {
  if (!pToken || (pinType != 1 && pinType != 6 && pinType != 17) || (!pin && pinLen != 0))
    return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  u32 rv = kvslot::LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  const u32 slotId = pToken->u4SlotId;
  const u32 appIndex = (slotHandle >> 8) & 0xFF;
  u32 type = pinType;
  kv::Wiped<u8[kPinBlockSize]> block;
  u32 blockLen = sizeof block.value;
  rv = CosCall<PFN_CosPinToBlock>(pToken->stCosFunList, COS_FUN_INDEX_CosPinToBlock, slotId,
                                  &type, pin, pinLen, block.value, &blockLen);
  if (rv != KV_OK) return rv;
  if (blockLen > sizeof block.value) return KV_ERR_SLOT_BAD_ARGUMENT;
  kv::Wiped<u8[SLOT_PIN_CACHE_RECORD_SIZE]> record;
  u32 cipherLen = SLOT_PIN_CACHE_CIPHER_MAX;
  rv = SlotPinCacheEncrypt(slotId, block.value, blockLen, record.value + 4, &cipherLen);
  if (rv != KV_OK) return rv;
  std::memcpy(record.value, &cipherLen, 4);
  const u32 deadline = SlotDeadlineSet(profile->u4PinCacheLifetime);
  std::memcpy(record.value + SLOT_PIN_CACHE_DEADLINE_AT, &deadline, 4);
  return CosCall<PFN_CosPinCacheSet>(pToken->stCosFunList, COS_FUN_INDEX_CosPinCacheSet, slotId,
                                     appIndex, type, static_cast<const u8*>(record.value));
}

}  // extern "C"
