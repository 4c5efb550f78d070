// Zip archives on a stream, over the system zlib.
//
// TZipFile reads the central directory of an archive on open and keeps it in memory as one
// record per entry; entries are read by name or index (stored or deflated, sizes and CRC-32
// checked) and added at the end of the entry data; closing an archive that changed writes
// the central directory and the end record there and ends the stream after them.
//
// The records, the end of the entry data and the stream are exposed so that an entry can be
// removed in place (Norvale.Utils.Zip): whoever edits them calls MarkChanged.
//
// A write that fails (a full disk, a file-size limit) leaves the archive as it was before:
// the directory that matches the data still on the stream is written back where the data
// ends and the stream is cut there; the error is raised again. Limits (entry count, 4 GiB)
// are checked before anything is written. Replace writes an entry's new data before its old
// data goes, so a replacement that fails keeps the old entry.
//
// The end record counts entries in 16 bits, and writers that go past 65,535 entries without
// ZIP64 wrap that count: every record the directory's stated size holds is read. An archive
// holding more entries than the end record can count is read, never changed.
//
// Entry names read with "\" separators (as some archivers write them) are used with "/";
// where one name occurs twice, the last entry of it is the one found.
//
// Not handled, and refused with EZipException: ZIP64 archives, split archives, encrypted
// entries, compression methods other than stored and deflated, and entries larger than
// MaxEntrySize. Entry names with a ".." part, a leading "/" or "\" or a drive ("C:") are
// refused too: they would reach outside the folder the archive is unpacked into.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace rtl {

NV_EXCEPTION(EZipException, Exception)

enum class TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };

enum class TZipCompression : Word { zcStored = 0, zcDeflate = 8 };

// One entry as its central directory record (or, from ReadEntry, its local header) has it.
struct TZipHeader {
  Word MadeByVersion = 0;
  Word RequiredVersion = 0;
  Word Flag = 0;
  Word CompressionMethod = 0;
  Cardinal ModifiedDateTime = 0;  // DOS time in the low, DOS date in the high half
  Cardinal CRC32 = 0;
  Cardinal CompressedSize = 0;
  Cardinal UncompressedSize = 0;
  Word DiskNumberStart = 0;
  Word InternalAttributes = 0;
  Cardinal ExternalAttributes = 0;
  Cardinal LocalHeaderOffset = 0;
  TBytes RawFileName;  // the bytes stored in the archive
  std::string FileName;  // UTF-8: bit 11, else the bytes when they are UTF-8, else code page 437
  TBytes ExtraField;
  TBytes FileComment;
};

// A central directory as a closed archive left it, for opening the same archive again without
// reading and parsing its directory anew (TZipFile::Open with a directory, CloseKeepingDirectory).
struct TZipDirectory {
  std::vector<TZipHeader> Records;
  std::unordered_map<std::string, int> Index;  // name to its last record
  bool IndexValid = false;
  Int64 DirectorySize = 0;  // the directory's records in bytes, from Records
  Int64 EndOfData = 0;  // where the directory starts
  Int64 StreamSize = 0;  // the whole archive, end record and comment included
  TBytes Comment;
};

class TZipFile : public TObject {
  NV_CLASS(TZipFile, TObject)
 public:
  static constexpr Word FlagEncrypted = 0x0001;
  static constexpr Word FlagDataDescriptor = 0x0008;
  static constexpr Word FlagStrongEncryption = 0x0040;
  static constexpr Word FlagUTF8 = 0x0800;

  TZipFile();
  // Closes the archive; a failure of that close is logged.
  ~TZipFile() override;
  TZipFile(const TZipFile&) = delete;
  TZipFile& operator=(const TZipFile&) = delete;

  // Opens the archive on AStream (not owned; it must outlive the open archive).
  //   zmRead: the archive is read from the stream and cannot be changed.
  //   zmReadWrite: as zmRead, and entries can be added; an empty stream is a new archive
  //     (counted as changed, so closing writes an empty one).
  //   zmWrite: a new archive replacing whatever the stream holds.
  // A damaged archive raises EZipException and leaves the object closed.
  void Open(TStream* AStream, TZipMode AMode);
  // As above; ADirectory, kept from an earlier close of this archive, is taken instead of
  // reading the directory when the stream still ends with the same end record at the same
  // size (in zmRead and zmReadWrite). Whoever keeps it also makes sure nothing else changed.
  void Open(TStream* AStream, TZipMode AMode, std::unique_ptr<TZipDirectory> ADirectory);
  // Opens the file (read-only for zmRead, created for zmWrite); the file stream is owned.
  void Open(const std::string& AFileName, TZipMode AMode);
  // Writes the directory when the archive changed (in a write mode), then forgets the
  // stream. The object is closed afterwards even when writing failed.
  void Close();
  // As Close; the directory the stream ends with afterwards, for a later Open (nil when the
  // archive was not open).
  std::unique_ptr<TZipDirectory> CloseKeepingDirectory();

  TZipMode Mode() const { return FMode; }
  bool Changed() const { return FChanged; }
  void MarkChanged() {
    FChanged = true;
    FRestorable = false;
  }

  int FileCount() const { return static_cast<int>(FRecords.size()); }
  std::vector<std::string> FileNames() const;
  // The last entry of that name ("\" taken as "/"); -1 when none.
  int IndexOf(const std::string& AFileName) const;

  // The central directory, in archive order, and where the entry data ends (where the
  // directory will be written). Editable in place; call MarkChanged after editing.
  std::vector<TZipHeader>& Records() {
    FIndexValid = false;
    FRestorable = false;
    return FRecords;
  }
  const std::vector<TZipHeader>& Records() const { return FRecords; }
  Int64 EndOfData() const { return FEndOfData; }
  void SetEndOfData(Int64 AValue) {
    FEndOfData = AValue;
    FRestorable = false;
  }
  TStream* Stream() const { return FStream; }

  // The entry's content; its local header goes to AHeader. A missing name raises
  // "File \"%s\" not found in archive"; an entry larger than MaxEntrySize raises
  // EZipException naming it.
  TBytes Read(int AIndex, TZipHeader* AHeader = nullptr);
  TBytes Read(const std::string& AFileName, TZipHeader* AHeader = nullptr);

  // Adds an entry at the end of the entry data. The name ("\" taken as "/"), the entry count
  // (at most 65,535) and the archive size (below 4 GiB with the directory) are checked first:
  // a refused entry changes nothing. A failed write leaves the archive with its earlier entries.
  void Add(const TBytes& AData, const std::string& AFileName, TZipCompression ACompression = TZipCompression::zcDeflate);
  // All of AData from its current position to its end.
  void Add(TStream& AData, const std::string& AFileName, TZipCompression ACompression = TZipCompression::zcDeflate);
  // Gives the entry AFileName (every entry of the name) AData as its content, in its place in
  // the directory; a name the archive lacks is added. The new data goes after the entry data
  // and the directory with the new record in the old one's place is written at once, so the
  // entry count never grows and a failed write leaves the old entry as it was. Then the old
  // entry's bytes are given back (what follows them moves down; the file does not grow), unless
  // another entry shares or overlaps them.
  void Replace(const TBytes& AData, const std::string& AFileName, TZipCompression ACompression = TZipCompression::zcDeflate);
  void Replace(TStream& AData, const std::string& AFileName, TZipCompression ACompression = TZipCompression::zcDeflate);
  // Raises EZipException when the archive cannot be changed: opened for reading, or holding
  // more entries than its end record can count (the directory could not be written back).
  void RequireWritable() const;

  // Raises EZipException naming the entry when AFileName is empty, has a ".." part, starts
  // with "/" or "\" or a drive.
  static void CheckFileName(const std::string& AFileName);
  // AFileName with every "\" as "/".
  static std::string NormalizeFileName(std::string AFileName);

  // The largest entry, in bytes, that Read accepts, for every archive (default 256 MiB): an
  // entry whose directory states more is refused before anything is allocated for it, and
  // one that inflates to more is refused as soon as it does. Values below 1 raise
  // EArgumentOutOfRangeException.
  static Int64 MaxEntrySize() { return FMaxEntrySize.load(std::memory_order_relaxed); }
  static void SetMaxEntrySize(Int64 AValue);

 private:
  // A stretch of the stream: [Start, End).
  struct TSpan {
    Int64 Start = 0;
    Int64 End = 0;
  };
  void ReadCentralDirectory();
  // Checks the limits (ADirectoryLoss: the bytes of the records the entry replaces), then
  // writes the new entry's local header and data where the entry data ends, over the
  // directory; a failed write puts the current directory back and raises. The records stay
  // as they are; AHeader receives the new record. Returns where the entry data then ends.
  Int64 WriteNewEntry(const TBytes& AData, const std::string& AName, TZipCompression ACompression, Int64 ADirectoryLoss,
                      TZipHeader& AHeader);
  // What the records at AIndexes occupy, each up to the next local header (its data
  // descriptor included); none when another entry starts at one of them or reaches into it.
  std::vector<TSpan> UnsharedSpans(const std::vector<std::size_t>& AIndexes) const;
  // Moves the entry data after the spans down over them and writes the directory after it.
  void RemoveSpans(const std::vector<TSpan>& ASpans);
  bool TakeDirectory(std::unique_ptr<TZipDirectory>& ADirectory);
  void WriteCentralDirectory();
  // After a failed write: the directory of the current records (when ACurrent), else the one
  // last written or read, goes back where its data ends. Never raises.
  void RestoreAfterFailedWrite(bool ACurrent);
  void Committed();
  std::unique_ptr<TZipDirectory> CloseKeeping(bool AKeep);
  void BuildIndex() const;
  void RequireOpen() const;
  void Reset();

  // Every entry is read whole into memory, and a deflated one may state up to 1032 times
  // its packed size: unbounded, a 4 MB archive could demand 4 GB. The engine's own entries
  // (textures as PNG, models as NV3, sounds and short clips) stay far below 256 MiB, the
  // size of an 8192 x 8192 image before compression.
  static inline std::atomic<Int64> FMaxEntrySize{Int64(1) << 28};

  TStream* FStream = nullptr;
  std::unique_ptr<TStream> FOwnedStream;
  TZipMode FMode = TZipMode::zmClosed;
  bool FChanged = false;
  std::vector<TZipHeader> FRecords;
  Int64 FEndOfData = 0;
  TBytes FComment;
  // Derived from FRecords; rebuilt after the records were handed out for editing.
  mutable std::unordered_map<std::string, int> FIndex;
  mutable Int64 FDirectorySize = 0;
  mutable bool FIndexValid = false;
  // The stream's directory as last read or written: the first FCommittedCount records, with
  // the data ending at FCommittedEnd. Only entries added since: it can be written back.
  bool FRestorable = false;
  std::size_t FCommittedCount = 0;
  Int64 FCommittedEnd = 0;
  Int64 FStreamSize = 0;
};

}  // namespace rtl
