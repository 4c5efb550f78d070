// A buffered text reader for the XML parser: decodes a byte stream (UTF-8, or UTF-16 by
// its byte-order mark) chunk by chunk into UTF-8 and keeps everything decoded, so that the
// parser can step back and forth. Characters are the bytes of the decoded UTF-8 text.
// UTF-8 in a memory stream is only checked chunk by chunk and read where it lies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Encoding.h"
#include "rtl/Streams.h"
#include "rtl/TextIO.h"

namespace Norvale {

class TRv_XmlDocument;

class TRv_StreamReader : public rtl::TTextReader {
  NV_CLASS(TRv_StreamReader, rtl::TTextReader)
 public:
  static constexpr int kDefaultBufferSize = 4096;
  static constexpr int kMinBufferSize = 128;

  explicit TRv_StreamReader(rtl::TStream* Stream);
  TRv_StreamReader(rtl::TStream* Stream, bool DetectBOM);
  // An empty stream or encoding raises EArgumentNilException naming it.
  TRv_StreamReader(rtl::TStream* Stream, rtl::TEncoding* Encoding, bool DetectBOM, int BufferSize);
  TRv_StreamReader(const std::string& Filename, rtl::TEncoding* Encoding, bool DetectBOM, int BufferSize);
  TRv_StreamReader(const std::string& Filename, bool DetectBOM);
  explicit TRv_StreamReader(const std::string& Filename);
  ~TRv_StreamReader() override;
  TRv_StreamReader(const TRv_StreamReader&) = delete;
  TRv_StreamReader& operator=(const TRv_StreamReader&) = delete;

  // The document whose name goes into encoding errors (may be empty).
  void setDocument(const TRv_XmlDocument* pDocument) { fDocument = pDocument; }

  long long position() const { return static_cast<long long>(FInternalIndex); }
  void setPosition(long long pPosition);
  rtl::TStream* BaseStream() const { return FStream; }
  rtl::TEncoding* CurrentEncoding() const { return FEncoding; }
  bool EndOfStream() override;

  void Close() override;
  // The character after the one at the position, -1 when there is none.
  int Peek() override;
  int Read() override;
  int Read(char* Buffer, int Count) override { return Read(Buffer, 0, Count); }
  virtual int Read(char* Buffer, int Index, int Count);
  virtual int ReadBlock(std::vector<char>& Buffer, int Index, int Count);
  virtual int ReadBlock(std::vector<char>& Buffer, int Count) { return ReadBlock(Buffer, 0, Count); }
  std::string ReadLine() override;
  std::string ReadToEnd() override;
  virtual void Rewind() {}
  // The character at the position without moving, -1 past the decoded text.
  virtual int Current() const {
    return FInternalIndex < fSize ? static_cast<unsigned char>(fData[FInternalIndex]) : -1;
  }
  // Moves back; "invalid internal index revert" when that would go before the start.
  virtual void revert(long long pCount);
  virtual void forward(long long pCount);
  long long CharPosition() const override { return position(); }

  void DiscardBufferedData();
  void OwnStream() { FOwnsStream = true; }
  bool eod() const { return FInternalIndex >= fSize; }
  bool IsDataToBuffer(long long pCount, long long pOffset) const;

  // The position counted in UTF-16 code units from the start, as messages give it.
  long long messagePosition() const;

  // For the parser: makes sure the character at pIndex is decoded when the stream has it;
  // false when the text ends before it.
  bool ensure(std::size_t pIndex) {
    while (pIndex >= fSize)
      if (!decodeChunk()) return false;
    return true;
  }
  // The decoded text so far (a copy when the reader reads the stream's memory in place).
  const std::string& text() const;
  // The decoded text so far, without copying; valid until the next ensure.
  std::string_view view() const { return std::string_view(fData, fSize); }
  std::size_t index() const { return FInternalIndex; }
  void setIndex(std::size_t pIndex) { FInternalIndex = pIndex; }

 private:
  void init(rtl::TStream* Stream, rtl::TEncoding* Encoding, bool DetectBOM, int BufferSize);
  // Reads and decodes the next chunk; false when the stream had nothing more.
  bool decodeChunk();
  [[noreturn]] void invalidEncoding() const;

  std::size_t FInternalIndex = 0;
  mutable std::string FBufferedData;
  int FBufferSize = kDefaultBufferSize;
  bool FDetectBOM = true;
  bool FDetected = false;
  rtl::TEncoding* FEncoding = nullptr;
  bool FNoDataInStream = false;
  bool FOwnsStream = false;
  bool FSkipPreamble = false;
  rtl::TStream* FStream = nullptr;
  std::vector<rtl::Byte> FChunk;
  std::vector<rtl::Byte> FPending;  // bytes of a character split between chunks
  const TRv_XmlDocument* fDocument = nullptr;
  // The decoded text: FBufferedData, or the checked part of the memory stream's bytes.
  const char* fData = nullptr;
  std::size_t fSize = 0;
  const rtl::Byte* fBorrowed = nullptr;  // the memory stream's bytes when read in place
  std::size_t fBorrowedEnd = 0;          // their end, from the memory's start
  std::size_t fBorrowedStart = 0;        // the first byte after the byte-order mark
  std::size_t fBorrowedRead = 0;         // the bytes a chunked read would have taken
  std::size_t fBorrowedNext = 0;         // the first byte not yet checked
  void syncText() {
    if (!fBorrowed) {
      fData = FBufferedData.data();
      fSize = FBufferedData.size();
    }
  }
  bool startBorrowing();
  bool checkBorrowedChunk();
};

}  // namespace Norvale
