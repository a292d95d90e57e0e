// An object of static storage that is never destroyed. The library's calls
// may still run on other threads while the process ends (exit, a return from
// main): the destructors of static objects then run beside them, in the
// reverse order of construction, and an object first built inside a call
// would go before the library's own end that waits for the calls. What a
// call or that end uses therefore lives as long as the process. The object
// sits in the library's static storage, not on the heap, so an unload leaves
// nothing behind as long as its end left the object empty.
#ifndef KV_NO_DESTROY_H
#define KV_NO_DESTROY_H

#include <new>
#include <type_traits>
#include <utility>

namespace kv {

template <typename T>
class NoDestroy {
 public:
  template <typename... Args>
  explicit NoDestroy(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace no_destroy_check {
struct WithDestructor {
  ~WithDestructor();
};
static_assert(std::is_trivially_destructible_v<NoDestroy<WithDestructor>>,
              "no destructor of the object is registered for the process's end");
}  // namespace no_destroy_check

}  // namespace kv

#endif
