#include "rtl/ZLib.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "rtl/Log.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EZLibError, "System.ZLib")
NV_IMPLEMENT_CLASS(EZCompressionError, "System.ZLib")
NV_IMPLEMENT_CLASS(EZDecompressionError, "System.ZLib")
NV_IMPLEMENT_CLASS(TZCompressionStream, "System.ZLib")
NV_IMPLEMENT_CLASS(TZDecompressionStream, "System.ZLib")

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// zlib counts in 32-bit uInt: larger buffers are fed in pieces of this size.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
constexpr const char* kInvalidOperation = "Invalid ZStream operation!";
constexpr const char* kTruncated = "unexpected end of compressed data";

int LevelValue(TZCompressionLevel ALevel) {
  switch (ALevel) {
    case TZCompressionLevel::zcNone: return Z_NO_COMPRESSION;
    case TZCompressionLevel::zcFastest: return Z_BEST_SPEED;
    case TZCompressionLevel::zcDefault: return Z_DEFAULT_COMPRESSION;
    case TZCompressionLevel::zcMax: return Z_BEST_COMPRESSION;
  }
  throw EZCompressionError(zError(Z_STREAM_ERROR));
}

std::string ZText(int ACode) {
  const char* text = zError(ACode);
  return text && *text ? text : "zlib error " + std::to_string(ACode);
}

// Error of an inflate call that could not go on. Z_BUF_ERROR while the caller keeps
// room for output means the input ran out before the end of the data.
[[noreturn]] void RaiseInflateError(int ACode) {
  throw EZDecompressionError(ACode == Z_BUF_ERROR ? kTruncated : ZText(ACode));
}

uInt ChunkSize(std::size_t ACount) { return static_cast<uInt>(std::min(ACount, kMaxChunk)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// TZCompressionStream

TZCompressionStream::TZCompressionStream(TStream& ADest, TZCompressionLevel ALevel, int AWindowBits)
    : FDest(ADest), FZ(std::make_unique<z_stream>()), FIn(kBufferSize), FOut(kBufferSize) {
  int rc = deflateInit2(FZ.get(), LevelValue(ALevel), Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw EZCompressionError(ZText(rc));
}

TZCompressionStream::~TZCompressionStream() {
  if (!FFinished) {
    try {
      Finish();
    } catch (const std::exception& e) {
      Log.Error(std::string("TZCompressionStream: compressed data left incomplete: ") + e.what());
    }
  }
  deflateEnd(FZ.get());
}

Int64 TZCompressionStream::Read(void*, Int64) { throw EZCompressionError(kInvalidOperation); }

Int64 TZCompressionStream::Write(const void* ABuffer, Int64 ACount) {
  if (FFinished) throw EZCompressionError(kInvalidOperation);
  if (ACount <= 0) return 0;
  const Byte* p = static_cast<const Byte*>(ABuffer);
  auto left = static_cast<std::size_t>(ACount);
  if (left < FIn.size() - FInLen) {
    // The common case for record writers: a few bytes at a time, gathered first.
    std::memcpy(FIn.data() + FInLen, p, left);
    FInLen += left;
  } else {
    if (FInLen > 0) {
      FZ->next_in = FIn.data();
      FZ->avail_in = static_cast<uInt>(FInLen);
      FInLen = 0;
      Deflate(Z_NO_FLUSH);
    }
    while (left >= FIn.size()) {
      uInt chunk = ChunkSize(left);
      FZ->next_in = const_cast<Byte*>(p);
      FZ->avail_in = chunk;
      Deflate(Z_NO_FLUSH);
      p += chunk;
      left -= chunk;
    }
    std::memcpy(FIn.data(), p, left);
    FInLen = left;
  }
  FTotalIn += ACount;
  return ACount;
}

void TZCompressionStream::Deflate(int AFlush) {
  int rc;
  do {
    FZ->next_out = FOut.data();
    FZ->avail_out = static_cast<uInt>(FOut.size());
    rc = deflate(FZ.get(), AFlush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZCompressionError(ZText(rc));
    std::size_t have = FOut.size() - FZ->avail_out;
    if (have > 0) {
      FDest.WriteBuffer(FOut.data(), static_cast<Int64>(have));
      FTotalOut += static_cast<Int64>(have);
    } else if (rc == Z_BUF_ERROR) {
      // No progress with a fresh output buffer: all input taken (or, finishing, a fault).
      if (AFlush == Z_FINISH) throw EZCompressionError(ZText(rc));
      break;
    }
  } while (AFlush == Z_FINISH ? rc != Z_STREAM_END : FZ->avail_out == 0);
}

Int64 TZCompressionStream::Seek(Int64 AOffset, TSeekOrigin AOrigin) {
  if (AOffset == 0 && AOrigin == TSeekOrigin::soCurrent) return FTotalIn;
  throw EZCompressionError(kInvalidOperation);
}

void TZCompressionStream::SetSize(Int64) { throw EZCompressionError(kInvalidOperation); }

void TZCompressionStream::Finish() {
  if (FFinished) return;
  // Marked first: after a failing destination, a second attempt would only append
  // a tail to data that is already broken.
  FFinished = true;
  FZ->next_in = FIn.data();
  FZ->avail_in = static_cast<uInt>(FInLen);
  FInLen = 0;
  Deflate(Z_FINISH);
  deflateEnd(FZ.get());
}

Single TZCompressionStream::CompressionRate() const {
  if (FTotalIn == 0) return 0;
  return static_cast<Single>(100.0 * (1.0 - static_cast<double>(FTotalOut) / static_cast<double>(FTotalIn)));
}

// ---------------------------------------------------------------------------------------
// TZDecompressionStream

TZDecompressionStream::TZDecompressionStream(TStream& ASource, int AWindowBits, bool AOwnsSource)
    : FSource(ASource), FOwnsSource(AOwnsSource) {
  try {
    FSourceStart = ASource.Position();
    FIn.resize(kBufferSize);
    FOut.resize(kBufferSize);
    FZ = std::make_unique<z_stream>();
    int rc = inflateInit2(FZ.get(), AWindowBits);
    if (rc != Z_OK) {
      FZ.reset();
      throw EZDecompressionError(ZText(rc));
    }
  } catch (...) {
    // The destructor will not run: keep the promise to free an owned source.
    if (AOwnsSource) ASource.Free();
    throw;
  }
}

TZDecompressionStream::~TZDecompressionStream() {
  inflateEnd(FZ.get());
  if (FOwnsSource) FSource.Free();
}

std::size_t TZDecompressionStream::Inflate(Byte* ADest, std::size_t ACount) {
  if (FStreamEnd || ACount == 0) return 0;
  FZ->next_out = ADest;
  FZ->avail_out = ChunkSize(ACount);
  const uInt asked = FZ->avail_out;
  while (FZ->avail_out > 0) {
    if (FZ->avail_in == 0 && !FSourceEnd) {
      Int64 n = FSource.Read(FIn.data(), static_cast<Int64>(FIn.size()));
      if (n <= 0) {
        FSourceEnd = true;
      } else {
        FZ->next_in = FIn.data();
        FZ->avail_in = static_cast<uInt>(n);
      }
    }
    int rc = inflate(FZ.get(), Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      FStreamEnd = true;
      // Hand back what was read beyond the compressed data, so that the source stands
      // right after it (containers keep more records there).
      if (FZ->avail_in > 0) {
        try {
          FSource.Seek(-static_cast<Int64>(FZ->avail_in), TSeekOrigin::soCurrent);
        } catch (const Exception&) {
          // A source that cannot seek back simply stays where it is.
        }
        FZ->avail_in = 0;
      }
      break;
    }
    if (rc != Z_OK) RaiseInflateError(rc);
  }
  std::size_t produced = asked - FZ->avail_out;
  FProduced += static_cast<Int64>(produced);
  if (FStreamEnd) FKnownSize = FProduced;
  return produced;
}

Int64 TZDecompressionStream::Read(void* ABuffer, Int64 ACount) {
  if (ACount <= 0) return 0;
  Byte* p = static_cast<Byte*>(ABuffer);
  auto left = static_cast<std::size_t>(ACount);
  std::size_t done = 0;
  while (left > 0) {
    if (FOutPos < FOutLen) {
      std::size_t take = std::min(left, FOutLen - FOutPos);
      std::memcpy(p + done, FOut.data() + FOutPos, take);
      FOutPos += take;
      FPosition += static_cast<Int64>(take);
      done += take;
      left -= take;
      continue;
    }
    if (FStreamEnd) break;
    if (left >= FOut.size()) {
      // Large reads inflate straight into the caller's buffer. The buffer's old bytes no
      // longer sit right behind the position, so a step back must not reuse them.
      FOutPos = 0;
      FOutLen = 0;
      std::size_t n = Inflate(p + done, left);
      FPosition += static_cast<Int64>(n);
      done += n;
      left -= n;
      if (n == 0) break;
    } else {
      FOutPos = 0;
      FOutLen = 0;
      FOutLen = Inflate(FOut.data(), FOut.size());
      if (FOutLen == 0) break;
    }
  }
  return static_cast<Int64>(done);
}

Int64 TZDecompressionStream::Write(const void*, Int64) { throw EZDecompressionError(kInvalidOperation); }

void TZDecompressionStream::SetSize(Int64) { throw EZDecompressionError(kInvalidOperation); }

void TZDecompressionStream::Restart() {
  FSource.Seek(FSourceStart, TSeekOrigin::soBeginning);
  int rc = inflateReset(FZ.get());
  if (rc != Z_OK) throw EZDecompressionError(ZText(rc));
  FZ->next_in = nullptr;
  FZ->avail_in = 0;
  FOutPos = 0;
  FOutLen = 0;
  FPosition = 0;
  FProduced = 0;
  FSourceEnd = false;
  FStreamEnd = false;
}

void TZDecompressionStream::SkipTo(Int64 ATarget) {
  while (FPosition < ATarget) {
    if (FOutPos == FOutLen) {
      if (FStreamEnd) break;
      FOutPos = 0;
      FOutLen = 0;
      FOutLen = Inflate(FOut.data(), FOut.size());
      if (FOutLen == 0) break;
    }
    auto take = static_cast<std::size_t>(std::min<Int64>(ATarget - FPosition, static_cast<Int64>(FOutLen - FOutPos)));
    FOutPos += take;
    FPosition += static_cast<Int64>(take);
  }
}

Int64 TZDecompressionStream::Seek(Int64 AOffset, TSeekOrigin AOrigin) {
  constexpr Int64 kMax = std::numeric_limits<Int64>::max();
  Int64 base = 0;
  switch (AOrigin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = FPosition; break;
    case TSeekOrigin::soEnd:
      if (AOffset >= 0) {
        SkipTo(kMax);
        return FPosition;
      }
      base = GetSize();
      break;
  }
  Int64 target;
  if (__builtin_add_overflow(base, AOffset, &target)) target = AOffset > 0 ? kMax : -1;
  if (target < 0) throw EZDecompressionError(kInvalidOperation);
  if (target < FPosition) {
    // A short step back (a peek) stays inside the bytes still buffered.
    Int64 back = FPosition - target;
    if (back <= static_cast<Int64>(FOutPos)) {
      FOutPos -= static_cast<std::size_t>(back);
      FPosition = target;
      return FPosition;
    }
    Restart();
  }
  SkipTo(target);
  return FPosition;
}

Int64 TZDecompressionStream::GetSize() {
  if (FKnownSize >= 0) return FKnownSize;
  Int64 position = FPosition;
  SkipTo(std::numeric_limits<Int64>::max());
  Int64 size = FPosition;
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// ---------------------------------------------------------------------------------------
// One-shot helpers

namespace {
struct TDeflateGuard {
  z_stream* Z;
  ~TDeflateGuard() { deflateEnd(Z); }
};
struct TInflateGuard {
  z_stream* Z;
  ~TInflateGuard() { inflateEnd(Z); }
};

// One step of a one-shot run: feeds the next piece of input once the last is used up,
// grows the output when it is full and points zlib at the free room. Returns that room.
uInt NextStep(z_stream& AZ, const TBytes& AIn, std::size_t& AInPos, TBytes& AOut, std::size_t AProduced) {
  if (AZ.avail_in == 0 && AInPos < AIn.size()) {
    AZ.next_in = const_cast<Byte*>(AIn.data() + AInPos);
    AZ.avail_in = ChunkSize(AIn.size() - AInPos);
    AInPos += AZ.avail_in;
  }
  if (AProduced == AOut.size()) AOut.resize(AOut.size() * 2);
  AZ.next_out = AOut.data() + AProduced;
  AZ.avail_out = ChunkSize(AOut.size() - AProduced);
  return AZ.avail_out;
}
}  // namespace

TBytes ZCompressBytes(const TBytes& AData, TZCompressionLevel ALevel) {
  z_stream z{};
  int rc = deflateInit(&z, LevelValue(ALevel));
  if (rc != Z_OK) throw EZCompressionError(ZText(rc));
  TDeflateGuard guard{&z};
  TBytes out(deflateBound(&z, static_cast<uLong>(AData.size())));
  std::size_t inPos = 0;
  std::size_t produced = 0;
  do {
    const uInt room = NextStep(z, AData, inPos, out, produced);
    rc = deflate(&z, inPos == AData.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZCompressionError(ZText(rc));
    produced += room - z.avail_out;
  } while (rc != Z_STREAM_END);
  out.resize(produced);
  return out;
}

TBytes ZDecompressBytes(const TBytes& AData) {
  z_stream z{};
  int rc = inflateInit2(&z, 15 + 32);
  if (rc != Z_OK) throw EZDecompressionError(ZText(rc));
  TInflateGuard guard{&z};
  TBytes out(std::max<std::size_t>(AData.size() * 4, 4096));
  std::size_t inPos = 0;
  std::size_t produced = 0;
  for (;;) {
    const uInt room = NextStep(z, AData, inPos, out, produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // With output room left, a stall means the input is used up (or comes next chunk).
    if (rc == Z_BUF_ERROR && inPos < AData.size()) continue;
    if (rc != Z_OK) RaiseInflateError(rc);
  }
  out.resize(produced);
  return out;
}

}  // namespace rtl
