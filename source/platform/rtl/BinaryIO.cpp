/*
 * Serializes typed values to a TStream and reads them back, with the byte order fixed to
 * little-endian whatever the host. Each writer overload funnels into Put, and each reader call
 * funnels into GetUpTo or Get, so a closed, owning object raises EInvalidOperation at a single
 * point. The encoding is picked at construction and FUtf8 caches whether it is UTF-8. With UTF-8,
 * strings and chars pass through as bytes after a validity check; any other encoding goes through
 * TEncoding. Close frees the stream only when the object owns it, and the destructor calls Close.
 */
#include "rtl/BinaryIO.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rtl {

NV_IMPLEMENT_CLASS(TBinaryWriter, "System.Classes")
NV_IMPLEMENT_CLASS(TBinaryReader, "System.Classes")

namespace {

// kReadError is raised when fewer bytes arrive than a value needs; kClosed is raised by BaseStream
// and Stream once Close has freed an owned stream.
constexpr const char* kReadError = "Stream read error";
constexpr const char* kClosed = "Cannot access a closed stream";
// Long strings and byte counts taken from a file are read in pieces of this size, so a
// damaged length cannot make us allocate far more than the stream holds.
constexpr std::size_t kReadPiece = 1 << 20;

// Copies the value's bytes and reverses them only on big-endian hosts, so Word 0x1234 is written
// as 34 12 on every host.
template <class T>
void ToLittleEndian(Byte* ADest, T AValue) {
  std::memcpy(ADest, &AValue, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(ADest, ADest + sizeof(T));
}

// On big-endian hosts this reverses ASource in place before copying, so the buffer is altered;
// GetValue passes a local scratch buffer for that reason.
template <class T>
T FromLittleEndian(Byte* ASource) {
  if constexpr (std::endian::native == std::endian::big) std::reverse(ASource, ASource + sizeof(T));
  T value;
  std::memcpy(&value, ASource, sizeof(T));
  return value;
}

// The sum is taken in size_t, so AIndex 2'000'000'000 plus ACount 2'000'000'000 cannot wrap below
// ASize. A range ending exactly at the end passes: size 4, index 4, count 0.
void CheckRange(std::size_t ASize, Integer AIndex, Integer ACount) {
  if (AIndex < 0 || ACount < 0 || static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(ACount) > ASize)
    throw EArgumentOutOfRangeException("Argument out of range");
}

TEncoding* OrUtf8(TEncoding* AEncoding) { return AEncoding ? AEncoding : TEncoding::UTF8(); }

// A character outside ASCII has no single-char form in our UTF-8 strings.
char SingleChar(const std::string& AUtf8) {
  // An empty decode or a multi-byte one raises. With UTF-8 results this means any character
  // outside ASCII is refused.
  if (AUtf8.size() != 1) RaiseNoMapping();
  return AUtf8[0];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TBinaryWriter

TBinaryWriter::TBinaryWriter(TStream& AStream, TEncoding* AEncoding, bool AOwnsStream)
    : FStream(&AStream),
      FEncoding(OrUtf8(AEncoding)),
      FOwnsStream(AOwnsStream),
      FUtf8(FEncoding->CodePage() == CP_UTF8) {}

// Frees the stream only when the writer owns it; a borrowed stream stays with its owner.
TBinaryWriter::~TBinaryWriter() { Close(); }

void TBinaryWriter::Close() {
  // FStream is cleared before Free. A second Close, such as the destructor's after an explicit
  // Close, then does nothing, and BaseStream raises from then on. Without ownership Close leaves
  // the stream attached.
  if (FOwnsStream && FStream) {
    TStream* stream = FStream;
    FStream = nullptr;
    stream->Free();
  }
}

TStream& TBinaryWriter::BaseStream() {
  if (!FStream) throw EInvalidOperation(kClosed);
  return *FStream;
}

// Every write passes through BaseStream here, so writing after an owning Close raises
// EInvalidOperation before any byte goes out.
void TBinaryWriter::Put(const void* AData, std::size_t ACount) {
  BaseStream().WriteBuffer(AData, static_cast<Int64>(ACount));
}

void TBinaryWriter::Write(bool AValue) {
  // true is written as 1 and false as 0; ReadBoolean treats any nonzero byte as true.
  Byte b = AValue ? 1 : 0;
  Put(&b, 1);
}
void TBinaryWriter::Write(Byte AValue) { Put(&AValue, 1); }
void TBinaryWriter::Write(ShortInt AValue) { Put(&AValue, 1); }

#define NV_WRITE_LE(Type)                     \
  void TBinaryWriter::Write(Type AValue) {    \
    Byte buffer[sizeof(Type)];                \
    ToLittleEndian(buffer, AValue);           \
    Put(buffer, sizeof(Type));                \
  }
NV_WRITE_LE(SmallInt)
NV_WRITE_LE(Word)
NV_WRITE_LE(Integer)
NV_WRITE_LE(Cardinal)
NV_WRITE_LE(Int64)
NV_WRITE_LE(UInt64)
NV_WRITE_LE(Single)
NV_WRITE_LE(Double)
#undef NV_WRITE_LE

void TBinaryWriter::Write(char AValue) {
  // The UTF-8 path writes the byte unchecked. Other encodings may produce more than one byte for
  // it, such as two for UTF-16.
  if (FUtf8) {
    Put(&AValue, 1);
  } else {
    TBytes bytes = FEncoding->GetBytes(std::string(1, AValue));
    Put(bytes.data(), bytes.size());
  }
}

void TBinaryWriter::Write(std::string_view AValue) {
  if (FUtf8) {
    // Our strings are UTF-8 already: check, then write them as they are.
    if (!IsValidUtf8(AValue)) RaiseNoMapping();
    // The prefix is a 32-bit Integer, so a longer string is refused before anything is written.
    if (AValue.size() > static_cast<std::size_t>(INT32_MAX)) throw EArgumentOutOfRangeException("Argument out of range");
    // The prefix counts bytes, not characters: "hé" is 3 UTF-8 bytes, so 03 is written and then
    // the 3 bytes.
    Write7BitEncodedInt(static_cast<Integer>(AValue.size()));
    Put(AValue.data(), AValue.size());
  } else {
    // The prefix counts encoded bytes: "ab" in UTF-16 is written as 04 followed by 4 bytes.
    TBytes bytes = FEncoding->GetBytes(std::string(AValue));
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw EArgumentOutOfRangeException("Argument out of range");
    Write7BitEncodedInt(static_cast<Integer>(bytes.size()));
    Put(bytes.data(), bytes.size());
  }
}

void TBinaryWriter::Write(const TBytes& ABytes) { Put(ABytes.data(), ABytes.size()); }

void TBinaryWriter::Write(const TBytes& ABytes, Integer AIndex, Integer ACount) {
  CheckRange(ABytes.size(), AIndex, ACount);
  Put(ABytes.data() + AIndex, static_cast<std::size_t>(ACount));
}

void TBinaryWriter::Write(const void* ABuffer, Int64 ACount) {
  if (ACount < 0) throw EArgumentOutOfRangeException("Argument out of range");
  Put(ABuffer, static_cast<std::size_t>(ACount));
}

// Low 7 bits come first, and the high bit of each byte marks that another follows. 300 (0x12C)
// becomes AC 02. A negative value is taken as unsigned, so -1 becomes FF FF FF FF 0F, which is why
// the buffer holds five bytes.
void TBinaryWriter::Write7BitEncodedInt(Integer AValue) {
  Byte buffer[5];
  std::size_t n = 0;
  auto u = static_cast<Cardinal>(AValue);
  while (u >= 0x80) {
    buffer[n++] = static_cast<Byte>(u | 0x80);
    u >>= 7;
  }
  buffer[n++] = static_cast<Byte>(u);
  Put(buffer, n);
}

Int64 TBinaryWriter::Seek(Int64 AOffset, TSeekOrigin AOrigin) { return BaseStream().Seek(AOffset, AOrigin); }

// ---------------------------------------------------------------------------------------
// TBinaryReader

TBinaryReader::TBinaryReader(TStream& AStream, TEncoding* AEncoding, bool AOwnsStream)
    : FStream(&AStream),
      FEncoding(OrUtf8(AEncoding)),
      FOwnsStream(AOwnsStream),
      FUtf8(FEncoding->CodePage() == CP_UTF8) {}

TBinaryReader::~TBinaryReader() { Close(); }

void TBinaryReader::Close() {
  if (FOwnsStream && FStream) {
    TStream* stream = FStream;
    FStream = nullptr;
    stream->Free();
  }
}

// Same check as Stream: raises once an owning Close has freed the stream.
TStream& TBinaryReader::BaseStream() { return Stream(); }

TStream& TBinaryReader::Stream() {
  if (!FStream) throw EInvalidOperation(kClosed);
  return *FStream;
}

// Returns how many bytes were gathered. The count is below ACount only when the stream returned
// zero or a negative count; Get turns that shortfall into EStreamError.
std::size_t TBinaryReader::GetUpTo(void* AData, std::size_t ACount) {
  TStream& stream = Stream();
  auto* p = static_cast<Byte*>(AData);
  std::size_t done = 0;
  // Streams may hand out less than asked before their end (inflating ones do at block
  // boundaries): only a read of nothing means the end.
  while (done < ACount) {
    Int64 n = stream.Read(p + done, static_cast<Int64>(ACount - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void TBinaryReader::Get(void* AData, std::size_t ACount) {
  if (GetUpTo(AData, ACount) != ACount) throw EStreamError(kReadError);
}

template <class T>
T TBinaryReader::GetValue() {
  Byte buffer[sizeof(T)];
  Get(buffer, sizeof(T));
  return FromLittleEndian<T>(buffer);
}

bool TBinaryReader::ReadBoolean() { return GetValue<Byte>() != 0; }
Byte TBinaryReader::ReadByte() { return GetValue<Byte>(); }
ShortInt TBinaryReader::ReadShortInt() { return GetValue<ShortInt>(); }
SmallInt TBinaryReader::ReadSmallInt() { return GetValue<SmallInt>(); }
Word TBinaryReader::ReadWord() { return GetValue<Word>(); }
Integer TBinaryReader::ReadInteger() { return GetValue<Integer>(); }
Cardinal TBinaryReader::ReadCardinal() { return GetValue<Cardinal>(); }
Int64 TBinaryReader::ReadInt64() { return GetValue<Int64>(); }
UInt64 TBinaryReader::ReadUInt64() { return GetValue<UInt64>(); }
Single TBinaryReader::ReadSingle() { return GetValue<Single>(); }
Double TBinaryReader::ReadDouble() { return GetValue<Double>(); }

std::size_t TBinaryReader::GetChar(char& AChar) {
  // With UTF-8 a char is one raw byte with no validation, so a lead byte of a multi-byte character
  // comes back unchanged.
  if (FUtf8) return GetUpTo(&AChar, 1);
  // One code unit of a fixed-width encoding (UTF-16: 2 bytes, code pages: 1).
  std::size_t width = FEncoding->CodeUnitSize() == 2 ? 2 : 1;
  Byte buffer[2];
  std::size_t got = GetUpTo(buffer, width);
  // Zero bytes means the end, which Read reports as -1. Half a UTF-16 code unit is a damaged
  // stream and raises.
  if (got == 0) return 0;
  if (got != width) throw EStreamError(kReadError);
  AChar = SingleChar(FEncoding->GetString(buffer, width));
  return width;
}

char TBinaryReader::ReadChar() {
  char c = 0;
  // Unlike Read, this raises at the end instead of returning a marker.
  if (GetChar(c) == 0) throw EStreamError(kReadError);
  return c;
}

int TBinaryReader::Read() {
  char c = 0;
  // The cast to unsigned char keeps byte 0xE9 as 233, apart from the end marker -1.
  return GetChar(c) == 0 ? -1 : static_cast<unsigned char>(c);
}

int TBinaryReader::PeekChar() {
  char c = 0;
  std::size_t width = GetChar(c);
  if (width == 0) return -1;
  // Steps back by the bytes GetChar consumed (1 or 2), so the stream must support seeking
  // backwards.
  Stream().Seek(-static_cast<Int64>(width), TSeekOrigin::soCurrent);
  return static_cast<unsigned char>(c);
}

Integer TBinaryReader::Read7BitEncodedInt() {
  Cardinal result = 0;
  // Trace of AC 02: at shift 0, 0x2C is taken and the continuation bit is set; at shift 7, 2<<7
  // adds 256, giving 300.
  for (int shift = 0; shift < 35; shift += 7) {
    Byte b = ReadByte();
    // The fifth byte may only carry the top four bits of a 32-bit value.
    if (shift == 28 && b > 0x0F) break;
    result |= static_cast<Cardinal>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return static_cast<Integer>(result);
  }
  // Reached when a fifth byte carries more than four bits or still has its continuation bit set.
  throw EStreamError("Invalid 7-bit encoded integer");
}

std::string TBinaryReader::ReadString() {
  Integer length = Read7BitEncodedInt();
  // A prefix such as FF FF FF FF 0F decodes to -1 and is refused here.
  if (length < 0) throw EStreamError("Invalid string length " + std::to_string(length));
  auto count = static_cast<std::size_t>(length);
  std::string bytes;
  // Short strings are allocated at once. Longer ones grow one piece at a time, so a damaged prefix
  // of 2'000'000'000 over a small stream fails at the first short piece after allocating at most 1
  // MiB.
  if (count <= kReadPiece) {
    bytes.resize(count);
    Get(bytes.data(), count);
  } else {
    while (bytes.size() < count) {
      std::size_t done = bytes.size();
      std::size_t piece = std::min(kReadPiece, count - done);
      bytes.resize(done + piece);
      Get(bytes.data() + done, piece);
    }
  }
  if (FUtf8) {
    if (!IsValidUtf8(bytes)) RaiseNoMapping();
    return bytes;
  }
  return FEncoding->GetString(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
}

// Stops at the end and trims the result: asking for 10 bytes with 4 left gives 4 bytes.
TBytes TBinaryReader::ReadBytes(Integer ACount) {
  if (ACount < 0) throw EArgumentOutOfRangeException("Argument out of range");
  auto count = static_cast<std::size_t>(ACount);
  TBytes result;
  while (result.size() < count) {
    std::size_t done = result.size();
    std::size_t piece = std::min(kReadPiece, count - done);
    result.resize(done + piece);
    std::size_t got = GetUpTo(result.data() + done, piece);
    if (got < piece) {
      result.resize(done + got);
      break;
    }
  }
  return result;
}

Integer TBinaryReader::Read(TBytes& ABuffer, Integer AIndex, Integer ACount) {
  // The range is checked against the buffer before reading, so a bad AIndex or ACount consumes
  // nothing.
  CheckRange(ABuffer.size(), AIndex, ACount);
  return static_cast<Integer>(GetUpTo(ABuffer.data() + AIndex, static_cast<std::size_t>(ACount)));
}

}  // namespace rtl
