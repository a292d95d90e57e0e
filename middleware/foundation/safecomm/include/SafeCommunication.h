/* Protection of dialog requests, compiled identically into the token library
 * and the dialog service: per-request nonces, the body key derived from the
 * nonce and the time-stamped authentication token. The built-in values only
 * obscure a request; the per-user, owner-only channel objects are what keep
 * other users out. */
#ifndef SAFE_COMMUNICATION_H
#define SAFE_COMMUNICATION_H

#include <ctime>

#include "KvTypes.h"

class SafeCommunication {
 public:
  // Random bytes from the operating system through the runtime, each 0 to
  // 254; 0 for a null buffer or when no random bytes can be had.
  static int GenRand(u8* buffer, int length);
  // 24-byte three-key 3DES key of a request body from the first 16 bytes of
  // the seed; keyLength is in: capacity, out: 24.
  static int TripleDes168GenKey(const u8* seed, int seedLength, u8* key, int& keyLength);
  // Authentication token for the nonce (16 + N + 48 bytes); a null token
  // buffer asks for the length.
  static int SetAuthenticationParam(const u8* nonce, int nonceLength, u8* token, int& length);
  // 1 when the token is genuine and at most 120 seconds old.
  static int VerifyAuthenticationParam(const u8* token, int length);
  static u32 SimpleHash(const u8* data, unsigned length);
};

int KvTripleDesDeriveKey(const u8* seed, int seedLength, u8* key, int& keyLength);
u32 KvSimpleHash(const u8* data, unsigned length);

// The token functions with the clock given: the calendar time "now" stands
// for time(). Used by the functions above and by tests.
namespace safecomm {
int SetAuthenticationParamAt(const u8* nonce, int nonceLength, u8* token, int& length,
                             std::time_t now);
int VerifyAuthenticationParamAt(const u8* token, int length, std::time_t now);
}  // namespace safecomm

#endif
