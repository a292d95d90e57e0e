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
/* pInput: the C_InitToken input, BlkP11InitTokenInputTag (P11Services.h).
 * An SO PIN longer than 64 bytes answers 0xE0600004, a null PIN with a
 * non-zero length 0xE0600007. */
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

/* 1 when the build profile holds a dialog-trigger value equal to the PIN
 * (same length, at most 64 bytes), else 0; also 0 without a profile. */
u32 P11IsDialogTriggerPin(const u8* pin, u32 pinLen);
/* User login without a PIN: the PIN dialog for the user PIN, or 0xA1 on a
 * token with named applications (state word 2) that has no protected
 * authentication path. */
u32 P11LoginPinDialog(u32 slotId, u32 appHandle);
/* Import of a CFCA envelope (tokens whose state word is not 2): key type 1
 * takes an RSA form with a 1024-, 2048- or 4096-bit transport key and
 * three-key 3DES, key type 2 an SM2 form; anything else answers 0x63. */
u32 P11ImportCfcaEnvelope(u32 containerHandle, u32 keyType, u32 keySpec, u32 importOption,
                          const u8* envelope, u32 envelopeLen);

/* Bodies that other builds' tables may hold, by the entry they fit. */
/* [38]: the login without the device-class rule. */
u32 P11LoginStandard(u32 slotId, u32 appHandle, u32 isUser, const u8* pin, u8 pinLen);
/* [23]: the default-PIN check only: slot hook [69] for operation code 3 or 4
 * by the hash object's data type; with flag 1 a token whose flags carry
 * 0x80000 answers 0x60606001. */
u32 P11HookConfirmSignDefaultPin(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec,
                                 u32 algId, u32 hashHandle, u8* signature, u32* pSignatureLen);
/* Container clean-up: when the application holds two containers or more,
 * deletes every one (whole) but the given container. */
u32 P11CntDeleteOthers(u32 appHandle, u32 containerHandle);

#ifdef __cplusplus
}
#endif

#endif
