/*
 * Implements the load and save frame shared by the image file formats, plus three I/O callback
 * sets (file, stream and memory) that TImageIO dispatches through. A load opens a handle with one
 * set, then runs the format's TestFormat and DecodeImages through RunLoad, then PostLoadCheck.
 * TIOCloser closes the handle on every exit. A save runs PrepareSave and EncodeImages in SavePass,
 * once for a multi-image format or once per image otherwise. File handles wrap the file in a
 * TBufferedStream whose 16 KiB window is written back on Commit and on close, while process-wide
 * state holds the format registry and a table of numbered option pointers.
 */
#include "Norvale.Imaging.IO.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TBufferedStream, "Norvale.Imaging.IO")
NV_IMPLEMENT_CLASS(TImageFileFormat, "Norvale.Imaging.IO")

namespace {

constexpr const char* ModuleName = "Norvale.Imaging.IO";

// --- file set ----------------------------------------------------------------------------

struct TFileHandle {
  // Declared before Buffered, so implicit destruction removes the buffered wrapper first;
  // FileClose also resets them in that order explicitly.
  rtl::TOwned<rtl::TFileStream> File;
  rtl::TOwned<TBufferedStream> Buffered;
};

// Opens the file, wraps it in a buffered stream and hands ownership to the caller as an opaque
// handle; the unique_ptr frees the half-built handle if either constructor throws.
TImageHandle FileOpen(const std::string& AName, rtl::Word AMode) {
  auto handle = std::make_unique<TFileHandle>();
  handle->File.reset(new rtl::TFileStream(AName, AMode));
  handle->Buffered.reset(new TBufferedStream(*handle->File));
  return handle.release();
}
// The source is read as a pointer to a std::string holding the file name.
TImageHandle FileOpenInput(const void* ASource) {
  return FileOpen(*static_cast<const std::string*>(ASource), rtl::fmOpenRead | rtl::fmShareDenyWrite);
}
TImageHandle FileOpenOutput(void* ATarget) {
  return FileOpen(*static_cast<const std::string*>(ATarget), rtl::fmCreate | rtl::fmShareDenyWrite);
}
// Retakes ownership of the handle made by FileOpen; the dirty window is committed before the
// buffered stream is destroyed, and that happens before the file stream it points to goes away.
void FileClose(TImageHandle AHandle) {
  std::unique_ptr<TFileHandle> handle(static_cast<TFileHandle*>(AHandle));
  handle->Buffered->Commit();
  handle->Buffered.reset();
  handle->File.reset();
}
// Every file callback goes through the TBufferedStream, so reads, writes and seeks share one
// window and one position.
TBufferedStream& Buffered(TImageHandle AHandle) { return *static_cast<TFileHandle*>(AHandle)->Buffered; }
// At end when the logical position equals the buffered size, which counts bytes written but not
// yet committed.
bool FileAtEnd(TImageHandle AHandle) { return Buffered(AHandle).Position() == Buffered(AHandle).Size(); }
std::int64_t FileSeek(TImageHandle AHandle, std::int64_t AOffset, int AOrigin) {
  // The int origin is cast straight to rtl::TSeekOrigin, so callers pass the enum's ordinal;
  // TBufferedStream::Seek throws for any origin it does not handle.
  return Buffered(AHandle).Seek(AOffset, static_cast<rtl::TSeekOrigin>(AOrigin));
}
std::int64_t FileTell(TImageHandle AHandle) { return Buffered(AHandle).Position(); }
std::int64_t FileRead(TImageHandle AHandle, void* ABuffer, std::int64_t ACount) {
  return Buffered(AHandle).Read(ABuffer, ACount);
}
std::int64_t FileWrite(TImageHandle AHandle, const void* ABuffer, std::int64_t ACount) {
  return Buffered(AHandle).Write(ABuffer, ACount);
}

// --- stream set --------------------------------------------------------------------------

rtl::TStream& AsStream(TImageHandle AHandle) { return *static_cast<rtl::TStream*>(AHandle); }
// The stream and memory sets use the caller's object itself as the handle, so opening allocates
// nothing, closing does nothing and the caller keeps ownership.
TImageHandle StreamOpenInput(const void* ASource) { return const_cast<void*>(ASource); }
TImageHandle StreamOpenOutput(void* ATarget) { return ATarget; }
void StreamClose(TImageHandle) {}
bool StreamAtEnd(TImageHandle AHandle) { return AsStream(AHandle).Position() == AsStream(AHandle).Size(); }
std::int64_t StreamSeek(TImageHandle AHandle, std::int64_t AOffset, int AOrigin) {
  // An origin outside 0..2 leaves the stream where it is and reports the current position instead
  // of seeking.
  if (AOrigin < 0 || AOrigin > 2) return AsStream(AHandle).Position();
  return AsStream(AHandle).Seek(AOffset, static_cast<rtl::TSeekOrigin>(AOrigin));
}
std::int64_t StreamTell(TImageHandle AHandle) { return AsStream(AHandle).Position(); }
std::int64_t StreamRead(TImageHandle AHandle, void* ABuffer, std::int64_t ACount) {
  // Non-positive counts return 0 without touching the stream.
  return ACount <= 0 ? 0 : AsStream(AHandle).Read(ABuffer, ACount);
}
std::int64_t StreamWrite(TImageHandle AHandle, const void* ABuffer, std::int64_t ACount) {
  return ACount <= 0 ? 0 : AsStream(AHandle).Write(ABuffer, ACount);
}

// --- memory set --------------------------------------------------------------------------

TMemoryCursor& Cursor(TImageHandle AHandle) { return *static_cast<TMemoryCursor*>(AHandle); }
TImageHandle MemoryOpenInput(const void* ASource) { return const_cast<void*>(ASource); }
TImageHandle MemoryOpenOutput(void* ATarget) { return ATarget; }
void MemoryClose(TImageHandle) {}
bool MemoryAtEnd(TImageHandle AHandle) { return Cursor(AHandle).Position == Cursor(AHandle).Size; }
// Seeking only moves the cursor and accepts any position; MemoryRead and MemoryWrite treat a
// position outside 0..Size as nothing to read and no room. An unknown origin leaves the position
// unchanged.
std::int64_t MemorySeek(TImageHandle AHandle, std::int64_t AOffset, int AOrigin) {
  TMemoryCursor& c = Cursor(AHandle);
  switch (AOrigin) {
    case 0: c.Position = AOffset; break;
    case 1: c.Position += AOffset; break;
    case 2: c.Position = c.Size + AOffset; break;
    default: break;
  }
  return c.Position;
}
std::int64_t MemoryTell(TImageHandle AHandle) { return Cursor(AHandle).Position; }
std::int64_t MemoryRead(TImageHandle AHandle, void* ABuffer, std::int64_t ACount) {
  TMemoryCursor& c = Cursor(AHandle);
  if (c.Position < 0 || c.Position > c.Size) return 0;
  // Reads are clipped to the bytes left: with Size 100, Position 90 and ACount 32, n is 10, the
  // cursor moves to 100 and 10 is returned.
  const std::int64_t n = std::min(ACount, c.Size - c.Position);
  if (n <= 0) return 0;
  std::memcpy(ABuffer, c.Data + c.Position, static_cast<std::size_t>(n));
  c.Position += n;
  return n;
}
std::int64_t MemoryWrite(TImageHandle AHandle, const void* ABuffer, std::int64_t ACount) {
  TMemoryCursor& c = Cursor(AHandle);
  if (ACount <= 0) return 0;
  // The block never grows: n is the room left after Position, and any shortfall sets Truncated so
  // SaveToMemory can report failure. Example: Size 100, Position 96 and ACount 8 copy 4 bytes,
  // return 4 and mark the cursor truncated.
  const std::int64_t n = (c.Position < 0 || c.Position > c.Size) ? 0 : std::min(ACount, c.Size - c.Position);
  if (n < ACount) c.Truncated = true;
  if (n <= 0) return 0;
  std::memcpy(c.Data + c.Position, ABuffer, static_cast<std::size_t>(n));
  c.Position += n;
  return n;
}

// Closes an open source or target when the load or save leaves.
struct TIOCloser {
  TImageIO& IO;
  // Runs on the exception path: close errors are swallowed so the original exception keeps
  // propagating, and the handle is cleared so nothing closes it twice.
  ~TIOCloser() {
    if (IO.Handle) {
      try {
        IO.Callbacks->Close(IO.Handle);
      } catch (...) {
      }
      IO.Handle = nullptr;
    }
  }
  // Normal-path close: the handle is cleared before Close is called, so if Close throws the
  // destructor does not try again and the exception reaches the caller; for a file this is where
  // the last window is written.
  void Close() {
    if (IO.Handle) {
      TImageHandle h = IO.Handle;
      IO.Handle = nullptr;
      IO.Callbacks->Close(h);
    }
  }
};

// --- registry and options ----------------------------------------------------------------

struct TOptionsState {
  std::recursive_mutex Lock;
  // Slot i points at the variable bound to option id i, or is null when unbound; the array starts
  // with 256 slots.
  std::vector<std::int32_t*> Options = std::vector<std::int32_t*>(256, nullptr);
  // One snapshot per stack level, each as long as the option array was at Push time.
  std::array<std::vector<std::int32_t>, TOptionStack::StackSize> Stack;
  // -1 means the stack is empty; otherwise it is the index of the top snapshot.
  int Position = -1;
  // Storage for the four global options bound at ids 128 to 131; these defaults are what
  // ReadOption returns until they are written.
  std::int32_t ColorReductionMask = 0xFF;
  std::int32_t LoadOverrideFormat = 0;
  std::int32_t SaveOverrideFormat = 0;
  std::int32_t MipMapFilter = 1;
};

TOptionsState& Options() {
  // Built once on the first call through static initialisation, and the four global options are
  // bound before any caller can see the state.
  static TOptionsState* state = [] {
    auto* s = new TOptionsState();  // lives for the process: formats on other threads may read options late
    s->Options[ImagingColorReductionMask] = &s->ColorReductionMask;
    s->Options[ImagingLoadOverrideFormat] = &s->LoadOverrideFormat;
    s->Options[ImagingSaveOverrideFormat] = &s->SaveOverrideFormat;
    s->Options[ImagingMipMapFilter] = &s->MipMapFilter;
    return s;
  }();
  return *state;
}

// Owned keeps the format objects alive; List exposes raw pointers in registration order for
// ImageFileFormats.
struct TRegistry {
  std::mutex Lock;
  std::vector<rtl::TOwned<TImageFileFormat>> Owned;
  std::vector<TImageFileFormat*> List;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

void EnsureRegistered() {
  static std::once_flag once;
  // call_once registers the built-in formats exactly once even under concurrent first calls; DDS
  // comes before Targa, so FindImageFileFormatByName tries the DDS masks first.
  std::call_once(once, [] {
    AddFileFormat(TDDSFileFormat::StaticClass());
    AddFileFormat(TTargaFileFormat::StaticClass());
  });
}

}  // namespace

// Field order follows TImageIOCallbacks: open input, open output, close, at end, seek, tell, read,
// write.
const TImageIOCallbacks FileIO{FileOpenInput, FileOpenOutput, FileClose, FileAtEnd,
                               FileSeek,      FileTell,       FileRead,  FileWrite};
const TImageIOCallbacks StreamIO{StreamOpenInput, StreamOpenOutput, StreamClose, StreamAtEnd,
                                 StreamSeek,      StreamTell,       StreamRead,  StreamWrite};
const TImageIOCallbacks MemoryIO{MemoryOpenInput, MemoryOpenOutput, MemoryClose, MemoryAtEnd,
                                 MemorySeek,      MemoryTell,       MemoryRead,  MemoryWrite};

// Seeks to the end to learn its offset, then returns to the saved position. With the position at
// 40 in a 100-byte source this yields 60, and a position past the end yields 0 rather than a
// negative count.
std::int64_t TImageIO::Remaining() const {
  const std::int64_t pos = Tell();
  const std::int64_t end = Seek(0, 2);
  Seek(pos, 0);
  return std::max<std::int64_t>(end - pos, 0);
}

// --- TBufferedStream ---------------------------------------------------------------------

TBufferedStream::TBufferedStream(rtl::TStream& AStream)
    : FStream(&AStream), FBuffer(static_cast<std::size_t>(BufferSize)), FSize(AStream.Size()) {}

// Commits pending bytes and leaves the wrapped stream at the buffered logical position; errors are
// swallowed because the destructor must not throw.
TBufferedStream::~TBufferedStream() {
  try {
    Commit();
    FStream->Seek(FBufStart + FBufPos, rtl::TSeekOrigin::soBeginning);
  } catch (...) {
  }
}

// Loads the window starting at FBufStart and throws when the read returns nothing. At the end of
// the stream the window may hold fewer than FBufSize bytes.
void TBufferedStream::ReadBuffer() {
  if (FStream->Seek(FBufStart, rtl::TSeekOrigin::soBeginning) != FBufStart)
    throw rtl::Exception("TBufferedStream.ReadBuffer: seek failed");
  FBytesInBuf = FStream->Read(FBuffer.data(), FBufSize);
  if (FBytesInBuf < 1) {
    FBytesInBuf = 0;
    throw rtl::Exception("TBufferedStream.ReadBuffer: read failed");
  }
}

// Writes back only FBytesInBuf bytes, the filled part of the window, at FBufStart.
void TBufferedStream::WriteBuffer() {
  if (FStream->Seek(FBufStart, rtl::TSeekOrigin::soBeginning) != FBufStart)
    throw rtl::Exception("TBufferedStream.WriteBuffer: seek failed");
  if (FStream->Write(FBuffer.data(), FBytesInBuf) != FBytesInBuf)
    throw rtl::Exception("TBufferedStream.WriteBuffer: write failed");
}

void TBufferedStream::Commit() {
  if (FDirty) {
    WriteBuffer();
    FDirty = false;
  }
}

// Advances to the next aligned window after committing the old one; the new window stays empty
// until a read or write loads it.
void TBufferedStream::MoveToNextWindow() {
  Commit();
  FBufStart += FBufSize;
  FBufPos = 0;
  FBytesInBuf = 0;
}

std::int64_t TBufferedStream::Read(void* ABuffer, std::int64_t ACount) {
  // Clips the request to the logical size, which includes uncommitted writes: with FSize 20000, a
  // position of 19990 and ACount 100, only 10 bytes are returned.
  const std::int64_t count = std::min(ACount, FSize - (FBufStart + FBufPos));
  if (count <= 0) return 0;
  // After a seek into a new window FBytesInBuf is 0, so the window is loaded lazily here.
  if (FBytesInBuf == 0) ReadBuffer();
  auto* out = static_cast<std::uint8_t*>(ABuffer);
  std::int64_t remaining = count;
  while (remaining > 0) {
    const std::int64_t available = FBytesInBuf - FBufPos;
    // The current window is used up, so the read steps to the next aligned window and loads it.
    if (available <= 0) {
      MoveToNextWindow();
      ReadBuffer();
      continue;
    }
    const std::int64_t n = std::min(available, remaining);
    std::memcpy(out, FBuffer.data() + FBufPos, static_cast<std::size_t>(n));
    out += n;
    FBufPos += n;
    remaining -= n;
  }
  // A read ending exactly at the window's end steps forward now, so the next call starts in the
  // following window.
  if (FBufPos == FBufSize) MoveToNextWindow();
  return count;
}

std::int64_t TBufferedStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  // A window that overlaps existing data is loaded first, so the bytes around the write survive
  // when the whole window is written back.
  if (FBytesInBuf == 0 && FBufStart < FSize) ReadBuffer();
  const auto* in = static_cast<const std::uint8_t*>(ABuffer);
  std::int64_t remaining = ACount;
  while (remaining > 0) {
    // A write after a seek past the data leaves zeros in between, never stale window bytes.
    if (FBufPos > FBytesInBuf)
      std::memset(FBuffer.data() + FBytesInBuf, 0, static_cast<std::size_t>(FBufPos - FBytesInBuf));
    // n fills at most to the end of the window, and the loop continues in the next one. Example:
    // FBufPos 16000 and ACount 1000 copy 384 bytes here, then 616 in the next window.
    const std::int64_t n = std::min(FBufSize - FBufPos, remaining);
    std::memcpy(FBuffer.data() + FBufPos, in, static_cast<std::size_t>(n));
    in += n;
    FBufPos += n;
    remaining -= n;
    FDirty = true;
    // FBytesInBuf marks how much of the window is written back, and FSize grows when the write
    // extends past the old end.
    FBytesInBuf = std::max(FBytesInBuf, FBufPos);
    FSize = std::max(FSize, FBufStart + FBytesInBuf);
    if (FBufPos == FBufSize) {
      MoveToNextWindow();
      // The next window is loaded only if it already holds stream data; a window wholly past the
      // end starts empty.
      if (remaining > 0 && FBufStart < FSize) ReadBuffer();
    }
  }
  // Reports every byte as accepted into the window; write failures surface later as exceptions
  // from WriteBuffer.
  return ACount;
}

std::int64_t TBufferedStream::Seek(std::int64_t AOffset, rtl::TSeekOrigin AOrigin) {
  std::int64_t position;
  switch (AOrigin) {
    case rtl::TSeekOrigin::soBeginning: position = AOffset; break;
    case rtl::TSeekOrigin::soCurrent: position = FBufStart + FBufPos + AOffset; break;
    case rtl::TSeekOrigin::soEnd: position = FSize + AOffset; break;
    default: throw rtl::Exception("TBufferedStream.Seek: invalid origin");
  }
  if (position < 0) throw rtl::Exception("TBufferedStream.Seek: position before the start");
  // Only the aligned window start is computed here, and the window is loaded by the next read or
  // write. Example: position 40000 gives start 32768 and FBufPos 7232. A position past FSize is
  // allowed, and Write zero-fills the gap in the window.
  const std::int64_t start = position / FBufSize * FBufSize;
  // Changing windows commits the old one first; a seek within the same window keeps its loaded
  // bytes and dirty state.
  if (start != FBufStart) {
    Commit();
    FBufStart = start;
    FBytesInBuf = 0;
  }
  FBufPos = position - FBufStart;
  return position;
}

// --- TImageFileFormat --------------------------------------------------------------------

TImageFileFormat::TImageFileFormat()
    : FName("Unknown and unsupported format"),
      FExtensions(new rtl::TStringList()),
      FMasks(new rtl::TStringList()) {}

TImageFileFormat::~TImageFileFormat() = default;

// Base behaviour for formats that cannot load; the load entry points return false when FCanLoad is
// unset, so this is reached only when a format sets FCanLoad without overriding.
bool TImageFileFormat::DecodeImages(TImageIO&, TDynImageDataArray&, bool) {
  throw EImagingError(rtl::Format("Image Format \"%s\" does not support loading images.", {FName}));
}

bool TImageFileFormat::EncodeImages(TImageIO&, const TDynImageDataArray&, std::int32_t) {
  throw EImagingError(rtl::Format("Image Format \"%s\" does not support saving images.", {FName}));
}

// Does nothing by default, so MakeCompatible then reports failure through AcceptsFormat when the
// format cannot hold the image as given.
void TImageFileFormat::AdaptFormat(TImageData&, const TImageFormatDesc&) {}

bool TImageFileFormat::AcceptsFormat(const TImageData& AImage) const {
  // Format codes outside 0..231 are rejected before the supported-format set is indexed.
  return AImage.Format >= 0 && AImage.Format <= 231 && GetSupportedFormats().test(static_cast<std::size_t>(AImage.Format));
}

// Rejects every source by default, so RunLoad raises its "not valid" error for formats that do not
// override it.
bool TImageFileFormat::TestFormat(TImageIO&) { return false; }

// Empty when no extension was registered; the value only feeds the error messages.
std::string TImageFileFormat::FirstExtension() const { return FExtensions->Count() > 0 ? (*FExtensions)[0] : ""; }

// Rebuilds the extension list from a comma-separated mask list. Each mask is trimmed and its
// extension is kept without the dot, so "*.dds" adds "dds"; a mask with no extension or the
// extension "*" adds none.
void TImageFileFormat::AddMasks(const std::string& AMasks) {
  FExtensions->Clear();
  FMasks->SetCommaText(AMasks);
  for (int i = 0; i < FMasks->Count(); ++i) {
    const std::string mask = rtl::Trim((*FMasks)[i]);
    const std::string ext = ExtensionWithoutDot(mask);
    if (!ext.empty() && ext != "*") FExtensions->Add(ext);
  }
}

// Matches only the name part of the path against each trimmed mask, ignoring case, and the first
// match wins.
bool TImageFileFormat::TestFileName(const std::string& AFileName) const {
  const std::string name = rtl::ExtractFileName(AFileName);
  for (int i = 0; i < FMasks->Count(); ++i)
    if (MatchWildcard(name, rtl::Trim((*FMasks)[i]), false)) return true;
  return false;
}

// On a failed decode, partial images are released and false is returned; invalid images give false
// but stay with the caller. A set load-override format converts every image, but only when it
// names a known format.
bool TImageFileFormat::PostLoadCheck(TDynImageDataArray& AImages, bool ADecoded) {
  if (!ADecoded) {
    ReleaseImageArray(AImages);
    return false;
  }
  if (!AreImagesValid(AImages)) return false;
  const std::int32_t overrideFormat = ReadOption(ImagingLoadOverrideFormat);
  if (overrideFormat != 0 && IsFormatKnown(static_cast<TImageFormat>(overrideFormat)))
    for (TImageData& image : AImages) ChangeImageFormat(image, static_cast<TImageFormat>(overrideFormat));
  return true;
}

namespace {

// Runs one load through AIO; ADescribeSource gives the "not valid" text.
template <class TDescribe>
bool RunLoad(TImageFileFormat& AFormat, TImageIO& AIO, TDynImageDataArray& AImages, bool AOnlyFirstLevel,
             TDescribe ADescribeSource, bool (TImageFileFormat::*ACheck)(TDynImageDataArray&, bool)) {
  // The closer exists before TestFormat runs, so the handle is closed even when the test throws.
  TIOCloser closer{AIO};
  if (!AFormat.TestFormat(AIO)) throw EImagingError(ADescribeSource());
  ReleaseImageArray(AImages);
  bool decoded = false;
  try {
    // Decoding runs only with an open handle; otherwise the load counts as failed.
    decoded = AIO.Handle != nullptr && AFormat.DecodeImages(AIO, AImages, AOnlyFirstLevel);
  } catch (...) {
    // Partial images are freed before the exception continues.
    ReleaseImageArray(AImages);
    throw;
  }
  // The check runs before the explicit close, and a close that throws then still reaches the
  // caller as an error.
  const bool result = (AFormat.*ACheck)(AImages, decoded);
  closer.Close();
  return result;
}

}  // namespace

// Returns false without touching AImages when the format cannot load. Any exception, including the
// "not valid" one from RunLoad, is raised again with the file name and the format's first
// extension.
bool TImageFileFormat::LoadFromFile(const std::string& AFileName, TDynImageDataArray& AImages, bool AOnlyFirstLevel) {
  if (!FCanLoad) return false;
  try {
    TImageIO io{&FileIO, nullptr};
    // The handle is set after io exists, so if opening throws there is nothing to close.
    io.Handle = FileIO.OpenInput(&AFileName);
    return RunLoad(*this, io, AImages, AOnlyFirstLevel, [&] {
      return rtl::Format("File \"%s\" is not valid image in \"%s\" format.", {AFileName, FName});
    }, &TImageFileFormat::PostLoadCheck);
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while loading images from file \"%s\" (file format: %s).",
                                     {AFileName, FirstExtension()}),
                         &e);
  }
}

bool TImageFileFormat::LoadFromStream(rtl::TStream& AStream, TDynImageDataArray& AImages, bool AOnlyFirstLevel) {
  if (!FCanLoad) return false;
  // The saved position is restored when the load fails, before the error is raised.
  const std::int64_t position = AStream.Position();
  try {
    TImageIO io{&StreamIO, StreamIO.OpenInput(&AStream)};
    return RunLoad(*this, io, AImages, AOnlyFirstLevel, [&] {
      return rtl::Format("Stream %p does not contain valid image in \"%s\" format.",
                         {static_cast<const void*>(&AStream), FName});
    }, &TImageFileFormat::PostLoadCheck);
  } catch (const std::exception& e) {
    try {
      AStream.SetPosition(position);
    } catch (...) {
    }
    detail::RaiseImaging(rtl::Format("Error while loading images from stream %p (file format: %s).",
                                     {static_cast<const void*>(&AStream), FirstExtension()}),
                         &e);
  }
}

bool TImageFileFormat::LoadFromMemory(const void* AData, std::int64_t ASize, TDynImageDataArray& AImages,
                                      bool AOnlyFirstLevel) {
  if (!FCanLoad) return false;
  try {
    // A null AData is treated as an empty block, so reads return 0. The block is only read,
    // although the cursor holds a writable pointer.
    TMemoryCursor cursor{static_cast<std::uint8_t*>(const_cast<void*>(AData)), 0, AData ? ASize : 0};
    TImageIO io{&MemoryIO, MemoryIO.OpenInput(&cursor)};
    return RunLoad(*this, io, AImages, AOnlyFirstLevel, [&] {
      return rtl::Format("Memory %p (%d Bytes) does not contain valid image in \"%s\" format.",
                         {AData, static_cast<long long>(ASize), FName});
    }, &TImageFileFormat::PostLoadCheck);
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while loading images from memory %p (%d Bytes) (file format: %s).",
                                     {AData, static_cast<long long>(ASize), FirstExtension()}),
                         &e);
  }
}

// Normalises AIndex and sets FFirstIdx..FLastIdx, the range EncodeImages writes. A single-image
// format saves one image, using index 0 when AIndex is out of range. A multi-image format saves
// all images for a negative index and one image otherwise, and an index past the end becomes 0.
// Example: three images with AIndex -1 give range 0..2 and AIndex 0.
bool TImageFileFormat::PrepareSave(const TDynImageDataArray& AImages, std::int32_t& AIndex) {
  // Runs even when the format cannot save, so formats can correct their option values first.
  CheckOptionsValidity();
  if (!FCanSave) return false;
  const auto count = static_cast<std::int32_t>(AImages.size());
  if (!FIsMultiImageFormat) {
    if (AIndex < 0 || AIndex >= count) AIndex = 0;
    FFirstIdx = FLastIdx = AIndex;
    return count > 0 && IsImageValid(AImages[static_cast<std::size_t>(AIndex)]);
  }
  if (AIndex >= count) AIndex = 0;
  if (AIndex < 0) {
    FFirstIdx = 0;
    FLastIdx = count - 1;
    AIndex = 0;
  } else {
    FFirstIdx = FLastIdx = AIndex;
  }
  // With no images FLastIdx is -1, and returning here keeps the loop off the empty array.
  if (count == 0) return false;
  for (std::int32_t i = FFirstIdx; i <= FLastIdx; ++i)
    if (!IsImageValid(AImages[static_cast<std::size_t>(i)])) return false;
  return true;
}

// One open target, one PrepareSave and one EncodeImages; an invalid selection returns false
// without encoding but still closes the target.
bool TImageFileFormat::SavePass(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex) {
  TIOCloser closer{AIO};
  bool result = PrepareSave(AImages, AIndex) && EncodeImages(AIO, AImages, AIndex);
  closer.Close();
  return result;
}

bool TImageFileFormat::SaveToFile(const std::string& AFileName, const TDynImageDataArray& AImages,
                                  bool AOnlyFirstLevel) {
  if (!FCanSave || !AreImagesValid(AImages)) return false;
  try {
    // One file takes everything when the format holds several images, only the first is wanted or
    // there is just one image. Index 0 picks the first image, and -1 asks PrepareSave for all of
    // them.
    if (FIsMultiImageFormat || AOnlyFirstLevel || AImages.size() == 1) {
      TImageIO io{&FileIO, FileIO.OpenOutput(const_cast<std::string*>(&AFileName))};
      return SavePass(io, AImages, AOnlyFirstLevel ? 0 : -1);
    }
    // Otherwise each image goes to its own file, with a three-digit index before the extension:
    // "out.tga" with three images gives "out000.tga", "out001.tga" and "out002.tga".
    const std::string ext = rtl::ExtractFileExt(AFileName);
    const std::string stem = AFileName.substr(0, AFileName.size() - ext.size());
    for (std::size_t i = 0; i < AImages.size(); ++i) {
      std::string name = stem + rtl::Format("%.3d", {static_cast<int>(i)}) + ext;
      TImageIO io{&FileIO, FileIO.OpenOutput(&name)};
      // Stops at the first image that fails; files already written stay.
      if (!SavePass(io, AImages, static_cast<std::int32_t>(i))) return false;
    }
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while saving images to file \"%s\" (file format: %s).",
                                     {AFileName, FirstExtension()}),
                         &e);
  }
}

bool TImageFileFormat::SaveToStream(rtl::TStream& AStream, const TDynImageDataArray& AImages, bool AOnlyFirstLevel) {
  if (!FCanSave || !AreImagesValid(AImages)) return false;
  const std::int64_t position = AStream.Position();
  try {
    if (AOnlyFirstLevel || FIsMultiImageFormat) {
      TImageIO io{&StreamIO, StreamIO.OpenOutput(&AStream)};
      return SavePass(io, AImages, AOnlyFirstLevel ? 0 : -1);
    }
    // For a single-image format the images are written one after another into the same stream, and
    // each pass opens and closes the same handle.
    for (std::size_t i = 0; i < AImages.size(); ++i) {
      TImageIO io{&StreamIO, StreamIO.OpenOutput(&AStream)};
      if (!SavePass(io, AImages, static_cast<std::int32_t>(i))) return false;
    }
    return true;
  } catch (const std::exception& e) {
    try {
      AStream.SetPosition(position);
    } catch (...) {
    }
    detail::RaiseImaging(rtl::Format("Error while saving images to stream %p (file format: %s).",
                                     {static_cast<const void*>(&AStream), FirstExtension()}),
                         &e);
  }
}

bool TImageFileFormat::SaveToMemory(void* AData, std::int64_t& ASize, const TDynImageDataArray& AImages,
                                    bool AOnlyFirstLevel) {
  if (!FCanSave || !AreImagesValid(AImages)) return false;
  // ASize is in and out: the block's capacity goes in, and the bytes written come out.
  const std::int64_t capacity = ASize;
  try {
    // A null block has zero capacity, so every write is truncated and the save returns false.
    TMemoryCursor cursor{static_cast<std::uint8_t*>(AData), 0, AData ? capacity : 0};
    bool result = true;
    if (AOnlyFirstLevel || FIsMultiImageFormat) {
      TImageIO io{&MemoryIO, MemoryIO.OpenOutput(&cursor)};
      result = SavePass(io, AImages, AOnlyFirstLevel ? 0 : -1);
    } else {
      // Single-image formats write the images back to back into one block, stopping at the first
      // failed pass.
      for (std::size_t i = 0; i < AImages.size() && result; ++i) {
        TImageIO io{&MemoryIO, MemoryIO.OpenOutput(&cursor)};
        result = SavePass(io, AImages, static_cast<std::int32_t>(i));
      }
    }
    // Set to the final cursor position even when the save failed.
    ASize = cursor.Position;
    // What did not fit is lost: the file in the block is incomplete.
    return result && !cursor.Truncated;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while saving images to memory %p (%d Bytes) (file format: %s).",
                                     {static_cast<const void*>(AData), static_cast<long long>(capacity),
                                      FirstExtension()}),
                         &e);
  }
}

// Three cases. With a known save-override format, the image is copied, converted and adapted if
// the format still rejects it. An accepted image is shallow-copied and shares its pixel buffer.
// Any other image is copied and adapted. AMustBeFreed is true only when ACompatible ended with its
// own buffer, so the caller frees only copies.
bool TImageFileFormat::MakeCompatible(const TImageData& AImage, TImageData& ACompatible, bool& AMustBeFreed) {
  ClearImageRecord(ACompatible);
  bool result;
  const std::int32_t overrideFormat = ReadOption(ImagingSaveOverrideFormat);
  if (overrideFormat != 0 && IsFormatKnown(static_cast<TImageFormat>(overrideFormat))) {
    DuplicateImage(AImage, ACompatible);
    ChangeImageFormat(ACompatible, static_cast<TImageFormat>(overrideFormat));
    if (!AcceptsFormat(ACompatible)) AdaptFormat(ACompatible, *FindFormatDesc(ACompatible.Format));
    result = AcceptsFormat(ACompatible);
  } else if (AcceptsFormat(AImage)) {
    ACompatible = AImage;
    result = true;
  } else {
    DuplicateImage(AImage, ACompatible);
    AdaptFormat(ACompatible, *FindFormatDesc(ACompatible.Format));
    result = AcceptsFormat(ACompatible);
  }
  AMustBeFreed = ACompatible.Bits != AImage.Bits;
  return result;
}

// --- registry ----------------------------------------------------------------------------

void AddFileFormat(rtl::TClass AClass) {
  rtl::Assert(AClass != nullptr, ModuleName, __LINE__);
  // Creates the format through its class factory; an object of any other class fails the
  // assertion.
  rtl::TOwned<rtl::TObject> object(AClass->NewObject());
  auto* created = dynamic_cast<TImageFileFormat*>(object.get());
  rtl::Assert(created != nullptr, ModuleName, __LINE__);
  // Ownership moves from the generic holder to a typed one, so the object is freed once.
  object.release();
  rtl::TOwned<TImageFileFormat> format(created);
  TRegistry& r = Registry();
  // The format options answer for the registered instances, which live as long as the process.
  if (auto* dds = dynamic_cast<TDDSFileFormat*>(format.get())) dds->BindOptions();
  if (auto* tga = dynamic_cast<TTargaFileFormat*>(format.get())) tga->BindOptions();
  // Only the list push is locked; the option binding above takes the options lock on its own.
  std::lock_guard<std::mutex> guard(r.Lock);
  r.List.push_back(format.get());
  r.Owned.push_back(std::move(format));
}

// Registers the built-in formats on the first call and returns the registry's live list.
const std::vector<TImageFileFormat*>& ImageFileFormats() {
  EnsureRegistered();
  return Registry().List;
}

TImageFileFormat* FindImageFileFormatByName(const std::string& AFileName) {
  for (TImageFileFormat* format : ImageFileFormats())
    if (format->TestFileName(AFileName)) return format;
  return nullptr;
}

// --- options -----------------------------------------------------------------------------

bool BindOption(std::int32_t AId, std::int32_t* AVariable) {
  // A later bind to the same id replaces the earlier variable. An id at or past the array's end
  // grows the array to id + 256 slots, so binding id 300 makes 556 slots.
  TOptionsState& s = Options();
  rtl::Assert(AVariable != nullptr, ModuleName, __LINE__);
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (AId >= static_cast<std::int32_t>(s.Options.size())) s.Options.resize(static_cast<std::size_t>(AId) + 256, nullptr);
  if (AId < 0) return false;
  s.Options[static_cast<std::size_t>(AId)] = AVariable;
  return true;
}

std::int32_t ReadOption(std::int32_t AId) {
  // Registration runs first, so the ids that formats bind are in place before the lookup; a
  // negative, out-of-range or unbound id gives InvalidOption.
  EnsureRegistered();
  TOptionsState& s = Options();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (AId < 0 || AId >= static_cast<std::int32_t>(s.Options.size()) || !s.Options[static_cast<std::size_t>(AId)])
    return InvalidOption;
  return *s.Options[static_cast<std::size_t>(AId)];
}

bool WriteOption(std::int32_t AId, std::int32_t AValue) {
  EnsureRegistered();
  TOptionsState& s = Options();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (AId < 0 || AId >= static_cast<std::int32_t>(s.Options.size()) || !s.Options[static_cast<std::size_t>(AId)])
    return false;
  *s.Options[static_cast<std::size_t>(AId)] = AValue;
  return true;
}

std::int32_t OptionArrayLength() {
  TOptionsState& s = Options();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  return static_cast<std::int32_t>(s.Options.size());
}

// Copies the current value of each bound option into the next free snapshot, storing 0 for unbound
// slots; fails once all eight levels are in use.
bool TOptionStack::Push() {
  EnsureRegistered();
  TOptionsState& s = Options();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.Position >= StackSize - 1) return false;
  ++s.Position;
  std::vector<std::int32_t>& snapshot = s.Stack[static_cast<std::size_t>(s.Position)];
  snapshot.assign(s.Options.size(), 0);
  for (std::size_t i = 0; i < s.Options.size(); ++i)
    if (s.Options[i]) snapshot[i] = *s.Options[i];
  return true;
}

// Writes the saved values into the variables bound now, resizing the array back to the snapshot's
// length, so slots added by binds after the Push are dropped; the snapshot is then freed.
bool TOptionStack::Pop() {
  TOptionsState& s = Options();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.Position < 0) return false;
  std::vector<std::int32_t>& snapshot = s.Stack[static_cast<std::size_t>(s.Position)];
  s.Options.resize(snapshot.size(), nullptr);
  for (std::size_t i = 0; i < snapshot.size(); ++i)
    if (s.Options[i]) *s.Options[i] = snapshot[i];
  snapshot.clear();
  --s.Position;
  return true;
}

// TOptionStack has no members, so every instance works on the shared option state.
TOptionStack& OptionStack() {
  static TOptionStack stack;
  return stack;
}

// --- helpers -----------------------------------------------------------------------------

std::string ExtensionWithoutDot(const std::string& AFileName) {
  // "image.dds" gives "dds", and a name with no extension gives an empty string.
  std::string ext = rtl::ExtractFileExt(AFileName);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

bool MatchWildcard(const std::string& ASubject, const std::string& AMask, bool ACaseSensitive) {
  // An empty mask matches every subject.
  if (AMask.empty()) return true;
  auto eq = [ACaseSensitive](char a, char b) {
    if (ACaseSensitive) return a == b;
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  // Iterative walk with one backtrack point: a "*" first matches nothing and grows on failure.
  std::size_t s = 0, m = 0, starM = std::string::npos, starS = 0;
  while (s < ASubject.size()) {
    if (m < AMask.size() && AMask[m] == '*') {
      while (m < AMask.size() && AMask[m] == '*') ++m;
      // Records where to resume: the mask just after the star run, and the subject position the
      // star last grew to.
      starM = m;
      starS = s;
    } else if (m < AMask.size() && (AMask[m] == '?' || eq(AMask[m], ASubject[s]))) {
      ++m;
      ++s;
    } else if (starM != std::string::npos) {
      // On a mismatch after a star, the star swallows one more subject character and the rest of
      // the mask is tried again.
      m = starM;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (m < AMask.size() && (AMask[m] == '*' || AMask[m] == '?')) ++m;
  return m == AMask.size();
}

// Counts levels by halving each side, with a floor of 1, until both sides are 1: 256x64 gives 9
// levels, and non-positive sizes give 0.
std::int32_t MipLevelCount(std::int32_t AWidth, std::int32_t AHeight) {
  if (AWidth <= 0 || AHeight <= 0) return 0;
  std::int32_t levels = 1;
  while (AWidth > 1 || AHeight > 1) {
    AWidth = std::max(AWidth / 2, 1);
    AHeight = std::max(AHeight / 2, 1);
    ++levels;
  }
  return levels;
}

std::int32_t VolumeSliceTotal(std::int32_t ADepth, std::int32_t ALevels) {
  // Sums the depth of each mip level, halving with a floor of 1: depth 8 over 4 levels gives
  // 8+4+2+1 = 15. Shifts of 31 or more are skipped, and the 64-bit sum is capped at INT32_MAX.
  std::int64_t total = ADepth;
  for (std::int32_t i = 1; i < ALevels; ++i)
    total += std::clamp<std::int64_t>(i < 31 ? ADepth >> i : 0, 1, std::max(ADepth, 1));
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
}

}  // namespace Norvale
