// The headless answerer in the dialog service's place (UiAnswererPaths.h).
#include "UiAnswererPaths.h"

#include "UiServicePathTestSeam.h"

namespace {
// Named before main runs, so that every start of the service meets it.
[[maybe_unused]] const bool g_answererNamed = (UiServiceSetTestPath(KV_UIANSWER_PATH), true);
}  // namespace

namespace kvtest {

std::string UiAnswererPath() { return KV_UIANSWER_PATH; }
std::string UiClientPath() { return KV_UICLIENT_PATH; }

void SetUiServicePath(const std::string& path) {
  UiServiceSetTestPath(path.empty() ? KV_UIANSWER_PATH : path.c_str());
}

}  // namespace kvtest
