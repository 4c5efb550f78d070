/*
 * Builds the 3D object tree on top of the 2D framework: 3D positions, TControl3D placement and
 * rendering, the dummy, camera, light and proxy objects, and TViewport3DInput, which routes a
 * viewport's mouse, key and drag input to 3D objects. A change of position, scale or rotation runs
 * MatrixChanged, which rebuilds the local matrix, marks the cached absolute matrices of the whole
 * subtree stale and asks the viewport to render. Rendering descends through RenderInternal, which
 * sets the context state, runs Render and OnRender, then visits the children in the rendering list
 * (opaque ones first). Hit testing casts a pick ray from a viewport point against each object's
 * size box and keeps the nearest hit. TViewport3DInput tracks the hovered, pressed, focused and
 * dragging objects through free notifications and re-checks an alive flag after every handler.
 */
#include "fmx/Controls3D.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TPosition3D, "FMX.Types3D")
NV_PUBLISHED(TPosition3D) {
  // Point is never stored because X, Y and Z carry the same value, and each of those is written
  // only when it differs from the default given to the constructor.
  return {
      Prop("X", &TPosition3D::X, &TPosition3D::SetX).Stored(&TPosition3D::IsXStored),
      Prop("Y", &TPosition3D::Y, &TPosition3D::SetY).Stored(&TPosition3D::IsYStored),
      Prop("Z", &TPosition3D::Z, &TPosition3D::SetZ).Stored(&TPosition3D::IsZStored),
      Prop("Point", &TPosition3D::Point, &TPosition3D::SetPoint).Stored(false),
  };
}
NV_IMPLEMENT_CLASS(TControl3D, "FMX.Controls3D")
NV_PUBLISHED(TControl3D) {
  // Width, Height, Depth and Opacity are written only when they are not 1, their starting values;
  // Position, RotationAngle and Scale are nested objects whose own coordinates decide what is
  // stored.
  return {
      Prop("Position", &TControl3D::Position),
      Prop("RotationAngle", &TControl3D::RotationAngle),
      Prop("Scale", &TControl3D::Scale),
      Prop("Width", &TControl3D::Width, &TControl3D::SetWidth).Stored([](TControl3D& C) { return C.Width() != 1; }),
      Prop("Height", &TControl3D::Height, &TControl3D::SetHeight).Stored([](TControl3D& C) { return C.Height() != 1; }),
      Prop("Depth", &TControl3D::Depth, &TControl3D::SetDepth).Stored([](TControl3D& C) { return C.Depth() != 1; }),
      Prop("HitTest", &TControl3D::HitTest, &TControl3D::SetHitTest).Default(true),
      Prop("Locked", &TControl3D::Locked, &TControl3D::SetLocked).Default(false),
      Prop("Opacity", &TControl3D::Opacity, &TControl3D::SetOpacity).Stored([](TControl3D& C) { return C.Opacity() != 1; }),
      Prop("Opaque", &TControl3D::Opaque, &TControl3D::SetOpaque).Default(false),
      Prop("Projection", &TControl3D::Projection, &TControl3D::SetProjection).Default(TProjection::Camera),
      Prop("TwoSide", &TControl3D::TwoSide, &TControl3D::SetTwoSide).Default(false),
      Prop("Visible", &TControl3D::Visible, &TControl3D::SetVisible).Default(true),
      Prop("ZWrite", &TControl3D::ZWrite, &TControl3D::SetZWrite).Default(true),
      Prop("OnRender", &TControl3D::OnRender),
      Prop("OnMouseDown", &TControl3D::OnMouseDown),
      Prop("OnMouseMove", &TControl3D::OnMouseMove),
      Prop("OnMouseUp", &TControl3D::OnMouseUp),
      Prop("OnClick", &TControl3D::OnClick),
      Prop("OnDblClick", &TControl3D::OnDblClick),
      Prop("OnMouseWheel", &TControl3D::OnMouseWheel),
      Prop("OnMouseEnter", &TControl3D::OnMouseEnter),
      Prop("OnMouseLeave", &TControl3D::OnMouseLeave),
      Prop("OnKeyDown", &TControl3D::OnKeyDown),
      Prop("OnKeyUp", &TControl3D::OnKeyUp),
      Prop("OnDragEnter", &TControl3D::OnDragEnter),
      Prop("OnDragLeave", &TControl3D::OnDragLeave),
      Prop("OnDragOver", &TControl3D::OnDragOver),
      Prop("OnDragDrop", &TControl3D::OnDragDrop),
      Prop("OnDragEnd", &TControl3D::OnDragEnd),
  };
}
// The placement objects are assigned first; the rotation state and local matrix then take
// the source's exact values. The viewport, the cached absolute matrices and the rendering
// list belong to where the copy is placed.
NV_FIELDS(TControl3D) {
  using C = TControl3D;
  return {
      Field("FPosition", &C::FPosition),
      Field("FRotationAngle", &C::FRotationAngle),
      Field("FScale", &C::FScale),
      Field("FQuaternion", &C::FQuaternion),
      Field("FSavedRotationAngle", &C::FSavedRotationAngle),
      Field("FLocalMatrix", &C::FLocalMatrix),
      Field("FWidth", &C::FWidth),
      Field("FHeight", &C::FHeight),
      Field("FDepth", &C::FDepth),
      Field("FVisible", &C::FVisible),
      Field("FOpacity", &C::FOpacity),
      Field("FOpaque", &C::FOpaque),
      Field("FZWrite", &C::FZWrite),
      Field("FTwoSide", &C::FTwoSide),
      Field("FHitTest", &C::FHitTest),
      Field("FLocked", &C::FLocked),
      Field("FProjection", &C::FProjection),
      Field("OnRender", &C::OnRender),
      Field("OnMouseDown", &C::OnMouseDown),
      Field("OnMouseMove", &C::OnMouseMove),
      Field("OnMouseUp", &C::OnMouseUp),
      Field("OnClick", &C::OnClick),
      Field("OnDblClick", &C::OnDblClick),
      Field("OnMouseWheel", &C::OnMouseWheel),
      Field("OnMouseEnter", &C::OnMouseEnter),
      Field("OnMouseLeave", &C::OnMouseLeave),
      Field("OnKeyDown", &C::OnKeyDown),
      Field("OnKeyUp", &C::OnKeyUp),
      Field("OnDragEnter", &C::OnDragEnter),
      Field("OnDragLeave", &C::OnDragLeave),
      Field("OnDragOver", &C::OnDragOver),
      Field("OnDragDrop", &C::OnDragDrop),
      Field("OnDragEnd", &C::OnDragEnd),
  };
}
NV_IMPLEMENT_CLASS(TDummy, "FMX.Objects3D")
NV_IMPLEMENT_CLASS(TCamera, "FMX.Controls3D")
NV_PUBLISHED(TCamera) {
  return {
      Prop("AngleOfView", &TCamera::AngleOfView, &TCamera::SetAngleOfView).Stored([](TCamera& C) {
        return C.AngleOfView() != 45;
      }),
      Prop("Target", &TCamera::Target, &TCamera::SetTarget),
  };
}
NV_FIELDS(TCamera) {
  return {
      Field("FAngleOfView", &TCamera::FAngleOfView),
      Field("FTarget", &TCamera::FTarget),
  };
}
NV_IMPLEMENT_CLASS(TLight, "FMX.Controls3D")
NV_PUBLISHED(TLight) {
  return {
      Prop("Color", &TLight::Color, &TLight::SetColor).Default(claWhite),
      Prop("LightType", &TLight::LightType, &TLight::SetLightType).Default(TLightType::Directional),
      Prop("SpotCutOff", &TLight::SpotCutOff, &TLight::SetSpotCutOff).Stored([](TLight& L) { return L.SpotCutOff() != 180; }),
      Prop("SpotExponent", &TLight::SpotExponent, &TLight::SetSpotExponent).Stored([](TLight& L) {
        return L.SpotExponent() != 0;
      }),
      Prop("Enabled", &TLight::Enabled, &TLight::SetEnabled).Default(true),
  };
}
NV_FIELDS(TLight) {
  return {
      Field("FEnabled", &TLight::FEnabled),
      Field("FLightType", &TLight::FLightType),
      Field("FColor", &TLight::FColor),
      Field("FSpotCutOff", &TLight::FSpotCutOff),
      Field("FSpotExponent", &TLight::FSpotExponent),
  };
}
NV_IMPLEMENT_CLASS(TProxyObject, "FMX.Objects3D")
NV_PUBLISHED(TProxyObject) {
  return {
      Prop("SourceObject", &TProxyObject::SourceObject, &TProxyObject::SetSourceObject),
  };
}
NV_FIELDS(TProxyObject) { return {Field("FSourceObject", &TProxyObject::FSourceObject)}; }

namespace {

// Runs during static initialisation, so that these four classes can be found by name when a form
// description is read.
const bool GControls3DRegistered = [] {
  rtl::RegisterClasses(
      {TDummy::StaticClass(), TCamera::StaticClass(), TLight::StaticClass(), TProxyObject::StaticClass()});
  return true;
}();

// An angle in degrees brought into [0, 360).
Single NormalizeAngle(Single AAngle) {
  Single result = AAngle - 360.0f * std::trunc(AAngle / 360.0f);
  if (result < 0) result += 360.0f;
  return result;
}

constexpr Single DegToRad(Single ADegrees) { return ADegrees * std::numbers::pi_v<Single> / 180.0f; }

// Used by MatrixChanged to treat scale and position values near their neutral values as exactly
// neutral.
bool SameValue(Single A, Single B, Single AEpsilon) { return std::abs(A - B) <= AEpsilon; }

// One coordinate of a 3D position: the coordinate's own event when it has one, else AOnChange.
void SetCoordinate(rtl::TObject* ASender, Single& ACoordinate, Single AValue, const rtl::TNotifyEvent& AOnCoordinate,
                   const rtl::TNotifyEvent& AOnChange) {
  // An unchanged value fires nothing. For the rotation angle this precedence matters: setting only
  // X runs OnChangeX (RotationAxisChanged) and never the general OnChange.
  if (ACoordinate == AValue) return;
  ACoordinate = AValue;
  if (AOnCoordinate)
    AOnCoordinate(ASender);
  else if (AOnChange)
    AOnChange(ASender);
}

}  // namespace

// --- TPosition3D -----------------------------------------------------------------------------------

void TPosition3D::SetX(Single AValue) { SetCoordinate(this, FPoint.X, AValue, OnChangeX, OnChange); }

void TPosition3D::SetY(Single AValue) { SetCoordinate(this, FPoint.Y, AValue, OnChangeY, OnChange); }

void TPosition3D::SetZ(Single AValue) { SetCoordinate(this, FPoint.Z, AValue, OnChangeZ, OnChange); }

// Changes all three coordinates at once and always fires the general OnChange, never the
// per-coordinate events, so a rotation set this way goes through RotationChanged.
void TPosition3D::SetPoint(const TPoint3D& AValue) {
  if (FPoint == AValue) return;
  FPoint = AValue;
  if (OnChange) OnChange(this);
}

void TPosition3D::Assign(rtl::TPersistent* ASource) {
  // Copying goes through SetPoint, so the target's owner reacts (its matrix is rebuilt) exactly as
  // if the point had been set.
  if (auto* source = dynamic_cast<TPosition3D*>(ASource)) {
    SetPoint(source->FPoint);
    return;
  }
  inherited::Assign(ASource);
}

// --- TControl3D ------------------------------------------------------------------------------------

TControl3D::TControl3D(rtl::TComponent* AOwner)
    : TFmxObject(AOwner),
      FPosition(rtl::CreateOwned<TPosition3D>()),
      FRotationAngle(rtl::CreateOwned<TPosition3D>()),
      FScale(rtl::CreateOwned<TPosition3D>(TPoint3D{1, 1, 1})) {
  // Position and scale rebuild the matrix directly; the rotation angle goes through the
  // quaternion, because angles only describe the change since the last one applied.
  FPosition->OnChange = [this](rtl::TObject*) { MatrixChanged(); };
  FScale->OnChange = [this](rtl::TObject*) { MatrixChanged(); };
  FRotationAngle->OnChange = [this](rtl::TObject*) { RotationChanged(); };
  // Each per-axis event handles one axis, so a single coordinate change rotates about that axis
  // alone.
  FRotationAngle->OnChangeX = [this](rtl::TObject*) { RotationAxisChanged(0); };
  FRotationAngle->OnChangeY = [this](rtl::TObject*) { RotationAxisChanged(1); };
  FRotationAngle->OnChangeZ = [this](rtl::TObject*) { RotationAxisChanged(2); };
}

TControl3D::~TControl3D() {
  // Tells any RenderInternal on the stack, whose OnRender handler freed this object, to stop
  // before touching it again.
  if (FAlive) *FAlive = false;
  // Leave the parent while still a 3D object, so that it drops this one from its lists.
  if (Parent()) Parent()->RemoveObject(this);
}

void TControl3D::Loaded() {
  inherited::Loaded();
  // Properties read from a form description set the matrices while loading; recalculating here
  // makes every absolute matrix follow the final tree.
  RecalcAbsolute();
}

void TControl3D::RotationChanged() {
  // Converts the rotation angles into quaternion steps. For each axis, the difference from the
  // last applied angle, normalised to [0, 360), is multiplied into FQuaternion about that axis, in
  // X, Y, Z order. The saved angles keep the raw values while the visible ones are normalised:
  // setting X from 0 to 370 rotates by 10 degrees, saves 370 and shows 10; a later read of 10
  // against 370 gives NormalizeAngle(-360) = 0, so no extra turn follows.
  static const TPoint3D axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const TPoint3D angles = FRotationAngle->Point();
  const Single current[3] = {angles.X, angles.Y, angles.Z};
  const Single saved[3] = {FSavedRotationAngle.X, FSavedRotationAngle.Y, FSavedRotationAngle.Z};
  Single normalised[3] = {current[0], current[1], current[2]};
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    const Single delta = NormalizeAngle(current[i] - saved[i]);
    // A NaN difference also counts as a change for this axis.
    if (delta != 0 || std::isnan(delta)) {
      FQuaternion = FQuaternion * TQuaternion3D::Create(axes[i], DegToRad(delta));
      normalised[i] = NormalizeAngle(current[i]);
      changed = true;
    }
  }
  if (!changed) return;
  FSavedRotationAngle = angles;
  // Writes the normalised angles back without firing OnChange, which would otherwise run this
  // method again.
  FRotationAngle->SetPointNoChange({normalised[0], normalised[1], normalised[2]});
  MatrixChanged();
}

// The one-axis form of RotationChanged, reached when a single coordinate of RotationAngle is set:
// only that axis's difference is applied, and the other axes' saved angles stay as they are.
void TControl3D::RotationAxisChanged(int AAxis) {
  static const TPoint3D axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  TPoint3D angles = FRotationAngle->Point();
  Single* current = AAxis == 0 ? &angles.X : AAxis == 1 ? &angles.Y : &angles.Z;
  Single* saved = AAxis == 0 ? &FSavedRotationAngle.X : AAxis == 1 ? &FSavedRotationAngle.Y : &FSavedRotationAngle.Z;
  const Single delta = NormalizeAngle(*current - *saved);
  // A change by a whole number of turns (for example from 10 to 370) leaves the quaternion and the
  // shown angle as they are.
  if (delta == 0) return;
  FQuaternion = FQuaternion * TQuaternion3D::Create(axes[AAxis], DegToRad(delta));
  MatrixChanged();
  *saved = *current;
  *current = NormalizeAngle(*current);
  FRotationAngle->SetPointNoChange(angles);
}

void TControl3D::ResetRotationAngle() {
  // Drops every accumulated rotation; the shown and saved angles both go back to zero, so the next
  // angle set is measured from no rotation.
  FQuaternion = TQuaternion3D::Identity();
  FRotationAngle->SetPointNoChange({});
  FSavedRotationAngle = {};
  MatrixChanged();
}

void TControl3D::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  static const rtl::TFormatSettings f = rtl::TFormatSettings::Invariant();
  // Stores the rotation as text "(x,y,z,w)", the quaternion's imaginary part then its real part,
  // in the invariant format, and writes it only when the rotation is not the identity. Reading
  // "(0,0,0,1)" gives the identity.
  AFiler->DefineProperty(
      "Quanternion",
      [this](rtl::TReader& AReader) {
        std::string text = AReader.ReadString();
        // Both brackets are required, and anything other than exactly four comma-separated numbers
        // raises EReadError.
        if (text.size() < 2 || text.front() != '(' || text.back() != ')') throw rtl::EReadError("Invalid property value");
        text = text.substr(1, text.size() - 2);
        std::vector<Single> values;
        size_t start = 0;
        for (;;) {
          const size_t comma = text.find(',', start);
          // For the last piece, comma is npos, so the substring runs to the end of the text.
          values.push_back(static_cast<Single>(rtl::StrToFloat(text.substr(start, comma - start), f)));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        if (values.size() != 4) throw rtl::EReadError("Invalid property value");
        SetQuaternion(TQuaternion3D{{values[0], values[1], values[2]}, values[3]});
      },
      [this](rtl::TWriter& AWriter) {
        AWriter.WriteString("(" + rtl::FloatToStr(FQuaternion.ImagPart.X, f) + "," + rtl::FloatToStr(FQuaternion.ImagPart.Y, f) +
                            "," + rtl::FloatToStr(FQuaternion.ImagPart.Z, f) + "," + rtl::FloatToStr(FQuaternion.RealPart, f) +
                            ")");
      },
      !(FQuaternion == TQuaternion3D::Identity()));
}

void TControl3D::SetQuaternion(const TQuaternion3D& AValue) {
  // Taken as given: the RotationAngle values are not updated to match it.
  FQuaternion = AValue;
  MatrixChanged();
}

void TControl3D::MatrixChanged() {
  // Builds scale, then rotation, then translation. Points are row vectors multiplied on the left
  // (APoint * matrix), so this is also the order in which they apply to a point. Near-neutral
  // parts (scale within 1e-4 of 1, position within 0.001 of 0) are skipped rather than multiplied
  // in.
  TMatrix3D m = TMatrix3D::Identity();
  const TPoint3D s = FScale->Point();
  if (!(SameValue(s.X, 1, 1e-4f) && SameValue(s.Y, 1, 1e-4f) && SameValue(s.Z, 1, 1e-4f)))
    m = m * TMatrix3D::CreateScaling(s);
  if (!(FQuaternion == TQuaternion3D::Identity())) m = m * TMatrix3D::Create(FQuaternion);
  const TPoint3D p = FPosition->Point();
  if (!(SameValue(p.X, 0, 0.001f) && SameValue(p.Y, 0, 0.001f) && SameValue(p.Z, 0, 0.001f)))
    m = m * TMatrix3D::CreateTranslation(p);
  FLocalMatrix = m;
  RecalcAbsolute();
  Repaint();
}

void TControl3D::SetLocalMatrix(const TMatrix3D& AValue) {
  // Replaces the matrix built from position, rotation and scale until one of those changes again;
  // unlike MatrixChanged it also rebuilds the rendering list.
  FLocalMatrix = AValue;
  RecalcAbsolute();
  RebuildRenderingList();
  Repaint();
}

void TControl3D::RecalcAbsolute() {
  // Only marks the matrices stale; they are recomputed lazily on the next read. Marking the whole
  // subtree is needed because every descendant's absolute matrix includes this one.
  FRecalcAbsolute = true;
  FRecalcInvAbsolute = true;
  for (TFmxObject* child : ChildrenList())
    if (auto* c = dynamic_cast<TControl3D*>(child)) c->RecalcAbsolute();
}

const TMatrix3D& TControl3D::AbsoluteMatrix() {
  // While an override is set, the overriding matrix stands and the parent is not consulted.
  // Otherwise the local matrix is followed by the parent's absolute matrix, which is itself
  // brought up to date first.
  if (FRecalcAbsolute && !FAbsoluteOverridden) {
    auto* parent = dynamic_cast<TControl3D*>(Parent());
    FAbsoluteMatrix = parent ? FLocalMatrix * parent->AbsoluteMatrix() : FLocalMatrix;
    FRecalcAbsolute = false;
    // A recomputed absolute matrix always invalidates the cached inverse.
    FRecalcInvAbsolute = true;
  }
  return FAbsoluteMatrix;
}

const TMatrix3D& TControl3D::InvAbsoluteMatrix() {
  // Brings the absolute matrix up to date first, since its recomputation can mark the inverse
  // stale.
  AbsoluteMatrix();
  if (FRecalcInvAbsolute) {
    FInvAbsoluteMatrix = FAbsoluteMatrix.Inverse();
    FRecalcInvAbsolute = false;
  }
  return FInvAbsoluteMatrix;
}

// Fixes the absolute matrix to AMatrix regardless of the local one (as the proxy does while
// rendering its source); children are marked stale so that they follow it. nullptr returns to the
// computed matrix.
void TControl3D::OverrideAbsoluteMatrix(const TMatrix3D* AMatrix) {
  if (AMatrix) {
    FAbsoluteMatrix = *AMatrix;
    FAbsoluteOverridden = true;
    FRecalcInvAbsolute = true;
    for (TFmxObject* child : ChildrenList())
      if (auto* c = dynamic_cast<TControl3D*>(child)) c->RecalcAbsolute();
  } else {
    FAbsoluteOverridden = false;
    RecalcAbsolute();
  }
}

TPoint3D TControl3D::AbsolutePosition() {
  const TMatrix3D& m = AbsoluteMatrix();
  // The translation row of the absolute matrix, which is the absolute position of the local
  // origin.
  return {m.m41, m.m42, m.m43};
}

void TControl3D::SetAbsolutePosition(const TPoint3D& AValue) {
  // The point is converted into the parent's local space so that, after MatrixChanged, the
  // absolute position is AValue; without a 3D parent the absolute and local spaces coincide.
  if (auto* parent = dynamic_cast<TControl3D*>(Parent()))
    FPosition->SetPoint(parent->AbsoluteToLocal3D(AValue));
  else
    FPosition->SetPoint(AValue);
}

TPoint3D TControl3D::LocalToAbsolute3D(const TPoint3D& APoint) { return APoint * AbsoluteMatrix(); }
TPoint3D TControl3D::AbsoluteToLocal3D(const TPoint3D& APoint) { return APoint * InvAbsoluteMatrix(); }

TPoint3D TControl3D::LocalToAbsoluteVector(const TPoint3D& AVector) {
  // A W of 0 drops the translation, so only rotation and scale act on the vector.
  return (TVector3D::Create(AVector, 0) * AbsoluteMatrix()).ToPoint3D();
}

TPoint3D TControl3D::AbsoluteToLocalVector(const TPoint3D& AVector) {
  return (TVector3D::Create(AVector, 0) * InvAbsoluteMatrix()).ToPoint3D();
}

// The local +Z axis and the local -Y axis in absolute space, normalised; the camera uses them as
// its view and up directions.
TPoint3D TControl3D::AbsoluteDirection() { return LocalToAbsoluteVector({0, 0, 1}).Normalize(); }
TPoint3D TControl3D::AbsoluteUp() { return LocalToAbsoluteVector({0, -1, 0}).Normalize(); }

void TControl3D::SetWidth(Single AValue) {
  // An unchanged size runs neither Resize3D nor a repaint; SetSize does the same for all three
  // sizes at once, so Resize3D runs only once.
  if (FWidth == AValue) return;
  FWidth = AValue;
  Resize3D();
  Repaint();
}

void TControl3D::SetHeight(Single AValue) {
  if (FHeight == AValue) return;
  FHeight = AValue;
  Resize3D();
  Repaint();
}

void TControl3D::SetDepth(Single AValue) {
  if (FDepth == AValue) return;
  FDepth = AValue;
  Resize3D();
  Repaint();
}

void TControl3D::SetSize(Single AWidth, Single AHeight, Single ADepth) {
  if (FWidth == AWidth && FHeight == AHeight && FDepth == ADepth) return;
  FWidth = AWidth;
  FHeight = AHeight;
  FDepth = ADepth;
  Resize3D();
  Repaint();
}

TBoundingBox TControl3D::LocalBounds() const {
  // A box centred on the local origin: a width of 2 spans X from -1 to 1.
  const TPoint3D half{FWidth / 2, FHeight / 2, FDepth / 2};
  return TBoundingBox::Create(-half, half);
}

TBoundingBox TControl3D::GlobalBounds() {
  const TBoundingBox local = LocalBounds();
  TPoint3D corners[8];
  // Bit 0 of i picks left or right, bit 1 top or bottom, bit 2 near or far, so the eight values
  // visit every corner once (i = 5 gives right, top, far). The result bounds the transformed
  // corners.
  for (int i = 0; i < 8; ++i)
    corners[i] = LocalToAbsolute3D({(i & 1) ? local.Right : local.Left, (i & 2) ? local.Bottom : local.Top,
                                    (i & 4) ? local.Far : local.Near});
  return TBoundingBox::Create(std::span<const TPoint3D>(corners, 8));
}

void TControl3D::SetVisible(bool AValue) {
  if (FVisible == AValue) return;
  FVisible = AValue;
  Repaint();
}

void TControl3D::SetOpacity(Single AValue) {
  // Clamped to [0, 1] before the comparison: setting 1.5 gives 1, and setting -0.2 gives 0.
  AValue = std::clamp(AValue, 0.0f, 1.0f);
  if (FOpacity == AValue) return;
  FOpacity = AValue;
  Repaint();
}

Single TControl3D::AbsoluteOpacity() const {
  Single opacity = FOpacity;
  // Multiplies up the chain of 3D parents only; the walk stops at the first parent that is not a
  // TControl3D.
  for (auto* p = dynamic_cast<const TControl3D*>(Parent()); p; p = dynamic_cast<const TControl3D*>(p->Parent()))
    opacity *= p->FOpacity;
  return opacity;
}

void TControl3D::SetOpaque(bool AValue) {
  if (FOpaque == AValue) return;
  FOpaque = AValue;
  // The parent's rendering list orders its children by this flag, so it must be rebuilt when the
  // flag changes.
  if (auto* parent = dynamic_cast<TControl3D*>(Parent())) parent->RebuildRenderingList();
  Repaint();
}

void TControl3D::SetZWrite(bool AValue) {
  if (FZWrite == AValue) return;
  FZWrite = AValue;
  Repaint();
}

void TControl3D::SetTwoSide(bool AValue) {
  if (FTwoSide == AValue) return;
  FTwoSide = AValue;
  Repaint();
}

void TControl3D::SetProjection(TProjection AValue) {
  if (FProjection == AValue) return;
  FProjection = AValue;
  Repaint();
}

void TControl3D::SetNewViewport(IViewport3D* AViewport) {
  // Every 3D descendant shares the same viewport, so a change is passed down the whole subtree.
  FViewport = AViewport;
  for (TFmxObject* child : ChildrenList())
    if (auto* c = dynamic_cast<TControl3D*>(child)) c->SetNewViewport(AViewport);
}

void TControl3D::Repaint() {
  // Without a viewport, or while being freed, nothing is requested.
  if (FViewport && !ComponentState().Contains(rtl::csDestroying)) FViewport->NeedRender();
}

void TControl3D::RebuildRenderingList() {
  // Opaque children come first, then the others, each group in child order: children A (not
  // opaque) and B (opaque) render as B, A.
  FRenderingList.clear();
  for (bool opaque : {true, false})
    for (TFmxObject* child : ChildrenList())
      if (auto* c = dynamic_cast<TControl3D*>(child))
        if (c->FOpaque == opaque) FRenderingList.push_back(c);
}

void TControl3D::RenderInternal() {
  TContext3D* context = Context();
  if (!context) return;
  // In the designer an invisible object still renders itself, although RenderChildren skips
  // invisible children.
  if (!FVisible && !ComponentState().Contains(rtl::csDesigning)) return;
  context->SetMatrix(AbsoluteMatrix());
  // The scene state is the control's own: a full-screen pass of the previous frame leaves the
  // context in 2D, and a material taking the current model-view-projection matrix would
  // then place a camera-projected control in screen pixels.
  context->SetContextState(FProjection == TProjection::Screen ? TContextState::cs2DScene : TContextState::cs3DScene);
  context->SetContextState(FZWrite ? TContextState::csZWriteOn : TContextState::csZWriteOff);
  context->SetContextState(FTwoSide ? TContextState::csAllFace : TContextState::csFrontFace);
  Render();
  if (OnRender) {
    // The handler may free this object (and its children with it).
    const std::shared_ptr<const bool> alive = AliveFlag();
    OnRender(this, context);
    if (!*alive) return;
  }
  RenderChildren();
}

std::shared_ptr<const bool> TControl3D::AliveFlag() {
  // Created on first use and shared with each caller; the destructor sets it to false.
  if (!FAlive) FAlive = std::make_shared<bool>(true);
  return FAlive;
}

void TControl3D::RenderChildren() {
  // Iterates a copy, because rendering a child can rebuild this object's list.
  for (TControl3D* child : std::vector<TControl3D*>(FRenderingList))
    if (child->Visible()) child->RenderInternal();
}

void TControl3D::BeginUpdate() { inherited::BeginUpdate(); }

void TControl3D::EndUpdate() {
  // Matrix changes made during an update are settled once, when the outermost update ends.
  inherited::EndUpdate();
  if (!IsUpdating()) {
    RecalcAbsolute();
    Repaint();
  }
}

bool TControl3D::RayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) {
  // Goes through the virtual DoRayCastIntersect, so derived shapes can replace the box test.
  return DoRayCastIntersect(ARayPos, ARayDir, AIntersection);
}

// --- input ---------------------------------------------------------------------------------

void TControl3D::MouseDown3D(TMouseButton AButton, TShiftState AShift, Single AX, Single AY,
                             const TVector3D& ARayPos, const TVector3D& ARayDir) {
  // These input methods only raise their events; TViewport3DInput decides which object receives
  // each one.
  if (OnMouseDown) OnMouseDown(this, AButton, AShift, AX, AY, ARayPos, ARayDir);
}

void TControl3D::MouseMove3D(TShiftState AShift, Single AX, Single AY, const TVector3D& ARayPos,
                             const TVector3D& ARayDir) {
  if (OnMouseMove) OnMouseMove(this, AShift, AX, AY, ARayPos, ARayDir);
}

void TControl3D::MouseUp3D(TMouseButton AButton, TShiftState AShift, Single AX, Single AY,
                           const TVector3D& ARayPos, const TVector3D& ARayDir) {
  if (OnMouseUp) OnMouseUp(this, AButton, AShift, AX, AY, ARayPos, ARayDir);
}

void TControl3D::Click() {
  if (OnClick) OnClick(this);
}

void TControl3D::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControl3D::MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled) {
  if (OnMouseWheel) OnMouseWheel(this, AShift, AWheelDelta, AHandled);
}

void TControl3D::DoMouseEnter() {
  if (OnMouseEnter) OnMouseEnter(this);
}

void TControl3D::DoMouseLeave() {
  if (OnMouseLeave) OnMouseLeave(this);
}

void TControl3D::KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  if (OnKeyDown) OnKeyDown(this, AKey, AKeyChar, AShift);
}

void TControl3D::KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  if (OnKeyUp) OnKeyUp(this, AKey, AKeyChar, AShift);
}

void TControl3D::DragEnter(const TDragObject& AData, const TPoint3D& APoint) {
  if (OnDragEnter) OnDragEnter(this, AData, APoint);
}

void TControl3D::DragOver(const TDragObject& AData, const TPoint3D& APoint, TDragOperation& AOperation) {
  if (OnDragOver) OnDragOver(this, AData, APoint, AOperation);
}

void TControl3D::DragDrop(const TDragObject& AData, const TPoint3D& APoint) {
  if (OnDragDrop) OnDragDrop(this, AData, APoint);
}

void TControl3D::DragLeave() {
  if (OnDragLeave) OnDragLeave(this);
}

void TControl3D::DragEnd() {
  if (OnDragEnd) OnDragEnd(this);
}

bool TControl3D::PickRay(const TPointF& AAbsolute, TVector3D& ARayPos, TVector3D& ARayDir) {
  // Builds the pick ray for a scene point: the point is made local to the viewport's 2D control
  // when the viewport is one, and the context projects it with this object's projection. Returns
  // false when there is no context.
  TContext3D* context = Context();
  if (!context) return false;
  TPointF p = AAbsolute;
  if (auto* view = dynamic_cast<TControl*>(FViewport->GetObject())) p = view->AbsoluteToLocal(p);
  context->Pick(p.X, p.Y, FProjection, ARayPos, ARayDir);
  return true;
}

TControl3D* TControl3D::ObjectAtPoint(const TPointF& AAbsolute) {
  TControl3D* result = nullptr;
  const auto& children = ChildrenList();
  // Children are tested before this object. Each child hit lowers GlobalDistance, and a later hit
  // is returned only when nearer, so the last result kept is the nearest child hit. A child hit
  // always wins over this object.
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (auto* c = dynamic_cast<TControl3D*>(*it); c && c->Visible())
      if (TControl3D* hit = c->ObjectAtPoint(AAbsolute)) result = hit;
  // This object is tested only when it is visible, hit-testable and uses the projection currently
  // being tested (GlobalProjection).
  if (result || !FVisible || !FHitTest || FProjection != GlobalProjection) return result;
  TVector3D rayPos, rayDir;
  if (!PickRay(AAbsolute, rayPos, rayDir)) return nullptr;
  TPoint3D hit;
  if (!RayCastIntersect(rayPos.ToPoint3D(), rayDir.ToPoint3D(), hit)) return nullptr;
  TPoint3D from = rayPos.ToPoint3D();
  // For a camera projection, distance is measured from the current camera's position; without a
  // current camera there is no hit.
  if (FProjection == TProjection::Camera) {
    TCamera* camera = FViewport->GetCurrentCamera();
    if (!camera) return nullptr;
    from = camera->AbsolutePosition();
  }
  const Single distance = (hit - from).Length();
  // A hit counts only if nearer than the best so far, and it then becomes the new best.
  if (distance >= GlobalDistance) return nullptr;
  GlobalDistance = distance;
  return this;
}

bool TControl3D::DoRayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) {
  // The ray in local space, where the box is axis-aligned; the same parameter t walks both.
  const TPoint3D origin = AbsoluteToLocal3D(ARayPos);
  const TPoint3D dir = AbsoluteToLocalVector(ARayDir);
  const Single o[3] = {origin.X, origin.Y, origin.Z};
  const Single d[3] = {dir.X, dir.Y, dir.Z};
  const Single h[3] = {FWidth / 2, FHeight / 2, FDepth / 2};
  Single tmin = -std::numeric_limits<Single>::infinity();
  Single tmax = std::numeric_limits<Single>::infinity();
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to an axis's faces misses unless its origin lies between them.
    if (std::abs(d[i]) < 1e-12f) {
      if (o[i] < -h[i] || o[i] > h[i]) return false;
      continue;
    }
    // Example: half width 1, origin x = -5, direction x = 1 give t1 = 4 and t2 = 6, so the ray
    // enters at t = 4 (x = -1) and leaves at t = 6.
    Single t1 = (-h[i] - o[i]) / d[i];
    Single t2 = (h[i] - o[i]) / d[i];
    if (t1 > t2) std::swap(t1, t2);
    tmin = std::max(tmin, t1);
    tmax = std::min(tmax, t2);
  }
  // A miss when the slabs do not overlap, or when the whole overlap lies behind the origin.
  if (tmax < std::max(tmin, 0.0f)) return false;
  // From outside, the entry point is used; from inside the box (tmin < 0), the exit point is used.
  const Single t = tmin >= 0 ? tmin : tmax;
  AIntersection = LocalToAbsolute3D(origin + dir * t);
  return true;
}

void TControl3D::ChildAdded(TFmxObject* AObject) {
  // A new 3D child takes this object's viewport, takes its absolute matrix from this parent and
  // joins the rendering list; children of other kinds are not affected.
  if (auto* c = dynamic_cast<TControl3D*>(AObject)) {
    c->SetNewViewport(FViewport);
    c->RecalcAbsolute();
    RebuildRenderingList();
    Repaint();
  }
}

void TControl3D::ChildRemoved(TFmxObject* AObject) {
  if (auto* c = dynamic_cast<TControl3D*>(AObject)) {
    // A removed 3D child loses its viewport together with its whole subtree; a TLight therefore
    // also leaves the viewport's lights.
    c->SetNewViewport(nullptr);
    c->RecalcAbsolute();
    RebuildRenderingList();
    Repaint();
  }
}

void TControl3D::DoAddObject(TFmxObject* AObject) {
  // The inherited step links or unlinks the child first, so ChildrenList already reflects the
  // change when the rendering list is rebuilt.
  inherited::DoAddObject(AObject);
  ChildAdded(AObject);
}

void TControl3D::DoInsertObject(Integer AIndex, TFmxObject* AObject) {
  inherited::DoInsertObject(AIndex, AObject);
  ChildAdded(AObject);
}

void TControl3D::DoRemoveObject(TFmxObject* AObject) {
  inherited::DoRemoveObject(AObject);
  ChildRemoved(AObject);
}

void TControl3D::ParentChanged() {
  inherited::ParentChanged();
  // The absolute matrix depends on the parent, so it must be recomputed after a parent change.
  RecalcAbsolute();
}

// --- TDummy, TCamera, TLight --------------------------------------------------------------------

void TDummy::Render() {
  // Only the designer shows where a dummy is.
  if (!ComponentState().Contains(rtl::csDesigning)) return;
  // Drawn as a cube of the dummy's size at its local origin, using the matrix set by
  // RenderInternal.
  if (TContext3D* context = Context())
    context->DrawCube({}, {Width(), Height(), Depth()}, AbsoluteOpacity(), TAlphaColor(0x8060A799));
}

// A camera is not picked by the mouse unless HitTest is set again.
TCamera::TCamera(rtl::TComponent* AOwner) : TControl3D(AOwner) { SetHitTest(false); }

// Releases the free notification on the target.
TCamera::~TCamera() { SetTarget(nullptr); }

void TCamera::SetAngleOfView(Single AValue) {
  if (FAngleOfView == AValue) return;
  FAngleOfView = AValue;
  Repaint();
}

void TCamera::SetTarget(TControl3D* AValue) {
  if (FTarget == AValue) return;
  // Free notification is moved to the new target, so that Notification can clear FTarget when that
  // target is freed.
  if (FTarget) FTarget->RemoveFreeNotification(this);
  FTarget = AValue;
  if (FTarget) FTarget->FreeNotification(this);
  Repaint();
}

void TCamera::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent == FTarget) FTarget = nullptr;
}

TMatrix3D TCamera::CameraMatrix() {
  const TPoint3D eye = AbsolutePosition();
  // Without a target, the camera looks along its own absolute direction, one unit ahead of its
  // position.
  const TPoint3D target = FTarget ? FTarget->AbsolutePosition() : eye + AbsoluteDirection();
  return TMatrix3D::CreateLookAtRH(eye, target, AbsoluteUp());
}

void TCamera::Render() {}

// A light is not picked by the mouse unless HitTest is set again.
TLight::TLight(rtl::TComponent* AOwner) : TControl3D(AOwner) { SetHitTest(false); }

TLight::~TLight() {
  if (Viewport()) Viewport()->RemoveLight(this);
}

void TLight::BeforeDestruction() {
  inherited::BeforeDestruction();
  // Leaving the viewport before the object is taken down removes the light from the viewport's
  // list while it is still fully a TLight.
  SetNewViewport(nullptr);
}

void TLight::SetNewViewport(IViewport3D* AViewport) {
  IViewport3D* old = Viewport();
  // The same viewport is still passed down to the children, but the light is not registered with
  // it again.
  if (old == AViewport) {
    inherited::SetNewViewport(AViewport);
    return;
  }
  // The light moves from the old viewport's list to the new one's.
  if (old) old->RemoveLight(this);
  inherited::SetNewViewport(AViewport);
  if (AViewport) AViewport->AddLight(this);
}

void TLight::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  Repaint();
}

void TLight::SetLightType(TLightType AValue) {
  if (FLightType == AValue) return;
  FLightType = AValue;
  Repaint();
}

void TLight::SetColor(TAlphaColor AValue) {
  if (FColor == AValue) return;
  FColor = AValue;
  Repaint();
}

void TLight::SetSpotCutOff(Single AValue) {
  if (FSpotCutOff == AValue) return;
  FSpotCutOff = AValue;
  Repaint();
}

void TLight::SetSpotExponent(Single AValue) {
  if (FSpotExponent == AValue) return;
  FSpotExponent = AValue;
  Repaint();
}

TLightDescription TLight::LightDescription() {
  // Position and direction are given in absolute space, as the light's own +Z axis.
  return TLightDescription::Create(FEnabled, FColor, FLightType, FSpotCutOff, FSpotExponent, AbsolutePosition(),
                                   AbsoluteDirection());
}

void TLight::Render() {}

// --- TProxyObject -------------------------------------------------------------------------------

TProxyObject::TProxyObject(rtl::TComponent* AOwner) : TControl3D(AOwner) {}

TProxyObject::~TProxyObject() { SetSourceObject(nullptr); }

void TProxyObject::SetSourceObject(TControl3D* AValue) {
  // A proxy cannot show itself, and an unchanged source changes nothing.
  if (AValue == this || FSourceObject == AValue) return;
  if (FSourceObject) FSourceObject->RemoveFreeNotification(this);
  FSourceObject = AValue;
  if (FSourceObject) FSourceObject->FreeNotification(this);
  Repaint();
}

void TProxyObject::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent == FSourceObject) FSourceObject = nullptr;
}

void TProxyObject::Render() {
  TControl3D* source = FSourceObject;
  if (!source) return;
  // The source's size box mapped onto the proxy's, drawn through the proxy's viewport.
  TPoint3D scale{1, 1, 1};
  // Stretches the source's box onto the proxy's box: a proxy width of 4 over a source width of 2
  // gives scale.X = 2. A zero source size keeps the factor at 1.
  if (source->Width() != 0) scale.X = Width() / source->Width();
  if (source->Height() != 0) scale.Y = Height() / source->Height();
  if (source->Depth() != 0) scale.Z = Depth() / source->Depth();
  // The scaled source is placed by the proxy's absolute matrix; its own position and rotation are
  // not used.
  const TMatrix3D place = TMatrix3D::CreateScaling(scale) * AbsoluteMatrix();
  IViewport3D* sourceViewport = source->Viewport();
  const bool borrowed = !sourceViewport;
  // A source without a viewport borrows the proxy's for this render only, so that it has a context
  // to draw into.
  if (borrowed) source->SetNewViewport(Viewport());
  const bool visible = source->FVisible;
  source->FVisible = true;
  source->OverrideAbsoluteMatrix(&place);
  // The destructor puts back the source's matrix, visibility and viewport when Render leaves,
  // whether RenderInternal returns or throws.
  struct TRestore {
    TControl3D* Source;
    bool Visible;
    bool Borrowed;
    ~TRestore() {
      Source->OverrideAbsoluteMatrix(nullptr);
      Source->FVisible = Visible;
      if (Borrowed) Source->SetNewViewport(nullptr);
    }
  } restore{source, visible, borrowed};
  // Renders the source and its children even if the source is hidden.
  source->RenderInternal();
}

}  // namespace fmx

namespace fmx {

// --- TViewport3DInput -------------------------------------------------------------------------
//
// Any handler may free objects, the viewport (and with it this object) included: every
// field is cleared by the free notification of what it points at, and after each handler
// a method goes on only while this object is alive (FAlive, copied first).

NV_IMPLEMENT_CLASS(TViewport3DInput, "FMX.Viewport3D")

TViewport3DInput::TViewport3DInput(TControl* AViewport, TPickFunc APick)
    : rtl::TComponent(nullptr), FViewport(AViewport), FPick(std::move(APick)) {}

// FAlive is set false first, so that a method of this object that is on the stack stops after its
// handler returns. Every tracked field is then cleared, which releases each free notification.
TViewport3DInput::~TViewport3DInput() {
  *FAlive = false;
  for (TControl3D** field : {&FHovered, &FPressed, &FFocused, &FDragSource, &FDragTarget, &FReleased})
    Track(*field, nullptr);
}

void TViewport3DInput::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  // A freed object is cleared from every field that points at it.
  for (TControl3D** field : {&FHovered, &FPressed, &FFocused, &FDragSource, &FDragTarget, &FReleased})
    if (*field == AComponent) *field = nullptr;
  // With the pressed object gone, the left button no longer counts as held, so later moves start
  // no drag.
  if (!FPressed) FLeftDown = false;
}

// One free notification is kept per object while any of the six fields points at it: if FPressed
// and FFocused both hold X, clearing FPressed leaves the notification in place. The new value is
// registered again even when another field already holds it.
void TViewport3DInput::Track(TControl3D*& AField, TControl3D* AValue) {
  if (AField == AValue) return;
  TControl3D* old = AField;
  AField = AValue;
  if (old && old != FHovered && old != FPressed && old != FFocused && old != FDragSource && old != FDragTarget &&
      old != FReleased)
    old->RemoveFreeNotification(this);
  if (AValue) AValue->FreeNotification(this);
}

TControl3D* TViewport3DInput::Pick(Single AX, Single AY, TVector3D& ARayPos, TVector3D& ARayDir,
                                   TPoint3D& ALocalHit) {
  // The outputs are zeroed first, so they stay zero when nothing is picked.
  ARayPos = ARayDir = TVector3D{};
  ALocalHit = TPoint3D{};
  if (!FPick || !FViewport) return nullptr;
  // Viewport-local coordinates become scene coordinates for the pick function; the ray comes from
  // the picked object, and the hit point is given in its local space.
  const TPointF p = FViewport->LocalToAbsolute(TPointF::Create(AX, AY));
  TControl3D* result = FPick(p);
  if (!result || !result->PickRay(p, ARayPos, ARayDir)) return result;
  TPoint3D hit;
  if (result->RayCastIntersect(ARayPos.ToPoint3D(), ARayDir.ToPoint3D(), hit))
    ALocalHit = result->AbsoluteToLocal3D(hit);
  return result;
}

void TViewport3DInput::RayFor(TControl3D* AControl, Single AX, Single AY, TVector3D& ARayPos, TVector3D& ARayDir) {
  // The ray for a given object: the pressed object may use another projection than the one picked
  // under the pointer.
  ARayPos = ARayDir = TVector3D{};
  if (AControl && FViewport)
    AControl->PickRay(FViewport->LocalToAbsolute(TPointF::Create(AX, AY)), ARayPos, ARayDir);
}

void TViewport3DInput::SetHovered(TControl3D* AValue) {
  // The old object hears leave before the new one hears enter.
  if (FHovered == AValue) return;
  const std::shared_ptr<bool> alive = FAlive;
  TControl3D* old = FHovered;
  Track(FHovered, AValue);
  if (old) old->DoMouseLeave();
  // The leave handler may have freed the object entered (the field is then clear).
  if (*alive && AValue && FHovered == AValue) AValue->DoMouseEnter();
}

void TViewport3DInput::SetDragTarget(TControl3D* AValue, const TPoint3D& APoint) {
  if (FDragTarget == AValue) return;
  const std::shared_ptr<bool> alive = FAlive;
  TControl3D* old = FDragTarget;
  Track(FDragTarget, AValue);
  // Each new target starts from no operation; only its DragOver can make a drop possible.
  FDragOperation = TDragOperation::None;
  if (old) old->DragLeave();
  if (*alive && AValue && FDragTarget == AValue) AValue->DragEnter(TDragObject{FDragSource}, APoint);
}

void TViewport3DInput::MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  const std::shared_ptr<bool> alive = FAlive;
  TVector3D rayPos, rayDir;
  TPoint3D hit;
  TControl3D* target = Pick(AX, AY, rayPos, rayDir, hit);
  // FPressed is taken even when nothing is hit, so that the press over empty space captures no
  // object.
  Track(FPressed, target);
  FLeftDown = AButton == TMouseButton::mbLeft && target;
  if (!target) return;
  Track(FFocused, target);
  // A left press on an object that drags by itself makes it a drag source; FDragged stays false
  // until a move reaches a drop target.
  if (AButton == TMouseButton::mbLeft && target->DragsAutomatically()) {
    Track(FDragSource, target);
    FDragged = false;
  }
  target->MouseDown3D(AButton, AShift, AX, AY, rayPos, rayDir);
  // The double click follows the MouseDown3D of the same press, and only while this object is
  // alive and the target is still the pressed object.
  if (*alive && AButton == TMouseButton::mbLeft && AShift.Contains(TShiftStateItem::ssDouble) && FPressed == target)
    target->DblClick();
}

void TViewport3DInput::MouseMove(TShiftState AShift, Single AX, Single AY) {
  const std::shared_ptr<bool> alive = FAlive;
  TVector3D rayPos, rayDir;
  TPoint3D hit;
  TControl3D* over = Pick(AX, AY, rayPos, rayDir, hit);
  SetHovered(over);
  if (!*alive) return;
  // The enter and leave handlers may have freed the object under the pointer.
  if (over && FHovered != over) over = nullptr;
  // While dragging with the left button held, moves go to the drop target and not to MouseMove3D.
  if (FDragSource && FLeftDown) {
    // An object is not dropped on itself.
    SetDragTarget(over == FDragSource ? nullptr : over, hit);
    // The drag counts as moved only once a target exists, and the drop point and operation come
    // from that target.
    if (!*alive || !FDragTarget) return;
    FDragged = true;
    FDragPoint = hit;
    TDragOperation operation = TDragOperation::None;
    FDragTarget->DragOver(TDragObject{FDragSource}, hit, operation);
    if (*alive) FDragOperation = operation;
    return;
  }
  // The pressed object receives every move until the button goes up, even one away from it;
  // otherwise the object under the pointer does.
  TControl3D* target = FPressed ? FPressed : over;
  if (!target) return;
  RayFor(target, AX, AY, rayPos, rayDir);
  target->MouseMove3D(AShift, AX, AY, rayPos, rayDir);
}

void TViewport3DInput::EndDrag() {
  const std::shared_ptr<bool> alive = FAlive;
  // The source and operation are copied first, because the handlers below can clear the fields.
  const TDragObject data{FDragSource};
  const TDragOperation operation = FDragOperation;
  FDragOperation = TDragOperation::None;
  if (TControl3D* target = FDragTarget) {
    Track(FDragTarget, nullptr);
    // Every object a drag entered hears either of the drop or that it left.
    if (operation != TDragOperation::None)
      target->DragDrop(data, FDragPoint);
    else
      target->DragLeave();
  }
  // DragEnd on the source is skipped if the drop or leave handler freed this object.
  if (!*alive) return;
  if (TControl3D* source = FDragSource) {
    Track(FDragSource, nullptr);
    source->DragEnd();
  }
}

void TViewport3DInput::MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  const std::shared_ptr<bool> alive = FAlive;
  TVector3D rayPos, rayDir;
  TPoint3D hit;
  // The release goes to the pressed object, or when nothing was pressed, to the object under the
  // pointer. FReleased keeps it tracked across the drag handlers, so that a freed object is seen
  // as cleared.
  TControl3D* over = Pick(AX, AY, rayPos, rayDir, hit);
  const bool left = AButton == TMouseButton::mbLeft;
  TControl3D* target = FPressed ? FPressed : over;
  // A click: the left button comes up over the object it went down on, with no drag between.
  bool click = left && FLeftDown && FPressed && over == FPressed;
  if (left) FLeftDown = false;
  Track(FReleased, target);
  if (FPressed == target) Track(FPressed, nullptr);
  if (left && FDragSource) {
    // A moved drag ends the drag instead of clicking; a press that never moved only drops the
    // source.
    if (FDragged) click = false;
    // Ends with DragEnd on the source, which may free anything: what follows re-checks.
    if (FDragged)
      EndDrag();
    else
      Track(FDragSource, nullptr);
    if (!*alive) return;
  }
  // Nothing more when no object is set to receive the release, or when the drag handlers freed it.
  if (!FReleased) return;
  RayFor(FReleased, AX, AY, rayPos, rayDir);
  FReleased->MouseUp3D(AButton, AShift, AX, AY, rayPos, rayDir);
  if (!*alive || !FReleased) return;
  TControl3D* released = FReleased;
  // Untracked before Click, so that the click handler works with all fields released.
  Track(FReleased, nullptr);
  if (click) released->Click();
}

void TViewport3DInput::MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled) {
  // Only the hovered object receives the step; no search of its parents follows.
  if (FHovered) FHovered->MouseWheel(AShift, AWheelDelta, AHandled);
}

void TViewport3DInput::MouseLeave() {
  const std::shared_ptr<bool> alive = FAlive;
  SetHovered(nullptr);
  // Leaving the viewport leaves the current drop target, but the drag itself lasts until the
  // button comes up.
  if (*alive && FDragSource) SetDragTarget(nullptr, TPoint3D{});
}

void TViewport3DInput::KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  // Keys go to the object that took the last press on an object.
  if (FFocused) FFocused->KeyDown(AKey, AKeyChar, AShift);
}

void TViewport3DInput::KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  if (FFocused) FFocused->KeyUp(AKey, AKeyChar, AShift);
}

}  // namespace fmx
