// The main window's maker for the factory.
#include "KvMgrMainWindowMaker.h"

#include "KvMgrFactory.h"
#include "KvMgrGladeSet.h"
#include "KvMgrMainWindow.h"

// Registers a callback with the factory; each callback call allocates a new manager and returns
// its raw pointer, keeping none here.
korvane::IMainToolManager* MakeMainToolManagerStd(korvane::IConfig* config) {
  return new CMainToolManagerStd(config, KV_GLADE_MAIN, nullptr);
}

void RegisterMainToolManagerMaker() {
  korvane::CManagerFactory::SetMainToolManagerMaker(MakeMainToolManagerStd);
}
