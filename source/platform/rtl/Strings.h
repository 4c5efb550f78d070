// String routines of the runtime-library layer. Strings are UTF-8 std::string; positions
// and counts here are byte positions, 1-based where the routine's name promises it (Pos,
// Copy, LastDelimiter), as engine code ported from 1-based strings expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/Types.h"

namespace rtl {

// Blanks and control characters (bytes <= ' ') are trimmed; bytes of multi-byte UTF-8
// sequences never are.
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);

// ASCII letters only; every other byte is left as it is.
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
// Case mapping on the code points of UTF-8 text: ASCII, Latin-1 Supplement, Latin
// Extended-A, Greek and Cyrillic; other code points and malformed bytes are kept as they are.
// The result does not depend on the process's locale.
std::string AnsiUpperCase(std::string_view S);
std::string AnsiLowerCase(std::string_view S);
// Case-insensitive comparison with the same mapping as AnsiUpperCase/AnsiLowerCase.
bool AnsiSameText(std::string_view S1, std::string_view S2);

// Byte-wise comparison: < 0, 0 or > 0.
int CompareStr(std::string_view S1, std::string_view S2);
bool SameStr(std::string_view S1, std::string_view S2);
// ASCII case-insensitive comparison (letters compared as upper case): < 0, 0 or > 0.
int CompareText(std::string_view S1, std::string_view S2);
bool SameText(std::string_view S1, std::string_view S2);

// Sub-text first for Starts/Ends, the text first for Contains. "Text" variants ignore
// ASCII case. An empty sub-text is found everywhere.
bool StartsStr(std::string_view ASubText, std::string_view AText);
bool EndsStr(std::string_view ASubText, std::string_view AText);
bool StartsText(std::string_view ASubText, std::string_view AText);
bool EndsText(std::string_view ASubText, std::string_view AText);
bool ContainsStr(std::string_view AText, std::string_view ASubText);
bool ContainsText(std::string_view AText, std::string_view ASubText);

// 1-based byte position of ASubStr in S, searching from AOffset; 0 when absent, when
// ASubStr is empty or when AOffset is outside S.
int Pos(std::string_view ASubStr, std::string_view S, int AOffset = 1);
// ACount bytes from 1-based AIndex; an index below 1 counts as 1, ranges are clamped to S.
std::string Copy(std::string_view S, int AIndex, int ACount);
// Everything from 1-based AIndex to the end.
std::string Copy(std::string_view S, int AIndex);

enum TReplaceFlag { rfReplaceAll, rfIgnoreCase };

using TReplaceFlags = TSet<TReplaceFlag>;  // {}, {rfReplaceAll}, {rfReplaceAll, rfIgnoreCase}

// Replaces the first (or, with rfReplaceAll, every) occurrence of AOldPattern. With
// rfIgnoreCase the match uses the AnsiUpperCase mapping. An empty pattern replaces nothing.
std::string StringReplace(std::string_view S, std::string_view AOldPattern,
                          std::string_view ANewPattern, TReplaceFlags AFlags = {});

// Splits at each byte found in ADelimiters; empty parts are kept, so n delimiters always
// give n + 1 parts (an empty S gives one empty part).
std::vector<std::string> SplitString(std::string_view S, std::string_view ADelimiters);

// Encloses S in AQuote, doubling the quote characters inside.
std::string QuotedStr(std::string_view S, char AQuote = '\'');
// Reverses QuotedStr: the text up to the closing quote with doubled quotes made single.
// A text that does not start with AQuote, or has no closing quote, comes back unchanged.
std::string AnsiDequotedStr(std::string_view S, char AQuote);

std::string DupeString(std::string_view S, int ACount);
std::string StringOfChar(char C, int ACount);

// An ASCII letter or "_" first, then letters, digits and "_". With AAllowDots, dotted
// names ("Unit.Name") pass when every dot separates two valid identifiers.
bool IsValidIdent(std::string_view S, bool AAllowDots = false);

// 1-based byte position of the last byte of S that occurs in ADelimiters; 0 when none.
int LastDelimiter(std::string_view ADelimiters, std::string_view S);

}  // namespace rtl
