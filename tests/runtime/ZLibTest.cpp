/*
 * Exercises the zlib-backed compression and decompression streams and the one-shot byte helpers.
 * The tests cover round trips at each level and format, the header bytes, interop with the gzip
 * tool, error messages for cut or damaged input, which stream operations are allowed, seeking on
 * the inflating stream, and where the source stream is left. The helpers in the anonymous
 * namespace build deterministic input and compress it through a scoped TZCompressionStream. They
 * read the result back in uneven chunks so that reads never line up with the stream's internal
 * buffers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "rtl/BinaryIO.h"
#include "rtl/Streams.h"
#include "rtl/ZLib.h"
#include "runtime/TempDir.h"

using namespace rtl;

namespace {

// Window bits follow zlib's convention: 15 gives a zlib header and trailer, 15 + 16 gives gzip
// framing, and a negative value gives raw deflate with no framing.
constexpr int kZlib = 15;
constexpr int kGzip = 31;
constexpr int kRaw = -15;

// Memory() can be null for a stream that never allocated, so an empty stream yields an empty
// vector instead of building from a null range.
TBytes Content(TMemoryStream& AStream) {
  const Byte* p = AStream.Memory();
  return p ? TBytes(p, p + AStream.Size()) : TBytes();
}

// The same seed always gives the same bytes, so a failure can be reproduced; each byte keeps the
// low 8 bits of one generator draw.
TBytes RandomBytes(std::size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  TBytes result(ACount);
  for (Byte& b : result) b = static_cast<Byte>(rng());
  return result;
}

// Text-like data: short runs from a small alphabet, compresses well.
TBytes RepetitiveBytes(std::size_t ACount) {
  TBytes result(ACount);
  // The phrase is 23 characters long, and (i * 7 / 5) % 23 walks it unevenly: i = 0..5 picks
  // indexes 0, 1, 2, 4, 5, 7. The sequence repeats every 115 bytes, because i = 115 gives 161 = 7
  // * 23.
  for (std::size_t i = 0; i < ACount; ++i) result[i] = static_cast<Byte>("vertex normal texcoord "[(i * 7 / 5) % 23]);
  return result;
}

TBytes Compress(const TBytes& AData, TZCompressionLevel ALevel = TZCompressionLevel::zcDefault,
                int AWindowBits = kZlib) {
  TMemoryStream dest;
  {
    // The inner scope destroys the compression stream before dest is read, so anything it writes
    // on destruction is part of the result.
    TZCompressionStream z(dest, ALevel, AWindowBits);
    z.WriteBuffer(AData.data(), static_cast<Int64>(AData.size()));
  }
  return Content(dest);
}

// Reads everything, in chunk sizes that do not line up with any internal buffer.
TBytes ReadAllInOddChunks(TStream& AStream) {
  // The sizes cycle through tiny reads and reads larger than 64 KiB, so both buffered and
  // larger-than-buffer paths are hit.
  static const std::size_t chunks[] = {1, 3, 7, 4093, 65537, 100003};
  TBytes result;
  for (std::size_t i = 0;; ++i) {
    std::size_t chunk = chunks[i % std::size(chunks)];
    std::size_t done = result.size();
    result.resize(done + chunk);
    // The vector grows by a whole chunk, then shrinks to the n bytes actually read; only a read of
    // 0 ends the loop, so short reads just continue.
    Int64 n = AStream.Read(result.data() + done, static_cast<Int64>(chunk));
    result.resize(done + static_cast<std::size_t>(n));
    if (n == 0) return result;
  }
}

// kZlib + 32 asks the reader to detect a zlib or gzip header on its own; it cannot detect raw
// data.
TBytes Decompress(const TBytes& ACompressed, int AWindowBits = kZlib + 32) {
  TBytesStream source(ACompressed);
  TZDecompressionStream z(source, AWindowBits);
  return ReadAllInOddChunks(z);
}

// Only EZDecompressionError is caught and turned into its message. When no exception is thrown, a
// sentinel string comes back, so EXPECT_EQ prints what happened.
std::string ErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EZDecompressionError& e) {
    return e.Message();
  }
  return "(no EZDecompressionError)";
}

void WriteFile(const std::string& AName, const TBytes& AData) {
  std::ofstream out(AName, std::ios::binary);
  out.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

TBytes ReadFile(const std::string& AName) {
  std::ifstream in(AName, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// std::system returns 0 only when the gzip command ran and exited successfully; its output is
// discarded.
bool HaveGzip() { return std::system("gzip --version >/dev/null 2>&1") == 0; }

}  // namespace

TEST(ZLib, RoundTripsAtEveryLevelAndFormat) {
  struct TData {
    const char* Name;
    TBytes Bytes;
  };
  const TData data[] = {
      {"empty", {}},
      {"small", {'h', 'e', 'l', 'l', 'o'}},
      {"1 MB random", RandomBytes(1 << 20, 1)},
      {"1 MB repetitive", RepetitiveBytes(1 << 20)},
  };
  const TZCompressionLevel levels[] = {TZCompressionLevel::zcNone, TZCompressionLevel::zcFastest,
                                       TZCompressionLevel::zcDefault, TZCompressionLevel::zcMax};
  for (const TData& d : data) {
    for (TZCompressionLevel level : levels) {
      // This gives 4 inputs by 4 levels by 3 formats, 48 round trips in all, including empty input
      // in every format.
      for (int bits : {kZlib, kGzip, kRaw}) {
        SCOPED_TRACE(testing::Message() << d.Name << ", level " << static_cast<int>(level) << ", bits " << bits);
        TBytes packed = Compress(d.Bytes, level, bits);
        // Raw output must be read with raw window bits because it has no header to detect.
        EXPECT_EQ(Decompress(packed, bits == kRaw ? kRaw : kZlib + 32), d.Bytes);
      }
    }
  }
}

TEST(ZLib, LevelsMatter) {
  TBytes data = RepetitiveBytes(1 << 20);
  std::size_t none = Compress(data, TZCompressionLevel::zcNone).size();
  std::size_t fastest = Compress(data, TZCompressionLevel::zcFastest).size();
  std::size_t max = Compress(data, TZCompressionLevel::zcMax).size();
  // Level none still frames the data in stored blocks, so its output is larger than the input.
  EXPECT_GT(none, data.size());  // stored blocks: the data plus framing
  EXPECT_LT(fastest, data.size() / 10);
  EXPECT_LE(max, fastest);
}

TEST(ZLib, HeadersFollowWindowBits) {
  TBytes zlib = Compress({1, 2, 3}, TZCompressionLevel::zcDefault, kZlib);
  TBytes gzip = Compress({1, 2, 3}, TZCompressionLevel::zcDefault, kGzip);
  // 0x78 is the zlib header byte for deflate with a 32 KiB window. Read as a big-endian 16-bit
  // number, the two header bytes must be a multiple of 31.
  EXPECT_EQ(zlib[0], 0x78);
  EXPECT_EQ((zlib[0] * 256 + zlib[1]) % 31, 0);
  // 1F 8B is the gzip magic number.
  EXPECT_EQ(gzip[0], 0x1F);
  EXPECT_EQ(gzip[1], 0x8B);
  // Raw data has no header for the default (detecting) reader to find.
  EXPECT_EQ(ErrorOf([] { Decompress(Compress({1, 2, 3}, TZCompressionLevel::zcDefault, kRaw)); }), "data error");
}

TEST(ZLib, OneShotHelpers) {
  // The one-shot helpers must agree with the stream: ZCompressBytes output must be readable by the
  // detecting stream reader, and ZDecompressBytes must also accept gzip.
  for (const TBytes& data : {TBytes{}, RandomBytes(1000, 2), RepetitiveBytes(300000)}) {
    SCOPED_TRACE(data.size());
    TBytes packed = ZCompressBytes(data, TZCompressionLevel::zcMax);
    EXPECT_EQ(Decompress(packed), data);  // same format as the stream's
    EXPECT_EQ(ZDecompressBytes(packed), data);
    EXPECT_EQ(ZDecompressBytes(Compress(data, TZCompressionLevel::zcFastest, kGzip)), data);
  }
}

TEST(ZLib, InteroperatesWithTheGzipTool) {
  if (!HaveGzip()) GTEST_SKIP() << "gzip is not installed";
  nvtest::TTempDir dir;
  TBytes data = RepetitiveBytes(200000);
  TBytes random = RandomBytes(50000, 3);
  data.insert(data.end(), random.begin(), random.end());

  // Ours to gzip.
  WriteFile(dir.File("ours.gz"), Compress(data, TZCompressionLevel::zcDefault, kGzip));
  // Paths are wrapped in single quotes so the shell passes each as one argument.
  ASSERT_EQ(std::system(("gzip -dc '" + dir.File("ours.gz") + "' > '" + dir.File("ours.out") + "'").c_str()), 0);
  EXPECT_EQ(ReadFile(dir.File("ours.out")), data);

  // gzip to ours, with the header detected and with it required.
  WriteFile(dir.File("theirs"), data);
  ASSERT_EQ(std::system(("gzip -9 -c '" + dir.File("theirs") + "' > '" + dir.File("theirs.gz") + "'").c_str()), 0);
  TBytes theirs = ReadFile(dir.File("theirs.gz"));
  // gzip output is read twice: once with header detection and once with gzip framing required.
  EXPECT_EQ(Decompress(theirs), data);
  EXPECT_EQ(Decompress(theirs, kGzip), data);
  EXPECT_EQ(ZDecompressBytes(theirs), data);
}

TEST(ZLib, TruncatedDataRaises) {
  TBytes data = RepetitiveBytes(100000);
  TBytes random = RandomBytes(100000, 4);
  data.insert(data.end(), random.begin(), random.end());
  for (int bits : {kZlib, kGzip}) {
    TBytes packed = Compress(data, TZCompressionLevel::zcDefault, bits);
    // Nothing, inside the header, inside the data, inside the trailer, one byte short.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}, packed.size() / 2,
                            packed.size() - 5, packed.size() - 1}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << ", cut at " << cut << " of " << packed.size());
      TBytes head(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(ErrorOf([&] { Decompress(head); }), "unexpected end of compressed data");
      EXPECT_EQ(ErrorOf([&] { ZDecompressBytes(head); }), "unexpected end of compressed data");
    }
  }
}

TEST(ZLib, DamagedDataRaises) {
  TBytes packed = Compress(RepetitiveBytes(50000));
  TBytes badChecksum = packed;
  // Flipping the low bit of the last byte alters the zlib trailer's checksum, while the deflate
  // data itself still decodes.
  badChecksum[badChecksum.size() - 1] = static_cast<Byte>(badChecksum[badChecksum.size() - 1] ^ 0x01);
  TBytes badBlock = packed;
  // Index 2 is the first byte after the two-byte zlib header. Setting it to 0xFF gives block type
  // bits 11, which deflate reserves.
  badBlock[2] = 0xFF;  // first block header: reserved block type
  struct TCase {
    const char* Name;
    TBytes Data;
  };
  const TCase cases[] = {
      {"text", {'n', 'o', 't', ' ', 'c', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd'}},
      {"random", RandomBytes(5000, 5)},
      {"checksum", badChecksum},
      {"block type", badBlock},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Plain text, random bytes, a bad checksum and a bad block type must all give the same "data
    // error" message from both APIs.
    EXPECT_EQ(ErrorOf([&] { Decompress(c.Data); }), "data error");
    EXPECT_EQ(ErrorOf([&] { ZDecompressBytes(c.Data); }), "data error");
  }
  // Once damaged, it stays damaged: no hang, no output.
  TBytesStream source(RandomBytes(100, 6));
  TZDecompressionStream z(source);
  Byte buffer[16];
  // The second read throws again instead of returning data or looping, so the error state
  // persists.
  EXPECT_THROW(z.Read(buffer, sizeof buffer), EZDecompressionError);
  EXPECT_THROW(z.Read(buffer, sizeof buffer), EZDecompressionError);
}

TEST(ZLib, CompressionStreamIsWriteOnly) {
  TMemoryStream dest;
  TZCompressionStream z(dest);
  EXPECT_EQ(z.Write("abcdef", 6), 6);
  EXPECT_EQ(z.Position(), 6);
  // Seeking by 0 from the current position is allowed as a way to ask for the position; every
  // other positioning call below must throw.
  EXPECT_EQ(z.Seek(0, TSeekOrigin::soCurrent), 6);
  Byte buffer[4];
  struct TCase {
    const char* Name;
    std::function<void()> Action;
  };
  const TCase invalid[] = {
      {"Read", [&] { z.Read(buffer, 4); }},
      {"Seek to the start", [&] { z.Seek(0, TSeekOrigin::soBeginning); }},
      {"Seek ahead", [&] { z.Seek(1, TSeekOrigin::soCurrent); }},
      {"SetSize", [&] { z.SetSize(0); }},
  };
  for (const TCase& c : invalid) {
    SCOPED_TRACE(c.Name);
    try {
      c.Action();
      ADD_FAILURE() << "no exception";
    } catch (const EZCompressionError& e) {
      EXPECT_EQ(e.Message(), "Invalid ZStream operation!");
    }
  }
}

TEST(ZLib, FinishIsIdempotentAndEndsWriting) {
  TMemoryStream dest;
  // Compressed bytes start at the destination's current position, after "HDR", and the earlier
  // bytes are kept.
  dest.Write("HDR", 3);  // compressed data goes where the destination stands
  TZCompressionStream z(dest, TZCompressionLevel::zcMax);
  TBytes data = RepetitiveBytes(70000);
  z.WriteBuffer(data.data(), static_cast<Int64>(data.size()));
  z.Finish();
  Int64 size = dest.Size();
  // A second Finish must add no bytes, and a Write after finishing throws.
  z.Finish();
  EXPECT_EQ(dest.Size(), size);
  EXPECT_TRUE(z.Finished());
  // For this highly repetitive input the reported rate is expected to be above 90.
  EXPECT_GT(z.CompressionRate(), 90.0f);
  EXPECT_THROW(z.Write("x", 1), EZCompressionError);
  TBytes all = Content(dest);
  // The streamed output at level max must match the one-shot helper byte for byte.
  EXPECT_EQ(TBytes(all.begin() + 3, all.end()), ZCompressBytes(data, TZCompressionLevel::zcMax));
}

TEST(ZLib, BadWindowBitsRaise) {
  TMemoryStream stream;
  // 99 is outside the accepted window-bits range for both directions, so construction throws.
  EXPECT_THROW(TZCompressionStream(stream, TZCompressionLevel::zcDefault, 99), EZCompressionError);
  EXPECT_THROW(TZDecompressionStream(stream, 99), EZDecompressionError);
  // An owned source is freed even when construction fails.
  EXPECT_THROW(TZDecompressionStream(*Create<TMemoryStream>(), 99, true), EZDecompressionError);
}

TEST(ZLib, DecompressionStreamSeeksAndSizes) {
  TBytes data = RandomBytes(300000, 7);
  TBytesStream source(Compress(data));
  TZDecompressionStream z(source);
  auto at = [&](Int64 APos, std::size_t ACount) {
    return TBytes(data.begin() + APos, data.begin() + APos + static_cast<std::ptrdiff_t>(ACount));
  };
  // A forward seek inflates and discards data up to the target; a backward seek that goes too far
  // restarts inflation from the source.
  EXPECT_EQ(z.Seek(100000, TSeekOrigin::soBeginning), 100000);  // forward by inflating
  EXPECT_EQ(z.ReadBytes(10), at(100000, 10));
  EXPECT_EQ(z.Seek(-5, TSeekOrigin::soCurrent), 100005);  // a short step back
  EXPECT_EQ(z.ReadBytes(10), at(100005, 10));
  EXPECT_EQ(z.Seek(50, TSeekOrigin::soBeginning), 50);  // further back: restarts
  EXPECT_EQ(z.ReadBytes(10), at(50, 10));
  // Size has to inflate to the end to learn the length; afterwards Position is still 60, where the
  // earlier read left it.
  EXPECT_EQ(z.Size(), 300000);  // inflated to the end and back
  EXPECT_EQ(z.Position(), 60);
  EXPECT_EQ(z.ReadBytes(10), at(60, 10));
  EXPECT_EQ(z.Seek(-10, TSeekOrigin::soEnd), 299990);
  EXPECT_EQ(z.ReadBytes(10), at(299990, 10));
  EXPECT_EQ(z.Seek(0, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(ReadAllInOddChunks(z), data);
  // A target past the end is clamped to 300000, while a negative target throws.
  EXPECT_EQ(z.Seek(1000, TSeekOrigin::soEnd), 300000);  // past the end stops at the end
  EXPECT_THROW(z.Seek(-1, TSeekOrigin::soBeginning), EZDecompressionError);
  Byte b = 0;
  EXPECT_THROW(z.Write(&b, 1), EZDecompressionError);
  EXPECT_THROW(z.SetSize(0), EZDecompressionError);
}

TEST(ZLib, StepBackAfterALargeReadGivesTheBytesThere) {
  // A read larger than the internal buffer inflates straight into the caller's memory;
  // a short step back after it must not land in what the buffer held before.
  TBytes data = RandomBytes(300000, 9);
  TBytesStream source(Compress(data));
  TZDecompressionStream z(source);
  EXPECT_EQ(z.ReadBytes(10), TBytes(data.begin(), data.begin() + 10));  // fills the buffer
  TBytes big(200000);
  z.ReadBuffer(big.data(), static_cast<Int64>(big.size()));  // drains it, then reads directly
  // After 10 + 200000 bytes the position is 200010, so stepping back 5 gives 200005.
  EXPECT_EQ(z.Seek(-5, TSeekOrigin::soCurrent), 200005);
  EXPECT_EQ(z.ReadBytes(10), TBytes(data.begin() + 200005, data.begin() + 200015));
}

TEST(ZLib, SourceIsLeftRightAfterTheCompressedData) {
  // A container: a prefix, compressed data, then more records.
  TBytes data = RandomBytes(200000, 8);
  TBytes packed = Compress(data);
  TMemoryStream container;
  container.Write("PREFIX", 6);
  container.WriteBuffer(packed.data(), static_cast<Int64>(packed.size()));
  container.Write("TAIL", 4);
  container.SetPosition(6);
  {
    TZDecompressionStream z(container);
    EXPECT_EQ(ReadAllInOddChunks(z), data);
    // The inflater must consume exactly the compressed bytes, leaving the container at 6 +
    // packed.size(), where "TAIL" begins.
    EXPECT_EQ(container.Position(), 6 + static_cast<Int64>(packed.size()));
    // Position 0 of the inflating stream is container offset 6, where decompression started.
    EXPECT_EQ(z.Seek(0, TSeekOrigin::soBeginning), 0);  // back to the data's start, not the container's
    EXPECT_EQ(z.ReadBytes(100), TBytes(data.begin(), data.begin() + 100));
  }
  container.SetPosition(6 + static_cast<Int64>(packed.size()));
  EXPECT_EQ(container.ReadBytes(4), (TBytes{'T', 'A', 'I', 'L'}));
}

TEST(ZLib, BinaryReaderOverInflatedData) {
  TMemoryStream packed;
  {
    TZCompressionStream z(packed);
    TBinaryWriter w(z);
    for (Integer i = 0; i < 20000; ++i) {
      // Each record is an Integer followed by a string, written through the compression stream,
      // which is flushed when the scope closes.
      w.Write(i);
      w.Write("item");
    }
  }
  packed.SetPosition(0);
  TBinaryReader r(*Create<TZDecompressionStream>(packed), nullptr, true);
  for (Integer i = 0; i < 20000; ++i) {
    ASSERT_EQ(r.ReadInteger(), i);
    // PeekChar reports 4 ahead of each string without consuming it, and ReadString still returns
    // the full "item".
    ASSERT_EQ(r.PeekChar(), 4);
    ASSERT_EQ(r.ReadString(), "item");
  }
  // At the end PeekChar returns -1, but ReadByte throws EStreamError.
  EXPECT_EQ(r.PeekChar(), -1);
  EXPECT_THROW(r.ReadByte(), EStreamError);
}
