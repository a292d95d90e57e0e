// Test seam of the SKF layer's unload (SkfLibUnload): its runs are counted
// and, when a descriptor is set, each writes a line "SkfLibUnload" there (a
// forked child reports to its parent through a pipe). Test programs only.
#ifndef SKF_UNLOAD_TEST_SEAM_H
#define SKF_UNLOAD_TEST_SEAM_H

#include "KvTypes.h"

namespace kvtest {

// Runs since the last ResetSkfUnloadRuns.
u32 SkfUnloadRuns();
void ResetSkfUnloadRuns();
// fd < 0: no report.
void ReportSkfUnloadTo(int fd);

}  // namespace kvtest

#endif
