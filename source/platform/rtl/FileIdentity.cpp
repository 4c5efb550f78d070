/*
 * Answers FileIdentity.h's questions through POSIX stat and fstat, reading only the device, inode,
 * size and the modification and change times with their nanoseconds.
 */
#include "rtl/FileIdentity.h"

#include <sys/stat.h>

namespace rtl {

bool SameFile(const std::string& AFileName1, const std::string& AFileName2) {
  struct stat a {}, b {};
  // A name that cannot be stat'ed makes the answer false, even when both strings are the same.
  if (stat(AFileName1.c_str(), &a) != 0 || stat(AFileName2.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TFileStamp FileStampOf(int AHandle) {
  struct stat st {};
  // A failed fstat returns the default stamp, whose Size of -1 tells it from any real file.
  if (fstat(AHandle, &st) != 0) return TFileStamp();
  TFileStamp result;
  result.Size = static_cast<Int64>(st.st_size);
  result.ModifiedSeconds = static_cast<Int64>(st.st_mtim.tv_sec);
  result.ModifiedNanoseconds = static_cast<Int64>(st.st_mtim.tv_nsec);
  result.ChangedSeconds = static_cast<Int64>(st.st_ctim.tv_sec);
  result.ChangedNanoseconds = static_cast<Int64>(st.st_ctim.tv_nsec);
  result.Device = static_cast<UInt64>(st.st_dev);
  result.Inode = static_cast<UInt64>(st.st_ino);
  return result;
}

}  // namespace rtl
