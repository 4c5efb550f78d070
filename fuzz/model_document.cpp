// Whole model documents: the bytes either choose a mutant of the mutation suite's golden
// document or are a document of their own. Every document either raises an engine exception
// when read, or writes, reads back and writes the same text, and its geometry answers
// (nvtest::CheckModelDocument). Anything else (a crash, a sanitizer report, another
// exception, a changed rewrite, a hang past libFuzzer's -timeout) is a finding.
//
// Input forms:
//   'M' and up to 4 bytes (a little-endian number): that mutant of the whole space, every
//       value replaced by each hostile value in turn, then the text cut short;
//   'R', 2 bytes (a little-endian value number) and any text: that value of the golden
//       document replaced by the text;
//   anything else: the JSON text of a document.
// Run it with a time budget per input, for example -timeout=10.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "definitions/DocumentMutation.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

std::size_t LittleEndian(const std::uint8_t* AData, std::size_t ASize) {
  std::size_t value = 0;
  for (std::size_t i = ASize; i > 0; --i) value = value << 8 | AData[i - 1];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static const nvtest::TDocumentMutator mutator(nvtest::GoldenModelDocument());
  std::string label = "the input's own text";
  std::string text;
  if (ASize >= 1 && AData[0] == 'M') {
    const nvtest::TMutant mutant = mutator.Mutant(LittleEndian(AData + 1, ASize - 1 < 4 ? ASize - 1 : 4));
    label = mutant.Label();
    text = mutant.Text;
  } else if (ASize >= 3 && AData[0] == 'R') {
    const std::string_view replacement(reinterpret_cast<const char*>(AData + 3), ASize - 3);
    const nvtest::TMutant mutant = mutator.Replace(LittleEndian(AData + 1, 2), replacement);
    label = mutant.Label();
    text = mutant.Text;
  } else {
    text.assign(reinterpret_cast<const char*>(AData), ASize);
  }
  const nvtest::TDocumentVerdict verdict = nvtest::CheckModelDocument(text);
  if (!verdict.Ok())
    std::fprintf(stderr, "%s: %s: %s\n", label.c_str(), verdict.Cause.c_str(), verdict.Detail.c_str());
  NV_CHECK(verdict.Ok());
  return 0;
}
