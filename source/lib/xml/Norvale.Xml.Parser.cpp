/*
 * Decodes a byte stream into UTF-8 text for the XML parser, one chunk at a time and only when
 * asked. ensure calls decodeChunk until the requested index is covered. decodeChunk reads up to
 * FBufferSize bytes after any carried-over bytes, detects a byte-order mark once, appends the
 * decoded text to FBufferedData, and calls syncText so that fData and fSize describe it. For UTF-8
 * in a memory stream, startBorrowing points fData at the stream's own bytes, and
 * checkBorrowedChunk only validates them, moving the stream position as a read would. All reading
 * methods move FInternalIndex over fData.
 */
#include "Norvale.Xml.Parser.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Node.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TRv_StreamReader, "Norvale.Xml.Parser")

namespace {

// Done: every byte was taken. Incomplete: the input ends inside a character, whose rest may come
// with the next chunk. Invalid: a byte can neither start nor continue a character.
enum class TDecodeStop { Done, Incomplete, Invalid };

// Validates UTF-8 from pData and appends the whole characters to pOut (when given). Returns
// how the run ended; pUsed is the number of bytes taken.
TDecodeStop DecodeUtf8(const rtl::Byte* pData, std::size_t pCount, std::string* pOut, std::size_t& pUsed) {
  std::size_t i = 0;
  TDecodeStop stop = TDecodeStop::Done;
  // Each pass scans plain ASCII quickly, then decodes at most one multi-byte character.
  while (i < pCount) {
#ifdef __SSE2__
    // Plain ASCII in runs of 64 bytes, then in blocks of 16; the first byte with its top bit
    // set ends the run.
    while (i + 64 <= pCount) {
      const auto* at = reinterpret_cast<const __m128i*>(pData + i);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                       _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
      // The movemask is nonzero when any of the 64 bytes has its top bit set; the 16-byte loop
      // below then finds that byte.
      if (_mm_movemask_epi8(any)) break;
      i += 64;
    }
    while (i + 16 <= pCount) {
      const unsigned high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pData + i))));
      if (high) {
        // countr_zero gives the index of the first high byte in the block. For example, a mask of
        // 0b1000 advances 3 bytes, onto the lead byte.
        i += static_cast<unsigned>(std::countr_zero(high));
        break;
      }
      i += 16;
    }
#else
    // Plain ASCII in runs of 32 bytes, then of eight.
    while (i + 32 <= pCount) {
      std::uint64_t w[4];
      std::memcpy(w, pData + i, 32);
      // A set 0x80 bit in any byte means non-ASCII is somewhere in the run; the byte-by-byte path
      // below walks to it.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= pCount) {
      std::uint64_t word;
      std::memcpy(&word, pData + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
#endif
    if (i >= pCount) break;
    rtl::Byte b = pData[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // lo and hi bound only the second byte; later bytes use 80..BF. E0 needs A0..BF, which rules
    // out overlong forms. ED stops at 9F, which rules out surrogates. F0 starts at 90, and F4 ends
    // at 8F, which caps at U+10FFFF. C0, C1, F5..FF and stray continuation bytes are Invalid.
    rtl::Byte lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else { stop = TDecodeStop::Invalid; break; }
    std::size_t k = 1;
    bool bad = false;
    // The loop stops at pCount, so a character cut by the end of the data leaves k below len with
    // no bad byte. That gives Incomplete, not Invalid.
    for (; k < len && i + k < pCount; ++k) {
      rtl::Byte c = pData[i + k];
      rtl::Byte l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) { bad = true; break; }
    }
    if (bad) { stop = TDecodeStop::Invalid; break; }
    if (k < len) { stop = TDecodeStop::Incomplete; break; }
    i += len;
  }
  // The bytes up to i are already valid UTF-8, so they are appended unchanged. i excludes the
  // failing character, so pUsed marks where the leftover starts.
  if (pOut) pOut->append(reinterpret_cast<const char*>(pData), i);
  pUsed = i;
  return stop;
}

// Converts UTF-16 in the given byte order to UTF-8. An odd final byte, or a high surrogate at the
// very end, gives Incomplete. A lone low surrogate, or a high surrogate followed by a non-low
// unit, gives Invalid.
TDecodeStop DecodeUtf16(const rtl::Byte* pData, std::size_t pCount, bool pBigEndian, std::string& pOut,
                        std::size_t& pUsed) {
  std::size_t i = 0;
  auto unit = [&](std::size_t at) -> char32_t {
    return pBigEndian ? char32_t(pData[at] << 8 | pData[at + 1]) : char32_t(pData[at + 1] << 8 | pData[at]);
  };
  TDecodeStop stop = TDecodeStop::Done;
  while (i < pCount) {
    if (i + 2 > pCount) { stop = TDecodeStop::Incomplete; break; }
    char32_t u = unit(i);
    if (u < 0x80) {
      pOut.push_back(static_cast<char>(u));
      i += 2;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) { stop = TDecodeStop::Invalid; break; }
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > pCount) { stop = TDecodeStop::Incomplete; break; }
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) { stop = TDecodeStop::Invalid; break; }
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      rtl::AppendUtf8(pOut, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 4;
      continue;
    }
    rtl::AppendUtf8(pOut, u);
    i += 2;
  }
  pUsed = i;
  return stop;
}

bool StartsWith(const std::vector<rtl::Byte>& pData, std::initializer_list<rtl::Byte> pMark) {
  if (pData.size() < pMark.size()) return false;
  return std::equal(pMark.begin(), pMark.end(), pData.begin());
}

}  // namespace

TRv_StreamReader::TRv_StreamReader(rtl::TStream* Stream)
    : TRv_StreamReader(Stream, rtl::TEncoding::UTF8(), true, kDefaultBufferSize) {}

TRv_StreamReader::TRv_StreamReader(rtl::TStream* Stream, bool DetectBOM)
    : TRv_StreamReader(Stream, rtl::TEncoding::UTF8(), DetectBOM, kDefaultBufferSize) {}

TRv_StreamReader::TRv_StreamReader(rtl::TStream* Stream, rtl::TEncoding* Encoding, bool DetectBOM, int BufferSize) {
  init(Stream, Encoding, DetectBOM, BufferSize);
}

// TOwned holds the file while init runs, so a throwing init frees it. Only afterwards does the
// reader take it over, and FOwnsStream makes Close free it.
TRv_StreamReader::TRv_StreamReader(const std::string& Filename, rtl::TEncoding* Encoding, bool DetectBOM,
                                   int BufferSize) {
  rtl::TOwned<rtl::TFileStream> file =
      rtl::CreateOwned<rtl::TFileStream>(Filename, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  init(file.get(), Encoding, DetectBOM, BufferSize);
  file.release();
  FOwnsStream = true;
}

TRv_StreamReader::TRv_StreamReader(const std::string& Filename, bool DetectBOM)
    : TRv_StreamReader(Filename, rtl::TEncoding::UTF8(), DetectBOM, kDefaultBufferSize) {}

TRv_StreamReader::TRv_StreamReader(const std::string& Filename)
    : TRv_StreamReader(Filename, rtl::TEncoding::UTF8(), true, kDefaultBufferSize) {}

TRv_StreamReader::~TRv_StreamReader() { Close(); }

void TRv_StreamReader::init(rtl::TStream* Stream, rtl::TEncoding* Encoding, bool DetectBOM, int BufferSize) {
  if (!Stream) throw rtl::EArgumentNilException("Stream");
  if (!Encoding) throw rtl::EArgumentNilException("Encoding");
  FStream = Stream;
  FEncoding = Encoding;
  FDetectBOM = DetectBOM;
  // Without BOM detection, the given encoding's own preamble is still skipped when the data starts
  // with it. A BufferSize below kMinBufferSize is raised to it, e.g. 16 becomes 128.
  FSkipPreamble = !DetectBOM;
  FBufferSize = std::max(BufferSize, kMinBufferSize);
}

void TRv_StreamReader::Close() {
  // Only an owned stream is freed.
  if (FOwnsStream && FStream) rtl::Free(FStream);
  FStream = nullptr;
  FOwnsStream = false;
  // Setting FNoDataInStream makes later decodeChunk calls return false, so ensure fails. Swapping
  // with an empty string releases the memory, and syncText repoints fData at the empty buffer now
  // that fBorrowed is cleared.
  FNoDataInStream = true;
  std::string().swap(FBufferedData);
  FPending.clear();
  fBorrowed = nullptr;
  syncText();
}

const std::string& TRv_StreamReader::text() const {
  // In borrowed mode nothing is decoded into FBufferedData, so the checked bytes are copied in on
  // each call. This is why FBufferedData is mutable.
  if (fBorrowed) FBufferedData.assign(fData, fSize);
  return FBufferedData;
}

bool TRv_StreamReader::startBorrowing() {
  auto* memory = dynamic_cast<rtl::TCustomMemoryStream*>(FStream);
  // Only a memory stream with bytes left can be read in place. A UTF-16 mark, or any encoding
  // other than UTF-8, returns false so that the chunked path decodes instead.
  if (!memory) return false;
  const rtl::Int64 position = memory->Position(), size = memory->Size();
  const rtl::Byte* bytes = memory->Memory();
  if (!bytes || position < 0 || position >= size) return false;
  const rtl::Byte* at = bytes + position;
  const std::size_t count = static_cast<std::size_t>(size - position);
  auto starts = [&](std::initializer_list<rtl::Byte> pMark) {
    return count >= pMark.size() && std::equal(pMark.begin(), pMark.end(), at);
  };
  // The same marks the chunked start looks for.
  rtl::TEncoding* encoding = FEncoding;
  std::size_t start = 0;
  if (FDetectBOM) {
    if (starts({0xEF, 0xBB, 0xBF})) {
      encoding = rtl::TEncoding::UTF8();
      start = 3;
    } else if (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF})) {
      return false;
    }
  } else if (FSkipPreamble) {
    rtl::TBytes preamble = FEncoding->GetPreamble();
    if (!preamble.empty() && count >= preamble.size() && std::equal(preamble.begin(), preamble.end(), at))
      start = preamble.size();
  }
  if (encoding != rtl::TEncoding::UTF8()) return false;
  // Setting FDetected stops mark detection from running again on later chunks. fSize stays 0 until
  // checkBorrowedChunk has validated bytes.
  FDetected = true;
  FEncoding = encoding;
  fBorrowed = at;
  fBorrowedEnd = count;
  fBorrowedStart = fBorrowedNext = start;
  fBorrowedRead = 0;
  fData = reinterpret_cast<const char*>(at + start);
  fSize = 0;
  return true;
}

bool TRv_StreamReader::checkBorrowedChunk() {
  if (FNoDataInStream) return false;
  // As a chunked read would: the bytes of a split character, then the next chunk.
  const std::size_t got = std::min(static_cast<std::size_t>(FBufferSize), fBorrowedEnd - fBorrowedRead);
  fBorrowedRead += got;
  FStream->SetPosition(FStream->Position() + static_cast<rtl::Int64>(got));
  if (got < static_cast<std::size_t>(FBufferSize)) FNoDataInStream = true;
  std::size_t used = 0;
  // Validation restarts at fBorrowedNext, so a character split at a chunk edge is checked whole
  // once its rest arrives. A null output means the bytes are only validated.
  const TDecodeStop stop = DecodeUtf8(fBorrowed + fBorrowedNext, fBorrowedRead - fBorrowedNext, nullptr, used);
  fBorrowedNext += used;
  fSize = fBorrowedNext - fBorrowedStart;
  // Incomplete is an error only when no more bytes will come.
  if (stop == TDecodeStop::Invalid || (stop == TDecodeStop::Incomplete && FNoDataInStream)) invalidEncoding();
  // A chunk that validated nothing is followed at once by the next one, so true means fSize grew.
  if (used == 0 && !FNoDataInStream) return checkBorrowedChunk();
  return used > 0;
}

void TRv_StreamReader::invalidEncoding() const {
  throw ERv_XmlParseError(fDocument, this, "invalid character encoding");
}

bool TRv_StreamReader::decodeChunk() {
  // Once borrowing starts, every later chunk is validated in place. The first call tries to borrow
  // before reading anything.
  if (fBorrowed) return checkBorrowedChunk();
  if (FNoDataInStream || !FStream) return false;
  if (!FDetected && startBorrowing()) return checkBorrowedChunk();
  // Bytes of a character split at the last chunk's end go first, then up to FBufferSize new bytes
  // follow them.
  FChunk.assign(FPending.begin(), FPending.end());
  const std::size_t kept = FChunk.size();
  FChunk.resize(kept + static_cast<std::size_t>(FBufferSize));
  rtl::Int64 got = FStream->Read(FChunk.data() + kept, FBufferSize);
  if (got < 0) got = 0;
  FChunk.resize(kept + static_cast<std::size_t>(got));
  // A short read marks the end of the stream.
  if (got < FBufferSize) FNoDataInStream = true;
  FPending.clear();

  std::size_t start = 0;
  if (!FDetected) {
    FDetected = true;
    // The decoded text grows to the whole input: make room once.
    const rtl::Int64 rest = FStream->Size() - FStream->Position();
    // For example, a 4096-byte chunk with 10000 bytes left reserves 4096 + 15000 more bytes. The
    // factor of 3/2 covers UTF-16 characters that need 3 UTF-8 bytes for 2 input bytes. Sizes of 4
    // GiB or more reserve nothing.
    if (rest > 0 && rest < (rtl::Int64(1) << 32)) FBufferedData.reserve(FBufferedData.size() + FChunk.size() + static_cast<std::size_t>(rest) * 3 / 2);
    // A byte-order mark overrides the given encoding; without one, FEncoding stays as given.
    if (FDetectBOM) {
      if (StartsWith(FChunk, {0xEF, 0xBB, 0xBF})) {
        FEncoding = rtl::TEncoding::UTF8();
        start = 3;
      } else if (StartsWith(FChunk, {0xFF, 0xFE})) {
        FEncoding = rtl::TEncoding::Unicode();
        start = 2;
      } else if (StartsWith(FChunk, {0xFE, 0xFF})) {
        FEncoding = rtl::TEncoding::BigEndianUnicode();
        start = 2;
      }
    } else if (FSkipPreamble) {
      rtl::TBytes preamble = FEncoding->GetPreamble();
      if (!preamble.empty() && FChunk.size() >= preamble.size() &&
          std::equal(preamble.begin(), preamble.end(), FChunk.begin()))
        start = preamble.size();
    }
  }

  const rtl::Byte* data = FChunk.data() + start;
  const std::size_t count = FChunk.size() - start;
  const std::size_t before = FBufferedData.size();
  std::size_t used = 0;
  TDecodeStop stop;
  if (FEncoding == rtl::TEncoding::UTF8()) {
    stop = DecodeUtf8(data, count, &FBufferedData, used);
  } else if (FEncoding == rtl::TEncoding::Unicode() || FEncoding == rtl::TEncoding::BigEndianUnicode()) {
    stop = DecodeUtf16(data, count, FEncoding == rtl::TEncoding::BigEndianUnicode(), FBufferedData, used);
  } else {
    // CompleteLength gives the bytes that form whole characters, and the rest is carried over.
    // syncText runs before the throw so that fData and fSize match FBufferedData.
    used = FEncoding->CompleteLength(data, count);
    try {
      FBufferedData += FEncoding->GetString(data, used);
    } catch (const rtl::EEncodingError&) {
      syncText();
      invalidEncoding();
    }
    stop = used < count ? TDecodeStop::Incomplete : TDecodeStop::Done;
  }
  // append may reallocate FBufferedData, so fData must be refreshed before anything reads it.
  syncText();
  if (stop == TDecodeStop::Invalid) invalidEncoding();
  if (stop == TDecodeStop::Incomplete) {
    if (FNoDataInStream) invalidEncoding();
    FPending.assign(data + used, data + count);
  }
  // A chunk that held only the first bytes of a character decodes nothing yet: go on.
  if (FBufferedData.size() == before && !FNoDataInStream) return decodeChunk();
  return FBufferedData.size() > before;
}

void TRv_StreamReader::setPosition(long long pPosition) {
  // A negative position becomes 0. Nothing is decoded here; a position past the text is dealt with
  // by the next ensure.
  FInternalIndex = pPosition < 0 ? 0 : static_cast<std::size_t>(pPosition);
}

bool TRv_StreamReader::EndOfStream() { return !ensure(FInternalIndex); }

int TRv_StreamReader::Peek() {
  if (EndOfStream()) return -1;
  // The character after the position must also be decoded; -1 when the text ends first.
  if (!ensure(FInternalIndex + 1)) return -1;
  return static_cast<unsigned char>(fData[FInternalIndex + 1]);
}

int TRv_StreamReader::Read() {
  if (!ensure(FInternalIndex)) return -1;
  return static_cast<unsigned char>(fData[FInternalIndex++]);
}

int TRv_StreamReader::Read(char* Buffer, int Index, int Count) {
  if (EndOfStream()) return -1;
  if (Count <= 0 || Index < 0) return 0;
  // Only as far as the last requested character is decoded. For example, with 10 characters left
  // and Count 16, 10 are copied and 10 is returned.
  ensure(FInternalIndex + static_cast<std::size_t>(Count) - 1);
  std::size_t n = std::min(static_cast<std::size_t>(Count), fSize - FInternalIndex);
  std::memcpy(Buffer + Index, fData + FInternalIndex, n);
  FInternalIndex += n;
  return static_cast<int>(n);
}

int TRv_StreamReader::ReadBlock(std::vector<char>& Buffer, int Index, int Count) {
  if (Count < 0 || Index < 0) return 0;
  // The vector grows to at least Count. Count is then cut so that Index + Count fits: with size 8,
  // Index 5 and Count 8, Count becomes 3.
  if (Buffer.size() < static_cast<std::size_t>(Count)) Buffer.resize(static_cast<std::size_t>(Count));
  if (static_cast<std::size_t>(Index) + static_cast<std::size_t>(Count) > Buffer.size())
    Count = static_cast<int>(Buffer.size()) - Index;
  return Read(Buffer.data(), Index, Count);
}

std::string TRv_StreamReader::ReadLine() {
  std::string line;
  // LF, CR and CRLF each end a line. The line ending is consumed but not returned, and at the end
  // of the text the characters collected so far are returned.
  while (ensure(FInternalIndex)) {
    char c = fData[FInternalIndex++];
    if (c == '\n') break;
    if (c == '\r') {
      if (ensure(FInternalIndex) && fData[FInternalIndex] == '\n') ++FInternalIndex;
      break;
    }
    line.push_back(c);
  }
  return line;
}

std::string TRv_StreamReader::ReadToEnd() {
  while (decodeChunk()) {
  }
  std::string rest = FInternalIndex < fSize ? std::string(fData + FInternalIndex, fSize - FInternalIndex) : std::string();
  // A position already past the text stays where it is.
  FInternalIndex = std::max(FInternalIndex, fSize);
  return rest;
}

void TRv_StreamReader::revert(long long pCount) {
  if (pCount > static_cast<long long>(FInternalIndex)) throw rtl::Exception("invalid internal index revert");
  FInternalIndex -= static_cast<std::size_t>(pCount);
}

void TRv_StreamReader::forward(long long pCount) {
  if (pCount < 0) {
    revert(-pCount);
    return;
  }
  FInternalIndex += static_cast<std::size_t>(pCount);
  // The index may end up past the decoded text when the stream runs out. Current then gives -1 and
  // eod is true.
  ensure(FInternalIndex);
}

void TRv_StreamReader::DiscardBufferedData() {
  FInternalIndex = 0;
  FBufferedData.clear();
  FPending.clear();
  // The next ensure reads again from the stream's current position. FDetected stays set, so no
  // mark is detected and borrowing is not retried.
  FNoDataInStream = false;
  fBorrowed = nullptr;  // reading goes on from the stream's position
  syncText();
}

bool TRv_StreamReader::IsDataToBuffer(long long pCount, long long pOffset) const {
  // An offset below 1 counts as 0.
  if (pOffset < 1) pOffset = 0;
  const long long at = static_cast<long long>(FInternalIndex) + pOffset;
  const long long size = FStream ? FStream->Size() : 0;
  return at + pCount >= static_cast<long long>(fSize) && at < size;
}

long long TRv_StreamReader::messagePosition() const {
  const std::size_t end = std::min(FInternalIndex, fSize);
  long long units = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(fData[i]);
    // Each byte that is not a continuation byte counts as one unit, and a four-byte lead counts as
    // two. For example, "a", a two-byte character and a four-byte character give 4. Positions past
    // the text count one each.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units + static_cast<long long>(FInternalIndex - end);
}

}  // namespace Norvale
