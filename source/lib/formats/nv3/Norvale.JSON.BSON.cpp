/*
 * Serialises and parses BSON for the JSON reader and writer framework. TBsonWriter builds each
 * element directly into a chain of growing memory blocks and records where the size field of every
 * open container lies. It fills that field in when the container ends and spills the blocks to the
 * binary writer once the outermost container closes, or on Flush, Close, Rewind or Writer.
 * TBsonReader walks a stack of container contexts whose Limit is the offset of each container's
 * end. For memory-backed streams it attaches to the buffer, reads common elements in place, and
 * gives the position back to the stream on Detach.
 */
#include "Norvale.JSON.BSON.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <utility>

#include "rtl/Encoding.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TBsonWriter, "Norvale.JSON.BSON")
NV_IMPLEMENT_CLASS(TBsonReader, "Norvale.JSON.BSON")

using rtl::Byte;
using rtl::Int64;
using rtl::Integer;
using rtl::TJsonToken;

namespace {

constexpr const char* kReadPastEnd = "Nach Ende des aktuellen Container-Kontexts gelesen";
constexpr const char* kBadTerminator = "Unerwartetes Ende des Objekt-Byte-Wertes";
constexpr const char* kCodeScopeToken = "Fehler beim Lesen von Code mit G\xC3\xBCltigkeitsbereich. Unerwartetes Token: ";
constexpr const char* kUnexpectedEnd = "Unexpected end of BSON data";
constexpr const char* kBadUtf8 = "BSON text that is not well-formed UTF-8";
// 0001-01-01 and 9999-12-31 as days from 1970-01-01.
constexpr Int64 kFirstUnixDay = -719162;
constexpr Int64 kLastUnixDay = 2932896;

// The element types this reader knows: 0x01 to 0x12, plus 0x7F and 0xFF. Any other byte in a type
// position is reported as unknown.
bool KnownType(Byte AType) {
  return (AType >= 0x01 && AType <= 0x12) || AType == 0x7F || AType == 0xFF;
}

// Per-byte masks for tests that handle eight bytes at a time: the high bit of each byte, and the
// low bit of each byte.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x0101010101010101ull;

// Eight bytes as one little-endian word (the reader's fixed-size values assume the same).
std::uint64_t Load64(const Byte* AData) {
  std::uint64_t v;
  std::memcpy(&v, AData, 8);
  return v;
}

// Eight bytes at a time: almost all text in model files is ASCII.
bool IsAscii(const Byte* AData, std::size_t ACount) {
  // ORing the words together collects every high bit. E.g. 13 bytes are read as bytes 0-7 and then
  // 5-12, so no byte past ACount is touched.
  if (ACount >= 8) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= ACount; i += 8) seen |= Load64(AData + i);
    seen |= Load64(AData + ACount - 8);  // the tail, overlapping what was seen
    return (seen & kHighBits) == 0;
  }
  // For 4 to 7 bytes, two overlapping 32-bit words cover every byte. E.g. 6 bytes are read as
  // bytes 0-3 and 2-5.
  if (ACount >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, AData, 4);
    std::memcpy(&b, AData + ACount - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  // Fewer than four bytes are checked one by one; zero bytes count as ASCII.
  Byte seen = 0;
  for (std::size_t i = 0; i < ACount; ++i) seen |= AData[i];
  return seen < 0x80;
}

bool IsAscii(std::string_view AText) { return IsAscii(reinterpret_cast<const Byte*>(AText.data()), AText.size()); }

// The zero byte that ends a key starting at AKey, before AStop, eight bytes at a time;
// nullptr when there is none or a byte before it is not ASCII (the general path then reads
// the key and reports or checks it).
const Byte* FindAsciiKeyEnd(const Byte* AKey, const Byte* AStop) {
  const Byte* q = AKey;
  while (AStop - q >= 8) {
    const std::uint64_t v = Load64(q);
    // The lowest bit set marks the first zero byte exactly (borrows only run upwards).
    const std::uint64_t zero = (v - kLowBits) & ~v & kHighBits;
    if (zero != 0) {
      // zero & (0 - zero) isolates the lowest marked byte, and subtracting one masks every bit
      // below it. E.g. a terminator at byte 2 gives 0x7FFFFF, which keeps the high bits of bytes 0
      // and 1 only.
      const std::uint64_t before = (zero & (0 - zero)) - 1;
      if ((v & kHighBits & before) != 0) return nullptr;
      // countr_zero gives bit 8k+7 of marked byte k, and shifting right by 3 turns that into k.
      return q + (std::countr_zero(zero) >> 3);
    }
    // This word holds no terminator; any byte in it with the high bit set sends the key to the
    // general path.
    if ((v & kHighBits) != 0) return nullptr;
    q += 8;
  }
  // Fewer than eight bytes remain before AStop, so they are checked one at a time.
  for (; q < AStop; ++q) {
    if (*q == 0) return q;
    if (*q >= 0x80) return nullptr;
  }
  // No terminator lies before AStop.
  return nullptr;
}

// Keys and strings are UTF-8, as in JSON text: malformed bytes would load here and fail only
// when the document is written as text. Checked in place, without a decoded copy.
bool IsUtf8(std::string_view AText) { return IsAscii(AText) || rtl::IsValidUtf8(AText); }

Int64 UnixMilliseconds(rtl::TDateTime AValue) {
  // Whole seconds: the runtime's conversion rounds, so a value that rounded up steps back.
  Int64 seconds = rtl::DateTimeToUnix(AValue);
  if (rtl::UnixToDateTime(seconds).Value > AValue.Value) --seconds;
  // The result is whole seconds times 1000; any fraction of a second is dropped.
  return seconds * 1000;
}

// Little-endian appenders for payloads built in memory (code with scope).
void PutInt32(std::string& AOut, Integer AValue) {
  // Bytes are appended lowest first, e.g. 0x01020304 appends 04 03 02 01.
  auto v = static_cast<std::uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutInt64(std::string& AOut, Int64 AValue) {
  auto v = static_cast<std::uint64_t>(AValue);
  for (int i = 0; i < 8; ++i) AOut.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutCString(std::string& AOut, const std::string& AValue) {
  AOut += AValue;
  AOut.push_back('\0');
}
void PutString(std::string& AOut, const std::string& AValue) {
  // The BSON string length counts the terminating zero: 'ab' is stored as 03 00 00 00 'a' 'b' 00.
  PutInt32(AOut, static_cast<Integer>(AValue.size() + 1));
  PutCString(AOut, AValue);
}

// Declared ahead because PutCodeWScope and PutScopeValue call each other.
void PutScopeValue(std::string& AOut, const std::string& AName, const rtl::TJsonTokenValue& AValue);

// Builds the layout: an int32 total, the code as a BSON string, then the scope as an embedded
// document.
void PutCodeWScope(std::string& AOut, const rtl::TJsonCodeWScope& AValue) {
  std::string scope;
  // A placeholder for the scope document's size, overwritten once its elements are in.
  PutInt32(scope, 0);
  for (const auto& [name, value] : AValue.Scope) PutScopeValue(scope, name, value);
  scope.push_back('\0');
  const auto scopeSize = static_cast<Integer>(scope.size());
  // The scope's final size, which counts its own four bytes and its terminator, replaces the
  // placeholder.
  std::memcpy(scope.data(), &scopeSize, 4);
  std::string body;
  PutString(body, AValue.Code);
  body += scope;
  // The total counts its own four bytes. E.g. code 'x' (a 6-byte string) with an empty scope (5
  // bytes) gives 4 + 6 + 5 = 15.
  PutInt32(AOut, static_cast<Integer>(body.size() + 4));
  AOut += body;
}

void PutScopeValue(std::string& AOut, const std::string& AName, const rtl::TJsonTokenValue& AValue) {
  using K = rtl::TJsonTokenValue::TKind;
  // Writes the type byte and the key, which every case shares.
  auto head = [&](Byte AType) {
    AOut.push_back(static_cast<char>(AType));
    PutCString(AOut, AName);
  };
  switch (AValue.Kind()) {
    // An empty token value is written as BSON null.
    case K::Empty: head(0x0A); break;
    case K::String: head(0x02); PutString(AOut, AValue.AsString()); break;
    case K::Int64: {
      Int64 v = AValue.AsInt64();
      // Values that fit in 32 bits take an int32 element; others take an int64 element.
      if (v >= std::numeric_limits<Integer>::min() && v <= std::numeric_limits<Integer>::max()) {
        head(0x10);
        PutInt32(AOut, static_cast<Integer>(v));
      } else {
        head(0x12);
        PutInt64(AOut, v);
      }
      break;
    }
    case K::Double: {
      head(0x01);
      double d = AValue.AsDouble();
      Int64 bits;
      // The double's bit pattern is written as eight little-endian bytes.
      std::memcpy(&bits, &d, 8);
      PutInt64(AOut, bits);
      break;
    }
    case K::Boolean: head(0x08); AOut.push_back(AValue.AsBoolean() ? 1 : 0); break;
    case K::Bytes: {
      const auto& bin = AValue.AsBinary();
      head(0x05);
      const auto count = static_cast<Integer>(bin.Bytes.size());
      // For the old binary subtype, the outer length also counts the inner four-byte length. E.g.
      // 10 data bytes give an outer length of 14 and an inner length of 10.
      const bool old = bin.SubType == rtl::TJsonBinaryType::BinaryOld;
      PutInt32(AOut, old ? count + 4 : count);
      AOut.push_back(static_cast<char>(bin.SubType));
      if (old) PutInt32(AOut, count);
      AOut.append(reinterpret_cast<const char*>(bin.Bytes.data()), bin.Bytes.size());
      break;
    }
    case K::DateTime: head(0x09); PutInt64(AOut, UnixMilliseconds(AValue.AsDateTime())); break;
    case K::Oid: head(0x07); AOut.append(reinterpret_cast<const char*>(AValue.AsOid().Bytes.data()), 12); break;
    case K::RegEx:
      head(0x0B);
      PutCString(AOut, AValue.AsRegEx().Expression);
      PutCString(AOut, AValue.AsRegEx().Options);
      break;
    case K::DBRef:
      head(0x0C);
      PutString(AOut, AValue.AsDBRef().Ref);
      AOut.append(reinterpret_cast<const char*>(AValue.AsDBRef().Id.Bytes.data()), 12);
      break;
    case K::CodeWScope: head(0x0F); PutCodeWScope(AOut, AValue.AsCodeWScope()); break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TBsonWriter

namespace {
// Blocks grow from a small first one for small documents to large ones for large.
constexpr std::size_t kFirstBlockSize = 4096;
// Blocks grow from 4 KiB up to a cap of 4 MiB each.
constexpr std::size_t kLargestBlockSize = std::size_t{1} << 22;

// Writes the int32 in host byte order, the same little-endian layout the reader's loads assume.
void StoreInt32(Byte* ADest, Integer AValue) { std::memcpy(ADest, &AValue, 4); }

// Blocks of finished documents are kept for the next writer on the thread, so that
// writing one document after another does not ask the system for fresh memory each time.
struct TSpareBlock {
  std::unique_ptr<Byte[]> Data;
  std::size_t Size;
};
// At most 16 MiB of spare blocks are kept per thread; blocks that would exceed this are freed.
constexpr std::size_t kSpareBytesKept = std::size_t{1} << 24;
// The pool is thread_local, so writers on different threads never share it.
thread_local std::vector<TSpareBlock> gSpareBlocks;
thread_local std::size_t gSpareBytes = 0;
}  // namespace

// Writes through the caller's binary writer, which must outlive this writer.
TBsonWriter::TBsonWriter(rtl::TBinaryWriter& ABinaryWriter) : FWriter(&ABinaryWriter) {}

// Creates and owns a binary writer over the stream; FWriter points to it.
TBsonWriter::TBsonWriter(rtl::TStream& AStream)
    : FOwnedWriter(std::make_unique<rtl::TBinaryWriter>(AStream)), FWriter(FOwnedWriter.get()) {}

TBsonWriter::~TBsonWriter() {
  try {
    if (State() != TState::Closed) Close();
  } catch (...) {
    // A destructor cannot raise; the document stays as far as it got.
  }
  try {
    // Blocks still reach the stream and the spare pool even when Close failed.
    Spill();
  } catch (...) {
  }
}

// Spills buffered blocks first, so anything the caller writes directly lands after everything
// written so far.
rtl::TBinaryWriter& TBsonWriter::Writer() {
  Spill();
  return *FWriter;
}

// Starts a new block that holds at least ACount bytes. For the first block of a run, FBlockOffset
// is the spilled total. For later blocks, the previous block's used bytes are recorded and added,
// so FBlockOffset is always the document offset of the current block's first byte.
void TBsonWriter::NewBlock(std::size_t ACount) {
  std::size_t size = kFirstBlockSize;
  if (FBlocks.empty()) {
    FBlockOffset = FSpilled;
  } else {
    TBlock& last = FBlocks.back();
    last.Used = static_cast<std::size_t>(FCursor - FBlockBegin);
    FBlockOffset += static_cast<Int64>(last.Used);
    // Sizes double: 4096, 8192 and so on, capped at 4 MiB. A request larger than that gets a block
    // of exactly its size.
    size = std::min(kLargestBlockSize, last.Size * 2);
  }
  size = std::max(size, ACount);
  // Takes the most recently pooled spare block when it holds at least ACount bytes, even if it is
  // smaller than the doubled size.
  if (!gSpareBlocks.empty() && gSpareBlocks.back().Size >= ACount) {
    TSpareBlock spare = std::move(gSpareBlocks.back());
    gSpareBlocks.pop_back();
    gSpareBytes -= spare.Size;
    FBlocks.push_back({std::move(spare.Data), spare.Size, 0});
  } else {
    FBlocks.push_back({std::make_unique_for_overwrite<Byte[]>(size), size, 0});
  }
  FBlockBegin = FCursor = FBlocks.back().Data.get();
  FEnd = FBlockBegin + FBlocks.back().Size;
}

// Writes every buffered block to the binary writer in order, then empties the buffer. After this,
// no open container has a size field in memory, so EndContainer patches their sizes in the stream
// through PatchHandedOn.
void TBsonWriter::Spill() {
  if (FBlocks.empty()) return;
  FBlocks.back().Used = static_cast<std::size_t>(FCursor - FBlockBegin);
  Int64 total = 0;
  for (const TBlock& block : FBlocks) total += static_cast<Int64>(block.Used);
  if (total > 0) {
    // A memory stream takes the whole size at once rather than growing block by block.
    rtl::TStream& stream = FWriter->BaseStream();
    if (auto* memory = dynamic_cast<rtl::TMemoryStream*>(&stream)) {
      // Grows a memory stream once by the whole total. E.g. blocks with 4096, 8192 and 100 used
      // bytes grow it by 12388 in one step.
      const Int64 end = memory->Position() + total;
      if (end > memory->Size()) memory->SetSize(end);
    }
    for (const TBlock& block : FBlocks)
      if (block.Used > 0) FWriter->Write(block.Data.get(), static_cast<Int64>(block.Used));
  }
  // FSpilled counts every byte this writer has handed to the stream; later document offsets are
  // measured from it.
  FSpilled += total;
  // Kept in reverse, so that the next writer starts with the small first block again.
  for (auto block = FBlocks.rbegin(); block != FBlocks.rend(); ++block) {
    // The first block that would push the pool past 16 MiB stops the loop; it and all blocks not
    // yet visited are freed with FBlocks.
    if (gSpareBytes + block->Size > kSpareBytesKept) break;
    gSpareBytes += block->Size;
    gSpareBlocks.push_back({std::move(block->Data), block->Size});
  }
  FBlocks.clear();
  FBlockBegin = FCursor = FEnd = nullptr;
  // These size fields pointed into blocks that have just been handed on.
  for (TOpenContainer& container : FOpen) container.SizeField = nullptr;
}

// Overwrites a four-byte size already in the stream. The stream's current position corresponds to
// document offset FSpilled, so offset AOffset lies at resume − (FSpilled − AOffset). E.g. resume
// 1000, FSpilled 600 and AOffset 50 seek to 450, and the position is then restored.
void TBsonWriter::PatchHandedOn(Int64 AOffset, Int64 AValue) {
  // The stream's position holds the offset FSpilled.
  const Int64 resume = FWriter->BaseStream().Position();
  FWriter->Seek(resume - (FSpilled - AOffset), rtl::TSeekOrigin::soBeginning);
  FWriter->Write(static_cast<Integer>(AValue));
  FWriter->Seek(resume, rtl::TSeekOrigin::soBeginning);
}

// Appends an element's type byte and name, reserves APayload bytes after them, and returns where
// the payload goes. With no open container (the root document itself), only the payload is
// reserved.
Byte* TBsonWriter::AppendElement(Byte AType, std::size_t APayload, bool AStartsContainer) {
  if (FOpen.empty()) return Append(APayload);
  TOpenContainer& container = FOpen.back();
  if (container.IsArray) {
    // Array elements are named by their decimal index, so the third element's key is '2'.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, container.Index);
    const auto length = static_cast<std::size_t>(result.ptr - digits);
    // Reserves the type byte, the digits, the zero terminator and the payload.
    Byte* p = Append(2 + length + APayload);
    p[0] = AType;
    std::memcpy(p + 1, digits, length);
    p[1 + length] = 0;
    ++container.Index;
    return p + 2 + length;
  }
  // The name of the element is the last property name of the innermost container (the
  // parent's, once a container start has been pushed).
  const std::string& key = AStartsContainer ? Stack().back().PropertyName : CurrentPosition().PropertyName;
  Byte* p = Append(2 + key.size() + APayload);
  p[0] = AType;
  std::memcpy(p + 1, key.data(), key.size());
  p[1 + key.size()] = 0;
  return p + 2 + key.size();
}

// Writes only the element header, with no payload bytes; payload appended next follows it
// directly.
void TBsonWriter::BeginElement(TJsonToken AToken, Byte AType) {
  InternalWriteBinaryValue(AToken);
  AppendElement(AType, 0);
}

// Appends raw payload bytes and ends the value.
void TBsonWriter::WritePayload(const void* AData, std::size_t ACount) {
  if (ACount > 0) std::memcpy(Append(ACount), AData, ACount);
  EndValue();
}

void TBsonWriter::WriteElement(TJsonToken AToken, Byte AType, const void* APayload, std::size_t ACount) {
  InternalWriteBinaryValue(AToken);
  Byte* p = AppendElement(AType, ACount);
  if (ACount > 0) std::memcpy(p, APayload, ACount);
  EndValue();
}

void TBsonWriter::WriteStringElement(TJsonToken AToken, Byte AType, const std::string& AValue) {
  InternalWriteBinaryValue(AToken);
  Byte* p = AppendElement(AType, AValue.size() + 5);
  // The length prefix counts the terminator, and the payload is 4 + size + 1 bytes, e.g. 8 bytes
  // for 'abc'.
  StoreInt32(p, static_cast<Integer>(AValue.size() + 1));
  std::memcpy(p + 4, AValue.data(), AValue.size());
  p[4 + AValue.size()] = 0;
  EndValue();
}

void TBsonWriter::WriteStringPayload(const std::string& AValue) {
  Byte* p = Append(AValue.size() + 5);
  StoreInt32(p, static_cast<Integer>(AValue.size() + 1));
  std::memcpy(p + 4, AValue.data(), AValue.size());
  p[4 + AValue.size()] = 0;
  EndValue();
}

// Records the container in FOpen: the document offset of its size field, the in-memory size field,
// an element index of 0, and whether it is an array.
void TBsonWriter::AddContainer(TJsonToken AToken, Byte AType) {
  InternalWriteStart(AToken, AType == 0x04 ? rtl::TJsonContainerType::Array : rtl::TJsonContainerType::Object);
  Byte* p = AppendElement(AType, 4, true);
  StoreInt32(p, 0);  // the size, patched when the container closes
  FOpen.push_back({Offset() - 4, p, 0, AType == 0x04});
}

// Appends the terminator. The container's size is then the bytes from its size field to here, e.g.
// an empty object is 4 + 1 = 5.
void TBsonWriter::EndContainer() {
  *Append(1) = 0;
  const TOpenContainer container = FOpen.back();
  FOpen.pop_back();
  const Int64 size = Offset() - container.Start;
  // A size field still in memory is written directly; one that has already been spilled is patched
  // in the stream.
  if (container.SizeField)
    StoreInt32(container.SizeField, static_cast<Integer>(size));
  else
    PatchHandedOn(container.Start, size);
  // The outermost container has closed, so the whole document goes to the stream.
  if (FOpen.empty()) Spill();
}

void TBsonWriter::WriteStartObject() { AddContainer(TJsonToken::StartObject, 0x03); }
void TBsonWriter::WriteStartArray() { AddContainer(TJsonToken::StartArray, 0x04); }

// The base class moves its state first; EndContainer then writes the terminator and the size.
void TBsonWriter::WriteEndObject() {
  TJsonWriter::WriteEndObject();
  EndContainer();
}

void TBsonWriter::WriteEndArray() {
  TJsonWriter::WriteEndArray();
  EndContainer();
}

// BSON has no element for a constructor, a comment or raw JSON text, so these calls raise an
// error.
void TBsonWriter::WriteStartConstructor(const std::string&) {
  RaiseError("JSON-Konstruktor kann nicht als BSON geschrieben werden");
}

// The name is kept by the state machine (CurrentPosition) until its value is written.
void TBsonWriter::WritePropertyName(const std::string& AName) { InternalWriteBinaryPropertyName(AName); }

void TBsonWriter::WriteComment(const std::string&) {
  RaiseError("JSON-Kommentar kann nicht als BSON geschrieben werden");
}
void TBsonWriter::WriteRaw(const std::string&) { RaiseError("Roh-JSON kann nicht als BSON geschrieben werden"); }
void TBsonWriter::WriteRawValue(const std::string&) {
  RaiseError("Roh-JSON kann nicht als BSON geschrieben werden");
}

// These types carry no payload: only the type byte and the key are written.
void TBsonWriter::WriteNull() { WriteElement(TJsonToken::Null, 0x0A, nullptr, 0); }
void TBsonWriter::WriteUndefined() { WriteElement(TJsonToken::Undefined, 0x06, nullptr, 0); }
void TBsonWriter::WriteMinKey() { WriteElement(TJsonToken::MinKey, 0xFF, nullptr, 0); }
void TBsonWriter::WriteMaxKey() { WriteElement(TJsonToken::MaxKey, 0x7F, nullptr, 0); }

// A JavaScript code element (0x0D); the state machine counts it as a string token.
void TBsonWriter::WriteCode(const std::string& ACode) {
  WriteStringElement(TJsonToken::String, 0x0D, ACode);
}

void TBsonWriter::WriteValue(const std::string& AValue) {
  if (AValue.empty() && EmptyValueHandling() == rtl::TJsonEmptyValueHandling::Null) {
    // Left out altogether; only the state moves on.
    InternalWriteBinaryValue(TJsonToken::String);
    return;
  }
  WriteStringElement(TJsonToken::String, 0x02, AValue);
}

void TBsonWriter::WriteValue(char AValue) { WriteValue(std::string(1, AValue)); }

void TBsonWriter::WriteValue(Integer AValue) {
  WriteElement(TJsonToken::Integer, 0x10, &AValue, 4);
}

// Values above 2147483647 do not fit an int32, so they are stored as int64.
void TBsonWriter::WriteValue(rtl::Cardinal AValue) {
  if (AValue > static_cast<rtl::Cardinal>(std::numeric_limits<Integer>::max())) {
    WriteValue(static_cast<Int64>(AValue));
    return;
  }
  WriteValue(static_cast<Integer>(AValue));
}

void TBsonWriter::WriteValue(Byte AValue) { WriteValue(static_cast<Integer>(AValue)); }

void TBsonWriter::WriteValue(Int64 AValue) {
  WriteElement(TJsonToken::Integer, 0x12, &AValue, 8);
}

void TBsonWriter::WriteValue(rtl::UInt64 AValue) { WriteValue(static_cast<Int64>(AValue)); }

void TBsonWriter::WriteValue(rtl::Single AValue) { WriteValue(static_cast<double>(AValue)); }

void TBsonWriter::WriteValue(double AValue) {
  WriteElement(TJsonToken::Float, 0x01, &AValue, 8);
}

void TBsonWriter::WriteValue(bool AValue) {
  const Byte value = AValue ? 1 : 0;
  WriteElement(TJsonToken::Boolean, 0x08, &value, 1);
}

// Stored as milliseconds since 1970, whole seconds only (see UnixMilliseconds).
void TBsonWriter::WriteValue(rtl::TDateTime AValue) {
  const Int64 milliseconds = UnixMilliseconds(AValue);
  WriteElement(TJsonToken::Date, 0x09, &milliseconds, 8);
}

// A binary element with a 21-byte payload: length 16, the UUID subtype byte, then the GUID's 16
// bytes as they lie in memory.
void TBsonWriter::WriteValue(const rtl::TGUID& AValue) {
  static_assert(sizeof(rtl::TGUID) == 16);
  InternalWriteBinaryValue(TJsonToken::Bytes);
  Byte* p = AppendElement(0x05, 21);
  StoreInt32(p, 16);
  p[4] = static_cast<Byte>(rtl::TJsonBinaryType::UUID);
  std::memcpy(p + 5, &AValue, 16);
  EndValue();
}

void TBsonWriter::WriteValue(const rtl::TBytes& AValue, rtl::TJsonBinaryType ABinaryType) {
  if (AValue.empty() && EmptyValueHandling() == rtl::TJsonEmptyValueHandling::Null) {
    InternalWriteBinaryValue(TJsonToken::Bytes);
    return;
  }
  InternalWriteBinaryValue(TJsonToken::Bytes);
  const auto count = static_cast<Integer>(AValue.size());
  // The old binary subtype repeats the count inside the payload, as its readers expect.
  const bool old = ABinaryType == rtl::TJsonBinaryType::BinaryOld;
  // The payload is a 4-byte count and the subtype byte, then a repeated count for the old subtype,
  // then the data.
  Byte* p = AppendElement(0x05, 5 + (old ? 4 : 0) + AValue.size());
  StoreInt32(p, old ? count + 4 : count);
  p[4] = static_cast<Byte>(ABinaryType);
  p += 5;
  if (old) {
    StoreInt32(p, count);
    p += 4;
  }
  if (!AValue.empty()) std::memcpy(p, AValue.data(), AValue.size());
  EndValue();
}

void TBsonWriter::WriteValue(const rtl::TJsonOid& AValue) {
  WriteElement(TJsonToken::Oid, 0x07, AValue.Bytes.data(), 12);
}

// Built in a string first because the payload's length is not known until both parts are in.
void TBsonWriter::WriteValue(const rtl::TJsonRegEx& AValue) {
  std::string payload;
  PutCString(payload, AValue.Expression);
  PutCString(payload, AValue.Options);
  WriteElement(TJsonToken::RegEx, 0x0B, payload.data(), payload.size());
}

void TBsonWriter::WriteValue(const rtl::TJsonDBRef& AValue) {
  std::string payload;
  PutString(payload, AValue.Ref);
  payload.append(reinterpret_cast<const char*>(AValue.Id.Bytes.data()), 12);
  WriteElement(TJsonToken::DBRef, 0x0C, payload.data(), payload.size());
}

void TBsonWriter::WriteValue(const rtl::TJsonCodeWScope& AValue) {
  std::string payload;
  PutCodeWScope(payload, AValue);
  WriteElement(TJsonToken::CodeWScope, 0x0F, payload.data(), payload.size());
}

// Makes the stream hold a complete, readable document while containers are still open. It then
// seeks back, so later writes continue from the same place and overwrite the provisional tail.
void TBsonWriter::Flush() {
  Spill();
  if (FOpen.empty()) return;
  const Int64 resume = FWriter->BaseStream().Position();
  std::string tail;
  // A name still waiting for its value stands as null in the flushed document.
  if (State() == TState::Property) {
    tail.push_back(static_cast<char>(0x0A));
    PutCString(tail, CurrentPosition().PropertyName);
  }
  // Provisional terminators, innermost first; writing on overwrites them.
  tail.append(FOpen.size(), '\0');
  FWriter->Write(tail.data(), static_cast<Int64>(tail.size()));
  const Int64 end = resume + static_cast<Int64>(tail.size());
  // FOpen[0] is the outermost container, and its terminator is the last tail byte, so container i
  // ends i bytes before end. E.g. with two open containers and end at 120, the outer size is 120 −
  // start and the inner one is 119 − start.
  for (std::size_t i = 0; i < FOpen.size(); ++i) {
    const Int64 start = resume - (FSpilled - FOpen[i].Start);
    FWriter->Seek(start, rtl::TSeekOrigin::soBeginning);
    FWriter->Write(static_cast<Integer>(end - static_cast<Int64>(i) - start));
  }
  FWriter->Seek(resume, rtl::TSeekOrigin::soBeginning);
}

// Hands everything buffered to the stream and forgets all open containers.
void TBsonWriter::Close() {
  if (State() != TState::Closed) TJsonWriter::Close();
  Spill();
  FOpen.clear();
}

// Buffered bytes are written out before the base class rewinds.
void TBsonWriter::Rewind() {
  Spill();
  TJsonWriter::Rewind();
  FOpen.clear();
}

// ---------------------------------------------------------------------------------------
// TBsonReader

TBsonReader::TBsonReader(rtl::TStream& AStream, bool AReadAsRootValuesArray)
    : FStream(&AStream),
      FMemoryStream(dynamic_cast<rtl::TCustomMemoryStream*>(&AStream)),
      FReadRootValueAsArray(AReadAsRootValuesArray) {
  // Only these exact classes, not subclasses of them, are read through their Bytes array.
  if (typeid(AStream) == typeid(rtl::TBytesStream) || typeid(AStream) == typeid(rtl::TStringStream))
    FBytesStream = static_cast<rtl::TBytesStream*>(&AStream);
  // Keys read in place are views into the stream's memory, which stays as it is.
  SetNamesStayValid(FMemoryStream != nullptr);
}

// Gives the stream back the reader's position.
TBsonReader::~TBsonReader() { Detach(); }

// The state is set to Error before RaiseError throws.
void TBsonReader::Fail(const std::string& AMessage) {
  SetCurrentState(TState::Error);
  RaiseError(AMessage);
}

void TBsonReader::FailReadPastEnd() { Fail(kReadPastEnd); }

// Takes the stream's buffer, size and position, so reads work on the memory directly. Until
// Detach, FMemoryPos stands in for the stream position.
void TBsonReader::AttachNow() {
  if (FBytesStream) {
    // The same as below: neither class overrides these members.
    const rtl::TBytes& bytes = FBytesStream->Bytes();
    FMemory = bytes.empty() ? nullptr : bytes.data();
    FMemorySize = static_cast<Int64>(bytes.size());
    FMemoryPos = FBytesStream->rtl::TCustomMemoryStream::Seek(0, rtl::TSeekOrigin::soCurrent);
  } else {
    FMemory = static_cast<const Byte*>(FMemoryStream->Memory());
    FMemorySize = FMemoryStream->Size();
    FMemoryPos = FMemoryStream->Position();
  }
  FAttached = true;
}

// Writes FMemoryPos back to the stream; this runs on failure and when a reader is closed, rewound
// or destroyed.
void TBsonReader::Detach() noexcept {
  if (!FAttached) return;
  FAttached = false;
  try {
    if (FBytesStream)
      FBytesStream->rtl::TCustomMemoryStream::Seek(FMemoryPos, rtl::TSeekOrigin::soBeginning);
    else
      FMemoryStream->Seek(FMemoryPos, rtl::TSeekOrigin::soBeginning);
  } catch (...) {
    // A memory stream seeks anywhere; nothing is lost here.
  }
}

// While attached, the stream's own position is stale and FMemoryPos is the current one.
rtl::Int64 TBsonReader::Position() const { return FAttached ? FMemoryPos : FStream->Position(); }

void TBsonReader::FailUnexpectedEnd() { Fail(kUnexpectedEnd); }

// A read that failed hands the stream its position back; a reader error leaves the reader
// failed, a stream that ran out reads as the document's unexpected end.
void TBsonReader::FailOnReaderError() {
  Detach();
  SetCurrentState(TState::Error);
  // Rethrows the exception being handled, so this may only be called inside a catch block.
  throw;
}

void TBsonReader::FailOnStreamEnd() {
  Detach();
  Fail(kUnexpectedEnd);
}

// A short read counts as the document's unexpected end. FStreamTaken counts the bytes taken from
// the stream.
void TBsonReader::GetRawFromStream(void* ABuffer, Int64 ACount) {
  if (FStream->Read(ABuffer, ACount) != ACount) Fail(kUnexpectedEnd);
  FStreamTaken += ACount;
}

// Need is checked first; the bytes are then passed over without being read.
void TBsonReader::SkipRaw(Int64 ACount) {
  Need(ACount);
  if (FMemoryStream) {
    if (ACount > FMemorySize - FMemoryPos) Fail(kUnexpectedEnd);
    FMemoryPos += ACount;
  } else {
    const Int64 target = FStream->Position() + ACount;
    // Seeking may pass the end of the data; the next read notices.
    if (FStream->Seek(ACount, rtl::TSeekOrigin::soCurrent) != target) Fail(kUnexpectedEnd);
    FStreamTaken += ACount;
  }
}

// Reads an int32 length that counts the zero byte, then the text, then the zero byte. For memory
// streams the view points into the stream's buffer; otherwise it points into FText, which the next
// such read overwrites.
std::string_view TBsonReader::ReadStringView() {
  const Integer length = ReadInt32();
  // A length of 0 or less would leave no room for the terminator.
  if (length < 1) Fail("Invalid BSON string length " + std::to_string(length));
  Need(length);
  std::string_view result;
  if (FMemoryStream) {
    // Straight from the stream's memory.
    if (length - 1 > FMemorySize - FMemoryPos) FailUnexpectedEnd();
    result = std::string_view(reinterpret_cast<const char*>(FMemory + FMemoryPos), static_cast<std::size_t>(length - 1));
    FMemoryPos += length - 1;
  } else {
    FText.resize(static_cast<std::size_t>(length - 1));
    ReadRaw(FText.data(), length - 1);
    result = FText;
  }
  if (ReadByte() != 0) Fail("BSON string without its terminating zero byte");
  if (!IsUtf8(result)) Fail(kBadUtf8);
  return result;
}

// Sets FKey. Without memory, the key is copied into FKeyText and FKey views that copy; with
// memory, FKey views the buffer directly.
void TBsonReader::ReadKey() {
  if (!FMemoryStream) {
    FKeyText = ReadCString();  // checked there
    FKey = FKeyText;
    return;
  }
  const Int64 inContainer = Left();
  const Int64 inStream = FMemorySize - FMemoryPos;
  // The key may not run past the container's limit or past the end of the memory.
  const Int64 limit = std::min(inContainer, inStream);
  const Byte* start = FMemory + FMemoryPos;
  // Keys are short: a plain scan beats a library call.
  const Byte* zero = start;
  const Byte* stop = start + std::max<Int64>(limit, 0);
  while (zero < stop && *zero != 0) ++zero;
  // The limit that was hit chooses the message: the container's end or the data's end.
  if (zero == stop) Fail(inContainer <= inStream ? kReadPastEnd : kUnexpectedEnd);
  const auto length = static_cast<Int64>(zero - start);
  FKey = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(length));
  // Moves past the key and its zero byte.
  FMemoryPos += length + 1;
  if (!IsUtf8(FKey)) Fail(kBadUtf8);
}

std::string TBsonReader::ReadCString() {
  if (FMemoryStream) {
    const Int64 inContainer = Left();
    const Int64 inStream = FMemorySize - FMemoryPos;
    const Int64 limit = std::min(inContainer, inStream);
    const Byte* start = FMemory + FMemoryPos;
    // Searches within the same limit as ReadKey; a limit of zero or less finds nothing.
    const void* zero = limit > 0 ? std::memchr(start, 0, static_cast<std::size_t>(limit)) : nullptr;
    if (!zero) Fail(inContainer <= inStream ? kReadPastEnd : kUnexpectedEnd);
    const auto length = static_cast<Int64>(static_cast<const Byte*>(zero) - start);
    std::string result(reinterpret_cast<const char*>(start), static_cast<std::size_t>(length));
    FMemoryPos += length + 1;
    if (!IsUtf8(result)) Fail(kBadUtf8);
    return result;
  }
  // Reads from the stream byte by byte until the zero.
  std::string result;
  for (;;) {
    Byte b = ReadByte();
    if (b == 0) break;
    result.push_back(static_cast<char>(b));
  }
  if (!IsUtf8(result)) Fail(kBadUtf8);
  return result;
}

// Reads a size field and checks that it lies between AMinimum and the bytes left in the current
// container. Left is taken before the field is consumed, so the size counts its own four bytes.
Integer TBsonReader::ReadNestedSize(Integer AMinimum) {
  Need(4);
  const Int64 left = Left();
  Integer size = 0;
  GetRaw(&size, 4);
  if (size < AMinimum) Fail("Invalid BSON size " + std::to_string(size));
  if (size > left) Fail(kReadPastEnd);
  return size;
}

// Limit is the offset of the terminator byte, start + size − 1; e.g. an object at offset 10 of
// size 5 has its terminator at 14. Code with scope has no terminator of its own, so its limit is
// its end, start + size.
void TBsonReader::PushContext(Byte AType) {
  const Int64 start = Offset();
  // 14 is the least that code with scope can take: a 4-byte total, a 5-byte empty string and a
  // 5-byte empty scope.
  const Integer size = ReadNestedSize(AType == 0x0F ? 14 : 5);
  FStack.push_back({AType, start + size - (AType == 0x0F ? 0 : 1)});
}

namespace {
// The reader states in which the next thing in the input is an element or a terminator.
constexpr unsigned kBetweenElements =
    1u << static_cast<unsigned>(rtl::TJsonReader::TState::ObjectStart) |
    1u << static_cast<unsigned>(rtl::TJsonReader::TState::Object) |
    1u << static_cast<unsigned>(rtl::TJsonReader::TState::ArrayStart) |
    1u << static_cast<unsigned>(rtl::TJsonReader::TState::Array) |
    1u << static_cast<unsigned>(rtl::TJsonReader::TState::PostValue);
}  // namespace

// Container limits never lie beyond the memory: the root's size is checked against it and
// every nested size against the container around it. So the bytes up to the current limit
// can be read here without asking the stream.
[[gnu::always_inline]] inline bool TBsonReader::ReadInPlace() {
  // Applies only inside a container, that is, after DoRead has read the root's start.
  if (FStack.empty()) return false;
  TContainerContext& c = FStack.back();
  const Int64 pos = FMemoryPos;
  const Byte* p = FMemory + pos;
  // room is the number of bytes before the innermost container's limit.
  const Int64 room = c.Limit - pos;
  Int64 header = 0;
  Byte type = 0;
  const TState state = CurrentState();
  // A property name has been read, so a value of type FCurrentElementType comes next.
  if (state == TState::Property) {
    type = FCurrentElementType;
  } else if ((1u << static_cast<unsigned>(state)) & kBetweenElements) {
    // At the limit, the byte must be the terminator. Code with scope and any irregular case go
    // through DoRead for its checks and messages.
    if (room <= 0) {
      if (room < 0 || c.Type == 0x0F || p[0] != 0) return false;
      const Byte containerType = c.Type;
      FMemoryPos = pos + 1;
      PopContext();
      SetContainerEndToken(containerType == 0x04 ? TJsonToken::EndArray : TJsonToken::EndObject);
      DetachAtEnd();
      return true;
    }
    // Needs at least a known type byte and room for a key within the container.
    if (room < 2 || !KnownType(p[0])) return false;
    const Byte* key = p + 1;
    const Byte* zero = FindAsciiKeyEnd(key, p + room);
    // A non-ASCII key or a missing terminator is left to the general path, which reads and checks
    // it.
    if (!zero) return false;
    type = p[0];
    FCurrentElementType = type;
    FKey = std::string_view(reinterpret_cast<const char*>(key), static_cast<std::size_t>(zero - key));
    // header covers the type byte, the key and the key's zero byte.
    header = static_cast<Int64>(zero - p) + 1;
    // For an object member, only the name is returned now; the value is read on the next call, in
    // the Property state.
    if (c.Type != 0x04) {
      FMemoryPos = pos + header;
      SetPropertyNameToken(FKey);
      return true;
    }
    // An array element: its value follows at once.
  } else {
    return false;
  }
  // The value; anything out of the ordinary is left to DoRead, which reads it again from the
  // same place.
  const Byte* q = p + header;
  const Int64 valueRoom = room - header;
  switch (type) {
    case 0x01: {
      if (valueRoom < 8) return false;
      double value;
      std::memcpy(&value, q, 8);
      FMemoryPos = pos + header + 8;
      SetScalarValueToken(TJsonToken::Float, value);
      return true;
    }
    case 0x02: {
      if (valueRoom < 4) return false;
      Integer length;
      std::memcpy(&length, q, 4);
      // The string must fit before the limit and end in its zero byte. E.g. length 3 needs a
      // valueRoom of at least 7 (4 + 3).
      if (length < 1 || length > valueRoom - 4 || q[4 + length - 1] != 0) return false;
      // Non-ASCII text goes to ReadStringView, which checks it for UTF-8.
      if (!IsAscii(q + 4, static_cast<std::size_t>(length - 1))) return false;
      FMemoryPos = pos + header + 4 + length;
      SetStringValueToken(TJsonToken::String,
                          std::string_view(reinterpret_cast<const char*>(q + 4), static_cast<std::size_t>(length - 1)));
      return true;
    }
    case 0x03:
    case 0x04: {
      if (valueRoom < 4) return false;
      Integer size;
      std::memcpy(&size, q, 4);
      // 5 is the smallest container: a size field and a terminator. The pushed limit is the
      // terminator's offset, as in PushContext.
      if (size < 5 || size > valueRoom) return false;
      FMemoryPos = pos + header + 4;
      FStack.push_back({type, pos + header + size - 1});
      SetContainerStartToken(type == 0x04 ? TJsonToken::StartArray : TJsonToken::StartObject);
      return true;
    }
    case 0x08:
      if (valueRoom < 1) return false;
      FMemoryPos = pos + header + 1;
      SetScalarValueToken(TJsonToken::Boolean, q[0] != 0);
      return true;
    case 0x0A:
      FMemoryPos = pos + header;
      SetEmptyValueToken(TJsonToken::Null);
      return true;
    case 0x10: {
      if (valueRoom < 4) return false;
      Integer value;
      std::memcpy(&value, q, 4);
      FMemoryPos = pos + header + 4;
      // An int32 is widened into the same Integer token that int64 values use.
      SetScalarValueToken(TJsonToken::Integer, Int64{value});
      return true;
    }
    case 0x12: {
      if (valueRoom < 8) return false;
      Int64 value;
      std::memcpy(&value, q, 8);
      FMemoryPos = pos + header + 8;
      SetScalarValueToken(TJsonToken::Integer, value);
      return true;
    }
    default:
      return false;
  }
}

// A memory stream is attached for the call. The in-place path is tried first, and DoRead handles
// everything else.
bool TBsonReader::Read() {
  try {
    if (FMemoryStream) {
      Attach();
      if (ReadInPlace()) return true;
      const bool read = DoRead();
      DetachAtEnd();
      return read;
    }
    return DoRead();
  } catch (rtl::EJsonReaderException&) {
    FailOnReaderError();
  } catch (rtl::EStreamError&) {
    FailOnStreamEnd();
  }
}

bool TBsonReader::DoRead() {
  switch (CurrentState()) {
    case TState::Start: {
      // The root is read as an object, or as an array when the reader was created for root arrays.
      const Byte type = FReadRootValueAsArray ? 0x04 : 0x03;
      Integer size = 0;
      GetRaw(&size, 4);
      if (size < 5) Fail("Invalid BSON size " + std::to_string(size));
      // The root's size is checked against the available data, which keeps every later limit
      // inside the memory, as ReadInPlace relies on.
      const Int64 available = FMemoryStream ? FMemorySize - FMemoryPos : FStream->Size() - FStream->Position();
      if (size - 4 > available) Fail(kUnexpectedEnd);
      // Offset() − 4 is where the size field began, so the limit is that offset + size − 1, the
      // root's terminator.
      FStack.push_back({type, Offset() - 4 + size - 1});
      SetContainerStartToken(type == 0x04 ? TJsonToken::StartArray : TJsonToken::StartObject);
      return true;
    }
    case TState::Property:
      ReadValue(FCurrentElementType);
      return true;
    case TState::ObjectStart:
    case TState::ArrayStart:
    case TState::Object:
    case TState::Array:
    case TState::PostValue:
      if (FStack.empty()) return false;
      // An element header was read. Array elements carry their value at once, while object members
      // yield a PropertyName token first.
      if (ReadElementHeader()) {
        if (FStack.back().Type == 0x04)
          ReadValue(FCurrentElementType);
        else
          SetPropertyNameToken(FKey);
      } else {
        // At the limit, the next byte is the container's terminator.
        ReadTerminator();
      }
      return true;
    default:
      return false;
  }
}

bool TBsonReader::ReadElementHeader() {
  // At or past the limit there is no further element, only the terminator.
  if (Offset() >= FStack.back().Limit) return false;
  const Byte type = ReadByte();
  // Checked before the key is read, so an unknown type is reported where it stands.
  if (!KnownType(type)) Fail(rtl::Format("Unknown BSON element type 0x%.2x", {static_cast<Integer>(type)}));
  FCurrentElementType = type;
  ReadKey();
  return true;
}

void TBsonReader::ReadTerminator() {
  // Any offset other than exactly the limit means the last element ran over the container's end.
  if (Offset() != FStack.back().Limit) Fail(kReadPastEnd);
  Byte b = 0;
  GetRaw(&b, 1);
  if (b != 0) Fail(kBadTerminator);
  const Byte type = FStack.back().Type;
  PopContext();
  SetContainerEndToken(type == 0x04 ? TJsonToken::EndArray : TJsonToken::EndObject);
}

void TBsonReader::ReadValue(Byte AType) {
  switch (AType) {
    case 0x03:
      PushContext(0x03);
      SetContainerStartToken(TJsonToken::StartObject);
      return;
    case 0x04:
      PushContext(0x04);
      SetContainerStartToken(TJsonToken::StartArray);
      return;
    case 0x0F:
      ReadCodeWScope();
      return;
    // The common scalars go straight into the token.
    case 0x01:
      SetScalarValueToken(TJsonToken::Float, ReadDouble());
      return;
    case 0x02:
      SetStringValueToken(TJsonToken::String, ReadStringView());
      return;
    case 0x08:
      SetScalarValueToken(TJsonToken::Boolean, ReadByte() != 0);
      return;
    case 0x0A:
      SetEmptyValueToken(TJsonToken::Null);
      return;
    case 0x10:
      SetScalarValueToken(TJsonToken::Integer, Int64{ReadInt32()});
      return;
    case 0x12:
      SetScalarValueToken(TJsonToken::Integer, ReadInt64());
      return;
    // The rarer types go through ReadScalar into a general token value.
    default: {
      TJsonToken token = TJsonToken::None;
      rtl::TJsonTokenValue value;
      if (!ReadScalar(AType, token, value))
        Fail(rtl::Format("Unknown BSON element type 0x%.2x", {static_cast<Integer>(AType)}));
      SetToken(token, std::move(value));
      return;
    }
  }
}

bool TBsonReader::ReadScalar(Byte AType, TJsonToken& AToken, rtl::TJsonTokenValue& AValue) {
  switch (AType) {
    case 0x01:
      AToken = TJsonToken::Float;
      AValue = ReadDouble();
      return true;
    case 0x02:
    // Types 0x0D and 0x0E carry a string payload and are returned as strings.
    case 0x0D:
    case 0x0E:
      AToken = TJsonToken::String;
      AValue = ReadString();
      return true;
    case 0x05: {
      Integer count = ReadInt32();
      if (count < 0) Fail("Invalid BSON binary length " + std::to_string(count));
      // Needs the count's bytes plus the subtype byte.
      Need(Int64{count} + 1);
      const Byte subtype = ReadByte();
      if (subtype == 0x02) {
        // The old binary subtype repeats the length inside the payload.
        if (count < 4) Fail("Invalid BSON binary length " + std::to_string(count));
        const Integer inner = ReadInt32();
        if (inner != count - 4) Fail("Invalid BSON binary length " + std::to_string(inner));
        // Only the inner length's worth of bytes is data.
        count = inner;
      }
      rtl::TJsonBinary binary;
      binary.SubType = static_cast<rtl::TJsonBinaryType>(subtype);
      binary.Bytes.resize(static_cast<std::size_t>(count));
      ReadRaw(binary.Bytes.data(), count);
      AToken = TJsonToken::Bytes;
      AValue = std::move(binary);
      return true;
    }
    case 0x06:
      AToken = TJsonToken::Undefined;
      AValue = rtl::TJsonTokenValue();
      return true;
    case 0x07: {
      rtl::TJsonOid oid;
      ReadRaw(oid.Bytes.data(), 12);
      AToken = TJsonToken::Oid;
      AValue = oid;
      return true;
    }
    case 0x08:
      AToken = TJsonToken::Boolean;
      AValue = ReadByte() != 0;
      return true;
    case 0x09: {
      const Int64 milliseconds = ReadInt64();
      // A date-time holds the years 1 to 9999 only.
      Int64 days = milliseconds / 1000 / 86400;
      if (milliseconds < 0) --days;
      if (days < kFirstUnixDay || days > kLastUnixDay)
        Fail("BSON date out of range: " + std::to_string(milliseconds) + " ms");
      AToken = TJsonToken::Date;
      // Converted from whole seconds, so the milliseconds are dropped.
      AValue = rtl::UnixToDateTime(milliseconds / 1000);
      return true;
    }
    case 0x0A:
      AToken = TJsonToken::Null;
      AValue = rtl::TJsonTokenValue();
      return true;
    case 0x0B: {
      rtl::TJsonRegEx regex;
      regex.Expression = ReadCString();
      regex.Options = ReadCString();
      AToken = TJsonToken::RegEx;
      AValue = std::move(regex);
      return true;
    }
    case 0x0C: {
      rtl::TJsonDBRef ref;
      ref.Ref = ReadString();
      ReadRaw(ref.Id.Bytes.data(), 12);
      AToken = TJsonToken::DBRef;
      AValue = std::move(ref);
      return true;
    }
    case 0x10:
      AToken = TJsonToken::Integer;
      AValue = ReadInt32();
      return true;
    // Types 0x11 and 0x12 are both returned as a 64-bit integer.
    case 0x11:
    case 0x12:
      AToken = TJsonToken::Integer;
      AValue = ReadInt64();
      return true;
    case 0x7F:
      AToken = TJsonToken::MaxKey;
      AValue = rtl::TJsonTokenValue();
      return true;
    case 0xFF:
      AToken = TJsonToken::MinKey;
      AValue = rtl::TJsonTokenValue();
      return true;
    default:
      return false;
  }
}

// Reads the whole code-with-scope element into one token. The outer context bounds the element,
// and the inner one bounds the scope document, whose members must be scalars.
void TBsonReader::ReadCodeWScope() {
  // The scope's keys are read where the element's own name may still lie.
  (void)CurrentPosition();
  PushContext(0x0F);
  rtl::TJsonCodeWScope code;
  code.Code = ReadString();
  PushContext(0x03);
  while (ReadElementHeader()) {
    const Byte type = FCurrentElementType;
    TJsonToken token = TJsonToken::None;
    rtl::TJsonTokenValue value;
    // Nested objects, arrays or code with scope inside a scope are refused.
    if (type == 0x03 || type == 0x04 || type == 0x0F) {
      token = type == 0x03 ? TJsonToken::StartObject : type == 0x04 ? TJsonToken::StartArray : TJsonToken::CodeWScope;
      Fail(std::string(kCodeScopeToken) + rtl::TJsonTokenName(token));
    }
    // ReadScalar covers every type KnownType accepts except the three refused above, so its result
    // is not checked here.
    ReadScalar(type, token, value);
    // The key is copied because the next key read replaces FKey.
    code.Scope.emplace_back(std::string(FKey), std::move(value));
  }
  // The scope's terminator, then the element must end exactly there.
  {
    if (Offset() != FStack.back().Limit) Fail(kReadPastEnd);
    Byte b = 0;
    GetRaw(&b, 1);
    if (b != 0) Fail(kBadTerminator);
    PopContext();
  }
  // The scope must end exactly where the element's size says the element ends.
  if (Offset() != FStack.back().Limit) Fail(kReadPastEnd);
  PopContext();
  SetToken(TJsonToken::CodeWScope, std::move(code));
}

// Skips the value after a property name, or a whole container after its start token, without
// producing tokens for its contents.
void TBsonReader::Skip() {
  Attach();
  try {
    if (TokenType() == TJsonToken::PropertyName) {
      switch (FCurrentElementType) {
        case 0x02:
        case 0x0D:
        case 0x0E: {
          const Integer length = ReadInt32();
          if (length < 1) Fail("Invalid BSON string length " + std::to_string(length));
          // The length counts the zero byte, so skipping it passes both the text and the
          // terminator.
          SkipRaw(length);
          SetToken(TJsonToken::String);
          break;
        }
        case 0x05: {
          const Integer count = ReadInt32();
          if (count < 0) Fail("Invalid BSON binary length " + std::to_string(count));
          // Skips the count's bytes plus the subtype byte.
          SkipRaw(Int64{count} + 1);
          SetToken(TJsonToken::Bytes);
          break;
        }
        case 0x0F: {
          const Integer size = ReadNestedSize(14);
          // The size counts its own four bytes, which have already been read.
          SkipRaw(size - 4);
          SetToken(TJsonToken::CodeWScope);
          break;
        }
        default:
          // Other types are read normally; a container start read here is skipped by the step
          // below.
          DoRead();
          break;
      }
    }
    if (TokenType() == TJsonToken::StartObject || TokenType() == TJsonToken::StartArray) {
      // Left() bytes reach the container's limit, and DoRead then reads the terminator and ends
      // the container.
      SkipRaw(Left());
      DoRead();
    }
    DetachAtEnd();
  } catch (rtl::EJsonReaderException&) {
    FailOnReaderError();
  } catch (rtl::EStreamError&) {
    FailOnStreamEnd();
  }
}

// The stream gets its position back before the base class closes.
void TBsonReader::Close() {
  Detach();
  TJsonReader::Close();
  FStack.clear();
}

void TBsonReader::Rewind() {
  Detach();
  TJsonReader::Rewind();
  FStack.clear();
}

}  // namespace Norvale
