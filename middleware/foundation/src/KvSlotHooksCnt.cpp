// Container housekeeping of the slot hooks: a full container table refuses a
// new container (other builds' bodies make room in it), and one holder per certificate identity
// after a certificate is written. Certificates are told apart by issuer and
// subject, never by their bytes.
#include <cstring>
#include <memory>
#include <vector>

#include "KvCert.h"
#include "KvDevTypes.h"
#include "KvSafeStr.h"
#include "KvSlotHooks.h"
#include "KvSlotHooksToken.h"

using namespace kvslothooks;

namespace {

constexpr u32 kErrCntNotFound = 0xE0603104u;
constexpr u32 kErrNoMatchingCert = 0xE060310Au;
constexpr u32 kNoLimit = 0xFFFFFFFFu;
constexpr u32 kErrStorageFull = 0xE0603108u;  // no room for another container
constexpr size_t kCntNameField = 65;         // name field of the container information

u32 ReadU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool ParseCert(const u8* cert, u32 len, BlkCertInfoTag* info) {
  std::memset(info, 0, sizeof *info);
  info->mode = 0;
  return cert && len && KvCertParse(cert, len, nullptr, 0, info) == KV_OK;
}

bool SameName(const u8* a, u32 aLen, const u8* b, u32 bLen, CertCompare compare) {
  return a && b && compare(a, aLen, b, bLen) == 0;
}

u32 StoredCertLength(const TokenHold& token, u32 slotId, u32 appIndex, u32 containerId,
                     u32 keySpec) {
  u32 len = 0;
  if (token.Call<decltype(CosCntReadCert)>(kCosCntReadCert, slotId, appIndex, containerId,
                                           keySpec, static_cast<u8*>(nullptr), &len) != KV_OK) {
    return 0;
  }
  return len;
}

// The application of a handle on its taken token, with its container list.
struct AppContainers {
  explicit AppContainers(u32 handle)
      : slot(SlotOf(handle)), app(AppOf(handle)), container(ContainerOf(handle)), token(slot) {}
  u32 List() {
    count = kCntListCapacity;
    const u32 rv = SlotListContainers(token, slot, app, ids, &count);
    if (rv != KV_OK) count = 0;
    return rv;
  }
  bool IsOwn(u32 id) const { return (id & 0xFFFF) == container; }
  u32 Delete(u32 id, u32 option) const {
    return token.Call<decltype(CosCntDelete)>(kCosCntDelete, slot, app, id, option);
  }

  const u32 slot;
  const u32 app;
  const u32 container;
  TokenHold token;
  u32 ids[kCntListCapacity];
  u32 count = 0;
};

enum class Keep { kKeyless, kNone, kHandle };

// Deletes the containers of the application that the rule does not keep:
// kKeyless keeps those holding a key, kNone keeps nothing, kHandle keeps the
// container of the handle.
u32 DropContainers(u32 slotHandle, Keep keep) {
  AppContainers a(slotHandle);
  if (a.token.Result() != KV_OK) return a.token.Result();
  u32 rv = a.List();
  for (u32 i = 0; rv == KV_OK && i < a.count; ++i) {
    if (keep == Keep::kHandle && a.IsOwn(a.ids[i])) continue;
    if (keep == Keep::kKeyless) {
      u32 spec2 = 0;
      u32 spec1 = 0;
      rv = SlotCntKeyWords(a.token, a.slot, a.app, a.ids[i], &spec2, &spec1);
      if (rv != KV_OK) break;
      if ((spec2 & kCntKeyHeld) || (spec1 & kCntKeyHeld)) continue;
    }
    rv = a.Delete(a.ids[i], kCntDeleteWhole);
  }
  return rv;
}

// Whether the application of the handle already holds as many containers as
// the token information allows (a limit of all ones is none).
u32 TableFull(AppContainers& a, bool* full) {
  *full = false;
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  u32 rv = a.token.Call<decltype(CosGetTokenInfo)>(kCosGetTokenInfo, a.slot, &info);
  if (rv != KV_OK) return rv;
  if (info.u4MaxContainers == kNoLimit) return KV_OK;
  rv = a.List();
  if (rv != KV_OK) return rv;
  *full = a.count != 0 && a.count >= info.u4MaxContainers;
  return KV_OK;
}

// Whether one of the listed containers has the name (its information comes
// from the driver's mirror, without a command).
u32 Listed(const AppContainers& a, const char* name, bool* listed) {
  *listed = false;
  for (u32 i = 0; i < a.count; ++i) {
    u8 record[kCntInfoSize] = {};
    const u32 rv = a.token.Call<decltype(CosCntGetInfo)>(kCosCntGetInfo, a.slot, a.app, a.ids[i],
                                                         static_cast<void*>(record));
    if (rv != KV_OK) return rv;
    if (std::strncmp(reinterpret_cast<const char*>(record), name, kCntNameField) == 0) {
      *listed = true;
      return KV_OK;
    }
  }
  return KV_OK;
}

// Before a container is created: on a full table a new name is refused with
// the storage-full result. Nothing is deleted to make room: the containers
// there belong to callers that hold their handles, and a handle of a deleted
// container would name the next container created.
u32 RefuseWhenFull(u32 slotHandle, const char* name) {
  AppContainers a(slotHandle);
  if (a.token.Result() != KV_OK) return a.token.Result();
  bool full = false;
  u32 rv = TableFull(a, &full);
  if (rv != KV_OK || !full) return rv;
  bool listed = false;
  rv = Listed(a, name, &listed);
  if (rv != KV_OK) return rv;
  return listed ? KV_OK : kErrStorageFull;
}

// Makes room when the token's container table is full: the containers
// without a key go.
u32 MakeRoom(u32 slotHandle) {
  bool full = false;
  {
    AppContainers a(slotHandle);
    if (a.token.Result() != KV_OK) return a.token.Result();
    const u32 rv = TableFull(a, &full);
    if (rv != KV_OK) return rv;
  }
  return full ? DropContainers(slotHandle, Keep::kKeyless) : KV_OK;
}

// The result of a certificate policy that ended with rv: its failure is the
// write's only while the policy removed nothing. What it removed (another
// container's copy of the certificate, a container left with nothing)
// cannot come back, and a write answered as failed is taken back by its
// caller: the certificate's identity would then be in no container at all.
// The write stays made, and the copies that the policy did not reach stay
// as a token without the policy keeps them.
u32 PolicyResult(u32 rv, bool removed) { return removed ? KV_OK : rv; }

// Whether a removal that ended with rv may have removed: it did, or a cut
// (a reset, a lost answer) took its answer after it may have run.
bool MayHaveRemoved(u32 rv) { return rv == KV_OK || KV_DEV_EXCHANGE_CUT(rv); }

// After a certificate was written into the container of the handle: the
// certificates of the same identity in the other containers go, and a
// container left with nothing stored goes as a whole.
u32 DropDuplicateCerts(u32 containerHandle, const u8* cert, u32 certLen, CertCompare compare) {
  AppContainers a(containerHandle);
  if (a.token.Result() != KV_OK) return a.token.Result();
  bool removed = false;
  const auto remove = [&](u32 id, u32 option) {
    const u32 rv = a.Delete(id, option);
    removed = removed || MayHaveRemoved(rv);
    return rv;
  };
  u32 rv = a.List();
  for (u32 i = 0; rv == KV_OK && i < a.count; ++i) {
    const u32 id = a.ids[i];
    if (a.IsOwn(id)) continue;
    if (SlotCntCertMatches(a.token, a.slot, a.app, id, 2, cert, certLen, compare)) {
      rv = remove(id, kCntDeleteCertSpec2);
      if (rv != KV_OK) break;
    }
    if (SlotCntCertMatches(a.token, a.slot, a.app, id, 1, cert, certLen, compare)) {
      rv = remove(id, kCntDeleteCertSpec1);
      if (rv != KV_OK) break;
    }
    u32 spec2 = 0;
    u32 spec1 = 0;
    rv = SlotCntKeyWords(a.token, a.slot, a.app, id, &spec2, &spec1);
    if (rv == KV_OK && spec2 == 0 && spec1 == 0) rv = remove(id, kCntDeleteWhole);
  }
  return PolicyResult(rv, removed);
}

}  // namespace

u32 kvslothooks::SlotListContainers(const TokenHold& token, u32 slotId, u32 appIndex, u32* ids,
                                    u32* pCount) {
  u32 count = *pCount;
  const u32 rv = token.Call<decltype(CosCntList)>(kCosCntList, slotId, appIndex, ids, &count);
  if (rv != KV_OK) return rv;
  // A driver that reports more than the list holds is not trusted further.
  if (count > *pCount) return kErrBadArgument;
  *pCount = count;
  return KV_OK;
}

u32 kvslothooks::SlotCntKeyWords(const TokenHold& token, u32 slotId, u32 appIndex,
                                 u32 containerId, u32* pSpec2, u32* pSpec1) {
  u8 record[kCntInfoSize] = {};
  const u32 rv = token.Call<decltype(CosCntGetInfo)>(kCosCntGetInfo, slotId, appIndex,
                                                     containerId, static_cast<void*>(record));
  if (rv != KV_OK) return rv;
  *pSpec2 = ReadU32(record + kCntKeyWordSpec2);
  *pSpec1 = ReadU32(record + kCntKeyWordSpec1);
  return KV_OK;
}

bool kvslothooks::SlotCntCertMatches(const TokenHold& token, u32 slotId, u32 appIndex,
                                     u32 containerId, u32 keySpec, const u8* cert, u32 certLen,
                                     CertCompare compare) {
  u32 len = StoredCertLength(token, slotId, appIndex, containerId, keySpec);
  if (len == 0) return false;
  std::vector<u8> stored(len);
  if (token.Call<decltype(CosCntReadCert)>(kCosCntReadCert, slotId, appIndex, containerId, keySpec,
                                           stored.data(), &len) != KV_OK ||
      len > stored.size()) {
    return false;
  }
  auto storedInfo = std::make_unique<BlkCertInfoTag>();
  auto givenInfo = std::make_unique<BlkCertInfoTag>();
  if (!ParseCert(stored.data(), len, storedInfo.get()) ||
      !ParseCert(cert, certLen, givenInfo.get())) {
    return false;
  }
  return SameName(storedInfo->pIssuer, storedInfo->u4IssuerLen, givenInfo->pIssuer,
                  givenInfo->u4IssuerLen, compare) &&
         SameName(storedInfo->pSubject, static_cast<u32>(storedInfo->i4SubjectLen),
                  givenInfo->pSubject, static_cast<u32>(givenInfo->i4SubjectLen), compare);
}

extern "C" {

u32 SlotHookCntCreate(u32 slotHandle, const char* containerName) {
  if (!containerName) return kErrBadArgument;
  return RefuseWhenFull(slotHandle, containerName);
}

u32 SlotHookCntWriteCert(u32 containerHandle, u32, const u8* cert, u32 certLen) {
  return DropDuplicateCerts(containerHandle, cert, certLen, KvMemCmp);
}

u32 SlotHookCntCreateReplace(u32 slotHandle, const char* containerName) {
  if (!containerName) return kErrBadArgument;
  {
    AppContainers a(slotHandle);
    if (a.token.Result() != KV_OK) return a.token.Result();
    u32 id = 0;
    u32 rv = a.token.Call<decltype(CosCntFind)>(kCosCntFind, a.slot, a.app, containerName, &id);
    if (rv == KV_OK) {
      rv = a.Delete(id, kCntDeleteWhole);
    } else if (rv == kErrCntNotFound) {
      rv = KV_OK;
    }
    if (rv != KV_OK) return rv;
  }
  return MakeRoom(slotHandle);
}

u32 SlotHookCntCreateDropKeyless(u32 slotHandle, const char*) {
  return DropContainers(slotHandle, Keep::kKeyless);
}

u32 SlotHookCntCreateDropAll(u32 slotHandle, const char*) {
  return DropContainers(slotHandle, Keep::kNone);
}

u32 SlotHookCntCreateDropOthers(u32 slotHandle, const char*) {
  return DropContainers(slotHandle, Keep::kHandle);
}

u32 SlotHookCntWriteCertICase(u32 containerHandle, u32, const u8* cert, u32 certLen) {
  return DropDuplicateCerts(containerHandle, cert, certLen, KvMemICmp);
}

u32 SlotHookCntWriteCertExclusive(u32 containerHandle, u32, const u8* cert, u32 certLen) {
  AppContainers a(containerHandle);
  if (a.token.Result() != KV_OK) return a.token.Result();
  u32 rv = a.List();
  if (rv != KV_OK) return rv;
  struct Match {
    u32 id;
    u32 keySpec;
  };
  std::vector<Match> matches;
  bool othersHoldCerts = false;
  for (u32 i = 0; i < a.count; ++i) {
    if (a.IsOwn(a.ids[i])) continue;
    for (u32 keySpec = 2; keySpec >= 1; --keySpec) {
      if (StoredCertLength(a.token, a.slot, a.app, a.ids[i], keySpec) == 0) continue;
      othersHoldCerts = true;
      if (SlotCntCertMatches(a.token, a.slot, a.app, a.ids[i], keySpec, cert, certLen, KvMemCmp)) {
        matches.push_back({a.ids[i], keySpec});
      }
    }
  }
  if (othersHoldCerts && matches.empty()) return kErrNoMatchingCert;
  for (size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    rv = a.Delete(m.id, m.keySpec == 2 ? kCntDeleteCertSpec2 : kCntDeleteCertSpec1);
    if (rv != KV_OK) return PolicyResult(rv, i > 0 || MayHaveRemoved(rv));
  }
  return KV_OK;
}

}  // extern "C"
