/* Hash objects of the slot layer: the record each token object keeps per
 * hash handle in its hash-object map, its sign descriptor, and the calls the
 * signing and verification entries make on it. The entries themselves
 * (SlotHashInit .. SlotHashRelease) are declared with the slot function list.
 *
 * A hash object is touched only while its slot's token is taken (the slot's
 * lock): SlotHashFind takes it, and a caller of SlotHashPrepareSign holds it
 * for as long as it reads the object. */
#ifndef SLOT_HASH_H
#define SLOT_HASH_H

#include "KvArray.h"
#include "KvAsymKey.h"
#include "KvTypes.h"
#include "SlotServices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLOT_ERR_NO_HASH_OBJECT 0xE0603005u /* unknown or released hash handle */
#define SLOT_ERR_HASH_FINISHED 0xE060300Bu  /* data after the object was finished */
#define SLOT_ERR_HASH_SHORT_BUFFER 0xE060300Cu
#define SLOT_ERR_HASH_NOT_READY 0xE060300Eu /* unfinished, or data type 3 refused */
#define SLOT_HASH_UNKNOWN_ID 0xFFFFFFFEu    /* SlotHashSizes: an id without sizes */

#define SLOT_HASH_VALUE_SIZE 512u
#define SLOT_HASH_REMAINDER_SIZE 128u
#define SLOT_SIGN_ID_SIZE 64u
#define SLOT_SIGN_TEXT_SIZE 2048u
/* Processed length of a descriptor whose digest field holds a whole digest. */
#define SLOT_SIGN_WHOLE_DIGEST 0xFFFFFFFFu
/* Character set of a descriptor without a display text. */
#define SLOT_SIGN_NO_CHARSET 0xFFFFFFFFu
#define SLOT_SIGN_DATA_PLAIN 1u
#define SLOT_SIGN_DATA_TOKEN_ONLY 3u

/* What is signed and how. The data pointer points into the hash object's
 * data copy; a descriptor is built again whenever that copy changes. */
typedef struct BlkSlotSignDescTag {
  u32 u4DataType; /* 0 not built yet, 1 plain, others from the sign-data parser */
  u32 u4HashId;
  u32 u4Charset; /* SLOT_SIGN_NO_CHARSET: none */
  u32 u4Za;      /* 1: an SM2 digest over Za and the data is wanted */
  u8 au1SignerId[SLOT_SIGN_ID_SIZE];
  u32 u4SignerIdLen;
  u8 au1Digest[SLOT_HASH_VALUE_SIZE]; /* whole digest or mid-state */
  u32 u4DigestLen;
  u32 u4Processed;   /* SLOT_SIGN_WHOLE_DIGEST, or the bytes (Za included) the mid-state covers */
  const u8* pu1Data; /* data still to be hashed */
  u32 u4DataLen;
  u32 u4HostPart; /* leading bytes of that data the host may hash */
  char szText[SLOT_SIGN_TEXT_SIZE];
} BlkSlotSignDescTag;

struct BlkSlotHashObjTag {
  u32 u4Handle; /* slot id in bits 24-31 */
  u32 u4HashId;
  void* hHash;    /* the running host hash (also made for token hashing) */
  KvArray* pData; /* every byte fed so far, or null once dropped */
  u32 u4Finished;
  u8 au1Value[SLOT_HASH_VALUE_SIZE];
  u32 u4Prepared;
  BlkSlotSignDescTag stDesc;
  u8 au1Remainder[SLOT_HASH_REMAINDER_SIZE]; /* token hashing: bytes not sent yet */
  u32 u4RemainderLen;
  u32 u4TokenFinal;
};

/* The map callbacks of the token object's hash-object list: the list keeps
 * a copy of the record (the copy takes over its hash context and data
 * copy), frees both with the record, and matches whole handles. */
void* SlotHashObjClone(const void* item);
void SlotHashObjFree(void* item);
s32 SlotHashObjCompare(const void* item, const void* key);
/* Makes an empty hash-object list for a new token object. */
u32 SlotHashMapCreate(void** ppMap);

/* Takes the token of the slot in bits 24-31 of the handle and finds the
 * object. On 0 and on SLOT_ERR_NO_HASH_OBJECT the token stays taken and the
 * caller gives it back (SlotTokenRelease); on other failures nothing is
 * taken. */
u32 SlotHashFind(u32 hashHandle, BlkTokenObjTag** ppToken, BlkSlotHashObjTag** ppObject);
/* The object of a handle in a token the caller holds; an object of another
 * slot is not found. */
u32 SlotHashLookup(BlkTokenObjTag* pToken, u32 hashHandle, BlkSlotHashObjTag** ppObject);
/* Prepares a finished object for a signature or verification with the key
 * (its public part): builds the descriptor, and hashes on the host what the
 * descriptor lets the host hash (with Za for SM2). usage bit 1 lets the data
 * be shown; tokenParses 1: the token reads the sign data itself. */
u32 SlotHashPrepareSign(u32 slotId, BlkSlotHashObjTag* pObject, const BlkAsymKeyTag* pKey,
                        u32 usage, u32 tokenParses);
/* Feeds Za of the signer id (at most 64 bytes) and the key's public point to
 * an SM3 context; another context answers 0xE0603004. */
u32 SlotHashZa(void* hHash, const u8* id, u32 idLen, const BlkAsymKeyTag* pKey);
/* The block, state (mid-state) and digest sizes in bytes of a host hash id
 * (MD5 to SM3 and MD5 with SHA-1), known without a context; each output is
 * optional. Any other id answers SLOT_HASH_UNKNOWN_ID and writes nothing.
 * The hash operations ask their context instead. */
u32 SlotHashSizes(u32 hashId, u32* pBlockSize, u32* pStateSize, u32* pDigestSize);
/* Bit 0 of this word of the device settings forces plain signing; a
 * non-zero value of the second lets the token parse the sign data. */
#define SLOT_SETTINGS_PLAIN_SIGN_WORD 68u
#define SLOT_SETTINGS_TOKEN_PARSES_WORD 72u

#ifdef __cplusplus
}
#endif

#endif
