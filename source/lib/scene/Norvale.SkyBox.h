// The sky box: a large cube seen from the inside that draws the scene's background (the
// viewport draws sky boxes first, untested against the frustum and outside the bounds),
// the settings record that is also the std140 uniform block
// "SkyBoxShaderData", the sky material with its five fixed shaders (cube map, procedural
// day-and-night sky, plain colour) and the material source that owns the cube-map texture.
//
// Main thread only: materials are applied while a viewport renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Cube.h"
#include "Norvale.Material.BlockUpload.h"
#include "fmx/Materials.h"
#include "fmx/Objects3D.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Clock.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/Rtti.h"
#include "rtl/Streams.h"
#include "rtl/TypInfo.h"

namespace Norvale {

class TShaderProgram;

enum class TNorvaleSkyBoxMode : std::uint8_t { CubeMapSkyBox, ProceduralSkyBox, Blank };
NV_ENUM_INFO(TNorvaleSkyBoxMode, "TNorvaleSkyBoxMode", "CubeMapSkyBox", "ProceduralSkyBox", "Blank")

// The single-valued sky settings with their clamp ranges, in the order of the settings
// table (the JSON order interleaves the vector and colour settings, see SkyBoxJSONMembers).
#define NV_SKYBOX_SINGLE_SETTINGS(X)               \
  X(CrescentMoon, 0.0f, 1.0f)                      \
  X(MoonSurface, 0.0f, 1.0f)                       \
  X(DepolarizationFactor, 0.0f, 1.0f)              \
  X(Luminance, 0.0f, 10.0f)                        \
  X(MieCoefficient, 0.0f, 1.0f)                    \
  X(MieDirectionalG, 0.0f, 2.0f)                   \
  X(MieV, 0.0f, 10.0f)                             \
  X(MieZenithLength, 0.0f, 10000.0f)               \
  X(NumMolecules, 100000.0f, 3.4028235e38f)        \
  X(Rayleigh, 0.0f, 100.0f)                        \
  X(RayleighZenithLength, 0.0f, 10000.0f)          \
  X(RefractiveIndex, 0.0f, 2.0f)                   \
  X(SunAngularDiameterDegrees, 0.0f, 1.0f)         \
  X(SunIntensityFactor, 0.0f, 10000.0f)            \
  X(SunIntensityFalloffSteepness, 0.0f, 10.0f)     \
  X(TonemapWeighting, 0.0f, 100.0f)                \
  X(Turbidity, 0.0f, 100.0f)                       \
  X(Inclination, -1.0f, 1.0f)                      \
  X(Azimuth, -1.0f, 1.0f)                          \
  X(StarDensity, 0.0f, 1000.0f)                    \
  X(StarProbe, 0.0f, 100.0f)                       \
  X(StarSize, 0.0f, 1000.0f)                       \
  X(StarSpark, 0.0f, 1.0f)                         \
  X(StarBrightness, 0.0f, 10.0f)                   \
  X(CloudFrequency, 0.0f, 1.0f)                    \
  X(CloudAmplitude, -10.0f, 10.0f)

// min(max(value, low), high) in single precision; a NaN becomes the low bound (the max
// does not take it), so a setter never stores one.
inline rtl::Single ClampSkySetting(rtl::Single AValue, rtl::Single ALow, rtl::Single AHigh) {
  const rtl::Single v = AValue > ALow ? AValue : ALow;
  return v < AHigh ? v : AHigh;
}

// The sky settings and the per-draw state, laid out byte for byte as the std140 block
// "SkyBoxShaderData" of every sky shader (binding 0). Matrices in the framework's element
// order (row after row), which GLSL reads as the transposed column-major matrix.
struct TSkyBoxShaderData {
  fmx::TMatrix3D ModelViewProjMatrix;
  fmx::TMatrix3D ModelMatrix;
  fmx::TMatrix3D ViewMatrix;
  fmx::TMatrix3D ProjMatrix;
  fmx::TVector3D TimeInfo;  // x seconds since the material was made
  fmx::TVector3D EyePos;
  fmx::TAlphaColorF Diffuse;
  fmx::TAlphaColorF Emissive;
  fmx::TVector3D Resolution;  // context width, height
  fmx::TPointF CrescentOfs;
  rtl::Single CrescentMoon = 0;
  rtl::Single MoonSurface = 0;
  rtl::Single DepolarizationFactor = 0;
  rtl::Single Luminance = 0;
  rtl::Single MieCoefficient = 0;
  rtl::Single MieDirectionalG = 0;
  rtl::Single MieV = 0;
  rtl::Single MieZenithLength = 0;
  std::uint8_t Reserve1[8] = {};
  fmx::TVector3D MieKCoefficient;
  fmx::TPoint3D Primaries;
  rtl::Single NumMolecules = 0;
  rtl::Single Rayleigh = 0;
  rtl::Single RayleighZenithLength = 0;
  rtl::Single RefractiveIndex = 0;
  rtl::Single SunAngularDiameterDegrees = 0;
  rtl::Single SunIntensityFactor = 0;
  rtl::Single SunIntensityFalloffSteepness = 0;
  rtl::Single TonemapWeighting = 0;
  rtl::Single Turbidity = 0;
  rtl::Single Inclination = 0;
  rtl::Single Azimuth = 0;
  rtl::Single StarDensity = 0;
  rtl::Single StarProbe = 0;
  rtl::Single StarSize = 0;
  rtl::Single StarSpark = 0;
  rtl::Single StarBrightness = 0;
  rtl::Single Reserve2 = 0;
  fmx::TAlphaColorF StarColor;
  fmx::TAlphaColorF CloudColor;
  std::int32_t CloudIterations = 0;
  rtl::Single CloudFrequency = 0;
  rtl::Single CloudAmplitude = 0;
  std::int32_t FogMode = 0;  // bit 1 fog on, 2 linear, 4 exponential, 8 squared exponential
  rtl::Single FogDensity = 0;
  rtl::Single FogStart = 0;
  rtl::Single FogEnd = 0;
  rtl::Single Reserve3 = 0;
  fmx::TAlphaColorF FogColor;
  fmx::TVector3D Settings;  // x stars on, y clouds on

  // Every byte zero, then the settings' defaults; style 0 gives a sun diameter of 0.1,
  // every other style 0.05.
  static TSkyBoxShaderData Create(int AStyle);
  void Reset(int AStyle);
  // The settings as one JSON object, members in table order (the caller owns it).
  rtl::TOwned<rtl::TJSONObject> ToJSON() const;
  // Reset(0), then every member of the right kind read over its default; arrays element
  // by element (non-numbers skipped, positions still counted). Nothing is clamped.
  void FromJSON(const rtl::TJSONObject* AJSON);
};

inline constexpr std::size_t SkyBoxShaderDataSize = 576;

static_assert(sizeof(fmx::TMatrix3D) == 64 && sizeof(fmx::TVector3D) == 16 && sizeof(fmx::TAlphaColorF) == 16 &&
              sizeof(fmx::TPointF) == 8 && sizeof(fmx::TPoint3D) == 12);
static_assert(sizeof(TSkyBoxShaderData) == SkyBoxShaderDataSize);
static_assert(std::is_trivially_copyable_v<TSkyBoxShaderData>, "copied verbatim into the GPU buffer");
static_assert(std::is_standard_layout_v<TSkyBoxShaderData>);
static_assert(offsetof(TSkyBoxShaderData, ModelViewProjMatrix) == 0);
static_assert(offsetof(TSkyBoxShaderData, ModelMatrix) == 64);
static_assert(offsetof(TSkyBoxShaderData, ViewMatrix) == 128);
static_assert(offsetof(TSkyBoxShaderData, ProjMatrix) == 192);
static_assert(offsetof(TSkyBoxShaderData, TimeInfo) == 256);
static_assert(offsetof(TSkyBoxShaderData, EyePos) == 272);
static_assert(offsetof(TSkyBoxShaderData, Diffuse) == 288);
static_assert(offsetof(TSkyBoxShaderData, Emissive) == 304);
static_assert(offsetof(TSkyBoxShaderData, Resolution) == 320);
static_assert(offsetof(TSkyBoxShaderData, CrescentOfs) == 336);
static_assert(offsetof(TSkyBoxShaderData, CrescentMoon) == 344);
static_assert(offsetof(TSkyBoxShaderData, MoonSurface) == 348);
static_assert(offsetof(TSkyBoxShaderData, DepolarizationFactor) == 352);
static_assert(offsetof(TSkyBoxShaderData, Luminance) == 356);
static_assert(offsetof(TSkyBoxShaderData, MieCoefficient) == 360);
static_assert(offsetof(TSkyBoxShaderData, MieDirectionalG) == 364);
static_assert(offsetof(TSkyBoxShaderData, MieV) == 368);
static_assert(offsetof(TSkyBoxShaderData, MieZenithLength) == 372);
static_assert(offsetof(TSkyBoxShaderData, Reserve1) == 376);
static_assert(offsetof(TSkyBoxShaderData, MieKCoefficient) == 384);
static_assert(offsetof(TSkyBoxShaderData, Primaries) == 400);
static_assert(offsetof(TSkyBoxShaderData, NumMolecules) == 412);
static_assert(offsetof(TSkyBoxShaderData, Rayleigh) == 416);
static_assert(offsetof(TSkyBoxShaderData, RayleighZenithLength) == 420);
static_assert(offsetof(TSkyBoxShaderData, RefractiveIndex) == 424);
static_assert(offsetof(TSkyBoxShaderData, SunAngularDiameterDegrees) == 428);
static_assert(offsetof(TSkyBoxShaderData, SunIntensityFactor) == 432);
static_assert(offsetof(TSkyBoxShaderData, SunIntensityFalloffSteepness) == 436);
static_assert(offsetof(TSkyBoxShaderData, TonemapWeighting) == 440);
static_assert(offsetof(TSkyBoxShaderData, Turbidity) == 444);
static_assert(offsetof(TSkyBoxShaderData, Inclination) == 448);
static_assert(offsetof(TSkyBoxShaderData, Azimuth) == 452);
static_assert(offsetof(TSkyBoxShaderData, StarDensity) == 456);
static_assert(offsetof(TSkyBoxShaderData, StarProbe) == 460);
static_assert(offsetof(TSkyBoxShaderData, StarSize) == 464);
static_assert(offsetof(TSkyBoxShaderData, StarSpark) == 468);
static_assert(offsetof(TSkyBoxShaderData, StarBrightness) == 472);
static_assert(offsetof(TSkyBoxShaderData, Reserve2) == 476);
static_assert(offsetof(TSkyBoxShaderData, StarColor) == 480);
static_assert(offsetof(TSkyBoxShaderData, CloudColor) == 496);
static_assert(offsetof(TSkyBoxShaderData, CloudIterations) == 512);
static_assert(offsetof(TSkyBoxShaderData, CloudFrequency) == 516);
static_assert(offsetof(TSkyBoxShaderData, CloudAmplitude) == 520);
static_assert(offsetof(TSkyBoxShaderData, FogMode) == 524);
static_assert(offsetof(TSkyBoxShaderData, FogDensity) == 528);
static_assert(offsetof(TSkyBoxShaderData, FogStart) == 532);
static_assert(offsetof(TSkyBoxShaderData, FogEnd) == 536);
static_assert(offsetof(TSkyBoxShaderData, Reserve3) == 540);
static_assert(offsetof(TSkyBoxShaderData, FogColor) == 544);
static_assert(offsetof(TSkyBoxShaderData, Settings) == 560);

// One member of the settings' JSON document: its key, its place in the record and its
// form (Components singles, or one 32-bit integer).
struct TSkyBoxJSONMember {
  const char* Key;
  std::size_t Offset;
  int Components;  // 1 a number, more an array
  bool IsInteger;
};
// The 34 members in document order.
const TSkyBoxJSONMember* SkyBoxJSONMembers(int& ACount);

// The GLSL text of sky shader AIndex: 0 the cube-map vertex shader, 1 the vertex shader of
// the procedural and blank modes, 2 the cube-map pixel shader, 3 the procedural pixel
// shader, 4 the blank pixel shader.
std::string SkyBoxShaderText(int AIndex);

class TNorvaleSkyBoxMaterialSource;

class TNorvaleSkyBoxMaterial : public fmx::TCustomMaterial {
  NV_CLASS(TNorvaleSkyBoxMaterial, fmx::TCustomMaterial)
 public:
  explicit TNorvaleSkyBoxMaterial(TNorvaleSkyBoxMaterialSource* ASource);
  // Takes the material's programs out of the program cache and lets its shader names go.
  ~TNorvaleSkyBoxMaterial() override;

  TNorvaleSkyBoxMaterialSource* Source() const { return FSource; }
  // The number in the material's five shader names, unique in the process (an address
  // would come back for a later material and find the freed one's programs).
  std::uint64_t ShaderNumber() const { return FShaderNumber; }
  std::string CubeMapVertexShaderName() const;    // "SkyBox-%d.fvs"
  std::string SkyVertexShaderName() const;        // "SkyBoxProc-%d.fvs"
  std::string CubeMapPixelShaderName() const;     // "SkyBox-%d.fps"
  std::string ProceduralPixelShaderName() const;  // "SkyBoxProc-%d.fps"
  std::string BlankPixelShaderName() const;       // "SkyBoxBlank-%d.fps"
  // The pair a mode draws with.
  fmx::TContextShader* ModeVertexShader(TNorvaleSkyBoxMode AMode) const;
  fmx::TContextShader* ModePixelShader(TNorvaleSkyBoxMode AMode) const;

  TNorvaleSkyBoxMode Mode() const { return FMode; }
  void SetMode(TNorvaleSkyBoxMode AValue) { FMode = AValue; }
  fmx::TTexture* CubeMap() const { return FCubeMap; }
  // Stores a different texture, then always reports the change.
  void SetCubeMap(fmx::TTexture* AValue);
  bool AllowFog() const { return FAllowFog; }
  void SetAllowFog(bool AValue) { FAllowFog = AValue; }
  bool StarsEnabled() const { return FStarsEnabled; }
  void SetStarsEnabled(bool AValue) { FStarsEnabled = AValue; }
  bool CloudsEnabled() const { return FCloudsEnabled; }
  void SetCloudsEnabled(bool AValue) { FCloudsEnabled = AValue; }

  const fmx::TAlphaColorF& Diffuse() const { return FShaderData.Diffuse; }
  void SetDiffuse(const fmx::TAlphaColorF& AValue) { FShaderData.Diffuse = AValue; }
  const fmx::TAlphaColorF& Emissive() const { return FShaderData.Emissive; }
  void SetEmissive(const fmx::TAlphaColorF& AValue) { FShaderData.Emissive = AValue; }
  const fmx::TAlphaColorF& StarColor() const { return FShaderData.StarColor; }
  void SetStarColor(const fmx::TAlphaColorF& AValue) { FShaderData.StarColor = AValue; }
  const fmx::TAlphaColorF& CloudColor() const { return FShaderData.CloudColor; }
  void SetCloudColor(const fmx::TAlphaColorF& AValue) { FShaderData.CloudColor = AValue; }
  fmx::TPointF CrescentOfs() const { return FShaderData.CrescentOfs; }
  void SetCrescentOfs(const fmx::TPointF& AValue) { FShaderData.CrescentOfs = AValue; }
  fmx::TVector3D MieKCoefficient() const { return FShaderData.MieKCoefficient; }
  // Each component 0 to 1.
  void SetMieKCoefficient(const fmx::TVector3D& AValue);
  fmx::TPoint3D Primaries() const { return FShaderData.Primaries; }
  // Each component 1e-9 to 1.
  void SetPrimaries(const fmx::TPoint3D& AValue);
  // True while CrescentMoon is above 0 or not a number; setting makes CrescentMoon its
  // absolute value (True) or the negated absolute value (False), unclamped.
  bool Crescent() const;
  void SetCrescent(bool AValue);
  rtl::Integer CloudIterations() const { return FShaderData.CloudIterations; }
  // 0 to 16.
  void SetCloudIterations(rtl::Integer AValue);

#define NV_SKYBOX_MATERIAL_ACCESSORS(Name, Low, High)                  \
  rtl::Single Name() const { return FShaderData.Name; }               \
  void Set##Name(rtl::Single AValue) { FShaderData.Name = ClampSkySetting(AValue, Low, High); }
  NV_SKYBOX_SINGLE_SETTINGS(NV_SKYBOX_MATERIAL_ACCESSORS)
#undef NV_SKYBOX_MATERIAL_ACCESSORS

  // The whole record, settings and per-draw state.
  const TSkyBoxShaderData& ShaderData() const { return FShaderData; }
  void SetShaderData(const TSkyBoxShaderData& AValue) { FShaderData = AValue; }
  bool ShaderDataRegistered() const { return FShaderDataRegistered; }
  // How often the block went to the GPU: only when its bytes changed since the last time.
  rtl::Integer BlockUploads() const { return FBlockUpload.Uploads(); }

  // Registers the block with AProgram under "SkyBoxShaderData" once per pair switch.
  void RegisterShaderData(fmx::TContext3D* AContext, TShaderProgram* AProgram);

 protected:
  // Builds and registers the five shaders.
  void DoInitialize() override;
  // Selects the mode's pair, fills the block from the context and pushes it.
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  void BuildShaders();

  TNorvaleSkyBoxMaterialSource* FSource = nullptr;
  std::uint64_t FShaderNumber = 0;
  TNorvaleSkyBoxMode FMode = TNorvaleSkyBoxMode::ProceduralSkyBox;
  fmx::TTexture* FCubeMap = nullptr;
  bool FAllowFog = true;
  bool FStarsEnabled = true;
  bool FCloudsEnabled = true;
  rtl::TStopwatch FStopWatch;
  TSkyBoxShaderData FShaderData = TSkyBoxShaderData::Create(0);
  bool FShaderDataRegistered = false;
  fmx::TContextShader* FPrevVS = nullptr;
  fmx::TContextShader* FPrevFS = nullptr;
  std::shared_ptr<fmx::TContextShader> FVertexShader2;
  std::shared_ptr<fmx::TContextShader> FPixelShader2;
  std::shared_ptr<fmx::TContextShader> FPixelShader3;
  TUniformBlockUpload FBlockUpload;
};

class TNorvaleSkyBoxMaterialSource : public fmx::TMaterialSource {
  NV_CLASS(TNorvaleSkyBoxMaterialSource, fmx::TMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleSkyBoxMaterialSource)
 public:
  explicit TNorvaleSkyBoxMaterialSource(rtl::TComponent* AOwner);
  ~TNorvaleSkyBoxMaterialSource() override;
  void AfterConstruction() override;

  TNorvaleSkyBoxMaterial* SkyMaterial() const { return static_cast<TNorvaleSkyBoxMaterial*>(Material()); }
  TNorvaleSkyBoxMode GetMode() const { return SkyMaterial()->Mode(); }
  void SetMode(TNorvaleSkyBoxMode AValue) { SkyMaterial()->SetMode(AValue); }
  bool GetAllowFog() const { return SkyMaterial()->AllowFog(); }
  void SetAllowFog(bool AValue) { SkyMaterial()->SetAllowFog(AValue); }
  fmx::TAlphaColorF GetDiffuse() const { return SkyMaterial()->Diffuse(); }
  void SetDiffuse(fmx::TAlphaColorF AValue) { SkyMaterial()->SetDiffuse(AValue); }
  fmx::TAlphaColorF GetEmissive() const { return SkyMaterial()->Emissive(); }
  void SetEmissive(fmx::TAlphaColorF AValue) { SkyMaterial()->SetEmissive(AValue); }
  TNorvaleTextureBitmap* CubeMap() const { return FCubeMap.get(); }
  // Copies AValue into the own cube-map texture.
  void SetCubeMap(TNorvaleTextureBitmap* AValue);
  // Hands the cube-map texture to the material, nil while the bitmap is empty.
  void CubeMapChanged();

 protected:
  fmx::TMaterial* CreateMaterial() override;

 private:
  rtl::TOwned<TNorvaleTextureBitmap> FCubeMap;
  int FContextResetOvrId = 0;
  bool FSubscribed = false;
};

// The six face images of a cube map in the texture's face order.
inline constexpr int SkyBoxFaceCount = 6;

class TNorvaleSkyBox : public TNorvaleCube {
  NV_CLASS(TNorvaleSkyBox, TNorvaleCube)
  NV_PUBLISHED_DECL(TNorvaleSkyBox)
  NV_FIELDS_DECL(TNorvaleSkyBox)
 public:
  explicit TNorvaleSkyBox(rtl::TComponent* AOwner);
  ~TNorvaleSkyBox() override;
  // The cube, then the sky's own set-up: 500 units on every side, seen from the inside
  // (scale (1, -1, 1)), never hit, never culled, with its own material source.
  void AfterConstruction() override;
  // Lets the material source go before the mesh does.
  void BeforeDestruction() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  TNorvaleSkyBoxMaterialSource* MaterialSourceSky() const { return FMaterial; }
  TNorvaleSkyBoxMaterial* SkyMaterial() const { return FMaterial ? FMaterial->SkyMaterial() : nullptr; }

  TNorvaleSkyBoxMode Mode() const { return SkyMaterial()->Mode(); }
  // Rebuilds the mesh as well.
  void SetMode(TNorvaleSkyBoxMode AValue);
  bool AllowFog() const { return SkyMaterial()->AllowFog(); }
  void SetAllowFog(bool AValue) { SkyMaterial()->SetAllowFog(AValue); }
  bool StarsEnabled() const { return SkyMaterial()->StarsEnabled(); }
  void SetStarsEnabled(bool AValue) { SkyMaterial()->SetStarsEnabled(AValue); }
  bool CloudsEnabled() const { return SkyMaterial()->CloudsEnabled(); }
  void SetCloudsEnabled(bool AValue) { SkyMaterial()->SetCloudsEnabled(AValue); }

#define NV_SKYBOX_FORWARDERS(Name, Low, High)                          \
  rtl::Single Name() const { return SkyMaterial()->Name(); }          \
  void Set##Name(rtl::Single AValue) { SkyMaterial()->Set##Name(AValue); }
  NV_SKYBOX_SINGLE_SETTINGS(NV_SKYBOX_FORWARDERS)
#undef NV_SKYBOX_FORWARDERS

  bool Crescent() const { return SkyMaterial()->Crescent(); }
  void SetCrescent(bool AValue) { SkyMaterial()->SetCrescent(AValue); }
  fmx::TPointF CrescentOfs() const { return SkyMaterial()->CrescentOfs(); }
  void SetCrescentOfs(const fmx::TPointF& AValue) { SkyMaterial()->SetCrescentOfs(AValue); }
  rtl::Single CrescentOfsX() const { return CrescentOfs().X; }
  void SetCrescentOfsX(rtl::Single AValue);
  rtl::Single CrescentOfsY() const { return CrescentOfs().Y; }
  void SetCrescentOfsY(rtl::Single AValue);
  fmx::TVector3D MieKCoefficient() const { return SkyMaterial()->MieKCoefficient(); }
  void SetMieKCoefficient(const fmx::TVector3D& AValue) { SkyMaterial()->SetMieKCoefficient(AValue); }
  rtl::Single MieKCoefficientX() const { return MieKCoefficient().X; }
  void SetMieKCoefficientX(rtl::Single AValue);
  rtl::Single MieKCoefficientY() const { return MieKCoefficient().Y; }
  void SetMieKCoefficientY(rtl::Single AValue);
  rtl::Single MieKCoefficientZ() const { return MieKCoefficient().Z; }
  void SetMieKCoefficientZ(rtl::Single AValue);
  rtl::Single MieKCoefficientW() const { return MieKCoefficient().W; }
  void SetMieKCoefficientW(rtl::Single AValue);
  fmx::TPoint3D Primaries() const { return SkyMaterial()->Primaries(); }
  void SetPrimaries(const fmx::TPoint3D& AValue) { SkyMaterial()->SetPrimaries(AValue); }
  rtl::Single PrimariesA() const { return Primaries().X; }
  void SetPrimariesA(rtl::Single AValue);
  rtl::Single PrimariesB() const { return Primaries().Y; }
  void SetPrimariesB(rtl::Single AValue);
  rtl::Single PrimariesC() const { return Primaries().Z; }
  void SetPrimariesC(rtl::Single AValue);
  // The floating-point colours through the framework's colour conversions.
  fmx::TAlphaColor Diffuse() const { return SkyMaterial()->Diffuse().ToAlphaColor(); }
  void SetDiffuse(fmx::TAlphaColor AValue) { SkyMaterial()->SetDiffuse(fmx::TAlphaColorF::Create(AValue)); }
  fmx::TAlphaColor Emissive() const { return SkyMaterial()->Emissive().ToAlphaColor(); }
  void SetEmissive(fmx::TAlphaColor AValue) { SkyMaterial()->SetEmissive(fmx::TAlphaColorF::Create(AValue)); }
  fmx::TAlphaColor StarColor() const { return SkyMaterial()->StarColor().ToAlphaColor(); }
  void SetStarColor(fmx::TAlphaColor AValue) { SkyMaterial()->SetStarColor(fmx::TAlphaColorF::Create(AValue)); }
  fmx::TAlphaColor CloudColor() const { return SkyMaterial()->CloudColor().ToAlphaColor(); }
  void SetCloudColor(fmx::TAlphaColor AValue) { SkyMaterial()->SetCloudColor(fmx::TAlphaColorF::Create(AValue)); }
  rtl::Integer CloudIterations() const { return SkyMaterial()->CloudIterations(); }
  void SetCloudIterations(rtl::Integer AValue) { SkyMaterial()->SetCloudIterations(AValue); }

  // (Width, Height, Depth); setting all three tells the parent hook.
  fmx::TPoint3D Size() const;
  void SetSize(const fmx::TPoint3D& AValue);

  // Face images by TNorvaleCubeMapFace order (RightSide 0 .. FrontSide 5).
  TNorvaleTextureBitmap* GetTexture(int AIndex) const;
  // Copies a square bitmap whose side is a power of two (1 included) into face AIndex and
  // marks the cube map for upload at the next render; any other bitmap, an empty one too,
  // raises "Invalid skybox texture size! ..." and keeps the face.
  void SetTexture(int AIndex, fmx::TBitmap* AValue);
  fmx::TBitmap* RightSide() const { return GetTexture(0); }
  void SetRightSide(fmx::TBitmap* AValue) { SetTexture(0, AValue); }
  fmx::TBitmap* LeftSide() const { return GetTexture(1); }
  void SetLeftSide(fmx::TBitmap* AValue) { SetTexture(1, AValue); }
  fmx::TBitmap* TopSide() const { return GetTexture(2); }
  void SetTopSide(fmx::TBitmap* AValue) { SetTexture(2, AValue); }
  fmx::TBitmap* BottomSide() const { return GetTexture(3); }
  void SetBottomSide(fmx::TBitmap* AValue) { SetTexture(3, AValue); }
  fmx::TBitmap* BackSide() const { return GetTexture(4); }
  void SetBackSide(fmx::TBitmap* AValue) { SetTexture(4, AValue); }
  fmx::TBitmap* FrontSide() const { return GetTexture(5); }
  void SetFrontSide(fmx::TBitmap* AValue) { SetTexture(5, AValue); }
  bool CubeMapUpdatePending() const { return FDoUpdateCubeMap; }

  // APath + face word + AFileExt for "negz", "posz", "posy", "negy", "negx", "posx" in this
  // order; the first failure ends the load, earlier faces keep their new images.
  void LoadCubeMapFacesFromPath(const std::string& APath, const std::string& AFileExt);

  // The material's whole record; setting it is not clamped.
  TSkyBoxShaderData GetConfiguration() const { return SkyMaterial()->ShaderData(); }
  void SetConfiguration(const TSkyBoxShaderData& AProps) { SkyMaterial()->SetShaderData(AProps); }
  rtl::TOwned<rtl::TJSONObject> ToJSON() const { return GetConfiguration().ToJSON(); }
  void FromJSON(const rtl::TJSONObject* AJSON);
  // Compact JSON text, UTF-8 without a byte-order mark, at the stream's position.
  void SaveToStream(rtl::TStream& AStream) const;
  void SaveToFile(const std::string& AFileName) const;
  // Reads from the stream's position to its end. Text that is not JSON raises the
  // parser's error, JSON that is no object "Invalid class typecast"; both change nothing.
  void LoadFromStream(rtl::TStream& AStream);
  void LoadFromFile(const std::string& AFileName);

  void LoadFromDefinition(TCustomDef* ADef) override { TNorvaleCube::LoadFromDefinition(ADef); }
  void StoreToDefinition(TCustomDef* ADef) override { TNorvaleCube::StoreToDefinition(ADef); }
  // The geometry is the same in every mode.
  void RebuildMesh(bool AIsStatic) override { TNorvaleCube::RebuildMesh(AIsStatic); }

  // Uploads the face images into the material's cube map when one changed. Faces of
  // different sizes raise "All cubemap textures must have equal dimensions! ..." with the
  // faces before the offending one uploaded; the next try waits for the next change.
  virtual void UpdateCubeMap();

 protected:
  // The deferred cube-map upload, then the cube.
  void Render() override;
  virtual void CreateTextures();
  virtual void FreeTextures();

 private:
  bool FDoUpdateCubeMap = false;
  rtl::TOwned<TNorvaleTextureBitmap> FTextures[SkyBoxFaceCount];
  // Owned through the component model: the sky box is its owner and its parent.
  TNorvaleSkyBoxMaterialSource* FMaterial = nullptr;
};

}  // namespace Norvale
