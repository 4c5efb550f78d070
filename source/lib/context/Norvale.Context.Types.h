// The small value types that the render context, its OpenGL backend, the shader programs
// and the materials share: the light record in the exact layout the shaders read, fog,
// blend, stencil, smoothing and polygon-offset settings, primitive and shader-stage kinds,
// planes and clip planes, memory-barrier flags and the saved viewport. Also the rendering
// layer's error reporters, which log with a fixed prefix before they raise.
//
// Field names carry no leading underscore (Near, Far): C++ reserves such names, and none
// of these is a keyword here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "fmx/Context3D.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Format.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TAlphaColor;
using fmx::TAlphaColorF;
using fmx::TPoint3D;
using fmx::TVector3D;
using rtl::Cardinal;
using rtl::Integer;
using rtl::Single;

// --- Light record (GPU layout) -----------------------------------------------------------

// One light as the shaders see it: copied byte for byte into the lights array of the
// material uniform block (std140, 144 bytes).
struct TNorvaleShaderLight {
  std::int32_t LightType = 0;  // 0 directional, 1 point, 2 spot
  std::uint8_t Reserved1[12] = {};
  TVector3D Position;
  TVector3D Direction;
  TAlphaColorF Ambient;
  TAlphaColorF Diffuse;
  TAlphaColorF Specular;
  TVector3D Scattering;
  Single SpotCutoff = 0;     // degrees
  Single SpotCosCutoff = 0;  // cosine of the cut-off
  Single SpotExponent = 0;
  Single ConstantAttenuation = 0;
  Single LinearAttenuation = 0;
  Single QuadraticAttenuation = 0;
  Single Intensity = 0;
  std::int32_t Enabled = 0;  // > 0 means on

  static TNorvaleShaderLight Create(const fmx::TLightDescription& ALight);
  bool IsEnabled() const { return Enabled > 0; }
  fmx::TLightDescription ToLightDescription() const;
};

static_assert(sizeof(TNorvaleShaderLight) == 144, "the shaders read 144-byte lights");
static_assert(offsetof(TNorvaleShaderLight, LightType) == 0);
static_assert(offsetof(TNorvaleShaderLight, Reserved1) == 4);
static_assert(offsetof(TNorvaleShaderLight, Position) == 16);
static_assert(offsetof(TNorvaleShaderLight, Direction) == 32);
static_assert(offsetof(TNorvaleShaderLight, Ambient) == 48);
static_assert(offsetof(TNorvaleShaderLight, Diffuse) == 64);
static_assert(offsetof(TNorvaleShaderLight, Specular) == 80);
static_assert(offsetof(TNorvaleShaderLight, Scattering) == 96);
static_assert(offsetof(TNorvaleShaderLight, SpotCutoff) == 112);
static_assert(offsetof(TNorvaleShaderLight, SpotCosCutoff) == 116);
static_assert(offsetof(TNorvaleShaderLight, SpotExponent) == 120);
static_assert(offsetof(TNorvaleShaderLight, ConstantAttenuation) == 124);
static_assert(offsetof(TNorvaleShaderLight, LinearAttenuation) == 128);
static_assert(offsetof(TNorvaleShaderLight, QuadraticAttenuation) == 132);
static_assert(offsetof(TNorvaleShaderLight, Intensity) == 136);
static_assert(offsetof(TNorvaleShaderLight, Enabled) == 140);

// --- Fog ---------------------------------------------------------------------------------

struct TNorvaleFogSettings {
  bool Enabled = false;
  std::uint8_t Mode = 0;  // fog formula, read by the generated shaders
  Single Density = 0;
  Single FogStart = 0;
  Single FogEnd = 0;
  TAlphaColorF Color;

  static TNorvaleFogSettings Create(bool AEnabled, std::uint8_t AMode, Single ADensity, Single AFogStart,
                                    Single AFogEnd);
  bool operator==(const TNorvaleFogSettings&) const = default;
};

// --- Blending ----------------------------------------------------------------------------

enum class TBlendFactor : std::uint8_t {
  bfZero,
  bfOne,
  bfSrcColor,
  bfOneMinusSrcColor,
  bfSrcAlpha,
  bfOneMinusSrcAlpha,
  bfDstAlpha,
  bfOneMinusDstAlpha,
  bfDstColor,
  bfOneMinusDstColor,
  bfSrcAlphaSaturate
};

enum class TBlendEquationFunc : std::uint8_t { befAdd, befSubtract, befReverseSubtract, befMin, befMax };

// One byte per field, in this order.
struct TBlendSetting {
  bool Enabled = false;
  TBlendEquationFunc Func = TBlendEquationFunc::befAdd;       // colour equation
  TBlendEquationFunc AlphaFunc = TBlendEquationFunc::befAdd;  // alpha equation
  TBlendFactor ColorSource = TBlendFactor::bfZero;
  TBlendFactor ColorDest = TBlendFactor::bfZero;
  TBlendFactor AlphaSource = TBlendFactor::bfZero;
  TBlendFactor AlphaDest = TBlendFactor::bfZero;

  // Enabled, add, add, one, one-minus-source-colour, one, one-minus-source-alpha.
  static TBlendSetting Create();
  static TBlendSetting Create(bool AEnabled);
  // Premultiplied alpha, as the framework draws.
  static TBlendSetting CreateForFMX();
  // Func and AlphaFunc both AFunc.
  static TBlendSetting Create(bool AEnabled, TBlendEquationFunc AFunc, TBlendFactor AColorSource,
                              TBlendFactor AColorDest, TBlendFactor AAlphaSource, TBlendFactor AAlphaDest);
  // The alpha factors equal the colour factors.
  static TBlendSetting Create(bool AEnabled, TBlendEquationFunc AFunc, TBlendFactor AColorSource,
                              TBlendFactor AColorDest);
  bool operator==(const TBlendSetting&) const = default;
};
static_assert(sizeof(TBlendSetting) == 7);

inline constexpr int BlendSettingCount = 32;
// One setting per draw buffer.
using TBlendSettings = std::array<TBlendSetting, BlendSettingCount>;

// --- Smoothing, stencil, polygon offset ----------------------------------------------------

enum class TSmoothTarget : std::uint8_t { stPoints, stLines, stPolygons };
using TSmoothTargets = rtl::TSet<TSmoothTarget>;

struct TSmoothSetting {
  TSmoothTargets Targets;
  // All three targets.
  static TSmoothSetting Create();
  bool operator==(const TSmoothSetting&) const = default;
};

// The framework's six stencil operations (same names and order) plus the two wrapping ones.
enum class TStencilOpEx : std::uint8_t { Keep, Zero, Replace, Increase, Decrease, Invert, IncreaseWrap, DecreaseWrap };

enum class TPolygonOffsetFill : std::uint8_t { pofOffsetFillOn, pofOffsetFillOff };

// --- Primitive and shader-stage kinds ----------------------------------------------------

// The first three equal the framework's TPrimitivesKind, so the ordinal of either may be
// passed where a primitive kind is expected.
enum class TNorvalePrimitivesKind : std::uint8_t { Points, Lines, Triangles, LineLoop, LineStrip, TriangleStrip, TriangleFan };

enum class TContextShaderKindEx : std::uint8_t { VertexShader, PixelShader, GeometryShader, TessEvalShader, TessCtrlShader };

// --- Memory barriers -----------------------------------------------------------------------

enum class TMemoryBarrierFlag : std::uint8_t {
  VertexAttribArrayBarrierBit,
  ElementArrayBarrierBit,
  UniformBarrierBit,
  TextureFetchBarrierBit,
  ShaderImageAccessBarrierBit,
  CommandBarrierBit,
  PixelBufferBarrierBit,
  TextureUpdateBarrierBit,
  BufferUpdateBarrierBit,
  FrameBufferBarrierBit,
  TransformFeedbackBarrierBit,
  AtomicCounterBarrierBit,
  ShaderStorageBarrierBit
};
inline constexpr int MemoryBarrierFlagCount = 13;
using TMemoryBarrierFlags = rtl::TSet<TMemoryBarrierFlag>;

// --- Orthographic data, planes, clip planes, viewport --------------------------------------

struct TOrthographicData {
  Single Left = 0;
  Single Top = 0;
  Single Right = 0;
  Single Bottom = 0;
  Single Near = 0;
  Single Far = 0;

  static TOrthographicData Create(Single ALeft, Single ATop, Single ARight, Single ABottom, Single ANear,
                                  Single AFar);
  bool operator==(const TOrthographicData&) const = default;
};

// NX, NY, NZ, D in this order; the same four singles are also read as a normal with a
// distance, as an array of values or as a TVector3D.
struct TPlaneF {
  Single NX = 0;
  Single NY = 0;
  Single NZ = 0;
  Single D = 0;

  static TPlaneF Create(const TPoint3D& ANormal, Single ADistance);
  static TPlaneF Create(double ANX, double ANY, double ANZ, double ADistance);

  TPoint3D Normal() const { return {NX, NY, NZ}; }
  Single Distance() const { return D; }
  std::array<Single, 4> Values() const { return {NX, NY, NZ, D}; }
  TVector3D AsVector3D() const { return {NX, NY, NZ, D}; }
  // Address of NX: the four singles in order, for uniform uploads.
  const Single* GetPointer() const { return &NX; }
  Single* GetPointer() { return &NX; }
  bool operator==(const TPlaneF&) const = default;
};
static_assert(sizeof(TPlaneF) == 16 && offsetof(TPlaneF, D) == 12);

struct TClipPlaneF {
  bool Enabled = false;
  TPlaneF Plane;
  bool operator==(const TClipPlaneF&) const = default;
};
using PClipPlaneF = TClipPlaneF*;
inline constexpr int ClipPlaneCount = 8;

// x, y, width, height of a viewport.
using TNorvaleContextSize = std::array<Integer, 4>;

// A set of the framework's context states (cs2DScene .. csAllFace).
using TFMXContextStates = rtl::TSet<fmx::TContextState>;

// --- Default material block ----------------------------------------------------------------

// Size of the Material struct of the default material's uniform block.
inline constexpr std::size_t ShaderMaterialDataSize = 656;

// Zeroes the 656 bytes at ABlock and fills in the default material values: emissive,
// ambient, diffuse and specular colours, tone-map exponent, displacement, features,
// shininess, one texture and a tiling of (1, 1) for each of the sixteen texture entries.
void InitShaderMaterialData(void* ABlock);
template <class TBlock>
void InitShaderMaterialData(TBlock& ABlock) {
  static_assert(sizeof(TBlock) == ShaderMaterialDataSize, "the Material struct is 656 bytes");
  InitShaderMaterialData(static_cast<void*>(&ABlock));
}

// --- Error reporters -----------------------------------------------------------------------

// Formats AMessage with AArgs, logs "[Context Exception]: " + text and raises
// EContext3DException with the text. ASender is the reporting object (may be null).
[[noreturn]] void RaiseContextException(const rtl::TObject* ASender, const std::string& AMessage,
                                        std::initializer_list<rtl::TVarRec> AArgs = {});
// The same with "[Initialization Exception]: ", raising Exception.
[[noreturn]] void RaiseInitializationException(const rtl::TObject* ASender, const std::string& AMessage,
                                               std::initializer_list<rtl::TVarRec> AArgs = {});
// Builds a log annotated with the offending source lines, formats AMessage with
// (AClassName, annotated log), logs "[Shader Compile Exception]: " + text and raises
// EContext3DException only when ARaise is set.
void RaiseShaderCompileException(const rtl::TObject* ASender, bool ARaise, const std::string& AMessage,
                                 const std::string& AClassName, const std::string& ALog,
                                 const std::string& ASource);
// The annotated log of RaiseShaderCompileException (exposed for tests).
std::string AnnotateShaderCompileLog(const std::string& ALog, const std::string& ASource);

}  // namespace Norvale
