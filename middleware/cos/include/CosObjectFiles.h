/* Files of an application and the stored objects of the token.
 *
 * Plain files are opened by name into the context's open-file list and then
 * addressed by a 32-bit handle: (application index & 0xFF) << 20 | a random
 * 16-bit number. Object files are the files named "KVOBJ" + the kind as
 * eight upper-case hex digits + the 16-bit id as four: they and the
 * certificate, public-key and private-key objects of containers are
 * addressed by an object handle:
 *   bits 31-28 kind (0 and 4 object files, 1 certificate, 2 public key,
 *              3 private key of a container)
 *   bits 27-20 application index
 *   bits 19-16 container objects: key spec (1 exchange, 2 signature);
 *              object files: 1 private, 0 public
 *   bits 15-0  container handle id or object-file id
 * The plain-file operations neither show nor accept object files. */
#ifndef COS_OBJECT_FILES_H
#define COS_OBJECT_FILES_H

#include "CosContext.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COS_OBJECT_PREFIX "KVOBJ"
#define COS_OBJECT_PREFIX_LEN 5u
#define COS_OBJECT_NAME_LEN 17u
#define COS_FILE_NAME_MAX 32u
/* The file commands carry 24-bit offsets: no file of more bytes can be read
 * or written whole, and a size the token gives beyond it is refused
 * (COS_ERR_BAD_ANSWER) before anything is allocated for it. */
#define COS_FILE_SIZE_MAX 0x1000000u
/* A plain file is written in pieces: one write command carries the bytes
 * of the token's largest command buffer less the command around them
 * (COS_FILE_WRITE_OVERHEAD); none when the buffer holds no more. */
#define COS_FILE_WRITE_OVERHEAD 41u
static inline u32 CosFileWritePiece(u32 maxBuffer) {
  return maxBuffer > COS_FILE_WRITE_OVERHEAD ? maxBuffer - COS_FILE_WRITE_OVERHEAD : 0u;
}
/* Listings of file names are read into a buffer of this size. */
#define COS_FILE_LIST_SIZE 16897u
/* Object handles an application lists at most (and object-file ids it has). */
#define COS_OBJECT_LIST_MAX 512u
#define COS_OBJECT_PRIVATE_BIT 0x10000u
#define COS_OBJECT_NUMBER_NONE 0xFFFFFFFFu
/* A container key's public or private object of 1 to this many bytes holds
 * no attributes: it marks that the key half's object was destroyed while the
 * key stayed. A key made again in that key spec takes the mark away. */
#define COS_OBJECT_MARK_MAX 8u

/* The attribute record handed to callers (176 bytes, zeroed first): the name
 * (at most 32 bytes and its NUL) at 0, the size at 36, the read rights at 40
 * and the write rights at 44. */
#define COS_FILE_ATTR_SIZE 176u
#define COS_FILE_ATTR_AT_SIZE 36u
#define COS_FILE_ATTR_AT_READ 40u
#define COS_FILE_ATTR_AT_WRITE 44u

/* Errors of the file operations. */
#define COS_ERR_OBJECT_NAME 0xE060310Au   /* an object-file name on the plain-file road */
#define COS_ERR_SHORT_PIECE 0xE0603102u   /* a read piece answered short */
#define COS_ERR_NO_FREE_ID 0xE0603108u    /* no unused random id or handle found */
#define COS_ERR_LIST_MEMORY 0xE060310Bu   /* no memory for a listing */
#define COS_ERR_OBJECT_SHORT 0xE060300Cu  /* caller's buffer shorter than the object */
/* More objects than an object list holds: nothing is written past the list. */
#define COS_ERR_TOO_MANY_OBJECTS 0xE0600004u

/* An object handle's parts: id, key spec (0 for object files), the object
 * number of the token's object commands (all ones for object files, 0 for a
 * container object of an unknown key spec) and, for object files, the name
 * (an empty string otherwise; capacity at least 18). Every output is
 * optional. Kinds above 4: 0xE0603004. */
u32 CosObjectHandleToName(u32 handle, u32* pId, u32* pKeySpec, u32* pObjectNumber, char* name,
                          u32 capacity);

/* The application's file names: which = 1 keeps the object files, 0 the
 * others. The output (required) is zeroed over *pLen bytes and gets each
 * kept name with its NUL and a final NUL; *pLen becomes the bytes used (1
 * for no names). A name that does not fit: 0xE0600005 and *pLen unchanged.
 * A token without files (status 6A94): *pLen 0, result 0. */
u32 CosEnumObjectFiles(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared,
                       u32 which, u8* out, u32* pLen);

/* A plain-file handle for the application that no item of the list carries;
 * 0xE0603108 after 65535 draws. */
u32 CosNewFileHandle(const BlkCosAppRecordTag* pApp, const KvList* pOpenFiles, u32* pHandle);

#ifdef __cplusplus
}
#endif

#endif
