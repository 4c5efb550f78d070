// The framework's material source and mesh: TMaterialSource (a component holding the
// material that draws a mesh) and TCustomMesh (a 3D object drawing its TMeshData).
#pragma once

#include <cstdint>

#include "fmx/Controls3D.h"
#include "fmx/Materials.h"
#include "fmx/MeshData.h"

namespace fmx {

// Holds one material, made by CreateMaterial after construction (none in the base).
class TMaterialSource : public TFmxObject {
  NV_CLASS(TMaterialSource, TFmxObject)
 public:
  explicit TMaterialSource(rtl::TComponent* AOwner) : TFmxObject(AOwner) {}
  void AfterConstruction() override;
  TMaterial* Material() const { return FMaterial.get(); }
  // The source's material, or none without a source.
  static TMaterial* ValidMaterial(TMaterialSource* ASource) { return ASource ? ASource->Material() : nullptr; }

 protected:
  virtual TMaterial* CreateMaterial() { return nullptr; }

 private:
  rtl::TOwned<TMaterial> FMaterial;
};

// How a mesh's data is mapped into its size box (MeshMatrix): Original scales the data by
// (Width, Height, Depth) (data made in a unit box fills the object); Fit scales it evenly
// to fit inside the box, centred; Stretch maps the data's bounds onto the box; Resize
// leaves the data as it is.
enum class TMeshWrapMode : std::uint8_t { Original, Fit, Stretch, Resize };
NV_ENUM_INFO(TMeshWrapMode, "TMeshWrapMode", "Original", "Fit", "Stretch", "Resize")

class TCustomMesh : public TControl3D {
  NV_CLASS(TCustomMesh, TControl3D)
  NV_PUBLISHED_DECL(TCustomMesh)
  NV_FIELDS_DECL(TCustomMesh)
 public:
  explicit TCustomMesh(rtl::TComponent* AOwner);
  ~TCustomMesh() override;

  TMeshData* Data() const { return FData.get(); }
  TMaterialSource* MaterialSource() const { return FMaterialSource; }
  void SetMaterialSource(TMaterialSource* AValue);
  TMeshWrapMode WrapMode() const { return FWrapMode; }
  void SetWrapMode(TMeshWrapMode AValue);
  // Maps the mesh data into the object's local space (see TMeshWrapMode): translation(T1) *
  // scaling(S) * translation(T2); an invalid bounding box of the data gives the identity.
  TMatrix3D MeshMatrix() const;

  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  // Draws the data at MeshMatrix * AbsoluteMatrix with the source's material.
  void Render() override;
  // The nearest triangle of the data along the ray.
  bool DoRayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) override;

 private:
  rtl::TOwned<TMeshData> FData;
  TMaterialSource* FMaterialSource = nullptr;
  TMeshWrapMode FWrapMode = TMeshWrapMode::Stretch;
};

}  // namespace fmx
