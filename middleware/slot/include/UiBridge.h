/* Dialog bridge of the token library: the 4096-byte dialog request block, the
 * process-wide proxy to the dialog service and the request builders. The PIN
 * dialogs that the slot hooks call are declared in SlotServices.h. */
#ifndef UI_BRIDGE_H
#define UI_BRIDGE_H

#include "KvTypes.h"
#include "SlotServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tagBlkUiParam: request and answer, little-endian, fields unaligned. */
#define UI_PARAM_SIZE 4096u
#define UI_OFF_STATUS 0u
#define UI_OFF_COMMAND 4u
#define UI_OFF_ASYNC 8u
#define UI_OFF_SESSION 12u
#define UI_OFF_SESSION2 16u
#define UI_OFF_PIN_ENTRY 20u
#define UI_OFF_NONCE 24u
#define UI_NONCE_SIZE 16u
#define UI_OFF_TOKEN 40u
#define UI_TOKEN_SIZE 80u
#define UI_OFF_CIPHER 296u
#define UI_OFF_BODY 312u
#define UI_BODY_SIZE 3104u
#define UI_OFF_DISPLAY_LEN 3582u
#define UI_OFF_DISPLAY 3584u
#define UI_DISPLAY_SIZE 512u

/* Status words. */
#define UI_STATUS_NEW 0u
#define UI_STATUS_NO_SESSION 1u
#define UI_STATUS_DONE 2u
#define UI_STATUS_BEGUN 3u
#define UI_STATUS_RUNNING 4u
#define UI_STATUS_CANCELLED 5u
#define UI_STATUS_NOT_FOUND 7u
#define UI_STATUS_EIGHT 8u

/* Commands other than dialogs (which are 0x10000 + request code). */
#define UI_CMD_UPDATE 1u
#define UI_CMD_TERMINATE 2u
#define UI_CMD_STATUS 3u
#define UI_CMD_DIALOG_BASE 0x10000u

/* Request codes. */
#define UI_CODE_VERIFY_PIN 1u
#define UI_CODE_GET_PIN_CONFIRM 2u
#define UI_CODE_PROMPT 3u
#define UI_CODE_CONFIRM 4u
#define UI_CODE_CHANGE_PIN 5u
#define UI_CODE_CHANGE_PIN_EX 6u
#define UI_CODE_UNBLOCK_PIN 7u
#define UI_CODE_CHANGE_LABEL 8u
#define UI_CODE_SELECT_TOKEN 9u
#define UI_CODE_SET_LANGUAGE 10u
#define UI_CODE_PROGRESS 11u
#define UI_CODE_REMOTE_UNBLOCK 12u

/* Results of the bridge. */
#define UI_ERR_BAD_ARGUMENT 0xE0603004u
#define UI_ERR_BAD_HANDLE 0xE0603005u
#define UI_ERR_CANCELLED 0xE0603007u
#define UI_ERR_NOT_SHOWN 0xE060300Au
#define UI_ERR_STATUS_EIGHT 0xE0603014u
#define UI_ERR_NO_DIALOG 0xE0FFFFFFu
#define UI_ANSWER_BUTTON_DEFAULT 0x60600001u
#define UI_ANSWER_BUTTON_1 0x60600002u
#define UI_ANSWER_BUTTON_2 0x60600003u
#define UI_ANSWER_BUTTON_3 0x60600004u

/* The record of the dialog service's management channel (1044 bytes,
 * little-endian), exchanged in place: the client writes the command (1 start,
 * 2 finish a session), the session id and its process id; the service
 * answers the status (2 done), the session channel's name (NUL-terminated)
 * and its own process id. Every byte the client does not set is zero. */
typedef struct BlkUiMgmtRecordTag {
  u32 u4Command;
  u32 u4Status;
  u32 u4SessionId;
  char szChannelName[1024];
  u32 u4ServicePid;
  u32 u4ClientPid;
} BlkUiMgmtRecordTag;
#ifdef __cplusplus
static_assert(sizeof(BlkUiMgmtRecordTag) == 1044, "management record layout");
static_assert(offsetof(BlkUiMgmtRecordTag, szChannelName) == 12, "management record layout");
static_assert(offsetof(BlkUiMgmtRecordTag, u4ServicePid) == 1036, "management record layout");
static_assert(offsetof(BlkUiMgmtRecordTag, u4ClientPid) == 1040, "management record layout");
#endif

/* Label record of a dialog answer (69 bytes): text of at most 64 characters. */
#pragma pack(push, 1)
typedef struct BlkUiLabelAnswerTag {
  char szLabel[65];
  u32 u4LabelLen;
} BlkUiLabelAnswerTag;

/* Body of a message dialog (1040 bytes). */
typedef struct BlkUiPromptBodyTag {
  u32 u4MessageCode;
  u32 u4MessageType;
  u8 au1Data[1024];
  u32 u4DataLen;
  u32 u4Button; /* written by the service */
} BlkUiPromptBodyTag;
#pragma pack(pop)

#define UI_CONFIRM_BODY_SIZE UI_BODY_SIZE
#define UI_SELECT_RECORD_SIZE 2308u
#define UI_REMOTE_DATA_MAX 2048u

/* Called while an asynchronous dialog runs: a non-zero result ends the wait
 * with it; *pMore = 1 asks to be called again at once. */
typedef u32 (*UiPollCallback)(u32 slotId, void* request, u64 data, u32* pValue, u32* pMore);
/* Told that the dialog ended without success. */
typedef void (*UiCancelCallback)(u32 slotId);

/* What the wait of an asynchronous dialog works from. */
typedef struct BlkUiWaitTag {
  u32 slotId;
  u64 data; /* handed to the poll callback */
  u32* pValue; /* may be null */
  u8* request;
  UiPollCallback poll; /* may be null */
  UiCancelCallback cancel; /* may be null */
  u32 result;
} BlkUiWaitTag;

/* Start and end of the bridge; noUi = 1 means no dialog is ever shown. */
u32 UiInit(u32 noUi, u32 uiId, const char* name);
u32 UiRelease(void);

/* Process-wide proxy (1 or non-zero for success, 0 for failure). */
u32 UiProxyInit(u32 uiId, const char* unused);
u32 UiProxyRelease(void);
u32 UiProxyBegin(u8* block);
u32 UiProxyRequest(u8* block);
u32 UiProxyGetStatus(u8* block, u32 unused);
u32 UiProxyUpdate(u8* block);
u32 UiProxyTerminate(u8* block);
u32 UiProxyRunCallback(void* handle, u32 (*function)(void*), void* argument, u32* pResult);

/* The steps every builder shares: the header of a fresh block for a request
 * code and descriptor; the send of a built block with its status mapped to a
 * result; the polling wait of an asynchronous dialog. */
u32 UiBuildHeader(u32 code, const BlkUiReqInfoTag* pInfo, u8* block);
u32 UiSendRequest(u32 slotId, u8* block);
u32 UiWaitRequest(BlkUiWaitTag* pWait);

/* Synchronous builders (UiVerifyPin, UiChangePin, UiChangePinEx: SlotServices.h). */
u32 UiGetPinConfirm(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin);
u32 UiPrompt(const BlkUiReqInfoTag* pInfo, BlkUiPromptBodyTag* pBody);
u32 UiUnblockPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pSoPin,
                 BlkUiPinAnswerTag* pNewUserPin);
u32 UiChangeLabelPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin,
                     BlkUiLabelAnswerTag* pLabel);
u32 UiChangeLabel(const BlkUiReqInfoTag* pInfo, BlkUiLabelAnswerTag* pLabel);
u32 UiSelectToken(u8* pRecord);
u32 UiSetLanguage(u32 language);
u32 UiRemoteUnblockPin(const BlkUiReqInfoTag* pInfo, BlkUiPinAnswerTag* pPin, u8* pData,
                       u32* pDataLen);

/* Asynchronous dialogs with a handle (a 4096-byte heap block). */
u32 UiConfirmBegin(const BlkUiReqInfoTag* pInfo, const u8* pBody, void** pHandle);
u32 UiConfirmUpdate(void* handle, const u8* pBody);
u32 UiConfirmRefresh(void* handle);
u32 UiConfirmPoll(void* handle);
u32 UiConfirmWait(u32 slotId, void* handle, UiPollCallback poll, UiCancelCallback cancel,
                  u64 data, u32* pValue);
u32 UiConfirmEnd(void** pHandle);
u32 UiProgressBegin(const BlkUiReqInfoTag* pInfo, u32 counter, void** pHandle);
u32 UiProgressUpdate(void* handle, u32 counter);
u32 UiProgressEnd(void** pHandle);
u32 UiRequestEnd(void* handle);
u32 UiCallbackLoop(u32 slotId, void* request, UiPollCallback poll, u64 data, u32* pValue);
u32 UiRunCallbackLoop(u32 slotId, void* request, UiPollCallback poll, u64 data, u32* pValue);
u32 UiWaitAsync(u32 slotId, void* request, UiPollCallback poll, UiCancelCallback cancel,
                u64 data, u32* pValue);
/* 1 unless the device table reports the slot's token gone. */
u32 UiDevicePresent(u32 slotId);

#ifdef __cplusplus
}

static_assert(sizeof(BlkUiLabelAnswerTag) == 69, "label answer layout");
static_assert(sizeof(BlkUiPromptBodyTag) == 1040, "message body layout");
#endif

#endif
