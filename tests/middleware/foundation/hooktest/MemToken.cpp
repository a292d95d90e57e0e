// Memory token: container operations.
#include "MemToken.h"

#include <algorithm>
#include <cstring>

#include "CosFunListTestSeam.h"
#include "KvCore.h"

namespace hooktest {

// The handlers below share this one token. It is made on first use and never deleted, so a
// container call during program exit still finds it.
MemToken& Mem() {
  static MemToken* token = new MemToken;
  return *token;
}

}  // namespace hooktest

namespace {

using hooktest::Mem;
using hooktest::MemContainer;

constexpr u32 kNotFound = 0xE0603104u;
constexpr u32 kUnknownContainer = 0xE0603107u;

// Compares only the low 16 bits of the handle: 0x00070003 finds the container with id 3. The
// pointer goes into the vector, so adding or erasing containers invalidates it.
MemContainer* Find(u32 id) {
  for (auto& c : Mem().containers) {
    if (c.id == (id & 0xFFFF)) return &c;
  }
  return nullptr;
}

u32 CntList(u32, u32, u32* ids, u32* count) {
  const u32 n = static_cast<u32>(Mem().containers.size());
  // On entry *count is the room in ids; when that is too small it receives the number needed and
  // ids stays untouched.
  if (*count < n) {
    *count = n;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  for (u32 i = 0; i < n; ++i) ids[i] = Mem().containers[i].id;
  *count = n;
  return 0;
}

u32 CntFind(u32, u32, const char* name, u32* id) {
  for (const auto& c : Mem().containers) {
    if (c.name == name) {
      *id = c.id;
      return 0;
    }
  }
  return kNotFound;
}

u32 CntDelete(u32, u32, u32 id, u32 option) {
  auto& log = Mem().deletes;
  log.emplace_back(id, option);
  // The call is logged before this test, so failed deletions and unknown ids take a position too.
  // The first call has position 0, and -1 never matches.
  if (Mem().failDeleteAt == static_cast<int>(log.size()) - 1) return 0xE0616A82u;
  MemContainer* c = Find(id);
  if (!c) return kUnknownContainer;
  // The driver's deletion mask: 0x33 the whole container; otherwise the key
  // spec (0x02 signature, else 0x01 exchange), 0x10 its certificate, 0x20
  // its key pair.
  if (option == 0x33) {
    auto& all = Mem().containers;
    all.erase(std::remove_if(all.begin(), all.end(),
                             [id](const MemContainer& x) { return x.id == (id & 0xFFFF); }),
              all.end());
    return 0;
  }
  const bool signature = (option & 0x02) != 0;
  // With neither key spec bit set, nothing changes and the call still succeeds. If both are set,
  // as in 0x13, only the signature side is touched.
  if (!signature && !(option & 0x01)) return 0;
  if (option & 0x10) (signature ? c->cert2 : c->cert1).clear();
  if (option & 0x20) (signature ? c->keyWord2 : c->keyWord1) &= ~0x3u;
  return 0;
}

u32 CntReadCert(u32, u32, u32 id, u32 keySpec, u8* cert, u32* len) {
  const MemContainer* c = Find(id);
  if (!c) return kUnknownContainer;
  const std::vector<u8>& stored = keySpec == 2 ? c->cert2 : c->cert1;
  return KvGetReturnData(stored.data(), static_cast<u32>(stored.size()), cert, len);
}

u32 CntGetInfo(u32, u32, u32 id, void* info) {
  const MemContainer* c = Find(id);
  if (!c) return kUnknownContainer;
  auto* record = static_cast<u8*>(info);
  // The caller's record must hold 132 bytes. Zeroing it first also ends the name, even one cut at
  // 64 bytes.
  std::memset(record, 0, 132);
  std::memcpy(record, c->name.c_str(), std::min<size_t>(c->name.size(), 64));
  // A stored certificate shows in the key word as well.
  const u32 word2 = c->keyWord2 | (c->cert2.empty() ? 0u : 0x4u);
  const u32 word1 = c->keyWord1 | (c->cert1.empty() ? 0u : 0x4u);
  std::memcpy(record + 76, &word2, 4);
  std::memcpy(record + 104, &word1, 4);
  return 0;
}

}  // namespace

namespace hooktest {

MemToken& UseMemContainers() {
  MemToken& t = Mem();
  // Assigned in place, so references from earlier Mem() calls stay valid but see an empty token;
  // lay out containers after this call.
  t = MemToken();
  kvtest::SetCosEntry<COS_FUN_INDEX_CosCntList>(CntList);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosCntFind>(CntFind);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosCntDelete>(CntDelete);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosCntReadCert>(CntReadCert);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosCntGetInfo>(CntGetInfo);
  return t;
}

}  // namespace hooktest
