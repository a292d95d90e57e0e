// The mark of the library's end in this process.
#include "KvCallGate.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<bool> gs_ending{false};
}  // namespace

void MarkLibraryEnding() { gs_ending.store(true); }

bool LibraryEnding() { return gs_ending.load(); }

}  // namespace kv
