// The zlib streams: any bytes either inflate or raise EZDecompressionError, the same way
// read in small pieces, through Size and Seek, or in one go; and any bytes deflate and
// inflate back unchanged in every format. Anything else is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "rtl/Streams.h"
#include "rtl/ZLib.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

// Inflation stops here: a few bytes can claim a great deal of output.
constexpr std::size_t KMaxOutput = std::size_t{8} << 20;

// Reads in pieces of changing size; false when the data is damaged.
bool InflateInPieces(const rtl::TBytes& AInput, int AWindowBits, rtl::TBytes& AResult, bool& ATooLarge) {
  rtl::TBytesStream source(AInput);
  rtl::TZDecompressionStream z(source, AWindowBits);
  static const std::size_t pieces[] = {1, 7, 4096, 65537};
  AResult.clear();
  ATooLarge = false;
  try {
    for (std::size_t i = 0;; ++i) {
      const std::size_t piece = pieces[i % std::size(pieces)];
      const std::size_t done = AResult.size();
      AResult.resize(done + piece);
      const rtl::Int64 n = z.Read(AResult.data() + done, static_cast<rtl::Int64>(piece));
      NV_CHECK(n >= 0 && static_cast<std::size_t>(n) <= piece);
      AResult.resize(done + static_cast<std::size_t>(n));
      if (n == 0) return true;
      if (AResult.size() > KMaxOutput) {
        ATooLarge = true;
        return true;
      }
    }
  } catch (const rtl::EZDecompressionError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const rtl::TBytes input(AData, AData + ASize);
  for (int bits : {15 + 32, 15, 31, -15}) {
    rtl::TBytes inflated;
    bool tooLarge = false;
    if (!InflateInPieces(input, bits, inflated, tooLarge) || tooLarge) continue;
    // Size inflates to the end and comes back; a seek back to the start reads it again.
    rtl::TBytesStream source(input);
    rtl::TZDecompressionStream z(source, bits);
    NV_CHECK(z.Size() == static_cast<rtl::Int64>(inflated.size()));
    NV_CHECK(z.Position() == 0);
    const std::size_t half = inflated.size() / 2;
    NV_CHECK(z.Seek(static_cast<rtl::Int64>(half), rtl::TSeekOrigin::soBeginning) == static_cast<rtl::Int64>(half));
    rtl::TBytes rest(inflated.size() - half);
    NV_CHECK(z.Read(rest.data(), static_cast<rtl::Int64>(rest.size())) == static_cast<rtl::Int64>(rest.size()));
    NV_CHECK(std::equal(rest.begin(), rest.end(), inflated.begin() + static_cast<std::ptrdiff_t>(half)));
    NV_CHECK(z.Seek(0, rtl::TSeekOrigin::soBeginning) == 0);
    rtl::TBytes again(inflated.size());
    NV_CHECK(z.Read(again.data(), static_cast<rtl::Int64>(again.size())) == static_cast<rtl::Int64>(again.size()));
    NV_CHECK(again == inflated);
    // The one-shot helper reads the formats the detecting stream reads.
    if (bits == 15 + 32) NV_CHECK(rtl::ZDecompressBytes(input) == inflated);
  }

  // Whatever the bytes, they deflate and inflate back, in every format.
  for (int format : {15, 31, -15}) {
    rtl::TMemoryStream packed;
    {
      rtl::TZCompressionStream z(packed, rtl::TZCompressionLevel::zcFastest, format);
      z.WriteBuffer(AData, static_cast<rtl::Int64>(ASize));
      z.Finish();
    }
    const rtl::TBytes bytes(packed.Memory(), packed.Memory() + packed.Size());
    rtl::TBytes back;
    bool large = false;
    NV_CHECK(InflateInPieces(bytes, format, back, large) && !large && back == input);
  }
  return 0;
}
