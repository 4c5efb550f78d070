/*
 * Builds the default uniform block that materials start from, setting only the non-zero values
 * after a full clear.
 */
#include "Norvale.Material.ShaderData.h"

#include <cstring>

namespace Norvale {

TNorvaleShaderData TNorvaleShaderData::Create() {
  TNorvaleShaderData data;
  // Every byte, padding included, goes to the GPU: start from zero.
  std::memset(static_cast<void*>(&data), 0, sizeof(data));
  data.ShadingModel = 2;
  data.ShadingIntensity = 1.0f;
  data.Brightness = 1.0f;
  data.ViewSize.Z = 1.0f;
  data.ViewSize.W = 1000.0f;
  data.ClippingPlane = TVector3D::Create(0, 0, 0, 0);
  // The material struct then gets its own defaults, so it is not left all zero.
  InitShaderMaterialData(data.Material);
  data.FogMode = ShaderFogEnabled | ShaderFogLinear;
  data.FogDensity = 0.001f;
  data.FogStart = 100.0f;
  data.FogEnd = 500.0f;
  data.FogColor = TAlphaColorF::Create(TAlphaColor(0xFF000000));
  return data;
}

}  // namespace Norvale
