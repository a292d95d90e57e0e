// The envelope in which the token imports a private key (the token side
// is the virtual token's, on OpenSSL), built by the suites with OpenSSL.
#ifndef P11_ENVELOPE_TEST_UTIL_H
#define P11_ENVELOPE_TEST_UTIL_H

#include "P11Blob.h"
#include "P11Services.h"
#include "VtKeyTestUtil.h"

namespace p11test {

// The token's envelope of an RSA key for a transport key: u16 version 1,
// u32 algorithm, u32 vendor word, then the session key wrapped under the
// transport key and the key's DER enciphered with SM4, each behind its
// length.
inline vtcos::Bytes Envelope(EVP_PKEY* transport, EVP_PKEY* key) {
  const vtcos::Bytes sessionKey = vtcos::Pattern(16, 9);
  const vtcos::Bytes wrappedKey = vtcos::RsaEncrypt(transport, sessionKey);
  const vtcos::Bytes data = vtcos::Encipher(EVP_sm4_ecb(), sessionKey, vtcos::RsaPrivateDer(key), true);
  vtcos::Bytes envelope = {1, 0};
  const auto put = [&](u32 v) {
    for (int i = 0; i < 4; ++i) envelope.push_back(static_cast<u8>(v >> (8 * i)));
  };
  put(1);
  put(static_cast<u32>(P11_VENDOR(P11_VENDOR_WORD_RESERVED27)));
  put(static_cast<u32>(wrappedKey.size()));
  envelope.insert(envelope.end(), wrappedKey.begin(), wrappedKey.end());
  put(static_cast<u32>(data.size()));
  envelope.insert(envelope.end(), data.begin(), data.end());
  return envelope;
}

}  // namespace p11test

#endif
