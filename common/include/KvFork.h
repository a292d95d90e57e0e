// The library's steps around fork. A child has only the forking thread: a
// lock that another thread held at the fork would stay held in it for ever,
// and state that thread was changing would be half written. Every layer adds
// steps here: prepare takes its locks before the fork, parent releases them,
// child releases them too and forgets the other threads' work. A lock is
// never made anew in place while held (POSIX leaves that undefined): one
// whose hold is kept under the thread's id (a recursive mutex, a write lock),
// which in the child has changed, is left held and replaced.
//
// All steps run from one pthread_atfork triple of this library, so that the
// C library's list holds a single entry of ours and an unload waits for a
// fork in progress instead of taking its handlers away in the middle of it.
#ifndef KV_FORK_H
#define KV_FORK_H

namespace kv {

// The order in which the layers' fork steps run. A call takes the locks of an
// upper level before those of a lower one, so prepare steps run from the
// highest level down, and parent and child steps from the lowest up. Steps of
// one level run in the order they were added (prepare) or the reverse.
enum class ForkLevel : unsigned {
  kCommon = 0,      // named objects, shared data and events
  kCrypto = 1,      // the random pool and its draws
  kFoundation = 2,  // XML and profile state
  kDevice = 3,      // the device table, device objects and their holds
  kSlot = 4,        // slot handles, the start mutex, the open watch, the dialog proxy
  kInterface = 5,   // the PKCS#11 frame and the SKF state
};

using ForkStep = void (*)();

// Adds one layer's steps (any may be null). Safe from any thread, but never
// from a step nor under a lock that a prepare step takes: it waits for a fork
// whose steps are running, which runs none of the new ones. A child runs only
// the steps its parent's prepare saw, so a step that renews a lock must be in
// the table before any thread can take that lock: each layer adds its steps
// once, at load (a constructor), before any call. The wait is bounded as the
// end's (kv::kForkStepsWaitMs, as long as a fork's steps may take): the
// constructors run under the loader's lock, which another library's fork
// handler, run while the fork holds ours, may wait for. After that the add
// goes on without the fork, and the later adds of the load do not wait.
// Returns false when the table is full.
bool AddForkSteps(ForkLevel level, ForkStep prepare, ForkStep parent, ForkStep child);

// Ends the steps for this library (its unload or the process's end): waits,
// for a bounded time, for a fork whose steps are running; later forks run
// none. Called before any layer's own end. Idempotent. (The unload itself
// also holds forks back until the C library's list has let go of the triple
// and waits until no thread is inside a step; that needs nobody's call.)
void EndForkSteps();

}  // namespace kv

#endif
