/* DER layer over the BER trees: object identifiers between dotted text and
 * DER, OID-to-algorithm maps, algorithm identifiers, node builders, the table
 * of named algorithm OIDs, X.509 names, ECC/SM2 signatures between r||s and
 * DER, BIT STRINGs, subject public keys and key usage. */
#ifndef KV_DER_H
#define KV_DER_H

#include "KvAsymKey.h"
#include "KvBer.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dotted OID texts taken from callers: at most this many characters. */
#define KV_DER_OID_TEXT_MAX 63u
/* Size of a whole DER OID made from such a text (0x06, length, content). */
#define KV_DER_OID_MAX 34u

/* One row of the named-OID table: NUL-padded name and dotted OID. */
typedef struct BlkAlgOidTag {
  char name[32];
  char oid[64];
} BlkAlgOidTag;

#define KV_ALG_OID_ROWS 150u
/* 150 rows and one all-zero row that ends the table. */
extern const BlkAlgOidTag g_pblkAlgOid[KV_ALG_OID_ROWS + 1];

/* OID conversion. */
u32 KvDerOidStr2Hex(const char* text, u8* out, u32* outLen);
u32 KvDerOidHexValue2Str(const u8* content, u32 len, char* text, u32 textSize);
u32 KvDerOidHex2Str(const u8* derOid, char* text, u32 textSize);
u32 KvDerOid2Str(const BlkBerTreeTag* node, char* text, u32 textSize);
u32 KvDerTreeNewOid(const char* text, BlkBerTreeTag** node);

/* OIDs to algorithm numbers (AsymAlgId, HashAlgId, SymmAlgId). */
u32 KvDerOid2KvAlgId(const BlkBerTreeTag* oid, u32* asymAlgId, u32* hashAlgId);
u32 KvDerOid2PBEKvAlgId(const BlkBerTreeTag* oid, u32* hashAlgId, u32* symmAlgId, u32* cbc);
u32 KvDerGetAlgIdFromAlgSequence(const BlkBerTreeTag* algId, u32* asymAlgId, u32* hashAlgId);
u32 KvDerGetAsymAlgIdFromSequence2(const BlkBerTreeTag* algId, u32* asymAlgId);
u32 KvDerGetAsymAlgIdFromSequence(const u8* der, u32 len, u32* asymAlgId);

/* Algorithm identifiers. */
u32 KvDerTreeNewSequenceOid(const char* oidText, BlkBerTreeTag* params, BlkBerTreeTag** out);
u32 KvDerTreeNewSignOid(u32 asymAlgId, u32 hashAlgId, BlkBerTreeTag** out);
u32 KvDerEncodeAlg(const char* oidText, const u8* params, u32 paramsLen, u8* out, u32* outLen);

/* Node builders: each node is unlinked and owned by the caller. */
u32 DerTreeNew(u16 tag, BlkBerTreeTag** node);
u32 KvDerTreeNew(u16 tag, const u8* value, u32 len, BlkBerTreeTag** node);
u32 KvDerTreeNewBigInt(const u8* mag, u32 len, BlkBerTreeTag** node);
u32 KvDerTreeNewInteger(u32 value, BlkBerTreeTag** node);
u32 KvDerTreeNewBitString(const u8* bits, u32 len, BlkBerTreeTag** node);
u32 KvDerTreeNewOctString(const u8* data, u32 len, BlkBerTreeTag** node);
u32 KvDerTreeNewNull(BlkBerTreeTag** node);
u32 KvDerTreeNewUtf8(const char* text, u32 len, BlkBerTreeTag** node);
u32 KvDerTreeNewPrintableString(const char* text, BlkBerTreeTag** node);
u32 KvDerTreeNewUtc(const char* text, BlkBerTreeTag** node);
u32 KvDerTreeNewGeneralizedTime(const char* text, BlkBerTreeTag** node);
u32 KvDerTreeNewSequence(BlkBerTreeTag** node);
u32 KvDerTreeNewSet(BlkBerTreeTag** node);

/* Tree wrappers. */
u32 KvDerTreeNewParent(u16 tag, BlkBerTreeTag** node);
u32 KvDerTreeNewParent2(u16 tag, BlkBerTreeTag** second, BlkBerTreeTag** first);
void KvDerTreeFree(BlkBerTreeTag** node);

/* Development output of the named-OID table. */
u32 KvBuildAlgOidList(const char* path);
u32 KvHex2Code(const u8* data, u32 len, char* out);

/* X.509 names: "type=value" pairs joined by commas, in DER order. */
u32 MakeX509Name(const BlkBerTreeTag* type, const BlkBerTreeTag* value, char* out, u32* outLen);
u32 KvDerTreeGetDnFromSubject(const BlkBerTreeTag* name, char* out, u32* outLen);
u32 ParseName(char** cursor, char** type, char** value, u32* valueLen);
u32 KvDerTreeNewSubject(const char* type, u32 valueLen, const char* value, BlkBerTreeTag** rdn);
u32 KvDerTreeNewSubjectSequence(const char* text, u32 len, BlkBerTreeTag** name);

/* ECC and SM2 signatures: raw r||s and SEQUENCE { INTEGER r, INTEGER s }. */
u32 KvDerEncodeEccSignature(const u8* rs, u32 rsLen, u8* out, u32* outLen);
u32 KvDerEncodeSm2Signature(const u8* rs, u32 rsLen, u8* out, u32* outLen);
u32 KvDerDecodeEccSignature(const u8* der, u32 derLen, u8* out, u32* outLen);
u32 innerPaddingEccSignature(u32 byteLen, const u8* rs, u32 rsLen, u8* out, u32* outLen);
u32 KvDerDecodeEccSignatureEx(const u8* der, u32 derLen, u32 byteLen, u8* out, u32* outLen);
u32 KvDerDecodeSm2Signature(const u8* der, u32 derLen, u8* out, u32* outLen);

/* BIT STRING contents. */
u32 DerBitStringRemovePadding(const u8* content, u32 len, u8* out, u32* outLen);
u32 KvDerGetBitString(const BlkBerTreeTag* node, u8* out, u32* outLen);
u32 KvDerGetBitString2(const u8* der, u32 derLen, u8* out, u32* outLen);

/* Subject public keys, signature values and key usage. */
u32 KvDerTreeNewPubKey(const BlkAsymKeyTag* key, BlkBerTreeTag** node);
u32 KvDerTreeGetPubKeyFromBitString(const BlkBerTreeTag* bitString, u32 asymAlgId, BlkAsymKeyTag* key);
u32 KvDerTreeGetPublicKey(const BlkBerTreeTag* spki, BlkAsymKeyTag* key);
u32 KvDerGetPubKeyViaSequence(const u8* der, u32 derLen, BlkAsymKeyTag* key);
u32 KvDerTreeGetSignature(const BlkBerTreeTag* bitString, u32 asymAlgId, u8* out, u32* outLen);
u32 KvDerTreeGetKeyUsage(const BlkBerTreeTag* extensions, u32* keyUsage);

#ifdef __cplusplus
}
#endif

#endif
