// The OpenGL memory manager and extension list, and the start-up of the OpenGL backend:
// InitializeOpenGLBackend stores every OpenGL class of the rendering layer in its class
// reference (memory manager, extensions, shader program, textures, frame buffers, buffer
// objects), FinalizeOpenGLBackend puts the abstract classes back. Both may be called more
// than once.
#pragma once

#include "Norvale.Context.Backend.h"

namespace Norvale {

class TOpenGLMemoryManager : public TNorvaleMemoryManager {
  NV_CLASS(TOpenGLMemoryManager, TNorvaleMemoryManager)
 public:
  static const TClassRef* ClassRef();
  // The NVX memory-info queries (kilobytes), sign-extended; 0 on a driver without them.
  static Int64 GetPlatformTotalMemory();
  static Int64 GetPlatformCurrentMemory();
};

class TOpenGLExtensions : public TExtensions {
  NV_CLASS(TOpenGLExtensions, TExtensions)
 protected:
  // The extension string split at spaces and sorted, and the renderer in upper case; both
  // stay empty when the driver refuses the extension string (a core profile).
  void LoadExtensions() override;
};

void InitializeOpenGLBackend();
void FinalizeOpenGLBackend();

}  // namespace Norvale
