// The LZ4 frames of vertex components (animation frame compression), checked against
// liblz4's own frame decoder.
#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Norvale.DefTypes.Cache.h"
#include "fmx/MeshData.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "common/TestSupport.h"

using namespace Norvale;
using fmx::TVertexFormat;
using rtl::Byte;
using rtl::TBytes;

using nvtest::MessageOf;

namespace {

// Copies the stream's whole contents whatever its position; a stream whose Memory() is null gives
// empty bytes instead of a range built from a null pointer.
TBytes BytesOf(rtl::TMemoryStream& AStream) {
  const auto* p = AStream.Memory();
  return p ? TBytes(p, p + AStream.Size()) : TBytes();
}

// Deterministic test input: the same size and seed always give the same bytes, so a failure can be
// reproduced.
TBytes Pattern(std::size_t ASize, unsigned ASeed = 1) {
  TBytes bytes(ASize);
  std::uint32_t x = ASeed;
  // Runs of repeated values mixed with noise: compressible, but not trivially.
  for (std::size_t i = 0; i < ASize; ++i) {
    // A linear congruential step; only its top byte is used as noise below.
    x = x * 1664525u + 1013904223u;
    // Bytes come in 64-byte chunks, and every third chunk repeats its own chunk number. For
    // example, i = 200 is in chunk 3, and 3 % 3 == 0, so the byte is 3, while i = 100 is in chunk
    // 1 and takes noise.
    bytes[i] = (i / 64) % 3 == 0 ? Byte(i / 64) : Byte(x >> 24);
  }
  return bytes;
}

// The frame decoded by the library's own frame decoder (independent of the engine's reader).
TBytes LibraryDecode(const TBytes& AFrame) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) throw std::runtime_error("no dctx");
  // Frees the context even when a throw below ends the loop early.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> holder(dctx, LZ4F_freeDecompressionContext);
  TBytes out;
  std::vector<Byte> chunk(1 << 16);
  std::size_t pos = 0;
  for (;;) {
    // On entry dst is the room in chunk and src the bytes still unread; LZ4F_decompress overwrites
    // both with what it wrote and what it consumed.
    std::size_t dst = chunk.size(), src = AFrame.size() - pos;
    const std::size_t hint = LZ4F_decompress(dctx, chunk.data(), &dst, AFrame.data() + pos, &src, nullptr);
    if (LZ4F_isError(hint)) throw std::runtime_error(LZ4F_getErrorName(hint));
    pos += src;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(dst));
    // A hint of 0 means the frame, checksums included, has been fully decoded.
    if (hint == 0) break;
    // The decoder neither consumed nor produced anything, so the input ran out before the frame
    // ended; without this check the loop would spin forever.
    if (src == 0 && dst == 0) throw std::runtime_error("truncated");
  }
  // Catches trailing bytes that the frame decoder never reached.
  EXPECT_EQ(pos, AFrame.size()) << "the frame ends where the data ends";
  return out;
}

// Little-endian read; the caller must ensure that AAt + 3 is inside ABytes.
std::uint32_t ReadLE32(const TBytes& ABytes, std::size_t AAt) {
  return std::uint32_t(ABytes[AAt]) | std::uint32_t(ABytes[AAt + 1]) << 8 | std::uint32_t(ABytes[AAt + 2]) << 16 |
         std::uint32_t(ABytes[AAt + 3]) << 24;
}

// The sizes of the frame's blocks, walked from the 7-byte header to the end mark.
std::vector<std::uint32_t> BlockSizes(const TBytes& AFrame) {
  std::vector<std::uint32_t> sizes;
  // Seven header bytes: the magic, FLG, BD and the header checksum. This holds only for frames
  // without a content size, which is what Compress writes (see FLG 0x64 below).
  std::size_t at = 7;
  for (std::uint32_t field; (field = ReadLE32(AFrame, at)) != 0;) {
    // The high bit marks a block stored uncompressed; the low 31 bits are the block's data size.
    sizes.push_back(field & 0x7FFFFFFFu);
    at += 4 + (field & 0x7FFFFFFFu);
  }
  // After the loop, at points at the 4-byte end mark, which is followed by a 4-byte content
  // checksum.
  EXPECT_EQ(at + 8, AFrame.size()) << "end mark and content checksum close the frame";
  return sizes;
}

// Reads two hex digits per byte; a trailing odd digit is ignored.
TBytes HexBytes(std::string_view AHex) {
  TBytes bytes;
  for (std::size_t i = 0; i + 1 < AHex.size(); i += 2)
    bytes.push_back(static_cast<Byte>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// A bad frame that is built once, up front, and then decoded by name.
struct TDamagedFrame {
  const char* Name;
  TBytes Frame;
};

}  // namespace

// --- Frames ----------------------------------------------------------------------------------

TEST(FrameCompression, TenBytesGiveThe29ByteFrame) {
  const TBytes source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 29 bytes = 7 header + 4 block size + 10 data + 4 end mark + 4 content checksum.
  const auto frame = TAnimationFrameCompression::Compress(source.data(), 10);
  // Compress hands back its result rewound to position 0, ready to read.
  EXPECT_EQ(frame->Position(), 0);
  const TBytes bytes = BytesOf(*frame);
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(ReadLE32(bytes, 0), 0x184D2204u) << "magic";
  EXPECT_EQ(bytes[4], 0x64) << "version 1, independent blocks, content checksum";
  EXPECT_EQ(bytes[5], 0x70) << "4 MiB blocks, not shrunk to fit the input";
  // 0x80000000 flags the block as uncompressed, and the low bits give its size, 10; ten bytes this
  // short are not worth compressing.
  EXPECT_EQ(ReadLE32(bytes, 7), 0x8000000Au) << "one block of 10 bytes, stored uncompressed";
  EXPECT_EQ(TBytes(bytes.begin() + 11, bytes.begin() + 21), source);
  EXPECT_EQ(ReadLE32(bytes, 21), 0u) << "end mark";
  EXPECT_EQ(LibraryDecode(bytes), source) << "header and content checksums verified by the library";

  const auto decoded = TAnimationFrameCompression::Decompress(*frame);
  EXPECT_EQ(BytesOf(*decoded), source);
  EXPECT_EQ(decoded->Position(), 10) << "positioned at the end of the decoded data";
}

TEST(FrameCompression, RoundTripsAndOneBlockPerFourMiB) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // 4 MiB exactly should fit one block, and 9 MiB + 3 needs three, since (9 MiB + 3 + 4 MiB - 1) /
  // 4 MiB = 3.
  const std::size_t sizes[] = {1, 1000, 4 * MiB, 9 * MiB + 3};
  for (const std::size_t size : sizes) {
    // Seeding with the size gives each case different noise.
    const TBytes source = Pattern(size, static_cast<unsigned>(size));
    const auto frame = TAnimationFrameCompression::Compress(source.data(), static_cast<rtl::Int64>(size));
    const TBytes bytes = BytesOf(*frame);
    EXPECT_EQ(LibraryDecode(bytes), source) << size;
    const auto blocks = BlockSizes(bytes);
    EXPECT_EQ(blocks.size(), (size + 4 * MiB - 1) / (4 * MiB)) << size;
    // One byte cannot shrink, because the frame's fixed overhead alone exceeds it.
    if (size >= 1000) {
      EXPECT_LT(bytes.size(), size) << "compressible input shrinks";
    }
    EXPECT_EQ(BytesOf(*TAnimationFrameCompression::Decompress(*frame)), source) << size;
  }
}

TEST(FrameCompression, DecompressReadsOneFrameFromThePosition) {
  const TBytes a = Pattern(300, 7), b = Pattern(50, 8);
  rtl::TMemoryStream stream;
  // Two bytes of leading junk show that Decompress starts at the stream's position, not at 0.
  stream.WriteBytes({0xEE, 0xEE});
  TAnimationFrameCompression::Compress(a.data(), 300)->SaveToStream(stream);
  // The offset where the second frame begins; the first Decompress must stop exactly here.
  const rtl::Int64 second = stream.Position();
  TAnimationFrameCompression::Compress(b.data(), 50)->SaveToStream(stream);
  stream.SetPosition(2);
  EXPECT_EQ(BytesOf(*TAnimationFrameCompression::Decompress(stream)), a);
  EXPECT_EQ(stream.Position(), second) << "left just behind the first frame";
  EXPECT_EQ(BytesOf(*TAnimationFrameCompression::Decompress(stream)), b);
}

TEST(FrameCompression, DamagedFramesRaiseClearErrors) {
  const TBytes source = Pattern(5000, 3);
  const TBytes good = BytesOf(*TAnimationFrameCompression::Compress(source.data(), 5000));
  struct TCase {
    const char* Name;
    // Built lazily, so each case damages its own fresh copy of good.
    std::function<TBytes()> Make;
    std::string Message;
  };
  // Byte 6 is the header checksum. size - 9 is the last data byte, just before the 8 trailing
  // bytes of end mark and checksum. Dropping 6 bytes cuts into the end mark, and byte 10 is the
  // high byte of the first block's size field, which makes the size huge.
  const TCase cases[] = {
      {"empty stream", [] { return TBytes(); }, "failed to decompress LZ4 data"},
      {"empty frame", [] { return BytesOf(*TAnimationFrameCompression::Compress(nullptr, 0)); },
       "failed to decompress LZ4 data"},
      {"wrong magic", [&] { TBytes b = good; b[0] ^= 0xFF; return b; },
       "failed to decompress LZ4 data: ERROR_frameType_unknown"},
      {"header checksum", [&] { TBytes b = good; b[6] ^= 0x01; return b; },
       "failed to decompress LZ4 data: ERROR_headerChecksum_invalid"},
      {"content changed", [&] { TBytes b = good; b[b.size() - 9] ^= 0x10; return b; }, "failed to decompress LZ4 data: "},
      {"content checksum", [&] { TBytes b = good; b.back() ^= 0x01; return b; },
       "failed to decompress LZ4 data: ERROR_contentChecksum_invalid"},
      {"truncated", [&] { return TBytes(good.begin(), good.end() - 6); }, "failed to decompress LZ4 data: truncated frame"},
      {"block size beyond the data", [&] { TBytes b = good; b[10] = 0x7F; return b; }, "failed to decompress LZ4 data: "},
  };
  for (const auto& c : cases) {
    rtl::TBytesStream stream(c.Make());
    const std::string message = MessageOf([&] { TAnimationFrameCompression::Decompress(stream); });
    // An expected message ending in a space is only a prefix, because the library's error name
    // after it may vary; rfind(..., 0) == 0 is a prefix test.
    if (c.Message.back() == ' ')
      EXPECT_EQ(message.rfind(c.Message, 0), 0u) << c.Name << ": " << message;
    else
      EXPECT_EQ(message, c.Message) << c.Name;
  }
}

// A damaged frame leaves nothing behind in the thread's decoder: the frames after it, on
// the same thread, decode as they would on a fresh one.
TEST(FrameCompression, DamagedFrameDoesNotSpoilLaterFrames) {
  const TBytes source = Pattern(3000, 5);
  const TBytes good = BytesOf(*TAnimationFrameCompression::Compress(source.data(), 3000));
  const TDamagedFrame damaged[] = {
      // Announces a content size, then fails inside its first block.
      {"content size announced", HexBytes("04224d186c70b970b908080000800b")},
      {"truncated", TBytes(good.begin(), good.end() - 6)},
      {"content checksum", [&] { TBytes b = good; b.back() ^= 0x01; return b; }()},
  };
  for (const auto& c : damaged) {
    rtl::TBytesStream bad(c.Frame);
    EXPECT_THROW(TAnimationFrameCompression::Decompress(bad), rtl::Exception) << c.Name;
    // Decoding twice shows that the recovery lasts, not just that the first call afterwards
    // resets.
    for (int round = 0; round < 2; ++round) {
      rtl::TBytesStream stream(good);
      EXPECT_EQ(BytesOf(*TAnimationFrameCompression::Decompress(stream)), source) << c.Name << ", frame " << round;
    }
  }
}

TEST(FrameCompression, TightComponentStreams) {
  // Three vertices with four interleaved components, so each tight stream must pick its own bytes
  // out of each vertex.
  fmx::TVertexBuffer mixed({TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::ColorF0, TVertexFormat::TexCoord1},
                           3);
  for (int i = 0; i < 3; ++i) {
    const float f = static_cast<float>(i);
    mixed.SetVertices(i, fmx::TPoint3D::Create(f, f + 0.5f, 3 - f));
    mixed.SetNormals(i, fmx::TPoint3D::Create(0, 1, f));
    mixed.SetColorF(0, i, fmx::TAlphaColorF::Create(1.0f, 0.5f, 0.0f, 1.0f));
    mixed.SetTexCoord(1, i, fmx::TPointF::Create(f * 2, 0.25f));
  }
  // The component alone, packed vertex after vertex with no stride.
  auto tight = [](TVertexFormat AFormat, const fmx::TVertexBuffer* ABuffer) {
    return BytesOf(*TAnimationFrameCompression::GetSourceStream(AFormat, ABuffer));
  };
  auto floats = [](std::initializer_list<float> AValues) {
    TBytes bytes(AValues.size() * 4);
    std::memcpy(bytes.data(), std::data(AValues), bytes.size());
    return bytes;
  };
  // The three vertices are (0, 0.5, 3), (1, 1.5, 2) and (2, 2.5, 1), written one after another.
  EXPECT_EQ(tight(TVertexFormat::Vertex, &mixed), floats({0, 0.5f, 3, 1, 1.5f, 2, 2, 2.5f, 1}));
  EXPECT_EQ(tight(TVertexFormat::Normal, &mixed), floats({0, 1, 0, 0, 1, 1, 0, 1, 2}));
  EXPECT_EQ(tight(TVertexFormat::TexCoord1, &mixed), floats({0, 0.25f, 2, 0.25f, 4, 0.25f}));
  // Float colours are written as packed colours; Color0 reads the same set.
  const std::uint32_t orange = fmx::AlphaColorToCardinal(fmx::TAlphaColorF::Create(1.0f, 0.5f, 0.0f, 1.0f).ToAlphaColor());
  TBytes packed(12);
  for (int i = 0; i < 3; ++i) std::memcpy(packed.data() + 4 * i, &orange, 4);
  EXPECT_EQ(tight(TVertexFormat::ColorF0, &mixed), packed);
  EXPECT_EQ(tight(TVertexFormat::Color0, &mixed), packed);
  // 3 vertices × 12 bytes of a Tangent = 36 zero bytes.
  EXPECT_EQ(tight(TVertexFormat::Tangent, &mixed), TBytes(36, 0)) << "a missing component reads as zeros";
  // With no buffer the stream is empty, not zero-filled.
  EXPECT_EQ(tight(TVertexFormat::Vertex, nullptr), TBytes());

  // A buffer of nothing but the component is the tight stream; another lone component of the
  // same size is not mistaken for it.
  fmx::TVertexBuffer positions({TVertexFormat::Vertex}, 3), colour1({TVertexFormat::Color1}, 2);
  positions.SetVertices(2, fmx::TPoint3D::Create(7, 8, 9));
  colour1.SetColor(1, 0, fmx::claRed);
  // With one component the buffer already holds the tight layout, 3 × 12 = 36 bytes.
  EXPECT_EQ(tight(TVertexFormat::Vertex, &positions), TBytes(positions.Buffer(), positions.Buffer() + 36));
  // colour1 has no Color0, so asking for Color0 gives 2 × 4 zero bytes rather than its Color1
  // bytes of the same size.
  EXPECT_EQ(tight(TVertexFormat::Color0, &colour1), TBytes(8, 0));

  // Appended behind what the stream holds, position 0 after; Compress holds the same bytes.
  rtl::TMemoryStream stream;
  stream.WriteBytes({0xAB});
  TAnimationFrameCompression::SetSourceStream(TVertexFormat::TexCoord1, &mixed, stream);
  EXPECT_EQ(stream.Position(), 0);
  // The one junk byte plus 3 vertices × 2 floats × 4 bytes = 25.
  EXPECT_EQ(stream.Size(), 1 + 24);
  const auto frame = TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &mixed);
  // The format-and-buffer overload of Compress frames exactly the tight stream.
  EXPECT_EQ(LibraryDecode(BytesOf(*frame)), tight(TVertexFormat::Vertex, &mixed));
}
