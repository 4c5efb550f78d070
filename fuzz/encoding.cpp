// Text encodings: any bytes either decode into well-formed UTF-8 or raise EEncodingError.
// What decodes encodes back to the same bytes (UTF-8, UTF-16 and Windows-1252 keep every
// character), the UTF-16 helpers agree with the encodings, and the complete-length answer
// of a block reader never cuts into a character. Anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rtl/Encoding.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using rtl::TEncoding;
  const rtl::TBytes bytes(AData, AData + ASize);
  struct TCase {
    TEncoding* Encoding;
    bool RoundTrips;
  };
  const TCase cases[] = {{TEncoding::UTF8(), true},
                         {TEncoding::Unicode(), true},
                         {TEncoding::BigEndianUnicode(), true},
                         {TEncoding::ASCII(), false},
                         {TEncoding::ANSI(), true}};
  for (const TCase& c : cases) {
    std::string text;
    try {
      text = c.Encoding->GetString(bytes);
    } catch (const rtl::EEncodingError&) {
      NV_CHECK(c.Encoding->CodeUnitSize() != 1);  // single-byte code pages read every byte
      continue;
    }
    NV_CHECK(rtl::IsValidUtf8(text));
    const rtl::TBytes back = c.Encoding->GetBytes(text);
    if (c.RoundTrips) NV_CHECK(back == bytes);

    // The whole characters of any prefix decode on their own.
    const std::size_t cut = ASize / 2;
    const std::size_t whole = c.Encoding->CompleteLength(AData, cut);
    NV_CHECK(whole <= cut);
    c.Encoding->GetString(AData, whole);
  }

  // The same bytes taken as UTF-8 text: the UTF-16 helpers agree with the encodings.
  const std::string_view utf8(reinterpret_cast<const char*>(AData), ASize);
  if (rtl::IsValidUtf8(utf8)) {
    const std::u16string units = rtl::Utf8ToUtf16(utf8);
    NV_CHECK(static_cast<std::size_t>(rtl::Utf16Length(utf8)) == units.size());
    NV_CHECK(rtl::Utf16ToUtf8(units) == utf8);
    for (std::size_t i = 0; i < ASize; i += rtl::Utf8CharLength(utf8, i)) NV_CHECK(rtl::Utf8CharLength(utf8, i) > 0);
  } else {
    bool raised = false;
    try {
      rtl::Utf8ToUtf16(utf8);
    } catch (const rtl::EEncodingError&) {
      raised = true;
    }
    NV_CHECK(raised);
  }

  // A byte order mark picks the encoding it belongs to.
  TEncoding* found = nullptr;
  const rtl::Integer mark = TEncoding::GetBufferEncoding(bytes, found);
  NV_CHECK(found != nullptr && mark >= 0 && static_cast<std::size_t>(mark) <= ASize);
  if (mark > 0) NV_CHECK(found->GetPreamble() == rtl::TBytes(AData, AData + mark));
  return 0;
}
