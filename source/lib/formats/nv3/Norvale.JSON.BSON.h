// BSON through the runtime's token-stream interfaces: TBsonWriter takes JSON tokens and
// writes BSON bytes, TBsonReader reads BSON bytes and hands out JSON tokens.
//
// The writer keeps a stack of the containers it has open; a container's int32 size is
// written as 0 at its start and patched when it closes. Flush also writes provisional
// terminators and sizes for what is still open, so the stream then holds a complete
// document.
//
// The reader trusts no length in its input: a document, string, binary or code length that
// is too small or runs past the bytes left in its container, an unknown element type and
// data that ends early all raise EJsonReaderException.
//
// A memory stream is read in place, and its names and strings are handed out as views
// into its memory: the stream must stay unchanged while it is read. Its position is
// brought up to date when the root document ends, on an error, on Close, Rewind and
// destruction; Position() tells where the reader stands at any time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/BinaryIO.h"
#include "rtl/JsonReaders.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

class TBsonWriter : public rtl::TJsonWriter {
  NV_CLASS(TBsonWriter, rtl::TJsonWriter)
 public:
  // The binary writer is not owned.
  explicit TBsonWriter(rtl::TBinaryWriter& ABinaryWriter);
  // Writes to AStream through a binary writer of its own.
  explicit TBsonWriter(rtl::TStream& AStream);
  // Completes the document unless the writer is closed already.
  ~TBsonWriter() override;
  TBsonWriter(const TBsonWriter&) = delete;
  TBsonWriter& operator=(const TBsonWriter&) = delete;

  using rtl::TJsonWriter::WriteValue;
  void WriteStartObject() override;
  void WriteEndObject() override;
  void WriteStartArray() override;
  void WriteEndArray() override;
  void WriteStartConstructor(const std::string& AName) override;
  void WritePropertyName(const std::string& AName) override;
  void WriteNull() override;
  void WriteUndefined() override;
  void WriteMinKey() override;
  void WriteMaxKey() override;
  void WriteCode(const std::string& ACode) override;
  void WriteComment(const std::string& AText) override;
  void WriteRaw(const std::string& AJson) override;
  void WriteRawValue(const std::string& AJson) override;
  void WriteValue(const std::string& AValue) override;
  void WriteValue(char AValue) override;
  void WriteValue(rtl::Integer AValue) override;
  // Above 2^31 - 1 a Cardinal is written as int64, so it never reads back negative.
  void WriteValue(rtl::Cardinal AValue) override;
  void WriteValue(rtl::Int64 AValue) override;
  void WriteValue(rtl::UInt64 AValue) override;
  void WriteValue(rtl::Single AValue) override;
  void WriteValue(double AValue) override;
  void WriteValue(bool AValue) override;
  void WriteValue(rtl::Byte AValue) override;
  // Whole seconds since 1970-01-01 (the value taken as UTC) times 1000.
  void WriteValue(rtl::TDateTime AValue) override;
  void WriteValue(const rtl::TGUID& AValue) override;
  void WriteValue(const rtl::TBytes& AValue,
                  rtl::TJsonBinaryType ABinaryType = rtl::TJsonBinaryType::Generic) override;
  void WriteValue(const rtl::TJsonOid& AValue) override;
  void WriteValue(const rtl::TJsonRegEx& AValue) override;
  void WriteValue(const rtl::TJsonDBRef& AValue) override;
  void WriteValue(const rtl::TJsonCodeWScope& AValue) override;

  void Flush() override;
  void Close() override;
  void Rewind() override;

 protected:
  // The binary writer, with every byte written so far handed to it first (writes through
  // it go after them).
  rtl::TBinaryWriter& Writer();
  // Starts an element: runs the state machine for a value, then writes the type byte and
  // the key (neither for a value outside any container).
  void BeginElement(rtl::TJsonToken AToken, rtl::Byte AType);
  // Tells the writer that ACount bytes went to Writer() directly (they count in the sizes
  // of the open containers).
  void AddPayload(rtl::Int64 ACount) { FSpilled += ACount; }
  // The int32 length, the bytes and a zero byte.
  void WriteStringPayload(const std::string& AValue);
  // Bytes as they are, after what was written so far.
  void WritePayload(const void* AData, std::size_t ACount);

 private:
  // An open container: the offset of its int32 size field among all bytes written, where
  // that field lies while it is still gathered here, and for an array the key of its next
  // element.
  struct TOpenContainer {
    rtl::Int64 Start;
    rtl::Byte* SizeField;  // nullptr once handed to the binary writer
    rtl::Integer Index;
    bool IsArray;
  };
  struct TBlock {
    std::unique_ptr<rtl::Byte[]> Data;
    std::size_t Size;
    std::size_t Used;
  };

  // Output is gathered in blocks and handed to the binary writer at once: at the end of the
  // root, on Flush, and before Writer() hands it out. Blocks never move, so a container's
  // size field is patched in place when it closes.
  rtl::Byte* Append(std::size_t ACount) {
    if (static_cast<std::size_t>(FEnd - FCursor) < ACount) NewBlock(ACount);
    rtl::Byte* p = FCursor;
    FCursor += ACount;
    return p;
  }
  void NewBlock(std::size_t ACount);
  // The offset of the next byte among all bytes written.
  rtl::Int64 Offset() const { return FBlockOffset + (FCursor - FBlockBegin); }
  // Hands the gathered bytes to the binary writer.
  void Spill();
  // Appends the type byte and the key of an element of the innermost open container (the
  // array key counts on), then reserves APayload bytes; returns where the payload goes.
  // AStartsContainer: called after the state machine has pushed the new container.
  rtl::Byte* AppendElement(rtl::Byte AType, std::size_t APayload, bool AStartsContainer = false);
  void WriteElement(rtl::TJsonToken AToken, rtl::Byte AType, const void* APayload, std::size_t ACount);
  void WriteStringElement(rtl::TJsonToken AToken, rtl::Byte AType, const std::string& AValue);
  void AddContainer(rtl::TJsonToken AToken, rtl::Byte AType);
  void EndContainer();
  // Writes AValue as the int32 at offset AOffset, which has been handed on already.
  void PatchHandedOn(rtl::Int64 AOffset, rtl::Int64 AValue);
  // A value outside any container is complete at once.
  void EndValue() {
    if (FOpen.empty()) Spill();
  }

  std::unique_ptr<rtl::TBinaryWriter> FOwnedWriter;  // set when made on a stream
  rtl::TBinaryWriter* FWriter = nullptr;
  std::vector<TOpenContainer> FOpen;  // back() is the innermost
  std::vector<TBlock> FBlocks;
  rtl::Byte* FBlockBegin = nullptr;  // the last block
  rtl::Byte* FCursor = nullptr;
  rtl::Byte* FEnd = nullptr;
  rtl::Int64 FBlockOffset = 0;  // offset of FBlockBegin
  rtl::Int64 FSpilled = 0;      // bytes handed on; the next lands at the stream's position
};

class TBsonReader : public rtl::TJsonReader {
  NV_CLASS(TBsonReader, rtl::TJsonReader)
 public:
  // Reads from AStream's position; the stream is not owned. With AReadAsRootValuesArray
  // the root is read as an array.
  explicit TBsonReader(rtl::TStream& AStream, bool AReadAsRootValuesArray = false);
  ~TBsonReader() override;
  TBsonReader(const TBsonReader&) = delete;
  TBsonReader& operator=(const TBsonReader&) = delete;

  bool Read() override;
  // The stream position of the next byte the reader takes.
  rtl::Int64 Position() const;
  // On a property name: passes over string, code, symbol, binary and code-with-scope values
  // without decoding them; on a container start: moves to its end token.
  void Skip() override;
  void Close() override;
  void Rewind() override;

 private:
  struct TContainerContext {
    rtl::Byte Type = 0;     // 3 document, 4 array (0x0F: code with scope)
    rtl::Int64 Limit = 0;   // where its elements end, as an Offset(): at the terminator of a
                            // document or array, at the end of code with scope
  };

  bool DoRead();
  // The frequent tokens of a memory stream read in place; false (nothing read) when the
  // next token is anything else or anything is amiss, which DoRead then reads or reports.
  bool ReadInPlace();
  bool ReadElementHeader();  // true when an element (not the terminator) was read
  void ReadValue(rtl::Byte AType);
  void ReadTerminator();
  // Reads one scalar value (any type but containers and code with scope).
  bool ReadScalar(rtl::Byte AType, rtl::TJsonToken& AToken, rtl::TJsonTokenValue& AValue);
  void ReadCodeWScope();
  void PushContext(rtl::Byte AType);
  void PopContext() { FStack.pop_back(); }

  // Where the reader stands: in a memory stream's memory, else the bytes taken from the
  // stream so far. Container limits are kept in these terms, so reading counts nothing.
  rtl::Int64 Offset() const { return FMemoryStream ? FMemoryPos : FStreamTaken; }
  // Bytes the current container still holds before its terminator (a code-with-scope
  // element has no terminator of its own).
  rtl::Int64 Left() const { return FStack.back().Limit - Offset(); }
  // Raises when ACount bytes would run past the current container.
  void Need(rtl::Int64 ACount) {
    if (ACount > Left()) FailReadPastEnd();
  }
  [[noreturn]] void FailReadPastEnd();
  // A memory stream is read in place: Attach takes its memory and position, Detach hands
  // the position back.
  void Attach() {
    if (!FAttached && FMemoryStream) AttachNow();
  }
  void AttachNow();
  void Detach() noexcept;
  // Hands the position back once the root has ended.
  void DetachAtEnd() noexcept {
    if (FStack.empty()) Detach();
  }
  // Reads ACount bytes inside the current container.
  [[gnu::always_inline]] void ReadRaw(void* ABuffer, rtl::Int64 ACount) {
    Need(ACount);
    GetRaw(ABuffer, ACount);
  }
  // Reads ACount bytes without a bound (sizes and terminators); the data ending early
  // raises.
  [[gnu::always_inline]] void GetRaw(void* ABuffer, rtl::Int64 ACount) {
    if (ACount <= 0) return;
    if (FMemoryStream) {
      if (ACount > FMemorySize - FMemoryPos) FailUnexpectedEnd();
      std::memcpy(ABuffer, FMemory + FMemoryPos, static_cast<std::size_t>(ACount));
      FMemoryPos += ACount;
      return;
    }
    GetRawFromStream(ABuffer, ACount);
  }
  void GetRawFromStream(void* ABuffer, rtl::Int64 ACount);
  [[noreturn]] void FailUnexpectedEnd();
  void SkipRaw(rtl::Int64 ACount);
  // Fixed-size reads, inlined so that a memory stream is read with plain loads.
  template <typename T>
  [[gnu::always_inline]] T ReadFixed() {
    T value{};
    ReadRaw(&value, sizeof(T));
    return value;
  }
  rtl::Byte ReadByte() { return ReadFixed<rtl::Byte>(); }
  rtl::Integer ReadInt32() { return ReadFixed<rtl::Integer>(); }
  rtl::Int64 ReadInt64() { return ReadFixed<rtl::Int64>(); }
  double ReadDouble() { return ReadFixed<double>(); }
  // int32 length, the UTF-8 bytes, a zero byte.
  std::string ReadString() { return std::string(ReadStringView()); }
  // The same, as a view into the memory stream (or into FText), valid until the next read.
  std::string_view ReadStringView();
  std::string ReadCString();
  // Reads the key of an element into FKey.
  void ReadKey();
  // The int32 size of a nested container or code with scope, checked against AMinimum and
  // the bytes left from its start.
  rtl::Integer ReadNestedSize(rtl::Integer AMinimum);
  [[noreturn]] void Fail(const std::string& AMessage);
  // Called only inside the handlers of Read and Skip (the first rethrows the exception).
  [[noreturn]] void FailOnReaderError();
  [[noreturn]] void FailOnStreamEnd();

  rtl::TStream* FStream = nullptr;
  rtl::TCustomMemoryStream* FMemoryStream = nullptr;
  // Set when the stream is exactly a bytes (or string) stream, whose memory, size and
  // position are then reached without virtual calls.
  rtl::TBytesStream* FBytesStream = nullptr;
  const rtl::Byte* FMemory = nullptr;
  rtl::Int64 FMemorySize = 0;
  rtl::Int64 FMemoryPos = 0;
  rtl::Int64 FStreamTaken = 0;  // bytes taken from a stream that is not read in place
  bool FAttached = false;
  bool FReadRootValueAsArray = false;
  rtl::Byte FCurrentElementType = 0;
  std::string_view FKey;  // key of the element just read (into the memory or FKeyText)
  std::string FKeyText;
  std::string FText;
  std::vector<TContainerContext> FStack;  // back() is the current context
};

}  // namespace Norvale
