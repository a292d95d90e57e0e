// Start-up and the single-instance rule of the manager tool.
#include "KvMgrApp.h"

#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"
#include "KvSystem.h"

namespace {

constexpr u32 kProductNumberItem = 0x4000E;
constexpr u32 kActivationStepMs = 200;

}  // namespace

CManagerToolApp::~CManagerToolApp() {
  if (config_ != nullptr) config_->Release();
}

EnBool CManagerToolApp::LoadMgrCfgFile() {
  u32 language = 0;
  (void)KvOsGetLanguage(&language);
  config_ = korvane::IManagerFactory::GetInstance()->CreateConfig(language);
  if (config_ != nullptr) {
    (void)config_->GetProductLanguage(&language);
    (void)config_->SetLanguage(language);
  }
  return KV_TRUE;
}

bool CManagerToolApp::EventName(bool activation, char (&name)[128]) const {
  std::memset(name, 0, sizeof name);
  const passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_name == nullptr) return false;
  u32 product = 0;
  if (config_ != nullptr) (void)config_->GetU4(kProductNumberItem, &product);
  // Both names are cut at the buffer's end alike in every instance.
  (void)std::snprintf(name, sizeof name, "0x%08x_Session_%s", product, user->pw_name);
  if (activation) {
    const size_t used = std::strlen(name);
    (void)std::snprintf(name + used, sizeof name - used, "_Event");
  }
  return true;
}

EnBool CManagerToolApp::IsInstanceExisted(EnBool& existed) {
  char name[128];
  if (!EventName(false, name)) return KV_FALSE;
  KV_HANDLE other = nullptr;
  if (KvEventOpen(name, &other) != 0) return KV_FALSE;
  (void)KvEventClose(other);
  existed = KV_TRUE;
  return KV_TRUE;
}

EnBool CManagerToolApp::ActivateExistedInstance() {
  char name[128];
  if (!EventName(true, name)) return KV_FALSE;
  KV_HANDLE event = nullptr;
  if (KvEventOpen(name, &event) != 0) return KV_FALSE;
  const u32 rv = KvEventSet(event);
  (void)KvEventClose(event);
  return rv == 0 ? KV_TRUE : KV_FALSE;
}

EnBool CManagerToolApp::SetInstanceExisted(EnBool) {
  char name[128];
  if (!EventName(false, name)) return KV_FALSE;
  KV_HANDLE instance = nullptr;
  if (KvEventCreate(name, &instance) != 0 || instance == nullptr) return KV_FALSE;
  (void)EventName(true, name);
  (void)KvEventCreate(name, &activationEvent_);
  instanceEvent_ = instance;
  return KV_TRUE;
}

void* CManagerToolApp::WaitActiveEventThreadEntry(void* app) {
  static_cast<CManagerToolApp*>(app)->WaitActiveEvent();
  return nullptr;
}

void CManagerToolApp::WaitActiveEvent() {
  // Run made the window before this thread began: this request only adds the
  // thread's own reference, which it drops when it ends.
  const korvane::CRef<korvane::IMainToolManager> window(
      korvane::IManagerFactory::GetInstance()->GetSingletonMainToolManager(nullptr));
  while (stop_ == 0 && window && activationEvent_ != nullptr) {
    if (KvEventWait(activationEvent_, kActivationStepMs) != 0) continue;
    (void)KvEventReset(activationEvent_);
    // Only a flag: the main window's timer raises it on the GTK thread.
    (void)window->Activate(KV_TRUE);
  }
}

void CManagerToolApp::EndActivationThread() {
  stop_ = 1;
  if (activationThread_ != nullptr) {
    (void)KvThreadEnd(activationThread_);
    activationThread_ = nullptr;
  }
}

EnBool CManagerToolApp::Run() {
  // The factory makes the main window here, with the configuration, before
  // the activation thread exists.
  korvane::IMainToolManager* manager =
      korvane::IManagerFactory::GetInstance()->GetSingletonMainToolManager(config_);
  auto* window = dynamic_cast<CWindow*>(manager);
  EnBool result = KV_FALSE;
  if (window != nullptr) {
    stop_ = 0;
    (void)KvThreadBegin(WaitActiveEventThreadEntry, this, &activationThread_);
    if (window->DoModal(KV_FALSE) != 0) {
      gtk_main();
      result = KV_TRUE;
    } else {
      // A window that was never shown still unbinds and lets its handlers go.
      window->DoDestroy();
    }
    // The thread has dropped its reference before Run drops the last one, so
    // the window is destroyed here, on the GTK thread.
    EndActivationThread();
  }
  if (manager != nullptr) manager->Release();
  if (config_ != nullptr) {
    config_->Release();
    config_ = nullptr;
  }
  return result;
}

void CManagerToolApp::Release() {
  // The activation thread waits on the event closed here: it ends first.
  EndActivationThread();
  if (instanceEvent_ != nullptr) {
    (void)KvEventClose(instanceEvent_);
    instanceEvent_ = nullptr;
  }
  if (activationEvent_ != nullptr) {
    (void)KvEventClose(activationEvent_);
    activationEvent_ = nullptr;
  }
}
