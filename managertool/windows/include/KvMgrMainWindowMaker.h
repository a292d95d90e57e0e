// The maker of the main window that the windows' library hands to the
// device model's factory, which then makes the window as its singleton.
#ifndef KV_MGR_MAIN_WINDOW_MAKER_H
#define KV_MGR_MAIN_WINDOW_MAKER_H

#include "KvMgrMainToolManager.h"

// The main window on the configuration: window definition 0, no parent
// window, the token library at its built-in path; count 0.
korvane::IMainToolManager* MakeMainToolManagerStd(korvane::IConfig* config);

// Hands MakeMainToolManagerStd to the factory. The program calls it before
// it asks the factory for the main window.
void RegisterMainToolManagerMaker();

#endif
