// TNorvaleCylinder: a unit cylinder with ringed caps, a seam column and side rows, drawn
// from GPU buffers.
#pragma once

#include "Norvale.Mesh.h"

namespace Norvale {

class TNorvaleCylinder : public TNorvaleMesh {
  NV_CLASS(TNorvaleCylinder, TNorvaleMesh)
  NV_PUBLISHED_DECL(TNorvaleCylinder)
  NV_FIELDS_DECL(TNorvaleCylinder)
 public:
  explicit TNorvaleCylinder(rtl::TComponent* AOwner);
  // Builds the shape and makes it static.
  void AfterConstruction() override;

  rtl::Integer SubdivisionsAxes() const { return FSubdivisionsAxes; }
  void SetSubdivisionsAxes(rtl::Integer AValue);
  rtl::Integer SubdivisionsCap() const { return FSubdivisionsCap; }
  void SetSubdivisionsCap(rtl::Integer AValue);
  rtl::Integer SubdivisionsHeight() const { return FSubdivisionsHeight; }
  void SetSubdivisionsHeight(rtl::Integer AValue);

  void LoadFromDefinition(TCustomDef* ADef) override { TNorvaleMesh::LoadFromDefinition(ADef); }
  void StoreToDefinition(TCustomDef* ADef) override { TNorvaleMesh::StoreToDefinition(ADef); }
  void RebuildMesh(bool AIsStatic);

 protected:
  void Resize3D() override;

 private:
  void SetSubdivision(rtl::Integer& AField, rtl::Integer AValue, rtl::Integer AMin, const char* AName);

  rtl::Integer FSubdivisionsAxes = 12;
  rtl::Integer FSubdivisionsCap = 1;
  rtl::Integer FSubdivisionsHeight = 1;
};

}  // namespace Norvale
