#include "rtl/FileIdentity.h"

#include <sys/stat.h>

namespace rtl {

bool SameFile(const std::string& AFileName1, const std::string& AFileName2) {
  struct stat a {}, b {};
  if (stat(AFileName1.c_str(), &a) != 0 || stat(AFileName2.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace rtl
