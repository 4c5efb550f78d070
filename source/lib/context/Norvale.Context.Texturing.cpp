/*
 * Holds the platform-independent half of the engine's textures. One table row per pixel format
 * drives names, base formats, data types, pixel sizes and the integer flag. The helper conversions
 * that need a graphics API are reached through replaceable class-reference slots, which start at
 * functions that raise. TNorvaleTexture copies its settings from textures or bitmaps and derives
 * its API format triple through those slots. TNorvaleTextureBitmap holds the format settings and
 * an optional extra pixel buffer, and lends that buffer's pointer to its texture. The buffer is
 * allocated when the outermost EndSetup runs.
 */
#include "Norvale.Context.Texturing.h"

#include <cmath>
#include <new>

#include "Norvale.Context.Types.OpenGL.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Strings.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TPixelFormatExHelper, "Norvale.Context.Texturing")
NV_IMPLEMENT_CLASS(TNorvaleTextureWrapHelper, "Norvale.Context.Texturing")
NV_IMPLEMENT_CLASS(TNorvaleTextureDataTypeHelper, "Norvale.Context.Texturing")
NV_IMPLEMENT_CLASS(TNorvaleTexture, "Norvale.Context.Texturing")
NV_IMPLEMENT_CLASS(TNorvaleTextureBitmap, "Norvale.Context.Texturing")

namespace {

using F = TPixelFormatEx;
using D = TNorvaleTextureDataType;

// Bytes is the per-pixel size read by PixelFormatBytes. Base is what GetCorrespondingFormat
// returns. IsInteger answers the enumeration overload of IsIntegerTexture.
struct TPixelFormatRow {
  const char* Name;
  TPixelFormatEx Base;
  TNorvaleTextureDataType DataType;
  Integer Bytes;
  bool IsInteger;
};

// Name, base format, data type, bytes, integer: one row per value, in value order.
constexpr TPixelFormatRow PixelFormatRows[PixelFormatExCount] = {
    {"None", F::None, D::dtUnsignedByte, 0, false},
    {"RGB", F::RGB, D::dtUnsignedByte, 3, false},
    {"RGBA", F::RGBA, D::dtUnsignedByte, 4, false},
    {"BGR", F::BGR, D::dtUnsignedByte, 3, false},
    {"BGRA", F::BGRA, D::dtUnsignedByte, 4, false},
    {"RGBA16", F::RGBA, D::dtUnsignedShort, 8, false},
    {"BGR_565", F::BGR, D::dtUnsignedByte, 2, false},
    {"BGRA4", F::BGRA, D::dtUnsignedByte, 2, false},
    {"BGR4", F::BGR, D::dtUnsignedByte, 2, false},
    {"BGR5_A1", F::BGRA, D::dtUnsignedByte, 2, false},
    {"BGR5", F::BGR, D::dtUnsignedByte, 2, false},
    {"BGR10_A2", F::BGRA, D::dtUnsignedInt, 4, false},
    {"RGB10_A2", F::RGBA, D::dtUnsignedInt, 4, false},
    {"L", F::L, D::dtUnsignedByte, 1, false},
    {"LA", F::LA, D::dtUnsignedByte, 2, false},
    {"LA4", F::LA4, D::dtUnsignedByte, 1, false},
    {"L16", F::L16, D::dtUnsignedShort, 2, false},
    {"Alpha", F::Alpha, D::dtUnsignedByte, 1, false},
    {"R16F", F::R, D::dtHalfFloat, 2, false},
    {"RG16F", F::RG, D::dtHalfFloat, 4, false},
    {"RGBA16F", F::RGBA, D::dtHalfFloat, 8, false},
    {"R32F", F::R, D::dtFloat, 4, false},
    {"RG32F", F::RG, D::dtFloat, 8, false},
    {"RGBA32F", F::RGBA, D::dtFloat, 16, false},
    {"R", F::R, D::dtUnsignedByte, 1, false},
    {"R8", F::R, D::dtUnsignedByte, 1, false},
    {"R8_SNORM", F::R, D::dtByte, 1, false},
    {"RedInteger", F::RedInteger, D::dtInt, 1, true},
    {"R8UI", F::RedInteger, D::dtUnsignedByte, 1, true},
    {"R8I", F::RedInteger, D::dtByte, 1, true},
    {"R16UI", F::RedInteger, D::dtUnsignedShort, 2, true},
    {"R16I", F::RedInteger, D::dtShort, 2, true},
    {"R32UI", F::RedInteger, D::dtUnsignedInt, 4, true},
    {"R32I", F::RedInteger, D::dtInt, 4, true},
    {"RG", F::RG, D::dtUnsignedByte, 2, false},
    {"RG8", F::RG, D::dtUnsignedByte, 2, false},
    {"RG8_SNORM", F::RG, D::dtByte, 2, false},
    {"RGInteger", F::RGInteger, D::dtInt, 2, true},
    {"RG8UI", F::RGInteger, D::dtUnsignedByte, 2, true},
    {"RG8I", F::RGInteger, D::dtByte, 2, true},
    {"RG16UI", F::RGInteger, D::dtUnsignedShort, 4, true},
    {"RG16I", F::RGInteger, D::dtShort, 4, true},
    {"RG32UI", F::RGInteger, D::dtUnsignedInt, 8, true},
    {"RG32I", F::RGInteger, D::dtInt, 8, true},
    {"RGB8", F::BGR, D::dtUnsignedByte, 3, false},
    {"SRGB8", F::RGB, D::dtUnsignedByte, 3, false},
    {"RGB565", F::RGB, D::dtUnsignedByte, 2, false},
    {"RGB8_SNORM", F::RGB, D::dtByte, 3, false},
    {"R11F_G11F_B10F", F::RGB, D::dtHalfFloat, 4, false},
    {"RGB9_E5", F::RGB, D::dtFloat, 4, false},
    {"RGB16F", F::RGB, D::dtHalfFloat, 6, false},
    {"RGB32F", F::RGB, D::dtFloat, 12, false},
    {"RGBInteger", F::RGBInteger, D::dtInt, 3, true},
    {"RGB8UI", F::RGBInteger, D::dtUnsignedByte, 3, true},
    {"RGB8I", F::RGBInteger, D::dtByte, 3, true},
    {"RGB16UI", F::RGBInteger, D::dtUnsignedShort, 6, true},
    {"RGB16I", F::RGBInteger, D::dtShort, 6, true},
    {"RGB32UI", F::RGBInteger, D::dtUnsignedInt, 12, true},
    {"RGB32I", F::RGBInteger, D::dtInt, 12, true},
    {"RGBA8", F::BGRA, D::dtUnsignedByte, 4, false},
    {"SRGB8_ALPHA8", F::RGBA, D::dtUnsignedByte, 4, false},
    {"RGBA8_SNORM", F::RGBA, D::dtByte, 4, false},
    {"RGB5_A1", F::RGBA, D::dtUnsignedByte, 2, false},
    {"RGBA4", F::RGBA, D::dtUnsignedByte, 2, false},
    {"RGBAInteger", F::RGBAInteger, D::dtInt, 4, true},
    {"RGBA8UI", F::RGBAInteger, D::dtUnsignedByte, 4, true},
    {"RGBA8I", F::RGBAInteger, D::dtByte, 4, true},
    {"RGB10_A2UI", F::RGBAInteger, D::dtUnsignedInt, 4, true},
    {"RGBA16UI", F::RGBAInteger, D::dtUnsignedShort, 8, true},
    {"RGBA16I", F::RGBAInteger, D::dtShort, 8, true},
    {"RGBA32I", F::RGBAInteger, D::dtInt, 16, true},
    {"RGBA32UI", F::RGBAInteger, D::dtUnsignedInt, 16, true},
    {"StencilIndex", F::StencilIndex, D::dtUnsignedByte, 4, false},
    {"Depth", F::Depth, D::dtUnsignedByte, 1, false},
    {"Depth16", F::Depth, D::dtUnsignedShort, 2, false},
    {"Depth24", F::Depth, D::dtUnsignedInt, 3, false},
    {"Depth32", F::Depth, D::dtFloat, 4, false},
    {"Depth24Stencil8", F::DepthStencil, D::dtUnsignedInt, 4, false},
    {"Depth32Stencil8", F::DepthStencil, D::dtFloat, 5, false},
    {"DepthStencil", F::DepthStencil, D::dtUnsignedInt, 1, false},
};

// The row of AFormat, nullptr outside the 80 values.
const TPixelFormatRow* RowOf(TPixelFormatEx AFormat) {
  // A value at or past PixelFormatExCount gives nullptr. Each caller maps that to its own
  // fallback: 0 bytes, None, dtUnsignedByte, "?" or false.
  const auto index = static_cast<std::size_t>(AFormat);
  return index < static_cast<std::size_t>(PixelFormatExCount) ? &PixelFormatRows[index] : nullptr;
}

// The base class references hold these four functions, so any conversion made before a platform
// stores its own reference raises through RaiseAbstractError.
NativeInt AbstractPixelFormatToValue(TPixelFormatEx) { RaiseAbstractError(); }
bool AbstractIsIntegerTexture(NativeInt) { RaiseAbstractError(); }
NativeInt AbstractWrapToValue(TNorvaleTextureWrap) { RaiseAbstractError(); }
NativeInt AbstractDataTypeToValue(TNorvaleTextureDataType) { RaiseAbstractError(); }

// True for six named formats plus the runs RGB8 to RGB32I and RGBA8 to RGBA32UI, compared by
// enumeration order, so reordering the enumeration changes the answer. For example, RGBA8 gives
// true and R8 gives false.
bool IsColourComponents(TPixelFormatEx AComp) {
  const auto v = static_cast<int>(AComp);
  switch (AComp) {
    case F::RGB:
    case F::RGBA:
    case F::RGBA16:
    case F::RGB10_A2:
    case F::RGBA16F:
    case F::RGBA32F: return true;
    default: return (v >= static_cast<int>(F::RGB8) && v <= static_cast<int>(F::RGB32I)) ||
                    (v >= static_cast<int>(F::RGBA8) && v <= static_cast<int>(F::RGBA32UI));
  }
}

// Sets the bitmap state for its lifetime and clears it afterwards, also on exceptions.
class TStateScope {
 public:
  // The state is a set, not a counter, so a nested scope for the same state clears it when the
  // inner scope ends.
  TStateScope(TNorvaleTextureBitmapStates& AStates, TNorvaleTextureBitmapState AState)
      : FStates(AStates), FState(AState) {
    FStates.Include(FState);
  }
  // Runs on normal exit and during unwinding alike. Copying is deleted so that only one object can
  // exclude the state.
  ~TStateScope() { FStates.Exclude(FState); }
  TStateScope(const TStateScope&) = delete;
  TStateScope& operator=(const TStateScope&) = delete;

 private:
  TNorvaleTextureBitmapStates& FStates;
  TNorvaleTextureBitmapState FState;
};

}  // namespace

// Bytes per pixel from the table, for example 16 for RGBA32F and 0 for None.
Integer PixelFormatBytes(TPixelFormatEx AFormat) {
  const TPixelFormatRow* row = RowOf(AFormat);
  return row ? row->Bytes : 0;
}

// Every enumerator returns; only a value outside the enumeration reaches the throw.
Integer DataTypeSize(TNorvaleTextureDataType AType) {
  switch (AType) {
    case D::dtByte:
    case D::dtUnsignedByte: return 1;
    case D::dtShort:
    case D::dtUnsignedShort:
    case D::dtHalfFloat:
    case D::dt2Bytes: return 2;
    case D::dt3Bytes: return 3;
    case D::dtInt:
    case D::dtUnsignedInt:
    case D::dtFloat:
    case D::dt4Bytes: return 4;
    case D::dtDouble: return 8;
  }
  throw rtl::Exception("failed to retrieve datatype size - unknown datatype");
}

// The match ignores case, so "Repeat" gives Repeated. Any other text, including an empty one,
// falls back to ClampToEdge.
TNorvaleTextureWrap TextureWrapFromString(const std::string& AText) {
  const std::string text = rtl::LowerCase(AText);
  if (text == "clamp") return TNorvaleTextureWrap::Clamp;
  if (text == "clamp_to_edge") return TNorvaleTextureWrap::ClampToEdge;
  if (text == "clamp_to_border") return TNorvaleTextureWrap::ClampToBorder;
  if (text == "repeat") return TNorvaleTextureWrap::Repeated;
  if (text == "mirrored_repeat") return TNorvaleTextureWrap::MirroredRepeat;
  return TNorvaleTextureWrap::ClampToEdge;
}

// --- Class references ----------------------------------------------------------------------

const TPixelFormatExHelper::TClassRef* TPixelFormatExHelper::ClassRef() {
  // The reference is a constexpr static, so the returned pointer stays valid for the whole
  // program.
  static constexpr TClassRef ref{&StaticClass, &AbstractPixelFormatToValue, &AbstractIsIntegerTexture};
  return &ref;
}

const TNorvaleTextureWrapHelper::TClassRef* TNorvaleTextureWrapHelper::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &AbstractWrapToValue};
  return &ref;
}

const TNorvaleTextureDataTypeHelper::TClassRef* TNorvaleTextureDataTypeHelper::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &AbstractDataTypeToValue};
  return &ref;
}

// The slot is a mutable function-local static that starts at the base reference. Writing a
// platform reference into it redirects every later ToValue and IsIntegerTexture call.
TPixelFormatExHelperClass& PixelFormatExHelperClass() {
  static TPixelFormatExHelperClass ref = TPixelFormatExHelper::ClassRef();
  return ref;
}

TNorvaleTextureWrapHelperClass& TextureWrapHelperClass() {
  static TNorvaleTextureWrapHelperClass ref = TNorvaleTextureWrapHelper::ClassRef();
  return ref;
}

TNorvaleTextureDataTypeHelperClass& TextureDataTypeHelperClass() {
  static TNorvaleTextureDataTypeHelperClass ref = TNorvaleTextureDataTypeHelper::ClassRef();
  return ref;
}

// Create builds objects of whatever class this slot holds, which is TNorvaleTexture until it is
// replaced.
rtl::TClass& NorvaleTextureClass() {
  static rtl::TClass ref = TNorvaleTexture::StaticClass();
  return ref;
}

rtl::TClass& NorvaleTextureBitmapClass() {
  static rtl::TClass ref = TNorvaleTextureBitmap::StaticClass();
  return ref;
}

// --- TPixelFormatExHelper ------------------------------------------------------------------

NativeInt TPixelFormatExHelper::ToValue(TPixelFormatEx AFormat) {
  // Dispatch goes through the slot, so the result depends on which helper class is registered at
  // the time of the call.
  return PixelFormatExHelperClass()->PlatformToValue(AFormat);
}

fmx::TPixelFormat TPixelFormatExHelper::ToPixelFormat(TPixelFormatEx AFormat) {
  // Values up to RGBA32F are taken to share their numbers with fmx::TPixelFormat, so the cast
  // keeps the meaning. For example, RGBA32F converts, while R8 throws with its name in the
  // message.
  if (static_cast<int>(AFormat) > static_cast<int>(F::RGBA32F))
    throw rtl::Exception(rtl::Format("failed to convert to TPixelFormat: %s is only valid in TPixelFormatEx",
                                     {ToString(AFormat)}));
  return static_cast<fmx::TPixelFormat>(AFormat);
}

// For example, RGBA8 gives BGRA and R16F gives R. Out-of-range values give None.
TPixelFormatEx TPixelFormatExHelper::GetCorrespondingFormat(TPixelFormatEx AComp) {
  const TPixelFormatRow* row = RowOf(AComp);
  return row ? row->Base : F::None;
}

// For example, R16F gives dtHalfFloat. Out-of-range values give dtUnsignedByte.
TNorvaleTextureDataType TPixelFormatExHelper::GetCorrespondingDataType(TPixelFormatEx AComp) {
  const TPixelFormatRow* row = RowOf(AComp);
  return row ? row->DataType : D::dtUnsignedByte;
}

// Only a BGR or BGRA request is changed. For colour components the base format replaces it:
// RGBA32F with BGRA gives RGBA, and RGBA8 with BGR gives BGRA. For other components a mismatch is
// only logged, so L with BGR stays BGR.
TPixelFormatEx TPixelFormatExHelper::CompatibleFormat(TPixelFormatEx AComp, TPixelFormatEx AFormat) {
  if (AFormat != F::BGRA && AFormat != F::BGR) return AFormat;
  const TPixelFormatEx expected = GetCorrespondingFormat(AComp);
  if (IsColourComponents(AComp)) return expected;
  if (expected != AFormat)
    rtl::Log.d(rtl::Format("TPixelFormatExHelper.CompatibleFormat failed, but ignored:\r\n%s (given) <> %s "
                           "(expected) (expected basis formats is different)",
                           {ToString(AFormat), ToString(expected)}));
  return AFormat;
}

std::string TPixelFormatExHelper::ToString(TPixelFormatEx AFormat) {
  const TPixelFormatRow* row = RowOf(AFormat);
  return row ? row->Name : "?";
}

bool TPixelFormatExHelper::IsIntegerTexture(TPixelFormatEx AFormat) {
  const TPixelFormatRow* row = RowOf(AFormat);
  return row && row->IsInteger;
}

// AFormat here is a platform value, not an enumeration value, so the registered helper answers it.
bool TPixelFormatExHelper::IsIntegerTexture(NativeInt AFormat) {
  return PixelFormatExHelperClass()->PlatformIsIntegerTexture(AFormat);
}

NativeInt TNorvaleTextureWrapHelper::ToValue(TNorvaleTextureWrap AType) {
  return TextureWrapHelperClass()->PlatformToValue(AType);
}

NativeInt TNorvaleTextureDataTypeHelper::ToValue(TNorvaleTextureDataType AType) {
  return TextureDataTypeHelperClass()->PlatformToValue(AType);
}

// The names must stay in enumeration order; an index past the list gives "?".
std::string TNorvaleTextureDataTypeHelper::ToString(TNorvaleTextureDataType AType) {
  static const char* const names[] = {"Byte", "UnsignedByte", "Short", "UnsignedShort", "Int", "UnsignedInt",
                                      "Float", "HalfFloat", "2Bytes", "3Bytes", "4Bytes", "Double"};
  const auto index = static_cast<std::size_t>(AType);
  return index < std::size(names) ? names[index] : "?";
}

// --- TNorvaleTexture -----------------------------------------------------------------------

TNorvaleTexture* TNorvaleTexture::Create() {
  // TOwned frees the object if the As check raises; release hands ownership to the caller only on
  // success.
  rtl::TOwned<rtl::TObject> obj(NorvaleTextureClass()->NewObject());
  rtl::As<TNorvaleTexture>(obj.get());  // a class outside the hierarchy raises (and is freed)
  return static_cast<TNorvaleTexture*>(obj.release());
}

// Assigning to itself is a no-op. Style and filters go through their setters so that dependent
// state follows. Only a texture source carries FTextureUnit; a bitmap source hands over its buffer
// pointer through SetBuffer. The inherited Assign runs for every source.
void TNorvaleTexture::Assign(const rtl::TObject* ASource) {
  if (ASource == this) return;
  if (const auto* texture = dynamic_cast<const TNorvaleTexture*>(ASource)) {
    FKind = texture->FKind;
    FTextureUnit = texture->FTextureUnit;
    FComponents = texture->FComponents;
    FFormat = texture->FFormat;
    FWrapS = texture->FWrapS;
    FWrapT = texture->FWrapT;
    FWrapR = texture->FWrapR;
    FDataType = texture->FDataType;
    FBorderColor = texture->FBorderColor;
    FDepth = texture->FDepth;
    FAttachedCubeMapFace = texture->FAttachedCubeMapFace;
    FMipMapLevels = texture->FMipMapLevels;
    FStyleEx = texture->FStyleEx;
    SetStyle(texture->FStyleEx);
    SetMinFilter(texture->MinFilter());
    SetMagFilter(texture->MagFilter());
    FBuffer = texture->FBuffer;
    FBufferSize = texture->FBufferSize;
  } else if (const auto* bitmap = dynamic_cast<const TNorvaleTextureBitmap*>(ASource)) {
    FKind = bitmap->Kind();
    FComponents = bitmap->Components();
    FFormat = bitmap->Format();
    FWrapS = bitmap->WrapS();
    FWrapT = bitmap->WrapT();
    FWrapR = bitmap->WrapR();
    FDataType = bitmap->DataType();
    FBorderColor = bitmap->BorderColor();
    FDepth = bitmap->Depth();
    FAttachedCubeMapFace = bitmap->AttachedCubeMapFace();
    FMipMapLevels = bitmap->MipMapLevels();
    FStyleEx = bitmap->Style();
    SetStyle(bitmap->Style());
    SetMinFilter(bitmap->MinFilter());
    SetMagFilter(bitmap->MagFilter());
    SetBuffer(bitmap->Buffer(), bitmap->BufferSize());
  }
  inherited::Assign(ASource);
}

// Internal format comes from FComponents. The transfer format is FFormat after CompatibleFormat,
// and the type comes from FDataType. All three go through the platform helper slots.
void TNorvaleTexture::GetFormatAndType(Cardinal& AComps, Cardinal& AFormat, Cardinal& ADataType) const {
  AComps = static_cast<Cardinal>(TPixelFormatExHelper::ToValue(FComponents));
  AFormat = static_cast<Cardinal>(TPixelFormatExHelper::ToValue(TPixelFormatExHelper::CompatibleFormat(FComponents, FFormat)));
  ADataType = static_cast<Cardinal>(TNorvaleTextureDataTypeHelper::ToValue(FDataType));
}

void TNorvaleTexture::GetBindingAndKind(Cardinal&, Cardinal&) const { RaiseAbstractError(); }
void TNorvaleTexture::Clear() { RaiseAbstractError(); }
void TNorvaleTexture::GenerateMipMap() { RaiseAbstractError(); }
bool TNorvaleTexture::RequestTextureData(std::vector<Byte>&, Int64&, Integer) { RaiseAbstractError(); }

// --- TNorvaleTextureBitmap -----------------------------------------------------------------

TNorvaleTextureBitmap::TNorvaleTextureBitmap() = default;

// bsDestroying is set first, so later steps can tell teardown apart. FreeBuffer syncs the texture
// to nullptr and 0 before the buffer's owner disappears.
TNorvaleTextureBitmap::~TNorvaleTextureBitmap() {
  FBitmapStates.Include(TNorvaleTextureBitmapState::bsDestroying);
  FCompressedData.reset();
  FreeBuffer();
  // The texture goes here, while this class's part still exists.
  try {
    // A destructor must not throw, so any error from releasing resources is dropped.
    DestroyResources();
  } catch (...) {
  }
}

// Same ownership pattern as TNorvaleTexture::Create. A class in the slot that is not a
// TNorvaleTextureBitmap raises and is freed.
TNorvaleTextureBitmap* TNorvaleTextureBitmap::Create() {
  rtl::TOwned<rtl::TObject> obj(NorvaleTextureBitmapClass()->NewObject());
  rtl::As<TNorvaleTextureBitmap>(obj.get());
  return static_cast<TNorvaleTextureBitmap*>(obj.release());
}

// If SetSize throws, TOwned frees the half-built bitmap.
TNorvaleTextureBitmap* TNorvaleTextureBitmap::Create(Integer AWidth, Integer AHeight) {
  rtl::TOwned<TNorvaleTextureBitmap> bitmap(Create());
  bitmap->SetSize(AWidth, AHeight);
  return bitmap.release();
}

// A null source throws, and assigning to itself is a no-op. bsUpdating stays set until the method
// leaves, even on an exception. With FProtectFormatSettings set, components, format and data type
// keep their current values. A plain texture contributes only its style.
void TNorvaleTextureBitmap::Assign(const rtl::TObject* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TNorvaleTextureBitmap.Assign: source is nil");
  if (ASource == this) return;
  TStateScope updating(FBitmapStates, TNorvaleTextureBitmapState::bsUpdating);
  if (const auto* bitmap = dynamic_cast<const TNorvaleTextureBitmap*>(ASource)) {
    FKind = bitmap->FKind;
    if (!FProtectFormatSettings) {
      FComponents = bitmap->FComponents;
      FFormat = bitmap->FFormat;
      FDataType = bitmap->FDataType;
    }
    FMinFilter = bitmap->FMinFilter;
    FMagFilter = bitmap->FMagFilter;
    FWrapS = bitmap->FWrapS;
    FWrapT = bitmap->FWrapT;
    FWrapR = bitmap->FWrapR;
    FBorderColor = bitmap->FBorderColor;
    FDepth = bitmap->FDepth;
    FAttachedCubeMapFace = bitmap->FAttachedCubeMapFace;
    FStyle = bitmap->FStyle;
    FMipMapLevels = bitmap->FMipMapLevels;
  } else if (const auto* texture = dynamic_cast<const TNorvaleTexture*>(ASource)) {
    FKind = texture->Kind();
    if (!FProtectFormatSettings) {
      FComponents = texture->Components();
      FFormat = texture->Format();
      FDataType = texture->DataType();
    }
    FMinFilter = texture->MinFilter();
    FMagFilter = texture->MagFilter();
    FWrapS = texture->WrapS();
    FWrapT = texture->WrapT();
    FWrapR = texture->WrapR();
    FBorderColor = texture->BorderColor();
    FDepth = texture->Depth();
    FAttachedCubeMapFace = texture->AttachedCubeMapFace();
    FStyle = texture->Style();
    FMipMapLevels = texture->MipMapLevels();
  } else if (const auto* plain = dynamic_cast<const fmx::TTexture*>(ASource)) {
    FStyle = plain->Style();
  }
  // Pixels come only from bitmaps (the framework bitmap copies size and pixels).
  if (const auto* source = dynamic_cast<const fmx::TBitmap*>(ASource)) fmx::TBitmap::Assign(source);
}

// Calls nest: Begin, Begin, End, End allocates the buffer once, at the second End.
void TNorvaleTextureBitmap::BeginSetup() {
  ++FSettingUp;
  FBitmapStates.Include(TNorvaleTextureBitmapState::bsUpdating);
}

// bsUpdating is cleared at every EndSetup, even a nested one. An EndSetup with the counter at 0
// does nothing else.
void TNorvaleTextureBitmap::EndSetup() {
  FBitmapStates.Exclude(TNorvaleTextureBitmapState::bsUpdating);
  if (FSettingUp <= 0) return;
  if (--FSettingUp == 0) AllocateBuffer();
}

// The old handle is freed before the new one is made. Here, making one only records the format.
void TNorvaleTextureBitmap::SetPixelFormat(TPixelFormatEx AValue) {
  FreeImageHandle();
  CreateImageHandle(AValue);
}

void TNorvaleTextureBitmap::CreateImageHandle(TPixelFormatEx AValue) { FImagePixelFormat = AValue; }

// Depth is written under the lock; SetSize runs after the lock is released.
void TNorvaleTextureBitmap::Set3DSize(Integer AWidth, Integer AHeight, Integer ADepth) {
  {
    rtl::TMonitorLock lock(this);
    FDepth = ADepth;
  }
  SetSize(AWidth, AHeight);
}

// Engine textures report their own triple. Any other texture is treated as RGBA8 components with
// BGRA unsigned-byte transfer.
void TNorvaleTextureBitmap::GetFormatAndType(const fmx::TTexture* ATexture, Cardinal& AComps, Cardinal& AFormat,
                                             Cardinal& ADataType) {
  if (const auto* texture = dynamic_cast<const TNorvaleTexture*>(ATexture)) {
    texture->GetFormatAndType(AComps, AFormat, ADataType);
    return;
  }
  AComps = static_cast<Cardinal>(TPixelFormatExHelper::ToValue(F::RGBA8));
  AFormat = static_cast<Cardinal>(TPixelFormatExHelper::ToValue(F::BGRA));
  ADataType = static_cast<Cardinal>(TNorvaleTextureDataTypeHelper::ToValue(D::dtUnsignedByte));
}

// Only cube maps take a face. An engine bitmap with its own buffer passes its texture and no pixel
// pointer. Other sources are mapped for reading, and TUnmap unmaps on every exit, including
// exceptions. A failed Map leaves the face unchanged.
void TNorvaleTextureBitmap::UpdateCubeMapFace(TNorvaleCubeMapFace ASide, fmx::TBitmap* ATexture) {
  if (FKind != TNorvaleTextureKind::CubeMap) return;
  auto* source = dynamic_cast<fmx::TTextureBitmap*>(ATexture);
  if (!source) return;
  if (auto* engine = dynamic_cast<TNorvaleTextureBitmap*>(source); engine && engine->Buffer()) {
    UpdateCubeMapFace(ASide, engine->NorvaleTexture(), nullptr, 0);
    return;
  }
  fmx::TBitmapData data;
  if (!source->Map(fmx::TMapAccess::Read, data)) return;
  struct TUnmap {
    fmx::TBitmap* Bitmap;
    fmx::TBitmapData& Data;
    ~TUnmap() { Bitmap->Unmap(Data); }
  } unmap{source, data};
  UpdateCubeMapFace(ASide, source->Texture(), data.Data, data.Pitch);
}

void TNorvaleTextureBitmap::UpdateCubeMapFace(TNorvaleCubeMapFace, fmx::TTexture*, const void*, Integer) {
  RaiseAbstractError();
}
void TNorvaleTextureBitmap::UpdateBuffer(const void*, Int64) { RaiseAbstractError(); }
void TNorvaleTextureBitmap::Update3DSlice(Integer, const void*, Int64) { RaiseAbstractError(); }

// Gives nullptr both when there is no texture and when the texture's Handle is 0.
fmx::TTexture* TNorvaleTextureBitmap::TextureReference() const {
  fmx::TTexture* texture = CurrentTexture();
  return !texture || texture->Handle() != 0 ? texture : nullptr;
}

// The field is set under the bitmap's monitor, like the other setters.
void TNorvaleTextureBitmap::SetTextureReference(fmx::TTexture* ATexture) {
  rtl::TMonitorLock lock(this);
  SetTextureField(ATexture, false);
}

void TNorvaleTextureBitmap::UnsetTextureReference() {
  rtl::TMonitorLock lock(this);
  SetTextureField(nullptr, false);
}

// The texture is cleared only while it still points at this bitmap's buffer, so a buffer it got
// elsewhere is left alone.
void TNorvaleTextureBitmap::DestroyResources() {
  // A borrowed buffer pointer must not outlive this bitmap inside a texture kept elsewhere.
  if (auto* texture = dynamic_cast<TNorvaleTexture*>(CurrentTexture()); texture && texture->Buffer() == Buffer())
    texture->SetBuffer(nullptr, 0);
  inherited::DestroyResources();
}

// Both only take and release the monitor; no data changes.
void TNorvaleTextureBitmap::Recompress() { rtl::TMonitorLock lock(this); }
void TNorvaleTextureBitmap::Decompress() { rtl::TMonitorLock lock(this); }

// True when DrainGLErrors returns a nonzero value.
bool TNorvaleTextureBitmap::HasGraphicsErrors() { return DrainGLErrors() != 0; }

// As raises when Texture is not a TNorvaleTexture.
TNorvaleTexture* TNorvaleTextureBitmap::NorvaleTexture() { return rtl::As<TNorvaleTexture>(Texture()); }

// Only base formats are accepted; sized ones such as RGBA8 throw and belong in SetComponents. An
// accepted value also becomes the image pixel format.
void TNorvaleTextureBitmap::SetFormat(TPixelFormatEx AValue) {
  switch (AValue) {
    case F::RGB:
    case F::RGBA:
    case F::BGR:
    case F::BGRA:
    case F::L:
    case F::LA:
    case F::Alpha:
    case F::R:
    case F::RedInteger:
    case F::RG:
    case F::RGInteger:
    case F::RGBInteger:
    case F::RGBAInteger:
    case F::StencilIndex:
    case F::Depth:
    case F::DepthStencil: break;
    default: throw rtl::Exception("invalid texture format");
  }
  FFormat = AValue;
  SetPixelFormat(AValue);
}

void TNorvaleTextureBitmap::SetComponents(TPixelFormatEx AValue) {
  rtl::TMonitorLock lock(this);
  FComponents = AValue;
}

void TNorvaleTextureBitmap::SetDataType(TNorvaleTextureDataType AValue) {
  rtl::TMonitorLock lock(this);
  FDataType = AValue;
}

// The face is stored under the lock, so the stored value and the pushed value match.
void TNorvaleTextureBitmap::SetAttachedCubeMapFace(TNorvaleCubeMapFace AValue) {
  rtl::TMonitorLock lock(this);
  FAttachedCubeMapFace = AValue;
  // A texture made later takes the face from the bitmap when it is assigned.
  if (auto* texture = dynamic_cast<TNorvaleTexture*>(CurrentTexture())) texture->SetAttachedCubeMapFace(AValue);
}

// Assign(this) takes the bitmap branch of TNorvaleTexture::Assign, so the new texture also
// receives the buffer pointer.
fmx::TTexture* TNorvaleTextureBitmap::CreateTexture() {
  rtl::TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  texture->Assign(this);
  return texture.release();
}

// The size is width times format bytes times height times element size. For example, 64x64 RGBA
// with dtFloat gives 64*4*64*4 = 65536, which is not 16384, so a buffer is made. BGRA with
// unsigned bytes gives 4 bytes per pixel and is freed. A zero width gives 0 on both sides, so it
// is freed too. DataTypeSize runs before the kind check, so an unknown type throws even for 3D
// textures and 2D arrays.
void TNorvaleTextureBitmap::AllocateBuffer() {
  const Int64 elementSize = DataTypeSize(FDataType);
  if (FKind == TNorvaleTextureKind::Texture3D || FKind == TNorvaleTextureKind::Array2D) {
    FreeBuffer();
    return;
  }
  const Int64 width = Width();
  const Int64 height = Height();
  const Int64 size = width * PixelFormatBytes(FFormat) * height * elementSize;
  // The bitmap's own 32-bit pixels hold data of this size; a buffer left from an earlier
  // format would be uploaded in their place, so it goes.
  if (size == width * 4 * height) {
    FreeBuffer();
    return;
  }
  // A buffer of the same size is kept as it is, contents included.
  if (size == FBufferSize && FBuffer) return;
  FreeBuffer();
  try {
    FBuffer.reset(new Byte[static_cast<std::size_t>(size)]);
  } catch (const std::bad_alloc&) {
    // Allocation failure becomes EOutOfMemory, and FBufferSize keeps the 0 left by FreeBuffer.
    throw rtl::EOutOfMemory(rtl::Format("TNorvaleTextureBitmap: cannot allocate a buffer of %d bytes", {size}));
  }
  FBufferSize = size;
  SyncTextureBuffer();
}

// An already empty buffer skips the sync, so repeated calls do not touch the texture.
void TNorvaleTextureBitmap::FreeBuffer() {
  if (!FBuffer && FBufferSize == 0) return;
  FBuffer.reset();
  FBufferSize = 0;
  SyncTextureBuffer();
}

// Nothing happens without a texture or when the current texture is not a TNorvaleTexture;
// otherwise the texture gets this bitmap's pointer and size.
void TNorvaleTextureBitmap::SyncTextureBuffer() {
  if (auto* texture = dynamic_cast<TNorvaleTexture*>(CurrentTexture())) texture->SetBuffer(FBuffer.get(), FBufferSize);
}

}  // namespace Norvale
