/* Test client commands: device-key change, fingerprints and whole flows.
 *   devauth <hDev> <keyHex>              -> rv   (the challenge enciphered
 *                                           with the key as an SM4-ECB session
 *                                           key of the device, then SKF_DevAuth)
 *   ecckeygen <hCnt>                     -> rv hex of the ECCPUBLICKEYBLOB
 *   rsakeygen <hCnt> <bits>              -> rv hex of the RSAPUBLICKEYBLOB
 *   zsign <hDev> <hCnt> <dataHex>        -> rv digestHex signatureHex (SM3 with
 *                                           Z of the signing key and the
 *                                           default id, then SKF_ECCSignData)
 *   sm2export <hCnt> <pubBlobHex>        -> rv hKey hex of the ECCCIPHERBLOB
 *                                           (a new SM4-CBC session key)
 *   symenc|symdec <hKey> <ivHex> <dataHex> -> rv hex (PKCS#7 padding)
 *   closeh <h>                           -> rv (SKF_CloseHandle) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skfclient.h"

/* Runs one device or key command per call and prints one answer line, starting with the library's
   result code in hex. ClientCmdDevice picks the command by name, turns the handle words into
   handles and either calls the library directly or goes through DevAuth, ZSign or Symm, which
   chain several calls. A chain stops at its first failure, and that code is the one printed.
   Handles that a chain opens for itself are closed within it, while the session key of sm2export
   stays open so that later symenc, symdec and closeh commands can use it. */
static const BYTE kDefaultId[] = "1234567812345678";

static void Line(ULONG rv, const BYTE* p, size_t n) {
  printf("%lx ", (unsigned long)rv);
  /* On failure no bytes are printed, so a buffer the library left unfilled never reaches the
     output. */
  PutHex(p, rv == SAR_OK ? n : 0);
  printf("\n");
}

static ULONG DevAuth(DEVHANDLE dev, const char* keyHex) {
  BYTE key[16] = {0}, block[16] = {0}, cryptogram[32] = {0};
  /* A key that does not decode to exactly 16 bytes is turned down here, before the device is asked
     for a challenge. */
  if (GetHex(keyHex, key, sizeof key) != sizeof key) return 0x0A000006;
  /* The challenge fills the first 8 bytes of block and the other 8 stay zero, which makes one full
     SM4 block. */
  ULONG rv = CALL(SKF_GenRandom)(dev, block, 8);
  HANDLE hKey = NULL;
  if (rv == SAR_OK) rv = CALL(SKF_SetSymmKey)(dev, key, FLOW_SGD_SM4_ECB, &hKey);
  if (rv == SAR_OK) {
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    ULONG len = sizeof cryptogram;
    rv = CALL(SKF_EncryptInit)(hKey, param);
    if (rv == SAR_OK) rv = CALL(SKF_Encrypt)(hKey, block, sizeof block, cryptogram, &len);
    /* The key handle is closed even when the encryption failed. An error from closing counts only
       if nothing failed earlier, and it then keeps SKF_DevAuth from being called. */
    ULONG closed = CALL(SKF_CloseHandle)(hKey);
    if (rv == SAR_OK) rv = closed;
    if (rv == SAR_OK) rv = CALL(SKF_DevAuth)(dev, cryptogram, len);
  }
  memset(key, 0, sizeof key);
  return rv;
}

/* The public key exported with flag 1, the signing key, goes into SKF_DigestInit with the 16 id
   bytes, without their NUL. The digest therefore already covers Z when SKF_ECCSignData signs it. */
static void ZSign(DEVHANDLE dev, HCONTAINER cnt, const char* dataHex) {
  static BYTE data[2048];
  size_t n = GetHex(dataHex, data, sizeof data);
  ECCPUBLICKEYBLOB pub;
  ULONG pubLen = sizeof pub;
  BYTE digest[64];
  ULONG digestLen = sizeof digest;
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  HANDLE hash = NULL;
  ULONG rv = CALL(SKF_ExportPublicKey)(cnt, 1, (BYTE*)&pub, &pubLen);
  if (rv == SAR_OK)
    rv = CALL(SKF_DigestInit)(dev, FLOW_SGD_SM3, &pub, (BYTE*)kDefaultId, 16, &hash);
  if (rv == SAR_OK) {
    rv = CALL(SKF_Digest)(hash, data, (ULONG)n, digest, &digestLen);
    /* Closes the hash on success and failure alike, and keeps the earlier error if there is one. */
    ULONG closed = CALL(SKF_CloseHandle)(hash);
    if (rv == SAR_OK) rv = closed;
  }
  if (rv == SAR_OK) rv = CALL(SKF_ECCSignData)(cnt, digest, digestLen, &sig);
  printf("%lx ", (unsigned long)rv);
  PutHex(digest, rv == SAR_OK ? digestLen : 0);
  printf(" ");
  PutHex((const BYTE*)&sig, rv == SAR_OK ? sizeof sig : 0);
  printf("\n");
}

static void Symm(int encrypt, HANDLE key, const char* b) {
  char ivHex[64] = "";
  static char dataHex[4096];
  /* At most 4095 hex digits are read, so data holds up to 2047 bytes. With padding that becomes
     2048, well within out. */
  static BYTE data[2048], out[2100];
  /* The buffer is static and sscanf leaves it alone when the word is missing, so without this the
     data of the previous command would be used again. */
  dataHex[0] = 0;
  sscanf(b, "%63s %4095s", ivHex, dataHex);
  BLOCKCIPHERPARAM param;
  memset(&param, 0, sizeof param);
  param.IVLen = (ULONG)GetHex(ivHex, param.IV, 16);
  param.PaddingType = 1;
  size_t n = GetHex(dataHex, data, sizeof data);
  ULONG outLen = sizeof out;
  ULONG rv = encrypt ? CALL(SKF_EncryptInit)(key, param) : CALL(SKF_DecryptInit)(key, param);
  if (rv == SAR_OK)
    rv = encrypt ? CALL(SKF_Encrypt)(key, data, (ULONG)n, out, &outLen)
                 : CALL(SKF_Decrypt)(key, data, (ULONG)n, out, &outLen);
  Line(rv, out, outLen);
}

int ClientCmdDevice(const char* cmd, const char* a, const char* b) {
  if (!strcmp(cmd, "devauth")) {
    printf("%lx\n", (unsigned long)DevAuth(GetHandle(a), b));
  } else if (!strcmp(cmd, "ecckeygen")) {
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    /* The key pair call is an argument, so it has finished before Line reads pub through the
       pointer. */
    Line(CALL(SKF_GenECCKeyPair)(GetHandle(a), FLOW_SGD_SM2_1, &pub), (const BYTE*)&pub,
         sizeof pub);
  } else if (!strcmp(cmd, "rsakeygen")) {
    RSAPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    Line(CALL(SKF_GenRSAKeyPair)(GetHandle(a), (ULONG)atoi(b), &pub), (const BYTE*)&pub,
         sizeof pub);
  } else if (!strcmp(cmd, "zsign")) {
    char cnt[64] = "";
    static char dataHex[4096];
    dataHex[0] = 0;
    sscanf(b, "%63s %4095s", cnt, dataHex);
    ZSign(GetHandle(a), GetHandle(cnt), dataHex);
  } else if (!strcmp(cmd, "sm2export")) {
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    GetHex(b, (BYTE*)&pub, sizeof pub);
    /* Room for the 164 header bytes and 64 cipher bytes. A wrapped 16-byte SM4 key needs 180 in
       all. */
    BYTE cipher[164 + 64];
    memset(cipher, 0, sizeof cipher);
    HANDLE key = NULL;
    ULONG rv = CALL(SKF_ECCExportSessionKey)(GetHandle(a), FLOW_SGD_SM4_CBC, &pub,
                                             (ECCCIPHERBLOB*)cipher, &key);
    printf("%lx %llx ", (unsigned long)rv, (unsigned long long)(uintptr_t)key);
    ULONG cipherLen = 0;
    memcpy(&cipherLen, cipher + 160, 4);
    /* Prints the blob at its real length, header plus CipherLen. A length over 64 would run past
       the buffer, so nothing is printed then. */
    PutHex(cipher, rv == SAR_OK && cipherLen <= 64 ? 164 + cipherLen : 0);
    printf("\n");
  } else if (!strcmp(cmd, "symenc") || !strcmp(cmd, "symdec")) {
    Symm(!strcmp(cmd, "symenc"), GetHandle(a), b);
  } else if (!strcmp(cmd, "closeh")) {
    printf("%lx\n", (unsigned long)CALL(SKF_CloseHandle)(GetHandle(a)));
  } else {
    /* Tells the caller that the command is not one of these and that nothing was printed. A known
       command returns 1 even when the library reported an error. */
    return 0;
  }
  return 1;
}
