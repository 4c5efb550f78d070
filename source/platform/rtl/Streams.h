// Streams: the abstract TStream and its memory, file, bytes and string forms.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

class TEncoding;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
  NV_CLASS(TStream, TObject)
 public:
  // Reads up to ACount bytes; returns the count read (0 at the end).
  virtual Int64 Read(void* ABuffer, Int64 ACount) = 0;
  // Writes ACount bytes; returns the count written.
  virtual Int64 Write(const void* ABuffer, Int64 ACount) = 0;
  // Moves the position; returns the new position.
  virtual Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) = 0;

  virtual Int64 GetSize();
  // Shortens or lengthens the stream; the position is clamped to the new size.
  virtual void SetSize(Int64 ANewSize);
  Int64 Size() { return GetSize(); }
  Int64 Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(Int64 APosition) { Seek(APosition, TSeekOrigin::soBeginning); }

  // Read or write exactly ACount bytes, else raise EReadError "Stream read error" /
  // EWriteError "Stream write error".
  void ReadBuffer(void* ABuffer, Int64 ACount);
  void WriteBuffer(const void* ABuffer, Int64 ACount);
  TBytes ReadBytes(Int64 ACount);  // exactly ACount bytes (ReadBuffer rules)
  void WriteBytes(const TBytes& ABytes) { WriteBuffer(ABytes.data(), static_cast<Int64>(ABytes.size())); }

  // Copies ACount bytes from ASource (all of it from its start when ACount is 0);
  // returns the count copied.
  Int64 CopyFrom(TStream& ASource, Int64 ACount = 0);
};

// A stream over one block of memory. Reading past the end returns fewer bytes; the
// position may lie beyond the end (TMemoryStream fills the gap with zeros on the next write).
class TCustomMemoryStream : public TStream {
  NV_CLASS(TCustomMemoryStream, TStream)
 public:
  Int64 Read(void* ABuffer, Int64 ACount) override;
  // A resulting position below 0 raises EStreamError "Invalid stream operation".
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override;
  Int64 GetSize() override { return static_cast<Int64>(DataSize()); }

  // The first byte, valid until the next change of size; nullptr when empty.
  virtual Byte* Memory() = 0;
  // Writes the whole content to ADest (at ADest's position); this stream's position stays.
  void SaveToStream(TStream& ADest);
  void SaveToFile(const std::string& AFileName);

 protected:
  virtual std::size_t DataSize() const = 0;
  Int64 FPosition = 0;
};

// A growable memory stream.
class TMemoryStream : public TCustomMemoryStream {
  NV_CLASS(TMemoryStream, TCustomMemoryStream)
 public:
  TMemoryStream() = default;

  Int64 Write(const void* ABuffer, Int64 ACount) override;
  // Growing fills with zeros; shortening clamps the position to the new size.
  void SetSize(Int64 ANewSize) override;
  Byte* Memory() override { return FData.empty() ? nullptr : FData.data(); }
  void Clear();
  // Replaces the content with all of ASource (read from its start); position 0 after.
  void LoadFromStream(TStream& ASource);
  void LoadFromFile(const std::string& AFileName);

 protected:
  std::size_t DataSize() const override { return FData.size(); }
  TBytes FData;
};

// A memory stream that starts with, and hands out, a byte array.
class TBytesStream : public TMemoryStream {
  NV_CLASS(TBytesStream, TMemoryStream)
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes ABytes) { FData = std::move(ABytes); }
  // The content; its length is always Size.
  const TBytes& Bytes() const { return FData; }
};

// A memory stream holding text in an encoding (UTF-8 unless given).
class TStringStream : public TBytesStream {
  NV_CLASS(TStringStream, TBytesStream)
 public:
  TStringStream() : TStringStream(std::string()) {}
  // The text's bytes in AEncoding, without preamble; position 0.
  explicit TStringStream(const std::string& AText, TEncoding* AEncoding = nullptr);
  explicit TStringStream(TBytes ABytes, TEncoding* AEncoding = nullptr);

  // All the bytes decoded with the encoding (EEncodingError when they are malformed).
  std::string DataString() const;
  TEncoding* Encoding() const { return FEncoding; }
  // Writes the text's bytes at the position.
  void WriteString(const std::string& AText);
  // Decodes up to ACount bytes from the position (fewer at the end) and moves past them.
  std::string ReadString(Int64 ACount);

 private:
  TEncoding* FEncoding = nullptr;
};

// Open modes of TFileStream: one access mode, optionally or-ed with a share mode, which
// is accepted and ignored (POSIX files are not locked). fmCreate creates or truncates and
// opens for reading and writing.
inline constexpr Word fmOpenRead = 0x0000;
inline constexpr Word fmOpenWrite = 0x0001;
inline constexpr Word fmOpenReadWrite = 0x0002;
inline constexpr Word fmShareCompat = 0x0000;
inline constexpr Word fmShareExclusive = 0x0010;
inline constexpr Word fmShareDenyWrite = 0x0020;
inline constexpr Word fmShareDenyRead = 0x0030;
inline constexpr Word fmShareDenyNone = 0x0040;
inline constexpr Word fmCreate = 0xFF00;

// A stream on a file. Failing to open raises EFOpenError
// "Cannot open file \"<name>\". <reason>" (EFCreateError "Cannot create file ..." with fmCreate).
class TFileStream : public TStream {
  NV_CLASS(TFileStream, TStream)
 public:
  TFileStream(const std::string& AFileName, Word AMode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  Int64 Read(void* ABuffer, Int64 ACount) override;
  Int64 Write(const void* ABuffer, Int64 ACount) override;
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override;
  Int64 GetSize() override;
  void SetSize(Int64 ANewSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace rtl
