// TNorvaleCapsule: two half spheres of Radius joined by a straight part, built in the units
// of the control's Height and rebuilt on every resize; drawn from GPU buffers.
#pragma once

#include "Norvale.Mesh.h"

namespace Norvale {

// A point of the unit sphere at longitude ALongitude and latitude ALatitude (degrees), its
// X and Z scaled by AScaleXZ and its Y by AScaleY.
fmx::TPoint3D CapsuleSpherePoint(rtl::Single ALongitude, rtl::Single ALatitude, rtl::Single AScaleXZ,
                                 rtl::Single AScaleY);

class TNorvaleCapsule : public TNorvaleMesh {
  NV_CLASS(TNorvaleCapsule, TNorvaleMesh)
  NV_PUBLISHED_DECL(TNorvaleCapsule)
  NV_FIELDS_DECL(TNorvaleCapsule)
 public:
  explicit TNorvaleCapsule(rtl::TComponent* AOwner);
  // Builds the shape and makes it static.
  void AfterConstruction() override;

  rtl::Single Radius() const { return FRadius; }
  virtual void SetRadius(rtl::Single AValue);
  rtl::Integer Segments() const { return FSegments; }
  virtual void SetSegments(rtl::Integer AValue);
  rtl::Integer Rings() const { return FRings; }
  virtual void SetRings(rtl::Integer AValue);

  void LoadFromDefinition(TCustomDef* ADef) override { TNorvaleMesh::LoadFromDefinition(ADef); }
  void StoreToDefinition(TCustomDef* ADef) override { TNorvaleMesh::StoreToDefinition(ADef); }
  void RebuildMesh();

 protected:
  void Resize3D() override;

 private:
  rtl::Single FRadius = 0.25f;
  rtl::Integer FSegments = 32;
  rtl::Integer FRings = 8;
};

}  // namespace Norvale
