/* The token's second command family: 80 33 00 00 with a data field of one
 * TLV whose tag names the function (token parameters, the PIN state of PIN
 * type 5, the second application-creation form, container objects, key-pair
 * generation and removal, private-key operations, plain and enveloped key
 * import, session-key import and the media id). Three frames carry it:
 *
 *   short, one-byte length:  80 33 00 00 Lc tag len value
 *   short, two-byte length:  80 33 00 00 Lc tag len[2] value
 *   extended:                80 33 00 00 00 Lc[2] tag len (1 or 2 bytes) value
 *
 * Lc counts tag, length bytes and value; integers are big-endian. appId and
 * cntId are the token's u16 ids; keySpec is 2 for the signature key and 1
 * for the exchange key. Every length an answer carries is checked against
 * the bytes received and against the field or buffer it lands in
 * (COS_ERR_BAD_ANSWER), and nothing is copied from a refused answer. */
#ifndef COS_APDU_TAG_H
#define COS_APDU_TAG_H

#include "CosApdu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COS_ERR_TAG_NULL_FIELD 0xE0600007u  /* missing object data or signature input */
#define COS_ERR_TAG_BAD_ITEM 0xE0603001u    /* container item other than 16 and 32 */
#define COS_ERR_TAG_SHORT_KEY 0xE0603004u   /* 4096-bit enveloped key under 1280 bytes */
#define COS_ERR_TAG_NO_OBJECT 0xE0603102u   /* object answer under its 4-byte head */

/* Largest value of the token-parameter write: it is built in a 256-byte area. */
#define COS_TAG_PARAM_MAX 247u
/* The signature's short frame keeps the high byte of Lc in P2, so the two
 * signature inputs together stay below this many bytes. */
#define COS_TAG_SM2_SIGN_FIELDS_MAX 238u
/* The media-id read is built in a 48-byte area. */
#define COS_TAG_MEDIA_ID_ASK_MAX 41u
/* Enciphered bytes of a 4096-bit RSA key that travel in the second command. */
#define COS_TAG_RSA4096_HEAD_BYTES 1280u
/* The largest container object: what one object write carries behind its
 * 9 bytes of ids, kind and length in a data field of at most 0xFFFF bytes.
 * A length the token or a shared record gives beyond it is no object's. */
#define COS_TAG_OBJECT_MAX (0xFFFFu - 9u)

/* Kinds of the plain key import. The key buffer starts with the u32 bit
 * length in host order, then the key bytes: RSA public: modulus, exponent
 * right-aligned in 4 bytes; RSA pair: modulus, exponent (4 bytes), private
 * exponent, then the primes, the two exponents and the coefficient, each
 * half the modulus length; SM2 public: X, Y; SM2 private: the private value. */
#define COS_TAG_KEY_RSA_PUBLIC 0u
#define COS_TAG_KEY_RSA_PAIR 1u
#define COS_TAG_KEY_SM2_PUBLIC 128u
#define COS_TAG_KEY_SM2_PRIVATE 129u

/* Container items of the removal command. */
#define COS_TAG_ITEM_CERT 16u
#define COS_TAG_ITEM_KEY_PAIR 32u

/* E0: token parameters, back to their defaults or written. */
u32 CosApduExtResetParam(u32 slotId);
u32 CosApduExtWriteParam(u32 slotId, const u8* value, u32 len);
/* E3: the PIN state of PIN type 5; each output optional. */
u32 CosApduExtGetPinInfo(u32 slotId, u32 selector, u32* pRetryLimit, u32* pTriesLeft,
                         u32* pInitialPin);
/* E4: the record's numbers take wire order in the caller's record, as with
 * CosApduCreateApp; the two words follow it. */
u32 CosApduExtCreateApp(u32 slotId, BlkCosAppCreateTag* pRecord, u32 firstWord, u32 secondWord);

/* E5 to E9: objects inside a container. */
u32 CosApduExtCreateObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 size, u32 access1,
                           u32 access2, u32 access3);
/* Seven u32 values, each output optional. */
u32 CosApduExtGetKeyInfo(u32 slotId, u32 appId, u32 cntId, u32* p0, u32* p1, u32* p2, u32* p3,
                         u32* p4, u32* p5, u32* p6);
/* The object data (at most size bytes) under the output-buffer rule. */
u32 CosApduExtReadObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 size, u8* out,
                         u32* pLen);
u32 CosApduExtWriteObject(u32 slotId, u32 appId, u32 cntId, u32 kind, const u8* data, u32 len);
/* Nothing to delete (6A93) counts as success. */
u32 CosApduExtDeleteObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 subKind);

/* EA: key-pair generation, RSA of 1024, 2048 or 4096 bits or SM2 (256). The
 * record is zeroed and filled with the public key. */
u32 CosApduExtGenKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 bits,
                         BlkAsymKeyTag* pKey);
/* EB (item 32, the key pair) or EC (item 16, the certificate). */
u32 CosApduExtDeleteCntItem(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 item);

/* ED: private-key operations. The decryptions hand out the result under the
 * output-buffer rule; the signature writes r || s as CosJoinSignature does
 * (COS_ERR_OUTPUT_TOO_SHORT with the needed length when the output is
 * shorter, nothing written). The SM2 cipher is X, Y (keyLen bytes
 * each), the 32-byte hash and C2. */
u32 CosApduExtRsaPriKeyDecrypt(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* data,
                               u32 len, u8* out, u32* pLen);
u32 CosApduExtSm2Sign(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 reserved,
                      const u8* first, u32 firstLen, const u8* second, u32 secondLen, u8* out,
                      u32* pLen);
u32 CosApduExtSm2Decrypt(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 keyLen,
                         const u8* cipher, u32 cipherLen, u8* out, u32* pLen);

/* EF: key import. Plain: a kind above and its key buffer. */
u32 CosApduExtImportKeyPair(u32 slotId, u32 appId, u32 cntId, u32 kind, const u8* keyBuffer,
                            u32 bufferLen);
/* Enveloped RSA: the session key wrapped under a container key, the private
 * key enciphered under the session key; 4096-bit keys go in three commands,
 * all built and checked before the first is sent. selector 2 picks the
 * second unwrapping form. */
u32 CosApduExtImportRsaEnvKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 selector,
                                  u32 symmId, u32 mode, const u8* wrapped, u32 wrappedLen,
                                  u32 bits, const u8* enciphered, u32 encipheredLen);
/* Enveloped SM2: a GM/T 0016 enveloped key pair of envelopeLen bytes (the
 * cipher length inside it is checked against that length). */
u32 CosApduExtImportEccEnvKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 selector,
                                  const u8* envelope, u32 envelopeLen);
/* F7: a session key under the token code of symmId and mode; the token's
 * u16 handle comes back. */
u32 CosApduExtImportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmId, u32 mode,
                               const u8* key, u32 len, u32* pHandle);

/* D1: the media id, asking for len bytes (at most COS_TAG_MEDIA_ID_ASK_MAX),
 * under the output-buffer rule. D0: a new media id. */
u32 CosApduExtReadMediaId(u32 slotId, u32 len, u8* out, u32* pLen);
u32 CosApduExtChangeMediaId(u32 slotId, const u8* mediaId, u32 len);

#ifdef __cplusplus
}
#endif

#endif
