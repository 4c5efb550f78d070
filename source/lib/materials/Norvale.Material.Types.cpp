/*
 * Implements the material's texture pool, whose entries refer to existing textures, and its bitmap
 * pool, whose entries each own a texture bitmap and keep a copy of its kind, format, wrap, filter
 * and border settings in FSettings and FBorderColor. Bitmap entry setters write the copy, push the
 * value to the bitmap inside a BeginSetup/EndSetup batch, then pass the entry to the pool's
 * OnUpdate handler. Bitmap entries also write their settings into texture definitions and can copy
 * themselves into texture entries, handing over the bitmap's texture. Entry names are checked to
 * be identifiers not taken by the ShaderData block.
 */
#include "Norvale.Material.Types.h"

#include <algorithm>
#include <exception>
#include <set>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

// One setup batch of a texture bitmap; the end runs also when a setter raises (and then
// does not replace that exception with one of its own).
class TSetupScope {
 public:
  // Records how many exceptions are in flight at construction, so the destructor can tell whether
  // stack unwinding is running it. A null bitmap makes the whole scope do nothing.
  explicit TSetupScope(TNorvaleTextureBitmap* ABitmap)
      : FBitmap(ABitmap), FUncaught(std::uncaught_exceptions()) {
    if (FBitmap) FBitmap->BeginSetup();
  }
  // noexcept(false) lets an EndSetup failure escape in normal flow. While another exception is
  // unwinding (the count differs from the stored one), the failure is swallowed, since throwing
  // then would call std::terminate.
  ~TSetupScope() noexcept(false) {
    if (!FBitmap) return;
    try {
      FBitmap->EndSetup();
    } catch (...) {
      if (std::uncaught_exceptions() == FUncaught) throw;
    }
  }
  // Not copyable, so each BeginSetup is paired with exactly one EndSetup.
  TSetupScope(const TSetupScope&) = delete;
  TSetupScope& operator=(const TSetupScope&) = delete;

 private:
  TNorvaleTextureBitmap* FBitmap;
  int FUncaught;
};

template <class T>
T* CastDefinition(TCustomDef* ADef) {
  // A nil definition is no definition of the class either.
  if (!ADef) throw rtl::EInvalidCast("Invalid class typecast");
  return rtl::As<T>(ADef);
}

}  // namespace

// --- TNorvaleTexturePoolEntry ---------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleTexturePoolEntry, "Norvale.Material.Types")
NV_PUBLISHED(TNorvaleTexturePoolEntry) {
  using E = TNorvaleTexturePoolEntry;
  // Only these five are published; the name, pixel settings and border colour are not listed here,
  // though AssignTo copies them.
  return {
      Prop("Tiling", &E::Tiling, &E::SetTiling),
      Prop("Texture", &E::Texture, &E::SetTexture),
      Prop("IsDynamic", &E::IsDynamic, &E::SetIsDynamic).Default(false),
      Prop("IgnoreInArray", &E::IgnoreInArray, &E::SetIgnoreInArray).Default(false),
      Prop("ShaderKind", &E::ShaderKind, &E::SetShaderKind).Default(fmx::TContextShaderKind::PixelShader),
  };
}

TNorvaleTexturePoolEntry::TNorvaleTexturePoolEntry(rtl::TCollection* ACollection) : TCollectionItem(ACollection) {}

// Keeps its own FName alongside the collection item's display name; AssignTo copies FName, not the
// inherited name.
void TNorvaleTexturePoolEntry::SetDisplayName(const std::string& AValue) {
  FName = AValue;
  inherited::SetDisplayName(AValue);
}

// The border colour is held as floating-point TAlphaColorF and converted to and from the packed
// TAlphaColor on each call.
fmx::TAlphaColor TNorvaleTexturePoolEntry::BorderColor() const { return FBorderColor.ToAlphaColor(); }

void TNorvaleTexturePoolEntry::SetBorderColor(fmx::TAlphaColor AValue) { FBorderColor = fmx::TAlphaColorF::Create(AValue); }

// Sets the four pixel fields without notifying anyone and without touching the texture.
void TNorvaleTexturePoolEntry::SetPixelFormat(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat,
                                              TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType) {
  FSettings.TextureKind = ATextureKind;
  FSettings.InternalFormat = AInternalFormat;
  FSettings.Format = AFormat;
  FSettings.DataType = ADataType;
}

// Copies name, tiling, texture, settings and border colour to another texture entry; any other
// destination goes to the inherited AssignTo.
void TNorvaleTexturePoolEntry::AssignTo(rtl::TPersistent* ADest) {
  if (auto* dest = dynamic_cast<TNorvaleTexturePoolEntry*>(ADest)) {
    dest->FName = FName;
    dest->FTiling = FTiling;
    dest->FTexture = FTexture;
    dest->FSettings = FSettings;
    dest->FBorderColor = FBorderColor;
    return;
  }
  inherited::AssignTo(ADest);
}

// --- TNorvaleTexturePool --------------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleTexturePool, "Norvale.Material.Types")

TNorvaleTexturePool::TNorvaleTexturePool(rtl::TPersistent* AOwner)
    : TOwnedCollection(AOwner, TNorvaleTexturePoolEntry::StaticClass()) {}

// Linear search by texture identity that returns the first match or -1. A null ATexture matches
// the first entry that has no texture.
int TNorvaleTexturePool::IndexOfTexture(const fmx::TTexture* ATexture) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Texture() == ATexture) return i;
  return -1;
}

// --- TNorvaleBitmapPoolEntry ----------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleBitmapPoolEntry, "Norvale.Material.Types")
NV_PUBLISHED(TNorvaleBitmapPoolEntry) {
  using E = TNorvaleBitmapPoolEntry;
  using fmx::TTextureFilter;
  // Name goes through SetDisplayName, so names read from a stream are validated and checked for
  // duplicates too. The Format, InternalFormat and DataType defaults match what the constructor
  // puts in FSettings.
  return {
      Prop("Name", &E::DisplayName, &E::SetDisplayName),
      Prop("TilingX", &E::TilingX, &E::SetTilingX),
      Prop("TilingY", &E::TilingY, &E::SetTilingY),
      Prop("IsDynamic", &E::IsDynamic, &E::SetIsDynamic).Default(false),
      Prop("IgnoreInArray", &E::IgnoreInArray, &E::SetIgnoreInArray).Default(false),
      Prop("ShaderKind", &E::ShaderKind, &E::SetShaderKind).Default(fmx::TContextShaderKind::PixelShader),
      Prop("TextureKind", &E::TextureKind, &E::SetTextureKind).Default(TNorvaleTextureKind::Texture2D),
      Prop("Format", &E::Format, &E::SetFormat).Default(TPixelFormatEx::BGRA),
      Prop("InternalFormat", &E::InternalFormat, &E::SetInternalFormat).Default(TPixelFormatEx::RGBA8),
      Prop("DataType", &E::DataType, &E::SetDataType).Default(TNorvaleTextureDataType::dtUnsignedByte),
      Prop("WrapS", &E::WrapS, &E::SetWrapS).Default(TNorvaleTextureWrap::Clamp),
      Prop("WrapT", &E::WrapT, &E::SetWrapT).Default(TNorvaleTextureWrap::Clamp),
      Prop("WrapR", &E::WrapR, &E::SetWrapR).Default(TNorvaleTextureWrap::Clamp),
      Prop("MinFilter", &E::MinFilter, &E::SetMinFilter).Default(TTextureFilter::Linear),
      Prop("MagFilter", &E::MagFilter, &E::SetMagFilter).Default(TTextureFilter::Linear),
      Prop("BorderColor", &E::BorderColor, &E::SetBorderColor).Default(fmx::TAlphaColor(0)),
      Prop("ProtectFormatSettings", &E::ProtectFormatSettings, &E::SetProtectFormatSettings).Default(false),
      Prop("Bitmap", &E::Bitmap, &E::SetBitmap),
  };
}

// Creates the entry's own bitmap here. The pixel fields start as RGBA8 internal, BGRA and unsigned
// bytes, and they reach the bitmap only in AfterConstruction.
TNorvaleBitmapPoolEntry::TNorvaleBitmapPoolEntry(rtl::TCollection* ACollection)
    : TCollectionItem(ACollection), FBitmap(TNorvaleTextureBitmap::Create()) {
  FSettings.InternalFormat = TPixelFormatEx::RGBA8;
  FSettings.Format = TPixelFormatEx::BGRA;
  FSettings.DataType = TNorvaleTextureDataType::dtUnsignedByte;
}

TNorvaleBitmapPoolEntry::~TNorvaleBitmapPoolEntry() = default;

// After construction completes, applies kind and formats to the bitmap (leaving its protect flag
// alone), then tells the pool's OnUpdate handler about the new entry.
void TNorvaleBitmapPoolEntry::AfterConstruction() {
  inherited::AfterConstruction();
  ReconfigureBitmap(false);
  auto* pool = dynamic_cast<TNorvaleBitmapPool*>(Collection());
  if (pool && pool->OnUpdate) pool->OnUpdate(this);
}

// Raises when AName holds any character outside ASCII letters, digits and underscore, or equals a
// ShaderData member or PoolTexture; the message starts with APrefix. An empty name passes both
// tests, since all_of is true on an empty range. Example: "Base_1" passes, "my map" fails on the
// space, "Lights" is reserved.
void CheckBitmapEntryName(const std::string& AName, const std::string& APrefix) {
  // The members of the "ShaderData" uniform block: it has no instance name, so each is a
  // global "_<member>" of both shaders.
  static const std::set<std::string, std::less<>> Reserved = {
      "ModelViewProjectionMatrix", "ViewMatrix", "ProjectionMatrix", "TimeInfo", "EyePos", "ViewDir",
      "ShadingModel", "Material", "Lights", "LightsCount", "Options", "ShadingIntensity", "Brightness", "FogMode",
      "FogDensity", "FogStart", "FogEnd", "FogColor", "FrustumMin", "FrustumMax", "SceneMin", "SceneMax",
      "BoundaryMin", "BoundaryMax", "ViewSize", "ClippingPlane", "PassData", "PoolTexture"};
  // Only the ASCII ranges count, so any byte of a multibyte UTF-8 character fails.
  const auto identifierChar = [](char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_';
  };
  if (!std::all_of(AName.begin(), AName.end(), identifierChar))
    throw rtl::Exception(APrefix + "bitmap pool entry name \"" + AName +
                         "\" is not a shader identifier (letters, digits and underscores only)");
  // The match is case-sensitive: "lights" is accepted.
  if (Reserved.contains(AName))
    throw rtl::Exception(APrefix + "bitmap pool entry name \"" + AName + "\" is reserved by the material's shaders");
}

// Validates first. A non-empty name that any other entry of the same pool already holds is
// rejected, so several entries may stay unnamed, and setting an entry's own current name again
// passes. Only after both checks are FName and the inherited name changed and OnUpdate called.
void TNorvaleBitmapPoolEntry::SetDisplayName(const std::string& AValue) {
  CheckBitmapEntryName(AValue);
  if (!AValue.empty())
    if (auto* pool = dynamic_cast<TNorvaleBitmapPool*>(Collection()))
      for (int i = 0; i < pool->Count(); ++i)
        if (pool->Items(i) != this && pool->Items(i)->DisplayName() == AValue)
          throw rtl::Exception("bitmap pool entry name \"" + AValue + "\" is already in the pool");
  FName = AValue;
  inherited::SetDisplayName(AValue);
  auto* pool = dynamic_cast<TNorvaleBitmapPool*>(Collection());
  if (pool && pool->OnUpdate) pool->OnUpdate(this);
}

// Tiling is not pushed to the bitmap; the setter only stores it and notifies.
void TNorvaleBitmapPoolEntry::SetTiling(const fmx::TPointF& AValue) {
  FTiling = AValue;
  Changed();
}

// Assigns the given bitmap's content into the owned bitmap instead of keeping the pointer. Null
// empties the owned bitmap by sizing it 0 by 0.
void TNorvaleBitmapPoolEntry::SetBitmap(TNorvaleTextureBitmap* AValue) {
  if (AValue)
    FBitmap->Assign(AValue);
  else
    FBitmap->SetSize(0, 0);
  Changed();
}

// Index 0 is X; any other index is Y.
rtl::Single TNorvaleBitmapPoolEntry::GetTiling(int AIndex) const { return AIndex == 0 ? FTiling.X : FTiling.Y; }

void TNorvaleBitmapPoolEntry::SetTiling(int AIndex, rtl::Single AValue) {
  (AIndex == 0 ? FTiling.X : FTiling.Y) = AValue;
  Changed();
}

// Kind and pixel-format setters reapply all of kind, internal format, format and data type to the
// bitmap and leave its protect flag unchanged.
void TNorvaleBitmapPoolEntry::SetTextureKind(TNorvaleTextureKind AValue) {
  FSettings.TextureKind = AValue;
  ReconfigureBitmap(false);
  Changed();
}

void TNorvaleBitmapPoolEntry::SetFormat(TPixelFormatEx AValue) {
  FSettings.Format = AValue;
  ReconfigureBitmap(false);
  Changed();
}

void TNorvaleBitmapPoolEntry::SetInternalFormat(TPixelFormatEx AValue) {
  FSettings.InternalFormat = AValue;
  // Replaces the format with one CompatibleFormat finds for the new internal format, before both
  // go to the bitmap.
  FSettings.Format = TPixelFormatExHelper::CompatibleFormat(AValue, FSettings.Format);
  ReconfigureBitmap(false);
  Changed();
}

void TNorvaleBitmapPoolEntry::SetDataType(TNorvaleTextureDataType AValue) {
  FSettings.DataType = AValue;
  ReconfigureBitmap(false);
  Changed();
}

// Wrap, filter and border setters push only their own value to the bitmap. The inner block ends
// the setup batch before the pool is notified.
void TNorvaleBitmapPoolEntry::SetWrapS(TNorvaleTextureWrap AValue) {
  FSettings.Wrapping[0] = AValue;
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetWrapS(AValue);
  }
  Changed();
}

void TNorvaleBitmapPoolEntry::SetWrapT(TNorvaleTextureWrap AValue) {
  FSettings.Wrapping[1] = AValue;
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetWrapT(AValue);
  }
  Changed();
}

// Unlike SetTextureWrapping, this writes R to the bitmap whatever the texture kind.
void TNorvaleBitmapPoolEntry::SetWrapR(TNorvaleTextureWrap AValue) {
  FSettings.Wrapping[2] = AValue;
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetWrapR(AValue);
  }
  Changed();
}

void TNorvaleBitmapPoolEntry::SetMinFilter(fmx::TTextureFilter AValue) {
  FSettings.MinMagFilter[0] = AValue;
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetMinFilter(AValue);
  }
  Changed();
}

void TNorvaleBitmapPoolEntry::SetMagFilter(fmx::TTextureFilter AValue) {
  FSettings.MinMagFilter[1] = AValue;
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetMagFilter(AValue);
  }
  Changed();
}

fmx::TAlphaColor TNorvaleBitmapPoolEntry::BorderColor() const { return FBorderColor.ToAlphaColor(); }

void TNorvaleBitmapPoolEntry::SetBorderColor(fmx::TAlphaColor AValue) {
  FBorderColor = fmx::TAlphaColorF::Create(AValue);
  {
    TSetupScope setup(FBitmap.get());
    FBitmap->SetBorderColor(FBorderColor);
  }
  Changed();
}

// Calls the pool's OnUpdate handler with this entry. It does nothing if the entry is not in a
// TNorvaleBitmapPool or no handler is set.
void TNorvaleBitmapPoolEntry::Changed() {
  auto* pool = dynamic_cast<TNorvaleBitmapPool*>(Collection());
  if (pool && pool->OnUpdate) pool->OnUpdate(this);
}

// Nothing is read back from a definition.
void TNorvaleBitmapPoolEntry::LoadFromDefinition(TCustomDef* /*ADef*/) {}

// Requires a non-null TTextureDef. Writes tiling, the dynamic and ignore-in-array flags, the
// shader kind as destination, and every sampler setting, including the R wrap for any kind; the
// name and bitmap content are not written.
void TNorvaleBitmapPoolEntry::StoreToDefinition(TCustomDef* ADef) {
  auto* def = CastDefinition<TTextureDef>(ADef);
  def->SetTiling(FTiling);
  def->SetIsDynamic(FSettings.IsDynamic);
  def->SetIgnoreInArray(FSettings.IgnoreInArray);
  def->SetDestination(FSettings.ShaderKind);
  TSamplerDef* sampler = def->Sampler();
  sampler->SetTextureKind(FSettings.TextureKind);
  sampler->SetInternalFormat(FSettings.InternalFormat);
  sampler->SetFormat(FSettings.Format);
  sampler->SetDataType(FSettings.DataType);
  sampler->SetWrapS(FSettings.Wrapping[0]);
  sampler->SetWrapT(FSettings.Wrapping[1]);
  sampler->SetWrapR(FSettings.Wrapping[2]);
  sampler->SetMinFilter(FSettings.MinMagFilter[0]);
  sampler->SetMagFilter(FSettings.MinMagFilter[1]);
  sampler->SetBorderColor(FBorderColor);
}

void TNorvaleBitmapPoolEntry::GetPixelFormat(TPixelFormatEx& AInternalFormat, TPixelFormatEx& AFormat,
                                             TNorvaleTextureDataType& ADataType) const {
  AInternalFormat = FSettings.InternalFormat;
  AFormat = FSettings.Format;
  ADataType = FSettings.DataType;
}

// True only when the entry has a non-empty bitmap and all three formats already match, so an empty
// bitmap always takes the new settings. Kind and protect flag are not compared: on a filled bitmap
// with matching formats, a call that changes only those is ignored.
bool TNorvaleBitmapPoolEntry::SameFormats(TPixelFormatEx AInternalFormat, TPixelFormatEx AFormat,
                                          TNorvaleTextureDataType ADataType) const {
  return FBitmap && !FBitmap->IsEmpty() && FSettings.InternalFormat == AInternalFormat &&
         FSettings.Format == AFormat && FSettings.DataType == ADataType;
}

// Stops early when the formats already match. Otherwise it stores the settings, reconfigures the
// bitmap including the protect flag, and notifies. The repeated check inside
// SetPixelFormatNoUpdate sees the same state and passes.
void TNorvaleBitmapPoolEntry::SetPixelFormat(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat,
                                             TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType,
                                             bool AProtectFormatSettings) {
  if (SameFormats(AInternalFormat, AFormat, ADataType)) return;
  SetPixelFormatNoUpdate(ATextureKind, AInternalFormat, AFormat, ADataType, AProtectFormatSettings);
  ReconfigureBitmap(true);
  Changed();
}

// Stores kind, formats and protect flag without touching the bitmap or notifying; the bitmap keeps
// its old settings until ReconfigureBitmap runs.
void TNorvaleBitmapPoolEntry::SetPixelFormatNoUpdate(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat,
                                                     TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType,
                                                     bool AProtectFormatSettings) {
  if (SameFormats(AInternalFormat, AFormat, ADataType)) return;
  FSettings.TextureKind = ATextureKind;
  FSettings.InternalFormat = AInternalFormat;
  FSettings.Format = AFormat;
  FSettings.DataType = ADataType;
  FProtectFormatSettings = AProtectFormatSettings;
}

// R wrapping applies to 3D and 3D image textures, and to 2D arrays only when AWithArrays is set.
// Example: an Array2D entry gets R from the one-value SetTextureWrapping but not from the
// three-value overload or SetExtendedProperties.
bool TNorvaleBitmapPoolEntry::WrapsR(bool AWithArrays) const {
  const TNorvaleTextureKind kind = FSettings.TextureKind;
  return kind == TNorvaleTextureKind::Texture3D || kind == TNorvaleTextureKind::ImageTexture3D ||
         (AWithArrays && kind == TNorvaleTextureKind::Array2D);
}

void TNorvaleBitmapPoolEntry::SetTextureWrapping(TNorvaleTextureWrap AWrap) {
  // FSettings keeps all three wraps even when the bitmap gets no R.
  FSettings.Wrapping = {AWrap, AWrap, AWrap};
  TSetupScope setup(FBitmap.get());
  FBitmap->SetWrapS(AWrap);
  FBitmap->SetWrapT(AWrap);
  if (WrapsR(true)) FBitmap->SetWrapR(AWrap);
}

void TNorvaleBitmapPoolEntry::SetTextureWrapping(TNorvaleTextureWrap AWrapS, TNorvaleTextureWrap AWrapT,
                                                 TNorvaleTextureWrap AWrapR) {
  FSettings.Wrapping = {AWrapS, AWrapT, AWrapR};
  TSetupScope setup(FBitmap.get());
  FBitmap->SetWrapS(AWrapS);
  FBitmap->SetWrapT(AWrapT);
  if (WrapsR(false)) FBitmap->SetWrapR(AWrapR);
}

void TNorvaleBitmapPoolEntry::SetTextureMinMagFilter(fmx::TTextureFilter AMin, fmx::TTextureFilter AMag) {
  FSettings.MinMagFilter = {AMin, AMag};
  TSetupScope setup(FBitmap.get());
  FBitmap->SetMinFilter(AMin);
  FBitmap->SetMagFilter(AMag);
}

// Sets all sampler values in one setup batch. The style goes only to the bitmap and is not kept in
// FSettings, so neither ReconfigureBitmap nor StoreToDefinition carries it.
void TNorvaleBitmapPoolEntry::SetExtendedProperties(TNorvaleTextureWrap AWrapS, TNorvaleTextureWrap AWrapT,
                                                    TNorvaleTextureWrap AWrapR, fmx::TTextureFilter AMinFilter,
                                                    fmx::TTextureFilter AMagFilter, fmx::TAlphaColor ABorderColor,
                                                    fmx::TTextureStyles AStyle) {
  FSettings.Wrapping = {AWrapS, AWrapT, AWrapR};
  FSettings.MinMagFilter = {AMinFilter, AMagFilter};
  FBorderColor = fmx::TAlphaColorF::Create(ABorderColor);
  TSetupScope setup(FBitmap.get());
  FBitmap->SetWrapS(AWrapS);
  FBitmap->SetWrapT(AWrapT);
  if (WrapsR(false)) FBitmap->SetWrapR(AWrapR);
  FBitmap->SetMinFilter(AMinFilter);
  FBitmap->SetMagFilter(AMagFilter);
  FBitmap->SetBorderColor(FBorderColor);
  FBitmap->SetStyle(AStyle);
}

// Pushes kind, internal format (as components), format and data type to the bitmap in one batch.
// The protect flag is sent only when AWithProtection is true, which SetPixelFormat passes; the
// other callers here pass false.
void TNorvaleBitmapPoolEntry::ReconfigureBitmap(bool AWithProtection) {
  TSetupScope setup(FBitmap.get());
  FBitmap->SetKind(FSettings.TextureKind);
  if (AWithProtection) FBitmap->SetProtectFormatSettings(FProtectFormatSettings);
  FBitmap->SetComponents(FSettings.InternalFormat);
  FBitmap->SetFormat(FSettings.Format);
  FBitmap->SetDataType(FSettings.DataType);
}

// A texture entry receives name, tiling, settings, border colour and the bitmap's current texture,
// but not the protect flag. A bitmap entry receives everything, with the content assigned into its
// own bitmap. Neither path notifies the pool.
void TNorvaleBitmapPoolEntry::AssignTo(rtl::TPersistent* ADest) {
  if (auto* texture = dynamic_cast<TNorvaleTexturePoolEntry*>(ADest)) {
    texture->FName = FName;
    texture->FTiling = FTiling;
    texture->FTexture = FBitmap->Texture();
    texture->FSettings = FSettings;
    texture->FBorderColor = FBorderColor;
    return;
  }
  if (auto* bitmap = dynamic_cast<TNorvaleBitmapPoolEntry*>(ADest)) {
    bitmap->FName = FName;
    bitmap->FTiling = FTiling;
    bitmap->FBitmap->Assign(FBitmap.get());
    bitmap->FSettings = FSettings;
    bitmap->FBorderColor = FBorderColor;
    bitmap->FProtectFormatSettings = FProtectFormatSettings;
    return;
  }
  inherited::AssignTo(ADest);
}

// --- TNorvaleBitmapPool ---------------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleBitmapPool, "Norvale.Material.Types")
NV_PUBLISHED(TNorvaleBitmapPool) {
  using P = TNorvaleBitmapPool;
  return {
      Prop("DeclareAsArray", &P::DeclareAsArray, &P::SetDeclareAsArray).Default(false),
      Prop("OnUpdate", &P::OnUpdate),
  };
}

TNorvaleBitmapPool::TNorvaleBitmapPool(rtl::TPersistent* AOwner)
    : TOwnedCollection(AOwner, TNorvaleBitmapPoolEntry::StaticClass()) {}

// Notifies with the pool itself, not an entry, and only when the value actually changes.
void TNorvaleBitmapPool::SetDeclareAsArray(bool AValue) {
  if (AValue == FDeclareAsArray) return;
  FDeclareAsArray = AValue;
  if (OnUpdate) OnUpdate(this);
}

}  // namespace Norvale
