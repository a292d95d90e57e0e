// The manager tool's application object: the configuration, the
// single-instance events of the user and the activation thread that raises
// the running instance's window when the tool is started a second time.
#ifndef KV_MGR_APP_H
#define KV_MGR_APP_H

#include <atomic>

#include "KvIpc.h"
#include "KvMgrInterfaces.h"
#include "KvThread.h"

class CManagerToolApp {
 public:
  CManagerToolApp() = default;
  // Drops the configuration when Run did not.
  ~CManagerToolApp();
  CManagerToolApp(const CManagerToolApp&) = delete;
  CManagerToolApp& operator=(const CManagerToolApp&) = delete;

  EnBool LoadMgrCfgFile();
  // 1 with existed set when another instance of this user holds its event.
  EnBool IsInstanceExisted(EnBool& existed);
  EnBool SetInstanceExisted(EnBool unused);
  EnBool ActivateExistedInstance();
  // Takes the main window from the factory, shows it and runs the GTK loop
  // until it is closed; 0 when the window cannot be shown (the token library
  // cannot be bound). Drops its references to the window and the
  // configuration at its end.
  EnBool Run();
  // Ends the activation thread, then closes both events.
  void Release();

 private:
  static void* WaitActiveEventThreadEntry(void* app);
  void WaitActiveEvent();
  // Sets the stop flag and waits for the activation thread's end.
  void EndActivationThread();
  // The instance event's name, with "_Event" for the activation event;
  // false when the user has no password entry.
  bool EventName(bool activation, char (&name)[128]) const;

  korvane::IConfig* config_ = nullptr;
  KV_HANDLE instanceEvent_ = nullptr;
  KV_HANDLE activationEvent_ = nullptr;
  std::atomic<u32> stop_{0};
  BlkKvThreadTag* activationThread_ = nullptr;
};

#endif
