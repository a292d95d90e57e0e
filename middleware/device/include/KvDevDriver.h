// Transport drivers of the device layer: one table of eight operations per
// device kind (HID, CCID, mass storage), the driver handles, and the
// framings that carry one command and its answer over each transport: HID
// class-1 frames with their transport session, 64-byte HID packets, CCID
// bulk messages and the bulk-only command blocks of mass-storage tokens.
//
// Answers: every exchange takes the caller's answer capacity in
// *answerLength and writes the answer's length back. An answer that does not
// fit gives 0xE0600005 with the needed length written and nothing copied; a
// null answer buffer only asks for the length (the data are dropped). A
// non-null answer buffer needs a length.
//
// Waits: an exchange keeps polling a busy token (busy frames, status 9060)
// for as long as the wait command allows (8 bytes FF FF FF FF and a u32 of
// milliseconds in host order). Every other exchange is bounded by the build's
// overall wait limit (KV_DEVICE_WAIT_LIMIT_MS); past either, 0xE06190F0.
#ifndef KV_DEV_DRIVER_H
#define KV_DEV_DRIVER_H

#include "KvDevTypes.h"
#include "KvUsb.h"

// Results of the framings: 0xE0610000 | SW for a status word other than
// 9000, 0xE0619000 + code for an error reported in a status frame.
#define KV_DEV_ERR_SW_BASE 0xE0610000u
#define KV_DEV_ERR_STATUS_BASE 0xE0619000u
#define KV_DEV_ERR_WAIT_LIMIT 0xE06190F0u   // the token stayed busy past the wait limit
#define KV_DEV_ERR_BAD_FRAME 0xE0619FFBu    // malformed frame or packet, sequence break
#define KV_DEV_ERR_LOST_SESSION 0xE0616FFBu // answer of unknown type: session lost
#define KV_DEV_ERR_BUSY_SESSION 0xE0616FFAu

// The wait command: FF FF FF FF and a u32 limit; never sent as an APDU.
#define KV_DEV_WAIT_COMMAND_LENGTH 8u

// Largest frame of HID class 1, CCID and the generic mass-storage framing;
// the class-2 mass-storage framing carries up to 64 KB.
#define KV_DEV_MAX_FRAME 4112u
#define KV_DEV_MAX_SCSI_FRAME 65536u

// Operations of one device kind, in this order.
typedef u32 (*DevDrvEnumCallback)(const char* path, const char* description, u32 identity,
                                  u32 kind);
typedef struct BlkDevDriverOpsTag {
  u32 (*init)(void);
  u32 (*release)(void);
  u32 (*enumerate)(DevDrvEnumCallback callback);
  u32 (*open)(const char* path, u32 deviceClass, void** handle);
  u32 (*check)(void* handle);
  u32 (*close)(void* handle);
  u32 (*transmit)(void* handle, u32 protocol, const u8* command, u32 length, u8* answer,
                  u32* answerLength);
  u32 (*transmitEx)(void* handle, u8* answer, u32* answerLength);
} BlkDevDriverOpsTag;

// The operations of a kind (1, 2 or 4); any other kind zero-fills the table
// and gives 0xE0601004.
u32 DevGetDriverOps(u32 kind, BlkDevDriverOpsTag* ops);

// The initialisation block that the drivers' init hands to the device
// manager: the device table keeps its copy here when it starts, and every
// driver's init builds a fresh block from it.
void DevDriverSetInitBlock(const BlkDevInitParamTag* block);
// Fork steps of that copy's mutex (a leaf: taken last of the device level);
// the parent and the child give it back alike.
void DevDriverForkPrepare();
void DevDriverForkRelease();

// "vid_" and "pid_" markers of a device path (case ignored): the identity
// vendor << 16 | product; 0xFFFFFFFF when a marker is missing or not
// followed by four hexadecimal digits.
u32 DevParseVidPid(const char* path, u32* identity);

// Report and bulk-command functions kept in the handles.
typedef u32 (*HidReportFn)(KvUsb::IKvUsbDevice* object, u8* report, u32 length);
typedef u32 (*ScsiBulkOutFn)(KvUsb::IKvUsbDevice* object, u32 timeoutSeconds, const u8* block,
                             u8 blockLength, const u8* data, u32 dataLength, u8* status);
typedef u32 (*ScsiBulkInFn)(KvUsb::IKvUsbDevice* object, u32 timeoutSeconds, const u8* block,
                            u8 blockLength, u8* data, u32* dataLength, u8* status);

struct BlkDevScsiHandleTag;
typedef u32 (*ScsiFramingFn)(BlkDevScsiHandleTag* handle, const u8* command, u32 length,
                             u8* answer, u32* answerLength);

// Driver handles, one form per kind. The device reference is the handle's
// own; the session fields of the HID handle are used by class-1 framing.
typedef struct BlkDevHidHandleTag {
  KvUsb::IKvUsbDevice* device;
  u32 sessionRefused;  // the token refused the transport session: plain for good
  u32 sessionId;       // 0: none
  u8 sessionKey[16];
  u32 deviceClass;
  HidReportFn writeReport;
  HidReportFn readReport;
  u32 resyncPending;  // the transport to resynchronise (below)
} BlkDevHidHandleTag;

typedef struct BlkDevCcidHandleTag {
  KvUsb::IKvUsbDevice* device;
  u32 resyncPending;
} BlkDevCcidHandleTag;

typedef struct BlkDevScsiHandleTag {
  KvUsb::IKvUsbDevice* device;
  u32 deviceClass;
  ScsiBulkOutFn bulkOut;
  ScsiBulkInFn bulkIn;
  ScsiFramingFn framing;
  u32 resyncPending;
} BlkDevScsiHandleTag;

// A command that failed part way (a write or the read of its answer) may
// have reached the token and run: it is never sent again, and its result is
// the failure (a cut, KV_DEV_EXCHANGE_CUT). What it left on the transport (a
// command half received, an answer unread) is cleared by the transport's
// own resynchronisation at once; resyncPending stays set while that fails,
// and the next command of the handle resynchronises first, or is not sent.

// The eight operations of each kind.
u32 HidDrvInit(void);
u32 HidDrvRelease(void);
u32 HidDrvEnumerate(DevDrvEnumCallback callback);
u32 HidDrvOpen(const char* path, u32 deviceClass, void** handle);
u32 HidDrvCheck(void* handle);
u32 HidDrvClose(void* handle);
u32 HidDrvTransmit(void* handle, u32 protocol, const u8* command, u32 length, u8* answer,
                   u32* answerLength);
u32 HidDrvTransmitEx(void* handle, u8* answer, u32* answerLength);

u32 CcidDrvInit(void);
u32 CcidDrvRelease(void);
u32 CcidDrvEnumerate(DevDrvEnumCallback callback);
u32 CcidDrvOpen(const char* path, u32 deviceClass, void** handle);
u32 CcidDrvCheck(void* handle);
u32 CcidDrvClose(void* handle);
u32 CcidDrvTransmit(void* handle, u32 protocol, const u8* command, u32 length, u8* answer,
                    u32* answerLength);
u32 CcidDrvTransmitEx(void* handle, u8* answer, u32* answerLength);

u32 ScsiDrvInit(void);
u32 ScsiDrvRelease(void);
u32 ScsiDrvEnumerate(DevDrvEnumCallback callback);
u32 ScsiDrvOpen(const char* path, u32 deviceClass, void** handle);
u32 ScsiDrvCheck(void* handle);
u32 ScsiDrvClose(void* handle);
u32 ScsiDrvTransmit(void* handle, u32 protocol, const u8* command, u32 length, u8* answer,
                    u32* answerLength);
u32 ScsiDrvTransmitEx(void* handle, u8* answer, u32* answerLength);

// Feature report 0x0300 | report[0], 3000 ms, the length cut to 16 bits.
u32 HidWriteReport(KvUsb::IKvUsbDevice* object, u8* report, u32 length);
u32 HidReadReport(KvUsb::IKvUsbDevice* object, u8* report, u32 length);

// One APDU over CCID with its 9060 time extension; a null command or length
// 0 powers the card on and returns the answer-to-reset.
u32 CcidTransceive(BlkDevCcidHandleTag* handle, const u8* command, u32 length, u8* answer,
                   u32* answerLength);

// One bulk-only transport command (USB mass storage, bulk-only transport
// 1.0) with a 16-byte command block; *dataLength of the data-in form is the
// capacity on entry and the received length on return.
u32 ScsiBulkOut(KvUsb::IKvUsbDevice* object, u32 timeoutSeconds, const u8* block, u8 blockLength,
                const u8* data, u32 dataLength, u8* status);
u32 ScsiBulkIn(KvUsb::IKvUsbDevice* object, u32 timeoutSeconds, const u8* block, u8 blockLength,
               u8* data, u32* dataLength, u8* status);

// HID class-1 frames. HidReportSize writes report id and pad count for a
// payload and returns the frame size (0: the payload does not fit a frame).
u32 HidReportSize(u8* frame, u32 payloadLength);
// Frame size of a report id; 0 for an id without one.
u32 HidFrameSizeOfId(u8 reportId);
u32 HidSecureWrap(BlkDevHidHandleTag* handle, u8* frame, u32 dataLength);
u32 HidExchange(BlkDevHidHandleTag* handle, u8* answerFrame, u8* commandFrame, u32 frameSize);
u32 HidUnpack(BlkDevHidHandleTag* handle, u8* answer, u32* answerLength, u8* answerFrame);
u32 HidSecureSetup(BlkDevHidHandleTag* handle);
u32 HidTransmitClass1(BlkDevHidHandleTag* handle, u32 protocol, const u8* command, u32 length,
                      u8* answer, u32* answerLength);
u32 HidTransmitPacketed(BlkDevHidHandleTag* handle, u32 protocol, const u8* command, u32 length,
                        u8* answer, u32* answerLength);

// Draining: what a token still holds from an exchange that did not end with
// a whole answer (a host that gave up or died, a framing error, a pulled
// token) is read and dropped before the next command, so that no command
// reads another's answer. Each reads until the token says it has nothing
// (an ask-again packet, an empty frame, a read that times out), at most a
// few answers' worth; *dropped counts what was read. The interface is opened
// around the drain.
u32 DevDrainHandle(u32 kind, void* handle, u32* dropped);

// Resynchronising: a process that died in the middle of sending a command
// leaves the token waiting for the command's rest, which the next command
// would complete. The transport's own way back to a token that waits for a
// new command, with what it still holds drained: the HID packet framing has
// the half-received command dropped by an empty "more" packet, which the
// token refuses without running anything, then polls (a last packet without
// data) and drops the answers; a class-1 frame is one report, which the token never
// takes half, so a drain is all; CCID aborts and mass storage runs its reset
// recovery (IKvUsbDevice::ResetTransport), which drop what the device held.
// The interface is opened around it. 0, or the first failure on the way.
u32 DevResyncHandle(u32 kind, void* handle);
// Whether the handle's last exchange left its transport to resynchronise
// (a cut whose resynchronisation failed): 1 or 0.
u32 DevHandleResyncPending(u32 kind, const void* handle);

// Holding the interface across exchanges: the device of a driver's handle
// opened and its interface claimed until the matching release, so that the
// exchanges in between open it over that one claim (another opener, another
// user's process, meets a busy interface meanwhile). *held takes the device
// with a reference of its own, null when the claim failed (the result is the
// open's: 0xE060100A for an interface that cannot be claimed). The release
// closes what it can and drops the reference; errors (a pulled device) are
// ignored.
u32 DevHoldInterface(u32 kind, void* handle, KvUsb::IKvUsbDevice** held);
void DevReleaseInterface(KvUsb::IKvUsbDevice* held);
// The device object of a driver's handle, without a reference; null for a
// bad kind or handle.
KvUsb::IKvUsbDevice* DevHandleDevice(u32 kind, void* handle);
u32 HidDrainPacketed(BlkDevHidHandleTag* handle, u32* dropped);
u32 HidResyncPacketed(BlkDevHidHandleTag* handle);
u32 HidDrainClass1(BlkDevHidHandleTag* handle, u32* dropped);
u32 CcidDrain(KvUsb::IKvUsbDevice* object, u32* dropped);
u32 ScsiDrain(BlkDevScsiHandleTag* handle, u32* dropped);

// Mass-storage framings, chosen at open by device class.
u32 ScsiTransmitGeneric(BlkDevScsiHandleTag* handle, const u8* command, u32 length, u8* answer,
                        u32* answerLength);
u32 ScsiTransmitClass2(BlkDevScsiHandleTag* handle, const u8* command, u32 length, u8* answer,
                       u32* answerLength);
u32 ScsiTransmitUnsupported(BlkDevScsiHandleTag* handle, const u8* command, u32 length,
                            u8* answer, u32* answerLength);

#endif
