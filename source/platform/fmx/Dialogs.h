// The framework's message box. Until dialogs exist, the text goes to the log.
#pragma once

#include <string>

namespace fmx {

void ShowMessage(const std::string& AText);

}  // namespace fmx
