// The factory of the device model and its singletons.
#include "KvMgrFactory.h"

#include "KvConfigProjZARNQel.h"
#include "KvMgrApplication.h"
#include "KvMgrConfig.h"
#include "KvMgrDevice.h"
#include "KvMgrDeviceManager.h"
#include "KvMgrMainToolManager.h"

namespace korvane {

namespace {
// Made on the first request and never released.
IManagerFactory* s_pSingletonFactory = nullptr;
// This stays null until SetMainToolManagerMaker is called, and until then no main window can be
// made.
MainToolManagerMaker s_mainToolManagerMaker = nullptr;

template <typename T>
T* Handed(T* object) {
  // This is the reference that the caller receives and must release.
  object->AddRef();
  return object;
}
}  // namespace

IManagerFactory* IManagerFactory::GetInstance() {
  if (!s_pSingletonFactory) s_pSingletonFactory = new CManagerFactory();
  return s_pSingletonFactory;
}

// This must be called before the first GetSingletonMainToolManager. A later maker does not replace
// a window that already exists.
void CManagerFactory::SetMainToolManagerMaker(MainToolManagerMaker maker) {
  s_mainToolManagerMaker = maker;
}

// The managers' destructors call this so that the factory does not hand out a destroyed object.
// Both sides are compared as IObject pointers, because a base class may lie at another address
// than the object itself. An object that is not a singleton changes nothing.
void CManagerFactory::ForgetSingleton(const IObject* object) {
  // The pointer is read directly, since GetInstance would create a factory here if there were
  // none.
  auto* factory = static_cast<CManagerFactory*>(s_pSingletonFactory);
  if (factory == nullptr || object == nullptr) return;
  if (factory->deviceManager_ != nullptr && static_cast<IObject*>(factory->deviceManager_) == object)
    factory->deviceManager_ = nullptr;
  if (factory->mainToolManager_ != nullptr &&
      static_cast<IObject*>(factory->mainToolManager_) == object)
    factory->mainToolManager_ = nullptr;
}

// The pointer is returned as it stands, possibly null and without a reference added.
void* CManagerFactory::GetSingletonCertStore(IConfig*) { return certStore_; }

// The configuration counts only when the manager is made; later requests get the same manager
// whatever they pass.
IDeviceManager* CManagerFactory::GetSingletonDeviceManager(IConfig* config) {
  if (!deviceManager_) deviceManager_ = new CDeviceManager(config);
  return Handed(deviceManager_);
}

// The main window is a class of the windows' library, made through the
// maker that library hands over.
IMainToolManager* CManagerFactory::GetSingletonMainToolManager(IConfig* config) {
  if (!mainToolManager_) {
    if (!s_mainToolManagerMaker) return nullptr;
    mainToolManager_ = s_mainToolManagerMaker(config);
    // The pointer is still null here, so the next request tries the maker again.
    if (!mainToolManager_) return nullptr;
  }
  return Handed(mainToolManager_);
}

void* CManagerFactory::GetSingletonNotificationManager(IConfig*) { return notificationManager_; }

IConfig* CManagerFactory::CreateConfig(unsigned int language) {
  IConfig* config = Handed(new CConfig(KvConfigData(), KvConfigDataLen()));
  (void)config->SetLanguage(language);
  return config;
}

// Each call makes a new object. The search in CCryptDevice::InsertCert is what keeps it to one per
// container and key spec.
ICert* CManagerFactory::CreateCert(ICryptDevice* device, unsigned int container,
                                   unsigned int keySpec) {
  return Handed(new CCert(device, container, keySpec));
}

ICryptDevice* CManagerFactory::CreateDevice(unsigned int slot, IDeviceManager* manager) {
  return Handed(new CCryptDevice(slot, manager, KV_TRUE));
}

IApplication* CManagerFactory::CreateApp(ICryptDevice* device, unsigned int appHandle) {
  return Handed(new CApplication(device, appHandle));
}

}  // namespace korvane
