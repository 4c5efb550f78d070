/*
 * Implements the text readers and writers. TTextReader derives block reads, lines and read-to-end
 * from the one-byte Peek and Read. TStringReader serves its string directly. TStreamReader appends
 * raw blocks to FRaw (ReadRaw), settles the encoding once on first use (Start), decodes only whole
 * characters into FText (FillBuffer) and serves bytes from FText through EnsureText, counting them
 * in FConsumed. TStreamWriter writes any preamble when constructed, gathers UTF-8 in FPending,
 * encodes only whole characters on Flush, and on Close raises if a partial character remains.
 */
#include "rtl/TextIO.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "rtl/Log.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TTextReader, "System.Classes")
NV_IMPLEMENT_CLASS(TTextWriter, "System.Classes")
NV_IMPLEMENT_CLASS(TStringReader, "System.Classes")
NV_IMPLEMENT_CLASS(TStreamReader, "System.Classes")
NV_IMPLEMENT_CLASS(TStringWriter, "System.Classes")
NV_IMPLEMENT_CLASS(TStreamWriter, "System.Classes")

namespace {
// Example: 0 or less gives the default 4096, 5 gives 16, and 8192 stays 8192.
std::size_t BufferSizeOf(int ASize, int ADefault) {
  // Tiny buffers would only cost time; a BOM must fit in the first block.
  return static_cast<std::size_t>(ASize <= 0 ? ADefault : std::max(ASize, 16));
}
}  // namespace

// ---- TTextReader ----

int TTextReader::Read(char* ABuffer, int ACount) {
  int n = 0;
  while (n < ACount) {
    int c = Read();
    if (c < 0) break;
    ABuffer[n++] = static_cast<char>(c);
  }
  return n;
}

std::string TTextReader::ReadLine() {
  std::string line;
  // A CR ends the line on its own. Peek checks for a following LF without consuming any other
  // byte.
  for (int c = Read(); c >= 0; c = Read()) {
    if (c == '\n') break;
    if (c == '\r') {
      if (Peek() == '\n') Read();
      break;
    }
    line += static_cast<char>(c);
  }
  return line;
}

std::string TTextReader::ReadToEnd() {
  std::string text;
  for (int c = Read(); c >= 0; c = Read()) text += static_cast<char>(c);
  return text;
}

// ---- TStringReader ----

int TStringReader::Peek() {
  return FPosition < FText.size() ? static_cast<unsigned char>(FText[FPosition]) : -1;
}

int TStringReader::Read() {
  return FPosition < FText.size() ? static_cast<unsigned char>(FText[FPosition++]) : -1;
}

int TStringReader::Read(char* ABuffer, int ACount) {
  if (ACount <= 0) return 0;
  // FPosition never passes FText.size(), so the subtraction cannot wrap.
  std::size_t n = std::min(static_cast<std::size_t>(ACount), FText.size() - FPosition);
  std::memcpy(ABuffer, FText.data() + FPosition, n);
  FPosition += n;
  return static_cast<int>(n);
}

std::string TStringReader::ReadLine() {
  if (FPosition >= FText.size()) return {};
  std::size_t stop = FText.find_first_of("\r\n", FPosition);
  if (stop == std::string::npos) stop = FText.size();
  std::string line = FText.substr(FPosition, stop - FPosition);
  FPosition = stop;
  if (FPosition < FText.size()) {
    // CR LF is skipped as one break; a lone CR or LF as one byte.
    if (FText[FPosition] == '\r' && FPosition + 1 < FText.size() && FText[FPosition + 1] == '\n') ++FPosition;
    ++FPosition;
  }
  return line;
}

std::string TStringReader::ReadToEnd() {
  std::string rest = FText.substr(std::min(FPosition, FText.size()));
  FPosition = FText.size();
  return rest;
}

// ---- TStreamReader ----

TStreamReader::TStreamReader(TStream& AStream, TEncoding* AEncoding, bool ADetectBOM, int ABufferSize)
    : FStream(&AStream),
      FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()),
      FDetectBOM(ADetectBOM),
      FBufferSize(BufferSizeOf(ABufferSize, kDefaultBufferSize)) {}

TStreamReader::TStreamReader(const std::string& AFileName, TEncoding* AEncoding, bool ADetectBOM, int ABufferSize)
    : FOwnedStream(CreateOwned<TFileStream>(AFileName, Word(fmOpenRead | fmShareDenyWrite))),
      FStream(FOwnedStream.get()),
      FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()),
      FDetectBOM(ADetectBOM),
      FBufferSize(BufferSizeOf(ABufferSize, kDefaultBufferSize)) {}

TStreamReader::~TStreamReader() = default;

// Appends after any leftover bytes of a split character. A negative read counts as 0, and a zero
// read marks the end until DiscardBufferedData.
bool TStreamReader::ReadRaw() {
  if (!FStream || FStreamEnded) return false;
  std::size_t old = FRaw.size();
  FRaw.resize(old + FBufferSize);
  Int64 n = FStream->Read(FRaw.data() + old, static_cast<Int64>(FBufferSize));
  if (n < 0) n = 0;
  FRaw.resize(old + static_cast<std::size_t>(n));
  if (n == 0) FStreamEnded = true;
  return n > 0;
}

void TStreamReader::Start() {
  if (FStarted) return;
  // The longest mark has three bytes; a stream may deliver fewer per read.
  while (FRaw.size() < 3 && ReadRaw()) {
  }
  TEncoding* encoding = FDetectBOM ? nullptr : FEncoding;
  // With detection the encoding starts null, so the call settles it from the mark, with FEncoding
  // passed as the fallback. The returned count of mark bytes is erased so the mark never reaches
  // the text.
  Integer skip = TEncoding::GetBufferEncoding(FRaw.data(), FRaw.size(), encoding, FEncoding);
  FEncoding = encoding;
  FRaw.erase(FRaw.begin(), FRaw.begin() + skip);
  FStarted = true;
}

bool TStreamReader::FillBuffer() {
  if (!FStream) return false;
  Start();
  FText.clear();
  FTextPos = 0;
  for (;;) {
    // Before the end only the bytes forming whole characters are decoded, and a split character
    // stays in FRaw. If none are whole, another block is read. Decoded text that comes out empty
    // also loops.
    std::size_t complete = FStreamEnded ? FRaw.size() : FEncoding->CompleteLength(FRaw.data(), FRaw.size());
    if (complete > 0) {
      // At the end everything must decode: a truncated character raises here.
      FText = FEncoding->GetString(FRaw.data(), complete);
      FRaw.erase(FRaw.begin(), FRaw.begin() + static_cast<std::ptrdiff_t>(complete));
      if (!FText.empty()) return true;
    }
    if (FStreamEnded) return false;
    ReadRaw();
  }
}

TEncoding* TStreamReader::CurrentEncoding() {
  // Runs Start so the detected encoding is known before any text is read.
  if (FStream) Start();
  return FEncoding;
}

int TStreamReader::Peek() {
  return EnsureText() ? static_cast<unsigned char>(FText[FTextPos]) : -1;
}

int TStreamReader::Read() {
  if (!EnsureText()) return -1;
  // Only consumed bytes are counted; Peek leaves FConsumed alone.
  ++FConsumed;
  return static_cast<unsigned char>(FText[FTextPos++]);
}

int TStreamReader::Read(char* ABuffer, int ACount) {
  int n = 0;
  while (n < ACount && EnsureText()) {
    std::size_t chunk = std::min(static_cast<std::size_t>(ACount - n), FText.size() - FTextPos);
    std::memcpy(ABuffer + n, FText.data() + FTextPos, chunk);
    FTextPos += chunk;
    n += static_cast<int>(chunk);
  }
  FConsumed += n;
  return n;
}

std::string TStreamReader::ReadLine() {
  std::string line;
  while (EnsureText()) {
    std::size_t stop = FText.find_first_of("\r\n", FTextPos);
    if (stop == std::string::npos) {
      line.append(FText, FTextPos, std::string::npos);
      FConsumed += static_cast<long long>(FText.size() - FTextPos);
      FTextPos = FText.size();
      continue;
    }
    line.append(FText, FTextPos, stop - FTextPos);
    // The + 1 counts the break byte itself.
    FConsumed += static_cast<long long>(stop - FTextPos) + 1;
    char brk = FText[stop];
    FTextPos = stop + 1;
    // The LF of a CR LF pair may start the next block.
    if (brk == '\r' && EnsureText() && FText[FTextPos] == '\n') {
      ++FTextPos;
      ++FConsumed;
    }
    break;
  }
  return line;
}

std::string TStreamReader::ReadToEnd() {
  std::string text;
  while (EnsureText()) {
    text.append(FText, FTextPos, std::string::npos);
    FConsumed += static_cast<long long>(FText.size() - FTextPos);
    FTextPos = FText.size();
  }
  return text;
}

void TStreamReader::Close() {
  FStream = nullptr;
  FOwnedStream.reset();
  FText.clear();
  FTextPos = 0;
  FRaw.clear();
  // With FStream null, FillBuffer returns false, so every later read reports the end.
  FStreamEnded = true;
}

void TStreamReader::DiscardBufferedData() {
  FText.clear();
  FTextPos = 0;
  FRaw.clear();
  // FStarted stays set, so the new position is not searched for a mark again.
  FStreamEnded = false;
}

// ---- TStringWriter ----

TStringWriter::TStringWriter() : FOwnedBuilder(CreateOwned<TStringBuilder>()), FBuilder(FOwnedBuilder.get()) {}

// ---- TStreamWriter ----

TStreamWriter::TStreamWriter(TStream& AStream, TEncoding* AEncoding, int ABufferSize)
    : FStream(&AStream),
      FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()),
      FBufferSize(BufferSizeOf(ABufferSize, kDefaultBufferSize)) {
  WritePreamble();
}

TStreamWriter::TStreamWriter(const std::string& AFileName, bool AAppend, TEncoding* AEncoding, int ABufferSize)
    : FEncoding(AEncoding ? AEncoding : TEncoding::UTF8()), FBufferSize(BufferSizeOf(ABufferSize, kDefaultBufferSize)) {
  // Appends only when the file exists; otherwise it is created, as it is without AAppend.
  if (AAppend && ::access(AFileName.c_str(), F_OK) == 0) {
    FOwnedStream = CreateOwned<TFileStream>(AFileName, Word(fmOpenWrite | fmShareDenyWrite));
    FOwnedStream->Seek(0, TSeekOrigin::soEnd);
  } else {
    FOwnedStream = CreateOwned<TFileStream>(AFileName, fmCreate);
  }
  FStream = FOwnedStream.get();
  WritePreamble();
}

TStreamWriter::~TStreamWriter() {
  try {
    Close();
  } catch (const std::exception& e) {
    Log.Error(std::string("TStreamWriter: text lost on close: ") + e.what());
  }
}

// The position test also skips the preamble when appending to a non-empty file.
void TStreamWriter::WritePreamble() {
  // Engine files are UTF-8 without a mark; only the UTF-16 forms get one.
  if (FEncoding->CodePage() == CP_UTF8 || FStream->Position() != 0) return;
  FStream->WriteBytes(FEncoding->GetPreamble());
}

void TStreamWriter::Write(const std::string& AText) {
  if (!FStream) throw EInvalidOperation("Cannot write to a closed TStreamWriter");
  FPending += AText;
  if (FAutoFlush || FPending.size() >= FBufferSize) Flush();
}

void TStreamWriter::Flush() {
  if (!FStream || FPending.empty()) return;
  // Example: pending "a" plus the first byte of "é" (61 C3) gives complete = 1, and C3 waits for
  // its second byte.
  std::size_t complete = TEncoding::UTF8()->CompleteLength(reinterpret_cast<const Byte*>(FPending.data()), FPending.size());
  if (complete == 0) return;
  // Converts the whole buffer without copying it when nothing is pending past a character
  // boundary.
  TBytes bytes = FEncoding->GetBytes(complete == FPending.size() ? FPending : FPending.substr(0, complete));
  FStream->WriteBytes(bytes);
  FPending.erase(0, complete);
}

void TStreamWriter::Close() {
  if (!FStream) return;
  bool incomplete = false;
  try {
    Flush();
    incomplete = !FPending.empty();
  } catch (...) {
    FPending.clear();
    FStream = nullptr;
    FOwnedStream.reset();
    throw;
  }
  FPending.clear();
  FStream = nullptr;
  FOwnedStream.reset();
  // Raised after the stream is released, so the writer is closed either way.
  if (incomplete) RaiseNoMapping();
}

}  // namespace rtl
