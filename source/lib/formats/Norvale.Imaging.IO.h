// The frame of the image file formats: TImageFileFormat with its load and save entry points
// for files, streams and memory blocks, the I/O callback sets behind them, the buffered file
// stream, the registry of file formats, the numbered options and the shared helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Norvale.Imaging.Types.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/Streams.h"

namespace Norvale {

// --- I/O callbacks ------------------------------------------------------------------------

using TImageHandle = void*;

struct TImageIOCallbacks {
  TImageHandle (*OpenInput)(const void* ASource) = nullptr;
  TImageHandle (*OpenOutput)(void* ATarget) = nullptr;
  void (*Close)(TImageHandle AHandle) = nullptr;
  bool (*AtEnd)(TImageHandle AHandle) = nullptr;
  std::int64_t (*Seek)(TImageHandle AHandle, std::int64_t AOffset, int AOrigin) = nullptr;
  std::int64_t (*Tell)(TImageHandle AHandle) = nullptr;
  std::int64_t (*Read)(TImageHandle AHandle, void* ABuffer, std::int64_t ACount) = nullptr;
  std::int64_t (*Write)(TImageHandle AHandle, const void* ABuffer, std::int64_t ACount) = nullptr;
};

// File: the source is a std::string file name. Stream: an rtl::TStream. Memory: a TMemoryCursor.
extern const TImageIOCallbacks FileIO;
extern const TImageIOCallbacks StreamIO;
extern const TImageIOCallbacks MemoryIO;

struct TMemoryCursor {
  std::uint8_t* Data = nullptr;
  std::int64_t Position = 0;
  std::int64_t Size = 0;
  bool Truncated = false;  // a write did not fit
};

// One open source or target: the I/O set of the call and its handle. Every load or save
// carries its own, so loads on several threads never share an active set.
struct TImageIO {
  const TImageIOCallbacks* Callbacks = nullptr;
  TImageHandle Handle = nullptr;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) const { return Callbacks->Read(Handle, ABuffer, ACount); }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) const {
    return Callbacks->Write(Handle, ABuffer, ACount);
  }
  std::int64_t Seek(std::int64_t AOffset, int AOrigin) const { return Callbacks->Seek(Handle, AOffset, AOrigin); }
  std::int64_t Tell() const { return Callbacks->Tell(Handle); }
  bool AtEnd() const { return Callbacks->AtEnd(Handle); }
  // Bytes from the position to the end (the position stays).
  std::int64_t Remaining() const;
};

// --- buffered stream ----------------------------------------------------------------------

// Wraps a stream it does not own with a 16 KiB window.
class TBufferedStream : public rtl::TStream {
  NV_CLASS(TBufferedStream, rtl::TStream)
 public:
  static constexpr std::int64_t BufferSize = 16384;
  explicit TBufferedStream(rtl::TStream& AStream);
  ~TBufferedStream() override;
  TBufferedStream(const TBufferedStream&) = delete;
  TBufferedStream& operator=(const TBufferedStream&) = delete;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, rtl::TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override { return FSize; }
  // Writes a dirty window out.
  void Commit();
  rtl::TStream& Stream() const { return *FStream; }

 private:
  rtl::TStream* FStream;
  std::vector<std::uint8_t> FBuffer;
  std::int64_t FBufSize = BufferSize;
  std::int64_t FBufStart = 0;
  std::int64_t FBufPos = 0;
  std::int64_t FBytesInBuf = 0;
  std::int64_t FSize = 0;
  bool FDirty = false;

  void ReadBuffer();
  void WriteBuffer();
  void MoveToNextWindow();
};

// --- file formats -------------------------------------------------------------------------

class TImageFileFormat : public rtl::TObject {
  NV_CLASS(TImageFileFormat, rtl::TObject)
 public:
  TImageFileFormat();
  ~TImageFileFormat() override;

  bool LoadFromFile(const std::string& AFileName, TDynImageDataArray& AImages, bool AOnlyFirstLevel = false);
  bool LoadFromStream(rtl::TStream& AStream, TDynImageDataArray& AImages, bool AOnlyFirstLevel = false);
  bool LoadFromMemory(const void* AData, std::int64_t ASize, TDynImageDataArray& AImages,
                      bool AOnlyFirstLevel = false);
  bool SaveToFile(const std::string& AFileName, const TDynImageDataArray& AImages, bool AOnlyFirstLevel = false);
  bool SaveToStream(rtl::TStream& AStream, const TDynImageDataArray& AImages, bool AOnlyFirstLevel = false);
  bool SaveToMemory(void* AData, std::int64_t& ASize, const TDynImageDataArray& AImages, bool AOnlyFirstLevel = false);

  // Makes a copy of AImage the format can hold (or a shallow copy when it holds AImage).
  bool MakeCompatible(const TImageData& AImage, TImageData& ACompatible, bool& AMustBeFreed);
  bool TestFileName(const std::string& AFileName) const;

  virtual TImageFormats GetSupportedFormats() const { return FSupportedFormats; }
  virtual bool DecodeImages(TImageIO& AIO, TDynImageDataArray& AImages, bool AOnlyFirstLevel);
  virtual bool EncodeImages(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex);
  virtual void AdaptFormat(TImageData& AImage, const TImageFormatDesc& ADesc);
  virtual bool AcceptsFormat(const TImageData& AImage) const;
  virtual bool TestFormat(TImageIO& AIO);
  virtual void CheckOptionsValidity() {}

  const std::string& Name() const { return FName; }
  bool CanLoad() const { return FCanLoad; }
  bool CanSave() const { return FCanSave; }
  bool IsMultiImageFormat() const { return FIsMultiImageFormat; }
  rtl::TStringList& Extensions() const { return *FExtensions; }
  rtl::TStringList& Masks() const { return *FMasks; }
  TImageFormats SupportedFormats() const { return GetSupportedFormats(); }

 protected:
  std::string FName;
  rtl::TOwned<rtl::TStringList> FExtensions;
  rtl::TOwned<rtl::TStringList> FMasks;
  bool FCanLoad = false;
  bool FCanSave = false;
  bool FIsMultiImageFormat = false;
  TImageFormats FSupportedFormats;
  std::int32_t FFirstIdx = 0;
  std::int32_t FLastIdx = 0;

  void AddMasks(const std::string& AMasks);
  // Index in, index out; False when nothing can be saved.
  bool PrepareSave(const TDynImageDataArray& AImages, std::int32_t& AIndex);

 private:
  bool PostLoadCheck(TDynImageDataArray& AImages, bool ADecoded);
  bool SavePass(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex);
  std::string FirstExtension() const;
};

// The registered formats (DDS first, then TGA), made on first use; owned by the registry.
const std::vector<TImageFileFormat*>& ImageFileFormats();
void AddFileFormat(rtl::TClass AClass);
// The first registered format whose masks match the file name, or nullptr.
TImageFileFormat* FindImageFileFormatByName(const std::string& AFileName);

// --- options ------------------------------------------------------------------------------

inline constexpr std::int32_t ImagingTargaRLE = 13;
inline constexpr std::int32_t ImagingDDSLoadedCubeMap = 14;
inline constexpr std::int32_t ImagingDDSLoadedVolume = 15;
inline constexpr std::int32_t ImagingDDSLoadedMipMapCount = 16;
inline constexpr std::int32_t ImagingDDSLoadedDepth = 17;
inline constexpr std::int32_t ImagingDDSSaveCubeMap = 18;
inline constexpr std::int32_t ImagingDDSSaveVolume = 19;
inline constexpr std::int32_t ImagingDDSSaveMipMapCount = 20;
inline constexpr std::int32_t ImagingDDSSaveDepth = 21;
inline constexpr std::int32_t ImagingColorReductionMask = 128;
inline constexpr std::int32_t ImagingLoadOverrideFormat = 129;
inline constexpr std::int32_t ImagingSaveOverrideFormat = 130;
inline constexpr std::int32_t ImagingMipMapFilter = 131;

inline constexpr std::int32_t InvalidOption = -2147483647;

bool BindOption(std::int32_t AId, std::int32_t* AVariable);
std::int32_t ReadOption(std::int32_t AId);
// Writes a bound option; False when the id is not bound.
bool WriteOption(std::int32_t AId, std::int32_t AValue);
// The option array's length (256 at first).
std::int32_t OptionArrayLength();

// Eight saved snapshots of every bound option.
class TOptionStack {
 public:
  static constexpr int StackSize = 8;
  bool Push();
  bool Pop();
};
TOptionStack& OptionStack();

// --- helpers ------------------------------------------------------------------------------

std::string ExtensionWithoutDot(const std::string& AFileName);
bool MatchWildcard(const std::string& ASubject, const std::string& AMask, bool ACaseSensitive);
std::int32_t MipLevelCount(std::int32_t AWidth, std::int32_t AHeight);
std::int32_t VolumeSliceTotal(std::int32_t ADepth, std::int32_t ALevels);

}  // namespace Norvale
