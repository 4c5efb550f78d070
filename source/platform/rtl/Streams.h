// Streams: the abstract TStream and its memory, file, bytes and string forms.
#pragma once

#include <cstddef>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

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

}  // namespace rtl
