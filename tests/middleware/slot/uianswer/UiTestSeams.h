// Test-only stand-ins of the dialog bridge's two outside dependencies: the
// dialog service program's path (the headless answerer unless a test names
// another) and the device table's slot state (present unless a test pulls the
// token).
#ifndef UI_TEST_SEAMS_H
#define UI_TEST_SEAMS_H

#include <string>

namespace kvtest {

std::string UiAnswererPath();
std::string UiClientPath();
// The program the bridge starts; empty restores the answerer.
void SetUiServicePath(const std::string& path);

// The slot's token counts as present for this many state queries, then as
// pulled; a negative count keeps it present. Returns the queries made so far.
void SetTokenPulledAfter(int queries);
int TokenStateQueries();

}  // namespace kvtest

#endif
