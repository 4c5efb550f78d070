/*
 * Holds TWindowHandle's NV_IMPLEMENT_CLASS entry, naming its unit FMX.Types.
 */
#include "fmx/WindowHandle.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TWindowHandle, "FMX.Types")

}  // namespace fmx
