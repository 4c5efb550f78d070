// Text readers and writers. Text is UTF-8 inside the engine: a reader decodes its
// source into UTF-8 and hands it out byte by byte; a writer takes UTF-8.
#pragma once

#include <cstddef>
#include <string>

#include "rtl/Encoding.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/StringBuilder.h"

namespace rtl {

class TTextReader : public TObject {
  NV_CLASS(TTextReader, TObject)
 public:
  // Next byte of UTF-8 text without consuming it, or -1 at the end.
  virtual int Peek() = 0;
  // Next byte of UTF-8 text, or -1 at the end.
  virtual int Read() = 0;
  // Reads up to ACount bytes into ABuffer; returns the count read.
  virtual int Read(char* ABuffer, int ACount);
  // The next line without its line break (CR, LF or CR LF); empty at the end.
  virtual std::string ReadLine();
  virtual std::string ReadToEnd();
  virtual bool EndOfStream() { return Peek() < 0; }
  virtual void Close() {}
  // Characters (UTF-8 bytes) consumed so far.
  virtual long long CharPosition() const = 0;
};

class TTextWriter : public TObject {
  NV_CLASS(TTextWriter, TObject)
 public:
  virtual void Write(const std::string& AText) = 0;
  void Write(char AChar) { Write(std::string(1, AChar)); }
  void Write(const char* AText) { Write(std::string(AText)); }
  virtual void WriteLine(const std::string& AText = std::string()) { Write(AText + NewLine()); }
  virtual void Flush() {}
  virtual void Close() {}
  // The line break WriteLine appends: CR LF, as the engine's text files use.
  virtual std::string NewLine() const { return "\r\n"; }
};


// Reads a UTF-8 string.
class TStringReader : public TTextReader {
  NV_CLASS(TStringReader, TTextReader)
 public:
  explicit TStringReader(std::string AText) : FText(std::move(AText)) {}
  int Peek() override;
  int Read() override;
  int Read(char* ABuffer, int ACount) override;
  std::string ReadLine() override;
  std::string ReadToEnd() override;
  long long CharPosition() const override { return static_cast<long long>(FPosition); }

 private:
  std::string FText;
  std::size_t FPosition = 0;
};

// Reads text from a stream in an encoding, block by block, from the stream's position.
// With ADetectBOM a byte order mark (UTF-8, UTF-16 LE or BE) decides the encoding;
// otherwise a preamble of the given encoding is still skipped. Malformed text raises
// EEncodingError. A stream passed in is never owned; one opened by file name is.
class TStreamReader : public TTextReader {
  NV_CLASS(TStreamReader, TTextReader)
 public:
  static constexpr int kDefaultBufferSize = 4096;

  explicit TStreamReader(TStream& AStream, TEncoding* AEncoding = nullptr, bool ADetectBOM = true,
                         int ABufferSize = kDefaultBufferSize);
  explicit TStreamReader(const std::string& AFileName, TEncoding* AEncoding = nullptr, bool ADetectBOM = true,
                         int ABufferSize = kDefaultBufferSize);
  ~TStreamReader() override;
  TStreamReader(const TStreamReader&) = delete;
  TStreamReader& operator=(const TStreamReader&) = delete;

  int Peek() override;
  int Read() override;
  int Read(char* ABuffer, int ACount) override;
  std::string ReadLine() override;
  std::string ReadToEnd() override;
  // Releases the stream (frees it when owned); the reader is then at its end.
  void Close() override;
  long long CharPosition() const override { return FConsumed; }

  // The encoding in use: the detected one once the start of the stream has been read.
  TEncoding* CurrentEncoding();
  TStream* BaseStream() const { return FStream; }
  // Forgets decoded text not yet consumed, after the caller moved the stream's position.
  void DiscardBufferedData();

 private:
  // Appends up to one block of raw bytes to FRaw; false at the end of the stream.
  bool ReadRaw();
  // Reads the start of the stream and settles the encoding from its preamble.
  void Start();
  // Decodes the next block into FText; false at the end of the stream.
  bool FillBuffer();
  bool EnsureText() { return FTextPos < FText.size() || FillBuffer(); }

  TOwned<TStream> FOwnedStream;
  TStream* FStream = nullptr;
  TEncoding* FEncoding = nullptr;
  bool FDetectBOM = true;
  bool FStarted = false;  // the preamble has been looked at
  bool FStreamEnded = false;
  std::size_t FBufferSize = kDefaultBufferSize;
  TBytes FRaw;        // undecoded bytes: the tail of a character split between blocks
  std::string FText;  // decoded text
  std::size_t FTextPos = 0;
  long long FConsumed = 0;
};

// Writes to a string builder: its own, or one passed in (not owned).
class TStringWriter : public TTextWriter {
  NV_CLASS(TStringWriter, TTextWriter)
 public:
  TStringWriter();
  explicit TStringWriter(TStringBuilder& ABuilder) : FBuilder(&ABuilder) {}
  TStringWriter(const TStringWriter&) = delete;
  TStringWriter& operator=(const TStringWriter&) = delete;

  using TTextWriter::Write;
  void Write(const std::string& AText) override { FBuilder->Append(AText); }
  std::string ToString() const override { return FBuilder->ToString(); }
  TStringBuilder& Builder() { return *FBuilder; }

 private:
  TOwned<TStringBuilder> FOwnedBuilder;
  TStringBuilder* FBuilder = nullptr;
};

// Writes text to a stream in an encoding (UTF-8 unless given). UTF-8 is written without
// byte order mark, as the engine's files are; the UTF-16 encodings write theirs when the
// writer starts at position 0. Text is buffered up to ABufferSize bytes; Flush, Close and
// the destructor write it out. Opened by file name, the file is created (or truncated),
// or with AAppend opened (created when missing) and written at its end.
class TStreamWriter : public TTextWriter {
  NV_CLASS(TStreamWriter, TTextWriter)
 public:
  static constexpr int kDefaultBufferSize = 4096;

  explicit TStreamWriter(TStream& AStream, TEncoding* AEncoding = nullptr, int ABufferSize = kDefaultBufferSize);
  explicit TStreamWriter(const std::string& AFileName, bool AAppend = false, TEncoding* AEncoding = nullptr,
                         int ABufferSize = kDefaultBufferSize);
  // Creates or truncates the file. Without this form an encoding passed second would
  // quietly turn into the append flag.
  TStreamWriter(const std::string& AFileName, TEncoding* AEncoding, int ABufferSize = kDefaultBufferSize)
      : TStreamWriter(AFileName, false, AEncoding, ABufferSize) {}
  // Flushes; a failure there is logged, since a destructor cannot raise.
  ~TStreamWriter() override;
  TStreamWriter(const TStreamWriter&) = delete;
  TStreamWriter& operator=(const TStreamWriter&) = delete;

  using TTextWriter::Write;
  void Write(const std::string& AText) override;
  // Writes the buffered text. A character whose bytes have only partly arrived waits for
  // the rest; Close raises EEncodingError when it never comes.
  void Flush() override;
  // Flushes and releases the stream (frees it when owned). Writing afterwards raises.
  void Close() override;

  bool AutoFlush() const { return FAutoFlush; }
  void SetAutoFlush(bool AValue) { FAutoFlush = AValue; }
  TEncoding* Encoding() const { return FEncoding; }
  TStream* BaseStream() const { return FStream; }

 private:
  void WritePreamble();

  TOwned<TStream> FOwnedStream;
  TStream* FStream = nullptr;
  TEncoding* FEncoding = nullptr;
  bool FAutoFlush = false;
  std::size_t FBufferSize = kDefaultBufferSize;
  std::string FPending;  // UTF-8 text not yet written
};

}  // namespace rtl
