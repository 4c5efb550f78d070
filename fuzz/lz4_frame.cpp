// LZ4 frames of the animation frame compression: any bytes either decompress to what
// liblz4's own frame decoder (fresh for each input) gives, or raise the engine's
// Exception; and a valid frame decompresses on the same thread afterwards, whatever came
// before. Anything else is a finding.
#include <lz4frame.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

using Norvale::TAnimationFrameCompression;

rtl::TBytes BytesOf(rtl::TMemoryStream& AStream) {
  const rtl::Byte* p = AStream.Memory();
  return p ? rtl::TBytes(p, p + AStream.Size()) : rtl::TBytes();
}

// The frame at the start of AFrame through a fresh library decoder: false when the library
// refuses it. AConsumed is where the frame ended.
bool LibraryDecode(const rtl::TBytes& AFrame, rtl::TBytes& AResult, std::size_t& AConsumed) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) std::abort();
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> dctx(raw, LZ4F_freeDecompressionContext);
  std::vector<rtl::Byte> chunk(1 << 16);
  AResult.clear();
  AConsumed = 0;
  for (;;) {
    std::size_t dst = chunk.size(), src = AFrame.size() - AConsumed;
    const std::size_t hint = LZ4F_decompress(dctx.get(), chunk.data(), &dst, AFrame.data() + AConsumed, &src, nullptr);
    if (LZ4F_isError(hint)) return false;
    AConsumed += src;
    AResult.insert(AResult.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(dst));
    if (hint == 0) return true;
    if (src == 0 && dst == 0) return false;  // cut short
  }
}

// A small valid frame without a content size, as the engine writes them, in 64 KiB blocks
// (cheap to decode with a fresh decoder, as the thread's decoder is after a damaged frame).
struct TKnownFrame {
  rtl::TBytes Content;
  rtl::TBytes Frame;
  TKnownFrame() {
    for (int i = 0; i < 3000; ++i) Content.push_back(static_cast<rtl::Byte>(i % 7 == 0 ? i : i / 64));
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    Frame.resize(LZ4F_compressFrameBound(Content.size(), &prefs));
    const std::size_t size = LZ4F_compressFrame(Frame.data(), Frame.size(), Content.data(), Content.size(), &prefs);
    if (LZ4F_isError(size)) std::abort();
    Frame.resize(size);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const rtl::TBytes input(AData, AData + ASize);
  rtl::TBytes expected;
  std::size_t consumed = 0;
  const bool libraryOk = LibraryDecode(input, expected, consumed) && !expected.empty();
  rtl::TBytesStream stream(input);
  try {
    auto decoded = TAnimationFrameCompression::Decompress(stream);
    NV_CHECK(libraryOk && BytesOf(*decoded) == expected);
    NV_CHECK(stream.Position() == static_cast<rtl::Int64>(consumed));
  } catch (const rtl::Exception&) {
    NV_CHECK(!libraryOk);
  }

  // Whatever came before, the thread's decoder reads a valid frame.
  static const TKnownFrame known;
  rtl::TBytesStream frame(known.Frame);
  NV_CHECK(BytesOf(*TAnimationFrameCompression::Decompress(frame)) == known.Content);
  return 0;
}
