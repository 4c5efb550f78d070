// The framework's handle of a form's native window. Contexts only store it; a context
// works without any window.
#pragma once

#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

class TWindowHandle : public rtl::TObject {
  NV_CLASS(TWindowHandle, rtl::TObject)
 public:
  TWindowHandle() = default;
  explicit TWindowHandle(rtl::NativeUInt ANativeWindow, rtl::Single AScale = 1)
      : FNativeWindow(ANativeWindow), FScale(AScale) {}

  // The native window (an X11 window id); 0 for none.
  rtl::NativeUInt NativeWindow() const { return FNativeWindow; }
  void SetNativeWindow(rtl::NativeUInt AValue) { FNativeWindow = AValue; }
  rtl::Single Scale() const { return FScale; }
  void SetScale(rtl::Single AValue) { FScale = AValue; }

 private:
  rtl::NativeUInt FNativeWindow = 0;
  rtl::Single FScale = 1;
};

}  // namespace fmx
