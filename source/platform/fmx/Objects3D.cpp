/*
 * Implements the material source, which builds its material once after construction, and the mesh,
 * which draws its TMeshData through MeshMatrix. The mesh holds its source by plain pointer and
 * registers for free notification, so Notification clears the pointer when the source goes and the
 * destructor deregisters. Render and DoRayCastIntersect both combine MeshMatrix with
 * AbsoluteMatrix, so a ray hits the data where it is drawn.
 */
#include "fmx/Objects3D.h"

#include <cmath>

namespace fmx {

NV_IMPLEMENT_CLASS(TMaterialSource, "FMX.Types3D")
NV_IMPLEMENT_CLASS(TCustomMesh, "FMX.Objects3D")
NV_PUBLISHED(TCustomMesh) {
  return {
      Prop("MaterialSource", &TCustomMesh::MaterialSource, &TCustomMesh::SetMaterialSource),
      Prop("WrapMode", &TCustomMesh::WrapMode, &TCustomMesh::SetWrapMode).Default(TMeshWrapMode::Stretch),
  };
}
NV_FIELDS(TCustomMesh) {
  return {
      Field("FData", &TCustomMesh::FData),
      Field("FMaterialSource", &TCustomMesh::FMaterialSource),
      Field("FWrapMode", &TCustomMesh::FWrapMode),
  };
}

void TMaterialSource::AfterConstruction() {
  inherited::AfterConstruction();
  // CreateMaterial is virtual and called after construction rather than in the constructor, so a
  // derived source's override is the one that runs.
  FMaterial.reset(CreateMaterial());
}

TCustomMesh::TCustomMesh(rtl::TComponent* AOwner) : TControl3D(AOwner), FData(rtl::CreateOwned<TMeshData>()) {}

TCustomMesh::~TCustomMesh() { SetMaterialSource(nullptr); }

void TCustomMesh::SetMaterialSource(TMaterialSource* AValue) {
  if (FMaterialSource == AValue) return;
  if (FMaterialSource) FMaterialSource->RemoveFreeNotification(this);
  FMaterialSource = AValue;
  if (FMaterialSource) FMaterialSource->FreeNotification(this);
  Repaint();
}

void TCustomMesh::SetWrapMode(TMeshWrapMode AValue) {
  if (FWrapMode == AValue) return;
  FWrapMode = AValue;
  Repaint();
}

void TCustomMesh::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent == FMaterialSource) FMaterialSource = nullptr;
}

TMatrix3D TCustomMesh::MeshMatrix() const {
  if (FWrapMode == TMeshWrapMode::Resize) return TMatrix3D::Identity();
  const TBoundingBox box = FData->GetBoundingBox();
  const Single values[6] = {box.Left, box.Top, box.Near, box.Right, box.Bottom, box.Far};
  // A NaN in any bound, or a minimum above its maximum on any axis, leaves the data unmapped.
  for (Single v : values)
    if (std::isnan(v)) return TMatrix3D::Identity();
  if (box.Left > box.Right || box.Top > box.Bottom || box.Near > box.Far) return TMatrix3D::Identity();
  const Single w = Width(), h = Height(), d = Depth();
  TPoint3D scale{1, 1, 1}, first, second;
  switch (FWrapMode) {
    case TMeshWrapMode::Original:
      scale = {w, h, d};
      break;
    case TMeshWrapMode::Fit: {
      Single ratio = 1;
      const TBoundingBox fitted = box.FitInto(TBoundingBox::Create({-w / 2, -h / 2, -d / 2}, {w / 2, h / 2, d / 2}), ratio);
      // FitInto reports its factor in ratio; the scale is its reciprocal on every axis, so the
      // data keeps its proportions.
      scale = TPoint3D{1, 1, 1} / ratio;
      first = -box.MinPoint();
      second = fitted.MinPoint();
      break;
    }
    case TMeshWrapMode::Stretch:
      // An axis thinner than 0.0001 keeps scale 1 instead of dividing by nearly zero. E.g. data
      // from x=2 to x=6 in a width of 8: translate by -2, scale by 2, translate by -4, so 2 maps
      // to -4 and 6 to 4.
      if (box.Width() > 0.0001f) scale.X = w / box.Width();
      if (box.Height() > 0.0001f) scale.Y = h / box.Height();
      if (box.Depth() > 0.0001f) scale.Z = d / box.Depth();
      first = -box.MinPoint();
      second = {-w / 2, -h / 2, -d / 2};
      break;
    case TMeshWrapMode::Resize:
      break;
  }
  return TMatrix3D::CreateTranslation(first) * TMatrix3D::CreateScaling(scale) * TMatrix3D::CreateTranslation(second);
}

void TCustomMesh::Render() {
  TContext3D* context = Context();
  if (!context) return;
  // The mesh matrix comes first, so the data is mapped into local space before the object's own
  // transform applies.
  context->SetMatrix(MeshMatrix() * AbsoluteMatrix());
  FData->Render(context, TMaterialSource::ValidMaterial(FMaterialSource), AbsoluteOpacity());
}

bool TCustomMesh::DoRayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) {
  const TMatrix3D toWorld = MeshMatrix() * AbsoluteMatrix();
  // The ray is taken into the data's space by the inverse; the direction goes as a vector with w =
  // 0 so translation does not move it, and the hit returns to world space through toWorld.
  const TMatrix3D toMesh = toWorld.Inverse();
  const TPoint3D origin = ARayPos * toMesh;
  const TPoint3D dir = (TVector3D::Create(ARayDir, 0) * toMesh).ToPoint3D();
  TPoint3D hit;
  if (!FData->RayCastIntersect(origin, dir, hit)) return false;
  AIntersection = hit * toWorld;
  return true;
}

}  // namespace fmx
