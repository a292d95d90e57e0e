// Second process of the slot-layer suites: the slot layer of its own process
// on the same virtual bus, runtime folder and device table. Commands on
// standard input, one answer line each:
//   start                 SlotLibInit; the result
//   startlist             SlotLibInit and SlotList(1): both results and the slot ids
//   p11init               C_Initialize as a PKCS#11 client starts; the result
//                         (C_Finalize at quit)
//   list                  SlotList(1); the result and the slot ids, space-separated
//   notify <slot> <bits>  takes the token and announces a change through its
//                         driver (CosNotifyChange); the result
//   lock <slot>           SlotLock; the result (the lock is kept)
//   unlock <slot>         SlotUnlock; the result
//   devlock <slot>        the device layer's lock of the slot alone, as a
//                         listing holds it before it opens the token; the
//                         result (the lock is kept)
//   devunlock <slot>      lets go of it; the result
//   round <slot>          a default-PIN round (SlotTokenRound.h): the lock's and
//                         the VERIFY's results and the PIN's tries left
//   failopen              every later opening of a token by this process fails
//                         in the driver; 0
//   okopen                later openings reach the driver again; 0
//   busy <slot> <threads> that many threads list the slots and run rounds on the
//                         slot until stop; 0 once all of them have started
//   stop                  ends the busy threads; the number of rounds that succeeded
//   rush <threads>        that many threads, let go together, each list the slots
//                         and lock and unlock every listed slot; the number of
//                         lists and locks refused and the first refusal's code
//                         (0: none)
//   clock <ms>            the driver's clock reads this value (0: the real clock)
//   appopen <slot> <name> SlotAppOpen; the result and the application handle
//   cntlist <app>         SlotCntList; the result and the container handles
//   cntinfo <cnt>         SlotCntGetInfo; the result, the name and the key words
//   readcert <cnt> <spec> SlotCntReadCert; the result and the certificate in hex
//   quit                  SlotLibFinal when started, and end
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CosFunList.h"
#include "CosContextTestSeam.h"
#include "CosFunListTestSeam.h"
#include "KvDevSlot.h"
#include "P11Frame.h"
#include "SlotFunList.h"
#include "SlotLayer.h"
#include "SlotTokenRound.h"

namespace {

u32 FailingOpen(u32, u8*, u8*) { return 0xE0600013u; }

u64 g_clock = 0;
u64 Clock() { return g_clock; }

// Threads that work on a slot as a client would while its token comes and
// goes: failures are expected then, a hang or a crash is not.
class Busy {
 public:
  void Start(u32 slot, u32 threads) {
    std::atomic<u32> running{0};
    for (u32 i = 0; i < threads; ++i) {
      threads_.emplace_back([this, slot, &running] {
        ++running;
        while (!stop_) {
          u32 slots[32];
          u32 count = 0;
          (void)SlotList(1, slots, &count);
          if (slottest::DefaultPinRound(slot).ok()) ++succeeded_;
        }
      });
    }
    while (running < threads) std::this_thread::yield();
  }
  u32 Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stop_ = false;
    return succeeded_.exchange(0);
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<u32> succeeded_{0};
};

// Threads let go at one moment, as a client's threads start working at
// once: each lists the slots, then locks and unlocks each slot it listed.
std::string Rush(u32 threads) {
  std::atomic<u32> ready{0};
  std::atomic<bool> go{false};
  std::atomic<u32> refused{0};
  std::atomic<u32> firstCode{0};
  std::vector<std::thread> workers;
  for (u32 i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      u32 slots[32];
      u32 count = 0;
      const u32 listed = SlotList(1, slots, &count);
      if (listed != 0) {
        ++refused;
        u32 none = 0;
        firstCode.compare_exchange_strong(none, listed);
        count = 0;
      }
      for (u32 k = 0; k < count && k < 32; ++k) {
        const u32 rv = SlotLock(slots[k]);
        if (rv != 0) {
          ++refused;
          u32 none = 0;
          firstCode.compare_exchange_strong(none, rv);
          continue;
        }
        (void)SlotUnlock(slots[k]);
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  go = true;
  for (std::thread& t : workers) t.join();
  return std::to_string(refused.load()) + ' ' + std::to_string(firstCode.load());
}

}  // namespace

int main() {
  Busy busy;
  std::string line;
  bool started = false;
  bool p11 = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    u32 slot = 0;
    in >> command >> slot;
    if (command == "start") {
      const u32 rv = SlotLibInit();
      started = rv == 0;
      std::cout << rv << std::endl;
    } else if (command == "startlist") {
      const u32 rv = SlotLibInit();
      started = rv == 0;
      u32 slots[32];
      u32 count = 0;
      std::cout << rv << ' ' << (started ? SlotList(1, slots, &count) : rv);
      for (u32 i = 0; i < count; ++i) std::cout << ' ' << slots[i];
      std::cout << std::endl;
    } else if (command == "p11init") {
      const CK_RV rv = C_Initialize(nullptr);
      p11 = rv == CKR_OK;
      std::cout << rv << std::endl;
    } else if (command == "list") {
      u32 slots[32];
      u32 count = 0;
      std::cout << SlotList(1, slots, &count);
      for (u32 i = 0; i < count; ++i) std::cout << ' ' << slots[i];
      std::cout << std::endl;
    } else if (command == "notify") {
      u32 bits = 0;
      std::istringstream(line.substr(line.rfind(' ') + 1)) >> bits;
      BlkTokenObjTag* token = nullptr;
      u32 rv = SlotTokenGet(slot, &token);
      if (rv == 0) {
        rv = CosOperation<PFN_CosNotifyChange>(token->stCosFunList, COS_FUN_INDEX_CosNotifyChange)(
            slot, bits);
      }
      SlotTokenRelease(token);
      std::cout << rv << std::endl;
    } else if (command == "lock") {
      std::cout << SlotLock(slot) << std::endl;
    } else if (command == "unlock") {
      std::cout << SlotUnlock(slot) << std::endl;
    } else if (command == "devlock") {
      std::cout << DevSlotLock(slot, KV_INFINITE) << std::endl;
    } else if (command == "devunlock") {
      std::cout << DevSlotUnlock(slot) << std::endl;
    } else if (command == "round") {
      const slottest::RoundResult r = slottest::DefaultPinRound(slot);
      std::cout << r.lock << ' ' << r.verify << ' ' << r.triesLeft << std::endl;
    } else if (command == "failopen") {
      kvtest::SetCosEntry<COS_FUN_INDEX_CosOpen>(&FailingOpen);
      std::cout << 0 << std::endl;
    } else if (command == "okopen") {
      kvtest::ClearCosEntries();
      std::cout << 0 << std::endl;
    } else if (command == "busy") {
      u32 threads = 0;
      in >> threads;
      busy.Start(slot, threads);
      std::cout << 0 << std::endl;
    } else if (command == "rush") {
      std::cout << Rush(slot) << std::endl;
    } else if (command == "stop") {
      std::cout << busy.Stop() << std::endl;
    } else if (command == "clock") {
      std::istringstream(line.substr(line.find(' ') + 1)) >> g_clock;
      CosSetTickSource(g_clock ? &Clock : nullptr);
      std::cout << 0 << std::endl;
    } else if (command == "appopen") {
      std::string name;
      in >> name;
      u32 app = 0;
      const u32 rv = SlotAppOpen(slot, name.c_str(), &app);
      std::cout << rv << ' ' << app << std::endl;
    } else if (command == "cntlist") {
      u32 handles[64];
      u32 count = 64;
      std::cout << SlotCntList(slot, handles, &count);
      for (u32 i = 0; i < count && i < 64; ++i) std::cout << ' ' << handles[i];
      std::cout << std::endl;
    } else if (command == "cntinfo") {
      u8 info[132] = {};
      const u32 rv = SlotCntGetInfo(slot, info);
      info[64] = 0;
      std::cout << rv << ' ' << reinterpret_cast<const char*>(info);
      for (u32 at = 76; at < sizeof info; at += 4) {
        u32 word = 0;
        std::memcpy(&word, info + at, sizeof word);
        std::cout << ' ' << word;
      }
      std::cout << std::endl;
    } else if (command == "readcert") {
      u32 spec = 0;
      in >> spec;
      std::vector<u8> cert(8192);
      u32 length = static_cast<u32>(cert.size());
      const u32 rv = SlotCntReadCert(slot, spec, cert.data(), &length);
      std::cout << rv << ' ';
      for (u32 i = 0; rv == 0 && i < length && i < cert.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", cert[i]);
        std::cout << hex;
      }
      std::cout << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  (void)busy.Stop();
  if (started) SlotLibFinal();
  if (p11) (void)C_Finalize(nullptr);
  return 0;
}
