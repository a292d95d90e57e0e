// Command dispatch of the virtual token.
#include "VtCommandDispatch.h"

#include <algorithm>

namespace vt {

VtResponse VtCommandDispatch::Dispatch(const VtApdu& command, VtCardState& state) const {
  VtResponse refusal;
  // The class is checked before the instruction, so a refused class never reaches either handler
  // table.
  if (std::find(classes_.begin(), classes_.end(), command.cla) == classes_.end()) {
    refusal.sw = kSwClaNotSupported;
    return refusal;
  }
  // An empty data field or a tag missing from tags_ falls through to handlers_, and gets
  // kSwInsNotSupported unless kTagFamily itself is registered there.
  if (command.ins == kTagFamily && !command.data.empty()) {
    const auto tag = tags_.find(command.data[0]);
    if (tag != tags_.end()) return tag->second(command, state);
  }
  const auto handler = handlers_.find(command.ins);
  if (handler == handlers_.end()) {
    refusal.sw = kSwInsNotSupported;
    return refusal;
  }
  return handler->second(command, state);
}

}  // namespace vt
