// The interfaces of the manager tool's device model: configuration, factory,
// device manager and its event handlers, token devices, applications and
// certificates. Every getter that returns an object adds one reference.
#ifndef KV_MGR_INTERFACES_H
#define KV_MGR_INTERFACES_H

#include <cwchar>

#include "KvMgrObject.h"
#include "SlotFunList.h"

namespace korvane {

// The tool's device events, made from the library's slot events by the
// device manager's parsers.
enum EnDeviceEventTag : u32 {
  kDeviceEventNone = 0,
  kDeviceEventArrived = 1,
  kDeviceEventArrivedAgain = 2,
  kDeviceEventReset = 3,
  kDeviceEventRemoved = 4,
  kDeviceEventNotActivated = 5,
  kDeviceEventUserPinOriginal = 6,
  kDeviceEventSoPinQuery = 7,
  // Values 8 to 10 have no tag, so a loop that counts from 1 to 18 meets numbers that name no
  // event.
  kDeviceEventPinChanged = 11,
  // The number in these names is not the tag's value: kDeviceEventEvent32 is 12 and
  // kDeviceEventEvent512 is 17, while kDeviceEventEvent16 happens to be 16. Go by the enumerator
  // and never compute a tag from a slot event.
  kDeviceEventEvent32 = 12,
  kDeviceEventEvent64 = 13,
  kDeviceEventEvent128 = 14,
  kDeviceEventEvent256 = 15,
  kDeviceEventEvent16 = 16,
  kDeviceEventEvent512 = 17,
  kDeviceEventLastRemoved = 18,
};

class ICryptDevice;
class IDeviceManager;
class ICert;
class IApplication;
// Declared only: its definition lies in KvMgrMainToolManager.h, which includes this header, so
// nothing here may need more than a pointer to it.
class IMainToolManager;

// The virtual base leaves a class that combines several such interfaces with a single IObject. The
// price is that an IObject pointer cannot be turned back into an interface with static_cast; that
// takes dynamic_cast.
class IConfig : public virtual IObject {
 public:
  virtual u32 GetProductLanguage(u32* language) = 0;
  virtual u32 SaveProductLanguage(u32 language) = 0;
  virtual u32 SetLanguage(u32 language) = 0;
  // The second argument picks the overload: a number is the fallback, a pointer receives the
  // value. A plain literal 0 fits both equally and does not compile, so pass a typed u32.
  virtual u32 GetU4(u32 id, u32 defaultValue) const = 0;
  virtual u32 GetU4(u32 id, u32* value) const = 0;
  // A bare nullptr as the default is ambiguous between the wide and the narrow form; cast it to
  // the wanted pointer type.
  virtual const wchar_t* GetString(u32 id, const wchar_t* defaultText) = 0;
  virtual const char* GetString(u32 id, const char* defaultText) = 0;
  virtual u32 GetString(u32 id, wchar_t* buffer, u32 length) = 0;
  virtual u32 GetString(u32 id, char* buffer, u32 capacity) = 0;
  virtual u32 GetValue(u32 id, u8* buffer, u32* length) = 0;
};

class IDeviceEventHandler : public virtual IObject {
 public:
  // 1 when the handler takes the tag.
  virtual u32 IsEventSupported(EnDeviceEventTag tag) = 0;
  // Receives one reference to the device, which it releases.
  virtual u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice* device) = 0;
};

// The windows' manager (KvMgrMainToolManager.h).
class IManagerUI;

class IApplication : public virtual IObject {
 public:
  virtual u32 GetAppHandle() const = 0;
  // The result is counted bytes, not a C string: take the length from outLength and add a NUL
  // before using it as text.
  virtual u32 GetAppName(u8* out, u32* outLength) const = 0;
  virtual ICryptDevice* GetDevice() const = 0;
};

// Container and key specification together identify a certificate, so one container can have
// several, told apart by GetKeySpec.
class ICert : public virtual IObject {
 public:
  virtual u32 GetCntHandle() const = 0;
  virtual u32 GetKeySpec() const = 0;
  // CCert keeps no token data, so the answer is asked for anew; MirrorCertRow stores it once in
  // sm2 for repeated use.
  virtual bool IsSm2() const = 0;
  virtual u32 GetCntName(wchar_t* out, u32 capacity) const = 0;
  virtual u32 GetCntName(char* out, u32 capacity) const = 0;
  virtual u32 GetCertData(u8* out, u32* outLength) const = 0;
  // Each date text has 14 characters, such as 20300101120000, and needs 15 places with its NUL. By
  // CCert's rule daysLeft rounds away from zero: twelve hours left gives 1, twelve hours past
  // gives -1.
  virtual u32 GetDateInfo(int* daysLeft, wchar_t* notBefore, u32 notBeforeCapacity,
                          wchar_t* notAfter, u32 notAfterCapacity) const = 0;
  virtual u32 GetDateInfo(int* daysLeft, char* notBefore, u32 notBeforeCapacity, char* notAfter,
                          u32 notAfterCapacity) const = 0;
  virtual u32 GetCn(wchar_t* out, u32 capacity) const = 0;
  virtual u32 GetCn(char* out, u32 capacity) const = 0;
  virtual u32 GetDn(wchar_t* out, u32 capacity) const = 0;
  virtual u32 GetDn(char* out, u32 capacity) const = 0;
  virtual ICryptDevice* GetDevice() const = 0;
};

// The remote operation whose authentication parameters the token library
// gives out (SlotGetRemoteAuthParam).
enum EnRemoteOp : u32 {
  kRemoteOpUnblockPin = 1,
};

// The customer pages the windows may open.
enum EnUserTypeTag : u32 {
  kUserTypePersonal = 1,
  kUserTypeEnterprise = 2,
};

// The token device's questions, the owner's actions (PINs, label,
// initialisation, deletions, fingerprints; the dialogs are the token
// library's) and its application and certificate tables. A handle argument
// counts only on a multi-application token; otherwise the device's slot id
// stands in for it.
class ICryptDevice : public virtual IObject {
 public:
  // CCryptDevice fixes the slot for the object's whole life, which lets the device manager and the
  // window mirror use it as their lookup key.
  virtual u32 GetSlotId() const = 0;
  virtual u32 GetSn(char* out, u32 capacity) const = 0;
  virtual u32 GetSn(wchar_t* out, u32 capacity) const = 0;
  virtual u32 GetLabel(char* out, u32 capacity) const = 0;
  virtual u32 GetLabel(wchar_t* out, u32 capacity) const = 0;
  virtual bool IsPersonalKey() const = 0;
  virtual bool IsEnterpriseKey() const = 0;
  virtual u32 GetCertCount() = 0;
  virtual u32 GetCertCount(u32 handle) = 0;
  // The position lives in the caller's variable, so separate walks do not disturb each other.
  // Release each certificate before its pointer is overwritten by the next.
  virtual ICert* EnumCert(u32& iterator) = 0;
  virtual ICert* EnumCert(u32 appHandle, u32& iterator) = 0;
  virtual ICert* GetCert(u32 container, u32 keySpec) = 0;
  virtual u32 IsUserPinOriginal() const = 0;
  virtual bool IsActivated() const = 0;
  virtual u32 GetPinInfo(u32 pinType, u32* maxTries, u32* triesLeft, EnBool* initial) const = 0;
  // handle and pinType are both u32, so swapped arguments compile silently; the handle comes
  // first.
  virtual u32 GetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* triesLeft,
                         EnBool* initial) const = 0;
  virtual bool IsDisconnected() const = 0;
  // Shows a message through the token library's dialog service; the
  // dialog's answer, or 0 without a dialog for a cancelled operation.
  virtual u32 PromptMsg(u32 code, u32 type) = 0;
  virtual u32 CheckAndAlertBlockedPin(u32 pinType) = 0;
  virtual u32 CheckAndAlertBlockedPin(u32 handle, u32 pinType) = 0;
  virtual u32 VerifyPin(u32 pinType, const char* pin) = 0;
  virtual u32 VerifyPin(u32 handle, u32 pinType, const char* pin) = 0;
  virtual u32 ChangePin(u32 pinType, const char* oldPin, const char* newPin) = 0;
  virtual u32 ChangePin(u32 handle, u32 pinType, const char* oldPin, const char* newPin) = 0;
  virtual u32 ChangeOrginalPin(u32 pinType) = 0;
  virtual u32 ChangeLabel(const char* label) = 0;
  virtual u32 UnblockUserPin(const char* soPin, const char* newUserPin) = 0;
  virtual u32 UnblockUserPin(u32 handle, const char* soPin, const char* newUserPin) = 0;
  // All three inputs are counted bytes; the new PIN too goes by newPinLength, unlike the const
  // char* PINs above, which come without a length.
  virtual u32 RemoteUnblockUserPin(const u8* authValue, u32 authLength, const u8* unblockData,
                                   u32 unblockLength, const u8* newPin, u32 newPinLength) = 0;
  virtual u32 RemoteUnblockUserPin() = 0;
  virtual u32 GetRemoteAuthParam(EnRemoteOp operation, u8* out, u32* outLength) = 0;
  // pinType selects the PIN checked before the deletion. That check shows its own dialogs, which
  // is why CMainToolManager::ReportDeletion adds no message for a cancel or a blocked PIN.
  virtual u32 DeleteCert(u32 container, u32 keySpec, u32 pinType) = 0;
  virtual u32 DeleteCnt(u32 container, u32 pinType) = 0;
  virtual u32 DeleteApp(u32 appHandle) = 0;
  virtual u32 Format(EnBool withUi) = 0;
  virtual u32 Format(const BlkInitTokenParamTag* param, EnBool withUi) = 0;
  virtual u32 GetUserProfile(u8* out, u32* outLength) = 0;
  // data is not const, so an implementation may change the buffer; pass a copy if the bytes are
  // needed afterwards.
  virtual u32 UpdateUserProfile(u8* data, u32 length) = 0;
  virtual u32 RefreshData() = 0;
  virtual u32 ClearData() = 0;
  virtual u32 Set2GSignTimeOut(u32 timeout) = 0;
  virtual u32 RegisterFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger,
                                  const char* alias) = 0;
  virtual u32 UnregFingerPrint(u32 handle, u32 verifyPinType, u32 fpType, u8 finger) = 0;
  virtual u32 EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) = 0;
  virtual u32 UnblockFingerPrint(u32 handle, u32 verifyPinType, u32 fpType) = 0;
  virtual u32 VerifyFingerPrint(u32 handle, u32 pinType) = 0;
  virtual IApplication* EnumApp(u32& iterator) = 0;
  virtual IApplication* GetDefaultApp() = 0;
  virtual u32 GetAppCount() = 0;
  virtual u32 IsSupportMultiApp() = 0;
  virtual u32 GetTokenInfo(BlkTokenInfoTag* info) = 0;
  // Guards the application and certificate tables; every successful Lock needs its Unlock, on
  // early returns too.
  virtual u32 Lock() = 0;
  virtual u32 Unlock() = 0;
  virtual u32 ListApps() = 0;
  virtual u32 ClearApps() = 0;
  virtual u32 ClearDelectApp() = 0;
  virtual u32 InsertApp(u32 appHandle) = 0;
  virtual u32 ListCerts() = 0;
  virtual u32 ClearCerts() = 0;
  virtual u32 ClearDeletedCert() = 0;
  // CCryptDevice has 256 certificate places, but a MirrorEntry has only 64 rows, so the two limits
  // must not be taken for one another.
  virtual u32 InsertCert(u32 container, u32 keySpec) = 0;
};

class IDeviceManager : public virtual IObject {
 public:
  virtual u32 Init() = 0;
  virtual u32 Init(char* libraryPath) = 0;
  virtual u32 SetUiLangId(unsigned int language) = 0;
  virtual u32 Final() = 0;
  // GetDevice(0) is ambiguous, since 0 is also a null serial pointer; write 0u for slot 0.
  virtual ICryptDevice* GetDevice(unsigned int slot) const = 0;
  virtual ICryptDevice* GetDevice(char const* serial) const = 0;
  virtual u32 GetDeviceCount() const = 0;
  virtual ICryptDevice* EnumDevice(unsigned int& position) = 0;
  // CDeviceManager changes its handler list only while the library is unbound, so register before
  // binding it.
  virtual u32 RegisterEventHandler(IDeviceEventHandler* handler) = 0;
  virtual u32 UnregisterEventHandler(IDeviceEventHandler* handler) = 0;
  virtual u32 UnregisterAllHandler() = 0;
  // Each handler releases one reference to the device, so one must be added per handler: three
  // handlers take three.
  virtual u32 BroadcastMessage(EnDeviceEventTag tag, ICryptDevice* device) = 0;
  // The library's callback carries no context pointer, so the static SlotEventCallBack reaches
  // this method through the one manager's static pointer. One slot event can yield several tags.
  virtual u32 OnSlotEvent(unsigned int slot, unsigned int event) = 0;
  virtual u32 AddDevice(unsigned int slot, ICryptDevice** device) = 0;
  virtual u32 RemoveDevice(unsigned int slot) = 0;
  virtual u32 IsDeviceExisted(unsigned int slot) = 0;
  // Const so that const lookups can take it. The lock is recursive: a thread may nest calls, with
  // one Unlock for each.
  virtual u32 Lock() const = 0;
  virtual u32 Unlock() const = 0;
};

class IManagerFactory : public virtual IObject {
 public:
  // The process-wide factory, made on the first call and never released.
  static IManagerFactory* GetInstance();

  // The compiler cannot check a void pointer; cast it back to exactly the type it was made from,
  // as a cast to another base skips the address adjustment.
  virtual void* GetSingletonCertStore(IConfig* config) = 0;
  // The factory's own pointer holds no reference, so the last caller's release destroys the
  // manager, and ForgetSingleton must clear the pointer.
  virtual IDeviceManager* GetSingletonDeviceManager(IConfig* config) = 0;
  virtual IMainToolManager* GetSingletonMainToolManager(IConfig* config) = 0;
  virtual void* GetSingletonNotificationManager(IConfig* config) = 0;
  virtual IConfig* CreateConfig(unsigned int language) = 0;
  virtual ICert* CreateCert(ICryptDevice* device, unsigned int container, unsigned int keySpec) = 0;
  // CCryptDevice's constructor also wants a personal flag; it is absent here, so the factory has
  // to supply it.
  virtual ICryptDevice* CreateDevice(unsigned int slot, IDeviceManager* manager) = 0;
  virtual IApplication* CreateApp(ICryptDevice* device, unsigned int appHandle) = 0;
};

}  // namespace korvane

#endif
