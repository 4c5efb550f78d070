// Archive references and in-place removal of zip entries.
//
// Asset packages reach their zip archive only through a reference: a counted handle kept in
// the assets manager's registry, one per archive file or, for a package loaded from a
// stream, one per in-memory archive. Every operation opens the archive, works and closes it
// again under the reference's lock, so the archive is consistent after each operation. The
// directory read at the first open is kept between operations while the stream stays as the
// last close left it (for a file: its size, modification and change times and identity).
// All references to one file (one device and inode, however its name is spelt) keep one
// directory between them: after a write through one, the others take the directory that
// write left instead of their own older one.
//
// Locks: the registry's monitor, then a reference's. The registry frees a reference inside
// its own lock (which closes the archive under the reference's); a reference's operations
// never take the registry's lock. The kept directory of a file, and the table of them, have
// locks of their own, taken last and only for as long as a lookup or a hand-over lasts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtl/FileIdentity.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"
#include "rtl/Zip.h"

namespace Norvale {

class TNorvaleAssetsManager;
class TNorvaleAssetsPackage;
class TNorvaleArchiveReferences;

// Removes the entry named AName (every entry of that name) from the open archive in place:
// the entries after it move down over it and their records follow; the directory is written
// when the archive closes. A missing name changes nothing. The data after the entry is read before anything
// changes, so a failing read leaves the archive as it was.
void DeleteZipEntry(rtl::TZipFile& AZip, const std::string& AName);

class TNorvaleArchiveReference : public rtl::TObject {
  NV_CLASS(TNorvaleArchiveReference, rtl::TObject)
 public:
  // Writes a package's groups into the archive (the assets manager sets it up).
  using TPackageWriter = std::function<void(TNorvaleAssetsPackage* APckg, TNorvaleArchiveReference* AReference)>;
  static void SetPackageWriter(TPackageWriter AWriter);

  // The directory a close left, with the stamp of the stream it belongs to.
  class TKeptDirectory;

  TNorvaleArchiveReference(TNorvaleAssetsManager* AMngr, const std::string& AId);
  // Closes the archive.
  ~TNorvaleArchiveReference() override;
  TNorvaleArchiveReference(const TNorvaleArchiveReference&) = delete;
  TNorvaleArchiveReference& operator=(const TNorvaleArchiveReference&) = delete;

  TNorvaleAssetsManager* Manager() const { return FManager; }
  const std::string& Id() const { return FId; }
  // The zip object while the archive is open, else nil.
  rtl::TZipFile* Archive() const { return FArchive.get(); }
  virtual rtl::TStream* Stream() const = 0;
  virtual bool IsOpened() const;
  int RefCount() const { return FRefCount.load(); }
  int OpenCount() const { return FOpenCount.load(); }

  void IncRef();
  // At zero or below the registry that made the reference removes and so frees it.
  void DecRef();

  virtual void Open();
  virtual void Close();
  // Closes the zip object without freeing it; lowers the open count.
  void CloseArchive();

  // Each opens the archive before and closes it after its work, also on failure.
  virtual bool FileExists(const std::string& AFile);
  // A new deflated entry APath with all of AStream from its position.
  virtual void AddFromStream(rtl::TStream& AStream, const std::string& APath);
  // The entry APath (added when missing) gets all of AStream from its position, in one
  // operation: the new data is in before the old goes, so a failed write (a full disk) leaves
  // the old entry readable, and an archive of the most entries the format allows still takes it.
  virtual void ReplaceFromStream(rtl::TStream& AStream, const std::string& APath);
  // Nothing for a nil AStream; else the entry's content is written to AStream, whose
  // position is then 0; AHeader receives the entry's local header. A missing entry raises.
  virtual void ReadToStream(const std::string& APath, rtl::TStream* AStream, rtl::TZipHeader& AHeader);
  // Removes the entry when it exists.
  virtual void DeleteFile(const std::string& AFile);
  std::vector<std::string> FileNames();

  // The package's groups go into this archive; then the archive is copied to AFilename
  // (a file reference skips the copy when AFilename is its own file, by any name).
  virtual void SaveToFile(TNorvaleAssetsPackage* APckg, const std::string& AFilename);
  // The package's groups go into this archive; then the whole archive is copied to AStream.
  virtual void SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream& AStream);

 protected:
  friend class TNorvaleArchiveReferences;
  // Makes the stream when there is none.
  virtual void OpenStream() = 0;
  // What happens to the stream after the archive is closed.
  virtual void CloseStream() = 0;
  void SavePackage(TNorvaleAssetsPackage* APckg);
  // What tells whether the stream changed since the last close (nothing for a memory stream,
  // which changes only through the reference).
  virtual rtl::TFileStamp StreamStamp() const { return rtl::TFileStamp(); }
  // The next open reads the directory again.
  void ForgetDirectory();
  // Where the directory is kept for the stream of AStamp (nil: nowhere): the reference's own
  // place, unless a kind shares it.
  virtual std::shared_ptr<TKeptDirectory> KeptDirectory(const rtl::TFileStamp& AStamp);

 private:
  // The operation's body between Open and Close, under the lock.
  template <class F>
  auto WithArchive(F&& ABody) -> decltype(ABody(std::declval<rtl::TZipFile&>()));

  TNorvaleAssetsManager* FManager = nullptr;
  TNorvaleArchiveReferences* FRegistry = nullptr;
  std::string FId;
  std::atomic<int> FRefCount{0};
  std::atomic<int> FOpenCount{0};
  std::unique_ptr<rtl::TZipFile> FArchive;
  std::shared_ptr<TKeptDirectory> FKept;
};

// An archive file, opened for reading and writing only while an operation runs.
class TNorvaleFileArchiveReference : public TNorvaleArchiveReference {
  NV_CLASS(TNorvaleFileArchiveReference, TNorvaleArchiveReference)
 public:
  using TNorvaleArchiveReference::TNorvaleArchiveReference;
  ~TNorvaleFileArchiveReference() override;
  rtl::TStream* Stream() const override { return FStream.get(); }
  void SaveToFile(TNorvaleAssetsPackage* APckg, const std::string& AFilename) override;
  void SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream& AStream) override;

 protected:
  // An existing file is opened for reading and writing, a missing one created.
  void OpenStream() override;
  void CloseStream() override;
  rtl::TFileStamp StreamStamp() const override;
  // Shared by every reference to the same file.
  std::shared_ptr<TKeptDirectory> KeptDirectory(const rtl::TFileStamp& AStamp) override;

 private:
  std::unique_ptr<rtl::TFileStream> FStream;
};

// An archive in memory, living as long as the reference.
class TNorvaleInMemoryArchiveReference : public TNorvaleArchiveReference {
  NV_CLASS(TNorvaleInMemoryArchiveReference, TNorvaleArchiveReference)
 public:
  using TNorvaleArchiveReference::TNorvaleArchiveReference;
  ~TNorvaleInMemoryArchiveReference() override;
  rtl::TStream* Stream() const override { return FStream.get(); }
  // The memory stream receives all of AStream (from its start); nothing for nil.
  void ApplyStream(rtl::TStream* AStream);
  void SaveToFile(TNorvaleAssetsPackage* APckg, const std::string& AFilename) override;
  void SaveToStream(TNorvaleAssetsPackage* APckg, rtl::TStream& AStream) override;

 protected:
  void OpenStream() override;
  void CloseStream() override;

 private:
  std::unique_ptr<rtl::TMemoryStream> FStream;
};

// The registry: references by key (file name, or a stream package's description), compared
// exactly. It owns them: a reference removed from it is freed.
class TNorvaleArchiveReferences : public rtl::TObject {
  NV_CLASS(TNorvaleArchiveReferences, rtl::TObject)
 public:
  explicit TNorvaleArchiveReferences(TNorvaleAssetsManager* AMngr);
  // Removes (and so frees) every reference.
  ~TNorvaleArchiveReferences() override;
  TNorvaleArchiveReferences(const TNorvaleArchiveReferences&) = delete;
  TNorvaleArchiveReferences& operator=(const TNorvaleArchiveReferences&) = delete;

  TNorvaleAssetsManager* Manager() const { return FManager; }
  bool ArchiveExists(const std::string& AId);
  TNorvaleArchiveReference* GetArchive(const std::string& AId);
  int Count();

  // Each returns the reference registered under the key, or registers a new one (a file
  // reference; an in-memory one with a copy of AStream; an empty in-memory one), and raises
  // its use count by one.
  TNorvaleArchiveReference* CreateArchiveByFilename(const std::string& AFileName);
  TNorvaleArchiveReference* CreateArchiveByStream(const std::string& AId, rtl::TStream* AStream);
  TNorvaleArchiveReference* CreateArchiveInMemory(const std::string& AId);

  // Removes the entry when present.
  void CloseArchive(const std::string& AId);
  void ClearArchives();

 private:
  friend class TNorvaleArchiveReference;
  void Release(TNorvaleArchiveReference* AReference);
  template <class T>
  TNorvaleArchiveReference* Acquire(const std::string& AId, rtl::TStream* AStream);

  TNorvaleAssetsManager* FManager = nullptr;
  std::map<std::string, rtl::TOwned<TNorvaleArchiveReference>> FItems;
};

}  // namespace Norvale
