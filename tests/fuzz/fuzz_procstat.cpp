// Fuzz target: a process's /proc/<pid>/stat text as the device table reads
// it to tell whether the process of a filer or of a drain mark still runs.
// The whole input is the text, which the parse reads nothing past; it
// answers 0 or 1, and all zero for a text that tells nothing.
#include <cstdint>
#include <cstdlib>

#include "KvDevSlot.h"
#include "KvFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  const char* text = reinterpret_cast<const char*>(input.data());
  BlkDevProcStateTag state{7, 7, 7};
  const u32 parsed = DevParseProcStat(text, input.size(), &state);
  if (parsed > 1 || state.running > 1 || state.exiting > 1) std::abort();
  if (!parsed && (state.running || state.exiting || state.started)) std::abort();
  if (DevParseProcStat(text, input.size(), nullptr) != 0) std::abort();
  return 0;
}
