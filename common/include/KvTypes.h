/* Fixed-width types, booleans and result codes shared by every layer. */
#ifndef KV_TYPES_H
#define KV_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u32 EnBool;
#define KV_FALSE 0u
#define KV_TRUE 1u

/* Marks a function that other units of the libraries call and no module
 * outside them may call or replace: a shared object linked from the archives
 * never exports it, whatever its export list says. */
#define KV_INTERNAL __attribute__((visibility("hidden")))

/* Marks an entry point of the token library's export list: the libraries are
 * compiled with hidden visibility, and only these names can be exported. */
#define KV_EXPORT __attribute__((visibility("default")))

/* Wait without limit / only try. */
#define KV_INFINITE 0xFFFFFFFFu

/* Result codes of the common library; the crypto library adds codes of the
 * same family. Every operation returns 0 on success. */
#define KV_OK 0x00000000u
#define KV_ERR_LOCK 0xE0600001u             /* a lock or wait refused by the system */
#define KV_ERR_NO_MEMORY 0xE0600002u        /* out of memory */
#define KV_ERR_FAILED 0xE0600003u           /* failed, bad or inconsistent data */
#define KV_ERR_BAD_LENGTH 0xE0600004u       /* data longer than the destination */
#define KV_ERR_BUFFER_TOO_SMALL 0xE0600005u /* required length written back */
#define KV_ERR_VERIFY 0xE0600006u           /* signature does not verify */
#define KV_ERR_BAD_ARGUMENT 0xE0600007u     /* null pointer, bad value */
#define KV_ERR_NOT_FOUND 0xE0600008u        /* item not found */
#define KV_ERR_TIMEOUT 0xE060000Bu          /* time-out */
#define KV_ERR_NOT_CONNECTED 0xE060000Cu    /* channel unknown or peer lost */
#define KV_ERR_NOT_SUPPORTED 0xE0600013u    /* not supported */
#define KV_ERR_NOT_OWNER 0xE0600014u        /* mutex released by a non-owner */
#define KV_ERR_CREATE 0xE0600015u           /* named object cannot be created or joined */
#define KV_ERR_UNLOCK 0xE0600016u           /* record lock cannot be released */
#define KV_ERR_NOT_EXIST 0xE0600017u        /* named object does not exist */
#define KV_ERR_RAND_NOT_SEEDED 0xE0600018u  /* random pool not seeded */
#define KV_ERR_WRITE_SHORT 0xE060001Au      /* file written short; semaphore op refused */
#define KV_ERR_BAD_HANDLE 0xE060001Cu       /* handle without its record tag */
#define KV_ERR_NOT_INITIALIZED 0xE060001Du  /* not initialised */
#define KV_ERR_EXCEPTION 0xE0600FFFu        /* exception caught at the channel boundary */
#define KV_ERR_XML_PARSE 0xE0609000u        /* XML parse failure */
#define KV_ERR_XML_NOT_FOUND 0xE0607003u    /* XML element not found */
#define KV_ERR_UNSPECIFIED 0xE0FFFFFFu      /* unspecified failure */

/* A status word 6xxx of the token, as the drivers hand it on (0xE0610000 |
 * SW); the framings' own results are 0xE0619xxx. */
#define KV_IS_CARD_STATUS(rv) (((rv) & 0xFFFFF000u) == 0xE0616000u)
/* The token's 6982: the command needs a PIN that the application's security
 * state does not hold. */
#define KV_CARD_NOT_SATISFIED 0xE0616982u

#endif
