// QELManagerTool: the token owner's desktop tool. It takes no options of its
// own and always ends with status 0; a failed start shows nothing.
#include <gtk/gtk.h>

#include <cstring>

#include "KvCore.h"
#include "KvMgrApp.h"
#include "KvMgrMainWindowMaker.h"
#include "KvMgrWindow.h"

int main(int argc, char* argv[]) {
  // The factory makes the main window that Run asks it for.
  RegisterMainToolManagerMaker();
  {
    CManagerToolApp app;
    EnBool existed = KV_FALSE;
    if (KvCommonLibInit() != 0) {
      (void)KvCommonLibRelease();
      return 0;
    }
    (void)app.LoadMgrCfgFile();
    (void)app.IsInstanceExisted(existed);
    if (existed == KV_TRUE) {
      (void)app.ActivateExistedInstance();
    } else if (app.SetInstanceExisted(KV_TRUE) == KV_TRUE) {
      if (gtk_init_check(&argc, &argv) == TRUE) {
        std::memset(g_szExePath, 0, sizeof g_szExePath);
        if (GetExePath(g_szExePath, sizeof g_szExePath) == 0) (void)app.Run();
      }
      app.Release();
    }
  }
  (void)KvCommonLibRelease();
  return 0;
}
