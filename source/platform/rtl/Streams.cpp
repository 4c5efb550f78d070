/*
 * Implements the stream hierarchy. TStream builds whole-buffer reads and writes, byte reads,
 * copying and a seek-based size on top of three abstract primitives: Read, Write and Seek. The
 * memory and file forms implement those primitives. Memory streams keep their position in
 * FPosition and their bytes in FData, which grows on write, and TStringStream encodes and decodes
 * text over the same bytes. TFileStream wraps a POSIX descriptor, retries interrupted calls and
 * cuts large transfers into 1 GiB pieces. Failures are raised as the EStreamError family rather
 * than returned.
 */
#include "rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "rtl/Encoding.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TStream, "System.Classes")
NV_IMPLEMENT_CLASS(TCustomMemoryStream, "System.Classes")
NV_IMPLEMENT_CLASS(TMemoryStream, "System.Classes")
NV_IMPLEMENT_CLASS(TBytesStream, "System.Classes")
NV_IMPLEMENT_CLASS(TStringStream, "System.Classes")
NV_IMPLEMENT_CLASS(TFileStream, "System.Classes")

namespace {

[[noreturn]] void RaiseInvalidOperation() { throw EStreamError("Invalid stream operation"); }
[[noreturn]] void RaiseReadError() { throw EReadError("Stream read error"); }
[[noreturn]] void RaiseWriteError() { throw EWriteError("Stream write error"); }

// Turns an errno value into the system's message text for the file error messages below.
std::string SystemErrorText(int AError) { return std::generic_category().message(AError); }

// Larger counts are handed to the system in pieces of this size.
constexpr Int64 kMaxIoChunk = Int64(1) << 30;

}  // namespace

// ---- TStream ----

Int64 TStream::GetSize() {
  // Finds the size by seeking to the end and then back to the saved position. Any stream with a
  // working Seek therefore gets a size, and its position is unchanged afterwards.
  Int64 position = Seek(0, TSeekOrigin::soCurrent);
  Int64 size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(Int64) { throw EStreamError(ClassName() + " cannot change its size"); }

// Loops because Read may return fewer bytes than asked. A return of 0 or less means the source ran
// dry before ACount bytes arrived, which raises EReadError, while a count of 0 reads nothing and
// succeeds.
void TStream::ReadBuffer(void* ABuffer, Int64 ACount) {
  if (ACount < 0) RaiseReadError();
  auto* p = static_cast<Byte*>(ABuffer);
  while (ACount > 0) {
    Int64 n = Read(p, ACount);
    if (n <= 0) RaiseReadError();
    p += n;
    ACount -= n;
  }
}

// Same loop as ReadBuffer: a Write that returns 0 or less before ACount bytes are out raises
// EWriteError.
void TStream::WriteBuffer(const void* ABuffer, Int64 ACount) {
  if (ACount < 0) RaiseWriteError();
  auto* p = static_cast<const Byte*>(ABuffer);
  while (ACount > 0) {
    Int64 n = Write(p, ACount);
    if (n <= 0) RaiseWriteError();
    p += n;
    ACount -= n;
  }
}

TBytes TStream::ReadBytes(Int64 ACount) {
  // A count taken from a damaged file must fail before it allocates.
  if (ACount < 0 || ACount > Size() - Position()) RaiseReadError();
  TBytes result(static_cast<std::size_t>(ACount));
  ReadBuffer(result.data(), ACount);
  return result;
}

// A count of 0 or below means the whole source, so it is rewound and its full Size is copied and
// returned. Otherwise copying starts at the source's current position, and ReadBuffer raises if
// fewer than ACount bytes remain.
Int64 TStream::CopyFrom(TStream& ASource, Int64 ACount) {
  if (ACount <= 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  constexpr Int64 kChunk = 64 * 1024;
  // The buffer holds at most 64 KiB, so copying 100000 bytes runs two rounds of 65536 and 34464.
  TBytes buffer(static_cast<std::size_t>(std::min(ACount, kChunk)));
  Int64 left = ACount;
  while (left > 0) {
    Int64 n = std::min(left, kChunk);
    ASource.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return ACount;
}

// ---- TCustomMemoryStream ----

Int64 TCustomMemoryStream::Read(void* ABuffer, Int64 ACount) {
  // Reading at or past the end returns 0 without moving. Otherwise the count is cut to what
  // remains: with size 10, position 7 and ACount 5, it reads 3 and leaves the position at 10.
  Int64 size = static_cast<Int64>(DataSize());
  if (ACount <= 0 || FPosition >= size) return 0;
  Int64 n = std::min(ACount, size - FPosition);
  std::memcpy(ABuffer, Memory() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

Int64 TCustomMemoryStream::Seek(Int64 AOffset, TSeekOrigin AOrigin) {
  Int64 base = 0;
  switch (AOrigin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = FPosition; break;
    case TSeekOrigin::soEnd: base = static_cast<Int64>(DataSize()); break;
  }
  Int64 target = 0;
  // Positions past the end are allowed. Only a negative result or an Int64 overflow of base plus
  // offset raises, and the position then stays unchanged.
  if (__builtin_add_overflow(base, AOffset, &target) || target < 0) RaiseInvalidOperation();
  FPosition = target;
  return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream& ADest) {
  Int64 size = static_cast<Int64>(DataSize());
  // An empty stream writes nothing, so the null Memory of an empty TMemoryStream is never passed
  // on.
  if (size > 0) ADest.WriteBuffer(Memory(), size);
}

void TCustomMemoryStream::SaveToFile(const std::string& AFileName) {
  // fmCreate truncates an existing file, and the file is closed when the local stream is destroyed
  // at the end of the call.
  TFileStream file(AFileName, fmCreate);
  SaveToStream(file);
}

// ---- TMemoryStream ----

namespace {
// Turns every allocation failure, including sizes above max_size, into EOutOfMemory; a negative
// size raises EStreamError instead.
void ResizeBytes(TBytes& AData, Int64 ANewSize) {
  if (ANewSize < 0) RaiseInvalidOperation();
  if (static_cast<UInt64>(ANewSize) > AData.max_size()) throw EOutOfMemory("Out of memory");
  try {
    AData.resize(static_cast<std::size_t>(ANewSize));  // new bytes are zero
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  } catch (const std::length_error&) {
    throw EOutOfMemory("Out of memory");
  }
}
}  // namespace

Int64 TMemoryStream::Write(const void* ABuffer, Int64 ACount) {
  if (ACount <= 0) return 0;
  Int64 end = 0;
  // end is the position after the write. An overflow of position plus count raises before any
  // memory changes.
  if (__builtin_add_overflow(FPosition, ACount, &end)) RaiseWriteError();
  // Writing past the end, even from a position beyond it, grows the data and zero-fills the gap:
  // with size 4, position 10 and 3 bytes written, the size becomes 13 and bytes 4 to 9 are zero.
  if (end > static_cast<Int64>(FData.size())) {
    // Grow geometrically so that many small writes stay linear overall.
    if (static_cast<std::size_t>(end) > FData.capacity()) {
      try {
        // For example, capacity 100 and end 101 reserve 150.
        FData.reserve(std::max(static_cast<std::size_t>(end), FData.capacity() + FData.capacity() / 2));
      } catch (const std::exception&) {
        // Fall through: ResizeBytes asks for the exact size and reports the failure.
      }
    }
    ResizeBytes(FData, end);
  }
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<std::size_t>(ACount));
  FPosition = end;
  return ACount;
}

void TMemoryStream::SetSize(Int64 ANewSize) {
  ResizeBytes(FData, ANewSize);
  if (FPosition > ANewSize) FPosition = ANewSize;
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector releases the storage, which clear alone would keep as capacity.
  TBytes().swap(FData);
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& ASource) {
  // Loading from itself would read the data being replaced, so it only rewinds.
  if (&ASource == this) {
    FPosition = 0;
    return;
  }
  ASource.SetPosition(0);
  Int64 size = ASource.Size();
  // Reads into a separate buffer and moves it in only after the full read, so a failing source
  // leaves the current content and position as they were.
  TBytes data;
  ResizeBytes(data, size);
  ASource.ReadBuffer(data.data(), size);
  FData = std::move(data);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
  TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

// ---- TStringStream ----

TStringStream::TStringStream(const std::string& AText, TEncoding* AEncoding)
    : FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()) {
  // The encoded bytes replace the empty content of the default-built base, and FPosition stays 0.
  FData = FEncoding->GetBytes(AText);
}

TStringStream::TStringStream(TBytes ABytes, TEncoding* AEncoding)
    : TBytesStream(std::move(ABytes)), FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()) {}

std::string TStringStream::DataString() const { return FEncoding->GetString(FData.data(), FData.size()); }

void TStringStream::WriteString(const std::string& AText) {
  TBytes bytes = FEncoding->GetBytes(AText);
  // Goes through WriteBuffer, so the memory-stream rules apply: the bytes overwrite from the
  // position and extend the data as needed.
  WriteBuffer(bytes.data(), static_cast<Int64>(bytes.size()));
}

std::string TStringStream::ReadString(Int64 ACount) {
  if (ACount < 0) throw EArgumentOutOfRangeException("Argument out of range");
  Int64 size = static_cast<Int64>(FData.size());
  // A position past the end yields an empty string rather than an error, and otherwise the count
  // is cut at the end. The decoding is done by GetString on the raw bytes directly, not through
  // Read.
  Int64 n = FPosition >= size ? 0 : std::min(ACount, size - FPosition);
  std::string result = FEncoding->GetString(FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return result;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& AFileName, Word AMode) : FFileName(AFileName) {
  // fmCreate is the whole high byte, so only a mode with all those bits set counts as create; the
  // share bits below it never match.
  bool create = (AMode & fmCreate) == fmCreate;
  // Picks the create or open exception by mode, adds the system reason and always throws.
  auto fail = [&](int AError) {
    std::string reason = SystemErrorText(AError);
    if (create) throw EFCreateError("Cannot create file \"" + AFileName + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + AFileName + "\". " + reason);
  };
  // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    // Only the low two bits select access and the share bits are ignored. The value 3 matches no
    // mode and fails with EINVAL.
    switch (AMode & 0x3) {
      case fmOpenRead: flags |= O_RDONLY; break;
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: fail(EINVAL);
    }
  }
  int fd;
  do {
    // Retried while a signal interrupts the call. 0666 applies only when O_CREAT makes a new file,
    // and the process umask reduces it further.
    fd = ::open(AFileName.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno);
  // A directory opens fine for reading on POSIX but is no file stream.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(EISDIR);
  }
  // Set last, after every check has passed.
  FHandle = fd;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

Int64 TFileStream::Read(void* ABuffer, Int64 ACount) {
  auto* p = static_cast<Byte*>(ABuffer);
  Int64 total = 0;
  while (total < ACount) {
    // Each system read asks for at most 1 GiB, and interrupted calls are retried. A return of 0
    // ends the loop at end of file, so the result may be below ACount.
    ssize_t n = ::read(FHandle, p + total, static_cast<std::size_t>(std::min(ACount - total, kMaxIoChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;  // hand out what arrived; the next call reports the error
      RaiseReadError();
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

Int64 TFileStream::Write(const void* ABuffer, Int64 ACount) {
  auto* p = static_cast<const Byte*>(ABuffer);
  Int64 total = 0;
  while (total < ACount) {
    // Same chunking and retry as Read. A write of 0 bytes stops the loop, and the short count then
    // makes WriteBuffer raise.
    ssize_t n = ::write(FHandle, p + total, static_cast<std::size_t>(std::min(ACount - total, kMaxIoChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseWriteError();
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

Int64 TFileStream::Seek(Int64 AOffset, TSeekOrigin AOrigin) {
  int whence = SEEK_SET;
  switch (AOrigin) {
    case TSeekOrigin::soBeginning: whence = SEEK_SET; break;
    case TSeekOrigin::soCurrent: whence = SEEK_CUR; break;
    case TSeekOrigin::soEnd: whence = SEEK_END; break;
  }
  // lseek accepts positions past the end of file; a failure, such as a negative resulting offset,
  // raises EStreamError.
  off_t result = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
  if (result < 0) RaiseInvalidOperation();
  return static_cast<Int64>(result);
}

Int64 TFileStream::GetSize() {
  struct stat st {};
  // Asks the system for the file length instead of seeking, so the position is never touched.
  if (::fstat(FHandle, &st) != 0) RaiseInvalidOperation();
  return static_cast<Int64>(st.st_size);
}

void TFileStream::SetSize(Int64 ANewSize) {
  if (ANewSize < 0) RaiseInvalidOperation();
  int result;
  do {
    // Lengthening makes the new bytes read as zeros; the call is retried on signal interruption.
    result = ::ftruncate(FHandle, static_cast<off_t>(ANewSize));
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    throw EStreamError("Cannot change the size of file \"" + FFileName + "\". " + SystemErrorText(errno));
  // Clamping keeps the position inside the file, as the TStream contract requires.
  if (Position() > ANewSize) SetPosition(ANewSize);
}

}  // namespace rtl
