// The vertex-colour shading material and its source: lit, coloured by the vertices, no
// textures.
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

class TNorvaleVertexColorMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvaleVertexColorMaterial, TNorvaleDefaultMaterial)
 public:
  using TNorvaleDefaultMaterial::TNorvaleDefaultMaterial;

  // After each build of a stage: that builder gets "USE_VERTEXCOLOR" and "LIGHTING" and
  // loses "USE_TEXTURE" and "USE_TEXTURE0" (in effect from the next build).
  void BuildVertexShaderSource() override;
  void BuildFragmentShaderSource() override;

 protected:
  void DoInitialize() override;

 private:
  static void KeepVertexColors(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleVertexColorMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvaleVertexColorMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleVertexColorMaterialSource)
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
