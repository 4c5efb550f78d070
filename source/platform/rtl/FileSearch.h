// Finding files: every file below a folder, and file-name masks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rtl {

// Every file (not folder) in ADirectory and its subfolders, sorted by name; an empty list for
// a folder that cannot be read.
std::vector<std::string> FindFilesRecursive(const std::string& ADirectory);
// True when AName matches AMask, whose "*" stands for any run of characters and "?" for one;
// letters compare without regard to ASCII case.
bool MatchesMask(std::string_view AName, std::string_view AMask);

}  // namespace rtl
