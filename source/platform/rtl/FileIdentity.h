// Whether two names reach the same file (through relative parts, links or hard links).
#pragma once

#include <string>

namespace rtl {

// True when both names exist and lead to one file (same device and inode).
bool SameFile(const std::string& AFileName1, const std::string& AFileName2);

}  // namespace rtl
