// Fuzz target: the certificate parser with its accessors, the PKCS#7
// decoders (signed data among them), the CFCA envelope splitters, PKCS#8
// keys and the PFX reader, on untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "KvCert.h"
#include "KvCore.h"
#include "KvFuzzInput.h"
#include "KvPkcs12.h"
#include "KvPkcs7.h"

namespace {

// Runs only on an info that KvCertParse has filled. The accessors' results are ignored, since a
// refusal is as good an outcome as a value here. Each length goes in as the buffer's room and may
// come back changed, so n is set again before every call that reuses it.
void CertItems(const BlkCertInfoTag& info) {
  char text[2048];
  u32 n = sizeof text;
  KvCertParseDn(info.pSubject, static_cast<u32>(info.i4SubjectLen), text, &n);
  n = sizeof text;
  KvCertParseDn(info.pIssuer, info.u4IssuerLen, text, &n);
  char notBefore[KV_CERT_TIME_TEXT], notAfter[KV_CERT_TIME_TEXT];
  u32 nb = sizeof notBefore, na = sizeof notAfter;
  KvCertParseValidity(info.pValidity, static_cast<u32>(info.i4ValidityLen), notBefore, &nb, notAfter, &na);
  u8 serial[64];
  n = sizeof serial;
  KvCertParseSn(info.pSerial, info.u4SerialLen, serial, &n);
  u32 usage = 0;
  // The caller zeroes info before the parse, so pExtensions stays null unless the parse sets it.
  if (info.pExtensions) KvCertParseKeyUsage(info.pExtensions, info.u4ExtensionsLen, &usage);
}

void SignedData(const u8* input, u32 len) {
  // A length query first, then buffers of exactly the reported sizes.
  u32 contentLen = 0, certsLen = 0, sigLen = 0, count = 0, signAlg = 0, hash = 0;
  if (KvP7DecodeSignedData(input, len, nullptr, &contentLen, nullptr, &certsLen, &count, &signAlg, &hash,
                           nullptr, &sigLen) != KV_OK)
    return;
  // malloc(0) may return null, which the decoder would take for another length query. One byte is
  // asked for instead, while the length passed on stays 0.
  u8* content = static_cast<u8*>(std::malloc(contentLen ? contentLen : 1));
  u8* certs = static_cast<u8*>(std::malloc(certsLen ? certsLen : 1));
  u8* sig = static_cast<u8*>(std::malloc(sigLen ? sigLen : 1));
  // The lengths still hold the query's answers and now state the room of each buffer. With heap
  // blocks of just that size, a sanitizer sees a write beyond a non-zero length.
  KvP7DecodeSignedData(input, len, content, &contentLen, certs, &certsLen, &count, &signAlg, &hash, sig, &sigLen);
  std::free(content);
  std::free(certs);
  std::free(sig);
}

// A decoder that succeeds leaves its buffers to the caller. The first one's are released before
// the second call reuses key and data, or they would leak.
void Envelopes(const u8* input, u32 len) {
  u32 asym = 0, symm = 0, keyLen = 0, dataLen = 0, pubLen = 0;
  u8 *key = nullptr, *data = nullptr, *pub = nullptr;
  if (KvCfcaEnvelopDataDecode(input, len, &asym, &symm, &key, &keyLen, &data, &dataLen) == KV_OK) {
    KvMemFree(reinterpret_cast<void**>(&key));
    KvMemFree(reinterpret_cast<void**>(&data));
  }
  if (KvCfcaSm2EnvelopDataDecode(input, len, &symm, &data, &dataLen, &pub, &pubLen, &key, &keyLen) == KV_OK) {
    KvMemFree(reinterpret_cast<void**>(&key));
    KvMemFree(reinterpret_cast<void**>(&data));
    KvMemFree(reinterpret_cast<void**>(&pub));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  u8* const input = copy.data();
  const u32 len = copy.size();

  // Each mode gets a freshly zeroed info, so no pointer or length from the round before reaches
  // CertItems.
  for (s32 mode : {0, 1, 2}) {
    BlkCertInfoTag info{};
    info.mode = mode;
    if (KvCertParse(input, len, nullptr, 1, &info) == KV_OK) CertItems(info);
  }
  u8* out = nullptr;
  u32 outLen = 0, type = 0;
  // The type found selects nothing: the decoders below all run on the same bytes whatever it says.
  KvP7GetDataType(input, len, &type);
  if (KvP7DecodeData(input, len, &out, &outLen) == KV_OK) KvMemFree(reinterpret_cast<void**>(&out));
  SignedData(input, len);
  Envelopes(input, len);
  // Few iterations keep the derivations quick; inputs set their own counts.
  if (KvP7DecodeEncryptedData(input, len, "pw", &out, &outLen) == KV_OK)
    KvMemFree(reinterpret_cast<void**>(&out));
  BlkAsymKeyTag key;
  KvPkcs8DecodePriKey(input, len, "pw", &key);
  u8 cert[4096];
  u32 certLen = sizeof cert;
  KvPfxParseData(input, len, "pw", &key, cert, &certLen);
  // The first read may have changed certLen, so the full room of 4096 is stated again.
  certLen = sizeof cert;
  KvPfxParseData(input, len, "", &key, cert, &certLen);
  return 0;
}
