/* This build's bodies of the PKCS#11 hooks (entries of BlkP11HooksTag). */
#ifndef KV_P11_HOOKS_H
#define KV_P11_HOOKS_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlkInitTokenParamTag BlkInitTokenParamTag;

/* Arguments as the PKCS#11 interface passes them: slot id and application
 * handle first, templates as attribute blobs with their byte length, the
 * slot layer's u32 hash handle. */
u32 P11HookMakeKeyId(const void* pKeyRecord, const char* containerName, u32 keySpec, char* text,
                     u32* pLen);
u32 P11HookKeyProtectMode(u32 slotId, u32 slotHandle, u32 containerId, u32 keyType,
                          u32 keyUsage, u32 keyBits, u32* pMode);
u32 P11HookConfirmDecrypt(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec);
u32 P11HookConfirmUse(u32 slotId, u32 appHandle, u32 one, u32 containerHandle);
u32 P11HookConfirmSign(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec, u32 algId,
                       u32 hashHandle, u8* signature, u32* pSignatureLen);
/* pInput: the packed C_InitToken input (SO PIN pointer at byte 9, u8 length at
 * 17, 32-character label at 18). */
u32 P11HookInitToken(u32 slotId, const void* pInput, BlkInitTokenParamTag* pParam);
u32 P11HookFindKeyContainer(u32 slotId, u32 appHandle, const void* pTemplate, u32 templateLen,
                            u32* pContainer, u32* pKeySpec);
/* The object class is not passed on. */
u32 P11HookSelectContainer(u32 slotId, u32 appHandle, u32 objectClass, const void* pTemplate,
                           u32 templateLen, u32* pContainer, u32* pKeySpec);
u32 P11HookMatchContainer(u32 slotId, u32 appHandle, u32 keyHandle, const void* pTemplate,
                          u32 templateLen, u32* pContainer);
u32 P11HookMatchAttributes(const void* pPublic, u32 publicCount, const void* pPrivate,
                           u32 privateCount);
u32 P11HookLogin(u32 slotId, u32 appHandle, u32 isUser, const u8* pin, u8 pinLen);
u32 P11HookImportEnvelope(u32 slotId, u32 slotHandle, u32 containerHandle, u32 keyType,
                          u32 keySpec, u32 importOption, const u8* envelope, u32 envelopeLen);
u32 P11HookSignHash(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec, u32 algId,
                    u32 hashHandle, u8* signature, u32* pSignatureLen);

#ifdef __cplusplus
}
#endif

#endif
