// The context of one PKCS#10 request call: what the request is made of, set
// field by field and released, wiped, by KvCertReqFree. Inside the library
// only; the request tests reach it to check the signature field.
#ifndef KV_CERT_REQ_CONTEXT_H
#define KV_CERT_REQ_CONTEXT_H

#include <memory>
#include <string>

#include "KvAsymKey.h"
#include "KvTypes.h"

constexpr u32 kCertReqSignatureMax = 512;
constexpr u32 kCertReqAlgorithmMax = 64;

struct CertReqContext {
  std::string subject;
  BlkAsymKeyTag publicKey;
  u8 signature[kCertReqSignatureMax];
  u32 signatureLen;
  BlkAsymKeyTag temporaryKey;
  u32 hash;  // HashAlgId of the signature; 0 until one is set
  u8 algorithm[kCertReqAlgorithmMax];  // DER AlgorithmIdentifier of the signature
  u32 algorithmLen;
  u32 keySet;
  u32 temporaryKeySet;
  u32 signatureSet;
  u32 mode;
};

// Frees the subject, wipes and frees the record; null is accepted.
void KvCertReqFree(CertReqContext* ctx);

using CertReqContextPtr = std::unique_ptr<CertReqContext, decltype(&KvCertReqFree)>;

// A zeroed context, or an empty pointer when memory runs out.
CertReqContextPtr KvCertReqNewContext();

// The key to certify: RSA of 128, 256 or 512 bytes, SM2 of 32, a curve of its
// own byte length (else 0xE0600007).
u32 KvCertReqSetPublicKey(CertReqContext& ctx, const BlkAsymKeyTag& key);

// The raw signature value of the context's key (RSA: the key's byte length;
// SM2 and curves: r || s of twice the curve's byte length) and the hash it
// was made with; the signature AlgorithmIdentifier { OID, NULL } follows from
// the key type and the hash. Without a key 0xE060000F; a key whose signature
// length cannot be told, or a pair without OID, 0xE0600007.
u32 KvCertReqSetSignature(CertReqContext& ctx, const u8* signature, u32 hash);

#endif
