// Whether two names reach the same file (through relative parts, links or hard links), and
// whether an open file changed since it was last looked at.
#pragma once

#include <string>

#include "rtl/Types.h"

namespace rtl {

// What a write to a file changes: its size, modification time and change time (to the
// nanosecond), beside the device and inode that tell a replaced file from the one looked at.
// The change time is there because a tool can set the modification time back after editing
// a file in place (touch -r, cp -p, rsync -t --inplace); nothing but the clock sets it.
struct TFileStamp {
  Int64 Size = -1;
  Int64 ModifiedSeconds = 0;
  Int64 ModifiedNanoseconds = 0;
  Int64 ChangedSeconds = 0;
  Int64 ChangedNanoseconds = 0;
  UInt64 Device = 0;
  UInt64 Inode = 0;
  bool operator==(const TFileStamp&) const = default;
};

// The stamp of the file open under AHandle; a stamp of size -1 when it cannot be had.
TFileStamp FileStampOf(int AHandle);

// True when both names exist and lead to one file (same device and inode).
bool SameFile(const std::string& AFileName1, const std::string& AFileName2);

}  // namespace rtl
