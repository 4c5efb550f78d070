/*
 * Lists the regular files below a folder through std::filesystem and matches file names against
 * '*' and '?' masks by a scan that can go back only to the most recent star.
 */
#include "rtl/FileSearch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace rtl {

std::vector<std::string> FindFilesRecursive(const std::string& ADirectory) {
  std::vector<std::string> result;
  std::error_code error;
  // Any error, including a missing folder, ends the walk quietly; files found before it are still
  // returned.
  std::filesystem::recursive_directory_iterator it(ADirectory, error), end;
  for (; !error && it != end; it.increment(error))
    if (it->is_regular_file(error)) result.push_back(it->path().string());
  // Sorted by the full path string's bytes, so "a/z" comes before "b" and upper case before lower
  // case.
  std::sort(result.begin(), result.end());
  return result;
}

bool MatchesMask(std::string_view AName, std::string_view AMask) {
  // Iterative glob match with one back-tracking point, the last "*".
  std::size_t n = 0, m = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char A, char B) {
    return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
  };
  while (n < AName.size()) {
    // A '?' takes any one character, and any character but '*' must equal the name's character
    // ignoring ASCII case.
    if (m < AMask.size() && (AMask[m] == '?' || (AMask[m] != '*' && same(AMask[m], AName[n])))) {
      ++n;
      ++m;
    } else if (m < AMask.size() && AMask[m] == '*') {
      // Remember the star and where the name stood, then first try letting it match nothing.
      star = m++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch, the last star takes one more name character and matching resumes just after
      // it; with no star seen, the mismatch is final.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < AMask.size() && AMask[m] == '*') ++m;
  // Stars left at the mask's end match the empty rest, so "abc" matches "abc*".
  return m == AMask.size();
}

}  // namespace rtl
