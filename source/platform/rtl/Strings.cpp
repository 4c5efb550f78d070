/*
 * Provides string routines over UTF-8 std::string in two kinds. Byte-wise and ASCII-only routines
 * (Trim, UpperCase, CompareText, StartsText, ContainsText and the like) look at single bytes.
 * Case-mapping routines (AnsiUpperCase, AnsiLowerCase, AnsiSameText and StringReplace with
 * rfIgnoreCase) decode code points with DecodeAt and map them through the fixed tables in
 * ToUpperCP and ToLowerCP. Pos, Copy and LastDelimiter take and return 1-based byte positions,
 * where 0 means "none". No state is shared between calls.
 */
#include "rtl/Strings.h"

#include <algorithm>
#include <cstdint>

#include "rtl/Encoding.h"

namespace rtl {

namespace {

// The cast to unsigned char keeps bytes 0x80 and above (every byte of a multi-byte UTF-8 sequence)
// above ' '. As a signed char they would be negative and would be trimmed.
bool IsTrimmed(char C) { return static_cast<unsigned char>(C) <= ' '; }

char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }
char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }
bool IsAsciiLetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsAsciiDigit(char C) { return C >= '0' && C <= '9'; }

// A code point read from UTF-8 text. Malformed bytes are read one at a time and tagged
// so that they never compare equal to a real code point and are copied back unchanged.
struct TCodePoint {
  char32_t Value;
  std::size_t Length;
  bool Valid;
};

// One past the largest code point 0x10FFFF. Adding the offending byte gives 0x110080..0x1100FF, so
// two malformed bytes match only when they are the same byte, and ToUpperCP/ToLowerCP return such
// values unchanged.
constexpr char32_t kMalformed = 0x110000;

// Precondition: I < S.size(). Example: "é" is C3 A9, so cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9
// with Length 2. Lead bytes 0xC0, 0xC1 and those above 0xF4 are rejected outright.
TCodePoint DecodeAt(std::string_view S, std::size_t I) {
  const auto b0 = static_cast<unsigned char>(S[I]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t minimum;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return {kMalformed + b0, 1, false};
  }
  // A sequence cut off by the end of S is malformed. I < S.size() keeps the subtraction from
  // wrapping.
  if (S.size() - I < len) return {kMalformed + b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(S[I + k]);
    // On failure only the lead byte is consumed (Length 1), so the following byte is examined
    // again as a start of its own.
    if ((b & 0xC0) != 0x80) return {kMalformed + b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (E0 80 80 gives cp 0, below the 0x800 minimum), values past 0x10FFFF and UTF-16
  // surrogates are all rejected.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return {kMalformed + b0, 1, false};
  return {cp, len, true};
}

bool InRange(char32_t C, char32_t ALow, char32_t AHigh) { return C >= ALow && C <= AHigh; }
bool IsOdd(char32_t C) { return (C & 1) != 0; }

// Simple (one-to-one) case mappings of the scripts the engine's texts use. Written out so
// that the result is the same whatever locale the process runs under.
char32_t ToUpperCP(char32_t C) {
  // ASCII letters move down by 32.
  if (C < 0x80) return InRange(C, 'a', 'z') ? C - 32 : C;
  if (C < 0x100) {
    if (C == 0xB5) return 0x39C;   // micro sign -> capital mu
    if (C == 0xFF) return 0x178;   // y with diaeresis
    // 0xE0..0xFE map to 0xC0..0xDE, except 0xF7 (division sign), which has no case. 0xDF lies
    // below the range and stays unchanged.
    if (InRange(C, 0xE0, 0xFE) && C != 0xF7) return C - 32;
    return C;
  }
  if (C < 0x180) {
    if (C == 0x131) return 'I';    // dotless i
    if (C == 0x17F) return 'S';    // long s
    // In these ranges the capital is the even code point of each pair (0x101 -> 0x100). In the
    // next two ranges the pairs start on an odd code point, so the small letter is even (0x13A ->
    // 0x139). Code points between the ranges stay unchanged.
    if (InRange(C, 0x100, 0x137) || InRange(C, 0x14A, 0x177)) return IsOdd(C) ? C - 1 : C;
    if (InRange(C, 0x139, 0x148) || InRange(C, 0x179, 0x17E)) return IsOdd(C) ? C : C - 1;
    return C;
  }
  if (InRange(C, 0x370, 0x3FF)) {
    if (C == 0x3AC) return 0x386;
    // 0x3AD..0x3AF map to 0x388..0x38A.
    if (InRange(C, 0x3AD, 0x3AF)) return C - 37;
    // Tested before the general range, since 0x3C2 - 32 would give 0x3A2, which that range never
    // produces.
    if (C == 0x3C2) return 0x3A3;  // final sigma
    if (InRange(C, 0x3B1, 0x3CB)) return C - 32;
    if (C == 0x3CC) return 0x38C;
    if (InRange(C, 0x3CD, 0x3CE)) return C - 63;
    return C;
  }
  if (InRange(C, 0x400, 0x4FF)) {
    // 0x430..0x44F map to 0x410..0x42F, and 0x450..0x45F map by -80 to 0x400..0x40F.
    if (InRange(C, 0x430, 0x44F)) return C - 32;
    if (InRange(C, 0x450, 0x45F)) return C - 80;
    if (InRange(C, 0x460, 0x481) || InRange(C, 0x48A, 0x4BF) || InRange(C, 0x4D0, 0x4FF))
      return IsOdd(C) ? C - 1 : C;
    // 0x4CF pairs with 0x4C0, outside the parity pattern of 0x4C1..0x4CE, where the small letter
    // is the even member.
    if (C == 0x4CF) return 0x4C0;
    if (InRange(C, 0x4C1, 0x4CE)) return IsOdd(C) ? C : C - 1;
    return C;
  }
  return C;
}

// Mirrors ToUpperCP but is not its exact inverse. Dotless i, long s, the micro sign and final
// sigma have no inverse mapping, and 0x130 maps to 'i' although ToUpperCP('i') is 'I'.
char32_t ToLowerCP(char32_t C) {
  if (C < 0x80) return InRange(C, 'A', 'Z') ? C + 32 : C;
  if (C < 0x100) return (InRange(C, 0xC0, 0xDE) && C != 0xD7) ? C + 32 : C;
  if (C < 0x180) {
    if (C == 0x130) return 'i';    // capital i with dot above
    if (C == 0x178) return 0xFF;
    if (InRange(C, 0x100, 0x137) || InRange(C, 0x14A, 0x177)) return IsOdd(C) ? C : C + 1;
    if (InRange(C, 0x139, 0x148) || InRange(C, 0x179, 0x17E)) return IsOdd(C) ? C + 1 : C;
    return C;
  }
  if (InRange(C, 0x370, 0x3FF)) {
    if (C == 0x386) return 0x3AC;
    if (InRange(C, 0x388, 0x38A)) return C + 37;
    if (C == 0x38C) return 0x3CC;
    if (InRange(C, 0x38E, 0x38F)) return C + 63;
    // 0x3A2 is skipped because final sigma is handled in ToUpperCP and has no capital of its own.
    if (InRange(C, 0x391, 0x3AB) && C != 0x3A2) return C + 32;
    return C;
  }
  if (InRange(C, 0x400, 0x4FF)) {
    if (InRange(C, 0x400, 0x40F)) return C + 80;
    if (InRange(C, 0x410, 0x42F)) return C + 32;
    if (InRange(C, 0x460, 0x481) || InRange(C, 0x48A, 0x4BF) || InRange(C, 0x4D0, 0x4FF))
      return IsOdd(C) ? C : C + 1;
    if (C == 0x4C0) return 0x4CF;
    if (InRange(C, 0x4C1, 0x4CE)) return IsOdd(C) ? C + 1 : C;
    return C;
  }
  return C;
}

// The result may differ in byte length from S: dotless i (C4 B1) becomes the single byte 'I'.
// Malformed bytes are copied one at a time instead of being mapped.
template <class Map>
std::string MapCodePoints(std::string_view S, Map AMap) {
  std::string result;
  result.reserve(S.size());
  for (std::size_t i = 0; i < S.size();) {
    const TCodePoint cp = DecodeAt(S, i);
    if (cp.Valid)
      AppendUtf8(result, AMap(cp.Value));
    else
      result += S[i];
    i += cp.Length;
  }
  return result;
}

// Length in bytes of the match of APattern at S[AStart], comparing code points through
// the upper-case mapping; npos when there is no match there. Byte lengths may differ
// (dotless i matches "I").
std::size_t MatchIgnoreCase(std::string_view S, std::size_t AStart, std::string_view APattern) {
  // k walks the pattern and i walks S, each by its own decoded lengths. An empty pattern matches
  // with length 0.
  std::size_t i = AStart;
  std::size_t k = 0;
  while (k < APattern.size()) {
    // Running out of S before the pattern ends means there is no match.
    if (i >= S.size()) return std::string_view::npos;
    const TCodePoint a = DecodeAt(S, i);
    const TCodePoint b = DecodeAt(APattern, k);
    // A malformed byte passes through ToUpperCP unchanged, so it matches only the same malformed
    // byte in the pattern.
    if (ToUpperCP(a.Value) != ToUpperCP(b.Value)) return std::string_view::npos;
    i += a.Length;
    k += b.Length;
  }
  return i - AStart;
}

bool AsciiEqualIgnoreCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}

bool IsIdentSegment(std::string_view S) {
  if (S.empty() || !(IsAsciiLetter(S[0]) || S[0] == '_')) return false;
  return std::all_of(S.begin() + 1, S.end(),
                     [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; });
}

}  // namespace

std::string Trim(std::string_view S) { return TrimRight(TrimLeft(S)); }

std::string TrimLeft(std::string_view S) {
  std::size_t i = 0;
  while (i < S.size() && IsTrimmed(S[i])) ++i;
  return std::string(S.substr(i));
}

std::string TrimRight(std::string_view S) {
  std::size_t n = S.size();
  while (n > 0 && IsTrimmed(S[n - 1])) --n;
  return std::string(S.substr(0, n));
}

std::string UpperCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string LowerCase(std::string_view S) {
  std::string result(S);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

std::string AnsiUpperCase(std::string_view S) { return MapCodePoints(S, ToUpperCP); }
std::string AnsiLowerCase(std::string_view S) { return MapCodePoints(S, ToLowerCP); }

bool AnsiSameText(std::string_view S1, std::string_view S2) {
  // All of S2 must match, and the match must consume exactly all of S1. Example: S1 "ı" (2 bytes)
  // against S2 "I" consumes 2, which equals S1.size(), so the result is true.
  return MatchIgnoreCase(S1, 0, S2) == S1.size();
}

int CompareStr(std::string_view S1, std::string_view S2) {
  const std::size_t n = std::min(S1.size(), S2.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned, so UTF-8 bytes sort after ASCII. The raw difference is
    // returned, not -1 or 1.
    const int d = static_cast<unsigned char>(S1[i]) - static_cast<unsigned char>(S2[i]);
    if (d != 0) return d;
  }
  // On equal prefixes the shorter string sorts first.
  return S1.size() < S2.size() ? -1 : (S1.size() > S2.size() ? 1 : 0);
}

bool SameStr(std::string_view S1, std::string_view S2) { return S1 == S2; }

int CompareText(std::string_view S1, std::string_view S2) {
  const std::size_t n = std::min(S1.size(), S2.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Letters compare as upper case, so "a" sorts before "_": 0x41 - 0x5F < 0.
    const int d = static_cast<unsigned char>(AsciiUpper(S1[i])) -
                  static_cast<unsigned char>(AsciiUpper(S2[i]));
    if (d != 0) return d;
  }
  return S1.size() < S2.size() ? -1 : (S1.size() > S2.size() ? 1 : 0);
}

bool SameText(std::string_view S1, std::string_view S2) { return AsciiEqualIgnoreCase(S1, S2); }

bool StartsStr(std::string_view ASubText, std::string_view AText) {
  // substr clamps when ASubText is longer than AText, so the comparison then fails on length
  // alone.
  return AText.substr(0, ASubText.size()) == ASubText;
}

bool EndsStr(std::string_view ASubText, std::string_view AText) {
  // The size test comes first, since AText.size() - ASubText.size() would otherwise wrap.
  return AText.size() >= ASubText.size() && AText.substr(AText.size() - ASubText.size()) == ASubText;
}

bool StartsText(std::string_view ASubText, std::string_view AText) {
  return AText.size() >= ASubText.size() &&
         AsciiEqualIgnoreCase(AText.substr(0, ASubText.size()), ASubText);
}

bool EndsText(std::string_view ASubText, std::string_view AText) {
  return AText.size() >= ASubText.size() &&
         AsciiEqualIgnoreCase(AText.substr(AText.size() - ASubText.size()), ASubText);
}

bool ContainsStr(std::string_view AText, std::string_view ASubText) {
  return AText.find(ASubText) != std::string_view::npos;
}

bool ContainsText(std::string_view AText, std::string_view ASubText) {
  if (ASubText.size() > AText.size()) return false;
  // A plain scan tries every start position, so an empty sub-text matches at position 0.
  for (std::size_t i = 0; i + ASubText.size() <= AText.size(); ++i)
    if (AsciiEqualIgnoreCase(AText.substr(i, ASubText.size()), ASubText)) return true;
  return false;
}

int Pos(std::string_view ASubStr, std::string_view S, int AOffset) {
  // Example: Pos("lo", "hello") searches from index 0, find returns 3, and the result is 4.
  if (ASubStr.empty() || AOffset < 1 || static_cast<std::size_t>(AOffset) > S.size()) return 0;
  const std::size_t at = S.find(ASubStr, static_cast<std::size_t>(AOffset) - 1);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string Copy(std::string_view S, int AIndex, int ACount) {
  if (AIndex < 1) AIndex = 1;
  // substr clamps the count to what remains, so Copy("abc", 2, 10) gives "bc". An index past the
  // end gives an empty string.
  if (ACount <= 0 || static_cast<std::size_t>(AIndex) > S.size()) return {};
  return std::string(S.substr(static_cast<std::size_t>(AIndex) - 1, static_cast<std::size_t>(ACount)));
}

std::string Copy(std::string_view S, int AIndex) {
  if (AIndex < 1) AIndex = 1;
  if (static_cast<std::size_t>(AIndex) > S.size()) return {};
  return std::string(S.substr(static_cast<std::size_t>(AIndex) - 1));
}

std::string StringReplace(std::string_view S, std::string_view AOldPattern,
                          std::string_view ANewPattern, TReplaceFlags AFlags) {
  // An empty pattern would match with length 0 at every position without advancing i, so it is
  // excluded before the loop.
  if (AOldPattern.empty()) return std::string(S);
  const bool all = AFlags.Contains(rfReplaceAll);
  const bool ignoreCase = AFlags.Contains(rfIgnoreCase);
  std::string result;
  result.reserve(S.size());
  std::size_t i = 0;
  while (i < S.size()) {
    // compare clamps at the end of S, so a tail shorter than the pattern never matches.
    std::size_t matched = std::string_view::npos;
    if (ignoreCase)
      matched = MatchIgnoreCase(S, i, AOldPattern);
    else if (S.compare(i, AOldPattern.size(), AOldPattern) == 0)
      matched = AOldPattern.size();
    if (matched == std::string_view::npos) {
      result += S[i++];
      continue;
    }
    result += ANewPattern;
    i += matched;
    // Without rfReplaceAll the rest of S after the first match is appended in one piece below.
    // Example: "aXbx" with "x" -> "-" and both flags gives "a-b-".
    if (!all) break;
  }
  result += S.substr(std::min(i, S.size()));
  return result;
}

std::vector<std::string> SplitString(std::string_view S, std::string_view ADelimiters) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < S.size(); ++i) {
    // Each delimiter byte ends a part, so "a,,b" with "," gives "a", "", "b".
    if (ADelimiters.find(S[i]) != std::string_view::npos) {
      parts.emplace_back(S.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last delimiter is always added, even when it is empty.
  parts.emplace_back(S.substr(start));
  return parts;
}

std::string QuotedStr(std::string_view S, char AQuote) {
  std::string result;
  result.reserve(S.size() + 2);
  result += AQuote;
  for (char c : S) {
    result += c;
    // Example: it's becomes 'it''s'.
    if (c == AQuote) result += AQuote;
  }
  result += AQuote;
  return result;
}

std::string AnsiDequotedStr(std::string_view S, char AQuote) {
  if (S.empty() || S[0] != AQuote) return std::string(S);
  std::string result;
  for (std::size_t i = 1; i < S.size(); ++i) {
    if (S[i] != AQuote) {
      result += S[i];
    } else if (i + 1 < S.size() && S[i + 1] == AQuote) {
      result += AQuote;
      ++i;
    } else {
      return result;  // closing quote; anything after it is not part of the value
    }
  }
  return std::string(S);  // never closed: not a quoted string after all
}

std::string DupeString(std::string_view S, int ACount) {
  std::string result;
  if (ACount <= 0) return result;
  // ACount is positive here, so the product is the final size.
  result.reserve(S.size() * static_cast<std::size_t>(ACount));
  for (int i = 0; i < ACount; ++i) result += S;
  return result;
}

std::string StringOfChar(char C, int ACount) {
  return ACount <= 0 ? std::string() : std::string(static_cast<std::size_t>(ACount), C);
}

bool IsValidIdent(std::string_view S, bool AAllowDots) {
  if (!AAllowDots) return IsIdentSegment(S);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = S.find('.', start);
    // Each stretch between dots must be a segment. A leading, trailing or doubled dot yields an
    // empty segment, which IsIdentSegment rejects. "A.1b" fails on "1b".
    if (!IsIdentSegment(S.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int LastDelimiter(std::string_view ADelimiters, std::string_view S) {
  const std::size_t at = S.find_last_of(ADelimiters);
  // find_last_of gives a 0-based index, which is shifted to 1-based.
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

}  // namespace rtl
