// Script of the hook-body stand-ins.
#include "StandInHookScript.h"

#include "StandInRecorder.h"

namespace standin {

HookScript& Hooks() {
  static HookScript script;
  return script;
}

void ResetHooks() {
  Hooks() = HookScript();
  Reset();
  InstallCosHandlers();
}

}  // namespace standin
