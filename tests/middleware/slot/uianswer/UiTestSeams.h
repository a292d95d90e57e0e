// Test-only stand-in of the dialog bridge's service program path: the
// headless answerer unless a test names another.
#ifndef UI_TEST_SEAMS_H
#define UI_TEST_SEAMS_H

#include <string>

namespace kvtest {

std::string UiAnswererPath();
std::string UiClientPath();
// The program the bridge starts; empty restores the answerer.
void SetUiServicePath(const std::string& path);

}  // namespace kvtest

#endif
