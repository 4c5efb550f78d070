// Whether a new file can be made: the probe asset packages use to check a folder.
#pragma once

#include <string>

namespace rtl {

// Creates AFileName only when it does not exist yet (never touching one that does), then
// removes it again. False when it existed or could not be created.
bool CanCreateNewFile(const std::string& AFileName);

}  // namespace rtl
