#include "Norvale.Utils.Zip.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "rtl/FileIdentity.h"
#include "rtl/Paths.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleArchiveReference, "Norvale.Utils.Zip")
NV_IMPLEMENT_CLASS(TNorvaleFileArchiveReference, "Norvale.Utils.Zip")
NV_IMPLEMENT_CLASS(TNorvaleInMemoryArchiveReference, "Norvale.Utils.Zip")
NV_IMPLEMENT_CLASS(TNorvaleArchiveReferences, "Norvale.Utils.Zip")

using rtl::Int64;
using rtl::TMonitorLock;

// ---------------------------------------------------------------------------------------
// DeleteZipEntry

namespace {

void DeleteZipEntryAt(rtl::TZipFile& AZip, int AIndex, const std::string& AName) {
  const int index = AIndex;
  std::vector<rtl::TZipHeader>& records = AZip.Records();
  rtl::TStream& stream = *AZip.Stream();
  const Int64 endOfData = AZip.EndOfData();
  const Int64 start = records[static_cast<std::size_t>(index)].LocalHeaderOffset;
  if (start > endOfData) throw rtl::EZipException("Damaged zip archive: entry \"" + AName + "\" lies past the end of the data");
  // The entry reaches up to the next local header, or to the end of the entry data.
  Int64 end = endOfData;
  for (const rtl::TZipHeader& h : records)
    if (h.LocalHeaderOffset > start && h.LocalHeaderOffset <= endOfData) end = std::min<Int64>(end, h.LocalHeaderOffset);

  // Entries whose data reaches into the removed span would be cut: such an archive is
  // damaged, and it stays as it is.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const rtl::TZipHeader& h = records[i];
    if (static_cast<int>(i) == index) continue;
    const Int64 offset = h.LocalHeaderOffset;
    if (offset == start || (offset < start && offset + 30 + static_cast<Int64>(h.RawFileName.size()) + h.CompressedSize > start))
      throw rtl::EZipException("Damaged zip archive: entry \"" + h.FileName + "\" overlaps entry \"" + AName + "\"");
  }

  // The tail first: should reading it fail, records and stream are still untouched.
  rtl::TBytes tail(static_cast<std::size_t>(endOfData - end));
  stream.SetPosition(end);
  if (!tail.empty()) stream.ReadBuffer(tail.data(), static_cast<Int64>(tail.size()));

  records.erase(records.begin() + index);
  const Int64 shift = end - start;
  for (rtl::TZipHeader& h : records)
    if (h.LocalHeaderOffset > start) h.LocalHeaderOffset = static_cast<rtl::Cardinal>(h.LocalHeaderOffset - shift);
  AZip.MarkChanged();
  // Should the writing fail, the directory written on close starts at the removed entry:
  // entries moved only in part then fail their header or CRC check instead of reading wrong.
  AZip.SetEndOfData(start);
  // The tail is written over the old bytes; the close cuts the stream after the directory.
  // (Cutting it here first would make a file system give the space back and take it again.)
  stream.SetPosition(start);
  if (!tail.empty()) stream.WriteBuffer(tail.data(), static_cast<Int64>(tail.size()));
  AZip.SetEndOfData(stream.Position());
}

}  // namespace

void DeleteZipEntry(rtl::TZipFile& AZip, const std::string& AName) {
  if (AZip.Mode() != rtl::TZipMode::zmReadWrite && AZip.Mode() != rtl::TZipMode::zmWrite)
    throw rtl::EZipException("Zip archive is not open for writing");
  // An archive holding more entries than a directory can count must not lose any to one.
  AZip.RequireWritable();
  // A name the archive holds twice (appended to by another tool) goes with every copy, the
  // last first: an older copy left behind would be read in its place.
  for (int index = AZip.IndexOf(AName); index >= 0; index = AZip.IndexOf(AName)) DeleteZipEntryAt(AZip, index, AName);
}

// ---------------------------------------------------------------------------------------
// TNorvaleArchiveReference

namespace {

std::mutex GWriterLock;
TNorvaleArchiveReference::TPackageWriter& PackageWriter() {
  static TNorvaleArchiveReference::TPackageWriter writer;
  return writer;
}

void CopyWholeStream(rtl::TStream& ASource, rtl::TStream& ADest) {
  ASource.SetPosition(0);
  if (ASource.Size() > 0) ADest.CopyFrom(ASource, ASource.Size());
}

}  // namespace

// Taken by one open at a time: an open meanwhile reads the directory from the stream.
class TNorvaleArchiveReference::TKeptDirectory {
 public:
  // The directory when the stream still has the stamp it was kept with, else nil; either
  // way the place is empty afterwards.
  std::unique_ptr<rtl::TZipDirectory> Take(const rtl::TFileStamp& AStamp) {
    std::lock_guard<std::mutex> lock(FLock);
    std::unique_ptr<rtl::TZipDirectory> result = std::move(FDirectory);
    if (result && !(FStamp == AStamp)) result.reset();
    return result;
  }
  void Keep(std::unique_ptr<rtl::TZipDirectory> ADirectory, const rtl::TFileStamp& AStamp) {
    std::lock_guard<std::mutex> lock(FLock);
    FDirectory = std::move(ADirectory);
    FStamp = AStamp;
  }

 private:
  std::mutex FLock;
  std::unique_ptr<rtl::TZipDirectory> FDirectory;
  rtl::TFileStamp FStamp;
};

namespace {

// One kept directory per file (device and inode) while any reference to it exists, whatever
// name or registry the references came from: two names of one file must not each keep a
// directory that a write through the other made stale.
std::shared_ptr<TNorvaleArchiveReference::TKeptDirectory> KeptDirectoryOfFile(rtl::UInt64 ADevice, rtl::UInt64 AInode) {
  using TKept = TNorvaleArchiveReference::TKeptDirectory;
  static std::mutex lock;
  // Never freed: a reference may still open its archive while the program's statics go.
  static auto* files = new std::map<std::pair<rtl::UInt64, rtl::UInt64>, std::weak_ptr<TKept>>();
  std::lock_guard<std::mutex> guard(lock);
  const std::pair<rtl::UInt64, rtl::UInt64> key(ADevice, AInode);
  if (auto it = files->find(key); it != files->end())
    if (std::shared_ptr<TKept> kept = it->second.lock()) return kept;
  // The places of files nobody refers to any more go before a new one is made.
  std::erase_if(*files, [](const auto& AEntry) { return AEntry.second.expired(); });
  auto kept = std::make_shared<TKept>();
  (*files)[key] = kept;
  return kept;
}

}  // namespace

void TNorvaleArchiveReference::SetPackageWriter(TPackageWriter AWriter) {
  std::lock_guard<std::mutex> lock(GWriterLock);
  PackageWriter() = std::move(AWriter);
}

TNorvaleArchiveReference::TNorvaleArchiveReference(TNorvaleAssetsManager* AMngr, const std::string& AId)
    : FManager(AMngr), FId(AId) {}

TNorvaleArchiveReference::~TNorvaleArchiveReference() = default;

bool TNorvaleArchiveReference::IsOpened() const {
  TMonitorLock lock(this);
  return FArchive && FArchive->Mode() != rtl::TZipMode::zmClosed;
}

void TNorvaleArchiveReference::IncRef() { ++FRefCount; }

void TNorvaleArchiveReference::DecRef() {
  if (FRegistry) {
    FRegistry->Release(this);
  } else {
    --FRefCount;
  }
}

void TNorvaleArchiveReference::Open() {
  ++FOpenCount;
  TMonitorLock lock(this);
  if (FArchive && FArchive->Mode() != rtl::TZipMode::zmClosed) return;
  OpenStream();
  if (!FArchive) FArchive = std::make_unique<rtl::TZipFile>();
  // The directory the last close left is taken while the stream is as that close left it:
  // an operation then costs the same however many entries the archive holds.
  const rtl::TFileStamp stamp = StreamStamp();
  FKept = KeptDirectory(stamp);
  FArchive->Open(Stream(), rtl::TZipMode::zmReadWrite, FKept ? FKept->Take(stamp) : nullptr);
}

void TNorvaleArchiveReference::Close() {
  TMonitorLock lock(this);
  struct TAfter {
    TNorvaleArchiveReference* Self;
    ~TAfter() {
      Self->FArchive.reset();
      --Self->FOpenCount;
      Self->CloseStream();
    }
  } after{this};
  // (Closed already by an operation inside an outer Open: the directory kept then stays.)
  if (FArchive && FArchive->Mode() != rtl::TZipMode::zmClosed) {
    // (A close that fails keeps nothing: the place stays empty since the open took from it.)
    std::unique_ptr<rtl::TZipDirectory> directory = FArchive->CloseKeepingDirectory();
    if (FKept) FKept->Keep(std::move(directory), StreamStamp());
  }
}

void TNorvaleArchiveReference::CloseArchive() {
  TMonitorLock lock(this);
  --FOpenCount;
  if (FArchive) FArchive->Close();
}

void TNorvaleArchiveReference::ForgetDirectory() {
  TMonitorLock lock(this);
  if (FKept) FKept->Keep(nullptr, rtl::TFileStamp());
}

std::shared_ptr<TNorvaleArchiveReference::TKeptDirectory> TNorvaleArchiveReference::KeptDirectory(const rtl::TFileStamp&) {
  return FKept ? FKept : std::make_shared<TKeptDirectory>();
}

template <class F>
auto TNorvaleArchiveReference::WithArchive(F&& ABody) -> decltype(ABody(std::declval<rtl::TZipFile&>())) {
  TMonitorLock lock(this);
  // Close counts the open down even when it fails: after a failed Close it is not called again.
  bool closing = false;
  try {
    Open();
    if constexpr (std::is_void_v<decltype(ABody(*FArchive))>) {
      ABody(*FArchive);
      closing = true;
      Close();
    } else {
      auto result = ABody(*FArchive);
      closing = true;
      Close();
      return result;
    }
  } catch (...) {
    // The first failure is the one to report; the archive is closed as far as it goes.
    if (!closing) {
      try {
        Close();
      } catch (...) {
      }
    }
    throw;
  }
}

bool TNorvaleArchiveReference::FileExists(const std::string& AFile) {
  return WithArchive([&](rtl::TZipFile& AZip) { return AZip.IndexOf(AFile) >= 0; });
}

void TNorvaleArchiveReference::AddFromStream(rtl::TStream& AStream, const std::string& APath) {
  WithArchive([&](rtl::TZipFile& AZip) { AZip.Add(AStream, APath, rtl::TZipCompression::zcDeflate); });
}

void TNorvaleArchiveReference::ReplaceFromStream(rtl::TStream& AStream, const std::string& APath) {
  WithArchive([&](rtl::TZipFile& AZip) { AZip.Replace(AStream, APath, rtl::TZipCompression::zcDeflate); });
}

void TNorvaleArchiveReference::ReadToStream(const std::string& APath, rtl::TStream* AStream, rtl::TZipHeader& AHeader) {
  if (!AStream) return;
  WithArchive([&](rtl::TZipFile& AZip) {
    const rtl::TBytes data = AZip.Read(APath, &AHeader);
    if (!data.empty()) AStream->WriteBuffer(data.data(), static_cast<Int64>(data.size()));
    AStream->SetPosition(0);
  });
}

void TNorvaleArchiveReference::DeleteFile(const std::string& AFile) {
  WithArchive([&](rtl::TZipFile& AZip) {
    if (AZip.IndexOf(AFile) >= 0) DeleteZipEntry(AZip, AFile);
  });
}

std::vector<std::string> TNorvaleArchiveReference::FileNames() {
  return WithArchive([](rtl::TZipFile& AZip) { return AZip.FileNames(); });
}

void TNorvaleArchiveReference::SavePackage(TNorvaleAssetsPackage* APckg) {
  TPackageWriter writer;
  {
    std::lock_guard<std::mutex> lock(GWriterLock);
    writer = PackageWriter();
  }
  if (APckg && writer) writer(APckg, this);
  // The archive exists (an empty one at least) before it is copied anywhere.
  WithArchive([](rtl::TZipFile&) {});
}

void TNorvaleArchiveReference::SaveToFile(TNorvaleAssetsPackage* APckg, const std::string&) {
  TMonitorLock lock(this);
  SavePackage(APckg);
}

void TNorvaleArchiveReference::SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream&) {
  TMonitorLock lock(this);
  SavePackage(APckg);
}

// ---------------------------------------------------------------------------------------
// TNorvaleFileArchiveReference

TNorvaleFileArchiveReference::~TNorvaleFileArchiveReference() {
  try {
    if (Archive() || FStream) Close();
  } catch (...) {
  }
}

void TNorvaleFileArchiveReference::OpenStream() {
  if (FStream) return;
  FStream = std::make_unique<rtl::TFileStream>(
      Id(), rtl::FileExists(Id()) ? rtl::fmOpenReadWrite | rtl::fmShareDenyNone : rtl::fmCreate);
}

void TNorvaleFileArchiveReference::CloseStream() { FStream.reset(); }

rtl::TFileStamp TNorvaleFileArchiveReference::StreamStamp() const {
  return FStream ? rtl::FileStampOf(FStream->Handle()) : rtl::TFileStamp();
}

std::shared_ptr<TNorvaleArchiveReference::TKeptDirectory> TNorvaleFileArchiveReference::KeptDirectory(
    const rtl::TFileStamp& AStamp) {
  // A file that cannot be looked at keeps nothing.
  if (AStamp.Size < 0) return nullptr;
  return KeptDirectoryOfFile(AStamp.Device, AStamp.Inode);
}

void TNorvaleFileArchiveReference::SaveToFile(TNorvaleAssetsPackage* APckg, const std::string& AFilename) {
  TMonitorLock lock(this);
  SavePackage(APckg);
  // The package's own file under another name (relative, a link) must not be deleted.
  if (AFilename == Id() || rtl::SameFile(AFilename, Id())) return;
  rtl::TFileStream source(Id(), rtl::fmOpenRead | rtl::fmShareDenyNone);
  if (rtl::FileExists(AFilename)) rtl::DeleteFile(AFilename);
  rtl::TFileStream dest(AFilename, rtl::fmCreate);
  CopyWholeStream(source, dest);
}

void TNorvaleFileArchiveReference::SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream& AStream) {
  TMonitorLock lock(this);
  SavePackage(APckg);
  rtl::TFileStream source(Id(), rtl::fmOpenRead | rtl::fmShareDenyNone);
  CopyWholeStream(source, AStream);
}

// ---------------------------------------------------------------------------------------
// TNorvaleInMemoryArchiveReference

TNorvaleInMemoryArchiveReference::~TNorvaleInMemoryArchiveReference() {
  try {
    if (Archive()) Close();
  } catch (...) {
  }
}

void TNorvaleInMemoryArchiveReference::OpenStream() {
  if (!FStream) FStream = std::make_unique<rtl::TMemoryStream>();
}

void TNorvaleInMemoryArchiveReference::CloseStream() {
  if (FStream) FStream->SetPosition(0);
}

void TNorvaleInMemoryArchiveReference::ApplyStream(rtl::TStream* AStream) {
  TMonitorLock lock(this);
  if (!AStream) return;
  if (!FStream) FStream = std::make_unique<rtl::TMemoryStream>();
  ForgetDirectory();
  FStream->LoadFromStream(*AStream);
}

void TNorvaleInMemoryArchiveReference::SaveToFile(TNorvaleAssetsPackage* APckg, const std::string& AFilename) {
  TMonitorLock lock(this);
  SavePackage(APckg);
  if (!FStream) return;
  if (rtl::FileExists(AFilename)) rtl::DeleteFile(AFilename);
  rtl::TFileStream dest(AFilename, rtl::fmCreate);
  CopyWholeStream(*FStream, dest);
  FStream->SetPosition(0);
}

void TNorvaleInMemoryArchiveReference::SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream& AStream) {
  TMonitorLock lock(this);
  SavePackage(APckg);
  if (!FStream) return;
  CopyWholeStream(*FStream, AStream);
  FStream->SetPosition(0);
}

// ---------------------------------------------------------------------------------------
// TNorvaleArchiveReferences

TNorvaleArchiveReferences::TNorvaleArchiveReferences(TNorvaleAssetsManager* AMngr) : FManager(AMngr) {}

TNorvaleArchiveReferences::~TNorvaleArchiveReferences() { ClearArchives(); }

bool TNorvaleArchiveReferences::ArchiveExists(const std::string& AId) {
  TMonitorLock lock(this);
  return FItems.count(AId) != 0;
}

TNorvaleArchiveReference* TNorvaleArchiveReferences::GetArchive(const std::string& AId) {
  TMonitorLock lock(this);
  auto it = FItems.find(AId);
  return it == FItems.end() ? nullptr : it->second.get();
}

int TNorvaleArchiveReferences::Count() {
  TMonitorLock lock(this);
  return static_cast<int>(FItems.size());
}

template <class T>
TNorvaleArchiveReference* TNorvaleArchiveReferences::Acquire(const std::string& AId, rtl::TStream* AStream) {
  TMonitorLock lock(this);
  auto it = FItems.find(AId);
  if (it == FItems.end()) {
    rtl::TOwned<T> reference(rtl::Create<T>(FManager, AId));
    if constexpr (std::is_same_v<T, TNorvaleInMemoryArchiveReference>) reference->ApplyStream(AStream);
    reference->FRegistry = this;
    it = FItems.emplace(AId, std::move(reference)).first;
  }
  it->second->IncRef();
  return it->second.get();
}

TNorvaleArchiveReference* TNorvaleArchiveReferences::CreateArchiveByFilename(const std::string& AFileName) {
  return Acquire<TNorvaleFileArchiveReference>(AFileName, nullptr);
}

TNorvaleArchiveReference* TNorvaleArchiveReferences::CreateArchiveByStream(const std::string& AId, rtl::TStream* AStream) {
  return Acquire<TNorvaleInMemoryArchiveReference>(AId, AStream);
}

TNorvaleArchiveReference* TNorvaleArchiveReferences::CreateArchiveInMemory(const std::string& AId) {
  return Acquire<TNorvaleInMemoryArchiveReference>(AId, nullptr);
}

void TNorvaleArchiveReferences::Release(TNorvaleArchiveReference* AReference) {
  TMonitorLock lock(this);
  if (--AReference->FRefCount <= 0) CloseArchive(AReference->Id());
}

void TNorvaleArchiveReferences::CloseArchive(const std::string& AId) {
  // Freed inside the lock: nobody can pick the reference up meanwhile.
  TMonitorLock lock(this);
  FItems.erase(AId);
}

void TNorvaleArchiveReferences::ClearArchives() {
  TMonitorLock lock(this);
  FItems.clear();
}

}  // namespace Norvale
