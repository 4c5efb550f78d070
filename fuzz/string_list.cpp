// String lists: any bytes split as text, as delimited text and as comma text, load from a
// stream (or raise EEncodingError for malformed text), and what a list writes reads back
// as the same list; a sorted list is in order and finds each of its lines. Anything else is
// a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rtl/Encoding.h"
#include "rtl/StringList.h"
#include "rtl/Streams.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 3) return 0;
  // Three bytes of settings, the rest is the text.
  const char delimiter = static_cast<char>(AData[0]);
  const char quote = static_cast<char>(AData[1]);
  const std::uint8_t flags = AData[2];
  const std::string text(reinterpret_cast<const char*>(AData) + 3, ASize - 3);

  rtl::TStringList lines;
  lines.SetText(text);
  for (const std::string& line : lines) NV_CHECK(line.find_first_of("\r\n") == std::string::npos);
  rtl::TStringList linesAgain;
  linesAgain.SetText(lines.Text());
  NV_CHECK(linesAgain.Equals(lines));

  rtl::TStringList items;
  items.SetDelimiter(delimiter);
  items.SetQuoteChar(quote);
  items.SetStrictDelimiter((flags & 1) != 0);
  items.SetDelimitedText(text);
  // Written and read back with the same settings, the items are the same. Not when the
  // quote character is the delimiter, nor, without StrictDelimiter, when either is a blank
  // or control character: those separate items by themselves, and an empty item is not
  // quoted (as the framework writes it), so it is trimmed away.
  const auto separates = [&](char c) { return !items.StrictDelimiter() && static_cast<unsigned char>(c) <= ' '; };
  if (quote != delimiter && !separates(quote) && !separates(delimiter)) {
    rtl::TStringList itemsAgain;
    itemsAgain.SetDelimiter(delimiter);
    itemsAgain.SetQuoteChar(quote);
    itemsAgain.SetStrictDelimiter(items.StrictDelimiter());
    itemsAgain.SetDelimitedText(items.DelimitedText());
    NV_CHECK(itemsAgain.Equals(items));
  }
  rtl::TStringList comma;
  comma.SetCommaText(text);
  rtl::TStringList commaAgain;
  commaAgain.SetCommaText(comma.CommaText());
  NV_CHECK(commaAgain.Equals(comma));

  // Sorted, with or without case, the lines are in order and each is found.
  rtl::TStringList sorted(rtl::TDuplicates::dupAccept, false, (flags & 2) != 0);
  sorted.AddStrings(lines);
  sorted.SetSorted(true);
  NV_CHECK(sorted.Count() == lines.Count());
  for (rtl::Integer i = 0; i < sorted.Count(); ++i) {
    rtl::Integer at = -1;
    NV_CHECK(sorted.Find(sorted[i], at) && at <= i);
    if (i > 0) NV_CHECK(sorted.IndexOf(sorted[i - 1]) <= i - 1);
  }
  rtl::TStringList unique(rtl::TDuplicates::dupIgnore, true, (flags & 2) != 0);
  unique.AddStrings(lines);
  for (const std::string& line : lines) NV_CHECK(unique.IndexOf(line) >= 0);

  // Loading from a stream finds the encoding from a mark; saving in that encoding and
  // loading again gives the same lines.
  rtl::TStringList loaded;
  rtl::TBytesStream input(rtl::TBytes(AData + 3, AData + ASize));
  try {
    loaded.LoadFromStream(input);
  } catch (const rtl::EEncodingError&) {
    return 0;
  }
  rtl::TBytesStream saved;
  loaded.SaveToStream(saved);
  saved.SetPosition(0);
  rtl::TStringList reloaded;
  reloaded.LoadFromStream(saved, loaded.Encoding());
  NV_CHECK(reloaded.Equals(loaded));
  return 0;
}
