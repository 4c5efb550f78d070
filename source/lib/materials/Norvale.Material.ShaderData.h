// TNorvaleShaderData: the per-material uniform data of every shading material, the host
// side of the std140 uniform block "ShaderData" that the generated GLSL declares member for
// member (Norvale.Material.GLSL). The record is copied verbatim into the GPU buffer, so
// every offset, size and padding byte below is part of the format: 6,352 bytes in all.
//
// Vectors are TVector3D (x, y, z, w), colours TAlphaColorF (r, g, b, a), matrices TMatrix3D
// stored row by row (m11 .. m44); integers are signed 32-bit, floats IEEE single.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Norvale.Context.Types.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"

namespace Norvale {

using fmx::TMatrix3D;
using fmx::TPointF;

// Bits of Options, tested by the shaders as c_ClipPlaneFlag and c_IsTranslucent.
inline constexpr std::int32_t ShaderOptionClipPlane = 1;
inline constexpr std::int32_t ShaderOptionTranslucent = 2;

// Bits of FogMode, the shaders' GLI_FOG_ENABLED, GLI_FOG_MODE_LINEAR, GLI_FOG_MODE_EXP and
// GLI_FOG_MODE_EXP2. Without the enabled bit the fog factor is 1.
inline constexpr std::int32_t ShaderFogEnabled = 1;
inline constexpr std::int32_t ShaderFogLinear = 2;
inline constexpr std::int32_t ShaderFogExp = 4;
inline constexpr std::int32_t ShaderFogExp2 = 8;

// One entry of the material's texture table (GLSL struct Texture, 32 bytes).
struct TNorvaleShaderTexture {
  TVector3D Feature;           // never written
  TPointF Tiling{1, 1};        // tiling of the pool entry of the same index
  std::uint8_t Padding[8] = {};
};

// The material colours, switches and tilings (GLSL struct Material, 656 bytes).
struct TNorvaleShaderMaterial {
  TAlphaColorF Emissive;
  TAlphaColorF Ambient;
  TAlphaColorF Diffuse;
  TAlphaColorF Specular;
  TAlphaColorF Clipping;        // rgb the colour to discard, a the tolerance per channel
  TPointF AlphaCutoff;          // x 1 while the cut-off is on, y the cut-off value
  Single ToneMapExp = 0;        // tone-mapping exposure, 0 to 10
  std::uint8_t Padding1[4] = {};
  TVector3D Displacement;       // scale per axis (xyz) and strength (w)
  TVector3D Features;           // x the opacity of the current draw
  Single Shininess = 0;         // 0 to 100
  std::int32_t Textures = 0;    // entries of the material's texture pool
  std::int32_t PoolTexturesOffset = 0;
  std::int32_t PoolTextures = 0;  // samplers of the array PoolTexture
  TNorvaleShaderTexture Texture[16];
};

// Render-pass inputs and per-material extras (GLSL struct PassData, 672 bytes).
struct TNorvaleShaderPassData {
  TMatrix3D ShadowMapMatrix[8];
  TMatrix3D ReflectTextureMatrix;  // reflection or environment input
  TMatrix3D RefractTextureMatrix;
  Single ReflectionPower = 0;
  Single RefractionPower = 0;
  Single TranslucentDistance = 0;
  Single NormalIntensity = 0;      // signed normal-map intensity
  std::int32_t ParallaxLevels = 0;  // 4 to 256
  Single PBRMetallic = 0;
  Single PBRRoughness = 0;
  Single PBRAO = 0;
};

struct TNorvaleShaderData {
  TMatrix3D ModelViewProjectionMatrix;
  TMatrix3D ViewMatrix;
  TMatrix3D ProjectionMatrix;
  TVector3D TimeInfo;  // x start, y render, z last render, w elapsed time (seconds)
  TVector3D EyePos;
  TPoint3D ViewDir;
  std::int32_t ShadingModel = 0;  // ordinal of TNorvaleShadingModel
  TNorvaleShaderMaterial Material;
  TNorvaleShaderLight Lights[32];
  std::int32_t LightsCount = 0;
  std::int32_t Options = 0;  // ShaderOption* bits
  Single ShadingIntensity = 0;
  Single Brightness = 0;
  std::int32_t FogMode = 0;  // ShaderFog* bits
  Single FogDensity = 0;
  Single FogStart = 0;
  Single FogEnd = 0;
  TAlphaColorF FogColor;
  TVector3D FrustumMin;
  TVector3D FrustumMax;
  TVector3D SceneMin;
  TVector3D SceneMax;
  TVector3D BoundaryMin;  // intersection of frustum and scene boundaries
  TVector3D BoundaryMax;
  TVector3D ViewSize;     // width, height (pixels), near plane, far plane
  TVector3D ClippingPlane;
  TNorvaleShaderPassData PassData;

  // The initial block: every byte zero, then shading model 2 (Blinn-Phong), shading
  // intensity and brightness 1, near and far limits 1 and 1000, the material struct from
  // InitShaderMaterialData, fog bits 3 with density 0.001, start 100, end 500 and opaque
  // black.
  static TNorvaleShaderData Create();
};

inline constexpr std::size_t ShaderDataSize = 6352;

static_assert(sizeof(TNorvaleShaderTexture) == 32);
static_assert(offsetof(TNorvaleShaderTexture, Tiling) == 16);

static_assert(sizeof(TNorvaleShaderMaterial) == ShaderMaterialDataSize);
static_assert(offsetof(TNorvaleShaderMaterial, Emissive) == 0);
static_assert(offsetof(TNorvaleShaderMaterial, Ambient) == 16);
static_assert(offsetof(TNorvaleShaderMaterial, Diffuse) == 32);
static_assert(offsetof(TNorvaleShaderMaterial, Specular) == 48);
static_assert(offsetof(TNorvaleShaderMaterial, Clipping) == 64);
static_assert(offsetof(TNorvaleShaderMaterial, AlphaCutoff) == 80);
static_assert(offsetof(TNorvaleShaderMaterial, ToneMapExp) == 88);
static_assert(offsetof(TNorvaleShaderMaterial, Displacement) == 96);
static_assert(offsetof(TNorvaleShaderMaterial, Features) == 112);
static_assert(offsetof(TNorvaleShaderMaterial, Shininess) == 128);
static_assert(offsetof(TNorvaleShaderMaterial, Textures) == 132);
static_assert(offsetof(TNorvaleShaderMaterial, PoolTexturesOffset) == 136);
static_assert(offsetof(TNorvaleShaderMaterial, PoolTextures) == 140);
static_assert(offsetof(TNorvaleShaderMaterial, Texture) == 144);

static_assert(sizeof(TNorvaleShaderPassData) == 672);
static_assert(offsetof(TNorvaleShaderPassData, ReflectTextureMatrix) == 512);
static_assert(offsetof(TNorvaleShaderPassData, RefractTextureMatrix) == 576);
static_assert(offsetof(TNorvaleShaderPassData, ReflectionPower) == 640);
static_assert(offsetof(TNorvaleShaderPassData, RefractionPower) == 644);
static_assert(offsetof(TNorvaleShaderPassData, TranslucentDistance) == 648);
static_assert(offsetof(TNorvaleShaderPassData, NormalIntensity) == 652);
static_assert(offsetof(TNorvaleShaderPassData, ParallaxLevels) == 656);
static_assert(offsetof(TNorvaleShaderPassData, PBRMetallic) == 660);
static_assert(offsetof(TNorvaleShaderPassData, PBRRoughness) == 664);
static_assert(offsetof(TNorvaleShaderPassData, PBRAO) == 668);

static_assert(sizeof(TNorvaleShaderData) == ShaderDataSize && ShaderDataSize % 16 == 0);
static_assert(std::is_trivially_copyable_v<TNorvaleShaderData>, "copied verbatim into the GPU buffer");
static_assert(offsetof(TNorvaleShaderData, ModelViewProjectionMatrix) == 0);
static_assert(offsetof(TNorvaleShaderData, ViewMatrix) == 64);
static_assert(offsetof(TNorvaleShaderData, ProjectionMatrix) == 128);
static_assert(offsetof(TNorvaleShaderData, TimeInfo) == 192);
static_assert(offsetof(TNorvaleShaderData, EyePos) == 208);
static_assert(offsetof(TNorvaleShaderData, ViewDir) == 224);
static_assert(offsetof(TNorvaleShaderData, ShadingModel) == 236);
static_assert(offsetof(TNorvaleShaderData, Material) == 240);
static_assert(offsetof(TNorvaleShaderData, Lights) == 896);
static_assert(offsetof(TNorvaleShaderData, LightsCount) == 5504);
static_assert(offsetof(TNorvaleShaderData, Options) == 5508);
static_assert(offsetof(TNorvaleShaderData, ShadingIntensity) == 5512);
static_assert(offsetof(TNorvaleShaderData, Brightness) == 5516);
static_assert(offsetof(TNorvaleShaderData, FogMode) == 5520);
static_assert(offsetof(TNorvaleShaderData, FogDensity) == 5524);
static_assert(offsetof(TNorvaleShaderData, FogStart) == 5528);
static_assert(offsetof(TNorvaleShaderData, FogEnd) == 5532);
static_assert(offsetof(TNorvaleShaderData, FogColor) == 5536);
static_assert(offsetof(TNorvaleShaderData, FrustumMin) == 5552);
static_assert(offsetof(TNorvaleShaderData, FrustumMax) == 5568);
static_assert(offsetof(TNorvaleShaderData, SceneMin) == 5584);
static_assert(offsetof(TNorvaleShaderData, SceneMax) == 5600);
static_assert(offsetof(TNorvaleShaderData, BoundaryMin) == 5616);
static_assert(offsetof(TNorvaleShaderData, BoundaryMax) == 5632);
static_assert(offsetof(TNorvaleShaderData, ViewSize) == 5648);
static_assert(offsetof(TNorvaleShaderData, ClippingPlane) == 5664);
static_assert(offsetof(TNorvaleShaderData, PassData) == 5680);

}  // namespace Norvale
