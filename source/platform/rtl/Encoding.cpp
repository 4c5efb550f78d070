/*
 * Converts between the engine's UTF-8 strings and the byte forms of UTF-8, UTF-16 in either byte
 * order, 7-bit ASCII and Windows-1252. The encoders and decoders that read UTF-8 go through one
 * strict decoder, TryDecodeUtf8, which DecodeUtf8 wraps so that malformed input raises
 * EEncodingError the same way in each path. TEncoding::GetString checks the requested range and
 * hands the bytes to the subclass's Decode, and GetBytes goes the other way. The shared encodings
 * are function-local statics, and CompleteLength lets a block reader cut a buffer at a character
 * boundary.
 */
#include "rtl/Encoding.h"

#include <algorithm>
#include <array>

namespace rtl {

NV_IMPLEMENT_CLASS(TEncoding, "System.SysUtils")
NV_IMPLEMENT_CLASS(TUTF8Encoding, "System.SysUtils")
NV_IMPLEMENT_CLASS(TUnicodeEncoding, "System.SysUtils")
NV_IMPLEMENT_CLASS(TBigEndianUnicodeEncoding, "System.SysUtils")
NV_IMPLEMENT_CLASS(TMBCSEncoding, "System.SysUtils")

void RaiseNoMapping() {
  // Always throws; callers such as DecodeUtf8 carry on after the call as though it cannot return.
  throw EEncodingError("No mapping for the Unicode character exists in the target multi-byte code page");
}

namespace {

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80..0xBF.
bool IsContinuation(Byte b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
std::size_t SequenceLength(Byte b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because any two-byte form they start encodes a value below 0x80 and
  // is overlong; bare continuation bytes also fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  // Leads from 0xF5 up would start values above U+10FFFF.
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are rejected.
// Returns the sequence's length (0 when the bytes at APos are not a character).
std::size_t TryDecodeUtf8(const Byte* AData, std::size_t ACount, std::size_t APos, char32_t& ACodePoint) {
  Byte b0 = AData[APos];
  std::size_t len = SequenceLength(b0);
  // A sequence that would run past ACount is rejected, so a cut-off character reads as malformed
  // instead of being read past the buffer.
  if (len == 0 || APos + len > ACount) return 0;
  if (len == 1) {
    ACodePoint = b0;
    return 1;
  }
  Byte b1 = AData[APos + 1];
  // The second byte's range depends on the lead byte; the others are plain continuations.
  Byte lo = 0x80, hi = 0xBF;
  // E0 with a second byte below A0 is an overlong three-byte form, ED above 9F would encode a
  // surrogate U+D800..U+DFFF, F0 below 90 is an overlong four-byte form and F4 above 8F exceeds
  // U+10FFFF.
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  if (b1 < lo || b1 > hi) return 0;
  // The lead keeps 7 - len payload bits, so the mask is 0x1F for len 2, 0x0F for 3 and 0x07 for 4.
  // For C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  char32_t cp = b0 & (0xFF >> (len + 1));
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    Byte b = AData[APos + i];
    // Only bytes after the second are tested here, because the range check on the second byte
    // already makes it a continuation.
    if (!IsContinuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  ACodePoint = cp;
  return len;
}

// APos moves only on success; on malformed bytes the call throws and APos stays where it was.
char32_t DecodeUtf8(const Byte* AData, std::size_t ACount, std::size_t& APos) {
  char32_t cp = 0;
  const std::size_t len = TryDecodeUtf8(AData, ACount, APos, cp);
  if (len == 0) RaiseNoMapping();
  APos += len;
  return cp;
}

void ValidateUtf8(const Byte* AData, std::size_t ACount) {
  std::size_t pos = 0;
  while (pos < ACount) {
    // ASCII bytes skip the full decoder; any other byte goes through DecodeUtf8, which moves pos
    // past the whole sequence or throws.
    if (AData[pos] < 0x80) {
      ++pos;
      continue;
    }
    DecodeUtf8(AData, ACount, pos);
  }
}

const Byte* AsBytes(std::string_view AText) { return reinterpret_cast<const Byte*>(AText.data()); }

// Windows-1252 0x80..0x9F; 0 marks the five unassigned bytes, which stand for themselves.
constexpr std::array<char16_t, 32> kWin1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int EncodeWin1252(char32_t ACodePoint) {
  if (ACodePoint < 0x80 || (ACodePoint >= 0xA0 && ACodePoint <= 0xFF)) return static_cast<int>(ACodePoint);
  // A code point in 0x80..0x9F maps to the byte of the same value only when that byte's table slot
  // is 0; otherwise that byte already stands for another character, and the code point has no
  // byte.
  if (ACodePoint < 0xA0) return kWin1252High[ACodePoint - 0x80] == 0 ? static_cast<int>(ACodePoint) : -1;
  // Other code points are found by a linear scan of the 32 entries: a hit at index i gives byte
  // 0x80 + i, and no hit gives -1, which GetBytes writes as '?'.
  for (std::size_t i = 0; i < kWin1252High.size(); ++i)
    if (kWin1252High[i] == ACodePoint) return static_cast<int>(0x80 + i);
  return -1;
}

char32_t DecodeWin1252(Byte b) {
  // Bytes outside 0x80..0x9F decode to the code point of the same value.
  if (b < 0x80 || b >= 0xA0) return b;
  char16_t mapped = kWin1252High[b - 0x80];
  return mapped == 0 ? b : mapped;
}

bool StartsWith(const Byte* AData, std::size_t ACount, const TBytes& APrefix) {
  // An empty prefix never matches, and the length test keeps std::equal from reading past AData.
  return !APrefix.empty() && ACount >= APrefix.size() && std::equal(APrefix.begin(), APrefix.end(), AData);
}

}  // namespace

// ---- free helpers ----

bool IsValidUtf8(std::string_view AText) {
  // Validation reports failure only by throwing, so the exception is turned into false here.
  try {
    ValidateUtf8(AsBytes(AText), AText.size());
    return true;
  } catch (const EEncodingError&) {
    return false;
  }
}

std::size_t Utf8CharLength(std::string_view AText, std::size_t APosition) {
  // This bound is needed because TryDecodeUtf8 reads the byte at APosition before it looks at
  // ACount.
  if (APosition >= AText.size()) return 0;
  char32_t cp = 0;
  return TryDecodeUtf8(AsBytes(AText), AText.size(), APosition, cp);
}

char32_t NextCodePoint(std::string_view AUtf8, std::size_t& APosition) {
  // Unlike Utf8CharLength, a position at or past the end throws instead of returning 0; malformed
  // bytes raise EEncodingError and leave APosition unchanged.
  if (APosition >= AUtf8.size()) throw EArgumentOutOfRangeException("Argument out of range");
  return DecodeUtf8(AsBytes(AUtf8), AUtf8.size(), APosition);
}

void AppendUtf8(std::string& ADest, char32_t ACodePoint) {
  // Each branch writes the shortest form for its range, so the output never holds overlong
  // sequences. For U+1F600 the last branch writes F0 9F 98 80.
  if (ACodePoint < 0x80) {
    ADest += static_cast<char>(ACodePoint);
  } else if (ACodePoint < 0x800) {
    ADest += static_cast<char>(0xC0 | (ACodePoint >> 6));
    ADest += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else if (ACodePoint < 0x10000) {
    if (ACodePoint >= 0xD800 && ACodePoint <= 0xDFFF) RaiseNoMapping();
    ADest += static_cast<char>(0xE0 | (ACodePoint >> 12));
    ADest += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    ADest += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else if (ACodePoint <= 0x10FFFF) {
    ADest += static_cast<char>(0xF0 | (ACodePoint >> 18));
    ADest += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
    ADest += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    ADest += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else {
    RaiseNoMapping();
  }
}

std::u16string Utf8ToUtf16(std::string_view AUtf8) {
  std::u16string result;
  // The reservation is an upper bound, because each UTF-8 byte yields at most one UTF-16 unit and
  // a four-byte sequence yields two.
  result.reserve(AUtf8.size());
  const Byte* data = AsBytes(AUtf8);
  std::size_t pos = 0;
  while (pos < AUtf8.size()) {
    char32_t cp = DecodeUtf8(data, AUtf8.size(), pos);
    // Values above U+FFFF become a surrogate pair. For U+1F600, 0xF600 gives high 0xD800 + 0x3D =
    // 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (cp >> 10));
      result += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      result += static_cast<char16_t>(cp);
    }
  }
  return result;
}

std::string Utf16ToUtf8(std::u16string_view AUtf16) {
  std::string result;
  result.reserve(AUtf16.size());
  for (std::size_t i = 0; i < AUtf16.size(); ++i) {
    char32_t u = AUtf16[i];
    // A high surrogate must be followed by a low one. D83D DE00 combines to 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, and a low surrogate with no high one before it raises.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= AUtf16.size()) RaiseNoMapping();
      char32_t low = AUtf16[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) RaiseNoMapping();
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      RaiseNoMapping();
    }
    AppendUtf8(result, u);
  }
  return result;
}

Integer Utf16Length(std::string_view AUtf8) {
  const Byte* data = AsBytes(AUtf8);
  std::size_t pos = 0;
  Int64 count = 0;
  while (pos < AUtf8.size()) {
    char32_t cp = DecodeUtf8(data, AUtf8.size(), pos);
    // Counts the units Utf8ToUtf16 would produce without building the string, and raises on the
    // same malformed input.
    count += cp >= 0x10000 ? 2 : 1;
  }
  return static_cast<Integer>(count);
}

// ---- TEncoding ----

std::string TEncoding::GetString(const TBytes& ABytes, Integer AIndex, Integer ACount) const {
  Int64 size = static_cast<Int64>(ABytes.size());
  // AIndex may equal the size, which decodes nothing. With 10 bytes, AIndex 4 and ACount -1 give a
  // count of 6, while AIndex 4 with ACount 7 reaches 11 and raises.
  if (AIndex < 0 || AIndex > size || ACount < -1) throw EArgumentOutOfRangeException("Argument out of range");
  Int64 count = ACount == -1 ? size - AIndex : ACount;
  if (AIndex + count > size) throw EArgumentOutOfRangeException("Argument out of range");
  return Decode(ABytes.data() + AIndex, static_cast<std::size_t>(count));
}

TEncoding* TEncoding::UTF8() {
  // Each shared instance is built on its first call and lives until program exit, which is why
  // callers never free it.
  static TUTF8Encoding instance;
  return &instance;
}
TEncoding* TEncoding::Unicode() {
  static TUnicodeEncoding instance;
  return &instance;
}
TEncoding* TEncoding::BigEndianUnicode() {
  static TBigEndianUnicodeEncoding instance;
  return &instance;
}
TEncoding* TEncoding::ASCII() {
  static TMBCSEncoding instance(CP_ASCII);
  return &instance;
}
TEncoding* TEncoding::ANSI() {
  static TMBCSEncoding instance(CP_WIN1252);
  return &instance;
}
TEncoding* TEncoding::Default() { return UTF8(); }

bool TEncoding::IsStandardEncoding(const TEncoding* AEncoding) {
  // The test compares addresses, so only the five shared instances count; a separately constructed
  // TUTF8Encoding does not.
  return AEncoding && (AEncoding == UTF8() || AEncoding == Unicode() || AEncoding == BigEndianUnicode() ||
                       AEncoding == ASCII() || AEncoding == ANSI());
}

Integer TEncoding::GetBufferEncoding(const TBytes& ABuffer, TEncoding*& AEncoding, TEncoding* ADefault) {
  return GetBufferEncoding(ABuffer.data(), ABuffer.size(), AEncoding, ADefault);
}

Integer TEncoding::GetBufferEncoding(const Byte* AData, std::size_t ACount, TEncoding*& AEncoding,
                                     TEncoding* ADefault) {
  if (AEncoding) {
    TBytes preamble = AEncoding->GetPreamble();
    return StartsWith(AData, ACount, preamble) ? static_cast<Integer>(preamble.size()) : 0;
  }
  // Only these three are detected from the data; ASCII or ANSI can only come back through
  // ADefault.
  for (TEncoding* candidate : {UTF8(), Unicode(), BigEndianUnicode()}) {
    TBytes preamble = candidate->GetPreamble();
    if (StartsWith(AData, ACount, preamble)) {
      AEncoding = candidate;
      return static_cast<Integer>(preamble.size());
    }
  }
  // A null ADefault falls back to Default(), which is UTF-8.
  AEncoding = ADefault ? ADefault : Default();
  return 0;
}

TBytes TEncoding::Convert(const TEncoding* ASource, const TEncoding* ADestination, const TBytes& ABytes) {
  return Convert(ASource, ADestination, ABytes, 0, static_cast<Integer>(ABytes.size()));
}

TBytes TEncoding::Convert(const TEncoding* ASource, const TEncoding* ADestination, const TBytes& ABytes,
                          Integer AStartIndex, Integer ACount) {
  if (!ASource || !ADestination) throw EArgumentNilException("Encoding must not be nil");
  // The text passes through UTF-8: ASource decodes the range, raising on bad ranges or malformed
  // bytes, and ADestination encodes it, so the single-byte code pages turn characters they lack
  // into '?'.
  return ADestination->GetBytes(ASource->GetString(ABytes, AStartIndex, ACount));
}

// ---- UTF-8 ----

TBytes TUTF8Encoding::GetBytes(const std::string& AUtf8) const {
  // Input that is not valid UTF-8 raises instead of being copied out as is.
  ValidateUtf8(AsBytes(AUtf8), AUtf8.size());
  return TBytes(AUtf8.begin(), AUtf8.end());
}

std::string TUTF8Encoding::Decode(const Byte* AData, std::size_t ACount) const {
  if (ACount == 0) return {};
  ValidateUtf8(AData, ACount);
  return std::string(reinterpret_cast<const char*>(AData), ACount);
}

std::size_t TUTF8Encoding::CompleteLength(const Byte* AData, std::size_t ACount) const {
  // Looks back at most three bytes for the lead byte of an unfinished sequence.
  for (std::size_t back = 1; back <= 3 && back <= ACount; ++back) {
    Byte b = AData[ACount - back];
    if (IsContinuation(b)) continue;
    // With data ending E2 82, back 1 skips 82 and back 2 finds E2, which needs 3 > 2 bytes, so two
    // bytes are carried over. With E2 82 AC the lead sits at back 3 and needs 3, so nothing is
    // carried. A byte that starts no sequence counts as complete and is left for Decode to reject.
    return SequenceLength(b) > back ? ACount - back : ACount;
  }
  // Reached only when the last three bytes are all continuations; the whole buffer is returned,
  // and decoding then decides whether it is well formed.
  return ACount;
}

// ---- UTF-16 ----

TBytes TUnicodeEncoding::GetPreamble() const {
  return BigEndian() ? TBytes{0xFE, 0xFF} : TBytes{0xFF, 0xFE};
}

TBytes TUnicodeEncoding::GetBytes(const std::string& AUtf8) const {
  // Malformed UTF-8 raises inside Utf8ToUtf16 before any bytes are produced.
  std::u16string units = Utf8ToUtf16(AUtf8);
  TBytes result;
  result.reserve(units.size() * 2);
  bool big = BigEndian();
  for (char16_t u : units) {
    Byte lo = static_cast<Byte>(u & 0xFF), hi = static_cast<Byte>(u >> 8);
    result.push_back(big ? hi : lo);
    result.push_back(big ? lo : hi);
  }
  return result;
}

std::string TUnicodeEncoding::Decode(const Byte* AData, std::size_t ACount) const {
  if (ACount % 2 != 0) RaiseNoMapping();  // half a code unit
  std::u16string units(ACount / 2, u'\0');
  bool big = BigEndian();
  for (std::size_t i = 0; i < units.size(); ++i) {
    Byte b0 = AData[2 * i], b1 = AData[2 * i + 1];
    // Each byte pair is one unit, first byte high when big endian, so 3D D8 reads as 0xD83D in
    // little endian.
    units[i] = static_cast<char16_t>(big ? (b0 << 8) | b1 : (b1 << 8) | b0);
  }
  return Utf16ToUtf8(units);
}

std::size_t TUnicodeEncoding::CompleteLength(const Byte* AData, std::size_t ACount) const {
  // An odd last byte is half a unit and is always carried over. With ACount 7, whole is 6 and the
  // unit tested is bytes 4..5, whose high byte is index 5 in little endian or 4 in big endian.
  std::size_t whole = ACount & ~std::size_t(1);
  if (whole < 2) return whole;
  Byte hi = BigEndian() ? AData[whole - 2] : AData[whole - 1];
  // A trailing high surrogate waits for its partner.
  return (hi >= 0xD8 && hi <= 0xDB) ? whole - 2 : whole;
}

// ---- single-byte code pages ----

TMBCSEncoding::TMBCSEncoding(Cardinal ACodePage) : FCodePage(ACodePage) {
  // Only the two code pages with tables here are accepted, so EncodingName and the converters can
  // treat any value other than CP_ASCII as Windows-1252.
  if (ACodePage != CP_ASCII && ACodePage != CP_WIN1252)
    throw EEncodingError("Code page " + std::to_string(ACodePage) + " is not supported");
}

std::string TMBCSEncoding::EncodingName() const {
  return FCodePage == CP_ASCII ? "US-ASCII" : "Western European (Windows-1252)";
}

TBytes TMBCSEncoding::GetBytes(const std::string& AUtf8) const {
  TBytes result;
  result.reserve(AUtf8.size());
  const Byte* data = AsBytes(AUtf8);
  std::size_t pos = 0;
  while (pos < AUtf8.size()) {
    char32_t cp = DecodeUtf8(data, AUtf8.size(), pos);
    // Invalid UTF-8 raises, but a valid character the code page lacks becomes a single '?' however
    // many bytes it took.
    int b = FCodePage == CP_ASCII ? (cp < 0x80 ? static_cast<int>(cp) : -1) : EncodeWin1252(cp);
    result.push_back(b < 0 ? Byte('?') : static_cast<Byte>(b));
  }
  return result;
}

std::string TMBCSEncoding::Decode(const Byte* AData, std::size_t ACount) const {
  std::string result;
  result.reserve(ACount);
  for (std::size_t i = 0; i < ACount; ++i) {
    Byte b = AData[i];
    // ASCII turns each byte from 0x80 up into '?', so it does not read back what was written.
    // Windows-1252 maps each byte to one code point and appends that code point's UTF-8 form.
    if (FCodePage == CP_ASCII)
      result += b < 0x80 ? static_cast<char>(b) : '?';
    else
      AppendUtf8(result, DecodeWin1252(b));
  }
  return result;
}

}  // namespace rtl
