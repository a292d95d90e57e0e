/* Test client commands: key pairs, signatures, digests and host-side keys.
 * Handles and ids are hexadecimal, data hex strings ("-" for a null
 * pointer, "=" for an empty one); each answers one line, its result first:
 *   kapp <dev> <name> <so-pin> <user-pin>     -> rv app     (create)
 *   kpin <app> <pin>                          -> rv tries   (user PIN)
 *   kchpin <app> <old> <new>                  -> rv         (change, then clear the state)
 *   kpininfo <app>                            -> rv max remain default
 *   kclear <app>                              -> rv         (clear the secure state)
 *   kcnt <app> <name>                         -> rv container
 *   genrsa <cnt> <bits> | genecc <cnt> <alg>  -> rv blob
 *   exgenrsa <cnt> <spec> <bits> | exgenecc <cnt> <spec> <alg> -> rv blob
 *   exportpub <cnt> <flag> <capacity|->       -> rv length blob
 *   importrsa <cnt> <alg> <wrapped> <data>    -> rv
 *   importecc <cnt> <envelope>                -> rv
 *   rsasign <cnt> <data>                      -> rv signature
 *   rsaverify <dev> <pub> <data> <signature>  -> rv
 *   eccsign <cnt> <digest>                    -> rv signature blob
 *   eccverify <dev> <pub> <digest> <signature> -> rv
 *   signdata <alg> <cnt> <capacity|-> <data>  -> rv length signature
 *   rsasignhash <cnt> <flag> <hash>           -> rv signature
 *   eccsignhash <cnt> <flag> <hash>           -> rv signature blob
 *   digestinit <dev> <alg> <pub|-> <id|-|=>   -> rv hash
 *   digest <hash> <data> [capacity|-]         -> rv digest
 *   genextrsa <dev> <bits>                    -> rv blob
 *   extrsapub|extrsapri <dev> <blob> <in>     -> rv out
 *   exteccenc <dev> <pub> <plain>             -> rv cipher blob
 *   exteccdec <dev> <priv> <cipher blob>      -> rv plain
 *   exteccsign <dev> <priv> <digest>          -> rv signature blob
 *   exteccverify <dev> <pub> <digest> <signature> -> rv */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skfclient.h"

#define KEYS_MAX_WORDS 6
#define KEYS_BUFFER 4096

/* The words of the rest of the line. */
static int Split(const char* text, char words[KEYS_MAX_WORDS][KEYS_BUFFER]) {
  int n = 0;
  while (n < KEYS_MAX_WORDS && *text) {
    while (*text == ' ') ++text;
    size_t len = strcspn(text, " ");
    if (len == 0) break;
    if (len >= KEYS_BUFFER) len = KEYS_BUFFER - 1;
    memcpy(words[n], text, len);
    words[n][len] = 0;
    text += strcspn(text, " ");
    ++n;
  }
  return n;
}

/* A hex argument into a buffer of its own: NULL for "-", empty for "=". */
static BYTE* Data(const char* text, ULONG* len) {
  static BYTE store[4][KEYS_BUFFER];
  static int next;
  BYTE* out = store[next++ % 4];
  *len = 0;
  if (!strcmp(text, "-")) return NULL;
  if (!strcmp(text, "=")) return out;
  *len = (ULONG)GetHex(text, out, KEYS_BUFFER);
  return out;
}

static ULONG Ul(const char* text) { return (ULONG)strtoul(text, NULL, 0); }

static void Answer(ULONG rv, const BYTE* p, size_t n) {
  printf("%lx ", (unsigned long)rv);
  if (rv == SAR_OK && p) PutHex(p, n);
  printf("\n");
}

static void AnswerHandle(ULONG rv, HANDLE h) {
  printf("%lx %llx\n", (unsigned long)rv, (unsigned long long)(uintptr_t)h);
}

static int Apps(const char* cmd, const char* a, char w[KEYS_MAX_WORDS][KEYS_BUFFER], int n) {
  if (!strcmp(cmd, "kapp") && n >= 3) {
    HAPPLICATION h = NULL;
    ULONG rv = CALL(SKF_CreateApplication)(GetHandle(a), w[0], w[1], 10, w[2], 10, 0xFF, &h);
    AnswerHandle(rv, h);
  } else if (!strcmp(cmd, "kpin") && n >= 1) {
    ULONG tries = 0;
    ULONG rv = CALL(SKF_VerifyPIN)(GetHandle(a), 1, w[0], &tries);
    printf("%lx %lu\n", (unsigned long)rv, (unsigned long)tries);
  } else if (!strcmp(cmd, "kchpin") && n >= 2) {
    ULONG tries = 0;
    ULONG rv = CALL(SKF_ChangePIN)(GetHandle(a), 1, w[0], w[1], &tries);
    if (rv == SAR_OK) rv = CALL(SKF_ClearSecureState)(GetHandle(a));
    printf("%lx\n", (unsigned long)rv);
  } else if (!strcmp(cmd, "kclear")) {
    printf("%lx\n", (unsigned long)CALL(SKF_ClearSecureState)(GetHandle(a)));
  } else if (!strcmp(cmd, "kpininfo")) {
    ULONG max = 0, remain = 0;
    BOOL initial = 0;
    ULONG rv = CALL(SKF_GetPINInfo)(GetHandle(a), 1, &max, &remain, &initial);
    printf("%lx %lu %lu %d\n", (unsigned long)rv, (unsigned long)max, (unsigned long)remain,
           (int)initial);
  } else if (!strcmp(cmd, "kcnt") && n >= 1) {
    HCONTAINER h = NULL;
    ULONG rv = CALL(SKF_CreateContainer)(GetHandle(a), w[0], &h);
    AnswerHandle(rv, h);
  } else {
    return 0;
  }
  return 1;
}

static int Pairs(const char* cmd, const char* a, char w[KEYS_MAX_WORDS][KEYS_BUFFER], int n) {
  static BYTE blob[KEYS_BUFFER];
  memset(blob, 0xEE, sizeof blob);
  if (!strcmp(cmd, "genrsa") && n >= 1) {
    Answer(CALL(SKF_GenRSAKeyPair)(GetHandle(a), Ul(w[0]), (RSAPUBLICKEYBLOB*)blob), blob,
           sizeof(RSAPUBLICKEYBLOB));
  } else if (!strcmp(cmd, "genecc") && n >= 1) {
    Answer(CALL(SKF_GenECCKeyPair)(GetHandle(a), Ul(w[0]), (ECCPUBLICKEYBLOB*)blob), blob,
           sizeof(ECCPUBLICKEYBLOB));
  } else if (!strcmp(cmd, "exgenrsa") && n >= 2) {
    Answer(CALL(SKF_Ex_GenRSAKeyPair)(GetHandle(a), Ul(w[0]), Ul(w[1]), (RSAPUBLICKEYBLOB*)blob),
           blob, sizeof(RSAPUBLICKEYBLOB));
  } else if (!strcmp(cmd, "exgenecc") && n >= 2) {
    Answer(CALL(SKF_Ex_GenECCKeyPair)(GetHandle(a), Ul(w[0]), Ul(w[1]), (ECCPUBLICKEYBLOB*)blob),
           blob, sizeof(ECCPUBLICKEYBLOB));
  } else if (!strcmp(cmd, "exportpub") && n >= 2) {
    ULONG len = strcmp(w[1], "-") ? Ul(w[1]) : 0;
    ULONG rv = CALL(SKF_ExportPublicKey)(GetHandle(a), (BOOL)Ul(w[0]),
                                         strcmp(w[1], "-") ? blob : NULL, &len);
    printf("%lx %lu ", (unsigned long)rv, (unsigned long)len);
    if (rv == SAR_OK && strcmp(w[1], "-")) PutHex(blob, len);
    printf("\n");
  } else if (!strcmp(cmd, "importrsa") && n >= 3) {
    ULONG wrappedLen = 0, dataLen = 0;
    BYTE* wrapped = Data(w[1], &wrappedLen);
    BYTE* data = Data(w[2], &dataLen);
    printf("%lx\n", (unsigned long)CALL(SKF_ImportRSAKeyPair)(GetHandle(a), Ul(w[0]), wrapped,
                                                               wrappedLen, data, dataLen));
  } else if (!strcmp(cmd, "importecc") && n >= 1) {
    ULONG len = 0;
    BYTE* env = Data(w[0], &len);
    printf("%lx\n", (unsigned long)CALL(SKF_ImportECCKeyPair)(GetHandle(a),
                                                               (ENVELOPEDKEYBLOB*)env));
  } else {
    return 0;
  }
  return 1;
}

static int Signatures(const char* cmd, const char* a, char w[KEYS_MAX_WORDS][KEYS_BUFFER], int n) {
  static BYTE sig[KEYS_BUFFER];
  memset(sig, 0xEE, sizeof sig);
  ULONG len = 0, len2 = 0, len3 = 0;
  if (!strcmp(cmd, "rsasign") && n >= 1) {
    BYTE* data = Data(w[0], &len);
    ULONG sigLen = sizeof sig;
    ULONG rv = CALL(SKF_RSASignData)(GetHandle(a), data, len, sig, &sigLen);
    Answer(rv, sig, sigLen);
  } else if (!strcmp(cmd, "rsaverify") && n >= 3) {
    BYTE* pub = Data(w[0], &len);
    BYTE* data = Data(w[1], &len2);
    BYTE* s = Data(w[2], &len3);
    printf("%lx\n", (unsigned long)CALL(SKF_RSAVerify)(GetHandle(a), (RSAPUBLICKEYBLOB*)pub, data,
                                                        len2, s, len3));
  } else if (!strcmp(cmd, "eccsign") && n >= 1) {
    BYTE* digest = Data(w[0], &len);
    Answer(CALL(SKF_ECCSignData)(GetHandle(a), digest, len, (ECCSIGNATUREBLOB*)sig), sig,
           sizeof(ECCSIGNATUREBLOB));
  } else if (!strcmp(cmd, "eccverify") && n >= 3) {
    BYTE* pub = Data(w[0], &len);
    BYTE* digest = Data(w[1], &len2);
    BYTE* s = Data(w[2], &len3);
    printf("%lx\n", (unsigned long)CALL(SKF_ECCVerify)(GetHandle(a), (ECCPUBLICKEYBLOB*)pub, digest,
                                                        len2, (ECCSIGNATUREBLOB*)s));
  } else if (!strcmp(cmd, "signdata") && n >= 3) {
    BYTE* data = Data(w[2], &len);
    ULONG sigLen = strcmp(w[1], "-") ? Ul(w[1]) : 0;
    ULONG rv = CALL(SKF_SignData)(Ul(a), GetHandle(w[0]), data, len,
                                  strcmp(w[1], "-") ? sig : NULL, &sigLen);
    printf("%lx %lu ", (unsigned long)rv, (unsigned long)sigLen);
    if (rv == SAR_OK && strcmp(w[1], "-")) PutHex(sig, sigLen);
    printf("\n");
  } else if (!strcmp(cmd, "rsasignhash") && n >= 2) {
    ULONG sigLen = sizeof sig;
    ULONG rv = CALL(SKF_RSASignHash)(GetHandle(a), (BOOL)Ul(w[0]), GetHandle(w[1]), sig, &sigLen);
    Answer(rv, sig, sigLen);
  } else if (!strcmp(cmd, "eccsignhash") && n >= 2) {
    Answer(CALL(SKF_ECCSignHash)(GetHandle(a), (BOOL)Ul(w[0]), GetHandle(w[1]),
                                 (ECCSIGNATUREBLOB*)sig),
           sig, sizeof(ECCSIGNATUREBLOB));
  } else if (!strcmp(cmd, "digestinit") && n >= 3) {
    HANDLE h = NULL;
    BYTE* pub = Data(w[1], &len);
    BYTE* id = Data(w[2], &len2);
    ULONG rv = CALL(SKF_DigestInit)(GetHandle(a), Ul(w[0]), (ECCPUBLICKEYBLOB*)pub, id, len2, &h);
    AnswerHandle(rv, h);
  } else if (!strcmp(cmd, "digest") && n >= 1) {
    BYTE* data = Data(w[0], &len);
    ULONG outLen = n >= 2 && strcmp(w[1], "-") ? Ul(w[1]) : 64;
    ULONG rv = CALL(SKF_Digest)(GetHandle(a), data, len, n >= 2 && !strcmp(w[1], "-") ? NULL : sig,
                                &outLen);
    Answer(rv, n >= 2 && !strcmp(w[1], "-") ? NULL : sig, outLen);
  } else {
    return 0;
  }
  return 1;
}

static int External(const char* cmd, const char* a, char w[KEYS_MAX_WORDS][KEYS_BUFFER], int n) {
  static BYTE out[KEYS_BUFFER];
  memset(out, 0xEE, sizeof out);
  ULONG len = 0, len2 = 0, len3 = 0;
  if (!strcmp(cmd, "genextrsa") && n >= 1) {
    Answer(CALL(SKF_GenExtRSAKey)(GetHandle(a), Ul(w[0]), (RSAPRIVATEKEYBLOB*)out), out,
           sizeof(RSAPRIVATEKEYBLOB));
  } else if ((!strcmp(cmd, "extrsapub") || !strcmp(cmd, "extrsapri")) && n >= 2) {
    BYTE* blob = Data(w[0], &len);
    BYTE* in = Data(w[1], &len2);
    ULONG outLen = sizeof out;
    ULONG rv = !strcmp(cmd, "extrsapub")
                   ? CALL(SKF_ExtRSAPubKeyOperation)(GetHandle(a), (RSAPUBLICKEYBLOB*)blob, in, len2,
                                                     out, &outLen)
                   : CALL(SKF_ExtRSAPriKeyOperation)(GetHandle(a), (RSAPRIVATEKEYBLOB*)blob, in,
                                                     len2, out, &outLen);
    Answer(rv, out, outLen);
  } else if (!strcmp(cmd, "exteccenc") && n >= 2) {
    BYTE* pub = Data(w[0], &len);
    BYTE* plain = Data(w[1], &len2);
    Answer(CALL(SKF_ExtECCEncrypt)(GetHandle(a), (ECCPUBLICKEYBLOB*)pub, plain, len2,
                                   (ECCCIPHERBLOB*)out),
           out, 164 + len2);
  } else if (!strcmp(cmd, "exteccdec") && n >= 2) {
    BYTE* priv = Data(w[0], &len);
    BYTE* cipher = Data(w[1], &len2);
    ULONG outLen = sizeof out;
    Answer(CALL(SKF_ExtECCDecrypt)(GetHandle(a), (ECCPRIVATEKEYBLOB*)priv, (ECCCIPHERBLOB*)cipher,
                                   out, &outLen),
           out, outLen);
  } else if (!strcmp(cmd, "exteccsign") && n >= 2) {
    BYTE* priv = Data(w[0], &len);
    BYTE* digest = Data(w[1], &len2);
    Answer(CALL(SKF_ExtECCSign)(GetHandle(a), (ECCPRIVATEKEYBLOB*)priv, digest, len2,
                                (ECCSIGNATUREBLOB*)out),
           out, sizeof(ECCSIGNATUREBLOB));
  } else if (!strcmp(cmd, "exteccverify") && n >= 3) {
    BYTE* pub = Data(w[0], &len);
    BYTE* digest = Data(w[1], &len2);
    BYTE* s = Data(w[2], &len3);
    printf("%lx\n", (unsigned long)CALL(SKF_ExtECCVerify)(GetHandle(a), (ECCPUBLICKEYBLOB*)pub,
                                                           digest, len2, (ECCSIGNATUREBLOB*)s));
  } else {
    return 0;
  }
  return 1;
}

int ClientCmdKeys(const char* cmd, const char* a, const char* b) {
  static char w[KEYS_MAX_WORDS][KEYS_BUFFER];
  const int n = Split(b, w);
  return Apps(cmd, a, w, n) || Pairs(cmd, a, w, n) || Signatures(cmd, a, w, n) ||
         External(cmd, a, w, n);
}
