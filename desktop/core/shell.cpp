/*
 * Gives a window operation its fixed name as a string literal, which the caller need not free. The
 * switch has no default, so a compiler that checks enum switches can report an operation without a
 * name.
 */
#include "desktop/core/shell.hpp"

namespace kv::desktop {

const char* windowOpName(WindowOp op) {
  switch (op) {
    case WindowOp::kMinimize: return "minimize";
    case WindowOp::kUnminimize: return "unminimize";
    case WindowOp::kMaximize: return "maximize";
    case WindowOp::kUnmaximize: return "unmaximize";
    case WindowOp::kSetFullscreen: return "set_fullscreen";
    case WindowOp::kUnsetFullscreen: return "unset_fullscreen";
    case WindowOp::kHide: return "hide";
    case WindowOp::kShow: return "show";
    case WindowOp::kFocus: return "focus";
    case WindowOp::kClose: return "close";
    case WindowOp::kDestroy: return "destroy";
    case WindowOp::kStartDrag: return "start_drag";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace kv::desktop
