/*
 * Reads and edits zip archives over a TStream, keeping the central directory in memory as FRecords
 * with a name index in FIndex. ReadCentralDirectory finds the end record, parses every directory
 * record and sets FEndOfData to where the directory began. Add and Replace write a local header
 * and data at FEndOfData, over the old directory, and move FEndOfData past them;
 * WriteCentralDirectory then writes the directory and end record there and cuts the stream.
 * Committed stores the count and end of the last directory known to be in the stream, so
 * RestoreAfterFailedWrite can write back a readable archive after a failed write.
 * CloseKeepingDirectory hands the parsed directory to a later Open, which reuses it only if the
 * stream's end record still matches.
 */
#include "rtl/Zip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "rtl/Log.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EZipException, "System.Zip")
NV_IMPLEMENT_CLASS(TZipFile, "System.Zip")

namespace {

// Signatures are compared with the first four bytes of each record, read little-endian by
// GetCardinal.
constexpr Cardinal kLocalSignature = 0x04034b50;
constexpr Cardinal kCentralSignature = 0x02014b50;
constexpr Cardinal kEndSignature = 0x06054b50;
constexpr Cardinal kZip64LocatorSignature = 0x07064b50;
// Fixed parts of the local header, directory record, end record and ZIP64 locator; the
// variable-length name, extra and comment follow them.
constexpr Int64 kLocalHeaderSize = 30;
constexpr Int64 kCentralHeaderSize = 46;
constexpr Int64 kEndSize = 22;
constexpr Int64 kZip64LocatorSize = 20;
// The comment length field is 16 bits, so the end record lies at most this many bytes plus
// kEndSize before the end of the stream.
constexpr Int64 kMaxComment = 0xFFFF;
// A size or offset equal to this marks a ZIP64 value, so every size and offset written here must
// stay below it.
constexpr Int64 kMax32 = 0xFFFFFFFF;
// The end record counts entries in 16 bits; 0xFFFF entries still fit without ZIP64.
constexpr std::size_t kMaxEntries = 0xFFFF;
// Deflate never expands data by more than about 1032 to 1: a larger stated size is a lie
// that would only make us allocate memory for nothing.
constexpr Int64 kMaxDeflateRatio = 1032;
// The first inflate buffer holds at least this much, and UnsharedSpans reads local headers in one
// block when they lie within 16 of these (1 MiB) below a span.
constexpr std::size_t kChunk = 64 * 1024;

// Code page 437, the names of entries without the UTF-8 flag from old archivers.
constexpr char16_t kCP437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Every error in this file raises EZipException through this helper.
[[noreturn]] void Fail(const std::string& AMessage) { throw EZipException(AMessage); }

// Little-endian reads; the caller guarantees the bytes are there. Bytes 0x34 0x12 give 0x1234.
Word GetWord(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }
Cardinal GetCardinal(const Byte* p) {
  return static_cast<Cardinal>(p[0]) | (static_cast<Cardinal>(p[1]) << 8) | (static_cast<Cardinal>(p[2]) << 16) |
         (static_cast<Cardinal>(p[3]) << 24);
}
// Appends little-endian, the mirror of GetWord and GetCardinal.
void PutWord(TBytes& AOut, Word AValue) {
  AOut.push_back(static_cast<Byte>(AValue));
  AOut.push_back(static_cast<Byte>(AValue >> 8));
}
void PutCardinal(TBytes& AOut, Cardinal AValue) {
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<Byte>(AValue >> (8 * i)));
}
void PutBytes(TBytes& AOut, const TBytes& ABytes) { AOut.insert(AOut.end(), ABytes.begin(), ABytes.end()); }

// Decides whether a new entry's name gets FlagUTF8.
bool IsAscii(const std::string& AText) {
  return std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool IsUTF8(const TBytes& ABytes) {
  // The lead byte fixes the sequence length and its payload bits. Lead bytes 0xC0, 0xC1 and 0xF5
  // and above are rejected outright because they can only start overlong or too large forms.
  // Example: E2 82 AC gives cp = 2, then (2 << 6) | 2 = 130, then (130 << 6) | 44 = 0x20AC, which
  // is accepted.
  std::size_t i = 0, n = ABytes.size();
  while (i < n) {
    const Byte c = ABytes[i];
    std::size_t len;
    Cardinal cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the bytes fails.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((ABytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (ABytes[i + k] & 0x3F);
    }
    // Two-byte forms need no range check, because leads 0xC2 to 0xDF already guarantee at least
    // 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Writes at most three bytes. This is enough for every caller here: they pass a byte below 0x80 or
// a char16_t from kCP437, and both are below 0x10000.
void AppendUTF8(std::string& AOut, Cardinal ACp) {
  if (ACp < 0x80) {
    AOut += static_cast<char>(ACp);
  } else if (ACp < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACp >> 6));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  } else {
    AOut += static_cast<char>(0xE0 | (ACp >> 12));
    AOut += static_cast<char>(0x80 | ((ACp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  }
}

// A name is taken as UTF-8 when the flag says so or when its bytes already parse as UTF-8. A
// flagged name that does not parse fails. Any other name maps each byte of 0x80 or more through
// kCP437; byte 0x80, for example, takes kCP437[0].
std::string DecodeName(const TBytes& ARaw, Word AFlag) {
  if ((AFlag & TZipFile::FlagUTF8) || IsUTF8(ARaw)) {
    if (!IsUTF8(ARaw)) Fail("Invalid UTF-8 entry name in zip archive");
    return std::string(ARaw.begin(), ARaw.end());
  }
  std::string result;
  for (Byte b : ARaw) AppendUTF8(result, b < 0x80 ? b : kCP437[b - 0x80]);
  return result;
}

// Reads exactly ACount bytes at AOffset, or raises naming what was read.
TBytes ReadAt(TStream& AStream, Int64 AOffset, Int64 ACount, const char* AWhat) {
  // Read may return fewer bytes than asked, hence the loop. A zero or negative result means the
  // stream ended before ACount bytes.
  TBytes result(static_cast<std::size_t>(ACount));
  AStream.SetPosition(AOffset);
  Int64 got = 0;
  while (got < ACount) {
    const Int64 n = AStream.Read(result.data() + got, ACount - got);
    if (n <= 0) Fail(std::string("Zip archive truncated: ") + AWhat + " cut short");
    got += n;
  }
  return result;
}

// Packs local time into the 32-bit DOS form: the date goes in the high word (years since 1980 <<
// 9, month << 5, day) and the time in the low word (hour << 11, minute << 5, seconds / 2). A time
// of 2:30:10 gives (2 << 11) | (30 << 5) | 5 = 5061. Years before 1980 are clamped to 1980.
Cardinal DosDateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int year = std::max(tm.tm_year + 1900, 1980);
  const Cardinal date = static_cast<Cardinal>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const Cardinal time = static_cast<Cardinal>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | time;
}

// crc32 takes a uInt length, so the data goes in slices of at most 2^30 bytes; chaining the slices
// gives the same CRC as one call.
Cardinal Crc32Of(const TBytes& AData) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < AData.size()) {
    const std::size_t n = std::min<std::size_t>(AData.size() - done, std::size_t{1} << 30);
    crc = crc32(crc, AData.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<Cardinal>(crc);
}

// windowBits -15 gives raw deflate with no zlib header or trailer, which is what zip method 8
// stores. The buffer is deflateBound plus 16, so a single Z_FINISH call must reach Z_STREAM_END;
// any other result fails.
TBytes RawDeflate(const TBytes& AData) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    Fail("Zip: deflate could not start");
  TBytes out(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(AData.size(), std::numeric_limits<uLong>::max()))) + 16);
  z.next_in = const_cast<Byte*>(AData.data());
  // avail_in is a uInt. WriteNewEntry rejects data of 0xFFFFFFFF bytes or more before it calls
  // this function.
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  // The zlib state is freed before rc is checked, so a failing deflate releases it too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) Fail("Zip: deflate failed");
  out.resize(produced);
  return out;
}

[[noreturn]] void FailTooLarge(const std::string& AName, const std::string& AHow, Int64 ALimit) {
  Fail("Zip entry \"" + AName + "\" is too large: " + AHow + " the limit of " + std::to_string(ALimit) +
       " bytes (TZipFile::MaxEntrySize)");
}

// The buffer grows with the output: a stated size that the data does not back costs no
// memory, and output past the stated size or the entry limit stops the inflation.
TBytes RawInflate(const TBytes& AData, Int64 AExpected, Int64 ALimit, const std::string& AName) {
  // Input and output sizes are bounded by the callers: Read passes the directory's compressed
  // size, the stated size and the entry limit.
  z_stream z{};
  // Raw inflate (-15), matching RawDeflate.
  if (inflateInit2(&z, -15) != Z_OK) Fail("Zip: inflate could not start");
  // The guard runs inflateEnd on every exit, including each Fail below.
  struct TEnd {
    z_stream& Z;
    ~TEnd() { inflateEnd(&Z); }
  } end{z};
  // One byte of room more than stated: data that goes on past the stated size shows.
  const Int64 room = std::min(AExpected, ALimit) + 1;
  // The first buffer is the smaller of room and the larger of 64 KiB and four times the input.
  // Example: 10 KiB of input with 1 MiB stated starts at 64 KiB and doubles as it fills.
  TBytes out(static_cast<std::size_t>(
      std::min<Int64>(room, std::max<Int64>(kChunk, static_cast<Int64>(AData.size()) * 4))));
  // An empty input points next_in at a local byte instead of at the vector's data, which may be
  // null when the vector is empty.
  Byte none = 0;
  z.next_in = AData.empty() ? &none : const_cast<Byte*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  for (;;) {
    // next_out is recomputed from total_out on each turn, because a resize may move the buffer.
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - z.total_out, std::numeric_limits<uInt>::max()));
    const int rc = inflate(&z, Z_NO_FLUSH);
    const Int64 produced = static_cast<Int64>(z.total_out);
    // Checked after every call. The buffer holds one byte more than the smaller of the two bounds,
    // so data longer than either shows up here as produced exceeding it.
    if (produced > ALimit) FailTooLarge(AName, "it inflates past", ALimit);
    if (produced > AExpected) Fail("Zip entry \"" + AName + "\": size does not match the directory");
    if (rc == Z_STREAM_END) break;
    // Fails on a real zlib error, and also when output room remains but no progress is possible:
    // the input is used up before the stream ends (truncated data), or zlib reports Z_BUF_ERROR.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (z.avail_out > 0 && (z.avail_in == 0 || rc == Z_BUF_ERROR)))
      Fail("Zip entry \"" + AName + "\": damaged deflate data");
    // Doubles up to room and never beyond. A full buffer of room bytes means produced already
    // passed a bound, so the checks above raise on that turn.
    if (z.avail_out == 0) out.resize(static_cast<std::size_t>(std::min<Int64>(room, Int64(out.size()) * 2)));
  }
  // A stream that ends with fewer bytes than the directory states fails too.
  if (static_cast<Int64>(z.total_out) != AExpected)
    Fail("Zip entry \"" + AName + "\": size does not match the directory");
  // Drops the spare byte of room.
  out.resize(static_cast<std::size_t>(AExpected));
  return out;
}

}  // namespace

TZipFile::TZipFile() = default;

// Close may throw when the final directory write fails. The destructor logs the error, so callers
// that must see that failure call Close themselves.
TZipFile::~TZipFile() {
  try {
    Close();
  } catch (const std::exception& e) {
    Log.Error(std::string("TZipFile: closing failed: ") + e.what());
  }
}

// Relaxed store: Read loads the limit once per entry, and nothing else is ordered with it.
void TZipFile::SetMaxEntrySize(Int64 AValue) {
  if (AValue < 1) throw EArgumentOutOfRangeException("TZipFile.SetMaxEntrySize: the limit must be at least 1");
  FMaxEntrySize.store(AValue, std::memory_order_relaxed);
}

// Rejects empty names, names over 0xFFFF bytes (the name length field is 16 bits), a leading slash
// or backslash, a drive letter such as "C:", any ".." part between either kind of slash, and NUL.
// "a/../b" splits into "a", "..", "b" and fails, while "a..b" passes. The loop runs while start <=
// size, so the part after the last separator is checked as well.
void TZipFile::CheckFileName(const std::string& AFileName) {
  const std::string quoted = "\"" + AFileName + "\"";
  if (AFileName.empty()) Fail("Empty entry name in zip archive");
  // The message quotes only the first 64 characters of an overlong name.
  if (AFileName.size() > 0xFFFF) Fail("Zip entry name too long: " + quoted.substr(0, 64) + "...");
  if (AFileName.front() == '/' || AFileName.front() == '\\')
    Fail("Unsafe zip entry name " + quoted + ": absolute path");
  if (AFileName.size() >= 2 && AFileName[1] == ':' && std::isalpha(static_cast<unsigned char>(AFileName[0])))
    Fail("Unsafe zip entry name " + quoted + ": drive");
  std::size_t start = 0;
  while (start <= AFileName.size()) {
    std::size_t end = AFileName.find_first_of("/\\", start);
    if (end == std::string::npos) end = AFileName.size();
    if (AFileName.compare(start, end - start, "..") == 0) Fail("Unsafe zip entry name " + quoted + ": \"..\" part");
    start = end + 1;
  }
  if (AFileName.find('\0') != std::string::npos) Fail("Unsafe zip entry name " + quoted + ": NUL character");
}

void TZipFile::RequireOpen() const {
  if (FMode == TZipMode::zmClosed) Fail("Zip archive is not open");
}

// The index key uses forward slashes only, so "a\b" and "a/b" name the same entry.
std::string TZipFile::NormalizeFileName(std::string AFileName) {
  std::replace(AFileName.begin(), AFileName.end(), '\\', '/');
  return AFileName;
}

// Returns every member to the closed state. Clearing FOwnedStream frees a stream that Open created
// from a file name.
void TZipFile::Reset() {
  FStream = nullptr;
  FOwnedStream.reset();
  FMode = TZipMode::zmClosed;
  FChanged = false;
  FRecords.clear();
  FEndOfData = 0;
  FComment.clear();
  FIndex.clear();
  FIndexValid = false;
  FDirectorySize = 0;
  FRestorable = false;
  FCommittedCount = 0;
  FCommittedEnd = 0;
  FStreamSize = 0;
}

void TZipFile::Open(TStream* AStream, TZipMode AMode) { Open(AStream, AMode, nullptr); }

// Close runs first, so an archive that is already open gets its directory written before the new
// stream is taken. Write mode truncates the stream, and an empty stream in read-write mode starts
// a new archive. FChanged makes Close write a directory even when no entry is ever added. On any
// failure Reset leaves the object closed rather than half open.
void TZipFile::Open(TStream* AStream, TZipMode AMode, std::unique_ptr<TZipDirectory> ADirectory) {
  if (!AStream) Fail("Zip: no stream to open");
  if (AMode == TZipMode::zmClosed) Fail("Zip: invalid open mode");
  Close();
  FStream = AStream;
  FMode = AMode;
  try {
    if (AMode == TZipMode::zmWrite) {
      AStream->SetSize(0);
      FChanged = true;
    } else if (AMode == TZipMode::zmReadWrite && AStream->Size() == 0) {
      FChanged = true;
    } else if (!TakeDirectory(ADirectory)) {
      ReadCentralDirectory();
    }
    // The directory just loaded, or the empty one, is the first point RestoreAfterFailedWrite can
    // return to.
    Committed();
  } catch (...) {
    Reset();
    throw;
  }
}

// The kept directory when the stream still ends with its end record: same size, same
// directory place and size, same entry count and comment.
bool TZipFile::TakeDirectory(std::unique_ptr<TZipDirectory>& ADirectory) {
  // On false, Open parses the stream instead; ADirectory is consumed only on success.
  if (!ADirectory) return false;
  TZipDirectory& d = *ADirectory;
  const Int64 size = FStream->Size();
  const Int64 endPos = size - kEndSize - static_cast<Int64>(d.Comment.size());
  if (size != d.StreamSize || endPos < 0 || d.Records.size() > kMaxEntries) return false;
  const TBytes tail = ReadAt(*FStream, endPos, size - endPos, "end record");
  const Byte* e = tail.data();
  // The end record must show disk 0, both counts equal to the kept count, a directory size equal
  // to the gap between EndOfData and the end record, a directory offset of EndOfData, and the same
  // comment bytes.
  if (GetCardinal(e) != kEndSignature || GetWord(e + 4) != 0 || GetWord(e + 6) != 0 ||
      GetWord(e + 8) != d.Records.size() || GetWord(e + 10) != d.Records.size() ||
      GetCardinal(e + 12) != static_cast<Cardinal>(endPos - d.EndOfData) || GetCardinal(e + 16) != d.EndOfData ||
      GetWord(e + 20) != d.Comment.size() || !std::equal(d.Comment.begin(), d.Comment.end(), e + kEndSize))
    return false;
  FRecords = std::move(d.Records);
  FIndex = std::move(d.Index);
  FIndexValid = d.IndexValid;
  FDirectorySize = d.DirectorySize;
  FEndOfData = d.EndOfData;
  FComment = std::move(d.Comment);
  FStreamSize = size;
  ADirectory.reset();
  return true;
}

// Records the count of entries and the end of data that belong to the directory now in the stream;
// RestoreAfterFailedWrite cuts FRecords back to these.
void TZipFile::Committed() {
  FRestorable = true;
  FCommittedCount = FRecords.size();
  FCommittedEnd = FEndOfData;
}

// Called from const lookups, so it fills the cached FIndex and FDirectorySize only when
// FIndexValid is false. FDirectorySize is the byte length of all directory records, which
// WriteNewEntry needs for its 4 GiB check.
void TZipFile::BuildIndex() const {
  if (FIndexValid) return;
  FIndex.clear();
  FIndex.reserve(FRecords.size());
  FDirectorySize = 0;
  for (std::size_t i = 0; i < FRecords.size(); ++i) {
    const TZipHeader& h = FRecords[i];
    FIndex[h.FileName] = static_cast<int>(i);  // a later entry of the name replaces an earlier one
    FDirectorySize += kCentralHeaderSize + static_cast<Int64>(h.RawFileName.size() + h.ExtraField.size() + h.FileComment.size());
  }
  FIndexValid = true;
}

// FOwnedStream is set only after Open returns, because the Close inside Open calls Reset, which
// would free it. If Open throws, the unique_ptr frees the new stream.
void TZipFile::Open(const std::string& AFileName, TZipMode AMode) {
  const Word mode = AMode == TZipMode::zmWrite ? fmCreate : AMode == TZipMode::zmRead ? fmOpenRead : fmOpenReadWrite;
  auto stream = std::make_unique<TFileStream>(AFileName, mode);
  Open(stream.get(), AMode);
  FOwnedStream = std::move(stream);
}

// Parses the archive's end record and central directory into FRecords, FIndex, FComment,
// FEndOfData and FStreamSize, raising on anything it cannot read.
void TZipFile::ReadCentralDirectory() {
  TStream& s = *FStream;
  const Int64 size = s.Size();
  if (size < kEndSize) Fail("Not a zip archive: no end of central directory record");
  // The end record is followed only by the archive comment (at most 64 KiB).
  const Int64 tailStart = std::max<Int64>(0, size - kEndSize - kMaxComment);
  // Only the last kEndSize + kMaxComment bytes are read for the search.
  const TBytes tail = ReadAt(s, tailStart, size - tailStart, "end record");
  Int64 endPos = -1;
  // Searches backwards from the last place an end record fits, and takes the first signature whose
  // comment length stays within the stream. A 100-byte stream with no comment first tries offset
  // 78.
  for (Int64 i = static_cast<Int64>(tail.size()) - kEndSize; i >= 0; --i) {
    const Byte* p = tail.data() + i;
    if (GetCardinal(p) == kEndSignature && i + kEndSize + GetWord(p + 20) <= static_cast<Int64>(tail.size())) {
      endPos = tailStart + i;
      break;
    }
  }
  if (endPos < 0) Fail("Not a zip archive: no end of central directory record");
  const Byte* e = tail.data() + (endPos - tailStart);
  const Word disk = GetWord(e + 4), cdDisk = GetWord(e + 6);
  const Word countHere = GetWord(e + 8), count = GetWord(e + 10);
  const Cardinal cdSize = GetCardinal(e + 12), cdOffset = GetCardinal(e + 16);
  const Word commentLen = GetWord(e + 20);
  // The comment is kept so that the next directory write puts it back unchanged.
  FComment.assign(e + kEndSize, e + kEndSize + commentLen);
  // A ZIP64 archive puts its own end record and the locator between the directory and this
  // record. A locator counts only there: a record's extra field (copied as it is when the
  // directory is written again) or attributes can hold the same bytes right before the end.
  if (endPos >= kZip64LocatorSize && static_cast<Int64>(cdOffset) + cdSize <= endPos - kZip64LocatorSize) {
    // The locator is looked for only where a directory ending at least 20 bytes before the end
    // record leaves room for it; a locator before the tail is read separately.
    const Int64 loc = endPos - kZip64LocatorSize;
    if (loc >= tailStart ? GetCardinal(tail.data() + (loc - tailStart)) == kZip64LocatorSignature
                         : GetCardinal(ReadAt(s, loc, 4, "end record").data()) == kZip64LocatorSignature)
      Fail("ZIP64 archives are not supported");
  }
  // A count of 0xFFFF without a ZIP64 locator is that many entries.
  if (cdSize == kMax32 || cdOffset == kMax32) Fail("ZIP64 archives are not supported");
  // This parser accepts only disk 0 with every entry on it.
  if (disk != 0 || cdDisk != 0 || countHere != count) Fail("Split zip archives are not supported");
  if (static_cast<Int64>(cdOffset) + cdSize > endPos)
    Fail("Damaged zip archive: central directory lies past the end of the data");
  // Each record is at least 46 bytes long: three entries need a directory of at least 138 bytes.
  if (static_cast<Int64>(count) * kCentralHeaderSize > cdSize)
    Fail("Damaged zip archive: entry count does not fit the central directory");

  const TBytes cd = ReadAt(s, cdOffset, cdSize, "central directory");
  std::vector<TZipHeader> records;
  records.reserve(count);
  std::size_t pos = 0;
  // The count is 16 bits and writers that pass 65,535 entries wrap it: the records go on as
  // long as the directory's size holds more of them. Read short, the archive would lose the
  // rest with its next directory.
  const auto moreRecords = [&](std::size_t APos) {
    return APos + 4 <= cd.size() && GetCardinal(cd.data() + APos) == kCentralSignature;
  };
  // The loop goes past count for as long as another record signature follows.
  for (std::size_t i = 0; i < count || moreRecords(pos); ++i) {
    // Each record's fixed part is bounds-checked before any field is read from it.
    if (pos + kCentralHeaderSize > cd.size()) Fail("Damaged zip archive: central directory cut short");
    const Byte* p = cd.data() + pos;
    if (GetCardinal(p) != kCentralSignature) Fail("Damaged zip archive: bad central directory record");
    TZipHeader h;
    h.MadeByVersion = GetWord(p + 4);
    h.RequiredVersion = GetWord(p + 6);
    h.Flag = GetWord(p + 8);
    h.CompressionMethod = GetWord(p + 10);
    h.ModifiedDateTime = GetCardinal(p + 12);
    h.CRC32 = GetCardinal(p + 16);
    h.CompressedSize = GetCardinal(p + 20);
    h.UncompressedSize = GetCardinal(p + 24);
    const Word nameLen = GetWord(p + 28), extraLen = GetWord(p + 30), commentLength = GetWord(p + 32);
    h.DiskNumberStart = GetWord(p + 34);
    h.InternalAttributes = GetWord(p + 36);
    h.ExternalAttributes = GetCardinal(p + 38);
    h.LocalHeaderOffset = GetCardinal(p + 42);
    pos += kCentralHeaderSize;
    // The name, extra field and comment lengths are checked against the remaining directory bytes
    // before they are copied.
    if (pos + nameLen + extraLen + commentLength > cd.size()) Fail("Damaged zip archive: central directory cut short");
    h.RawFileName.assign(cd.begin() + pos, cd.begin() + pos + nameLen);
    pos += nameLen;
    h.ExtraField.assign(cd.begin() + pos, cd.begin() + pos + extraLen);
    pos += extraLen;
    h.FileComment.assign(cd.begin() + pos, cd.begin() + pos + commentLength);
    pos += commentLength;
    // FileName becomes checked UTF-8 with forward slashes. RawFileName keeps the exact bytes for
    // rewriting the directory and for comparing with the local header.
    std::string decoded = DecodeName(h.RawFileName, h.Flag);
    CheckFileName(decoded);
    h.FileName = NormalizeFileName(std::move(decoded));
    // A maximum value in any of these fields marks ZIP64.
    if (h.CompressedSize == kMax32 || h.UncompressedSize == kMax32 || h.LocalHeaderOffset == kMax32 ||
        h.DiskNumberStart == 0xFFFF)
      Fail("ZIP64 archives are not supported (entry \"" + h.FileName + "\")");
    if (h.DiskNumberStart != 0) Fail("Split zip archives are not supported");
    // A lower bound only: the local extra field, whose length only the local header gives, is left
    // out here; Read checks again with it.
    if (static_cast<Int64>(h.LocalHeaderOffset) + kLocalHeaderSize + nameLen + h.CompressedSize > cdOffset)
      Fail("Damaged zip archive: entry \"" + h.FileName + "\" lies past the end of the data");
    records.push_back(std::move(h));
  }
  // Records are assigned only once all of them have parsed.
  FRecords = std::move(records);
  FIndexValid = false;
  // Built here, so that lookups in an archive nobody edits only read.
  BuildIndex();
  // New entries are written from the place where this directory began.
  FEndOfData = cdOffset;
  FStreamSize = size;
}

// Directory order, duplicate names included.
std::vector<std::string> TZipFile::FileNames() const {
  std::vector<std::string> result;
  result.reserve(FRecords.size());
  for (const TZipHeader& h : FRecords) result.push_back(h.FileName);
  return result;
}

// A copy is normalized only when the name holds a backslash. With duplicate names the index holds
// the last one; the result is -1 when the name is absent.
int TZipFile::IndexOf(const std::string& AFileName) const {
  BuildIndex();
  const auto it = FIndex.find(AFileName.find('\\') == std::string::npos ? AFileName : NormalizeFileName(AFileName));
  return it == FIndex.end() ? -1 : it->second;
}

TBytes TZipFile::Read(const std::string& AFileName, TZipHeader* AHeader) {
  RequireOpen();
  const int index = IndexOf(AFileName);
  if (index < 0) Fail("File \"" + AFileName + "\" not found in archive");
  return Read(index, AHeader);
}

// Checks the entry's flags and method, reads and checks its local header against the directory,
// then reads or inflates the data and verifies the CRC.
TBytes TZipFile::Read(int AIndex, TZipHeader* AHeader) {
  RequireOpen();
  if (AIndex < 0 || AIndex >= FileCount()) Fail("Zip entry index " + std::to_string(AIndex) + " out of range");
  const TZipHeader& h = FRecords[static_cast<std::size_t>(AIndex)];
  const std::string& name = h.FileName;
  if (h.Flag & (FlagEncrypted | FlagStrongEncryption)) Fail("Zip entry \"" + name + "\" is encrypted (not supported)");
  if (h.CompressionMethod != 0 && h.CompressionMethod != 8)
    Fail("Zip entry \"" + name + "\": compression method " + std::to_string(h.CompressionMethod) + " not supported");
  const Int64 offset = h.LocalHeaderOffset;
  // Bounds come from FEndOfData, where the central directory starts, not from the stream size.
  if (offset + kLocalHeaderSize > FEndOfData) Fail("Damaged zip archive: entry \"" + name + "\" lies past the end of the data");
  const TBytes local = ReadAt(*FStream, offset, kLocalHeaderSize, "local header");
  const Byte* p = local.data();
  if (GetCardinal(p) != kLocalSignature) Fail("Damaged zip archive: bad local header of entry \"" + name + "\"");
  TZipHeader lh;
  lh.RequiredVersion = GetWord(p + 4);
  lh.Flag = GetWord(p + 6);
  lh.CompressionMethod = GetWord(p + 8);
  lh.ModifiedDateTime = GetCardinal(p + 10);
  lh.CRC32 = GetCardinal(p + 14);
  lh.CompressedSize = GetCardinal(p + 18);
  lh.UncompressedSize = GetCardinal(p + 22);
  const Word nameLen = GetWord(p + 26), extraLen = GetWord(p + 28);
  lh.LocalHeaderOffset = h.LocalHeaderOffset;
  // The data follows the local name and extra field, whose lengths may differ from the
  // directory's.
  const Int64 dataStart = offset + kLocalHeaderSize + nameLen + extraLen;
  if (dataStart + h.CompressedSize > FEndOfData)
    Fail("Damaged zip archive: entry \"" + name + "\" lies past the end of the data");
  const TBytes nameAndExtra = ReadAt(*FStream, offset + kLocalHeaderSize, nameLen + extraLen, "local header");
  lh.RawFileName.assign(nameAndExtra.begin(), nameAndExtra.begin() + nameLen);
  lh.ExtraField.assign(nameAndExtra.begin() + nameLen, nameAndExtra.end());
  // Comparing raw bytes catches a directory offset that points at another entry's header.
  if (lh.RawFileName != h.RawFileName) Fail("Damaged zip archive: local header of entry \"" + name + "\" names another file");
  lh.FileName = name;
  if (lh.CompressionMethod != h.CompressionMethod || (lh.Flag & (FlagEncrypted | FlagStrongEncryption)))
    Fail("Damaged zip archive: local header of entry \"" + name + "\" does not match the directory");

  // Sizes and CRC come from the directory (the local header may defer them to a descriptor).
  const Int64 packed = h.CompressedSize, size = h.UncompressedSize;
  const bool stored = h.CompressionMethod == 0;
  if (stored && packed != size) Fail("Zip entry \"" + name + "\": sizes of a stored entry differ");
  // The ratio bound is checked before any allocation: with 100 packed bytes, at most 100 * 1032 +
  // 1024 = 104,224 may be stated.
  if (!stored && size > packed * kMaxDeflateRatio + 1024)
    Fail("Zip entry \"" + name + "\": size does not match the directory");
  // Before anything is allocated for the entry.
  const Int64 limit = MaxEntrySize();
  if (size > limit) FailTooLarge(name, std::to_string(size) + " bytes stated, more than", limit);
  TBytes data;
  // A stored entry is exactly packed bytes long; its sizes were required to match above.
  if (stored)
    data = ReadAt(*FStream, dataStart, packed, "entry data");
  else
    data = RawInflate(ReadAt(*FStream, dataStart, packed, "entry data"), size, limit, name);
  // The CRC covers the uncompressed bytes.
  if (Crc32Of(data) != h.CRC32) Fail("Zip entry \"" + name + "\": CRC-32 mismatch");
  // With a data descriptor the local header leaves these to it: take the directory's.
  if (lh.Flag & FlagDataDescriptor)
    lh.CRC32 = h.CRC32, lh.CompressedSize = h.CompressedSize, lh.UncompressedSize = h.UncompressedSize;
  // The header handed back holds the local header's fields, with the directory's decoded name.
  if (AHeader) *AHeader = std::move(lh);
  return data;
}

// Writing needs an open archive in a write mode with at most 0xFFFF entries.
void TZipFile::RequireWritable() const {
  RequireOpen();
  if (FMode == TZipMode::zmRead) Fail("Zip archive opened for reading cannot be changed");
  if (FRecords.size() > kMaxEntries) Fail("Too many zip entries (ZIP64 archives are not supported)");
}

namespace {

// The entry size as the stream states it, checked before anything is read: 0xFFFFFFFF and
// more need ZIP64 (that value marks a ZIP64 size).
TBytes ReadEntryData(TStream& AData, const std::string& AFileName) {
  // Reads from the current position to the end. A stream positioned past its end counts as zero
  // bytes, and a size of 0xFFFFFFFF or more fails before anything is allocated.
  const Int64 count = AData.Size() - AData.Position();
  if (count >= kMax32) Fail("Zip entry \"" + AFileName + "\" too large (ZIP64 archives are not supported)");
  TBytes bytes(static_cast<std::size_t>(std::max<Int64>(count, 0)));
  if (!bytes.empty()) AData.ReadBuffer(bytes.data(), static_cast<Int64>(bytes.size()));
  return bytes;
}

// The same length that BuildIndex adds up for each record.
Int64 RecordSize(const TZipHeader& AHeader) {
  return kCentralHeaderSize +
         static_cast<Int64>(AHeader.RawFileName.size() + AHeader.ExtraField.size() + AHeader.FileComment.size());
}

}  // namespace

// The name is checked before the data is read, so a bad name costs no read.
void TZipFile::Add(TStream& AData, const std::string& AFileName, TZipCompression ACompression) {
  CheckFileName(AFileName);
  Add(ReadEntryData(AData, AFileName), AFileName, ACompression);
}

void TZipFile::Replace(TStream& AData, const std::string& AFileName, TZipCompression ACompression) {
  CheckFileName(AFileName);
  Replace(ReadEntryData(AData, AFileName), AFileName, ACompression);
}

// The entry overwrites the old directory at FEndOfData, and the new directory is written only at
// Close, because FChanged is set. WriteNewEntry has just made the index valid, so it is updated in
// place: the new position wins for a duplicate name.
void TZipFile::Add(const TBytes& AData, const std::string& AFileName, TZipCompression ACompression) {
  RequireOpen();
  CheckFileName(AFileName);
  const std::string name = NormalizeFileName(AFileName);
  RequireWritable();
  // Uses >= here: the entry being added must still fit in 0xFFFF.
  if (FRecords.size() >= kMaxEntries) Fail("Too many zip entries (ZIP64 archives are not supported)");
  TZipHeader h;
  const Int64 endOfData = WriteNewEntry(AData, name, ACompression, 0, h);
  FEndOfData = endOfData;
  FIndex[name] = static_cast<int>(FRecords.size());
  FDirectorySize += RecordSize(h);
  FRecords.push_back(std::move(h));
  FChanged = true;
}

// An absent name is simply added. Otherwise the new data is written at the end of the data, its
// record takes the place of the last copy of the name, every other copy is dropped, and the
// directory is written at once. The unused data of the old copies is then compacted out when that
// can be done.
void TZipFile::Replace(const TBytes& AData, const std::string& AFileName, TZipCompression ACompression) {
  RequireOpen();
  CheckFileName(AFileName);
  const std::string name = NormalizeFileName(AFileName);
  RequireWritable();
  const int last = IndexOf(name);
  if (last < 0) {
    Add(AData, name, ACompression);
    return;
  }
  std::vector<std::size_t> copies;  // every record of the name; the last one is `last`
  Int64 replaced = 0;
  for (std::size_t i = 0; i < FRecords.size(); ++i) {
    if (FRecords[i].FileName != name) continue;
    copies.push_back(i);
    replaced += RecordSize(FRecords[i]);
  }
  // Measured before anything moves.
  const std::vector<TSpan> spans = UnsharedSpans(copies);
  // oldEnd and the original records are kept for rollback if the directory write fails.
  const Int64 oldEnd = FEndOfData;
  TZipHeader h;
  // replaced is the directory space of the records that leave, so the 4 GiB check counts the
  // directory as it will be.
  const Int64 endOfData = WriteNewEntry(AData, name, ACompression, replaced, h);

  // The directory with the new record in the old one's place (the other copies gone) is
  // written now: until it is, the stream's directory still names the old data.
  std::vector<TZipHeader> before;
  // A full copy is needed only when records will be erased; with a single copy the swap below can
  // be undone.
  if (copies.size() > 1) before = FRecords;
  // The swap leaves the old record in h for rollback.
  std::swap(FRecords[static_cast<std::size_t>(last)], h);
  // Erases from the highest index down, skipping the first (which is last), so each remaining
  // index stays valid. Erasing a copy below last shifts the new record down with it.
  for (auto it = copies.rbegin() + 1; it != copies.rend(); ++it)
    FRecords.erase(FRecords.begin() + static_cast<std::ptrdiff_t>(*it));
  FEndOfData = endOfData;
  FIndexValid = false;
  try {
    WriteCentralDirectory();
  } catch (...) {
    if (before.empty())
      FRecords[static_cast<std::size_t>(last)] = std::move(h);
    else
      FRecords = std::move(before);
    FEndOfData = oldEnd;
    FIndexValid = false;
    RestoreAfterFailedWrite(true);
    throw;
  }
  // The stream's directory now matches memory, so it becomes the new restore point.
  FChanged = false;
  Committed();
  // An empty list means the old data cannot be reclaimed with certainty, so it stays in the file
  // as unused bytes.
  if (!spans.empty()) RemoveSpans(spans);
}

// Writes the local header and data at FEndOfData and returns the new end of data; AHeader is
// filled only on success.
Int64 TZipFile::WriteNewEntry(const TBytes& AData, const std::string& AName, TZipCompression ACompression,
                              Int64 ADirectoryLoss, TZipHeader& AHeader) {
  // 0xFFFFFFFF itself marks a ZIP64 size: the archive would not open again.
  if (static_cast<Int64>(AData.size()) >= kMax32)
    Fail("Zip entry \"" + AName + "\" too large (ZIP64 archives are not supported)");
  TZipHeader h;
  h.MadeByVersion = 0x031E;  // Unix, 3.0
  h.RequiredVersion = 20;
  // The UTF-8 flag is set only for names with bytes of 0x80 or more.
  h.Flag = IsAscii(AName) ? 0 : FlagUTF8;
  h.CompressionMethod = static_cast<Word>(ACompression);
  h.ModifiedDateTime = DosDateTimeNow();
  h.CRC32 = Crc32Of(AData);
  h.UncompressedSize = static_cast<Cardinal>(AData.size());
  h.ExternalAttributes = 0100644u << 16;  // a regular file, rw-r--r--
  h.RawFileName.assign(AName.begin(), AName.end());
  h.FileName = AName;
  // A stored entry leaves packed empty and uses AData directly.
  const TBytes packed = ACompression == TZipCompression::zcDeflate ? RawDeflate(AData) : TBytes();
  const TBytes& payload = ACompression == TZipCompression::zcDeflate ? packed : AData;
  // Where the directory would start and how long it would be with this entry: both must
  // stay below 4 GiB, or the archive could not be closed.
  BuildIndex();
  // Example: FEndOfData 1000, a 5-byte name and 200 payload bytes give 1000 + 30 + 5 + 200 = 1235.
  // The directory then has to fit into kMax32 - 1235 bytes.
  const Int64 endOfData = FEndOfData + kLocalHeaderSize + static_cast<Int64>(h.RawFileName.size() + payload.size());
  const Int64 directorySize =
      FDirectorySize - ADirectoryLoss + kCentralHeaderSize + static_cast<Int64>(h.RawFileName.size());
  if (static_cast<Int64>(payload.size()) >= kMax32 || FEndOfData >= kMax32 || endOfData >= kMax32 ||
      directorySize > kMax32 - endOfData)
    Fail("Zip archive too large (ZIP64 archives are not supported)");
  h.CompressedSize = static_cast<Cardinal>(payload.size());
  h.LocalHeaderOffset = static_cast<Cardinal>(FEndOfData);

  TBytes header;
  header.reserve(kLocalHeaderSize + h.RawFileName.size());
  PutCardinal(header, kLocalSignature);
  PutWord(header, h.RequiredVersion);
  PutWord(header, h.Flag);
  PutWord(header, h.CompressionMethod);
  PutCardinal(header, h.ModifiedDateTime);
  PutCardinal(header, h.CRC32);
  PutCardinal(header, h.CompressedSize);
  PutCardinal(header, h.UncompressedSize);
  PutWord(header, static_cast<Word>(h.RawFileName.size()));
  // Local headers written here carry no extra field.
  PutWord(header, 0);
  PutBytes(header, h.RawFileName);
  try {
    // This write starts over the old directory, which is why a failure must restore a directory.
    FStream->SetPosition(FEndOfData);
    FStream->WriteBuffer(header.data(), static_cast<Int64>(header.size()));
    if (!payload.empty()) FStream->WriteBuffer(payload.data(), static_cast<Int64>(payload.size()));
  } catch (...) {
    // The entry went (partly) over the directory: the directory goes back.
    RestoreAfterFailedWrite(true);
    throw;
  }
  AHeader = std::move(h);
  return endOfData;
}

// Each entry that goes gets the span from its local header to the next higher header offset, or to
// FEndOfData. The result is empty, so nothing is reclaimed, as soon as any doubt appears: a header
// at or past the end of data, a kept entry at the same offset, a kept entry before the span whose
// data could reach into it, or a failed read.
std::vector<TZipFile::TSpan> TZipFile::UnsharedSpans(const std::vector<std::size_t>& AIndexes) const {
  std::vector<TSpan> spans;
  std::vector<bool> going(FRecords.size(), false);
  for (std::size_t i : AIndexes) going[i] = true;
  for (std::size_t i : AIndexes) {
    const Int64 start = FRecords[i].LocalHeaderOffset;
    // An entry with its header at or past the end of data does not fit this layout, so nothing is
    // reclaimed.
    if (start >= FEndOfData) return {};
    Int64 end = FEndOfData;
    // The span ends at the nearest header above start, whether that entry goes or stays.
    for (const TZipHeader& h : FRecords)
      if (h.LocalHeaderOffset > start) end = std::min<Int64>(end, h.LocalHeaderOffset);
    // Entries before the span whose data could still reach into it: their data begins after
    // the local header's extra field, whose length only the local header gives.
    std::vector<std::size_t> near;
    Int64 low = start;
    for (std::size_t k = 0; k < FRecords.size(); ++k) {
      const Int64 offset = FRecords[k].LocalHeaderOffset;
      if (going[k] || offset > start) continue;
      // A kept entry sharing this header shares its data.
      if (offset == start) return {};
      // A lower bound on where this entry's data ends, leaving out the local extra field.
      const Int64 reach =
          offset + kLocalHeaderSize + static_cast<Int64>(FRecords[k].RawFileName.size()) + FRecords[k].CompressedSize;
      if (reach > start) return {};
      // A local extra field holds at most 0xFFFF bytes, so only entries within that distance below
      // start need their local header read.
      if (reach + 0xFFFF > start) {
        near.push_back(k);
        low = std::min(low, offset);
      }
    }
    try {
      // Usually the few entries just before the span: one read.
      const bool together = start - low <= 16 * static_cast<Int64>(kChunk);
      const TBytes block = together && !near.empty() ? ReadAt(*FStream, low, start - low, "local header") : TBytes();
      for (std::size_t k : near) {
        const Int64 offset = FRecords[k].LocalHeaderOffset;
        const TBytes single = together ? TBytes() : ReadAt(*FStream, offset, kLocalHeaderSize, "local header");
        const Byte* p = together ? block.data() + (offset - low) : single.data();
        // The local header keeps the name and extra lengths at offsets 26 and 28, as Read uses
        // them.
        const Int64 dataStart = offset + kLocalHeaderSize + GetWord(p + 26) + GetWord(p + 28);
        if (dataStart + FRecords[k].CompressedSize > start) return {};
      }
    } catch (const std::exception&) {
      return {};
    }
    spans.push_back({start, end});
  }
  // Copies of the name that share one local header share one span.
  std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) { return a.Start < b.Start; });
  const auto sameStart = [](const TSpan& a, const TSpan& b) { return a.Start == b.Start; };
  spans.erase(std::unique(spans.begin(), spans.end(), sameStart), spans.end());
  return spans;
}

// Needs sorted spans that do not overlap, and the new directory already written and committed.
// Everything from the first span to FEndOfData is held in memory. Offsets shift down by the span
// lengths before them, the kept pieces are packed down, and the directory is written at the new
// end. Example: spans [100,150) and [300,320) with FEndOfData 500: the header at 200 moves to 150,
// the one at 400 to 330, and the new end is 430.
void TZipFile::RemoveSpans(const std::vector<TSpan>& ASpans) {
  const Int64 from = ASpans.front().Start, to = FEndOfData;
  // Everything from the first span on is held, so that a failed move can be undone.
  TBytes held;
  try {
    held = ReadAt(*FStream, from, to - from, "entry data");
  } catch (const std::exception& e) {
    // If the bytes cannot be read, nothing has changed and the old space simply stays unused.
    Log.Warning(std::string("TZipFile: the space of a replaced entry stays unused: ") + e.what());
    return;
  }
  // The old offsets, kept for rollback.
  std::vector<Cardinal> offsets;
  offsets.reserve(FRecords.size());
  for (TZipHeader& h : FRecords) {
    offsets.push_back(h.LocalHeaderOffset);
    Int64 shift = 0;
    for (const TSpan& span : ASpans)
      if (span.Start < h.LocalHeaderOffset) shift += span.End - span.Start;
    h.LocalHeaderOffset = static_cast<Cardinal>(h.LocalHeaderOffset - shift);
  }
  Int64 removed = 0;
  for (const TSpan& span : ASpans) removed += span.End - span.Start;
  try {
    // Downwards only, and below the directory just written: the file never grows.
    FStream->SetPosition(from);
    Int64 at = from;
    for (std::size_t i = 0; i <= ASpans.size(); ++i) {
      const Int64 pieceEnd = i < ASpans.size() ? ASpans[i].Start : to;
      if (pieceEnd > at) FStream->WriteBuffer(held.data() + (at - from), pieceEnd - at);
      if (i < ASpans.size()) at = ASpans[i].End;
    }
    FEndOfData = to - removed;
    WriteCentralDirectory();
  } catch (const std::exception& e) {
    // Back to the layout that was just written: the data where it was, its directory after it.
    const std::exception_ptr error = std::current_exception();
    for (std::size_t i = 0; i < FRecords.size(); ++i) FRecords[i].LocalHeaderOffset = offsets[i];
    FEndOfData = to;
    try {
      FStream->SetPosition(from);
      FStream->WriteBuffer(held.data(), static_cast<Int64>(held.size()));
      WriteCentralDirectory();
    } catch (...) {
      // The snapshot no longer describes the stream, so RestoreAfterFailedWrite will not use it;
      // Close writes again because FChanged is set.
      FChanged = true;
      FRestorable = false;
      std::rethrow_exception(error);
    }
    // The rollback put back the layout that Replace committed, so only a warning remains.
    Committed();
    Log.Warning(std::string("TZipFile: the space of a replaced entry stays unused: ") + e.what());
    return;
  }
  Committed();
}

// With ACurrent set, first tries to write the directory that is in memory. Otherwise, or if that
// write fails, it cuts back to the committed snapshot and writes that. Errors are swallowed,
// because every caller rethrows its own.
void TZipFile::RestoreAfterFailedWrite(bool ACurrent) {
  if (ACurrent) {
    try {
      WriteCentralDirectory();
      FChanged = false;
      Committed();
      return;
    } catch (...) {
    }
  }
  if (!FRestorable) return;
  try {
    // Entries added since then lie past its data and are dropped with what follows it.
    FRecords.resize(FCommittedCount);
    FEndOfData = FCommittedEnd;
    FIndexValid = false;
    WriteCentralDirectory();
    FChanged = false;
  } catch (...) {
  }
}

// Serializes every record, then the end record, at FEndOfData, and cuts the stream after them so
// that no bytes of an older directory stay behind. The checks repeat because the fields are 32 and
// 16 bits wide. FStreamSize is what TakeDirectory later compares.
void TZipFile::WriteCentralDirectory() {
  if (FEndOfData > kMax32) Fail("Zip archive too large (ZIP64 archives are not supported)");
  if (FRecords.size() > kMaxEntries) Fail("Too many zip entries (ZIP64 archives are not supported)");
  TBytes out;
  for (const TZipHeader& h : FRecords) {
    PutCardinal(out, kCentralSignature);
    PutWord(out, h.MadeByVersion);
    PutWord(out, h.RequiredVersion);
    PutWord(out, h.Flag);
    PutWord(out, h.CompressionMethod);
    PutCardinal(out, h.ModifiedDateTime);
    PutCardinal(out, h.CRC32);
    PutCardinal(out, h.CompressedSize);
    PutCardinal(out, h.UncompressedSize);
    // Name lengths fit 16 bits: new names pass CheckFileName, and read names came from 16-bit
    // fields.
    PutWord(out, static_cast<Word>(h.RawFileName.size()));
    PutWord(out, static_cast<Word>(h.ExtraField.size()));
    PutWord(out, static_cast<Word>(h.FileComment.size()));
    PutWord(out, h.DiskNumberStart);
    PutWord(out, h.InternalAttributes);
    PutCardinal(out, h.ExternalAttributes);
    PutCardinal(out, h.LocalHeaderOffset);
    PutBytes(out, h.RawFileName);
    PutBytes(out, h.ExtraField);
    PutBytes(out, h.FileComment);
  }
  const std::size_t cdSize = out.size();
  if (static_cast<Int64>(cdSize) > kMax32 - FEndOfData) Fail("Zip archive too large (ZIP64 archives are not supported)");
  PutCardinal(out, kEndSignature);
  // Disk numbers are always 0; split archives are not written.
  PutWord(out, 0);
  PutWord(out, 0);
  PutWord(out, static_cast<Word>(FRecords.size()));
  PutWord(out, static_cast<Word>(FRecords.size()));
  PutCardinal(out, static_cast<Cardinal>(cdSize));
  PutCardinal(out, static_cast<Cardinal>(FEndOfData));
  PutWord(out, static_cast<Word>(FComment.size()));
  PutBytes(out, FComment);
  FStream->SetPosition(FEndOfData);
  FStream->WriteBuffer(out.data(), static_cast<Int64>(out.size()));
  // The directory may be shorter than the bytes that were there before, so the size is set
  // explicitly.
  FStream->SetSize(FEndOfData + static_cast<Int64>(out.size()));
  FStreamSize = FEndOfData + static_cast<Int64>(out.size());
}

void TZipFile::Close() { CloseKeeping(false); }

std::unique_ptr<TZipDirectory> TZipFile::CloseKeepingDirectory() { return CloseKeeping(true); }

// Does nothing when already closed. The guard runs Reset on every exit, including a failed write,
// so the object ends up closed either way. With AKeep the records, index and stream size move into
// the returned TZipDirectory, which a later Open of the unchanged stream can reuse without
// parsing.
std::unique_ptr<TZipDirectory> TZipFile::CloseKeeping(bool AKeep) {
  if (FMode == TZipMode::zmClosed) return nullptr;
  struct TResetOnExit {
    TZipFile* Zip;
    ~TResetOnExit() { Zip->Reset(); }
  } reset{this};
  if (FChanged && FMode != TZipMode::zmRead) {
    try {
      WriteCentralDirectory();
    } catch (...) {
      // Skips the retry of the in-memory directory and goes straight to the committed snapshot.
      RestoreAfterFailedWrite(false);
      throw;
    }
  }
  if (!AKeep) return nullptr;
  // The kept index must be complete, because TakeDirectory copies IndexValid as true.
  BuildIndex();
  auto result = std::make_unique<TZipDirectory>();
  result->Records = std::move(FRecords);
  result->Index = std::move(FIndex);
  result->IndexValid = true;
  result->DirectorySize = FDirectorySize;
  result->EndOfData = FEndOfData;
  result->StreamSize = FStreamSize;
  result->Comment = std::move(FComment);
  return result;
}

}  // namespace rtl
