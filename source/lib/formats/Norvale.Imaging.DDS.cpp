/*
 * Reads and writes DirectDraw Surface files, mapping the file's pixel format to and from this
 * library's image formats. Loading parses the 128-byte header, plans every image's dimensions,
 * pitch and byte count against the remaining data before allocating anything, and then reads each
 * image, dropping row padding where needed. Saving converts the first image to a format DDS can
 * hold, writes the header and that image, and then converts or rescales each further image to its
 * level's dimensions. Images are ordered face by face for cube maps and level by level for
 * volumes; LevelDimensions follows the same order for both reading and writing. The option fields
 * bound in BindOption report what was loaded and choose what is saved.
 */
#include "Norvale.Imaging.DDS.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TDDSFileFormat, "Norvale.Imaging.DDS")

namespace {

// Compared with the first header value to recognize a file.
constexpr std::uint32_t DDSMagic = 0x20534444;
constexpr std::uint32_t DDSDPitch = 0x8;
constexpr std::uint32_t DDSDMipMapCount = 0x20000;
constexpr std::uint32_t DDSDLinearSize = 0x80000;
constexpr std::uint32_t DDSDDepth = 0x800000;
// Written into the flags of every saved file.
constexpr std::uint32_t DDSDRequired = 0x81007;
constexpr std::uint32_t DDPFAlphaPixels = 0x1;
constexpr std::uint32_t DDPFFourCC = 0x4;
constexpr std::uint32_t DDPFRGB = 0x40;
constexpr std::uint32_t DDPFLuminance = 0x20000;
constexpr std::uint32_t DDPFBumpDuDv = 0x40000;
constexpr std::uint32_t DDPFBumpLuminance = 0x80000;
constexpr std::uint32_t DDSCapsTexture = 0x1000;
constexpr std::uint32_t DDSCapsComplex = 0x8;
constexpr std::uint32_t DDSCapsMipMaps = 0x401008;
constexpr std::uint32_t DDSCaps2CubeMap = 0x200;
// One bit per cube face: the reader counts these bits, and the writer sets 0x400 shifted by the
// face index.
constexpr std::uint32_t DDSCaps2Faces = 0xFC00;
constexpr std::uint32_t DDSCaps2Volume = 0x200000;

// Packs the first character into the low byte, so the value equals the four characters as they are
// stored in a little-endian header.
constexpr std::uint32_t FourCC(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 | std::uint32_t(std::uint8_t(c)) << 16 |
         std::uint32_t(std::uint8_t(d)) << 24;
}

// The 128 bytes at the start of a file, signature included, as 32 little-endian values.
struct TDDSHeader {
  // Values without an accessor stay zero in a header that is built for saving.
  std::uint32_t V[32] = {};
  std::uint32_t& Magic() { return V[0]; }
  std::uint32_t& Size() { return V[1]; }
  std::uint32_t& Flags() { return V[2]; }
  std::uint32_t& Height() { return V[3]; }
  std::uint32_t& Width() { return V[4]; }
  std::uint32_t& PitchOrLinearSize() { return V[5]; }
  std::uint32_t& Depth() { return V[6]; }
  std::uint32_t& MipMapCount() { return V[7]; }
  std::uint32_t& PFSize() { return V[19]; }
  std::uint32_t& PFFlags() { return V[20]; }
  std::uint32_t& PFFourCC() { return V[21]; }
  std::uint32_t& PFBitCount() { return V[22]; }
  std::uint32_t& PFRMask() { return V[23]; }
  std::uint32_t& PFGMask() { return V[24]; }
  std::uint32_t& PFBMask() { return V[25]; }
  std::uint32_t& PFAMask() { return V[26]; }
  std::uint32_t& Caps1() { return V[27]; }
  std::uint32_t& Caps2() { return V[28]; }

  // Assembles each value byte by byte, so the result does not depend on the host's byte order.
  void FromBytes(const std::uint8_t* ABytes) {
    for (int i = 0; i < 32; ++i)
      V[i] = std::uint32_t(ABytes[4 * i]) | std::uint32_t(ABytes[4 * i + 1]) << 8 |
             std::uint32_t(ABytes[4 * i + 2]) << 16 | std::uint32_t(ABytes[4 * i + 3]) << 24;
  }
  void ToBytes(std::uint8_t* ABytes) const {
    for (int i = 0; i < 32; ++i)
      for (int b = 0; b < 4; ++b) ABytes[4 * i + b] = static_cast<std::uint8_t>(V[i] >> (8 * b));
  }
};

// Formats without a packed layout never match.
bool MasksMatch(TDDSHeader& AHeader, TImageFormat AFormat) {
  const TPackedChannelLayout* l = PackedLayoutOf(AFormat);
  return l && AHeader.PFRMask() == l->RMask && AHeader.PFGMask() == l->GMask && AHeader.PFBMask() == l->BMask &&
         AHeader.PFAMask() == l->AMask;
}

// The image format of the file's pixel format, ifUnknown when unusable.
TImageFormat ChooseFormat(TDDSHeader& AHeader, bool& ASwapRB) {
  // Cleared first, so that only the cases below that ask for an exchange set it.
  ASwapRB = false;
  const std::uint32_t flags = AHeader.PFFlags(), bits = AHeader.PFBitCount();
  const bool alpha = flags & DDPFAlphaPixels;
  // A FourCC takes precedence over every other pixel-format flag.
  if (flags & DDPFFourCC) {
    switch (AHeader.PFFourCC()) {
      case 36: return ifA16B16G16R16;
      case 111: return ifR16F;
      case 113: return ifA16B16G16R16F;
      case 114: return ifR32F;
      case 116: return ifA32B32G32R32F;
      case FourCC('D', 'X', 'T', '1'): return ifDXT1;
      case FourCC('D', 'X', 'T', '3'): return ifDXT3;
      case FourCC('D', 'X', 'T', '5'): return ifDXT5;
      case FourCC('A', 'T', 'I', '1'): return ifATI1N;
      case FourCC('A', 'T', 'I', '2'): return ifATI2N;
      default: return ifUnknown;
    }
  }
  if (flags & DDPFRGB) {
    if (alpha) {
      if (bits == 16) {
        if (MasksMatch(AHeader, ifA4R4G4B4)) return ifA4R4G4B4;
        if (MasksMatch(AHeader, ifA1R5G5B5)) return ifA1R5G5B5;
        return ifUnknown;
      }
      if (bits == 32) {
        // A blue mask of 0xFF0000 puts red and blue in each other's places relative to ifA8R8G8B8,
        // so the loader exchanges them after reading.
        ASwapRB = AHeader.PFBMask() == 0xFF0000;
        return ifA8R8G8B8;
      }
      return ifUnknown;
    }
    if (bits == 8) return MasksMatch(AHeader, ifR3G3B2) ? ifR3G3B2 : ifUnknown;
    if (bits == 16) {
      TImageFormat result = ifUnknown;
      // Keeps the last layout that matches, not the first.
      for (TImageFormat f : {ifX4R4G4B4, ifX1R5G5B5, ifR5G6B5})
        if (MasksMatch(AHeader, f)) result = f;
      return result;
    }
    if (bits == 24) {
      // Stored B, G, R unless the masks say R, G, B.
      ASwapRB = AHeader.PFRMask() == 0xFF;
      return ifR8G8B8;
    }
    if (bits == 32) {
      ASwapRB = AHeader.PFBMask() == 0xFF0000;
      return ifX8R8G8B8;
    }
    return ifUnknown;
  }
  if (flags & DDPFLuminance) {
    // One writer in wide use states the RGB bit count and masks for one-byte luminance.
    if (!alpha) return bits == 16 ? ifGray16 : ifGray8;
    return bits == 16 ? ifA8Gray8 : ifUnknown;
  }
  if (flags & DDPFBumpDuDv) {
    if (bits == 32 && AHeader.PFBMask() == 0xFF0000) {
      ASwapRB = true;
      return ifX8R8G8B8;
    }
    return ifUnknown;
  }
  if (flags & DDPFBumpLuminance) {
    if (bits == 16) return ifA8Gray8;
    // Only this one 32-bit layout is accepted, and its red and blue are exchanged.
    if (bits == 32 && AHeader.PFAMask() == 0xFF000000) {
      ASwapRB = true;
      return ifA8R8G8B8;
    }
    if (bits == 64) return ifA16B16G16R16;
  }
  return ifUnknown;
}

[[noreturn]] void Damaged(const std::string& AWhat) { throw EImagingError("Damaged DDS file: " + AWhat); }

}  // namespace

// The supported set is exactly the 22 formats ChooseFormat can return.
TDDSFileFormat::TDDSFileFormat() {
  FName = "DirectDraw Surface";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  for (TImageFormat f : {ifGray8, ifA8Gray8, ifGray16, ifR3G3B2, ifR5G6B5, ifA1R5G5B5, ifA4R4G4B4, ifX1R5G5B5,
                         ifX4R4G4B4, ifR8G8B8, ifA8R8G8B8, ifX8R8G8B8, ifA16B16G16R16, ifR32F, ifA32B32G32R32F, ifR16F,
                         ifA16B16G16R16F, ifDXT1, ifDXT3, ifDXT5, ifATI1N, ifATI2N})
    FSupportedFormats.set(static_cast<std::size_t>(f));
  AddMasks("*.dds");
}

// DecodeImages writes the Loaded fields and EncodeImages reads the Save fields.
void TDDSFileFormat::BindOptions() {
  BindOption(ImagingDDSLoadedCubeMap, &FLoadedCubeMap);
  BindOption(ImagingDDSLoadedVolume, &FLoadedVolume);
  BindOption(ImagingDDSLoadedMipMapCount, &FLoadedMipMapCount);
  BindOption(ImagingDDSLoadedDepth, &FLoadedDepth);
  BindOption(ImagingDDSSaveCubeMap, &FSaveCubeMap);
  BindOption(ImagingDDSSaveVolume, &FSaveVolume);
  BindOption(ImagingDDSSaveMipMapCount, &FSaveMipMapCount);
  BindOption(ImagingDDSSaveDepth, &FSaveDepth);
}

void TDDSFileFormat::CheckOptionsValidity() {
  // Because this runs first, a cube map wins when both are set; the second test then sees a zero
  // volume flag.
  if (FSaveCubeMap) FSaveVolume = 0;
  if (FSaveVolume) FSaveCubeMap = 0;
  if (FSaveDepth < 1) FSaveDepth = 1;
  if (FSaveMipMapCount < 1) FSaveMipMapCount = 1;
}

bool TDDSFileFormat::TestFormat(TImageIO& AIO) {
  std::uint8_t bytes[128];
  const std::int64_t read = AIO.Read(bytes, 128);
  // Seeks back by exactly what was read, so the caller's position is unchanged even after a short
  // read.
  if (read > 0) AIO.Seek(-read, 1);
  if (read != 128) return false;
  TDDSHeader header;
  header.FromBytes(bytes);
  return header.Magic() == DDSMagic && (header.Caps1() & DDSCapsTexture);
}

void TDDSFileFormat::LevelDimensions(std::int32_t AIndex, std::int32_t AWidth, std::int32_t AHeight,
                                     std::int32_t AMipMaps, std::int32_t ADepth, bool AIsCubeMap, bool AIsVolume,
                                     std::int32_t& ALevelWidth, std::int32_t& ALevelHeight) {
  ALevelWidth = AWidth;
  ALevelHeight = AHeight;
  // With no mip maps, every image, whether a face or a slice, has the base dimensions.
  if (AMipMaps <= 1) return;
  // Cube images are stored face by face with all the levels of each face, so the level is the
  // index within the face's run.
  if (AIsCubeMap) AIndex %= AMipMaps;
  // Shifts as unsigned and never goes below 1: for example, 5 becomes 2, and 1 becomes 0 and then
  // 1.
  auto halve = [](std::int32_t AV) { return std::max(static_cast<std::int32_t>(static_cast<std::uint32_t>(AV) >> 1), 1); };
  if (!AIsVolume) {
    for (std::int32_t i = 0; i < AIndex && (ALevelWidth > 1 || ALevelHeight > 1); ++i) {
      ALevelWidth = halve(ALevelWidth);
      ALevelHeight = halve(ALevelHeight);
    }
    return;
  }
  // Each level holds ADepth >> level slices, at least one. For depth 4 and width 8, indices 0–3
  // are level 0, 4–5 are level 1 and 6 is level 2. For index 5, slices goes from 4 to 6 and the
  // loop stops at width 4.
  std::int64_t slices = ADepth;
  std::int32_t level = 0;
  while (slices <= AIndex) {
    ALevelWidth = halve(ALevelWidth);
    ALevelHeight = halve(ALevelHeight);
    ++level;
    // Once the level is 1 x 1, every later index keeps that size.
    if (ALevelWidth == 1 && ALevelHeight == 1) break;
    slices += std::clamp<std::int64_t>(level < 31 ? ADepth >> level : 0, 1, std::max(ADepth, 1));
  }
}

bool TDDSFileFormat::DecodeImages(TImageIO& AIO, TDynImageDataArray& AImages, bool) {
  // Reset first, so that an unknown or damaged file leaves the defaults reported.
  FLoadedMipMapCount = 1;
  FLoadedDepth = 1;
  FLoadedVolume = 0;
  FLoadedCubeMap = 0;
  std::uint8_t bytes[128];
  if (AIO.Read(bytes, 128) != 128) Damaged("the header is truncated");
  TDDSHeader header;
  header.FromBytes(bytes);

  bool swapRB = false;
  const TImageFormat format = ChooseFormat(header, swapRB);
  // An unusable pixel format returns false instead of throwing.
  if (format == ifUnknown) return false;
  const TImageFormatDesc* desc = FindFormatDesc(format);

  // The bound keeps both values positive after the cast to int32.
  if (header.Width() == 0 || header.Height() == 0 || header.Width() > 0x7FFFFFFC || header.Height() > 0x7FFFFFFC)
    Damaged(rtl::Format("invalid dimensions %u x %u", {header.Width(), header.Height()}));
  const auto width = static_cast<std::int32_t>(header.Width());
  const auto height = static_cast<std::int32_t>(header.Height());

  std::int64_t count = 1;
  // A count of 0 or 1 means a single level, and a count above the full chain is damage.
  if (header.MipMapCount() >= 2) {
    if (header.MipMapCount() > static_cast<std::uint32_t>(MipLevelCount(width, height)))
      Damaged(rtl::Format("%u mip-map levels for an image of %d x %d pixels", {header.MipMapCount(), width, height}));
    count = header.MipMapCount();
    FLoadedMipMapCount = static_cast<std::int32_t>(count);
  }
  const std::int64_t remaining = AIO.Remaining();
  // A volume needs both the caps bit and the depth flag.
  const bool volume = (header.Caps2() & DDSCaps2Volume) && (header.Flags() & DDSDDepth);
  const bool cube = header.Caps2() & DDSCaps2CubeMap;
  std::int32_t depth = 1;
  if (volume) {
    // Each slice takes at least one byte, so a depth beyond the remaining data is damage.
    if (header.Depth() == 0 || header.Depth() > static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, INT32_MAX)))
      Damaged(rtl::Format("a volume of %u slices", {header.Depth()}));
    depth = static_cast<std::int32_t>(header.Depth());
    FLoadedVolume = -1;
    FLoadedDepth = depth;
    count = VolumeSliceTotal(depth, static_cast<std::int32_t>(count));
  }
  if (cube) {
    // The number of face bits set becomes the face count, reported through FLoadedDepth.
    const int faces = std::popcount(header.Caps2() & DDSCaps2Faces);
    if (faces == 0) Damaged("a cube map without faces");
    FLoadedCubeMap = -1;
    FLoadedDepth = faces;
    count *= faces;
  }
  // Every image takes at least one byte: a count beyond the data is damage, found before
  // anything is allocated.
  if (count > remaining) Damaged(rtl::Format("%d images declared in %d bytes of data", {count, remaining}));

  // Block formats are always read as linear data, as is any header that states no pitch.
  const bool linear = desc->IsSpecial || (header.Flags() & DDSDLinearSize) || !(header.Flags() & DDSDPitch);
  const std::int32_t mipMaps = FLoadedMipMapCount;

  struct TPlan {
    std::int32_t Width, Height;
    std::int64_t Pitch, Bytes;
  };
  std::vector<TPlan> plan(static_cast<std::size_t>(count));
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    TPlan& p = plan[static_cast<std::size_t>(i)];
    LevelDimensions(static_cast<std::int32_t>(i), width, height, mipMaps, depth, cube, volume, p.Width, p.Height);
    // Bounds each level before its size is used in the sums below.
    if (desc->PixelsSize(format, p.Width, p.Height) > MaxImageBytes)
      Damaged(rtl::Format("an image of %d x %d pixels", {p.Width, p.Height}));
    const std::int64_t rowBytes = std::int64_t(p.Width) * desc->BytesPerPixel;
    if (linear) {
      p.Pitch = 0;
      // A stored size below the level's own is not trusted: the level takes what its
      // dimensions need, so the data check below bounds every allocation. Blocks take what
      // their dimensions need whatever the header states (writers overstate it).
      p.Bytes = desc->PixelsSize(format, p.Width, p.Height);
      // Only the first non-block level may take a larger stated size; the surplus is skipped when
      // reading.
      if (i == 0 && !desc->IsSpecial) p.Bytes = std::max<std::int64_t>(p.Bytes, header.PitchOrLinearSize());
    } else {
      // Levels after the first have the tight pitch other writers use.
      p.Pitch = (i == 0 && header.PitchOrLinearSize() != 0) ? header.PitchOrLinearSize()
                                                              : (std::int64_t(p.Width) * desc->BytesPerPixel * 8 + 7) / 8;
      // A stated pitch the data cannot hold is the bit count's, not the rows': the rows are tight.
      const std::int64_t tight = (std::int64_t(p.Width) * desc->BytesPerPixel * 8 + 7) / 8;
      // Example: width 100, height 100, 4 bytes per pixel, a stated pitch of 3200 and 40000 bytes
      // left: 100 > 12, so the pitch becomes 400.
      if (i == 0 && p.Pitch != tight && p.Height > remaining / p.Pitch) p.Pitch = tight;
      if (p.Pitch < rowBytes) Damaged(rtl::Format("a pitch of %d bytes for rows of %d bytes", {p.Pitch, rowBytes}));
      // Compares through division, so pitch times height cannot overflow before it is checked.
      if (p.Height > remaining / p.Pitch)
        Damaged(rtl::Format("the data ends before image %d of %d", {static_cast<long long>(i), count}));
      p.Bytes = p.Pitch * p.Height;
    }
    total += p.Bytes;
    if (total > remaining)
      Damaged(rtl::Format("the data ends before image %d of %d", {static_cast<long long>(i), count}));
  }

  // Reached only when every planned level fits in the data.
  AImages.resize(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> temp;
  for (std::int64_t i = 0; i < count; ++i) {
    const TPlan& p = plan[static_cast<std::size_t>(i)];
    TImageData& image = AImages[static_cast<std::size_t>(i)];
    AllocateImage(p.Width, p.Height, format, image);
    const std::int64_t rowBytes = std::int64_t(image.Width) * desc->BytesPerPixel;
    // Reads straight into the image when no row padding has to be dropped.
    if (linear || p.Bytes == image.Size) {
      const std::int64_t n = std::min<std::int64_t>(p.Bytes, image.Size);
      if (AIO.Read(image.Bits, n) != n) Damaged("the data ends early");
      // Skips bytes that the stated size has beyond the image.
      if (p.Bytes > n) AIO.Seek(p.Bytes - n, 1);
    } else {
      // Padded rows go through one reused buffer and are copied row by row, leaving the padding
      // out.
      temp.resize(static_cast<std::size_t>(p.Bytes));
      if (AIO.Read(temp.data(), p.Bytes) != p.Bytes) Damaged("the data ends early");
      auto* bits = static_cast<std::uint8_t*>(image.Bits);
      for (std::int32_t y = 0; y < image.Height; ++y)
        std::memcpy(bits + y * rowBytes, temp.data() + y * p.Pitch, static_cast<std::size_t>(rowBytes));
    }
  }
  // Done after all images are read, on every level and face.
  if (swapRB)
    for (TImageData& image : AImages) ExchangeChannels(image, ChannelRed, ChannelBlue);
  return true;
}

// Picks the nearest format the writer can store: indexed and block images become A8R8G8B8, half
// floats become A16B16G16R16F and other floats become A32B32G32R32F. Gray images keep their alpha
// and width, pixels wider than 4 bytes become A16B16G16R16, and the rest become 8-bit ARGB or
// XRGB.
void TDDSFileFormat::AdaptFormat(TImageData& AImage, const TImageFormatDesc& ADesc) {
  TImageFormat target;
  if (ADesc.IsIndexed || ADesc.IsSpecial)
    target = ifA8R8G8B8;
  else if (ADesc.IsFloatingPoint)
    target = ADesc.Format == ifA16R16G16B16F ? ifA16B16G16R16F : ifA32B32G32R32F;
  else if (ADesc.HasGrayChannel)
    target = ADesc.HasAlphaChannel ? ifA8Gray8 : ADesc.BytesPerPixel == 1 ? ifGray8 : ifGray16;
  else if (ADesc.BytesPerPixel >= 5)
    target = ifA16B16G16R16;
  else
    target = ADesc.HasAlphaChannel ? ifA8R8G8B8 : ifX8R8G8B8;
  ChangeImageFormat(AImage, target);
}

bool TDDSFileFormat::EncodeImages(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t) {
  // Saves the images from FFirstIdx through FLastIdx.
  const std::int32_t count = FLastIdx - FFirstIdx + 1;
  const TImageData& first = AImages[static_cast<std::size_t>(FFirstIdx)];
  // A cube map or volume is written only when enough images are given for every face or slice at
  // every level; otherwise the images form a plain mip chain.
  const bool cube = FSaveCubeMap && count >= FSaveDepth * FSaveMipMapCount;
  const bool volume = !cube && FSaveVolume && count >= VolumeSliceTotal(FSaveDepth, FSaveMipMapCount);

  TImageData compatible;
  bool mustBeFreed = false;
  // Frees the converted first image on every return path, but only when MakeCompatible allocated
  // it.
  struct TReleaser {
    TImageData& Image;
    bool& Free;
    ~TReleaser() {
      if (Free) ReleaseImage(Image);
    }
  } releaser{compatible, mustBeFreed};
  if (!MakeCompatible(first, compatible, mustBeFreed)) return false;
  const TImageFormatDesc* desc = FindFormatDesc(compatible.Format);
  // A block image keeps its own size beside its whole blocks: the file states that size and
  // the levels derive from it, so that the saved file loads as the image that was saved.
  std::int32_t width, height;
  ImageTrueSize(compatible, width, height);
  // A plain chain is limited both by the number of images and by the full chain for the base size.
  const std::int32_t levels = (cube || volume) ? FSaveMipMapCount : std::min(count, MipLevelCount(width, height));

  TDDSHeader header;
  header.Magic() = DDSMagic;
  header.Size() = 124;
  header.Flags() = DDSDRequired | (levels > 1 ? DDSDMipMapCount : 0) | (volume ? DDSDDepth : 0);
  header.Height() = static_cast<std::uint32_t>(height);
  header.Width() = static_cast<std::uint32_t>(width);
  // The whole first image's byte count, block data included.
  header.PitchOrLinearSize() = static_cast<std::uint32_t>(compatible.Size);
  header.Depth() = volume ? static_cast<std::uint32_t>(FSaveDepth) : 0;
  header.MipMapCount() = levels > 1 ? static_cast<std::uint32_t>(levels) : 0;
  header.PFSize() = 32;
  header.Caps1() = DDSCapsTexture | (levels > 1 ? DDSCapsMipMaps : 0) | ((cube || volume) ? DDSCapsComplex : 0);
  std::int32_t imageCount = levels;
  if (cube) {
    header.Caps2() = DDSCaps2CubeMap;
    // At most six face bits are set, and the loader counts them back as the face count.
    for (std::int32_t f = 0; f < std::min(FSaveDepth, 6); ++f) header.Caps2() |= 0x400u << f;
    imageCount = FSaveDepth * levels;
  } else if (volume) {
    header.Caps2() = DDSCaps2Volume;
    imageCount = VolumeSliceTotal(FSaveDepth, levels);
  }

  // Block, floating-point and wide formats are identified only by their FourCC.
  if (desc->IsSpecial || desc->IsFloatingPoint || desc->BytesPerPixel > 4) {
    header.PFFlags() = DDPFFourCC;
    switch (compatible.Format) {
      case ifA16B16G16R16: header.PFFourCC() = 36; break;
      case ifR32F: header.PFFourCC() = 114; break;
      case ifA32B32G32R32F: header.PFFourCC() = 116; break;
      case ifR16F: header.PFFourCC() = 111; break;
      case ifA16B16G16R16F: header.PFFourCC() = 113; break;
      case ifDXT1: header.PFFourCC() = FourCC('D', 'X', 'T', '1'); break;
      case ifDXT3: header.PFFourCC() = FourCC('D', 'X', 'T', '3'); break;
      case ifDXT5: header.PFFourCC() = FourCC('D', 'X', 'T', '5'); break;
      case ifATI1N: header.PFFourCC() = FourCC('A', 'T', 'I', '1'); break;
      case ifATI2N: header.PFFourCC() = FourCC('A', 'T', 'I', '2'); break;
      // Returns before anything is written.
      default: return false;
    }
  } else if (desc->HasGrayChannel) {
    header.PFBitCount() = static_cast<std::uint32_t>(desc->BytesPerPixel * 8);
    if (compatible.Format == ifA8Gray8) {
      header.PFFlags() = DDPFLuminance | DDPFAlphaPixels;
      header.PFRMask() = 0xFF;
      header.PFAMask() = 0xFF00;
    } else {
      header.PFFlags() = DDPFLuminance;
      header.PFRMask() = compatible.Format == ifGray16 ? 0xFFFF : 0xFF;
    }
  } else {
    header.PFBitCount() = static_cast<std::uint32_t>(desc->BytesPerPixel * 8);
    header.PFFlags() = DDPFRGB | (desc->HasAlphaChannel ? DDPFAlphaPixels : 0);
    // Overwritten just below for packed layouts, which carry their own alpha mask.
    if (desc->HasAlphaChannel) header.PFAMask() = 0xFF000000;
    if (desc->BytesPerPixel <= 2 && desc->PackedLayout) {
      header.PFRMask() = desc->PackedLayout->RMask;
      header.PFGMask() = desc->PackedLayout->GMask;
      header.PFBMask() = desc->PackedLayout->BMask;
      header.PFAMask() = desc->PackedLayout->AMask;
    } else {
      // With blue in the low byte, ChooseFormat does not ask for an exchange when this file is
      // loaded.
      header.PFRMask() = 0xFF0000;
      header.PFGMask() = 0xFF00;
      header.PFBMask() = 0xFF;
    }
  }

  std::uint8_t bytes[128];
  header.ToBytes(bytes);
  AIO.Write(bytes, 128);
  AIO.Write(compatible.Bits, compatible.Size);

  // The first image was already written with the header.
  for (std::int32_t i = 1; i < imageCount; ++i) {
    const TImageData& image = AImages[static_cast<std::size_t>(FFirstIdx + i)];
    std::int32_t levelWidth, levelHeight;
    LevelDimensions(i, width, height, levels, FSaveDepth, cube, volume, levelWidth, levelHeight);
    // Compare with what the format stores: block formats keep whole blocks.
    std::int32_t w = levelWidth, h = levelHeight;
    // Rounds the expected size up to what the format stores, so a block image is compared by its
    // whole blocks.
    desc->CheckDimensions(compatible.Format, w, h);
    // An image that already has the stored format and size is written unchanged.
    if (image.Format == compatible.Format && image.Width == w && image.Height == h) {
      AIO.Write(image.Bits, image.Size);
      continue;
    }
    detail::TScopedImage copy;
    DuplicateImage(image, copy.Image);
    if (copy.Image.Format != compatible.Format) ChangeImageFormat(copy.Image, compatible.Format);
    // Rescales to the level's own size, not the block-rounded one.
    if (copy.Image.Width != w || copy.Image.Height != h) RescaleImage(copy.Image, levelWidth, levelHeight, LinearFilter);
    AIO.Write(copy.Image.Bits, copy.Image.Size);
  }
  return true;
}

}  // namespace Norvale
