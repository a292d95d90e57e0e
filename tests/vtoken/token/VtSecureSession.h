// The secure-session layer of the virtual token (key exchanges of modes 2 to
// 6, wrapped commands and answers, sessions by id).
#ifndef VT_SECURE_SESSION_H
#define VT_SECURE_SESSION_H

#include <memory>

#include "VtSecureLayer.h"

namespace vt {

std::unique_ptr<IVtSecureLayer> MakeSecureSessionLayer();

}  // namespace vt

#endif
