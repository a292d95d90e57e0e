/* Device access: device kinds, the initialisation block of the drivers and
 * the result codes of the device layer. */
#ifndef KV_DEV_TYPES_H
#define KV_DEV_TYPES_H

#include "KvProfile.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device kinds (transports); a kinds mask is their OR. */
#define KV_DEV_KIND_HID 1u
#define KV_DEV_KIND_CCID 2u
#define KV_DEV_KIND_SCSI 4u

/* This maker's USB vendor id. */
#define KV_USB_MAKER_VENDOR_ID 0x4B56u

/* USB interface classes of the three kinds. */
#define KV_USB_CLASS_HID 0x03u
#define KV_USB_CLASS_MASS_STORAGE 0x08u
#define KV_USB_CLASS_CCID 0x0Bu

/* The initialisation block of the device table and its drivers is the build
 * profile's device set-up record (BlkDevInitParamTag with its BlkDevIdListTag
 * lists). Its allow lists and its refuse lists each come in the order HID,
 * CCID, mass storage. */
#define KV_DEV_LIST_COUNT 3u

/* Results of the device layer. */
#define KV_DEV_ERR_NOT_READY 0xE0601000u    /* not started, no enabled kind or allowed identity */
#define KV_DEV_ERR_NO_DEVICE 0xE0601001u    /* no device or no open handle */
#define KV_DEV_ERR_BAD_SLOT 0xE0601002u     /* slot id outside 1 to 32 */
#define KV_DEV_ERR_NO_MEMORY 0xE0601003u    /* no memory for a buffer */
#define KV_DEV_ERR_BAD_ARGUMENT 0xE0601004u /* bad argument, kind without driver */
#define KV_DEV_ERR_FILTERED 0xE0601005u     /* USB identity refused by the filter */
#define KV_DEV_ERR_STALL 0xE0601008u        /* endpoint stalled, bad transport answer */
#define KV_DEV_ERR_SCSI 0xE0601009u         /* mass-storage command failed */
#define KV_DEV_ERR_OPEN 0xE060100Au         /* device cannot be opened or claimed */
#define KV_DEV_ERR_WRITE 0xE060100Bu        /* transfer to the device failed */
#define KV_DEV_ERR_READ 0xE060100Cu         /* transfer from the device failed */
#define KV_DEV_ERR_TIMEOUT 0xE060100Du      /* transfer timed out */
#define KV_DEV_ERR_RESET 0xE060100Eu        /* the token was reset: it forgot the command */

/* An exchange this layer failed on the way (a reset, a transfer: 0xE0601xxx;
 * the token still busy past the wait bound, 0xE06190F0; an answer frame
 * that came garbled, 0xE0619FFB) or whose secure answer went (6FFx) or could
 * not be opened (0xE061FFFE): the token may or may not have run the command,
 * unlike a status it answered. */
#define KV_DEV_EXCHANGE_CUT(rv)                                                               \
  ((((rv) & 0xFFFFF000u) == 0xE0601000u) || (((rv) & 0xFFFFFFF0u) == 0xE0616FF0u) ||          \
   (rv) == 0xE06190F0u || (rv) == 0xE0619FFBu || (rv) == 0xE061FFFEu)

#ifdef __cplusplus
}
#endif

#endif
