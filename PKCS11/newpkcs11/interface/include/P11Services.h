/* Object-interface callbacks of the PKCS#11 interface that the PKCS#11 hook
 * bodies forward to, and the vendor-number block of PKCS#11 hook [41]. */
#ifndef P11_SERVICES_H
#define P11_SERVICES_H

#include "KvTypes.h"

#ifdef __cplusplus
#include <cstddef>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Key identifier text: container name + "#2" for key spec 1, + "#1" for key
 * spec 2; other key specs 0x82. */
u32 P11HookKeyIdText(const char* containerName, u32 keySpec, char* text, u32* pLen);
/* Alternative body of the key-identifier hook: identifier = SHA-1 of the DER
 * public key (hash failure 0xE0600019). */
u32 P11HookKeyIdHash(const void* pKeyRecord, const char* containerName, u32 keySpec, char* text,
                     u32* pLen);

/* The container named by the template's label; key spec from the identifier's
 * "#1"/"#2" suffix. Templates are attribute blobs with their byte length. */
u32 P11HookCntForNewKey(u32 slotId, u32 appHandle, const void* pTemplate, u32 templateLen,
                        u32* pContainer, u32* pKeySpec);
u32 P11HookCntForNewKeyFwd(u32 slotId, u32 appHandle, const void* pTemplate, u32 templateLen,
                           u32* pContainer, u32* pKeySpec);
u32 P11HookCntById(u32 slotId, u32 appHandle, const void* pTemplate, u32 templateLen,
                   u32* pContainer, u32* pKeySpec);
u32 P11HookCntByIdEx(u32 slotId, u32 appHandle, u32 objectClass, const void* pTemplate,
                     u32 templateLen, u32* pContainer, u32* pKeySpec);

/* The container whose name equals the template's label (none: 0x30). */
u32 P11HookFindCntByLabel(u32 slotId, u32 appHandle, u32 keyHandle, const void* pTemplate,
                          u32 templateLen, u32* pContainer);
u32 P11HookCntOfHandle(u32 slotId, u32 appHandle, u32 keyHandle, const void* pTemplate,
                       u32 templateLen, u32* pContainer);

/* 0 when both templates name the same container key; missing attribute
 * 0xD0, different 0xD1. */
u32 P11HookCheckKeyPairTmpl(const void* pPublic, u32 publicCount, const void* pPrivate,
                            u32 privateCount);

/* Vendor key-type and mechanism numbers (128 bytes, size preset 128); the
 * interface's defaults include 0x10001 and 0x10007. */
typedef struct P11VendorNumberBlock {
  u32 au4Word[32];
} P11VendorNumberBlock;

/* The interface's vendor numbers: word n (2 to 31) of the block above is
 * P11VendorNumbers[P11_VENDOR_INDEX(n)], zero-extended; defaults built in,
 * replaced at C_Initialize when hook [41] supplies them. */
#define P11_VENDOR_NUMBERS 30u
#define P11_VENDOR_INDEX(word) ((word) - 2u)
#define P11_VENDOR_WORD_CKK_SM2 7u    /* default 0x10001 */
#define P11_VENDOR_WORD_RESERVED27 27u /* default 0x10007 */
extern u64 P11VendorNumbers[P11_VENDOR_NUMBERS];

/* The C_InitToken input that the interface hands to hook [25] (packed, 50
 * bytes): a heap copy of the SO PIN or null, its length, a reserved 16-bit
 * field (0) and the 32-character label padded with blanks. */
#define P11_INIT_TOKEN_LABEL_LEN 32u
#pragma pack(push, 1)
typedef struct BlkP11InitTokenInputTag {
  const u8* pPin;
  u64 u8PinLen;
  u16 u2Reserved;
  char achLabel[P11_INIT_TOKEN_LABEL_LEN];
} BlkP11InitTokenInputTag;
#pragma pack(pop)

#ifdef __cplusplus
}

static_assert(sizeof(P11VendorNumberBlock) == 128, "vendor-number block layout");
static_assert(sizeof(BlkP11InitTokenInputTag) == 50, "C_InitToken input layout");
static_assert(offsetof(BlkP11InitTokenInputTag, achLabel) == 18, "C_InitToken input layout");
#endif

#endif
