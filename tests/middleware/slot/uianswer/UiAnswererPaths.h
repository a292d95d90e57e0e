// The headless answerer in the dialog service's place: a program that links
// this helper starts the answerer wherever the dialog bridge would start the
// service, unless a test names another program (through the seam of the
// service's path, UiServicePathTestSeam.h).
#ifndef UI_ANSWERER_PATHS_H
#define UI_ANSWERER_PATHS_H

#include <string>

namespace kvtest {

std::string UiAnswererPath();
std::string UiClientPath();
// The program the bridge starts; empty restores the answerer.
void SetUiServicePath(const std::string& path);

}  // namespace kvtest

#endif
