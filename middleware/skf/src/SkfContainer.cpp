// Containers of the SKF interface: create, open, close, list and delete them,
// tell their key type, and store and read their certificates.
#include <cstring>

#include "SkfCall.h"
#include "SkfState.h"
#include "SlotLayer.h"
#include "XSlot.h"

namespace {

using kvskf::AppCall;
using kvskf::CntCall;

// A new container record under the application for a slot-layer container.
u32 NewContainer(const AppCall& app, u32 slotCnt, SkfHandleArg* phContainer) {
  SkfCntRec rec = {};
  rec.u8DevHandle = app.rec->u8DevHandle;
  rec.u8AppHandle = app.handle;
  rec.u4SlotId = app.rec->u4SlotId;
  rec.u4SlotApp = app.rec->u4SlotApp;
  rec.u4SlotCnt = slotCnt;
  const u32 rv = SkfNewCntHandle(&rec);
  if (rv == KV_OK) *phContainer = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  return rv;
}

}  // namespace

extern "C" {

u32 KvSKF_CreateContainer(SkfHandleArg hApplication, const char* szContainerName,
                          SkfHandleArg* phContainer) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szContainerName || !phContainer)) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK)
    rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp,
                            SKF_PIN_OP_CREATE_CONTAINER);
  u32 slotCnt = 0;
  if (rv == KV_OK) rv = XSlotCntCreate(call.rec->u4SlotApp, szContainerName, &slotCnt);
  if (rv == KV_OK) rv = NewContainer(call, slotCnt, phContainer);
  return call.Exit("KvSKF_CreateContainer", rv);
}

u32 KvSKF_OpenContainer(SkfHandleArg hApplication, const char* szContainerName,
                        SkfHandleArg* phContainer) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szContainerName || !phContainer)) rv = SAR_INVALIDPARAMERR;
  u32 slotCnt = 0;
  if (rv == KV_OK) rv = XSlotCntFind(call.rec->u4SlotApp, szContainerName, &slotCnt);
  if (rv == KV_OK) rv = NewContainer(call, slotCnt, phContainer);
  return call.Exit("KvSKF_OpenContainer", rv);
}

u32 KvSKF_CloseContainer(SkfHandleArg hContainer) {
  // No slot operation: a container of a removed token always closes.
  CntCall call;
  u32 rv = call.Resolve(hContainer, 0);
  // A token that is gone has no lock to take; its handle still closes.
  if (rv == SLOT_ERR_NO_TOKEN) rv = KV_OK;
  if (rv == KV_OK) rv = SkfCloseCntHandle(call.handle);
  return call.Exit("KvSKF_CloseContainer", rv);
}

}  // extern "C"
