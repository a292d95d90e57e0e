// korvane::CManagerFactory: the process-wide factory of the device model's
// objects and keeper of its singletons (whose pointers carry no reference).
#ifndef KV_MGR_FACTORY_H
#define KV_MGR_FACTORY_H

#include "KvMgrInterfaces.h"

namespace korvane {

// Makes the main window on the configuration, from window definition 0 and
// without a parent window, with a count of 0. The windows' library hands it
// to the factory: the device model itself knows no windows.
using MainToolManagerMaker = IMainToolManager* (*)(IConfig* config);

class CManagerFactory : public IManagerFactory, public CObject {
 public:
  CManagerFactory() = default;
  CManagerFactory(const CManagerFactory&) = delete;
  CManagerFactory& operator=(const CManagerFactory&) = delete;

  // The maker of the main window; until one is set, there is no main window
  // to make and GetSingletonMainToolManager answers null. Set it before any
  // thread asks for the window.
  static void SetMainToolManagerMaker(MainToolManagerMaker maker);
  // Called by a singleton while it is destroyed: the factory no longer hands
  // it out, and a later request makes a new one.
  static void ForgetSingleton(const IObject* object);

  void* GetSingletonCertStore(IConfig* config) override;
  IDeviceManager* GetSingletonDeviceManager(IConfig* config) override;
  IMainToolManager* GetSingletonMainToolManager(IConfig* config) override;
  void* GetSingletonNotificationManager(IConfig* config) override;
  IConfig* CreateConfig(unsigned int language) override;
  ICert* CreateCert(ICryptDevice* device, unsigned int container, unsigned int keySpec) override;
  ICryptDevice* CreateDevice(unsigned int slot, IDeviceManager* manager) override;
  IApplication* CreateApp(ICryptDevice* device, unsigned int appHandle) override;

 private:
  void* certStore_ = nullptr;
  IDeviceManager* deviceManager_ = nullptr;
  IMainToolManager* mainToolManager_ = nullptr;
  void* notificationManager_ = nullptr;
};

}  // namespace korvane

#endif
