// Second process of the shared-token-state tests: a device table of its own
// process on the same virtual bus and the same shared table, and the card-OS
// driver's context on slot 1. Commands on standard input, one answer line
// each:
//   start <product hex>  DevSlotInit and a refresh; the result and the added slots
//   clock <ms>           the driver's clock reads this value (0: the real clock)
//   open                 CosContextOpen(1); the result
//   show                 the shared state: kind, slot, the six counters, the six
//                        counters this process has seen, the name of shared
//                        container record 0 (or -) and the flags of shared
//                        application record 0, space-separated
//   cacheput <app> <cnt> <spec> <hex>  CosCachePutCert; the result
//   cacheread <app> <cnt> <spec>  CosCacheReadCert; the result and the
//                        certificate in hex (- when none)
//   cacheword <offset> <value>  writes a u32 into the content cache at the byte
//                        offset (0 is the length word), as a process that
//                        damages it; 0, or "none" outside the cache's area
//   cacheclear           CosCacheClear; the result
//   event                CosGetEvent(1); the result and the event bits in hex
//   notify <hex>         CosSharedNotify; 0
//   openapp <name>       CosAppOpenRecord; the result and the index
//   closeapp <index>     CosAppCloseRecord; the result
//   pininfo <index> <type>  CosGetPinInfo; the result, retry limit, tries
//                        left and flag
//   verify <index> <type> <pin>  CosVerifyPin; the result
//   appopen <name>       CosAppOpen; the result and the index
//   appclose <index>     CosAppClose; the result
//   close                CosContextClose; the result
//   round                a round of work on the token (CosRound.h): 0, or the
//                        step that failed and its result
//   challenge            GET CHALLENGE of 8 bytes under the slot lock; the result
//                        in hex
//   label <text>         CosChangeLabel and CosNotifyChange(0x10), as the slot
//                        layer changes a label; the first result that is not 0
//   cntlist <index>      CosCntList; the result, the count and the handle ids
//   cntinfo <index> <id> CosCntGetInfo; the result, the name and the seven
//                        words of the signature key, then of the exchange key
//   cntcert <index> <id> <spec>  CosCntReadCert; the result and the
//                        certificate in hex (- when none)
//   quit                 DevSlotFinal and end
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CosContentCache.h"
#include "CosContext.h"
#include "CosContextTestSeam.h"
#include "CosFunList.h"
#include "CosRound.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvDevSlotBlock.h"
#include "KvString.h"

namespace {

constexpr u32 kSlot = 1;
u64 g_clock = 0;
u64 Clock() { return g_clock; }

BlkCosDeviceContextTag* Context() {
  BlkCosDeviceContextTag* ctx = nullptr;
  return CosGetDeviceContext(kSlot, &ctx) == 0 ? ctx : nullptr;
}

std::string Show() {
  BlkCosDeviceContextTag* ctx = Context();
  if (!ctx || !ctx->pState) return "none";
  const BlkCosSharedStateTag* state = ctx->pState;
  std::ostringstream out;
  out << state->u4Kind << ' ' << state->u4SlotId;
  for (u32 i = 0; i < COS_COUNTERS; ++i) out << ' ' << state->au4Counter[i];
  for (u32 i = 0; i < COS_COUNTERS; ++i) out << ' ' << ctx->au4Seen[i];
  const char* name = state->astCnt[0].szName;
  const size_t length = strnlen(name, sizeof state->astCnt[0].szName);
  out << ' ' << (length ? std::string(name, length) : std::string("-"));
  out << ' ' << static_cast<u32>(state->astApp[0].u4Flags);
  return out.str();
}

// The result and the bytes in hex (- when there are none).
std::string WithHex(u32 rv, const u8* bytes, u32 length) {
  std::string hex(2 * static_cast<size_t>(length) + 1, '\0');
  u32 hexLen = static_cast<u32>(hex.size());
  if (rv != 0 || length == 0 || KvHexToAscA(bytes, length, &hex[0], &hexLen) != 0)
    return std::to_string(rv) + " -";
  return std::to_string(rv) + ' ' + hex.c_str();
}

std::string CacheRead(std::istringstream& in) {
  u32 app = 0, cnt = 0, spec = 0, length = 0;
  in >> app >> cnt >> spec;
  u32 rv = CosCacheReadCert(Context(), app, cnt, spec, nullptr, &length);
  std::vector<u8> cert(length);
  if (rv == 0) rv = CosCacheReadCert(Context(), app, cnt, spec, cert.data(), &length);
  return WithHex(rv, cert.data(), length);
}

u32 CachePut(std::istringstream& in) {
  u32 app = 0, cnt = 0, spec = 0;
  std::string hex;
  in >> app >> cnt >> spec >> hex;
  std::vector<u8> cert(hex.size() / 2 + 1);
  u32 length = static_cast<u32>(cert.size());
  const u32 rv = KvAscToHexA(hex.c_str(), static_cast<u32>(hex.size()), cert.data(), &length);
  if (rv != 0) return rv;
  return CosCachePutCert(Context(), app, cnt, spec, cert.data(), length);
}

std::string CacheWord(std::istringstream& in) {
  u32 offset = 0, value = 0;
  in >> offset >> value;
  BlkCosDeviceContextTag* ctx = Context();
  if (!ctx || !ctx->pContentCache || offset > COS_CONTENT_CACHE_MAX) return "none";
  std::memcpy(ctx->pContentCache + offset, &value, sizeof value);
  return "0";
}

}  // namespace

int main() {
  std::string line;
  bool started = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "start") {
      u32 rv = kvslottest::StartDeviceTable(in);
      started = rv == 0;
      u32 removed[32], added[32], nRemoved = 32, nAdded = 32;
      if (rv == 0) rv = DevSlotRefresh(removed, &nRemoved, added, &nAdded);
      std::cout << rv;
      for (u32 i = 0; rv == 0 && i < nAdded; ++i) std::cout << ' ' << added[i];
      std::cout << std::endl;
    } else if (command == "clock") {
      in >> g_clock;
      CosSetTickSource(g_clock ? Clock : nullptr);
      std::cout << 0 << std::endl;
    } else if (command == "open") {
      std::cout << CosContextOpen(kSlot) << std::endl;
    } else if (command == "show") {
      std::cout << Show() << std::endl;
    } else if (command == "cacheput") {
      std::cout << CachePut(in) << std::endl;
    } else if (command == "cacheread") {
      std::cout << CacheRead(in) << std::endl;
    } else if (command == "cacheword") {
      std::cout << CacheWord(in) << std::endl;
    } else if (command == "cacheclear") {
      std::cout << CosCacheClear(Context()) << std::endl;
    } else if (command == "event") {
      u32 events = 0;
      const u32 rv = CosGetEvent(kSlot, nullptr, &events);
      std::cout << rv << ' ' << std::hex << events << std::dec << std::endl;
    } else if (command == "notify") {
      std::string bits;
      in >> bits;
      CosSharedNotify(Context(), static_cast<u32>(std::stoul(bits, nullptr, 16)));
      std::cout << 0 << std::endl;
    } else if (command == "openapp") {
      std::string name;
      in >> name;
      BlkCosAppRecordTag* app = nullptr;
      BlkCosSharedAppTag* shared = nullptr;
      const u32 rv = CosAppOpenRecord(Context(), name.c_str(), &app, &shared);
      std::cout << rv << ' ' << (app ? app->u4Index : 0u) << std::endl;
    } else if (command == "closeapp") {
      u32 index = 0;
      in >> index;
      std::cout << CosAppCloseRecord(Context(), index, 0, 0) << std::endl;
    } else if (command == "pininfo") {
      u32 index = 0, type = 0, limit = 0, tries = 0, flag = 0;
      in >> index >> type;
      const u32 rv = CosGetPinInfo(kSlot, index, type, &limit, &tries, &flag);
      std::cout << rv << ' ' << limit << ' ' << tries << ' ' << flag << std::endl;
    } else if (command == "verify") {
      u32 index = 0, type = 0;
      std::string pin;
      in >> index >> type >> pin;
      std::cout << CosVerifyPin(kSlot, index, type, reinterpret_cast<const u8*>(pin.data()),
                                static_cast<u32>(pin.size()))
                << std::endl;
    } else if (command == "appopen") {
      std::string name;
      in >> name;
      u32 index = 0;
      const u32 rv = CosAppOpen(kSlot, name.c_str(), &index);
      std::cout << rv << ' ' << index << std::endl;
    } else if (command == "appclose") {
      u32 index = 0;
      in >> index;
      std::cout << CosAppClose(kSlot, index) << std::endl;
    } else if (command == "close") {
      std::cout << CosContextClose(Context(), 0) << std::endl;
    } else if (command == "round") {
      std::cout << costoken::Round() << std::endl;
    } else if (command == "challenge") {
      std::cout << costoken::Challenge() << std::endl;
    } else if (command == "label") {
      std::string text;
      in >> text;
      u32 rv = CosChangeLabel(kSlot, reinterpret_cast<const u8*>(text.data()),
                              static_cast<u32>(text.size()));
      if (rv == 0) rv = CosNotifyChange(kSlot, 0x10);
      std::cout << rv << std::endl;
    } else if (command == "cntlist") {
      u32 index = 0, ids[16] = {}, count = 16;
      in >> index;
      const u32 rv = CosCntList(kSlot, index, ids, &count);
      std::cout << rv << ' ' << count;
      for (u32 i = 0; rv == 0 && i < count; ++i) std::cout << ' ' << ids[i];
      std::cout << std::endl;
    } else if (command == "cntinfo") {
      u32 index = 0, id = 0;
      in >> index >> id;
      BlkCosCntGetInfoTag info{};
      const u32 rv = CosCntGetInfo(kSlot, index, id, &info);
      std::cout << rv << ' ' << std::string(info.szName, strnlen(info.szName, 64));
      for (const u32 word : info.au4SignKey) std::cout << ' ' << word;
      for (const u32 word : info.au4ExchangeKey) std::cout << ' ' << word;
      std::cout << std::endl;
    } else if (command == "cntcert") {
      u32 index = 0, id = 0, spec = 0;
      in >> index >> id >> spec;
      std::string cert(8192, '\0');
      u32 length = static_cast<u32>(cert.size());
      const u32 rv = CosCntReadCert(kSlot, index, id, spec, reinterpret_cast<u8*>(&cert[0]), &length);
      std::cout << WithHex(rv, reinterpret_cast<const u8*>(cert.data()), length) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (BlkCosDeviceContextTag* ctx = Context()) CosContextClose(ctx, 0);
  if (started) DevSlotFinal();
  return 0;
}
