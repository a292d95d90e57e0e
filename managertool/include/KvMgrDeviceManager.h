// korvane::CDeviceManager: the manager tool's one registry of tokens. It
// binds the token library with its device-event callback, keeps one device
// object per present token, turns the library's slot events into the tool's
// device event tags through its parser table and hands each tag with its
// device to the registered handlers.
#ifndef KV_MGR_DEVICE_MANAGER_H
#define KV_MGR_DEVICE_MANAGER_H

#include "KvIpc.h"
#include "KvMgrInterfaces.h"

namespace korvane {

class CDeviceManager : public IDeviceManager, public CObject {
 public:
  static constexpr u32 kDevicePlaces = 32;
  static constexpr u32 kHandlerPlaces = 128;
  static constexpr u32 kParserRows = 11;

  // A parser answers 0 when the slot event stands for the tag, else
  // 0xE0600008.
  typedef u32 (*DeviceEventParser)(u32 slotEvent, u32 tag, ICryptDevice* device);
  struct BlkDeviceEventParserTag {
    EnDeviceEventTag tag;
    DeviceEventParser parser;
  };

  explicit CDeviceManager(IConfig* config);
  ~CDeviceManager() override;
  CDeviceManager(const CDeviceManager&) = delete;
  CDeviceManager& operator=(const CDeviceManager&) = delete;

  u32 Init() override;
  u32 Init(char* libraryPath) override;
  u32 SetUiLangId(unsigned int language) override;
  u32 Final() override;
  ICryptDevice* GetDevice(unsigned int slot) const override;
  ICryptDevice* GetDevice(char const* serial) const override;
  u32 GetDeviceCount() const override;
  ICryptDevice* EnumDevice(unsigned int& position) override;
  u32 RegisterEventHandler(IDeviceEventHandler* handler) override;
  u32 UnregisterEventHandler(IDeviceEventHandler* handler) override;
  u32 UnregisterAllHandler() override;
  u32 BroadcastMessage(EnDeviceEventTag tag, ICryptDevice* device) override;
  u32 OnSlotEvent(unsigned int slot, unsigned int event) override;
  u32 AddDevice(unsigned int slot, ICryptDevice** device) override;
  u32 RemoveDevice(unsigned int slot) override;
  u32 IsDeviceExisted(unsigned int slot) override;
  u32 Lock() const override;
  u32 Unlock() const override;
  virtual u32 GetEventParsers(BlkDeviceEventParserTag* rows, unsigned int* count);

  // The callback handed to the library (index 4): OnSlotEvent of the one
  // manager.
  static u32 SlotEventCallBack(unsigned int slot, unsigned int event);
  // The parser of every table row.
  static u32 CheckDeviceEvent(unsigned int slotEvent, unsigned int tag, ICryptDevice* device);
  // The tags the slot event stands for, in the table's order; 0xE0600005
  // when more match than *count.
  u32 ParseDeviceEvent(unsigned int slotEvent, ICryptDevice* device, EnDeviceEventTag* tags,
                       unsigned int* count);

  static CDeviceManager* ms_pSingeltonDeviceManager;

 private:
  IConfig* config_;
  ICryptDevice* devices_[kDevicePlaces] = {};              // guarded by lock_
  KV_HANDLE lock_ = nullptr;                               // recursive
  IDeviceEventHandler* handlers_[kHandlerPlaces] = {};     // changed only while unbound
};

}  // namespace korvane

#endif
