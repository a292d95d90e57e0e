/* The token's command set as the card-OS driver sends it: the table of 8-byte
 * command headers, the plain and secure roads to the token, the cached device
 * information, and the builders and parsers of the device, PIN, application,
 * file and container commands. Integers inside commands and answers are
 * big-endian; the records below hold them in host order unless noted. */
#ifndef COS_APDU_H
#define COS_APDU_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results of the builders ---- */
#define COS_ERR_BAD_PARAM 0xE0602000u     /* bad argument or data that does not fit; nothing sent */
#define COS_ERR_BAD_ANSWER 0xE0602001u    /* answer of the wrong length or shape */
#define COS_ERR_SHORT_OUTPUT 0xE0602002u  /* caller's buffer shorter than the answer */
#define COS_ERR_NO_ENTRY 0xE0600003u      /* empty extension entry; random piece of a wrong length */
#define COS_ERR_PIN_LENGTH 0xE0603004u    /* new PIN (block) longer than the block area */
#define COS_SW_BASE 0xE0610000u           /* + status word other than 9000 */
#define COS_ERR_OUTPUT_TOO_SHORT 0xE060300Cu /* output shorter than r || s of a signature */

/* Command and answer buffers of one command. */
#define COS_APDU_BUFFER_SIZE 4096u

/* Block areas of the PIN commands: the new-PIN block {length, 00, PIN, 80}
 * rounded up to 16 bytes must fit 32 bytes for CHANGE PIN and 64 bytes for
 * UNBLOCK PIN, so new PINs of at most 29 and 61 bytes. */
#define COS_CHANGE_PIN_BLOCK_AREA 32u
#define COS_CHANGE_PIN_MAX_NEW_PIN 29u
#define COS_UNBLOCK_PIN_BLOCK_AREA 64u
#define COS_UNBLOCK_PIN_MAX_NEW_PIN 61u
#define COS_PIN_MAC_SIZE 4u

/* ---- command header table ---- */
#define COS_APDU_HEADER_ROWS 103u
#define COS_APDU_EXT_HEADER_ROWS 5u
extern const u8 CosApduHeaderTable[COS_APDU_HEADER_ROWS][8];
/* The extension's PIN commands and its one 80 33 function. */
extern const u8 CosApduExtHeaderTable[COS_APDU_EXT_HEADER_ROWS][8];

/* Row indexes of CosApduHeaderTable, in table order. */
enum CosApduRow {
  COS_ROW_READ_DEVICE_INFO = 0, /* 80 04 */
  COS_ROW_SET_LABEL,            /* 80 02 */
  COS_ROW_DEV_AUTH,             /* 80 10 */
  COS_ROW_CHANGE_DEV_AUTH_KEY,  /* 84 12 */
  COS_ROW_GET_PIN_INFO,         /* 80 14 */
  COS_ROW_VERIFY_PIN,           /* 80 18 */
  COS_ROW_UNBLOCK_PIN,          /* 84 1A */
  COS_ROW_CLEAR_SECURE_STATE,   /* 80 1C */
  COS_ROW_CREATE_APP,           /* 80 20 */
  COS_ROW_ENUM_APP,             /* 80 22 */
  COS_ROW_DELETE_APP,           /* 80 24 */
  COS_ROW_OPEN_APP,             /* 80 26 */
  COS_ROW_CLOSE_APP,            /* 80 28 */
  COS_ROW_CREATE_FILE,          /* 80 30 */
  COS_ROW_DELETE_FILE,          /* 80 32 */
  COS_ROW_ENUM_FILE,            /* 80 34 */
  COS_ROW_GET_FILE_INFO,        /* 80 36 */
  COS_ROW_READ_FILE,            /* 80 38 */
  COS_ROW_WRITE_FILE,           /* 80 3A */
  COS_ROW_OPEN_CONTAINER,       /* 80 42 */
  COS_ROW_CREATE_CONTAINER,     /* 80 40 */
  COS_ROW_CLOSE_CONTAINER,      /* 80 44 */
  COS_ROW_ENUM_CONTAINER,       /* 80 46 */
  COS_ROW_DELETE_CONTAINER,     /* 80 48 */
  COS_ROW_GET_CONTAINER_INFO,   /* 80 4A */
  COS_ROW_IMPORT_CERT,          /* 80 4C */
  COS_ROW_EXPORT_CERT,          /* 80 4E */
  COS_ROW_GEN_RANDOM,           /* 80 50 */
  COS_ROW_CHANGE_PIN,           /* 84 16 */
  COS_ROW_GEN_RSA_KEY_PAIR,     /* 80 54 */
  COS_ROW_RSA_EXPONENT,         /* data: 00 01 00 01 */
  COS_ROW_IMPORT_RSA_KEY_PAIR,  /* 80 56 */
  COS_ROW_RSA_SIGN_DATA,        /* 80 58 */
  COS_ROW_RSA_VERIFY,           /* 80 5E */
  COS_ROW_RSA_EXPORT_SESSION_KEY, /* 80 5A */
  COS_ROW_RSA_EXPORT_KEY,       /* 80 5C */
  COS_ROW_GEN_ECC_KEY_PAIR,     /* 80 70 */
  COS_ROW_IMPORT_ECC_KEY_PAIR,  /* 80 72 */
  COS_ROW_ECC_SIGN_DATA,        /* 80 74 */
  COS_ROW_ECC_VERIFY,           /* 80 76 */
  COS_ROW_ECC_EXPORT_SESSION_KEY, /* 80 78 */
  COS_ROW_ECC_EXPORT_KEY,       /* 80 80 */
  COS_ROW_EXT_ECC_ENCRYPT,      /* 80 7A */
  COS_ROW_GEN_AGREEMENT_DATA,   /* 80 82 */
  COS_ROW_GEN_AGREEMENT_DATA_AND_KEY, /* 80 84 */
  COS_ROW_GEN_AGREEMENT_KEY,    /* 80 86 */
  COS_ROW_EXPORT_PUBLIC_KEY,    /* 80 88 */
  COS_ROW_IMPORT_SESSION_KEY,   /* 80 A0 */
  COS_ROW_ENCRYPT_INIT,         /* 80 A4 */
  COS_ROW_ENCRYPT,              /* 80 A6 */
  COS_ROW_ENCRYPT_UPDATE,       /* 80 A8 */
  COS_ROW_ENCRYPT_FINAL,        /* 80 AA */
  COS_ROW_DECRYPT_INIT,         /* 80 AC */
  COS_ROW_DECRYPT,              /* 80 AE */
  COS_ROW_DECRYPT_UPDATE,       /* 80 B0 */
  COS_ROW_DECRYPT_FINAL,        /* 80 B2 */
  COS_ROW_DIGEST_INIT,          /* 80 B4 */
  COS_ROW_DIGEST,               /* 80 B6 */
  COS_ROW_DIGEST_UPDATE,        /* 80 B8 */
  COS_ROW_DIGEST_FINAL,         /* 80 BA */
  COS_ROW_MAC_INIT,             /* 80 BC */
  COS_ROW_MAC,                  /* 80 BE */
  COS_ROW_MAC_UPDATE,           /* 80 C0 */
  COS_ROW_MAC_FINAL,            /* 80 C2 */
  COS_ROW_CLOSE_HANDLE,         /* 80 C4 */
  COS_ROW_EXT_GEN_KEY_PAIR,     /* 80 33 EA */
  COS_ROW_EXT_PIN_STATE,        /* 80 33 E3, completed by the next row */
  COS_ROW_EXT_PIN_STATE_MORE,
  COS_ROW_EXT_CREATE_APP,       /* 80 33 E4 */
  COS_ROW_EXT_IMPORT_SESSION_KEY, /* 80 33 F7, completed by the next row */
  COS_ROW_EXT_IMPORT_SESSION_KEY_MORE,
  COS_ROW_EXT_DELETE_CNT_ITEM,  /* 80 33 .. 0A 00 08 */
  COS_ROW_EXT_DECRYPT,          /* 80 33: RSA and SM2 private-key decryption */
  COS_ROW_EXT_SM2_SIGN,         /* 80 33 ED, completed by the next row */
  COS_ROW_EXT_SM2_SIGN_MORE,
  COS_ROW_EXT_CREATE_OBJECT,    /* 80 33 E5 */
  COS_ROW_EXT_GET_KEY_INFO,     /* 80 33 E6 */
  COS_ROW_EXT_READ_OBJECT,      /* 80 33 E7 */
  COS_ROW_EXT_WRITE_OBJECT,     /* 80 33 E8, completed by the next row */
  COS_ROW_EXT_WRITE_OBJECT_MORE,
  COS_ROW_EXT_DELETE_OBJECT,    /* 80 33 E9 */
  COS_ROW_SET_SYMM_KEY,         /* 80 A2 */
  COS_ROW_EXT_RESET_PARAM,      /* 80 33 E0, completed by the next row */
  COS_ROW_EXT_RESET_PARAM_MORE,
  COS_ROW_EXT_PARAM,            /* 80 33: write parameter, import key pair, PIN information */
  COS_ROW_FP_REGISTER,          /* 80 57 02 */
  COS_ROW_FP_CANCEL,            /* 80 57 05 */
  COS_ROW_FP_DELETE,            /* 80 57 04 */
  COS_ROW_FP_ENUM,              /* 80 57 00 */
  COS_ROW_FP_GET_STATE,         /* 80 57 01 */
  COS_ROW_FP_VERIFY,            /* 80 57 03 02, completed by the next row */
  COS_ROW_FP_VERIFY_MORE,
  COS_ROW_FP_VERIFY_HMAC,       /* 80 57 0D, completed by the next row */
  COS_ROW_FP_VERIFY_HMAC_MORE,
  COS_ROW_EXT_IMPORT_ENV_KEY_PAIR, /* 80 33 EF, completed by the next row */
  COS_ROW_EXT_IMPORT_ENV_KEY_PAIR_MORE,
  COS_ROW_EXT_READ_MEDIA_ID,    /* 80 33 D1 */
  COS_ROW_EXT_CHANGE_MEDIA_ID,  /* 80 33 D0 */
  COS_ROW_GET_REMOTE_AUTH_PARAM, /* 80 3B 02 */
  COS_ROW_UNBLOCK_PIN_REMOTE,   /* 80 3B 03 */
  COS_ROW_HASH_CODES,           /* data: 02 03 04 05 01 */
  COS_ROW_FP_VERIFY_OLD,        /* 80 57 03 01 */
  COS_ROW_FP_SET_ALIAS,         /* 80 57 0B 01 */
  COS_ROW_COUNT
};

/* Row indexes of CosApduExtHeaderTable. */
enum CosApduExtRow {
  COS_EXT_ROW_UNBLOCK_PIN = 0, /* 84 1A */
  COS_EXT_ROW_VERIFY_PIN,      /* 80 18 .. 12 */
  COS_EXT_ROW_CHANGE_PIN,      /* 84 16 */
  COS_EXT_ROW_PARAM,           /* 80 33 .. 02 E0, completed by the next row */
  COS_EXT_ROW_PARAM_MORE,
  COS_EXT_ROW_COUNT
};

/* ---- records ---- */

/* Device information: the answer of 80 04, kept per slot in slot attribute
 * 256; u32 and u16 fields in host order, texts as sent. */
#define COS_DEVICE_INFO_SIZE 288u
#define COS_ATTR_DEVICE_INFO 256u
typedef struct BlkCosDeviceInfoTag {
  u32 u4Version;
  char szManufacturer[64];
  char szIssuer[64];
  char szLabel[32];
  char szSerialNumber[32]; /* NUL-terminated unless all 32 bytes are used */
  u8 au1HwVersion[2];      /* major, minor; the major byte is the version byte */
  u8 au1FwVersion[2];
  u32 u4SymmAlgCaps;
  u32 u4AsymAlgCaps;
  u32 u4HashAlgCaps;
  u32 u4DevAuthAlgId;
  u32 u4TotalSpace;
  u32 u4FreeSpace;
  u16 u2MaxPiece; /* largest data piece the token takes in one command */
  u16 u2Param226;
  u16 u2Param228;
  u8 u1Param230;
  u8 u1Param231;
  u16 u2Param232;
  u8 au1Reserved[54];
} BlkCosDeviceInfoTag;

/* Application-creation record (80 bytes): the data field of 80 20.
 * CosApduCreateApp turns the numbers into wire order in place. (The driver's
 * per-process application record is a different record.) */
typedef struct BlkCosAppCreateTag {
  char szAppName[32];
  u8 au1SoPin[16];
  u32 u4SoPinRetry;
  u8 au1UserPin[16];
  u32 u4UserPinRetry;
  u32 u4Rights;
  u8 u1Param76; /* device information byte 230 */
  u8 u1Param77; /* device information byte 231 */
  u16 u2Param78; /* device information u16 at 232 */
} BlkCosAppCreateTag;

/* Open-application record (18 bytes), from the answer of 80 26. This record
 * and the next are packed: read their fields by value, never through a
 * pointer or reference to a field. */
#pragma pack(push, 1)
typedef struct BlkCosOpenAppTag {
  u32 u4Word0;     /* answer bytes 0-3 */
  u8 au1Bytes4[2]; /* answer bytes 4-5 as sent */
  u16 u2Word6;     /* answer bytes 6-7 */
  u16 u2AppId;     /* answer bytes 8-9 */
  u32 u4NameForm;  /* 1 when the answer has 11 bytes or more, else 0 */
  u32 u4Byte11;    /* answer byte 11 (0 for an 11-byte answer); untouched when shorter */
} BlkCosOpenAppTag;

/* Container information (19 bytes), from the answer of 80 4A. */
typedef struct BlkCosCntInfoTag {
  u8 u1Type;
  u32 u4SignKeyBits;     /* 0: no signature key */
  u32 u4ExchangeKeyBits; /* 0: no exchange key */
  u8 u1SignCert;         /* 1: signature certificate present */
  u8 u1ExchangeCert;     /* 1: exchange certificate present */
  u32 u4Word11;
  u32 u4Word15;
} BlkCosCntInfoTag;
#pragma pack(pop)

/* File attributes (44 bytes, the GM/T 0016 file attributes). */
typedef struct BlkCosFileAttrTag {
  char szFileName[32]; /* NUL-padded */
  u32 u4FileSize;
  u32 u4ReadRights;
  u32 u4WriteRights;
} BlkCosFileAttrTag;

/* ---- transport ---- */

/* One command on the plain road (DevSlotTransmit mode 0) or the secure road
 * (extension entry 0, mode 4). The ids are the caller's bookkeeping (0xFFFF
 * for none) and are not sent. *pAnswerLen is the answer capacity on entry
 * and the number of answer bytes on return; answer and pAnswerLen may both
 * be null for a command without answer data. Status words other than 9000
 * come back as COS_SW_BASE + SW. */
u32 CosTransmit(u32 slotId, u16 appId, u16 cntId, const u8* command, u32 commandLen, u8* answer,
                u32* pAnswerLen);
u32 CosTransmitChannel(u32 slotId, u16 appId, u16 cntId, const u8* command, u32 commandLen,
                       u8* answer, u32* pAnswerLen);

/* The slot's cached device information, read from the token (80 04) when the
 * slot has none; the record belongs to the slot. */
u32 CosReadDeviceInfo(u32 slotId, BlkCosDeviceInfoTag** ppInfo);
u32 CosCopyDeviceInfo(u32 slotId, BlkCosDeviceInfoTag* pOut);

/* Token code of a symmetric algorithm (SymmAlgId) and mode (0 ECB, 1 CBC,
 * 2 CFB, 4 MAC, 8 OFB); 0 when unsupported. */
u32 CosMapAlgId(u32 algId, u32 mode);
/* Token hash code of a HashAlgId; 0xFF when the token has none. */
u8 CosHashCode(u32 hashAlgId);
/* Four big-endian bytes; returns 4. */
u32 CosPutU32(u8* dst, u32 value);

u32 CosReadUsbId(u32 slotId, u16* pVendorId, u16* pProductId);
u32 CosResetCard(u32 slotId, u8* out, u32* pLen);
u32 CosGetSerialNumber(u32 slotId, u8* out, u32* pLen);

/* ---- device, PIN, label, application and random-number commands ---- */

/* P2 of 80 10 and 84 12 for a device-authentication cipher (256 SSF33,
 * 512 SM1, 1024 SM4) and the token's version byte. */
u32 CosAuthAlgToP2(u32 cipherId, u32 versionByte, u8* pP2);

u32 CosApduSetLabel(u32 slotId, const char* label, u32 len);
u32 CosApduDevAuth(u32 slotId, u32 cipherId, const u8* cryptogram, u32 len, const u8* pVersion);
u32 CosApduChangeDevAuthKey(u32 slotId, u32 cipherId, const u8* data, u32 len,
                            const u8* pVersion);
u32 CosApduChangeDevAuthKeyEx(u32 slotId, u32 cipherId, const u8* data, u32 len);
/* PIN type 1 user, 2 SO; each output is optional. */
u32 CosApduGetPinInfo(u32 slotId, u32 appId, u32 pinType, u32* pTriesLeft, u32* pRetryLimit,
                      u32* pInitialPin);
/* The cryptogram is the 16-byte enciphered VERIFY block. */
u32 CosApduVerifyPin(u32 slotId, u32 appId, u32 pinType, const u8* cryptogram, u32 len);
/* The new-PIN block (at most COS_CHANGE_PIN_BLOCK_AREA bytes) is sent as
 * given, followed by the MAC under the old PIN's key. */
u32 CosApduChangePin(u32 slotId, u32 appId, u32 pinType, const u8* oldPin, u32 oldLen,
                     const u8* newBlock, u32 blockLen);
/* data: the enciphered new-PIN block and its MAC (at most
 * COS_UNBLOCK_PIN_BLOCK_AREA + COS_PIN_MAC_SIZE bytes). */
u32 CosApduUnblockPin(u32 slotId, u32 appId, const u8* data, u32 len);
u32 CosApduClearSecureState(u32 slotId, u32 appId);
u32 CosApduCreateApp(u32 slotId, BlkCosAppCreateTag* pRecord);
u32 CosApduEnumApp(u32 slotId, u8* out, u32* pLen);
u32 CosApduDeleteApp(u32 slotId, const char* name, u32 len);
u32 CosApduOpenApp(u32 slotId, const char* name, u32 len, BlkCosOpenAppTag* pRecord);
u32 CosApduCloseApp(u32 slotId, u32 appId);
u32 CosApduGenRandom(u32 slotId, u8* out, u32 len);
u32 CosApduGenRandomChannel(u32 slotId, u8* out, u32 len);

/* ---- file and container commands ---- */

/* nameForm: u4NameForm of the open-application record. */
u32 CosApduCreateFile(u32 slotId, u32 appId, BlkCosFileAttrTag attr, u32 nameForm);
u32 CosApduDeleteFile(u32 slotId, u32 appId, const char* name, u32 len);
u32 CosApduEnumFile(u32 slotId, u32 appId, u8* out, u32* pLen);
u32 CosApduGetFileInfo(u32 slotId, u32 appId, const char* name, u32 len,
                       BlkCosFileAttrTag* pAttr);
u32 CosApduReadFile(u32 slotId, u32 appId, const char* name, u32 nameLen, u32 offset, u32 count,
                    u8* out, u32* pLen);
u32 CosApduWriteFile(u32 slotId, u32 appId, const char* name, u32 nameLen, u32 offset,
                     const u8* data, u32 dataLen);
/* Container names are 1 to 64 bytes; the container id is the token's u16. */
u32 CosApduCreateContainer(u32 slotId, u32 appId, const char* name, u32 len, u32* pCntId);
u32 CosApduOpenContainer(u32 slotId, u32 appId, const char* name, u32 len, u32* pCntId);
u32 CosApduCloseContainer(u32 slotId, u32 appId, u32 cntId);
u32 CosApduEnumContainer(u32 slotId, u32 appId, u8* out, u32* pLen);
u32 CosApduDeleteContainer(u32 slotId, u32 appId, const char* name, u32 len);
u32 CosApduGetContainerInfo(u32 slotId, u32 appId, const char* name, u32 len,
                            BlkCosCntInfoTag* pInfo);
/* Key spec 2 signature, 1 exchange. */
u32 CosApduImportCert(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* cert, u32 len);
u32 CosApduExportCert(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u8* out, u32* pLen);

/* ---- key-pair, signature and public-key commands ----
 * Units: key records (BlkAsymKeyTag) hold the key length in bytes (the
 * modulus length; 32 for SM2), as the crypto library reads them. A builder's
 * bits argument is a bit count, and so is every key size of the generation,
 * export, import and RSA verification commands (80 54, 80 70, 80 88, 80 56,
 * 80 5E); only the SM2 public-key commands 80 76 and 80 7A carry the record's
 * byte count, as the token reads them. Key spec 2 names the signature key,
 * 1 the exchange key. Lengths in the token's answers are checked against the
 * bytes received and the field they fill (COS_ERR_BAD_ANSWER); key answers
 * must have exactly the size they announce. */

/* Largest RSA modulus and SM2 signature field. */
#define COS_RSA_MAX_MODULUS 512u
#define COS_SM2_SIGNATURE_FIELD 64u
/* The fixed part of an ECC cipher record (GM/T 0016 ECCCIPHERBLOB with one
 * cipher byte): the least output of CosApduExtEccEncrypt. */
#define COS_ECC_CIPHER_RECORD_MIN 165u
/* GM/T 0016 ENVELOPEDKEYBLOB, u32 fields in host order: version, symmetric
 * algorithm, bits, encrypted private key[64], public key {bits, X[64], Y[64]},
 * cipher {X[64], Y[64], hash[32], length, cipher}. */
#define COS_ENVELOPE_FIXED_SIZE 372u

/* r || s (2n bytes) from two fields of at least n bytes. An output shorter
 * than 2n gives COS_ERR_OUTPUT_TOO_SHORT with 2n in *pLen, nothing copied. */
u32 CosJoinSignature(const u8* r, const u8* s, u32 n, u8* out, u32* pLen);

/* 80 54: RSA key pair of 1024, 2048 or 4096 bits; the record gets the
 * modulus and the exponent 65537. */
u32 CosApduGenRsaKeyPair(u32 slotId, u32 appId, u32 cntId, u32 bits, BlkAsymKeyTag* pKey);
/* 80 56: the enciphered RSA pair under a wrapped symmetric key. */
u32 CosApduImportRsaKeyPair(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* wrapped, u32 wrappedLen, u32 bits, const u8* enciphered,
                            u32 encipheredLen);
/* 80 58: the token's private-key operation on a prepared block; the
 * signature under the output-buffer rule. */
u32 CosApduRsaSignData(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 hashAlgId,
                       const u8* data, u32 len, u8* out, u32* pLen);
/* 80 5E: verification with the RSA key of the record. */
u32 CosApduRsaVerify(u32 slotId, u32 keySpec, u32 hashAlgId, const BlkAsymKeyTag* pKey,
                     const u8* data, u32 dataLen, const u8* signature, u32 signatureLen);
/* 80 70: SM2 key pair of 256 bits; the record gets X and Y. */
u32 CosApduGenEccKeyPair(u32 slotId, u32 appId, u32 cntId, u32 bits, BlkAsymKeyTag* pKey);
/* 80 72: an enveloped SM2 key pair (ENVELOPEDKEYBLOB of envelopeLen bytes,
 * both bit lengths 256) in the layout of the token's version byte. */
u32 CosApduImportEccKeyPair(u32 slotId, u32 appId, u32 cntId, u32 asymAlgId, const u8* envelope,
                            u32 envelopeLen, const u8* pVersion);
/* 80 74: SM2 signature, r || s into the output. Key spec 1 signs the data
 * as given; other key specs send the signer's identifier with it. */
u32 CosApduEccSignData(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* id, u32 idLen,
                       const u8* data, u32 dataLen, u8* out, u32* pLen);
/* 80 76: verification of r || s (twice the key length) with the SM2 key of
 * the record. */
u32 CosApduEccVerify(u32 slotId, const BlkAsymKeyTag* pKey, const u8* data, u32 len,
                     const u8* signature, u32 signatureLen);
/* 80 7A: SM2 encryption by the token; the cipher record as it answers,
 * over a zeroed COS_ECC_CIPHER_RECORD_MIN bytes. *pLen is the output's
 * capacity on entry and the answer's length on return; a short output gives
 * COS_ERR_SHORT_OUTPUT with the needed length. */
u32 CosApduExtEccEncrypt(u32 slotId, const BlkAsymKeyTag* pKey, const u8* data, u32 len,
                         u8* out, u32* pLen);
/* 80 88: a container's public key. Only the first 1036 bytes of the record
 * (the public-key form) are written. */
u32 CosApduExportPublicKey(u32 slotId, u32 appId, u32 cntId, u32 keySpec, BlkAsymKeyTag* pKey);

/* ---- session-key, symmetric and key-agreement commands ----
 * A session key lives on the token under a u16 handle, named by application
 * id, container id and handle. The cipher and digest data commands hand
 * their answer out by their own rule: a null output only gets the length, a
 * shorter one COS_ERR_SHORT_OUTPUT with the needed length. */

/* Cipher parameter record of the initialise commands (84 bytes). */
#define COS_CIPHER_IV_MAX 64u
typedef struct BlkCosCipherParamTag {
  u32 u4AlgId;   /* SymmAlgId */
  u32 u4Mode;    /* 0 ECB, 1 CBC, 4 MAC */
  u32 u4IvLen;
  u8 au1Iv[COS_CIPHER_IV_MAX];
  u32 u4Padding; /* 0 none, 1 by the token */
  u32 u4Reserved;
} BlkCosCipherParamTag;

/* Agreement parameter record (48 bytes, packed) of 80 84 and 80 86. */
#pragma pack(push, 1)
typedef struct BlkCosAgreeParamTag {
  u32 u4AlgId;
  u32 u4Mode;
  const BlkAsymKeyTag* pPublicKey;
  const BlkAsymKeyTag* pTempKey;
  const u8* pOtherId; /* 80 84 only */
  u32 u4OtherIdLen;
  const u8* pLastId;  /* own id for 80 84, the responder's for 80 86 */
  u32 u4LastIdLen;
} BlkCosAgreeParamTag;
#pragma pack(pop)

/* The temporary key record of 80 82 and 80 84 is zeroed over this many
 * bytes before it is filled. */
#define COS_TEMP_KEY_RECORD 2828u
/* The ECC cipher record room of 80 78: the fixed part and 33 cipher bytes. */
#define COS_ECC_EXPORT_RECORD 197u

/* 80 5A: generates a session key and wraps it under the RSA public key;
 * the handle and, when *pWrappedLen holds it, the wrapped key; *pWrappedLen
 * always gets the wrapped length (a short buffer is no error here). */
u32 CosApduRsaExportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                               const BlkAsymKeyTag* pKey, u32* pHandle, u8* wrapped,
                               u32* pWrappedLen);
/* 80 5C: an existing session key wrapped under the RSA public key, under
 * the output-buffer rule when it fits, else only its length. */
u32 CosApduRsaExportKey(u32 slotId, u32 appId, u32 cntId, u32 handle, const BlkAsymKeyTag* pKey,
                        u8* out, u32* pLen);
/* 80 78: generates a session key wrapped under the SM2 key into an ECC
 * cipher record of recordLen bytes (GM/T 0016 ECCCIPHERBLOB, cipher length
 * in host order). */
u32 CosApduEccExportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                               const BlkAsymKeyTag* pKey, u32* pHandle, u8* record,
                               u32 recordLen);
/* 80 80: an existing session key under the SM2 key, the answer over a zeroed
 * COS_ECC_CIPHER_RECORD_MIN bytes of out (outLen bytes). */
u32 CosApduEccExportKey(u32 slotId, u32 appId, u32 cntId, u32 handle, const BlkAsymKeyTag* pKey,
                        u8* out, u32 outLen, u32* pAnswerLen);
/* 80 A0: a wrapped session key; its handle. */
u32 CosApduImportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* wrapped, u32 len, u32* pHandle);
/* 80 A2: a plain session key; the answer must be the 2-byte handle. */
u32 CosApduSetSymmKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode, const u8* key,
                      u32 len, u32* pHandle);
/* 80 C4: the session key goes. */
u32 CosApduCloseHandle(u32 slotId, u32 appId, u32 cntId, u32 handle);

/* Initialise: 80 A4 encryption, 80 AC decryption, 80 BC MAC. */
u32 CosApduEncryptInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                       const BlkCosCipherParamTag* pParam);
u32 CosApduDecryptInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                       const BlkCosCipherParamTag* pParam);
u32 CosApduMacInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                   const BlkCosCipherParamTag* pParam);
/* One step, update and final of each family; the MAC update has no output.
 * Final members take null data (nothing sent after the handle). */
u32 CosApduEncrypt(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                   u8* out, u32* pLen);
u32 CosApduEncryptUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                         u8* out, u32* pLen);
u32 CosApduEncryptFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                        u8* out, u32* pLen);
u32 CosApduDecrypt(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                   u8* out, u32* pLen);
u32 CosApduDecryptUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                         u8* out, u32* pLen);
u32 CosApduDecryptFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                        u8* out, u32* pLen);
u32 CosApduMac(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len, u8* out,
               u32* pLen);
u32 CosApduMacUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len);
u32 CosApduMacFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                    u8* out, u32* pLen);

/* Digests by the token (the driver hashes on the host; these are offered to
 * the tools). SM3 with a key record and an identifier sends both. */
u32 CosApduDigestInit(u32 slotId, u32 hashAlgId, const BlkAsymKeyTag* pKey, const u8* id,
                      u32 idLen);
u32 CosApduDigest(u32 slotId, const u8* data, u32 len, u8* out, u32* pLen);
u32 CosApduDigestUpdate(u32 slotId, const u8* data, u32 len);
u32 CosApduDigestFinal(u32 slotId, const u8* data, u32 len, u8* out, u32* pLen);

/* SM2 key agreement. 80 82: the initiator's temporary key (record zeroed
 * over COS_TEMP_KEY_RECORD bytes, then filled) and agreement handle. 80 84:
 * the responder's temporary key and session key handle. 80 86: the
 * initiator's session key handle. */
u32 CosApduGenAgreementData(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* id, u32 idLen, u32* pHandle, BlkAsymKeyTag* pTempKey);
u32 CosApduGenAgreementDataAndKey(u32 slotId, u32 appId, u32 cntId,
                                  const BlkCosAgreeParamTag* pParam, u32* pHandle,
                                  BlkAsymKeyTag* pTempKey);
u32 CosApduGenAgreementKey(u32 slotId, u32 appId, u32 cntId, u32 agreementHandle,
                           const BlkCosAgreeParamTag* pParam, u32* pHandle);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(COS_ROW_COUNT == COS_APDU_HEADER_ROWS, "header table rows");
static_assert(COS_EXT_ROW_COUNT == COS_APDU_EXT_HEADER_ROWS, "extension header rows");
static_assert(sizeof(BlkCosDeviceInfoTag) == COS_DEVICE_INFO_SIZE, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, szSerialNumber) == 164, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, au1HwVersion) == 196, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, u4SymmAlgCaps) == 200, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, u4FreeSpace) == 220, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, u2MaxPiece) == 224, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, u1Param230) == 230, "device information layout");
static_assert(offsetof(BlkCosDeviceInfoTag, u2Param232) == 232, "device information layout");
static_assert(sizeof(BlkCosCipherParamTag) == 84, "cipher parameter record layout");
static_assert(sizeof(BlkCosAgreeParamTag) == 48, "agreement parameter record layout");
static_assert(offsetof(BlkCosAgreeParamTag, pLastId) == 36, "agreement parameter record layout");
static_assert(sizeof(BlkCosAppCreateTag) == 80, "application-creation record layout");
static_assert(offsetof(BlkCosAppCreateTag, u4SoPinRetry) == 48, "application-creation record layout");
static_assert(offsetof(BlkCosAppCreateTag, u4UserPinRetry) == 68, "application-creation record layout");
static_assert(offsetof(BlkCosAppCreateTag, u4Rights) == 72, "application-creation record layout");
static_assert(offsetof(BlkCosAppCreateTag, u2Param78) == 78, "application-creation record layout");
static_assert(sizeof(BlkCosOpenAppTag) == 18, "open-application record layout");
static_assert(offsetof(BlkCosOpenAppTag, u2AppId) == 8, "open-application record layout");
static_assert(offsetof(BlkCosOpenAppTag, u4NameForm) == 10, "open-application record layout");
static_assert(offsetof(BlkCosOpenAppTag, u4Byte11) == 14, "open-application record layout");
static_assert(sizeof(BlkCosCntInfoTag) == 19, "container information layout");
static_assert(offsetof(BlkCosCntInfoTag, u1SignCert) == 9, "container information layout");
static_assert(offsetof(BlkCosCntInfoTag, u4Word15) == 15, "container information layout");
static_assert(sizeof(BlkCosFileAttrTag) == 44, "file attribute layout");
#endif

#endif
