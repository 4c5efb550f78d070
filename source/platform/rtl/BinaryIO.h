// Little-endian binary readers and writers over a TStream.
//
// Every value has its own explicitly typed overload, so the width written is the width of
// the argument's type: Write(1) writes an Integer (4 bytes), Write(Byte{1}) one byte,
// Write(true) one byte, Write('a') one character. Strings are written as the 7-bit
// encoded (LEB128) count of their encoded bytes followed by those bytes.
//
// Nothing is buffered: the stream's position is always the reader's or writer's, so
// callers may seek the base stream between values.
//
// Characters: with UTF-8 (the default) a char is one byte. With another encoding a char
// is one character of that encoding and must be ASCII (else EEncodingError).
#pragma once

#include <string>
#include <string_view>

#include "rtl/Encoding.h"
#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace rtl {

class TBinaryWriter : public TObject {
  NV_CLASS(TBinaryWriter, TObject)
 public:
  // AEncoding nullptr means UTF-8; it is not owned. With AOwnsStream the writer frees
  // AStream (which must then have been made with new / Create<T>) in Close.
  explicit TBinaryWriter(TStream& AStream, TEncoding* AEncoding = nullptr, bool AOwnsStream = false);
  TBinaryWriter(const TBinaryWriter&) = delete;
  TBinaryWriter& operator=(const TBinaryWriter&) = delete;
  ~TBinaryWriter() override;

  void Write(bool AValue);
  void Write(Byte AValue);
  void Write(ShortInt AValue);
  void Write(SmallInt AValue);
  void Write(Word AValue);
  void Write(Integer AValue);
  void Write(Cardinal AValue);
  void Write(Int64 AValue);
  void Write(UInt64 AValue);
  void Write(Single AValue);
  void Write(Double AValue);
  void Write(char AValue);
  // Strings with their length prefix. The const char* overload keeps a literal from
  // turning into a bool.
  void Write(std::string_view AValue);
  void Write(const std::string& AValue) { Write(std::string_view(AValue)); }
  void Write(const char* AValue) { Write(std::string_view(AValue)); }
  // Raw bytes, no prefix. A range outside ABytes raises EArgumentOutOfRangeException.
  void Write(const TBytes& ABytes);
  void Write(const TBytes& ABytes, Integer AIndex, Integer ACount);
  void Write(const void* ABuffer, Int64 ACount);

  // LEB128 of the value taken as unsigned 32 bits: 1 to 5 bytes.
  void Write7BitEncodedInt(Integer AValue);

  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin);
  void Flush() {}  // nothing is held back
  // Frees the stream when the writer owns it; the writer cannot be used after that.
  void Close();
  // Raises EInvalidOperation once the writer has closed (and freed) its stream.
  TStream& BaseStream();
  TEncoding& Encoding() const { return *FEncoding; }

 private:
  void Put(const void* AData, std::size_t ACount);

  TStream* FStream = nullptr;
  TEncoding* FEncoding = nullptr;
  bool FOwnsStream = false;
  bool FUtf8 = true;
};

class TBinaryReader : public TObject {
  NV_CLASS(TBinaryReader, TObject)
 public:
  // Same ownership rules as TBinaryWriter.
  explicit TBinaryReader(TStream& AStream, TEncoding* AEncoding = nullptr, bool AOwnsStream = false);
  TBinaryReader(const TBinaryReader&) = delete;
  TBinaryReader& operator=(const TBinaryReader&) = delete;
  ~TBinaryReader() override;

  // Reading past the end raises EStreamError "Stream read error".
  bool ReadBoolean();
  Byte ReadByte();
  ShortInt ReadShortInt();
  SmallInt ReadSmallInt();
  Word ReadWord();
  Integer ReadInteger();
  Cardinal ReadCardinal();
  Int64 ReadInt64();
  UInt64 ReadUInt64();
  Single ReadSingle();
  Double ReadDouble();
  char ReadChar();
  // The length-prefixed string. A damaged prefix raises EStreamError, bytes that are not
  // valid in the encoding raise EEncodingError.
  std::string ReadString();
  Integer Read7BitEncodedInt();

  // The same values under their width names.
  ShortInt ReadSByte() { return ReadShortInt(); }
  SmallInt ReadInt16() { return ReadSmallInt(); }
  Word ReadUInt16() { return ReadWord(); }
  Integer ReadInt32() { return ReadInteger(); }
  Cardinal ReadUInt32() { return ReadCardinal(); }

  // Up to ACount bytes: fewer at the end of the stream, never an error there.
  TBytes ReadBytes(Integer ACount);
  // Up to ACount bytes into ABuffer from AIndex; returns the count read.
  Integer Read(TBytes& ABuffer, Integer AIndex, Integer ACount);
  // The next character (as an unsigned byte value), or -1 at the end. PeekChar does not
  // consume it.
  int Read();
  int PeekChar();

  void Close();
  TStream& BaseStream();
  TEncoding& Encoding() const { return *FEncoding; }

 private:
  void Get(void* AData, std::size_t ACount);
  std::size_t GetUpTo(void* AData, std::size_t ACount);
  template <class T>
  T GetValue();
  // Reads one character; returns the bytes it took (0 at the end).
  std::size_t GetChar(char& AChar);
  TStream& Stream();

  TStream* FStream = nullptr;
  TEncoding* FEncoding = nullptr;
  bool FOwnsStream = false;
  bool FUtf8 = true;
};

}  // namespace rtl
