// Command dispatch of the virtual token: one table from instruction byte to
// handler. Command sets register their handlers; an instruction without one
// answers 6D00.
#ifndef VT_COMMAND_DISPATCH_H
#define VT_COMMAND_DISPATCH_H

#include <functional>
#include <map>

#include "VtApdu.h"
#include "VtCardState.h"

namespace vt {

using VtCommandHandler = std::function<VtResponse(const VtApdu&, VtCardState&)>;

class VtCommandDispatch {
 public:
  // Classes the token accepts; others answer 6E00. Default: 0x00, 0x80, 0x84.
  void SetClasses(std::vector<uint8_t> classes) { classes_ = std::move(classes); }
  void Register(uint8_t ins, VtCommandHandler handler) { handlers_[ins] = std::move(handler); }
  // The INS 33 family: the data field is one TLV whose tag byte names the
  // function; a tag without a handler answers 6D00.
  static constexpr uint8_t kTagFamily = 0x33;
  void RegisterTag(uint8_t tag, VtCommandHandler handler) { tags_[tag] = std::move(handler); }
  VtResponse Dispatch(const VtApdu& command, VtCardState& state) const;

 private:
  std::vector<uint8_t> classes_ = {0x00, 0x80, 0x84};
  std::map<uint8_t, VtCommandHandler> handlers_;
  std::map<uint8_t, VtCommandHandler> tags_;
};

}  // namespace vt

#endif
