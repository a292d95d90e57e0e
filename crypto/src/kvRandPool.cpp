// The MD5 entropy pool: mixing input in 16-byte blocks, drawing output in
// 8-byte blocks, and polling the operating system for entropy.
// Low-level MD5 is used on purpose: one digest per 16 input or 8 output bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

#include "KvCore.h"
#include "KvFork.h"
#include "KvIpc.h"
#include "kvRand.h"
#include "kvRandOs.h"
#include "KvSystem.h"

namespace {

constexpr s64 kPoolSize = KV_RAND_POOL_SIZE;
constexpr int kDigestSize = 16;
constexpr int kInputBlock = 16;
constexpr int kOutputBlock = 8;
constexpr int kStirBlocks = 64;  // 64 x 16 bytes touch all 1023 positions
constexpr u32 kPollBytes = 32;
// The stirring block: sixteen full stops.
constexpr u8 kStirBlock[kInputBlock] = {'.', '.', '.', '.', '.', '.', '.', '.',
                                        '.', '.', '.', '.', '.', '.', '.', '.'};

static_assert(sizeof(kv_rand_state_st::counters) == 16, "counters are hashed as 16 bytes");

class Md5 {
 public:
  Md5() { MD5_Init(&ctx_); }
  ~Md5() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, s64 n) {
    if (n > 0) MD5_Update(&ctx_, p, static_cast<size_t>(n));
  }
  void Final(u8 out[kDigestSize]) { MD5_Final(out, &ctx_); }

 private:
  MD5_CTX ctx_;
};

// Hashes `length` pool bytes from `start`, continuing at 0 past `end`.
void UpdateFromPool(Md5& md, const kv_rand_state_st* st, s64 start, s64 length, s64 end) {
  const s64 wrap = start + length - end;
  if (wrap > 0) {
    md.Update(&st->pool[start], length - wrap);
    md.Update(&st->pool[0], wrap);
  } else {
    md.Update(&st->pool[start], length);
  }
}

void AddCredit(kv_rand_state_st* st, int credit) {
  if (st->entropy >= KV_RAND_ENTROPY_NEEDED) return;
  const s64 sum = static_cast<s64>(st->entropy) + credit;
  st->entropy = static_cast<s32>(std::clamp<s64>(sum, INT_MIN, INT_MAX));
}

void Stir(kv_rand_state_st* st) {
  for (int i = 0; i < kStirBlocks; ++i) md_rand_add(st, kStirBlock, kInputBlock, 0);
}

// Values that differ between processes and calls; hashed into the first
// output block, never credited.
struct DrawContext {
  u32 pid;
  s64 seconds;
  s64 timeOfDay[2];
};

DrawContext ReadDrawContext() {
  DrawContext context{};
  context.pid = KvOsGetCurrentPid();
  context.seconds = static_cast<s64>(std::time(nullptr));
  timeval tv{};
  gettimeofday(&tv, nullptr);
  context.timeOfDay[0] = tv.tv_sec;
  context.timeOfDay[1] = tv.tv_usec;
  return context;
}

// Forks are told by three signs, each enough alone: a word on a page that
// the kernel clears in every child (MADV_WIPEONFORK, also for a raw clone
// that runs no fork handler), a count raised by a fork handler in the child
// (kernels without that page), and the process id (which two children in
// separate PID namespaces can share with each other and with their parent).
//
// The count's step is added at load, before any draw: the watch is built
// when the pool's state is made or first drawn from, under a lock that a
// fork's prepare takes, where an add would wait for that very fork.
std::atomic<u32> gs_forks{0};

__attribute__((constructor)) void ForkCountAcrossFork() {
  kv::AddForkSteps(kv::ForkLevel::kCrypto, nullptr, nullptr,
                   [] { gs_forks.fetch_add(1, std::memory_order_relaxed); });
}

class ForkWatch {
 public:
  ForkWatch() {
    const long size = sysconf(_SC_PAGESIZE);
    void* page = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (madvise(page, static_cast<size_t>(size), MADV_WIPEONFORK) != 0) {
      munmap(page, static_cast<size_t>(size));
      return;
    }
    token_ = static_cast<std::atomic<u64>*>(page);
  }

  u32 Forks() const { return gs_forks.load(std::memory_order_relaxed); }

  // The page's word, given a value first when it reads 0 (in a new process).
  // A child's value differs from its parent's: the counter is copied into the
  // child and moves on there.
  u64 Token() {
    if (!token_) return 0;
    u64 current = token_->load(std::memory_order_acquire);
    if (current != 0) return current;
    const u64 fresh = s_lastToken.fetch_add(1, std::memory_order_relaxed) + 1;
    token_->compare_exchange_strong(current, fresh, std::memory_order_acq_rel);
    return current != 0 ? current : fresh;
  }

 private:
  static inline std::atomic<u64> s_lastToken{0};
  std::atomic<u64>* token_ = nullptr;  // on the cleared page; null without one
};

ForkWatch& Watch() {
  static ForkWatch watch;
  return watch;
}

void RecordOwner(kv_rand_state_st* st) {
  st->owner_pid = static_cast<s32>(getpid());
  st->owner_fork_count = Watch().Forks();
  st->owner_fork_token = Watch().Token();
}

bool ForkedSinceOwned(kv_rand_state_st* st) {
  return st->owner_pid != static_cast<s32>(getpid()) ||
         st->owner_fork_count != Watch().Forks() || st->owner_fork_token != Watch().Token();
}

void EnsureSeededAndStirred(kv_rand_state_st* st, int num) {
  if (ForkedSinceOwned(st)) {
    // The parent's credit is not this process's entropy: only a fresh poll
    // of the OS seeds the copy again, and until then draws fail.
    st->seeded = 0;
    st->stirred = 0;
    st->entropy = 0;
    RecordOwner(st);
  }
  if (!st->seeded) {
    md_rand_poll(st);
    st->seeded = static_cast<u32>(md_rand_status(st));
    // In 64 bits: an estimate driven down by a negative credit must not
    // overflow when the request is debited.
    if (!st->seeded)
      st->entropy = static_cast<s32>(std::max<s64>(0, static_cast<s64>(st->entropy) - num));
  }
  if (!st->stirred) {
    Stir(st);
    if (st->seeded) st->stirred = 1;
  }
}

int RandBytes(kv_rand_state_st* st, unsigned char* out, int num) {
  const DrawContext context = ReadDrawContext();
  if (num <= 0) return 1;
  if (!st || !out) return 0;
  const s64 rounded = (static_cast<s64>(num) + kOutputBlock - 1) / kOutputBlock * kOutputBlock;
  EnsureSeededAndStirred(st, num);

  s64 s = st->pool_index;
  const s64 used = st->pool_used;  // 1023 after the stir
  s64 c[2] = {st->counters[0], st->counters[1]};
  u8 m[kDigestSize];
  std::memcpy(m, st->digest, sizeof m);
  st->pool_index += rounded;
  if (st->pool_index > used) st->pool_index %= used;  // may rest at exactly `used`
  st->counters[0] += 1;

  bool first = true;
  for (int remaining = num; remaining > 0;) {
    const int j = std::min(kOutputBlock, remaining);
    remaining -= j;
    Md5 md;
    if (first) {
      md.Update(&context.pid, sizeof context.pid);
      md.Update(&context.seconds, sizeof context.seconds);
      md.Update(context.timeOfDay, sizeof context.timeOfDay);
      first = false;
    }
    md.Update(m, sizeof m);
    md.Update(c, sizeof c);
    UpdateFromPool(md, st, s, kOutputBlock, used);
    md.Final(m);
    // The first half of the digest goes back into the pool, the second half out.
    for (int i = 0; i < kOutputBlock; ++i) {
      st->pool[s++] ^= m[i];
      if (s >= used) s = 0;
      if (i < j) *out++ = m[kOutputBlock + i];
    }
  }
  Md5 md;
  md.Update(c, sizeof c);
  md.Update(m, sizeof m);
  md.Update(st->digest, sizeof st->digest);
  md.Final(st->digest);
  OPENSSL_cleanse(m, sizeof m);
  return st->seeded ? 1 : 0;
}

// The state's lock, null when it cannot be made.
void* NewLock() {
  void* lock = nullptr;
  if (KvMemAlloc(&lock, nullptr, sizeof(pthread_rwlock_t)) != KV_OK) return nullptr;
  if (pthread_rwlock_init(static_cast<pthread_rwlock_t*>(lock), nullptr) != 0) KvMemFree(&lock);
  return lock;
}

}  // namespace

extern "C" {

kv_rand_state_st* md_rand_init(int poll) {
  void* memory = nullptr;
  if (KvMemAlloc(&memory, nullptr, sizeof(kv_rand_state_st)) != KV_OK) return nullptr;
  void* lock = NewLock();
  if (!lock) {
    KvMemFree(&memory);
    return nullptr;
  }
  auto* st = static_cast<kv_rand_state_st*>(memory);
  st->lock = lock;
  RecordOwner(st);
  if (poll) {
    md_rand_poll(st);
    // Seeded only when the poll really credited enough entropy.
    st->seeded = static_cast<u32>(md_rand_status(st));
  }
  return st;
}

int md_rand_renew_lock_in_child(kv_rand_state_st* state) {
  if (!state) return 0;
  KvLeaveHeldInChild(state->lock);
  state->lock = NewLock();
  return state->lock ? 1 : 0;
}

void md_rand_deinit(kv_rand_state_st** state) {
  if (!state || !*state) return;
  kv_rand_state_st* st = *state;
  if (st->lock) {
    pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(st->lock));
    KvMemFree(&st->lock);
  }
  KvMemSafeClear(st, sizeof *st);
  void* memory = st;
  KvMemFree(&memory);
  *state = nullptr;
}

int md_rand_add(kv_rand_state_st* st, const void* buf, int num, int credit) {
  if (!st || !buf || num <= 0) return 1;
  const u8* in = static_cast<const u8*>(buf);
  s64 s = st->pool_index;
  s64 c[2] = {st->counters[0], st->counters[1]};
  u8 m[kDigestSize];
  std::memcpy(m, st->digest, sizeof m);

  st->pool_index += num;
  if (st->pool_index >= kPoolSize) {
    st->pool_index %= kPoolSize;
    st->pool_used = kPoolSize;
  } else if (st->pool_used < kPoolSize && st->pool_index > st->pool_used) {
    st->pool_used = st->pool_index;
  }
  st->counters[1] += num / kInputBlock + (num % kInputBlock > 0 ? 1 : 0);

  for (int i = 0; i < num; i += kInputBlock) {
    const int j = std::min(kInputBlock, num - i);
    Md5 md;
    md.Update(m, sizeof m);
    UpdateFromPool(md, st, s, j, kPoolSize);
    md.Update(in + i, j);
    md.Update(c, sizeof c);
    md.Final(m);
    ++c[1];
    for (int k = 0; k < j; ++k) {
      st->pool[s++] ^= m[k];
      if (s >= kPoolSize) s = 0;
    }
  }
  for (int k = 0; k < kDigestSize; ++k) st->digest[k] ^= m[k];
  OPENSSL_cleanse(m, sizeof m);
  AddCredit(st, credit);
  return 1;
}

int md_rand_seed(kv_rand_state_st* st, const void* buf, int num) {
  return md_rand_add(st, buf, num, num);
}

int md_rand_status(kv_rand_state_st* st) {
  return st && st->entropy >= KV_RAND_ENTROPY_NEEDED ? 1 : 0;
}

int md_rand_nopseudo_bytes(kv_rand_state_st* st, unsigned char* out, int num) {
  return RandBytes(st, out, num);
}

int md_rand_pseudo_bytes(kv_rand_state_st* st, unsigned char* out, int num) {
  return RandBytes(st, out, num);
}

int md_rand_poll(kv_rand_state_st* st) {
  if (!st) return 1;
  u8 buffer[kPollBytes] = {};
  const u32 got = KvRandReadOs(buffer, kPollBytes);
  if (got > 0) {
    md_rand_add(st, buffer, kPollBytes, static_cast<int>(std::min(got, kPollBytes)));
    KvMemSafeClear(buffer, kPollBytes);
  }
  // Mixed in for variety between processes; never credited.
  const u64 extras[3] = {static_cast<u64>(getpid()), static_cast<u64>(getuid()),
                         static_cast<u64>(std::time(nullptr))};
  for (const u64& value : extras) md_rand_add(st, &value, sizeof value, 0);
  return 1;
}

}  // extern "C"
