// TNorvaleSphere: a unit sphere of latitude rows and longitude columns with a seam column
// and one pole vertex per column, drawn from GPU buffers.
#pragma once

#include "Norvale.Mesh.h"

namespace Norvale {

class TNorvaleSphere : public TNorvaleMesh {
  NV_CLASS(TNorvaleSphere, TNorvaleMesh)
  NV_PUBLISHED_DECL(TNorvaleSphere)
  NV_FIELDS_DECL(TNorvaleSphere)
 public:
  explicit TNorvaleSphere(rtl::TComponent* AOwner);
  // Builds the shape and makes it static.
  void AfterConstruction() override;

  rtl::Integer SubdivisionsAxes() const { return FSubdivisionsAxes; }
  void SetSubdivisionsAxes(rtl::Integer AValue);
  rtl::Integer SubdivisionsHeight() const { return FSubdivisionsHeight; }
  void SetSubdivisionsHeight(rtl::Integer AValue);

  void LoadFromDefinition(TCustomDef* ADef) override { TNorvaleMesh::LoadFromDefinition(ADef); }
  void StoreToDefinition(TCustomDef* ADef) override { TNorvaleMesh::StoreToDefinition(ADef); }
  void RebuildMesh(bool AIsStatic);

 protected:
  void Resize3D() override;

 private:
  rtl::Integer FSubdivisionsAxes = 16;
  rtl::Integer FSubdivisionsHeight = 12;
};

}  // namespace Norvale
