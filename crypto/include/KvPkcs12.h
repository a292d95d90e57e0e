/* Password-based keys and PKCS#12 files: the PKCS#12 derivation (RFC 7292
 * appendix B), PBKDF1 and PBKDF2 (RFC 8018), the PKCS#12 PBE, PBES1 and PBES2
 * schemes, PKCS#8 private keys and the PFX reader. */
#ifndef KV_PKCS12_H
#define KV_PKCS12_H

#include "KvAsymKey.h"
#include "KvBer.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Diversifiers of the PKCS#12 derivation (RFC 7292 B.3). */
#define KV_P12_ID_KEY 1u
#define KV_P12_ID_IV 2u
#define KV_P12_ID_MAC 3u

/* Found-flags of the bag walk. */
#define KV_P12_FOUND_KEY 1u
#define KV_P12_FOUND_CERT 2u

/* Largest key or IV any scheme hands out. */
#define KV_PBE_MAX_KEY 256u

/* Highest iteration count read from a file (PBE parameters and MAC data):
 * far above what exporting programs write (2048 to a few hundred thousand),
 * low enough that a hostile count cannot hold a caller for hours. Larger
 * counts are refused with 0xE0600013. */
#ifndef KV_PBE_MAX_ITERATIONS
#define KV_PBE_MAX_ITERATIONS 10000000u
#endif

/* RFC 7292 B.2 with the password as BMPString (each byte b as 00 b, then
 * 00 00). A passLen of -1 or -2 measures pass with strlen; a null password or
 * a length of 0 contributes no bytes. */
u32 kvcrypto_PKCS12_gen_key(const char* pass, s32 passLen, const u8* salt, u32 saltLen, u8 id,
                            u32 iterations, u32 hashAlgId, u8* out, u32 outLen);
/* RFC 8018 5.1 (outLen at most the digest length) and 5.2 (any outLen). An
 * iteration count of 0 counts as 1. */
u32 KvPbkdf1(u32 hashAlgId, const u8* pass, u32 passLen, const u8* salt, u32 saltLen,
             u32 iterations, u8* out, u32 outLen);
u32 KvPbkdf2(u32 hashAlgId, const u8* pass, u32 passLen, const u8* salt, u32 saltLen,
             u32 iterations, u8* out, u32 outLen);

/* Checks the MAC of a PFX (RFC 7292 section 4): authSafe is the ContentInfo
 * node, macData the MacData node. */
u32 kvcrypto_PKCS12_verify_mac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData,
                               const char* pass, s32 passLen);

/* Key and IV for an AlgorithmIdentifier node: PKCS#12 PBE (RFC 7292 C) and
 * PBES1 (RFC 8018 6.1) identifiers, or PBES2 with PBKDF2 (RFC 8018 6.2). The
 * password is NUL-terminated (null is the empty one); mode 0 ECB, 1 CBC. Key
 * and IV follow the output-buffer rule for data. */
u32 KvPKCS12_PBE_keyivgen(const BlkBerTreeTag* algId, const char* pass, u32* symmAlgId, u32* mode,
                          u8* key, u32* keyLen, u8* iv, u32* ivLen);
u32 KvPKCS5_v2_PBE_keyivgen(const BlkBerTreeTag* algId, const char* pass, u32* symmAlgId,
                            u32* mode, u8* key, u32* keyLen, u8* iv, u32* ivLen);

/* A PrivateKeyInfo (RFC 5208) given by its tag and first child: RSA, SM2 and
 * the named curves, or explicit prime-curve parameters of a known curve. */
u32 kvcrypto_PKCS8_parse_prikey(u16 tag, const BlkBerTreeTag* firstChild, BlkAsymKeyTag* key);
/* A PrivateKeyInfo, or with a password an EncryptedPrivateKeyInfo, in DER. */
u32 KvPkcs8DecodePriKey(const u8* der, u32 len, const char* pass, BlkAsymKeyTag* key);

/* Walks every SafeBag of a SafeContents node (safeContentsBag nesting is
 * bounded). The certificate is an allocated buffer that a later marked
 * certificate replaces; free it with KvMemFree. */
u32 kvcrypto_PKCS12_parse_bags(const BlkBerTreeTag* safeContents, const char* pass,
                               BlkAsymKeyTag* key, u8** cert, u32* certLen, u32* found);

/* Reads a PFX file (the password may be empty, never null) into its private
 * key and certificate; the certificate follows the output-buffer rule. */
u32 KvPfxParse(const char* path, const char* pass, BlkAsymKeyTag* key, u8* cert, u32* certLen);
/* The same from bytes in memory. */
u32 KvPfxParseData(const u8* pfx, u32 len, const char* pass, BlkAsymKeyTag* key, u8* cert,
                   u32* certLen);

#ifdef __cplusplus
}
#endif

#endif
