// The bound on the size of a zip entry: hostile entries end in a clear error before the
// reader holds much memory, and a small limit is held to the stated and the inflated size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/TestSupport.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"

#if defined(__SANITIZE_ADDRESS__)
#define NV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_TEST_ASAN 1
#endif
#endif

using namespace rtl;

namespace {

constexpr Int64 kMiB = 1 << 20;

void Put16(TBytes& AOut, unsigned AValue) {
  AOut.push_back(static_cast<Byte>(AValue));
  AOut.push_back(static_cast<Byte>(AValue >> 8));
}
void Put32(TBytes& AOut, Cardinal AValue) {
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<Byte>(AValue >> (8 * i)));
}
void Patch32(TBytes& ABytes, std::size_t AAt, Cardinal AValue) {
  for (int i = 0; i < 4; ++i) ABytes[AAt + i] = static_cast<Byte>(AValue >> (8 * i));
}

// An archive of one deflated entry "bomb.bin" whose headers state ASize and ACrc.
TBytes OneEntryArchive(const TBytes& APacked, Cardinal ASize, Cardinal ACrc) {
  const std::string name = "bomb.bin";
  TBytes out;
  Put32(out, 0x04034b50);
  Put16(out, 20), Put16(out, 0), Put16(out, 8), Put32(out, 0);
  Put32(out, ACrc), Put32(out, static_cast<Cardinal>(APacked.size())), Put32(out, ASize);
  Put16(out, static_cast<unsigned>(name.size())), Put16(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), APacked.begin(), APacked.end());
  const Cardinal directory = static_cast<Cardinal>(out.size());
  Put32(out, 0x02014b50);
  Put16(out, 20), Put16(out, 20), Put16(out, 0), Put16(out, 8), Put32(out, 0);
  Put32(out, ACrc), Put32(out, static_cast<Cardinal>(APacked.size())), Put32(out, ASize);
  Put16(out, static_cast<unsigned>(name.size())), Put16(out, 0), Put16(out, 0);
  Put16(out, 0), Put16(out, 0), Put32(out, 0), Put32(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  const Cardinal directorySize = static_cast<Cardinal>(out.size()) - directory;
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0), Put16(out, 1), Put16(out, 1);
  Put32(out, directorySize), Put32(out, directory), Put16(out, 0);
  return out;
}

// Raw deflate of ACount zero bytes, fed a mebibyte at a time; its CRC-32 goes to ACrc.
TBytes DeflatedZeros(Int64 ACount, Cardinal& ACrc) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate could not start");
  const TBytes zeros(static_cast<std::size_t>(kMiB), 0);
  TBytes out, chunk(64 * 1024);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (Int64 left = ACount; left >= 0;) {
    const uInt n = static_cast<uInt>(std::min<Int64>(left, kMiB));
    crc = crc32(crc, zeros.data(), n);
    z.next_in = const_cast<Byte*>(zeros.data());
    z.avail_in = n;
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&z, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  ACrc = static_cast<Cardinal>(crc);
  return out;
}

TBytes RandomBytes(std::size_t ACount) {
  std::mt19937 rng(11);
  TBytes out(ACount);
  for (Byte& b : out) b = static_cast<Byte>(rng());
  return out;
}

TBytes Deflated(const TBytes& AData) {
  TMemoryStream stream;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmWrite);
  zip.Add(AData, "x");
  zip.Close();
  // The packed data of the only entry: after its 30-byte local header and 1-byte name.
  const Cardinal packed = stream.Memory()[18] | (stream.Memory()[19] << 8) | (stream.Memory()[20] << 16) |
                          (static_cast<Cardinal>(stream.Memory()[21]) << 24);
  return TBytes(stream.Memory() + 31, stream.Memory() + 31 + packed);
}

// The message of the EZipException that reading every entry raises; "(no exception)".
std::string ReadError(const TBytes& AArchive) {
  TBytesStream stream(AArchive);
  TZipFile zip;
  try {
    zip.Open(&stream, TZipMode::zmRead);
    for (int i = 0; i < zip.FileCount(); ++i) zip.Read(i);
  } catch (const EZipException& e) {
    return e.Message();
  }
  return "(no exception)";
}

struct THostileCase {
  const char* Name;
  std::function<TBytes()> Archive;
  const char* Message;  // a part of the message raised
};
void PrintTo(const THostileCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// 300 MiB of zeros deflate to about 306 KB: the directory tells the truth.
const TBytes& ZerosBomb() {
  static const TBytes archive = [] {
    Cardinal crc = 0;
    const TBytes packed = DeflatedZeros(300 * kMiB, crc);
    return OneEntryArchive(packed, static_cast<Cardinal>(300 * kMiB), crc);
  }();
  return archive;
}

// About as many packed bytes, incompressible, stating a size the data does not back.
TBytes LyingArchive(Int64 AStated) {
  static const TBytes packed = Deflated(RandomBytes(310 * 1024));
  return OneEntryArchive(packed, static_cast<Cardinal>(AStated), 0);
}

const THostileCase kHostileCases[] = {
    {"ThreeHundredMiBOfZeros", [] { return ZerosBomb(); },
     "Zip entry \"bomb.bin\" is too large: 314572800 bytes stated, more than the limit of 268435456 bytes"},
    {"StatedSizePastTheLimit", [] { return LyingArchive(300 * kMiB); },
     "Zip entry \"bomb.bin\" is too large: 314572800 bytes stated"},
    {"StatedSizeWithinTheLimitButNotInTheData", [] { return LyingArchive(200 * kMiB); },
     "Zip entry \"bomb.bin\": size does not match the directory"},
};

class ZipHostileEntry : public ::testing::TestWithParam<THostileCase> {};

TEST_P(ZipHostileEntry, IsRefusedWithAClearError) {
  ASSERT_EQ(TZipFile::MaxEntrySize(), 256 * kMiB);
  const std::string message = ReadError(GetParam().Archive());
  EXPECT_NE(message.find(GetParam().Message), std::string::npos) << message;
}

// In a child process whose address space may grow by 64 MB at most: the reader must reach
// its error without allocating more (an allocation past that fails with bad_alloc, which
// the child reports apart from the error).
TEST_P(ZipHostileEntry, IsRefusedBeforeTheReaderHolds64MB) {
#ifdef NV_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer reserves far more address space than RLIMIT_AS could bound; "
                  "the plain build checks the allocation";
#endif
  const TBytes archive = GetParam().Archive();
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  ASSERT_GT(pages, 0);
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 64 * kMiB;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(4);
    int code = 1;  // no error at all
    std::string message;
    try {
      message = ReadError(archive);
      if (message != "(no exception)") code = 0;
    } catch (const std::bad_alloc&) {
      code = 2;
    } catch (...) {
      code = 3;
    }
    if (write(pipeFds[1], message.data(), message.size()) < 0) code = 5;
    _exit(code);
  }
  close(pipeFds[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: out of memory under the bound, 3: another exception";
  EXPECT_NE(message.find(GetParam().Message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipHostileEntry, ::testing::ValuesIn(kHostileCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Sets the limit for one test and puts the default back.
struct TLimitScope {
  explicit TLimitScope(Int64 AValue) { TZipFile::SetMaxEntrySize(AValue); }
  ~TLimitScope() { TZipFile::SetMaxEntrySize(Saved); }
  Int64 Saved = TZipFile::MaxEntrySize();
};

TEST(ZipEntryLimit, ASmallLimitHoldsForTheStatedAndTheInflatedSize) {
  constexpr Int64 kLimit = 4096;
  const auto archive = [](const TBytes& AData, TZipCompression AMethod) {
    TMemoryStream stream;
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(AData, "entry.bin", AMethod);
    zip.Close();
    return TBytes(stream.Memory(), stream.Memory() + stream.Size());
  };
  const TBytes ones(10000, 1);
  const struct {
    const char* Name;
    TBytes Archive;
    const char* Message;  // "" when the entry reads
  } cases[] = {
      {"stored at the limit", archive(TBytes(kLimit, 7), TZipCompression::zcStored), ""},
      {"deflated at the limit", archive(TBytes(kLimit, 7), TZipCompression::zcDeflate), ""},
      {"stored past the limit", archive(TBytes(kLimit + 1, 7), TZipCompression::zcStored),
       "Zip entry \"entry.bin\" is too large: 4097 bytes stated, more than the limit of 4096 bytes "
       "(TZipFile::MaxEntrySize)"},
      {"deflated past the limit", archive(ones, TZipCompression::zcDeflate),
       "Zip entry \"entry.bin\" is too large: 10000 bytes stated, more than the limit of 4096 bytes "
       "(TZipFile::MaxEntrySize)"},
      // The directory claims the limit; the data goes on past it.
      {"inflating past the stated limit",
       [&] {
         TBytes bytes = archive(ones, TZipCompression::zcDeflate);
         const std::size_t directory = bytes[bytes.size() - 6] | (bytes[bytes.size() - 5] << 8);
         Patch32(bytes, directory + 24, kLimit);
         return bytes;
       }(),
       "Zip entry \"entry.bin\" is too large: it inflates past the limit of 4096 bytes (TZipFile::MaxEntrySize)"},
  };
  const TLimitScope scope(kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string message = ReadError(c.Archive);
    if (*c.Message == 0)
      EXPECT_EQ(message, "(no exception)");
    else
      EXPECT_EQ(message, c.Message);
  }
}

TEST(ZipEntryLimit, TheLimitIsAtLeastOneByte) {
  for (Int64 bad : {Int64(0), Int64(-1)})
    EXPECT_EQ(nvtest::MessageOf([&] { TZipFile::SetMaxEntrySize(bad); }),
              "TZipFile.SetMaxEntrySize: the limit must be at least 1");
  EXPECT_EQ(TZipFile::MaxEntrySize(), 256 * kMiB);
}

}  // namespace
