// BSON through the runtime's token-stream interfaces: TBsonWriter takes JSON tokens and
// writes BSON bytes, TBsonReader reads BSON bytes and hands out JSON tokens.
//
// The writer keeps a tree of the containers it has opened; a container's int32 size is
// written as 0 at its start and patched by Flush, which also writes provisional
// terminators for what is still open, so the stream always holds a complete document.
//
// The reader trusts no length in its input: a document, string, binary or code length that
// is too small or runs past the bytes left in its container, an unknown element type and
// data that ends early all raise EJsonReaderException.
#pragma once

#include <memory>
#include <string>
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
  rtl::TBinaryWriter& Writer() { return *FWriter; }
  // Starts an element: runs the state machine for a value, then writes the type byte and
  // the key (neither for a value outside any container).
  void BeginElement(rtl::TJsonToken AToken, rtl::Byte AType);
  // Counts payload bytes of the open container.
  void AddPayload(rtl::Int64 ACount);
  void WriteStringPayload(const std::string& AValue);

 private:
  class TBsonContainer {
   public:
    explicit TBsonContainer(TBsonContainer* AParent, rtl::Int64 APosition, bool AIsArray)
        : FParent(AParent), FPosition(APosition), FIsArray(AIsArray) {}
    virtual ~TBsonContainer() = default;
    TBsonContainer* FParent;
    rtl::Int64 FPosition;  // stream position of the int32 size field
    std::vector<std::unique_ptr<TBsonContainer>> FChildren;
    rtl::Int64 FValuesSize = 0;  // own elements: type bytes, keys, scalar payloads
    bool FIsArray;
  };
  class TBsonObject : public TBsonContainer {
   public:
    TBsonObject(TBsonContainer* AParent, rtl::Int64 APosition) : TBsonContainer(AParent, APosition, false) {}
  };
  class TBsonArray : public TBsonContainer {
   public:
    TBsonArray(TBsonContainer* AParent, rtl::Int64 APosition) : TBsonContainer(AParent, APosition, true) {}
    rtl::Integer Index() const { return FIndex; }
    rtl::Integer FIndex = 0;
  };

  // The element's bytes are gathered in FScratch and handed to the binary writer at once.
  void AppendHeader(rtl::Byte AType);
  void FlushScratch();
  void WriteElement(rtl::TJsonToken AToken, rtl::Byte AType, const void* APayload, std::size_t ACount);
  void WriteStringElement(rtl::TJsonToken AToken, rtl::Byte AType, const std::string& AValue);
  void AddContainer(rtl::TJsonToken AToken, rtl::Byte AType);
  void EndContainer();
  void FreeTree();

  std::unique_ptr<rtl::TBinaryWriter> FOwnedWriter;  // set when made on a stream
  rtl::TBinaryWriter* FWriter = nullptr;
  std::unique_ptr<TBsonContainer> FRoot;
  TBsonContainer* FParent = nullptr;
  std::string FPropertyName;
  bool FPropertyPending = false;
  std::string FScratch;
  bool FWritten = false;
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
  // On a property name: passes over string, code, symbol, binary and code-with-scope values
  // without decoding them; on a container start: moves to its end token.
  void Skip() override;
  void Close() override;
  void Rewind() override;

 private:
  struct TContainerContext {
    rtl::Byte Type = 0;        // 3 document, 4 array (0x0F: code with scope)
    rtl::Integer Length = 0;   // the declared size
    rtl::Integer Position = 0; // bytes consumed, counting the size field
  };

  bool DoRead();
  bool ReadElementHeader();  // true when an element (not the terminator) was read
  void ReadValue(rtl::Byte AType);
  void ReadTerminator();
  // Reads one scalar value (any type but containers and code with scope).
  bool ReadScalar(rtl::Byte AType, rtl::TJsonToken& AToken, rtl::TJsonTokenValue& AValue);
  void ReadCodeWScope();
  void PushContext(rtl::Byte AType);
  void PopContext();

  // Bytes the current container still holds before its terminator (a code-with-scope
  // element has no terminator of its own).
  rtl::Int64 Left() const {
    const TContainerContext& c = FStack.back();
    return static_cast<rtl::Int64>(c.Length) - c.Position - (c.Type == 0x0F ? 0 : 1);
  }
  // Raises when ACount bytes would run past the current container.
  void Need(rtl::Int64 ACount) {
    if (ACount > Left()) FailReadPastEnd();
  }
  [[noreturn]] void FailReadPastEnd();
  // A memory stream is read in place; its position follows after every Read and Skip.
  struct TPositionSync {
    TBsonReader& Reader;
    explicit TPositionSync(TBsonReader& AReader);
    ~TPositionSync();
  };
  // Reads ACount bytes inside the current container and counts them.
  void ReadRaw(void* ABuffer, rtl::Int64 ACount);
  // Reads ACount bytes without a bound or count (sizes and terminators); the data ending
  // early raises.
  void GetRaw(void* ABuffer, rtl::Int64 ACount);
  void SkipRaw(rtl::Int64 ACount);
  rtl::Byte ReadByte();
  rtl::Integer ReadInt32();
  rtl::Int64 ReadInt64();
  double ReadDouble();
  // int32 length, the UTF-8 bytes, a zero byte.
  std::string ReadString();
  std::string ReadCString();
  // The int32 size of a nested container or code with scope (not counted: it belongs to
  // the nested context), checked against AMinimum and the bytes left.
  rtl::Integer ReadNestedSize(rtl::Integer AMinimum);
  [[noreturn]] void Fail(const std::string& AMessage);

  rtl::TStream* FStream = nullptr;
  rtl::TCustomMemoryStream* FMemoryStream = nullptr;
  const rtl::Byte* FMemory = nullptr;
  rtl::Int64 FMemorySize = 0;
  rtl::Int64 FMemoryPos = 0;
  bool FReadRootValueAsArray = false;
  rtl::Byte FCurrentElementType = 0;
  std::string FKey;  // key of the element just read
  std::vector<TContainerContext> FStack;  // back() is the current context
};

}  // namespace Norvale
