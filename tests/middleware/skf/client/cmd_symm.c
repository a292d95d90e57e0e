/* Test client commands: session keys, symmetric operations, MACs, agreement
 * and decryption. Handles and ids are hexadecimal, data hex strings ("-" for
 * a null pointer, "=" for an empty one); each answers one line, its result
 * first:
 *   skeccexp <cnt> <alg> <ecc pub>            -> rv key cipher-blob
 *   skrsaexp <cnt> <alg> <rsa pub>            -> rv key wrapped
 *   skimport <cnt> <alg> <wrapped>            -> rv key
 *   sksetkey <dev> <alg> <key>                -> rv key
 *   skexgen <cnt> <alg>                       -> rv key
 *   skeccby <key> <ecc pub>                   -> rv cipher-blob
 *   skrsaby <key> <rsa pub>                   -> rv wrapped
 *   skclose <handle>                          -> rv
 *   skencinit|skdecinit <key> <padding> <iv|-> -> rv
 *   skenc|skdec <key> <data>                  -> rv out   (one shot, length asked first)
 *   skencupd|skdecupd <key> <data>            -> rv out
 *   skencfin|skdecfin <key>                   -> rv out
 *   skmacinit <key> <iv|->                    -> rv mac
 *   skmac <mac> <data> <capacity>             -> rv length mac
 *   skagreedata <cnt> <alg> <id>              -> rv agreement temp-blob
 *   skagreeresp <cnt> <alg> <sponsor pub> <sponsor temp> <id> <sponsor id> -> rv key temp-blob
 *   skagreekey <agreement> <pub> <temp> <id>  -> rv key
 *   skrsadec <cnt> <sign> <in> <capacity|->   -> rv length plain
 *   skrsaprvdec <cnt> <in> <capacity|->       -> rv length plain
 *   skeccdec|skprvdec <cnt> <sign> <blob> <capacity|-> -> rv length plain */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skfclient.h"

/* Turns one command line into one call on the SKF library and prints one line of answer.
   ClientCmdSymm splits the arguments into words and offers them to four handlers in turn (keys,
   ciphers and MACs, agreement, decryption); the first that knows the command runs it. The handlers
   decode hex through SymmData and answer through the three printing helpers. State between
   commands lives behind the printed handles, which later commands pass back, so a key must be made
   before it is initialised for a cipher, and initialised before data is fed to it. */
#define SYMM_MAX_WORDS 6
#define SYMM_BUFFER 4096

/* Runs of spaces count as one separator, and words after the sixth are ignored. A word over 4095
   characters is cut, but the scan still moves past its full length, so the cut tail never turns up
   as the next word. */
static int SymmSplit(const char* text, char words[SYMM_MAX_WORDS][SYMM_BUFFER]) {
  int n = 0;
  while (n < SYMM_MAX_WORDS && *text) {
    while (*text == ' ') ++text;
    size_t len = strcspn(text, " ");
    if (len == 0) break;
    if (len >= SYMM_BUFFER) len = SYMM_BUFFER - 1;
    memcpy(words[n], text, len);
    words[n][len] = 0;
    text += strcspn(text, " ");
    ++n;
  }
  return n;
}

/* A hex argument in a buffer of its own: NULL for "-", empty for "=". */
static BYTE* SymmData(const char* text, ULONG* len) {
  /* Four buffers are handed out in rotation, so a result stays valid for only three further calls.
     skagreeresp needs all four at once; a command with a fifth data argument would overwrite its
     first. */
  static BYTE store[4][SYMM_BUFFER];
  static int next;
  BYTE* out = store[next++ % 4];
  *len = 0;
  if (!strcmp(text, "-")) return NULL;
  /* Unlike "-", this gives a non-null pointer with length 0, so both cases can be put to the
     library. */
  if (!strcmp(text, "=")) return out;
  *len = (ULONG)GetHex(text, out, SYMM_BUFFER);
  return out;
}

/* Base 0 lets the prefix decide: "0x401" is 1025, a bare "401" is decimal 401, and "010" is 8. */
static ULONG SymmUl(const char* text) { return (ULONG)strtoul(text, NULL, 0); }

static void SymmOut(ULONG rv, const BYTE* p, size_t n) {
  printf("%lx ", (unsigned long)rv);
  if (rv == SAR_OK && p) PutHex(p, n);
  printf("\n");
}

/* The handle is printed even on failure. Callers start it at NULL, so a failed call shows 0 unless
   the library wrote something there. */
static void SymmHandleOut(ULONG rv, HANDLE h, const BYTE* p, size_t n) {
  printf("%lx %llx ", (unsigned long)rv, (unsigned long long)(uintptr_t)h);
  if (rv == SAR_OK && p) PutHex(p, n);
  printf("\n");
}

/* A length-and-data answer of a call with a caller's capacity ("-": no
 * output buffer). */
static void SymmLengthOut(ULONG rv, ULONG len, const BYTE* p) {
  printf("%lx %lu ", (unsigned long)rv, (unsigned long)len);
  if (rv == SAR_OK && p) PutHex(p, len);
  printf("\n");
}

/* Returns 1 once a command has run and 0 if none matched. Too few words also count as no match, so
   a known command with a missing argument ends in 0 without any call. */
static int SymmKeys(const char* cmd, const char* a, char w[SYMM_MAX_WORDS][SYMM_BUFFER], int n) {
  static BYTE out[SYMM_BUFFER];
  ULONG len = 0;
  HANDLE h = NULL;
  if (!strcmp(cmd, "skeccexp") && n >= 2) {
    BYTE* pub = SymmData(w[1], &len);
    /* Clearing first makes the length read back below 0 when the call fails before writing,
       instead of a leftover from an earlier command. */
    memset(out, 0, sizeof out);
    ULONG rv = CALL(SKF_ECCExportSessionKey)(GetHandle(a), SymmUl(w[0]), (ECCPUBLICKEYBLOB*)pub,
                                             (ECCCIPHERBLOB*)out, &h);
    ULONG cipherLen = 0;
    /* CipherLen sits at offset 160, after two 64-byte coordinates and the 32-byte hash; the cipher
       bytes start at 164. */
    memcpy(&cipherLen, out + 160, 4);
    /* A 16-byte wrapped key prints 164 + 16 = 180 bytes. A length of 256 or more prints the
       164-byte head alone. */
    SymmHandleOut(rv, h, out, 164 + (cipherLen < 256 ? cipherLen : 0));
  } else if (!strcmp(cmd, "skrsaexp") && n >= 2) {
    BYTE* pub = SymmData(w[1], &len);
    /* 256 bytes hold the result of a 2048-bit RSA operation, the largest modulus the blob has room
       for. */
    ULONG outLen = 256;
    ULONG rv = CALL(SKF_RSAExportSessionKey)(GetHandle(a), SymmUl(w[0]), (RSAPUBLICKEYBLOB*)pub,
                                             out, &outLen, &h);
    SymmHandleOut(rv, h, out, outLen);
  } else if (!strcmp(cmd, "skimport") && n >= 2) {
    BYTE* wrapped = SymmData(w[1], &len);
    ULONG rv = CALL(SKF_ImportSessionKey)(GetHandle(a), SymmUl(w[0]), wrapped, len, &h);
    SymmHandleOut(rv, h, NULL, 0);
  } else if (!strcmp(cmd, "sksetkey") && n >= 2) {
    BYTE* key = SymmData(w[1], &len);
    /* The key goes before the algorithm here, the reverse of the command's word order, and its
       length is not passed on. */
    ULONG rv = CALL(SKF_SetSymmKey)(GetHandle(a), key, SymmUl(w[0]), &h);
    SymmHandleOut(rv, h, NULL, 0);
  } else if (!strcmp(cmd, "skexgen") && n >= 1) {
    ULONG rv = CALL(SKF_Ex_GenerateKey)(GetHandle(a), SymmUl(w[0]), &h);
    SymmHandleOut(rv, h, NULL, 0);
  } else if (!strcmp(cmd, "skeccby") && n >= 1) {
    BYTE* pub = SymmData(w[0], &len);
    memset(out, 0, sizeof out);
    ULONG rv = CALL(SKF_Ex_ECCExportSessionKeyByHandle)(GetHandle(a), (ECCPUBLICKEYBLOB*)pub,
                                                        (ECCCIPHERBLOB*)out);
    ULONG cipherLen = 0;
    memcpy(&cipherLen, out + 160, 4);
    SymmOut(rv, out, 164 + (cipherLen < 256 ? cipherLen : 0));
  } else if (!strcmp(cmd, "skrsaby") && n >= 1) {
    BYTE* pub = SymmData(w[0], &len);
    ULONG outLen = 256;
    ULONG rv = CALL(SKF_Ex_RSAExportSessionKeyByHandle)(GetHandle(a), (RSAPUBLICKEYBLOB*)pub, out,
                                                        &outLen);
    SymmOut(rv, out, outLen);
  } else if (!strcmp(cmd, "skclose")) {
    printf("%lx\n", (unsigned long)CALL(SKF_CloseHandle)(GetHandle(a)));
  } else {
    return 0;
  }
  return 1;
}

static int SymmCipher(const char* cmd, const char* a, char w[SYMM_MAX_WORDS][SYMM_BUFFER],
                      int n) {
  static BYTE out[SYMM_BUFFER];
  ULONG len = 0;
  /* The third letter separates "skenc..." from "skdec..."; the MAC commands ignore this flag. */
  const int enc = cmd[2] == 'e';
  if ((!strcmp(cmd, "skencinit") || !strcmp(cmd, "skdecinit")) && n >= 2) {
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    BYTE* iv = SymmData(w[1], &len);
    /* An IV over 32 bytes is not copied, yet its true length is still reported: 40 bytes give a
       zero IV with IVLen 40, which leaves the verdict to the library. */
    if (iv && len <= sizeof p.IV) memcpy(p.IV, iv, len);
    p.IVLen = len;
    p.PaddingType = SymmUl(w[0]);
    ULONG rv = enc ? CALL(SKF_EncryptInit)(GetHandle(a), p) : CALL(SKF_DecryptInit)(GetHandle(a), p);
    printf("%lx\n", (unsigned long)rv);
  } else if ((!strcmp(cmd, "skenc") || !strcmp(cmd, "skdec")) && n >= 1) {
    BYTE* data = SymmData(w[0], &len);
    PFN_SKF_Encrypt fn = enc ? CALL(SKF_Encrypt) : (PFN_SKF_Encrypt)CALL(SKF_Decrypt);
    ULONG outLen = 0;
    /* The null output asks for the length only. The answer stays in outLen and serves as the
       capacity of the second call. */
    ULONG rv = fn(GetHandle(a), data, len, NULL, &outLen);
    /* This code is the client's own: it prints as ffffffff and skips the second call when the
       answer would not fit in 4096 bytes. */
    if (rv == SAR_OK && outLen > sizeof out) rv = 0xFFFFFFFF;
    if (rv == SAR_OK) rv = fn(GetHandle(a), data, len, out, &outLen);
    SymmOut(rv, out, outLen);
  } else if ((!strcmp(cmd, "skencupd") || !strcmp(cmd, "skdecupd")) && n >= 1) {
    BYTE* data = SymmData(w[0], &len);
    ULONG outLen = sizeof out;
    ULONG rv = enc ? CALL(SKF_EncryptUpdate)(GetHandle(a), data, len, out, &outLen)
                   : CALL(SKF_DecryptUpdate)(GetHandle(a), data, len, out, &outLen);
    SymmOut(rv, out, outLen);
  } else if (!strcmp(cmd, "skencfin") || !strcmp(cmd, "skdecfin")) {
    ULONG outLen = sizeof out;
    ULONG rv = enc ? CALL(SKF_EncryptFinal)(GetHandle(a), out, &outLen)
                   : CALL(SKF_DecryptFinal)(GetHandle(a), out, &outLen);
    SymmOut(rv, out, outLen);
  } else if (!strcmp(cmd, "skmacinit") && n >= 1) {
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    BYTE* iv = SymmData(w[0], &len);
    if (iv && len <= sizeof p.IV) memcpy(p.IV, iv, len);
    p.IVLen = len;
    HANDLE mac = NULL;
    ULONG rv = CALL(SKF_MacInit)(GetHandle(a), &p, &mac);
    SymmHandleOut(rv, mac, NULL, 0);
  } else if (!strcmp(cmd, "skmac") && n >= 2) {
    BYTE* data = SymmData(w[0], &len);
    ULONG outLen = SymmUl(w[1]);
    /* A smaller capacity reaches the library as given, so a short buffer can be tried; a larger
       one is held to the real buffer size. */
    if (outLen > sizeof out) outLen = sizeof out;
    ULONG rv = CALL(SKF_Mac)(GetHandle(a), data, len, out, &outLen);
    SymmLengthOut(rv, outLen, out);
  } else {
    return 0;
  }
  return 1;
}

/* The sponsor runs skagreedata, then passes that handle to skagreekey with the peer's public key,
   temporary key and id. The responder gets its key and its temporary key from the single call
   skagreeresp. */
static int SymmAgree(const char* cmd, const char* a, char w[SYMM_MAX_WORDS][SYMM_BUFFER],
                     int n) {
  /* Exactly one packed ECCPUBLICKEYBLOB: 4 + 64 + 64 = 132 bytes. */
  static BYTE temp[132];
  ULONG len = 0, len2 = 0, len3 = 0;
  HANDLE h = NULL;
  if (!strcmp(cmd, "skagreedata") && n >= 2) {
    BYTE* id = SymmData(w[1], &len);
    memset(temp, 0, sizeof temp);
    ULONG rv = CALL(SKF_GenerateAgreementDataWithECC)(GetHandle(a), SymmUl(w[0]),
                                                      (ECCPUBLICKEYBLOB*)temp, id, len, &h);
    SymmHandleOut(rv, h, temp, sizeof temp);
  } else if (!strcmp(cmd, "skagreeresp") && n >= 5) {
    BYTE* pub = SymmData(w[1], &len);
    /* Reusing len loses nothing, as key blobs are passed without a length; the two ids need len2
       and len3. */
    BYTE* sponsorTemp = SymmData(w[2], &len);
    BYTE* id = SymmData(w[3], &len2);
    BYTE* sponsorId = SymmData(w[4], &len3);
    memset(temp, 0, sizeof temp);
    ULONG rv = CALL(SKF_GenerateAgreementDataAndKeyWithECC)(
        GetHandle(a), SymmUl(w[0]), (ECCPUBLICKEYBLOB*)pub, (ECCPUBLICKEYBLOB*)sponsorTemp,
        (ECCPUBLICKEYBLOB*)temp, id, len2, sponsorId, len3, &h);
    SymmHandleOut(rv, h, temp, sizeof temp);
  } else if (!strcmp(cmd, "skagreekey") && n >= 3) {
    BYTE* pub = SymmData(w[0], &len);
    BYTE* peerTemp = SymmData(w[1], &len);
    BYTE* id = SymmData(w[2], &len2);
    ULONG rv = CALL(SKF_GenerateKeyWithECC)(GetHandle(a), (ECCPUBLICKEYBLOB*)pub,
                                            (ECCPUBLICKEYBLOB*)peerTemp, id, len2, &h);
    SymmHandleOut(rv, h, NULL, 0);
  } else {
    return 0;
  }
  return 1;
}

static int SymmDecrypt(const char* cmd, const char* a, char w[SYMM_MAX_WORDS][SYMM_BUFFER],
                       int n) {
  static BYTE out[SYMM_BUFFER];
  ULONG len = 0;
  if (!strcmp(cmd, "skrsadec") && n >= 3) {
    BYTE* in = SymmData(w[1], &len);
    /* "-" passes a null output with length 0, whereas a capacity of "0" passes a real buffer with
       length 0. */
    const int noOut = !strcmp(w[2], "-");
    ULONG outLen = noOut ? 0 : SymmUl(w[2]);
    if (outLen > sizeof out) outLen = sizeof out;
    ULONG rv = CALL(SKF_RSADecrypt)(GetHandle(a), (BOOL)SymmUl(w[0]), in, len,
                                    noOut ? NULL : out, &outLen);
    SymmLengthOut(rv, outLen, noOut ? NULL : out);
  } else if (!strcmp(cmd, "skrsaprvdec") && n >= 2) {
    /* This call has no sign flag, so the input and the capacity each sit one word earlier than in
       skrsadec. */
    BYTE* in = SymmData(w[0], &len);
    const int noOut = !strcmp(w[1], "-");
    ULONG outLen = noOut ? 0 : SymmUl(w[1]);
    if (outLen > sizeof out) outLen = sizeof out;
    ULONG rv = CALL(SKF_Ex_RSAPrvKeyDecrypt)(GetHandle(a), in, len, noOut ? NULL : out, &outLen);
    SymmLengthOut(rv, outLen, noOut ? NULL : out);
  } else if ((!strcmp(cmd, "skeccdec") || !strcmp(cmd, "skprvdec")) && n >= 3) {
    BYTE* blob = SymmData(w[1], &len);
    const int noOut = !strcmp(w[2], "-");
    ULONG outLen = noOut ? 0 : SymmUl(w[2]);
    if (outLen > sizeof out) outLen = sizeof out;
    /* Both calls have the same signature, so only the function chosen here differs between the two
       commands. */
    PFN_SKF_ECCDecrypt fn =
        !strcmp(cmd, "skeccdec") ? CALL(SKF_ECCDecrypt) : CALL(SKF_Ex_PrvKeyDecrypt);
    ULONG rv = fn(GetHandle(a), (BOOL)SymmUl(w[0]), (ECCCIPHERBLOB*)blob, noOut ? NULL : out,
                  &outLen);
    SymmLengthOut(rv, outLen, noOut ? NULL : out);
  } else {
    return 0;
  }
  return 1;
}

int ClientCmdSymm(const char* cmd, const char* a, const char* b) {
  /* Static, as 6 * 4096 bytes is a lot for the stack. Words of earlier commands stay in it, so
     handlers must check n before reading one. */
  static char w[SYMM_MAX_WORDS][SYMM_BUFFER];
  if (strncmp(cmd, "sk", 2) != 0) return 0;
  const int n = SymmSplit(b, w);
  return SymmKeys(cmd, a, w, n) || SymmCipher(cmd, a, w, n) || SymmAgree(cmd, a, w, n) ||
         SymmDecrypt(cmd, a, w, n);
}
