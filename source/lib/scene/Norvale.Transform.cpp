/*
 * Implements the scene-graph transform node and registers it. The node moves its placement between
 * its local matrix, its Euler angles and a quaternion, and keeps a transform definition in step
 * with itself. LoadFromDefinition first applies the definition's matrix and then applies the
 * property bag over it. StoreToDefinition writes the matrix and the same keys, in the order that
 * TransformPropertyKeys lists them.
 */
#include "Norvale.Transform.h"

#include <cmath>

#include "Norvale.Utils.Math.h"
#include "rtl/Value.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleTransform, "Norvale.Transform")
NV_PUBLISHED(TNorvaleTransform) {
  using C = TNorvaleTransform;
  // Position, scale and rotation angles already carry the placement in a form stream.
  return {
      Prop("TransformMatrix", &C::TransformMatrix, &C::SetTransformMatrix).Stored(false),
      Prop("Rotation", &C::Rotation, &C::SetRotation).Stored(false),
      Prop("Angles", &C::Angles, &C::SetAngles).Stored(false),
  };
}

namespace {

const bool GTransformRegistered = [] {
  rtl::RegisterClass(TNorvaleTransform::StaticClass());
  return true;
}();

// Returns false and leaves AValue untouched when the key is absent, so the caller's setter is
// skipped and the property keeps its current value.
template <class T>
bool ReadProperty(const TProperties& AProperties, const std::string& AKey, T& AValue) {
  rtl::TValue value;
  if (!AProperties.TryGetValue(AKey, value)) return false;
  AValue = value.AsType<T>();
  return true;
}

// The difference is wrapped by NormalizeAngle180 before it is tested against a tolerance of 1e-4
// degrees. This lets angles that differ only by whole turns, or by rounding, count as equal.
bool SameAngle(Single A, Single B) { return std::fabs(NormalizeAngle180(A - B)) <= 1e-4f; }

}  // namespace

// The table is built once, on first call, and it matches the write order of StoreToDefinition.
const std::vector<std::string>& TransformPropertyKeys() {
  static const std::vector<std::string> keys = {
      "ExtendedClassName", "FrustumCullingCheck", "HitTest", "Locked", "Opaque",   "Opacity",  "VisibleContextMenu",
      "TwoSide",           "Visible",             "ZWrite",  "Projection", "Cursor", "DragMode", "Position",
      "Scale",             "RotationAngle",       "Width",   "Height",     "Depth"};
  return keys;
}

TNorvaleTransform::TNorvaleTransform(rtl::TComponent* AOwner) : TNorvaleControl(AOwner) { SetHitTest(false); }

// The quaternion is derived from the angles every time it is read, so it always agrees with
// RotationAngle.
fmx::TVector3D TNorvaleTransform::Rotation() const {
  const fmx::TQuaternion3D q = EulerAnglesToQuaternion(RotationAngle()->Point(), 0);
  return {q.ImagPart.X, q.ImagPart.Y, q.ImagPart.Z, q.RealPart};
}

// The angles are computed before the rotation is reset. They are written with SetPointNoChange
// only after the quaternion is set, and the local matrix is then rebuilt from the result.
void TNorvaleTransform::SetRotation(const fmx::TVector3D& AValue) {
  fmx::TPoint3D angles;
  QuaternionToEulerAngles(AValue, 0, angles);
  ResetRotationAngle();
  SetQuaternion(fmx::TQuaternion3D{{AValue.X, AValue.Y, AValue.Z}, AValue.W});
  RotationAngle()->SetPointNoChange(angles);
  UpdateControlLocalMatrix(this);
}

void TNorvaleTransform::SetLocalTransformMatrix(const fmx::TMatrix3D& AMatrix) {
  SetControlLocalMatrix(this, AMatrix, true, true, true, true);
}

void TNorvaleTransform::BuildChildren(TTransformDef*) { RaiseAbstractError(); }

// A null ADef also fails the cast and throws. The matrix goes in before the property bag, so
// Position, Scale and size values from the bag override the values the matrix produced.
void TNorvaleTransform::LoadFromDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TTransformDef*>(ADef);
  if (!def) throw rtl::Exception("unexpected definition - no transformdef submitted");
  SetDef(def);
  SetLocalTransformMatrix(def->Transform());
  ApplyDefinitionProperties(def);
}

// The same scratch variables are reused for every key. Each setter runs only when its key is
// present.
void TNorvaleTransform::ApplyDefinitionProperties(TTransformDef* ADef) {
  if (!ADef) return;
  const TProperties& props = ADef->Properties();
  bool flag = false;
  Single number = 0;
  Integer ordinal = 0;
  fmx::TPoint3D point;
  if (ReadProperty(props, "FrustumCullingCheck", flag)) SetFrustumCullingCheck(flag);
  if (ReadProperty(props, "HitTest", flag)) SetHitTest(flag);
  if (ReadProperty(props, "Locked", flag)) SetLocked(flag);
  if (ReadProperty(props, "Opaque", flag)) SetOpaque(flag);
  if (ReadProperty(props, "Opacity", number)) SetOpacity(number);
  if (ReadProperty(props, "VisibleContextMenu", flag)) SetVisibleContextMenu(flag);
  if (ReadProperty(props, "TwoSide", flag)) SetTwoSide(flag);
  if (ReadProperty(props, "Visible", flag)) SetVisible(flag);
  if (ReadProperty(props, "ZWrite", flag)) SetZWrite(flag);
  // The ordinal is the integer that StoreToDefinition wrote from Projection.
  if (ReadProperty(props, "Projection", ordinal)) SetProjection(static_cast<fmx::TProjection>(ordinal));
  if (ReadProperty(props, "Cursor", ordinal)) SetCursor(ordinal);
  if (ReadProperty(props, "DragMode", ordinal)) SetDragMode(ordinal);
  if (ReadProperty(props, "Position", point)) Position()->SetPoint(point);
  if (ReadProperty(props, "Scale", point)) Scale()->SetPoint(point);
  if (ReadProperty(props, "RotationAngle", point)) {
    // The definition's matrix has already set the rotation, and the angles it left are the
    // engine's Euler angles (order 0), which name the axes differently from the framework's
    // RotationAngle. Angles equal to those leave the rotation as the matrix gave it; other
    // angles are the framework's own and rebuild the rotation from zero, instead of turning
    // the matrix's rotation further by their difference.
    const TPoint3D current = RotationAngle()->Point();
    // Any single axis that differs makes all three angles count as the framework's own.
    if (!(SameAngle(point.X, current.X) && SameAngle(point.Y, current.Y) && SameAngle(point.Z, current.Z))) {
      ResetRotationAngle();
      RotationAngle()->SetPoint(point);
    }
  }
  // Width, Height and Depth are applied last, after position, scale and rotation.
  if (ReadProperty(props, "Width", number)) SetWidth(number);
  if (ReadProperty(props, "Height", number)) SetHeight(number);
  if (ReadProperty(props, "Depth", number)) SetDepth(number);
}

// AddOrSetValue overwrites keys that are already present, so storing twice leaves a single entry
// per key.
void TNorvaleTransform::StoreToDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TTransformDef*>(ADef);
  if (!def) return;
  def->SetTransform(TransformMatrix());
  TProperties& props = def->Properties();
  // The class name is written for the definition's consumers; ApplyDefinitionProperties never
  // reads it back.
  props.AddOrSetValue("ExtendedClassName", rtl::TValue::From(QualifiedClassName()));
  props.AddOrSetValue("FrustumCullingCheck", rtl::TValue::From(FrustumCullingCheck()));
  props.AddOrSetValue("HitTest", rtl::TValue::From(HitTest()));
  props.AddOrSetValue("Locked", rtl::TValue::From(Locked()));
  props.AddOrSetValue("Opaque", rtl::TValue::From(Opaque()));
  props.AddOrSetValue("Opacity", rtl::TValue::From(Opacity()));
  props.AddOrSetValue("VisibleContextMenu", rtl::TValue::From(VisibleContextMenu()));
  props.AddOrSetValue("TwoSide", rtl::TValue::From(TwoSide()));
  props.AddOrSetValue("Visible", rtl::TValue::From(Visible()));
  props.AddOrSetValue("ZWrite", rtl::TValue::From(ZWrite()));
  // Stored as Integer so that ApplyDefinitionProperties reads it back into its Integer variable.
  props.AddOrSetValue("Projection", rtl::TValue::From(static_cast<Integer>(Projection())));
  props.AddOrSetValue("Cursor", rtl::TValue::From(Cursor()));
  props.AddOrSetValue("DragMode", rtl::TValue::From(DragMode()));
  props.AddOrSetValue("Position", rtl::TValue::From(Position()->Point()));
  props.AddOrSetValue("Scale", rtl::TValue::From(Scale()->Point()));
  props.AddOrSetValue("RotationAngle", rtl::TValue::From(RotationAngle()->Point()));
  props.AddOrSetValue("Width", rtl::TValue::From(Width()));
  props.AddOrSetValue("Height", rtl::TValue::From(Height()));
  props.AddOrSetValue("Depth", rtl::TValue::From(Depth()));
}

void TNorvaleTransform::Render() { inherited::Render(); }

}  // namespace Norvale
