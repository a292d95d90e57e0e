// Error recorder of the kvcrypto core: the last error is one packed code in
// the calling thread's errno, so each thread sees only its own.
#include "kvErr.h"

#include <cerrno>

#include "KvTypes.h"

extern "C" {

void kvcrypto_ERR_put_error(int lib, int func, int reason, const char* /*file*/, int /*line*/) {
  const u32 code = (static_cast<u32>(lib) << 24) | ((static_cast<u32>(func) & 0xFFFu) << 12) |
                   (static_cast<u32>(reason) & 0xFFFu);
  errno = static_cast<int>(code);
}

void kvcrypto_ERR_clear_error(void) { errno = 0; }

unsigned long kvcrypto_ERR_peek_last_error(void) { return static_cast<u32>(errno); }

// Clears without a branch on `clear`, for callers on secret-dependent paths.
void kvcrypto_err_clear_last_constant_time(int clear) {
  const u32 keep = 0u - static_cast<u32>(clear == 0);
  errno = static_cast<int>(static_cast<u32>(errno) & keep);
}

}  // extern "C"
