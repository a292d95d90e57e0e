// The container-key calls of the token access layer, wrapped at link time
// (--wrap) in one suite: container keys are OpenSSL keys registered under
// their key handles; signatures and decryption run on them, digests come
// from the slot layer's hash objects. Every call is logged (name, input
// length, final flag), so the suite sees exactly what the mechanisms hand
// to the token layer.
#ifndef P11_ASYM_WRAP_TOKEN_H
#define P11_ASYM_WRAP_TOKEN_H

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "P11Types.h"

namespace p11test {

struct CntCall {
  std::string fn;
  unsigned inLen;
  unsigned mode;
};

// The key takes a reference of pkey; ClearCntKeys drops all of them.
void SetCntKey(CK_OBJECT_HANDLE h, EVP_PKEY* pkey);
void ClearCntKeys();
std::vector<CntCall>& CntCalls();

// SM2 ciphertext: OpenSSL's DER form and the token's C1 C3 C2 order.
std::vector<unsigned char> Sm2DerToC1C3C2(const std::vector<unsigned char>& der);
std::vector<unsigned char> Sm2C1C3C2ToDer(const std::vector<unsigned char>& c);

}  // namespace p11test

#endif
