/* The library generator: an MD5 entropy pool held in an explicit state record,
 * and the kvcrypto random front over one default state per process. The pool
 * is seeded only from the operating system (getrandom, else the random
 * devices); tick counts, ids and the pool's own output are never credited as
 * entropy. A draw in a process forked since the pool was seeded first drops
 * the inherited seeding and polls the OS again. The front's names carry the kvcrypto_ prefix so that OpenSSL's own
 * generator, which its key generation and nonces keep using, stays untouched. */
#ifndef KV_RAND_H
#define KV_RAND_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_RAND_POOL_SIZE 1023    /* positions 0..1022 are the pool proper */
#define KV_RAND_POOL_SLACK 16     /* absorbs the write at position 1023 */
#define KV_RAND_ENTROPY_NEEDED 32 /* bytes of credited entropy for "seeded" */

typedef struct kv_rand_state_st {
  s64 pool_used;  /* positions in use, 0..1023 */
  s64 pool_index; /* start of the next input or output pass, 0..1023 */
  u8 pool[KV_RAND_POOL_SIZE + KV_RAND_POOL_SLACK];
  u8 digest[16];   /* running MD5 chaining value */
  s64 counters[2]; /* [0] output requests, [1] 16-byte input blocks */
  s32 entropy;     /* credited entropy estimate in bytes */
  u32 stirred;     /* the whole pool was stirred once while seeded */
  u32 seeded;      /* a draw found the estimate at 32 or more */
  void* lock;      /* pthread_rwlock_t taken by the front, never by the pool functions */
  /* The process the pool was last seeded for: a forked child holds a copy of
   * its parent's pool and must reseed from the OS before its first draw. */
  s32 owner_pid;          /* its process id */
  u32 owner_fork_count;   /* the count of forks seen by the fork handler */
  u64 owner_fork_token;   /* the word of a page that the kernel clears in a child */
} kv_rand_state_st;

/* Pool functions; the caller holds the state's lock. */
kv_rand_state_st* md_rand_init(int poll);
void md_rand_deinit(kv_rand_state_st** state);
/* In a forked child whose forking thread held the state's lock: the state gets
 * a new, free lock and the held one is left alone (a write hold belongs to the
 * parent's thread id, so the child can neither release it nor make it anew in
 * place). 0 when no lock could be made: the state then has none. */
int md_rand_renew_lock_in_child(kv_rand_state_st* state);
int md_rand_add(kv_rand_state_st* state, const void* buf, int num, int credit);
int md_rand_seed(kv_rand_state_st* state, const void* buf, int num);
int md_rand_status(kv_rand_state_st* state);
int md_rand_nopseudo_bytes(kv_rand_state_st* state, unsigned char* out, int num);
int md_rand_pseudo_bytes(kv_rand_state_st* state, unsigned char* out, int num);
int md_rand_poll(kv_rand_state_st* state);

/* Random front over the default state, made on first use, freed at exit. */
void kvcrypto_RAND_seed(const void* buf, int num);
void kvcrypto_RAND_add(const void* buf, int num, int credit);
int kvcrypto_RAND_bytes(unsigned char* buf, int num);
int kvcrypto_RAND_priv_bytes(unsigned char* buf, int num);
int kvcrypto_RAND_pseudo_bytes(unsigned char* buf, int num);
int kvcrypto_RAND_status(void);

#ifdef __cplusplus
}
#endif

#endif
