#include "fmx/Dialogs.h"

#include "rtl/Log.h"

namespace fmx {

void ShowMessage(const std::string& AText) { rtl::Log.d(AText); }

}  // namespace fmx
