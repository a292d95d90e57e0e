/* The SKF application interface as GM/T 0016 writes it, for the test client:
 * written here from the standard, independent of the library's headers. */
#ifndef GMT0016_TEST_H
#define GMT0016_TEST_H

#include <stdint.h>

/* Declares what a client needs to call an SKF library through function pointers: fixed-width base
   types, byte-packed structures, status codes and pointer types for the calls. Handles lead from
   one to the next: a device opens applications, an application opens containers, and containers or
   devices yield key, digest and agreement handles. The calls return a ULONG status and hand
   results back through pointers. Sizes and field order here must match the library's binary layout
   exactly, since nothing checks them at run time. */
typedef int8_t INT8;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int32_t BOOL;
/* Must stay 32 bits wide. On 64-bit Linux an unsigned long has 8 bytes, which would shift the
   fields of the packed structures and make a library writing through ULONG* fill only half of the
   variable. */
typedef uint32_t ULONG;
typedef uint32_t UINT32;
/* Not const, so a caller holding a const string has to cast it even for names that are only passed
   in. */
typedef char* LPSTR;
/* Device, application, container, key, digest and MAC handles are all plain void pointers, so the
   compiler accepts one kind in place of another. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;

#pragma pack(push, 1)
typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Packed size is 294 bytes. The versions and texts take 198, so AlgSymCap starts at offset 198;
   with natural alignment it would move to 200 and the whole to 296, and the fields after it would
   be misread. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  /* The type does not promise a terminating zero in this or the other text fields, so printing
     should be bounded by the array size. */
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO;
#pragma pack(pop)

/* Success is the zero value, so failure is tested as anything other than SAR_OK, not as a negative
   number. */
#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
/* These are values of *pulDevState, not return codes. Absent equals SAR_OK in number, so the
   status and the state must be checked separately. */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001

typedef ULONG (*PFN_SKF_WaitForDevEvent)(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Takes no argument, so a caller cannot say which waiting call is meant. */
typedef ULONG (*PFN_SKF_CancelWaitForDevEvent)(void);
/* The list holds names that each end in a zero byte, with one more zero after the last: "A" and
   "BC" take 2 + 3 + 1 = 6 bytes. pulSize therefore counts bytes, not names. */
typedef ULONG (*PFN_SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE hDev);
typedef ULONG (*PFN_SKF_GetDevState)(LPSTR szDevName, ULONG* pulDevState);
typedef ULONG (*PFN_SKF_SetLabel)(DEVHANDLE hDev, LPSTR szLabel);
typedef ULONG (*PFN_SKF_GetDevInfo)(DEVHANDLE hDev, DEVINFO* pDevInfo);
typedef ULONG (*PFN_SKF_LockDev)(DEVHANDLE hDev, ULONG ulTimeOut);
typedef ULONG (*PFN_SKF_UnlockDev)(DEVHANDLE hDev);
typedef ULONG (*PFN_SKF_Transmit)(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                  BYTE* pbData, ULONG* pulDataLen);
typedef ULONG (*PFN_SKF_ChangeDevAuthKey)(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
typedef ULONG (*PFN_SKF_DevAuth)(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
typedef ULONG (*PFN_SKF_GenRandom)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

/* ---- applications, PINs, files and containers ---- */
typedef HANDLE HAPPLICATION;
/* As plain aliases of HANDLE, swapped application and container arguments still compile. */
typedef HANDLE HCONTAINER;
#pragma pack(push, 1)
/* 32 + 3 * 4 = 44 bytes. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE;
#pragma pack(pop)
typedef ULONG (*PFN_SKF_CreateApplication)(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                           ULONG dwAdminPinRetryCount, LPSTR szUserPin,
                                           ULONG dwUserPinRetryCount, ULONG dwCreateFileRights,
                                           HAPPLICATION* phApplication);
/* Despite its singular name, szAppName receives the whole list of names, with pulSize as its
   length; the opening and deleting calls take one name in the same parameter. */
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_DeleteApplication)(DEVHANDLE hDev, LPSTR szAppName);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName,
                                         HAPPLICATION* phApplication);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION hApplication);
typedef ULONG (*PFN_SKF_ClearSecureState)(HAPPLICATION hApplication);
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                   ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_ChangePIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                   LPSTR szNewPin, ULONG* pulRetryCount);
/* There is no PIN type to choose: the administrator PIN authorises the call and the new value is
   for the user PIN. */
typedef ULONG (*PFN_SKF_UnblockPIN)(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                    LPSTR szNewUserPIN, ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType,
                                    ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                    BOOL* pbDefaultPin);
typedef ULONG (*PFN_SKF_CreateFile)(HAPPLICATION hApplication, LPSTR szFileName,
                                    ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
typedef ULONG (*PFN_SKF_DeleteFile)(HAPPLICATION hApplication, LPSTR szFileName);
typedef ULONG (*PFN_SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
typedef ULONG (*PFN_SKF_GetFileInfo)(HAPPLICATION hApplication, LPSTR szFileName,
                                     FILEATTRIBUTE* pFileInfo);
/* ulSize is the amount asked for and pulOutLen reports the amount delivered, so a caller should go
   by the latter when using the data. */
typedef ULONG (*PFN_SKF_ReadFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                  ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
/* Has no output length, so the status is the only word on whether the data was written. */
typedef ULONG (*PFN_SKF_WriteFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                   BYTE* pbData, ULONG ulSize);
typedef ULONG (*PFN_SKF_CreateContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                         HCONTAINER* phContainer);
typedef ULONG (*PFN_SKF_DeleteContainer)(HAPPLICATION hApplication, LPSTR szContainerName);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                       HCONTAINER* phContainer);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER hContainer);
/* As in the application listing, the name parameter is the output buffer for a list. */
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                       ULONG* pulSize);
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
/* bSignFlag picks which of the container's two certificates is meant, the signing or the
   encryption one; the export call must be given the same flag to read it back. */
typedef ULONG (*PFN_SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                           ULONG ulCertLen);
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                           ULONG* pulCertLen);

/* ---- key pairs, signatures, digests and external keys ---- */
#pragma pack(push, 1)
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  /* 256 bytes set the ceiling at 2048-bit keys. The structure keeps its 268 bytes for shorter keys
     too, and BitLen tells the actual size. */
  BYTE Modulus[256];
  BYTE PublicExponent[4];
} RSAPUBLICKEYBLOB;
/* 1164 bytes in all. The first four fields repeat the public blob, so the public part can be
   copied out as the leading 268 bytes. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[256];
  BYTE PublicExponent[4];
  BYTE PrivateExponent[256];
  /* The primes and the three values derived from them have half the modulus size, 128 bytes each
     for 2048 bits. */
  BYTE Prime1[128];
  BYTE Prime2[128];
  BYTE Prime1Exponent[128];
  BYTE Prime2Exponent[128];
  BYTE Coefficient[128];
} RSAPRIVATEKEYBLOB;
/* 132 bytes. Each coordinate has room for 512 bits, so a 256-bit curve such as SM2 fills only 32
   of the 64 bytes. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[64];
  BYTE YCoordinate[64];
} ECCPUBLICKEYBLOB;
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[64];
} ECCPRIVATEKEYBLOB;
/* A fixed head of 164 bytes followed by CipherLen bytes of cipher text. sizeof gives 165 because
   of the one-byte array, so a variable of this type holds no more than one cipher byte; callers
   must supply a larger buffer and cast it. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[64];
  BYTE YCoordinate[64];
  BYTE HASH[32];
  ULONG CipherLen;
  /* Only the first byte of the tail is declared. A 16-byte session key needs 164 + 16 = 180 bytes
     from the start of the blob. */
  BYTE Cipher[1];
} ECCCIPHERBLOB;
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[64];
  BYTE s[64];
} ECCSIGNATUREBLOB;
/* PubKey starts at offset 76 and ECCCipherBlob at 208. The latter must stay last, as its cipher
   text runs on past the declared end: with 16 cipher bytes the whole takes 208 + 180 = 388 bytes. */
typedef struct Struct_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB;
#pragma pack(pop)

typedef ULONG (*PFN_SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitsLen,
                                       RSAPUBLICKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pBlob);
/* The key choice comes second and pushes the bit length to third place. Both are ULONG, so
   swapping them gives no compiler error. */
typedef ULONG (*PFN_SKF_Ex_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen,
                                          RSAPUBLICKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_Ex_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                                          ECCPUBLICKEYBLOB* pBlob);
/* Carries two layers: the wrapped symmetric key, and the key pair encrypted under it with
   ulSymAlgId. Each has its own length. */
typedef ULONG (*PFN_SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId,
                                          BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                          BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* No length is passed; the extent of the envelope follows from the CipherLen inside it. */
typedef ULONG (*PFN_SKF_ImportECCKeyPair)(HCONTAINER hContainer,
                                          ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
/* The blob is a byte pointer because its shape depends on the container's key type: 268 bytes for
   RSA, 132 for ECC. */
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                         ULONG* pulBlobLen);
typedef ULONG (*PFN_SKF_RSASignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbSignature, ULONG* pulSignLen);
typedef ULONG (*PFN_SKF_RSAVerify)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                                   ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
/* An ECC signature has a fixed 128-byte blob, so unlike the RSA call there is no length to pass or
   return. */
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen,
                                     ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*PFN_SKF_ECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                   ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*PFN_SKF_RSASignHash)(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                     BYTE* pbSignature, ULONG* pulSignLen);
typedef ULONG (*PFN_SKF_ECCSignHash)(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                     ECCSIGNATUREBLOB* pSignature);
/* The algorithm comes before the container here, the other way round from the key generation
   calls. */
typedef ULONG (*PFN_SKF_SignData)(ULONG ulAlgId, HCONTAINER hContainer, BYTE* pbData,
                                  ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
/* The public key and id serve SM2 signing, where the signer's identity is hashed ahead of the
   message; a plain digest does without them. */
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                    unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
typedef ULONG (*PFN_SKF_Digest)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                ULONG* pulHashLen);
/* Feeds one part of a message into the handle from the init call; the final call then delivers the
   hash. SKF_Digest does both for data held in one piece. */
typedef ULONG (*PFN_SKF_DigestUpdate)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
typedef ULONG (*PFN_SKF_DigestFinal)(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* The private key comes back in the caller's blob rather than staying in a container, so the first
   argument of this and the other external key calls is a device. */
typedef ULONG (*PFN_SKF_GenExtRSAKey)(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_ExtRSAPubKeyOperation)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                               BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                               ULONG* pulOutputLen);
typedef ULONG (*PFN_SKF_ExtRSAPriKeyOperation)(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                               BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                               ULONG* pulOutputLen);
/* The output has no capacity argument. SM2 cipher text is as long as its plain text, so the caller
   must provide 164 + ulPlainTextLen bytes. */
typedef ULONG (*PFN_SKF_ExtECCEncrypt)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       BYTE* pbPlainText, ULONG ulPlainTextLen,
                                       ECCCIPHERBLOB* pCipherText);
typedef ULONG (*PFN_SKF_ExtECCDecrypt)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                       ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                       ULONG* pulPlainTextLen);
typedef ULONG (*PFN_SKF_ExtECCSign)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                    BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*PFN_SKF_ExtECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                      BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);

/* ---- session keys, symmetric operations, MACs, agreement and decryption ---- */
#pragma pack(push, 1)
typedef struct Struct_BLOCKCIPHERPARAM {
  /* Room for 32 bytes whatever the cipher; SM4, with its 16-byte block, uses half. IVLen says how
     many count. */
  BYTE IV[32];
  ULONG IVLen;
  ULONG PaddingType;
  /* Counted in bits, while IVLen counts bytes. It concerns feedback modes, and cmd_symm.c leaves
     it 0. */
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM;
#pragma pack(pop)
typedef ULONG (*PFN_SKF_RSAExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId,
                                             RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                             ULONG* pulDataLen, HANDLE* phSessionKey);
/* Makes the key, returns its handle and wraps it for pPubKey in one step. pData has no length, so
   it must have room for 164 bytes plus the wrapped key. */
typedef ULONG (*PFN_SKF_ECCExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                             HANDLE* phSessionKey);
typedef ULONG (*PFN_SKF_ImportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId,
                                          BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
/* No key length is passed, so pbKey must hold as many bytes as ulAlgID calls for. */
typedef ULONG (*PFN_SKF_SetSymmKey)(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
typedef ULONG (*PFN_SKF_Ex_GenerateKey)(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey);
/* Starts from an existing key handle, so one session key can be wrapped for several recipients
   without making a new one. */
typedef ULONG (*PFN_SKF_Ex_ECCExportSessionKeyByHandle)(HANDLE hSessionKey,
                                                        ECCPUBLICKEYBLOB* pPubKey,
                                                        ECCCIPHERBLOB* pData);
typedef ULONG (*PFN_SKF_Ex_RSAExportSessionKeyByHandle)(HANDLE hSessionKey,
                                                        RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                        BYTE* pbData, ULONG* pulDataLen);
/* Serves the handles that have no closing call of their own; devices, applications and containers
   are released by their own functions. */
typedef ULONG (*PFN_SKF_CloseHandle)(HANDLE hHandle);
/* The parameters go by value, all 44 bytes, while SKF_MacInit takes a pointer to the same
   structure. A pointer type that mixed these up would pass garbage. */
typedef ULONG (*PFN_SKF_EncryptInit)(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
typedef ULONG (*PFN_SKF_Encrypt)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
/* Output need not match input in length: a block cipher can only emit whole blocks, so a remainder
   waits for the next update or for the final call. */
typedef ULONG (*PFN_SKF_EncryptUpdate)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                       BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
typedef ULONG (*PFN_SKF_EncryptFinal)(HANDLE hKey, BYTE* pbEncryptedData,
                                      ULONG* pulEncryptedDataLen);
typedef ULONG (*PFN_SKF_DecryptInit)(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
typedef ULONG (*PFN_SKF_Decrypt)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                 BYTE* pbData, ULONG* pulDataLen);
typedef ULONG (*PFN_SKF_DecryptUpdate)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                       BYTE* pbData, ULONG* pulDataLen);
typedef ULONG (*PFN_SKF_DecryptFinal)(HANDLE hKey, BYTE* pbDecryptedData,
                                      ULONG* pulDecryptedDataLen);
typedef ULONG (*PFN_SKF_MacInit)(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
typedef ULONG (*PFN_SKF_Mac)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                             ULONG* pulMacLen);
typedef ULONG (*PFN_SKF_GenerateAgreementDataWithECC)(HCONTAINER hContainer, ULONG ulAlgId,
                                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                      BYTE* pbID, ULONG ulIDLen,
                                                      HANDLE* phAgreementHandle);
/* The responder's call. Both sponsor blobs are inputs, but the third blob of the same type,
   pTempECCPubKeyBlob, is an output to be sent back to the sponsor. */
typedef ULONG (*PFN_SKF_GenerateAgreementDataAndKeyWithECC)(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* Completes what SKF_GenerateAgreementDataWithECC began, hence the agreement handle in place of a
   container. Both blobs and the id belong to the other party. */
typedef ULONG (*PFN_SKF_GenerateKeyWithECC)(HANDLE hAgreementHandle,
                                            ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                            ULONG ulIDLen, HANDLE* phKeyHandle);
typedef ULONG (*PFN_SKF_RSADecrypt)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbIn,
                                    ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
typedef ULONG (*PFN_SKF_Ex_RSAPrvKeyDecrypt)(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen,
                                             BYTE* pbOut, ULONG* pulOutLen);
typedef ULONG (*PFN_SKF_ECCDecrypt)(HCONTAINER hContainer, BOOL bSignFlag,
                                    ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                    ULONG* pulPlainTextLen);
/* An alias rather than a second declaration, which lets cmd_symm.c keep either function in one
   variable. */
typedef PFN_SKF_ECCDecrypt PFN_SKF_Ex_PrvKeyDecrypt;

/* ---- device topic: whole flows (the identifiers one application's flow
 * uses) ---- */
#define FLOW_SGD_SM4_ECB 0x00000401
/* In a cmd_symm.c command this must be written with its 0x, as a bare 402 would be read as
   decimal. */
#define FLOW_SGD_SM4_CBC 0x00000402
#define FLOW_SGD_SM2_1 0x00020100
#define FLOW_SGD_SM3 0x00000001

#endif
