/*
 * Tells whether a new file can be created at a path, by creating it exclusively and deleting it
 * again.
 */
#include "rtl/WriteProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rtl {

bool CanCreateNewFile(const std::string& AFileName) {
  int fd;
  do {
    fd = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(AFileName.c_str());
  return true;
}

}  // namespace rtl
