// Secure session of the device layer: key exchange of the five modes (2 to
// 6), wrap and unwrap of commands and answers, and the device keys.
#ifndef KV_DEV_SECURE_H
#define KV_DEV_SECURE_H

#include "KvDevSlot.h"

extern const u8 kDevRsa2048Modulus[256];
extern const u8 kDevRsa1024Modulus[3][128];
extern const u8 kDevSm2X[3][32];
extern const u8 kDevSm2Y[3][32];

#define KV_SEC_ERR_EXCHANGE 0xE061FFFFu /* any failure of a key exchange */
#define KV_SEC_ERR_FORM 0xE061FFFEu     /* wrapped answer of the wrong form, tag or MAC */
#define KV_SEC_ERR_LOST 0xE0616FFBu     /* padding count does not fit: session lost */

typedef u32 (*SecExchangeFn)(BlkDevTransmitCtxTag* ctx, const u8* command, u32 length, u8* answer,
                             u32* answerLength);

// Runs the key exchange of the mode (2 to 6, else 0xE0601004) through the
// exchange function and fills the session block.
u32 SecSessionSetup(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                    BlkSecSessionTag* session);
// The key exchanges: mode 2, modes 3 and 5, modes 4 and 6; another mode
// gives 0xE0601004 before anything is sent. Any failure of the exchange
// gives 0xE061FFFF, but the exchange function's 0xE0616FF2 passes as it is.
u32 SecKeyExchangeRsa(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                      BlkSecSessionTag* session);
u32 SecKeyExchangeRsaSigned(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                            BlkSecSessionTag* session);
u32 SecKeyExchangeSm2(u32 mode, SecExchangeFn exchange, BlkDevTransmitCtxTag* ctx,
                      BlkSecSessionTag* session);
// *outputLength: the capacity on entry, the wrapped length on return.
u32 SecWrapApdu(u32 mode, BlkSecSessionTag* session, const u8* command, u32 length, u8* output,
                u32* outputLength);
// *dataLength: the capacity on entry (0 with null data), the data length on
// return; 0 for status word 9000, 0xE0610000 | SW otherwise.
u32 SecUnwrapApdu(u32 mode, const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                  u32* dataLength);
// The two answer forms behind it, data length as above: modes 5 and 6 (tag,
// ciphertext and MAC) and modes 2 to 4 (ciphertext only). A wrong form, tag
// or MAC gives 0xE061FFFE; a padding count that does not fit 0xE0616FFB.
u32 SecUnwrapMac(const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                 u32* dataLength);
u32 SecUnwrapPlain(const BlkSecSessionTag* session, const u8* answer, u32 length, u8* data,
                   u32* dataLength);
// Offset of the data after a PKCS#1 type-1 block of 128 or 256 bytes; 0 for
// anything else.
u32 SecCheckPkcs1Sig(const u8* block, u32 length);

// The secure road of one command: negotiates a session when the local record
// has none, wraps the command, exchanges it with the chaining of the slot's
// shared flags (bit 2: ENVELOPE) and unwraps the answer.
u32 ApduSecureExchange(BlkDevSlotLocalTag* local, u32 kind, u32* sharedFlags, u32 mode,
                       const u8* command, u32 length, u8* answer, u32* answerLength);

#endif
