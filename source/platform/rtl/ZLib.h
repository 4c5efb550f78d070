// Deflate and inflate as streams, over the system zlib.
//
//   TZCompressionStream: write-only; what is written is deflated into the destination
//     stream. The compressed data is complete only after Finish() (or the destructor).
//   TZDecompressionStream: read-only; inflates from the source stream on demand.
//
// windowBits follows zlib: 8..15 zlib header, +16 gzip header, negative raw deflate;
// +32 on inflate detects a zlib or gzip header.
#pragma once

#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

struct z_stream_s;

namespace rtl {

NV_EXCEPTION(EZLibError, Exception)
NV_EXCEPTION(EZCompressionError, EZLibError)
NV_EXCEPTION(EZDecompressionError, EZLibError)

enum class TZCompressionLevel { zcNone, zcFastest, zcDefault, zcMax };

class TZCompressionStream : public TStream {
  NV_CLASS(TZCompressionStream, TStream)
 public:
  // Compressed bytes go to ADest at its current position. ADest must outlive this stream.
  explicit TZCompressionStream(TStream& ADest, TZCompressionLevel ALevel = TZCompressionLevel::zcDefault,
                               int AWindowBits = 15);
  TZCompressionStream(const TZCompressionStream&) = delete;
  TZCompressionStream& operator=(const TZCompressionStream&) = delete;
  // Finishes the compressed data if Finish was not called. Errors here can only be logged:
  // call Finish() where a failing destination must be noticed.
  ~TZCompressionStream() override;

  // Raises EZCompressionError "Invalid ZStream operation!".
  Int64 Read(void* ABuffer, Int64 ACount) override;
  Int64 Write(const void* ABuffer, Int64 ACount) override;
  // Only Seek(0, soCurrent) (the count of bytes written so far); anything else raises.
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override;
  // The count of uncompressed bytes written so far.
  Int64 GetSize() override { return FTotalIn; }
  void SetSize(Int64 ANewSize) override;

  // Writes the end of the compressed data to the destination. Idempotent; writing after
  // it raises.
  void Finish();
  bool Finished() const { return FFinished; }
  // Percentage saved so far: 100 * (1 - compressed / uncompressed); 0 before any input.
  Single CompressionRate() const;

 private:
  void Deflate(int AFlush);

  TStream& FDest;
  std::unique_ptr<z_stream_s> FZ;
  TBytes FIn;   // small writes gather here before they reach deflate
  TBytes FOut;  // deflate output on its way to FDest
  std::size_t FInLen = 0;
  Int64 FTotalIn = 0;
  Int64 FTotalOut = 0;
  bool FFinished = false;
};

class TZDecompressionStream : public TStream {
  NV_CLASS(TZDecompressionStream, TStream)
 public:
  // Inflates from ASource's current position. With AOwnsSource the stream frees ASource
  // (which must then have been made with new / Create<T>) when it is destroyed.
  explicit TZDecompressionStream(TStream& ASource, int AWindowBits = 15 + 32, bool AOwnsSource = false);
  TZDecompressionStream(const TZDecompressionStream&) = delete;
  TZDecompressionStream& operator=(const TZDecompressionStream&) = delete;
  ~TZDecompressionStream() override;

  // Returns fewer bytes than asked only at the end of the compressed data. Damaged data
  // raises EZDecompressionError ("data error"; "unexpected end of compressed data" when
  // the source ends first).
  Int64 Read(void* ABuffer, Int64 ACount) override;
  // Raises EZDecompressionError "Invalid ZStream operation!".
  Int64 Write(const void* ABuffer, Int64 ACount) override;
  // Forward by inflating and dropping; backward by restarting from the source's start
  // position. A target past the end stops at the end.
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override;
  // The uncompressed size: inflates to the end once (then remembered) and comes back.
  Int64 GetSize() override;
  void SetSize(Int64 ANewSize) override;

 private:
  void Restart();
  void SkipTo(Int64 ATarget);
  // Inflates into ADest (up to ACount bytes); returns the count produced, 0 at the end.
  std::size_t Inflate(Byte* ADest, std::size_t ACount);

  TStream& FSource;
  bool FOwnsSource = false;
  Int64 FSourceStart = 0;
  std::unique_ptr<z_stream_s> FZ;
  TBytes FIn;   // compressed bytes read from FSource, not yet consumed
  TBytes FOut;  // inflated bytes not yet handed out (for small reads)
  std::size_t FOutPos = 0;
  std::size_t FOutLen = 0;
  Int64 FPosition = 0;   // bytes handed out (or skipped) since the start
  Int64 FProduced = 0;   // bytes inflated since the start
  Int64 FKnownSize = -1;
  bool FSourceEnd = false;
  bool FStreamEnd = false;
};

// One-shot helpers: zlib-format compression; decompression detects a zlib or gzip header.
TBytes ZCompressBytes(const TBytes& AData, TZCompressionLevel ALevel = TZCompressionLevel::zcDefault);
TBytes ZDecompressBytes(const TBytes& AData);

}  // namespace rtl
