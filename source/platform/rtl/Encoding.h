// Text encodings. Inside the engine text is UTF-8; an encoding turns it into the bytes of
// a file (GetBytes) and back (GetString). Malformed input raises EEncodingError rather than
// being patched up, so damaged text is never silently changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

// Code pages of the encodings the engine knows.
inline constexpr Cardinal CP_UTF8 = 65001;
inline constexpr Cardinal CP_UTF16LE = 1200;
inline constexpr Cardinal CP_UTF16BE = 1201;
inline constexpr Cardinal CP_ASCII = 20127;
inline constexpr Cardinal CP_WIN1252 = 1252;

class TEncoding : public TObject {
  NV_CLASS(TEncoding, TObject)
 public:
  virtual TBytes GetBytes(const std::string& AUtf8) const = 0;
  // Decodes ACount bytes from AIndex (to the end when ACount is -1) into UTF-8. A range
  // outside ABytes raises EArgumentOutOfRangeException.
  std::string GetString(const TBytes& ABytes, Integer AIndex = 0, Integer ACount = -1) const;
  std::string GetString(const Byte* AData, std::size_t ACount) const { return Decode(AData, ACount); }
  virtual TBytes GetPreamble() const { return {}; }
  virtual std::string EncodingName() const = 0;
  virtual Cardinal CodePage() const = 0;
  // Bytes per character when every character has the same width (1 or 2), else 0.
  virtual int CodeUnitSize() const = 0;
  Integer GetByteCount(const std::string& AUtf8) const { return static_cast<Integer>(GetBytes(AUtf8).size()); }

  // The length of the leading part of AData that holds only whole characters: a reader
  // decoding block by block carries the rest over to the next block.
  virtual std::size_t CompleteLength(const Byte* AData, std::size_t ACount) const = 0;

  // Shared instances, never freed by callers.
  static TEncoding* UTF8();
  static TEncoding* Unicode();           // UTF-16 little endian
  static TEncoding* BigEndianUnicode();  // UTF-16 big endian
  static TEncoding* ASCII();             // 7 bits; anything else becomes "?"
  static TEncoding* ANSI();              // Windows-1252
  static TEncoding* Default();           // UTF8
  static bool IsStandardEncoding(const TEncoding* AEncoding);

  // Finds the encoding of ABuffer from its byte order mark and returns the mark's length.
  // With AEncoding nullptr on entry: a UTF-8 (EF BB BF), UTF-16 LE (FF FE) or UTF-16 BE
  // (FE FF) mark sets AEncoding; without one AEncoding becomes ADefault and 0 is returned.
  // With AEncoding already set: returns the length of its preamble when ABuffer starts
  // with it, else 0 (AEncoding is kept).
  static Integer GetBufferEncoding(const TBytes& ABuffer, TEncoding*& AEncoding, TEncoding* ADefault = nullptr);
  static Integer GetBufferEncoding(const Byte* AData, std::size_t ACount, TEncoding*& AEncoding,
                                   TEncoding* ADefault = nullptr);

  static TBytes Convert(const TEncoding* ASource, const TEncoding* ADestination, const TBytes& ABytes);
  static TBytes Convert(const TEncoding* ASource, const TEncoding* ADestination, const TBytes& ABytes,
                        Integer AStartIndex, Integer ACount);

 protected:
  virtual std::string Decode(const Byte* AData, std::size_t ACount) const = 0;
};

class TUTF8Encoding : public TEncoding {
  NV_CLASS(TUTF8Encoding, TEncoding)
 public:
  TBytes GetBytes(const std::string& AUtf8) const override;
  TBytes GetPreamble() const override { return {0xEF, 0xBB, 0xBF}; }
  std::string EncodingName() const override { return "Unicode (UTF-8)"; }
  Cardinal CodePage() const override { return CP_UTF8; }
  int CodeUnitSize() const override { return 0; }
  std::size_t CompleteLength(const Byte* AData, std::size_t ACount) const override;

 protected:
  std::string Decode(const Byte* AData, std::size_t ACount) const override;
};

// UTF-16 little endian; TBigEndianUnicodeEncoding swaps the byte order.
class TUnicodeEncoding : public TEncoding {
  NV_CLASS(TUnicodeEncoding, TEncoding)
 public:
  TBytes GetBytes(const std::string& AUtf8) const override;
  TBytes GetPreamble() const override;
  std::string EncodingName() const override { return "Unicode (UTF-16LE)"; }
  Cardinal CodePage() const override { return CP_UTF16LE; }
  int CodeUnitSize() const override { return 2; }
  std::size_t CompleteLength(const Byte* AData, std::size_t ACount) const override;

 protected:
  virtual bool BigEndian() const { return false; }
  std::string Decode(const Byte* AData, std::size_t ACount) const override;
};

class TBigEndianUnicodeEncoding : public TUnicodeEncoding {
  NV_CLASS(TBigEndianUnicodeEncoding, TUnicodeEncoding)
 public:
  std::string EncodingName() const override { return "Unicode (UTF-16BE)"; }
  Cardinal CodePage() const override { return CP_UTF16BE; }

 protected:
  bool BigEndian() const override { return true; }
};

// A single-byte code page: CP_ASCII or CP_WIN1252 (anything else raises EEncodingError).
// Characters the code page lacks are written as "?", one per character. Windows-1252's
// five unassigned bytes (81 8D 8F 90 9D) stand for the C1 controls of the same value, so
// every byte reads back as it was written.
class TMBCSEncoding : public TEncoding {
  NV_CLASS(TMBCSEncoding, TEncoding)
 public:
  explicit TMBCSEncoding(Cardinal ACodePage);
  TBytes GetBytes(const std::string& AUtf8) const override;
  std::string EncodingName() const override;
  Cardinal CodePage() const override { return FCodePage; }
  int CodeUnitSize() const override { return 1; }
  std::size_t CompleteLength(const Byte*, std::size_t ACount) const override { return ACount; }

 protected:
  std::string Decode(const Byte* AData, std::size_t ACount) const override;

 private:
  Cardinal FCodePage = CP_ASCII;
};

// UTF-8 / UTF-16 helpers. Malformed input (bad or truncated UTF-8 sequences, overlong
// forms, surrogate code points in UTF-8, lone surrogates in UTF-16) raises EEncodingError.
std::u16string Utf8ToUtf16(std::string_view AUtf8);
std::string Utf16ToUtf8(std::u16string_view AUtf16);
// UTF-16 code units of the text: the length the engine's files store for a string.
Integer Utf16Length(std::string_view AUtf8);
bool IsValidUtf8(std::string_view AText);
// The byte count of the well-formed UTF-8 character at APosition, or 0 when the bytes there
// are not one (a byte that cannot start a character, an overlong form, a surrogate, a value
// above U+10FFFF, a sequence cut short, or APosition at or past the end).
std::size_t Utf8CharLength(std::string_view AText, std::size_t APosition);
// Decodes the code point at APosition and moves APosition past it.
char32_t NextCodePoint(std::string_view AUtf8, std::size_t& APosition);
// Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF raise).
void AppendUtf8(std::string& ADest, char32_t ACodePoint);
// Raises EEncodingError with the common "no mapping" message.
[[noreturn]] void RaiseNoMapping();

}  // namespace rtl
