/*
 * Links the scene's 3D controls to a physics world. Each collider prefab turns a control into a
 * body whose user data points back at the control, and each joint prefab joins the bodies of two
 * controls. The world in FEngine also serves as the monitor that every change here takes, so calls
 * from the UI side and the world's own thread are serialized on it. Bodies report poses from
 * inside the world's update, and DoOnQ3BodyUpdate queues them to the main thread behind an epoch
 * gate that VoidQueuedPoses uses to void them. The Remote* commands place, push or spin a body and
 * then wake the bodies jointed to it.
 */
#include "Norvale.Physics.h"

#include <algorithm>
#include <cmath>

#include "Norvale.Context.h"
#include "Norvale.Group.h"
#include "Norvale.Model.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Particle.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Collider.Terrain.h"
#include "Norvale.Utils.Math.h"
#include "Norvale.Utils.Quaternions.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleContactListener, "Norvale.Physics")
NV_IMPLEMENT_CLASS(TNorvalePhysicsColliderPrefab, "Norvale.Physics")
NV_IMPLEMENT_CLASS(TNorvalePhysicsColliderPrefabs, "Norvale.Physics")
NV_IMPLEMENT_CLASS(TNorvalePhysicsJointPrefab, "Norvale.Physics")
NV_IMPLEMENT_CLASS(TNorvalePhysicsJointPrefabs, "Norvale.Physics")
NV_IMPLEMENT_CLASS(TNorvalePhysicsSystem, "Norvale.Physics")

using fmx::TMatrix;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

namespace {

// Registers the system class while this file's statics live and unregisters it when they are torn
// down; GRegistration below is the one instance that does so.
struct TPhysicsRegistration {
  TPhysicsRegistration() { rtl::RegisterClass(TNorvalePhysicsSystem::StaticClass()); }
  ~TPhysicsRegistration() { rtl::UnRegisterClass(TNorvalePhysicsSystem::StaticClass()); }
};
const TPhysicsRegistration GRegistration;

// Tolerance under which a prefab's Size counts as unset. The collider size then comes from the
// control's extent or its mesh bounding box instead.
constexpr Single CZeroSize = 1e-7f;
// The largest finite single. MaxPoint fills all three axes with it to give a joint prefab's
// default break force and break torque, so a fresh joint's limits start at the top of the range.
constexpr Single CLargestSingle = 3.4028235e38f;

// Type tokens stored as each body's and collider's user-data type. The queued pose write-back
// compares against them to choose how to cast the user data back and which transform setter to
// call.
PTypeInfo CustomMeshType() { return rtl::TypeInfo<fmx::TCustomMesh*>(); }
PTypeInfo EngineControlType() { return rtl::TypeInfo<TNorvaleControl*>(); }
PTypeInfo Control3DType() { return rtl::TypeInfo<fmx::TControl3D*>(); }

// Checks the most specific kind first. A control that is neither a custom mesh nor an engine
// control falls back to the plain 3D-control token.
PTypeInfo TypeOf(fmx::TControl3D* AControl) {
  if (dynamic_cast<fmx::TCustomMesh*>(AControl)) return CustomMeshType();
  if (dynamic_cast<TNorvaleControl*>(AControl)) return EngineControlType();
  return Control3DType();
}

// A control's body is kept in its TagObject. A null control, or a tag holding anything that is not
// a TQ3Body, yields null, and every Remote* overload that takes a control quietly does nothing
// then.
TQ3Body* BodyOf(fmx::TControl3D* AControl) {
  return AControl ? dynamic_cast<TQ3Body*>(AControl->TagObject()) : nullptr;
}

// Every sub-mesh below AMesh, depth first through the sub-mesh lists; models are passed
// through (their own sub-meshes are visited) but not handed to AProc.
template <class F>
void ForEachSubMesh(TNorvaleMesh* AMesh, const F& AProc) {
  // A copy: a body's creation may not change the list, but the walk must not depend on it.
  const std::vector<TNorvaleMesh*> meshes = AMesh->Meshes();
  // Depth first: each sub-mesh is handed to AProc before its own sub-meshes are walked. Null
  // entries are skipped.
  for (TNorvaleMesh* mesh : meshes) {
    if (!mesh) continue;
    // A model nested inside a model is not handed to AProc, but the walk still descends into it.
    if (!dynamic_cast<TNorvaleModel*>(mesh)) AProc(mesh);
    ForEachSubMesh(mesh, AProc);
  }
}

// The bodies a model's item gave its sub-meshes go with the model's own: the model itself
// never carries one.
void RemoveSubMeshColliders(TNorvalePhysicsSystem* ASystem, fmx::TControl3D* AControl) {
  // Only models are handled; for any other control this does nothing, and RemoveCollider on the
  // control itself covers it.
  if (auto* model = dynamic_cast<TNorvaleModel*>(AControl))
    ForEachSubMesh(model, [ASystem](TNorvaleMesh* AMesh) {
      // Only sub-meshes that actually carry a body are removed, so calling this on a model that
      // has none is harmless.
      if (BodyOf(AMesh)) ASystem->RemoveCollider(AMesh);
    });
}

// The rotation of a placement: the quaternion reads the matrix for column vectors, so the
// matrix made from it is the inverse of the framework's rotation.
TQ3Mat3 RotationOf(const TMatrix3D& AMatrix) {
  // Shared by the box, sphere, capsule and terrain bodies and by the remote placements, so a body
  // placed later matches one made at creation. The mesh body instead inverts GetMatrixRotation
  // directly.
  TMatrix m;
  QuaternionToMatrix3x3(QuaternionFromMatrix(AMatrix), m);
  return TQ3Mat3(m).Inverse();
}

// Only the translation and the given rotation go in; scale is dropped. Callers therefore multiply
// the matrix scale into sizes and radii, or into the mesh matrix, themselves.
TQ3Transform ColliderTransform(const TMatrix3D& AMatrix, const TQ3Mat3& ARotation) {
  return TQ3Transform::Create(GetMatrixTranslation(AMatrix), ARotation);
}

// The quaternion of a rotation matrix (columns ex, ey, ez).
TQ3Quaternion QuaternionOf(const TQ3Mat3& R) {
  const Single m00 = R.ex.X, m10 = R.ex.Y, m20 = R.ex.Z;
  const Single m01 = R.ey.X, m11 = R.ey.Y, m21 = R.ey.Z;
  const Single m02 = R.ez.X, m12 = R.ez.Y, m22 = R.ez.Z;
  TQ3Quaternion q;
  const Single tr = m00 + m11 + m22;
  // With a positive trace w is the largest component and s equals 4w. For example, the identity
  // gives tr = 3, s = 4, w = 1 and x = y = z = 0.
  if (tr > 0) {
    const Single s = std::sqrt(tr + 1) * 2;
    q.w = s / 4;
    q.x = (m21 - m12) / s;
    q.y = (m02 - m20) / s;
    q.z = (m10 - m01) / s;
  } else if (m00 > m11 && m00 > m22) {
    // The largest diagonal element picks the component taken from the root, which keeps s away
    // from zero. For example, a half turn about X has diagonal (1, -1, -1) and trace -1, so it
    // lands here: s = sqrt(4) * 2 = 4, x = 1, and w = y = z = 0.
    const Single s = std::sqrt(1 + m00 - m11 - m22) * 2;
    q.w = (m21 - m12) / s;
    q.x = s / 4;
    q.y = (m01 + m10) / s;
    q.z = (m02 + m20) / s;
  } else if (m11 > m22) {
    const Single s = std::sqrt(1 + m11 - m00 - m22) * 2;
    q.w = (m02 - m20) / s;
    q.x = (m01 + m10) / s;
    q.y = s / 4;
    q.z = (m12 + m21) / s;
  } else {
    const Single s = std::sqrt(1 + m22 - m00 - m11) * 2;
    q.w = (m10 - m01) / s;
    q.x = (m02 + m20) / s;
    q.y = (m12 + m21) / s;
    q.z = s / 4;
  }
  // Normalizing removes the rounding drift of the division steps, so the body gets a unit
  // quaternion.
  return q.Normalize();
}

TPoint3D MaxPoint() { return {CLargestSingle, CLargestSingle, CLargestSingle}; }

}  // namespace

// --- Published properties ---------------------------------------------------------------------

NV_PUBLISHED(TNorvalePhysicsColliderPrefab) {
  using C = TNorvalePhysicsColliderPrefab;
  // Streamed properties of a collider item. The shape inputs Radius and Size and the four velocity
  // limits sit next to the settings fields they feed.
  return {
      Prop("Control", &C::Control, &C::SetControl),
      Prop("Kind", &C::Kind, &C::SetKind).Default(ckBox),
      Prop("BodyType", &C::BodyType, &C::SetBodyType),
      Prop("LockRotAxisX", &C::LockRotAxisX, &C::SetLockRotAxisX),
      Prop("LockRotAxisY", &C::LockRotAxisY, &C::SetLockRotAxisY),
      Prop("LockRotAxisZ", &C::LockRotAxisZ, &C::SetLockRotAxisZ),
      Prop("LockMoveAxisX", &C::LockMoveAxisX, &C::SetLockMoveAxisX),
      Prop("LockMoveAxisY", &C::LockMoveAxisY, &C::SetLockMoveAxisY),
      Prop("LockMoveAxisZ", &C::LockMoveAxisZ, &C::SetLockMoveAxisZ),
      Prop("LinearDamping", &C::LinearDamping, &C::SetLinearDamping),
      Prop("AngularDamping", &C::AngularDamping, &C::SetAngularDamping),
      Prop("Radius", &C::Radius, &C::SetRadius),
      Prop("Size", &C::Size, &C::SetSize),
      Prop("MinLinearVelocity", &C::MinLinearVelocity, &C::SetMinLinearVelocity),
      Prop("MaxLinearVelocity", &C::MaxLinearVelocity, &C::SetMaxLinearVelocity),
      Prop("MinAngularVelocity", &C::MinAngularVelocity, &C::SetMinAngularVelocity),
      Prop("MaxAngularVelocity", &C::MaxAngularVelocity, &C::SetMaxAngularVelocity),
      Prop("Slop", &C::Slop, &C::SetSlop),
      Prop("Layers", &C::Layers, &C::SetLayers),
      Prop("AllowSleep", &C::AllowSleep, &C::SetAllowSleep),
      Prop("Active", &C::Active, &C::SetActive),
      Prop("Friction", &C::Friction, &C::SetFriction),
      Prop("Restitution", &C::Restitution, &C::SetRestitution),
      Prop("Density", &C::Density, &C::SetDensity),
      Prop("Sensor", &C::Sensor, &C::SetSensor),
      Prop("AllowSubColliders", &C::AllowSubColliders, &C::SetAllowSubColliders),
  };
}

NV_PUBLISHED(TNorvalePhysicsJointPrefab) {
  using C = TNorvalePhysicsJointPrefab;
  // Streamed properties of a joint item; Joint() turns them into a TQ3Joint value when the system
  // is activated.
  return {
      Prop("DisplayName", &C::DisplayName, &C::SetDisplayName),
      Prop("Enabled", &C::Enabled, &C::SetEnabled).Default(true),
      Prop("JointType", &C::JointType, &C::SetJointType).Default(TQ3JointType::Fixed),
      Prop("ControlA", &C::ControlA, &C::SetControlA),
      Prop("ControlB", &C::ControlB, &C::SetControlB),
      Prop("Anchor", &C::Anchor, &C::SetAnchor),
      Prop("Axis", &C::Axis, &C::SetAxis),
      Prop("Stiffness", &C::Stiffness, &C::SetStiffness),
      Prop("Damping", &C::Damping, &C::SetDamping),
      Prop("RestLength", &C::RestLength, &C::SetRestLength),
      Prop("MinValue", &C::MinValue, &C::SetMinValue),
      Prop("MaxValue", &C::MaxValue, &C::SetMaxValue),
      Prop("BreakForce", &C::BreakForce, &C::SetBreakForce),
      Prop("BreakTorque", &C::BreakTorque, &C::SetBreakTorque),
      Prop("Motor", &C::Motor, &C::SetMotor).Default(TQ3JointMotorType::NoMotor),
      Prop("MotorForce", &C::MotorForce, &C::SetMotorForce),
      Prop("AntiGravity", &C::AntiGravity, &C::SetAntiGravity).Default(false),
  };
}

// The world, its bodies and the collider and joint prefabs belong to the scene the system
// was set up for; a copy starts with an empty world.
NV_FIELDS(TNorvalePhysicsSystem) {
  using C = TNorvalePhysicsSystem;
  return {
      Field("FRenderColliders", &C::FRenderColliders),
      Field("OnBeginContact", &C::OnBeginContact),
      Field("OnEndContact", &C::OnEndContact),
  };
}
// The step and update events are reached through getters and setters, so each one is stored on the
// world under its lock rather than on the system.
NV_PUBLISHED(TNorvalePhysicsSystem) {
  using C = TNorvalePhysicsSystem;
  return {
      Prop("Active", &C::Active, &C::SetActive),
      Prop("Async", &C::Async, &C::SetAsync),
      Prop("RenderColliders", &C::RenderColliders, &C::SetRenderColliders),
      Prop("Accuracy", &C::Accuracy, &C::SetAccuracy),
      Prop("Colliders", &C::Colliders, &C::SetColliders),
      Prop("Joints", &C::Joints, &C::SetJoints),
      Prop("OnBeginContact", &C::OnBeginContact),
      Prop("OnEndContact", &C::OnEndContact),
      Prop("OnBeginStep", &C::GetOnBeginStep, &C::SetOnBeginStep),
      Prop("OnEndStep", &C::GetOnEndStep, &C::SetOnEndStep),
      Prop("OnBeginUpdate", &C::GetOnBeginUpdate, &C::SetOnBeginUpdate),
      Prop("OnEndUpdate", &C::GetOnEndUpdate, &C::SetOnEndUpdate),
  };
}

// --- TNorvaleColliderSettings -----------------------------------------------------------------

TNorvaleColliderSettings TNorvaleColliderSettings::Create(TQ3BodyType AType) {
  // The record is value-initialised first. Locks, Slop, Size and the velocity limits therefore
  // start at zero, and a zero Size means "derive from the control" when colliders are added.
  TNorvaleColliderSettings s{};
  s._Type = AType;
  s.LinearDamping = 0.5f;
  s.AngularDamping = 0.2f;
  s.Layers = 1;
  s.AllowSleep = true;
  s.Active = true;
  s.Data.Friction = 0.4f;
  s.Data.Restitution = 0.2f;
  s.Data.Density = 1;
  s.Data.Sensor = false;
  return s;
}

// --- TNorvaleContactListener ------------------------------------------------------------------

void TNorvaleContactListener::BeginContact(const PQ3ContactConstraint Contact) {
  // Forwarded only when a handler is set and the contact names both bodies; contacts missing
  // either are dropped silently.
  if (FSystem->OnBeginContact && Contact && Contact->BodyA && Contact->BodyB)
    FSystem->OnBeginContact(FSystem, Contact, Contact->BodyA, Contact->BodyB);
}

void TNorvaleContactListener::EndContact(const PQ3ContactConstraint Contact) {
  if (FSystem->OnEndContact && Contact && Contact->BodyA && Contact->BodyB)
    FSystem->OnEndContact(FSystem, Contact, Contact->BodyA, Contact->BodyB);
}

// --- TNorvalePhysicsColliderPrefab ------------------------------------------------------------

TNorvalePhysicsColliderPrefab::TNorvalePhysicsColliderPrefab(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection),
      FSettings(TNorvaleColliderSettings::Create(eStaticBody)),
      FSize(std::make_unique<fmx::TPosition3D>()),
      FMinLinearVelocity(std::make_unique<fmx::TPosition3D>()),
      FMaxLinearVelocity(std::make_unique<fmx::TPosition3D>()),
      FMinAngularVelocity(std::make_unique<fmx::TPosition3D>()),
      FMaxAngularVelocity(std::make_unique<fmx::TPosition3D>()) {
  // Every change to the Size position, whole or per axis, is copied into FSettings.Size. This
  // keeps Settings() current when AddPrefabColliders reads it.
  auto size = [this](rtl::TObject*) { SizeChanged(); };
  FSize->OnChange = size;
  FSize->OnChangeX = size;
  FSize->OnChangeY = size;
  FSize->OnChangeZ = size;
  auto velocities = [this](rtl::TObject*) { VelocitiesChanged(); };
  // The four velocity positions share one handler, and it copies all four into the settings
  // whichever one changed.
  for (fmx::TPosition3D* p : {FMinLinearVelocity.get(), FMaxLinearVelocity.get(), FMinAngularVelocity.get(),
                              FMaxAngularVelocity.get()}) {
    p->OnChange = velocities;
    p->OnChangeX = velocities;
    p->OnChangeY = velocities;
    p->OnChangeZ = velocities;
  }
}

void TNorvalePhysicsColliderPrefab::SizeChanged() { FSettings.Size = FSize->Point(); }

void TNorvalePhysicsColliderPrefab::VelocitiesChanged() {
  FSettings.MinLinearVelocity = FMinLinearVelocity->Point();
  FSettings.MaxLinearVelocity = FMaxLinearVelocity->Point();
  FSettings.MinAngularVelocity = FMinAngularVelocity->Point();
  FSettings.MaxAngularVelocity = FMaxAngularVelocity->Point();
}

namespace {
// The system a collection item belongs to, told when an item's control goes away.
rtl::TComponent* ItemOwnerComponent(rtl::TCollectionItem* AItem) {
  // Returns the owner of the item's collection, which for the system's collections is the system
  // passed at their construction. It returns null when the item has no collection or the owner is
  // not a component.
  return AItem->Collection() ? dynamic_cast<rtl::TComponent*>(AItem->Collection()->GetOwner()) : nullptr;
}
}  // namespace

// Asks for a free notification to the owning system, so that a freed control reaches the system's
// Notification. That in turn clears this item's pointer through the collection.
void TNorvalePhysicsColliderPrefab::SetControl(fmx::TControl3D* AValue) {
  FControl = AValue;
  if (AValue)
    if (rtl::TComponent* owner = ItemOwnerComponent(this)) AValue->FreeNotification(owner);
}

// Any destination that is not a collider prefab falls back to the base assignment.
void TNorvalePhysicsColliderPrefab::AssignTo(rtl::TPersistent* ADest) {
  auto* dest = dynamic_cast<TNorvalePhysicsColliderPrefab*>(ADest);
  if (!dest) {
    rtl::TCollectionItem::AssignTo(ADest);
    return;
  }
  dest->FKind = FKind;
  dest->SetControl(FControl);
  // The whole settings record is copied, Size and velocity limits included. The positions below
  // are then set without change events, so their handlers do not copy the same values again.
  dest->FSettings = FSettings;
  dest->FRadius = FRadius;
  dest->FSize->SetPointNoChange(FSize->Point());
  dest->FMinLinearVelocity->SetPointNoChange(FMinLinearVelocity->Point());
  dest->FMaxLinearVelocity->SetPointNoChange(FMaxLinearVelocity->Point());
  dest->FMinAngularVelocity->SetPointNoChange(FMinAngularVelocity->Point());
  dest->FMaxAngularVelocity->SetPointNoChange(FMaxAngularVelocity->Point());
}

// Only removal of the exact control clears the pointer; other operations and other components
// leave it alone.
void TNorvalePhysicsColliderPrefab::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation == rtl::opRemove && AComponent && AComponent == FControl) FControl = nullptr;
}

// Fans the notification out to every item, so each one drops its control if that is the one going
// away.
void TNorvalePhysicsColliderPrefabs::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  for (int i = 0; i < Count(); ++i) Items(i)->Notification(AComponent, AOperation);
}

// --- TNorvalePhysicsJointPrefab ---------------------------------------------------------------

TNorvalePhysicsJointPrefab::TNorvalePhysicsJointPrefab(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection),
      FAnchor(std::make_unique<fmx::TPosition3D>()),
      FAxis(std::make_unique<fmx::TPosition3D>(TPoint3D{0, 1, 0})),
      FMinValue(std::make_unique<fmx::TPosition3D>()),
      FMaxValue(std::make_unique<fmx::TPosition3D>()),
      FBreakForce(std::make_unique<fmx::TPosition3D>(MaxPoint())),
      FBreakTorque(std::make_unique<fmx::TPosition3D>(MaxPoint())),
      FMotorForce(std::make_unique<fmx::TPosition3D>()) {}

void TNorvalePhysicsJointPrefab::SetControlA(fmx::TControl3D* AValue) {
  FControlA = AValue;
  if (AValue)
    if (rtl::TComponent* owner = ItemOwnerComponent(this)) AValue->FreeNotification(owner);
}

void TNorvalePhysicsJointPrefab::SetControlB(fmx::TControl3D* AValue) {
  FControlB = AValue;
  if (AValue)
    if (rtl::TComponent* owner = ItemOwnerComponent(this)) AValue->FreeNotification(owner);
}

// Builds a fresh joint value each call. When a control is null, or has no body, BodyA or BodyB
// keeps whatever TQ3Joint::Create gave it.
TQ3Joint TNorvalePhysicsJointPrefab::Joint() const {
  TQ3Joint j = TQ3Joint::Create(FJointType);
  j.Enabled = FEnabled;
  j.Anchor = FAnchor->Point();
  j.Axis = FAxis->Point();
  j.AntiGravity = FAntiGravity;
  if (FControlA) j.BodyA = BodyOf(FControlA);
  if (FControlB) j.BodyB = BodyOf(FControlB);
  j.Stiffness = FStiffness;
  j.Damping = FDamping;
  j.RestLength = FRestLength;
  j.MinValue = FMinValue->Point();
  j.MaxValue = FMaxValue->Point();
  j.BreakForce = FBreakForce->Point();
  j.BreakTorque = FBreakTorque->Point();
  j.Motor = FMotor;
  j.MotorForce = FMotorForce->Point();
  return j;
}

// Every field is copied, and the positions are set without change events, like the collider
// prefab. The controls go through their setters so that the destination also asks for free
// notifications.
void TNorvalePhysicsJointPrefab::AssignTo(rtl::TPersistent* ADest) {
  auto* dest = dynamic_cast<TNorvalePhysicsJointPrefab*>(ADest);
  if (!dest) {
    rtl::TCollectionItem::AssignTo(ADest);
    return;
  }
  dest->FName = FName;
  dest->FEnabled = FEnabled;
  dest->FJointType = FJointType;
  dest->SetControlA(FControlA);
  dest->SetControlB(FControlB);
  dest->FAnchor->SetPointNoChange(FAnchor->Point());
  dest->FAxis->SetPointNoChange(FAxis->Point());
  dest->FStiffness = FStiffness;
  dest->FDamping = FDamping;
  dest->FRestLength = FRestLength;
  dest->FMinValue->SetPointNoChange(FMinValue->Point());
  dest->FMaxValue->SetPointNoChange(FMaxValue->Point());
  dest->FBreakForce->SetPointNoChange(FBreakForce->Point());
  dest->FBreakTorque->SetPointNoChange(FBreakTorque->Point());
  dest->FMotor = FMotor;
  dest->FMotorForce->SetPointNoChange(FMotorForce->Point());
  dest->FAntiGravity = FAntiGravity;
}

// Both ends are tested separately, so a control used as both A and B clears both.
void TNorvalePhysicsJointPrefab::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation != rtl::opRemove || !AComponent) return;
  if (AComponent == FControlA) FControlA = nullptr;
  if (AComponent == FControlB) FControlB = nullptr;
}

// Forwards to every joint item, matching the collider collection.
void TNorvalePhysicsJointPrefabs::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  for (int i = 0; i < Count(); ++i) Items(i)->Notification(AComponent, AOperation);
}

// --- TNorvalePhysicsSystem --------------------------------------------------------------------

TNorvalePhysicsSystem::TNorvalePhysicsSystem(rtl::TComponent* AOwner) : TNorvaleControl(AOwner) {
  // The world is created before the listener and the prefab collections. The listener is handed to
  // the world as a raw pointer, so it must outlive the world, which the destructor keeps by
  // resetting FEngine before FListener.
  FEngine = rtl::CreateOwned<TQ3Scene>(1.0f / 33.0f, TPoint3D{0, 9.81f, 0}, false, 10);
  FEngine->SetAllowSleep(true);
  FEngine->SetEnableFriction(true);
  FListener = std::make_unique<TNorvaleContactListener>(this);
  FEngine->SetContactListener(FListener.get());
  FColliders = std::make_unique<TNorvalePhysicsColliderPrefabs>(this);
  FJoints = std::make_unique<TNorvalePhysicsJointPrefabs>(this);
  // The system itself takes no picking hits. Its size becomes the world's bounds through Resize3D.
  SetHitTest(false);
  SetSize(500, 500, 500);
}

// The teardown order matters. Joints are removed while their controls still carry bodies, because
// RemovePrefabJoints finds bodies through BodyOf and skips pairs without them. Removing colliders
// first would clear the tags and leave those joints in place.
TNorvalePhysicsSystem::~TNorvalePhysicsSystem() {
  // Procedures still queued must not reach controls freed after this system.
  VoidQueuedPoses();
  {
    rtl::TMonitorLock lock(FEngine.get());
    RemovePrefabJoints();
  }
  FJoints.reset();
  {
    rtl::TMonitorLock lock(FEngine.get());
    RemovePrefabColliders();
  }
  FColliders.reset();
  // The world goes before the listener it points at, and after all prefab bodies are gone.
  FEngine.reset();
  FListener.reset();
}

// Lets callers hold the world's monitor across several calls; each Block must be matched by an
// Unblock on the same thread.
void TNorvalePhysicsSystem::Block() { rtl::TMonitor::Enter(FEngine.get()); }
void TNorvalePhysicsSystem::Unblock() { rtl::TMonitor::Exit(FEngine.get()); }

// Reads as inactive when the world is already gone, as during destruction.
bool TNorvalePhysicsSystem::Active() const { return FEngine && FEngine->Active(); }

// On activation colliders come before joints, because joints need the bodies BodyOf finds. On
// deactivation joints go first for the same reason. AddPrefabColliders removes existing bodies
// first, so activating twice rebuilds them rather than doubling them.
void TNorvalePhysicsSystem::SetActive(bool AValue) {
  rtl::TMonitorLock lock(FEngine.get());
  if (AValue) {
    AddPrefabColliders();
    AddPrefabJoints();
    FEngine->SetActive(true);
  } else {
    RemovePrefabJoints();
    RemovePrefabColliders();
    FEngine->SetActive(false);
  }
}

bool TNorvalePhysicsSystem::Async() const { return FEngine && FEngine->IsThreaded(); }

void TNorvalePhysicsSystem::SetAsync(bool AValue) {
  if (AValue) {
    rtl::TMonitorLock lock(FEngine.get());
    // An existing thread is kept, so setting Async to true twice is a no-op.
    if (FEngine->Thread()) return;
    auto* thread = new TQ3SimulationThread(FEngine.get());
    thread->SetAutoUpdate(true);
    thread->SetInterval(33);
    FEngine->SetThread(thread);
  } else if (FEngine->Thread()) {
    // Joined without the world's lock: the thread may be waiting for it.
    FEngine->SetThread(nullptr);
  }
}

void TNorvalePhysicsSystem::SetRenderColliders(bool AValue) {
  rtl::TMonitorLock lock(FEngine.get());
  FRenderColliders = AValue;
}

// Accuracy is the world's iteration count; it is read without taking the lock.
Integer TNorvalePhysicsSystem::Accuracy() const { return FEngine->Iterations(); }

void TNorvalePhysicsSystem::SetAccuracy(Integer AValue) {
  rtl::TMonitorLock lock(FEngine.get());
  FEngine->SetIterations(AValue);
}

void TNorvalePhysicsSystem::SetOnBeginStep(rtl::TNotifyEvent AValue) {
  // Does nothing once the world is gone. The event is stored on the world itself, which runs it
  // around each step or update.
  if (!FEngine) return;
  rtl::TMonitorLock lock(FEngine.get());  // not while a step on the world's thread runs it
  FEngine->OnBeginStep = std::move(AValue);
}
void TNorvalePhysicsSystem::SetOnEndStep(rtl::TNotifyEvent AValue) {
  if (!FEngine) return;
  rtl::TMonitorLock lock(FEngine.get());  // not while a step on the world's thread runs it
  FEngine->OnEndStep = std::move(AValue);
}
void TNorvalePhysicsSystem::SetOnBeginUpdate(rtl::TNotifyEvent AValue) {
  if (!FEngine) return;
  rtl::TMonitorLock lock(FEngine.get());  // not while a step on the world's thread runs it
  FEngine->OnBeginUpdate = std::move(AValue);
}
void TNorvalePhysicsSystem::SetOnEndUpdate(rtl::TNotifyEvent AValue) {
  if (!FEngine) return;
  rtl::TMonitorLock lock(FEngine.get());  // not while a step on the world's thread runs it
  FEngine->OnEndUpdate = std::move(AValue);
}

// ---- Items ----

void TNorvalePhysicsSystem::AddPrefabColliders() {
  // For each item that has a control, any body already on the control or on a model's sub-meshes
  // is removed before a new one is built. The switch then picks the body shape from the item's
  // Kind.
  if (!FColliders || FColliders->Count() == 0) return;
  rtl::TMonitorLock lock(FEngine.get());
  for (int i = 0; i < FColliders->Count(); ++i) {
    TNorvalePhysicsColliderPrefab* item = FColliders->Items(i);
    fmx::TControl3D* control = item->Control();
    if (!control) continue;
    RemoveCollider(control);
    RemoveSubMeshColliders(this, control);
    const TNorvaleColliderSettings& s = item->Settings();
    switch (item->Kind()) {
      case ckBox:
        AddBoxCollider(control, s);
        break;
      case ckSphere:
        AddSphereCollider(control, s);
        break;
      case ckCapsule:
        // With no Size set, the capsule radius is a quarter of the control's width and the full
        // height is passed. For example, width 2 and height 4 at scale 1 give radius 0.5 and a
        // straight part of 4 - 2 * 0.5 = 3 in CreateCapsuleBody.
        if (IsZeroPoint3D(s.Size, CZeroSize)) {
          // The whole height goes in once; the body takes the caps off it.
          AddCapsuleCollider(control, s, control->Width() / 4, control->Height());
        } else {
          AddCapsuleCollider(control, s, item->Radius(), s.Size.Y);
        }
        break;
      // Engine meshes are tried before framework custom meshes. Any other control ends up with no
      // body, since its previous one was removed above.
      case ckMesh:
        if (auto* mesh = dynamic_cast<TNorvaleMesh*>(control))
          AddMeshCollider(mesh, s);
        else if (auto* custom = dynamic_cast<fmx::TCustomMesh*>(control))
          AddMeshCollider(custom, s);
        break;
      case ckTerrain:
        if (auto* mesh = dynamic_cast<TNorvaleMesh*>(control))
          AddTerrainCollider(mesh, s);
        else if (auto* custom = dynamic_cast<fmx::TCustomMesh*>(control))
          AddTerrainCollider(custom, s);
        break;
      // Prefabs never make particle bodies; those come only from AddParticleCollider.
      case ckParticle:
        break;
    }
  }
}

// Each control's own body and any model sub-mesh bodies are removed. Items whose control is gone
// are skipped.
void TNorvalePhysicsSystem::RemovePrefabColliders() {
  if (!FColliders) return;
  rtl::TMonitorLock lock(FEngine.get());
  for (int i = 0; i < FColliders->Count(); ++i)
    if (fmx::TControl3D* control = FColliders->Items(i)->Control()) {
      RemoveCollider(control);
      RemoveSubMeshColliders(this, control);
    }
}

// A pair is joined only when both controls carry bodies. The joint is stored on body A only, and
// removing it first keeps repeated activation from stacking it there.
void TNorvalePhysicsSystem::AddPrefabJoints() {
  if (!FJoints) return;
  rtl::TMonitorLock lock(FEngine.get());
  for (int i = 0; i < FJoints->Count(); ++i) {
    TNorvalePhysicsJointPrefab* item = FJoints->Items(i);
    TQ3Body* a = BodyOf(item->ControlA());
    TQ3Body* b = BodyOf(item->ControlB());
    if (!a || !b) continue;
    const TQ3Joint joint = item->Joint();
    a->RemoveJoint(joint);
    a->AddJoint(joint);
  }
}

void TNorvalePhysicsSystem::RemovePrefabJoints() {
  if (!FJoints) return;
  rtl::TMonitorLock lock(FEngine.get());
  for (int i = 0; i < FJoints->Count(); ++i) {
    TNorvalePhysicsJointPrefab* item = FJoints->Items(i);
    TQ3Body* a = BodyOf(item->ControlA());
    TQ3Body* b = BodyOf(item->ControlB());
    if (!a || !b) continue;
    // ClearJoints empties both bodies' joint lists, which also drops any joint on them that did
    // not come from a prefab.
    a->ClearJoints();
    b->ClearJoints();
  }
}

// ---- Bodies ----

bool TNorvalePhysicsSystem::AcceptsColliderControl(fmx::TControl3D* AControl,
                                                   const TNorvaleColliderSettings& APrefab) const {
  // Without sub-colliders, or for anything that is not an engine mesh, every control is accepted.
  auto* mesh = dynamic_cast<TNorvaleMesh*>(AControl);
  if (!APrefab.AllowSubColliders || !mesh) return true;
  // With sub-colliders, groups and models are refused as bodies themselves; their children get
  // bodies of their own through the recursion.
  if (dynamic_cast<TNorvaleGroup*>(AControl) || dynamic_cast<TNorvaleModel*>(AControl)) return false;
  TCustomDef* def = mesh->Def();
  if (!def) return false;
  // A vertex-group definition is accepted as it is. A mesh definition needs non-empty vertex and
  // index sources, and any other definition, or none, is refused.
  if (dynamic_cast<TVertexGroupDef*>(def)) return true;
  auto* meshDef = dynamic_cast<TMeshDef*>(def);
  if (!meshDef) return false;
  return meshDef->VertexSource() && meshDef->IndexSource() && meshDef->VertexSource()->Length() > 0 &&
         meshDef->IndexSource()->Length() > 0;
}

// Copies the settings into a body definition and stores the back-pointer and its type as user
// data. Only bodies created with AWithUpdate report poses back. Terrain and particle bodies pass
// false, so the world never moves their controls.
TQ3Body* TNorvalePhysicsSystem::NewBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                        bool AWithUpdate) {
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = APrefab._Type;
  def.LockRotAxisX = APrefab.LockRotAxisX;
  def.LockRotAxisY = APrefab.LockRotAxisY;
  def.LockRotAxisZ = APrefab.LockRotAxisZ;
  def.LockMoveAxisX = APrefab.LockMoveAxisX;
  def.LockMoveAxisY = APrefab.LockMoveAxisY;
  def.LockMoveAxisZ = APrefab.LockMoveAxisZ;
  def.LinearDamping = APrefab.LinearDamping;
  def.AngularDamping = APrefab.AngularDamping;
  def.AllowSleep = APrefab.AllowSleep;
  def.Active = APrefab.Active;
  def.Slop = APrefab.Slop;
  def.Layers = APrefab.Layers;
  def.UserData = AData;
  def.UserDataType = AType;
  TQ3Body* body = FEngine->CreateBody(&def);
  if (AWithUpdate)
    body->OnUpdate = [this](rtl::TObject* ASender, TQ3Collider* ACollider) { DoOnQ3BodyUpdate(ASender, ACollider); };
  return body;
}

// The material values come from the settings' Data. The collider gets the same user data as its
// body, because DoOnQ3BodyUpdate reads the control from the collider, not from the body.
void TNorvalePhysicsSystem::FinishCollider(TQ3Body* ABody, TQ3ColliderClass AClass, TQ3ColliderDef* ADef, void* AData,
                                           PTypeInfo AType, const TNorvaleColliderSettings& APrefab) {
  ADef->SetRestitution(APrefab.Data.Restitution);
  ADef->SetFriction(APrefab.Data.Friction);
  ADef->SetDensity(APrefab.Data.Density);
  TQ3Collider* collider = ABody->AddCollider(AClass, ADef);
  collider->SetUserDataType(AType);
  collider->SetUserData(AData);
}

// ABody is null when the data or type is missing. The matrix scale is multiplied into the size
// because ColliderTransform drops it: a size of (1, 1, 1) under scale (2, 1, 1) gives a box of (2,
// 1, 1).
void TNorvalePhysicsSystem::CreateBoxBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                          const TMatrix3D& ATransformation, const TPoint3D& ASize, TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody = NewBody(AData, AType, APrefab, true);
  const TPoint3D scale = GetMatrixScale(ATransformation);
  auto def = rtl::CreateOwned<TQ3BoxColliderDef>();
  def->Set(ColliderTransform(ATransformation, RotationOf(ATransformation)),
           TPoint3D{scale.X * ASize.X, scale.Y * ASize.Y, scale.Z * ASize.Z});
  FinishCollider(ABody, TQ3BoxCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

// Only the X scale applies to the radius. For example, diameter 3 at scale.X = 2 gives radius 3.
void TNorvalePhysicsSystem::CreateSphereBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                             const TMatrix3D& ATransformation, Single ADiameter, TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody = NewBody(AData, AType, APrefab, true);
  const TPoint3D scale = GetMatrixScale(ATransformation);
  auto def = rtl::CreateOwned<TQ3SphereColliderDef>();
  def->Set(ColliderTransform(ATransformation, RotationOf(ATransformation)), ADiameter * scale.X / 2);
  FinishCollider(ABody, TQ3SphereCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

void TNorvalePhysicsSystem::CreateCapsuleBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                              const TMatrix3D& ATransformation, Single ARadius, Single AHeight,
                                              TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody = NewBody(AData, AType, APrefab, true);
  const TPoint3D scale = GetMatrixScale(ATransformation);
  // The radius scales with X and the height with Y. The straight part is clamped at zero when the
  // caps take more than the height: height 1 with radius 1 gives 1 - 2 = -1, clamped to 0.
  const Single radius = ARadius * scale.X;
  // The straight part: the scaled height without the two caps.
  const Single height = std::max<Single>(AHeight * scale.Y - 2 * radius, 0);
  auto def = rtl::CreateOwned<TQ3CapsuleColliderDef>();
  def->Set(ColliderTransform(ATransformation, RotationOf(ATransformation)), radius, height);
  FinishCollider(ABody, TQ3CapsuleCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

namespace {
// Needs both a non-empty vertex buffer and a non-empty index buffer; null data counts as having no
// triangles.
bool HasTriangles(const fmx::TMeshData* AData) {
  return AData && AData->VertexBuffer()->Length() > 0 && AData->IndexBuffer()->Length() > 0;
}

// The collider transform already carries the rotation and translation, so only the absolute scale
// is folded into the mesh matrix.
TMatrix3D ScaledMeshMatrix(const TMatrix3D& AAbsolute, const TMatrix3D& AMeshMatrix) {
  const TPoint3D scale = GetMatrixScale(AAbsolute);
  return AMeshMatrix * TMatrix3D::CreateScaling(scale);
}
}  // namespace

void TNorvalePhysicsSystem::CreateTerrainBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                              const TMatrix3D& AAbsoluteMatrix, const TMatrix3D& AMeshMatrix,
                                              const TPoint3D&, fmx::TMeshData* AMeshData, TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType || !HasTriangles(AMeshData)) return;
  rtl::TMonitorLock lock(FEngine.get());
  // The size argument is unused. The body is made without an update handler, so a terrain never
  // writes a pose back to its mesh.
  ABody = NewBody(AData, AType, APrefab, false);
  auto def = rtl::CreateOwned<TQ3TerrainColliderDef>();
  def->Set(ColliderTransform(AAbsoluteMatrix, RotationOf(AAbsoluteMatrix)),
           ScaledMeshMatrix(AAbsoluteMatrix, AMeshMatrix), AMeshData);
  FinishCollider(ABody, TQ3TerrainCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

void TNorvalePhysicsSystem::CreateMeshBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                           const TMatrix3D& AAbsoluteMatrix, const TMatrix3D& AMeshMatrix,
                                           const TPoint3D&, fmx::TMeshData* AMeshData, TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType || !HasTriangles(AMeshData)) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody = NewBody(AData, AType, APrefab, true);
  auto def = rtl::CreateOwned<TQ3MeshColliderDef>();
  // The rotation is the inverted GetMatrixRotation, not RotationOf's quaternion path, while the
  // scale goes into the mesh matrix as for terrains.
  def->Set(ColliderTransform(AAbsoluteMatrix, TQ3Mat3(GetMatrixRotation(AAbsoluteMatrix)).Inverse()),
           ScaledMeshMatrix(AAbsoluteMatrix, AMeshMatrix), AMeshData);
  FinishCollider(ABody, TQ3MeshCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

// Engine meshes use their bounding box, centred through a translation in the mesh's own axes, and
// may be refused by AcceptsColliderControl. Other controls use their own extent and absolute
// matrix.
void TNorvalePhysicsSystem::AddBoxCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab) {
  if (!AControl) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = nullptr;
  if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AControl)) {
    if (AcceptsColliderControl(AControl, APrefab)) {
      const fmx::TBoundingBox box = mesh->GetBoundingBox();
      // The box's centre lies in the mesh's own axes.
      const TMatrix3D tx = TMatrix3D::CreateTranslation(box.CenterPoint()) * AControl->AbsoluteMatrix();
      const TPoint3D size = IsZeroPoint3D(APrefab.Size, CZeroSize)
                                ? TPoint3D{box.Width(), box.Height(), box.Depth()}
                                : APrefab.Size;
      CreateBoxBody(AControl, TypeOf(AControl), APrefab, tx, size, body);
    }
  } else {
    const TPoint3D size = IsZeroPoint3D(APrefab.Size, CZeroSize)
                              ? TPoint3D{AControl->Width(), AControl->Height(), AControl->Depth()}
                              : APrefab.Size;
    CreateBoxBody(AControl, TypeOf(AControl), APrefab, AControl->AbsoluteMatrix(), size, body);
  }
  // The tag is written even when no body was made. This clears the tag on a refused mesh rather
  // than leaving an old body on it.
  AControl->SetTagObject(body);
  // With sub-colliders, every 3D child gets its own box built from the same settings.
  if (APrefab.AllowSubColliders)
    for (int i = 0; i < AControl->ChildrenCount(); ++i)
      if (auto* child = dynamic_cast<fmx::TControl3D*>(AControl->Children(i))) AddBoxCollider(child, APrefab);
}

void TNorvalePhysicsSystem::AddSphereCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab) {
  if (!AControl) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = nullptr;
  // The diameter is the largest of the three extents. For example, a 2 × 4 × 1 box gives d = 4,
  // which is radius 2 at scale 1. Unlike the box, no acceptance check is made here.
  auto largest = [](const TPoint3D& P) { return std::max({P.X, P.Y, P.Z}); };
  if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AControl)) {
    const fmx::TBoundingBox box = mesh->GetBoundingBox();
    const TMatrix3D tx = TMatrix3D::CreateTranslation(box.CenterPoint()) * AControl->AbsoluteMatrix();
    const Single d = IsZeroPoint3D(APrefab.Size, CZeroSize) ? largest({box.Width(), box.Height(), box.Depth()})
                                                             : largest(APrefab.Size);
    CreateSphereBody(AControl, TypeOf(AControl), APrefab, tx, d, body);
  } else {
    const Single d = IsZeroPoint3D(APrefab.Size, CZeroSize)
                         ? largest({AControl->Width(), AControl->Height(), AControl->Depth()})
                         : largest(APrefab.Size);
    CreateSphereBody(AControl, TypeOf(AControl), APrefab, AControl->AbsoluteMatrix(), d, body);
  }
  AControl->SetTagObject(body);
  if (APrefab.AllowSubColliders)
    for (int i = 0; i < AControl->ChildrenCount(); ++i)
      if (auto* child = dynamic_cast<fmx::TControl3D*>(AControl->Children(i))) AddSphereCollider(child, APrefab);
}

void TNorvalePhysicsSystem::AddCapsuleCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab,
                                               Single ARadius, Single AHeight) {
  if (!AControl) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = nullptr;
  CreateCapsuleBody(AControl, TypeOf(AControl), APrefab, AControl->AbsoluteMatrix(), ARadius, AHeight, body);
  AControl->SetTagObject(body);
  // Children get capsules with the parent's radius and height, not sizes from their own extents.
  if (APrefab.AllowSubColliders)
    for (int i = 0; i < AControl->ChildrenCount(); ++i)
      if (auto* child = dynamic_cast<fmx::TControl3D*>(AControl->Children(i)))
        AddCapsuleCollider(child, APrefab, ARadius, AHeight);
}

// Only the translation is used and the rotation is the identity. The body has no update handler
// and no tag is set, so the caller keeps and removes the returned body itself.
void TNorvalePhysicsSystem::AddParticleCollider(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                                const TMatrix3D& ATransformation, Single ARadius, TQ3Body*& ABody) {
  ABody = nullptr;
  if (!AData || !AType) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody = NewBody(AData, AType, APrefab, false);
  TQ3Mat3 identity;
  MatIdentity(identity);
  auto def = rtl::CreateOwned<TQ3ParticleColliderDef>();
  def->Set(TQ3Transform::Create(GetMatrixTranslation(ATransformation), identity), ARadius);
  FinishCollider(ABody, TQ3ParticleCollider::StaticClass(), def.get(), AData, AType, APrefab);
}

// The user-data type is always the engine-control token, so poses come back through
// SetControlAbsoluteTransform.
void TNorvalePhysicsSystem::AddOneMesh(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab, bool ATerrain) {
  if (!AcceptsColliderControl(AMesh, APrefab)) return;
  auto* def = dynamic_cast<TMeshDef*>(AMesh->Def());
  // Reaching here without a TMeshDef throws, and this mesh then gets no body and no tag change.
  if (!def) throw rtl::Exception("failed to add mesh collider - model mesh has no definition set");
  rtl::TOwned<fmx::TMeshData> temporary;
  fmx::TMeshData* data = AMesh->MeshData();
  // For a static definition the mesh's current data is not used. The definition is applied to a
  // temporary mesh data that feeds the collider.
  if (def->IsStatic()) {
    temporary = rtl::CreateOwned<fmx::TMeshData>();
    def->ApplyToMeshData(temporary.get());
    data = temporary.get();
  }
  TQ3Body* body = nullptr;
  const TPoint3D size{AMesh->Width(), AMesh->Height(), AMesh->Depth()};
  if (ATerrain)
    CreateTerrainBody(AMesh, EngineControlType(), APrefab, AMesh->AbsoluteMatrix(), AMesh->GetMeshMatrix(), size, data,
                      body);
  else
    CreateMeshBody(AMesh, EngineControlType(), APrefab, AMesh->AbsoluteMatrix(), AMesh->GetMeshMatrix(), size, data,
                   body);
  AMesh->SetTagObject(body);
}

// A model never gets a body itself. With sub-colliders every non-model sub-mesh is built;
// otherwise only the first entry of its mesh list is, and an empty list or a null first entry
// throws.
void TNorvalePhysicsSystem::AddMeshOrTerrain(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab,
                                             bool ATerrain) {
  if (!AMesh) return;
  rtl::TMonitorLock lock(FEngine.get());
  // A model stands for its sub-meshes: every one of them, or the first.
  if (dynamic_cast<TNorvaleModel*>(AMesh)) {
    if (APrefab.AllowSubColliders) {
      ForEachSubMesh(AMesh, [&](TNorvaleMesh* ASubMesh) { AddOneMesh(ASubMesh, APrefab, ATerrain); });
      return;
    }
    if (AMesh->Meshes().empty() || !AMesh->Meshes().front())
      throw rtl::Exception("failed to add mesh collider - model do not contain meshes");
    AddOneMesh(AMesh->Meshes().front(), APrefab, ATerrain);
    return;
  }
  AddOneMesh(AMesh, APrefab, ATerrain);
  // For a plain mesh, sub-colliders extend the build to engine-mesh children, which recurse in
  // turn.
  if (APrefab.AllowSubColliders)
    for (int i = 0; i < AMesh->ChildrenCount(); ++i)
      if (auto* child = dynamic_cast<TNorvaleMesh*>(AMesh->Children(i))) AddMeshOrTerrain(child, APrefab, ATerrain);
}

void TNorvalePhysicsSystem::AddTerrainCollider(TNorvaleMesh* ATerrain, const TNorvaleColliderSettings& APrefab) {
  AddMeshOrTerrain(ATerrain, APrefab, true);
}

void TNorvalePhysicsSystem::AddMeshCollider(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab) {
  AddMeshOrTerrain(AMesh, APrefab, false);
}

// Framework custom meshes get one body each, with no acceptance check and no recursion into
// children.
void TNorvalePhysicsSystem::AddTerrainCollider(fmx::TCustomMesh* AMesh, const TNorvaleColliderSettings& APrefab) {
  if (!AMesh) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = nullptr;
  CreateTerrainBody(AMesh, CustomMeshType(), APrefab, AMesh->AbsoluteMatrix(), GetCustomMeshMatrix(AMesh),
                    TPoint3D{AMesh->Width(), AMesh->Height(), AMesh->Depth()}, GetCustomMeshData(AMesh), body);
  AMesh->SetTagObject(body);
}

void TNorvalePhysicsSystem::AddMeshCollider(fmx::TCustomMesh* AMesh, const TNorvaleColliderSettings& APrefab) {
  if (!AMesh) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = nullptr;
  CreateMeshBody(AMesh, CustomMeshType(), APrefab, AMesh->AbsoluteMatrix(), GetCustomMeshMatrix(AMesh),
                 TPoint3D{AMesh->Width(), AMesh->Height(), AMesh->Depth()}, GetCustomMeshData(AMesh), body);
  AMesh->SetTagObject(body);
}

// The tag is cleared before the body goes, so BodyOf no longer finds a body that is about to be
// freed.
void TNorvalePhysicsSystem::RemoveCollider(fmx::TControl3D* AMesh) {
  if (!AMesh) return;
  rtl::TMonitorLock lock(FEngine.get());
  TQ3Body* body = BodyOf(AMesh);
  AMesh->SetTagObject(nullptr);
  if (body) RemoveCollider(body);
}

void TNorvalePhysicsSystem::RemoveCollider(TQ3Body* ABody) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  // Every pose queued so far is voided, not only this body's, before the world frees the body.
  VoidQueuedPoses();
  FEngine->RemoveBody(ABody);
}

// ---- Pose write-back ----

void TNorvalePhysicsSystem::DoOnQ3BodyUpdate(rtl::TObject* ASender, TQ3Collider* ACollider) {
  // Nothing is queued for static bodies, while the world's sync is inactive, or for colliders
  // without user data.
  auto* body = dynamic_cast<TQ3Body*>(ASender);
  if (!body || !ACollider || !FEngine->SyncActive() || body->HasFlag(eStatic)) return;
  void* data = ACollider->UserData();
  if (!data) return;
  // Read here, inside the world's update, so the pose is whole.
  const TQ3Transform world = ACollider->GetWorldTransform(body->GetTransform());
  const PTypeInfo type = ACollider->UserDataType();
  // Everything the procedure needs is copied now: the pose, the type and the control pointer. The
  // queued code therefore never touches the world, and the shared gate stays alive even if the
  // system is freed first.
  const std::uint64_t epoch = FGate->Epoch.load();
  std::shared_ptr<TPoseGate> gate = FGate;
  const TPoint3D position = world.Position;
  const TMatrix rotation = world.Rotation.ToMatrix();
  // With a null thread argument the procedure is queued to the main thread to run later, outside
  // the world's lock.
  rtl::TThread::Queue(nullptr, [gate, epoch, data, type, position, rotation] {
    // A procedure whose gate epoch has moved since it was queued does nothing, so poses queued
    // before VoidQueuedPoses never reach their controls.
    if (gate->Epoch.load() != epoch) return;
    if (type == EngineControlType()) {
      auto* control = static_cast<TNorvaleControl*>(static_cast<fmx::TControl3D*>(data));
      control->BeginUpdate();
      SetControlAbsoluteTransform(control, position, rotation, TPoint3D{0, 0, 0}, true);
      // EndUpdate is skipped when the control is already being destroyed.
      if (!control->ComponentState().Contains(rtl::csDestroying)) control->EndUpdate();
    } else if (type == CustomMeshType()) {
      auto* mesh = static_cast<fmx::TCustomMesh*>(static_cast<fmx::TControl3D*>(data));
      mesh->BeginUpdate();
      SetMeshAbsoluteTransform(mesh, position, rotation);
      mesh->EndUpdate();
    } else if (type == Control3DType()) {
      auto* control = static_cast<fmx::TControl3D*>(data);
      control->BeginUpdate();
      SetControl3DAbsoluteTransform(control, position, rotation);
      control->EndUpdate();
    }
  });
}

// ---- Commands ----

void TNorvalePhysicsSystem::WakeJointedBodies(TQ3Body* ABody) {
  rtl::TMonitorLock lock(FEngine.get());
  ABody->ReactivateJointBodies();
  // Every body's joints are scanned, because AddPrefabJoints stores a joint only on body A. A
  // joint held by another body but naming ABody would be missed by ABody's own list. The other end
  // of each such joint is woken.
  for (TQ3Body* body = FEngine->FirstBody(); body; body = body->GetNextBody())
    for (Integer i = 0; i < body->JointCount(); ++i) {
      PQ3Joint joint = body->Joints(i);
      if (joint->BodyA == ABody) {
        if (joint->BodyB) joint->BodyB->SetToAwake();
      } else if (joint->BodyB == ABody) {
        if (joint->BodyA) joint->BodyA->SetToAwake();
      }
    }
}

// The body pose is chosen so that body times collider-local equals the target. For example, a
// collider offset of (0, 1, 0) with no local rotation and a target at (5, 0, 0) puts the body at
// (5, -1, 0).
void TNorvalePhysicsSystem::PlaceBody(TQ3Body* ABody, const TPoint3D& ATranslation, const TQ3Mat3& ARotation) {
  // The body itself moves so that its first collider lands at the target; the colliders keep
  // their places on the body, so the mass data stays as it is and the velocities are kept.
  const TQ3Transform target = TQ3Transform::Create(ATranslation, ARotation);
  // A body without colliders uses the identity as its local transform, so the body itself lands on
  // the target.
  TQ3Transform local;
  TransformIdentity(local);
  if (TQ3Collider* first = ABody->GetFirstCollider()) local = first->Local();
  const TQ3Mat3 inverse = MatTranspose(local.Rotation);
  TQ3Transform pose;
  pose.Rotation = target.Rotation * inverse;
  pose.Position = target.Position - pose.Rotation * local.Position;
  ABody->SetQuaternionAndRotation(QuaternionOf(pose.Rotation));
  // The world inverse inertia is rebuilt as R times the model inverse inertia times R transposed,
  // so rotational response matches the new orientation before the next step.
  ABody->SetInvInertiaWorld(pose.Rotation * ABody->InvInertiaModel() * MatTranspose(pose.Rotation));
  // Keeps the rotation just set; the position follows from the world centre.
  const TQ3Mat3 r = ABody->GetTransform().Rotation;
  ABody->SetTransform(pose.Position + r * ABody->LocalCenter());
}

// Moves the body to the control's current absolute placement, converted the same way as at
// creation, then wakes the jointed bodies. A control without a body is ignored before the lock is
// taken.
void TNorvalePhysicsSystem::RemoteMeshTransform(fmx::TControl3D* ACtrl) {
  TQ3Body* body = BodyOf(ACtrl);
  if (!body) return;
  rtl::TMonitorLock lock(FEngine.get());
  PlaceBody(body, GetMatrixTranslation(ACtrl->AbsoluteMatrix()), RotationOf(ACtrl->AbsoluteMatrix()));
  WakeJointedBodies(body);
}

void TNorvalePhysicsSystem::RemoteBodyTransform(TQ3Body* ABody, const TPoint3D& ATranslation,
                                                const TPoint3D& ARotationAngle) {
  if (!ABody) return;
  // The rotation a control with these angles gets, taken the way creation takes it.
  fmx::TControl3D probe(nullptr);
  probe.RotationAngle()->SetPoint(ARotationAngle);
  rtl::TMonitorLock lock(FEngine.get());
  // Going through a temporary control gives Euler angles exactly the rotation a control with those
  // angles would have had when its body was built.
  PlaceBody(ABody, ATranslation, RotationOf(probe.LocalMatrix()));
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyTransform(fmx::TControl3D* ACtrl, const TPoint3D& ATranslation,
                                                const TPoint3D& ARotationAngle) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyTransform(body, ATranslation, ARotationAngle);
}

// The matrix is taken as the body's rotation as given, without the inverse that RotationOf
// applies.
void TNorvalePhysicsSystem::RemoteBodyTransform(TQ3Body* ABody, const TPoint3D& ATranslation,
                                                const TMatrix& ARotation) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  PlaceBody(ABody, ATranslation, TQ3Mat3(ARotation));
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyTransform(fmx::TControl3D* ACtrl, const TPoint3D& ATranslation,
                                                const TMatrix& ARotation) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyTransform(body, ATranslation, ARotation);
}

// The impulse goes through the body's own method, which may wake it; the jointed bodies are woken
// here as well.
void TNorvalePhysicsSystem::RemoteBodyImpulse(TQ3Body* ABody, const TPoint3D& AImpulse) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody->ApplyLinearImpulse(AImpulse);
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyImpulse(fmx::TControl3D* ACtrl, const TPoint3D& AImpulse) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyImpulse(body, AImpulse);
}

void TNorvalePhysicsSystem::RemoteBodyForce(TQ3Body* ABody, const TPoint3D& AForce, bool ADirect) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  // Direct mode sets the force at a point offset from the world centre by the force vector itself;
  // otherwise a linear force is applied through the centre.
  if (ADirect)
    ABody->SetForceAtWorldPoint(AForce, ABody->WorldCenter() + AForce);
  else
    ABody->ApplyLinearForce(AForce);
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyForce(fmx::TControl3D* ACtrl, const TPoint3D& AForce, bool ADirect) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyForce(body, AForce, ADirect);
}

// Direct mode replaces the stored velocity, otherwise it adds to it: stored (1, 0, 0) plus (0, 2,
// 0) gives (1, 2, 0).
void TNorvalePhysicsSystem::RemoteBodyVelocity(TQ3Body* ABody, const TPoint3D& AVelocity, bool ADirect) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  // The raw setter clamps without the static-body check of the waking one.
  ABody->SetRawLinearVelocity(ADirect ? AVelocity : ABody->StoredLinearVelocity() + AVelocity);
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyVelocity(fmx::TControl3D* ACtrl, const TPoint3D& AVelocity, bool ADirect) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyVelocity(body, AVelocity, ADirect);
}

// The angular velocity is replaced outright, with no additive mode.
void TNorvalePhysicsSystem::RemoteBodyAngularVelocity(TQ3Body* ABody, const TPoint3D& AVelocity) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody->SetRawAngularVelocity(AVelocity);
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyAngularVelocity(fmx::TControl3D* ACtrl, const TPoint3D& AVelocity) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyAngularVelocity(body, AVelocity);
}

// APt is a world point; the body method turns the impulse there into spin.
void TNorvalePhysicsSystem::RemoteBodyAngularImpulse(TQ3Body* ABody, const TPoint3D& AImpulse, const TPoint3D& APt) {
  if (!ABody) return;
  rtl::TMonitorLock lock(FEngine.get());
  ABody->ApplyAngularImpulseAtWorldPoint(AImpulse, APt);
  WakeJointedBodies(ABody);
}

void TNorvalePhysicsSystem::RemoteBodyAngularImpulse(fmx::TControl3D* ACtrl, const TPoint3D& AImpulse,
                                                     const TPoint3D& APt) {
  if (TQ3Body* body = BodyOf(ACtrl)) RemoteBodyAngularImpulse(body, AImpulse, APt);
}

// Read under the lock so the value is consistent with a step running on the world's thread.
Single TNorvalePhysicsSystem::GetDeltaTime() {
  rtl::TMonitorLock lock(FEngine.get());
  return FEngine->DeltaTime();
}

void TNorvalePhysicsSystem::Step() {
  rtl::TMonitorLock lock(FEngine.get());
  // A threaded world that updates itself needs nothing here. One that does not update itself gets
  // only an update, since its thread does the stepping. Without a thread the world is stepped and
  // then updated, so the write-back shows the new step.
  if (TQ3SimulationThread* thread = FEngine->Thread()) {
    if (!thread->AutoUpdate()) FEngine->Update();
  } else {
    FEngine->Step();
    FEngine->Update();
  }
}

// ---- Scene object ----

void TNorvalePhysicsSystem::LoadFromDefinition(TCustomDef*) {
  // Loading from a definition always throws.
  throw rtl::Exception("not supported yet to load TNorvalePhysicsSystem from definition");
}

void TNorvalePhysicsSystem::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleControl::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && FEngine) {
    // A control going away takes its body with it: the body's user data would point at it.
    if (auto* control = dynamic_cast<fmx::TControl3D*>(AComponent)) {
      TQ3Body* body = BodyOf(control);
      // Only a body living in this world is removed, so controls with bodies in another system's
      // world are left alone. The prefab collections then clear their pointers to the component.
      if (body && body->Scene() == FEngine.get()) RemoveCollider(control);
    }
  }
  if (FColliders) FColliders->Notification(AComponent, AOperation);
  if (FJoints) FJoints->Notification(AComponent, AOperation);
}

void TNorvalePhysicsSystem::Resize3D() {
  TNorvaleControl::Resize3D();
  if (!FEngine) return;
  rtl::TMonitorLock lock(FEngine.get());
  // The world's bounds follow the control's bounding box, which starts as the 500-unit cube set in
  // the constructor.
  FEngine->SetBounds(GetBoundingBox());
}

namespace {

// Positions through the model-view-projection matrix (four rows of its transpose), colours
// as the vertices carry them.
const char* const LineVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec4 a_Color;\n"
    "uniform vec4 _MVPMatrix[4];\n"
    "out vec4 v_Color;\n"
    "void main() {\n"
    "  vec4 p = vec4(a_Position, 1.0);\n"
    "  v_Color = a_Color;\n"
    "  gl_Position = vec4(dot(_MVPMatrix[0], p), dot(_MVPMatrix[1], p), dot(_MVPMatrix[2], p), dot(_MVPMatrix[3], p));\n"
    "}\n";
// Passes the interpolated vertex colour straight through.
const char* const LinePixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color; }\n";

}  // namespace

// Both shaders are built once per material. MVPMatrix is declared as a matrix variable of four
// registers, matching the four-row array the vertex shader reads.
TPhysicsLineMaterial::TPhysicsLineMaterial()
    : FVS(fmx::TContextShader::Create(
          fmx::TContextShaderKind::VertexShader, "Norvale.Physics.Lines.VS",
          {fmx::TContextShaderSource::Create(
              fmx::TContextShaderArch::GLSL, std::string(LineVertexSource),
              {fmx::TContextShaderVariable::Create("MVPMatrix", fmx::TContextShaderVariableKind::Matrix, 0, 4)})})),
      FPS(fmx::TContextShader::Create(
          fmx::TContextShaderKind::PixelShader, "Norvale.Physics.Lines.PS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(LinePixelSource), {})})) {}

// Removes the compiled program for this shader pair from the engine context.
TPhysicsLineMaterial::~TPhysicsLineMaterial() { TNorvaleContext::RemoveProgram(FVS.get(), FPS.get()); }

// Only the model-view-projection property has a shader name; every other property maps to an empty
// string.
std::string TPhysicsLineMaterial::GetMaterialProperty(TProperty AProperty) const {
  return AProperty == TProperty::ModelViewProjection ? "MVPMatrix" : std::string();
}

// The current model-view-projection matrix is uploaded on every apply, so lines follow whatever
// matrix the context has set just before drawing.
void TPhysicsLineMaterial::DoApply(fmx::TContext3D* AContext) {
  AContext->SetShaders(FVS.get(), FPS.get());
  AContext->SetShaderVariable("MVPMatrix", AContext->CurrentModelViewProjectionMatrix());
}

// The line material is created lazily on first render and kept for the system's lifetime.
void TNorvalePhysicsSystem::RenderPhysics(fmx::TContext3D* AContext) {
  if (!AContext) return;
  if (!FLineMaterial) FLineMaterial = std::make_unique<TPhysicsLineMaterial>();
  // At design time one white cube outline is drawn per prefab that has a control, at that
  // control's absolute matrix. It uses the Size setting or the control's extent, and the context
  // matrix is restored afterwards.
  if (ComponentState().Contains(rtl::csDesigning)) {
    const TMatrix3D saved = AContext->CurrentMatrix();
    for (int i = 0; i < FColliders->Count(); ++i) {
      TNorvalePhysicsColliderPrefab* item = FColliders->Items(i);
      fmx::TControl3D* control = item->Control();
      if (!control) continue;
      TPoint3D size = item->Settings().Size;
      if (IsZeroPoint3D(size, CZeroSize)) size = {control->Width(), control->Height(), control->Depth()};
      AContext->SetMatrix(control->AbsoluteMatrix());
      AContext->DrawCube(TPoint3D{0, 0, 0}, size, 1, fmx::claWhite, FLineMaterial.get());
    }
    AContext->SetMatrix(saved);
  } else if (FRenderColliders && FEngine) {
    TQ3Render render;
    render.Context = AContext;
    render.Material = FLineMaterial.get();
    FEngine->Render(&render);
  }
}

// Collider lines are drawn before the control's own rendering, on the same context.
void TNorvalePhysicsSystem::Render() {
  RenderPhysics(Context());
  TNorvaleControl::Render();
}

}  // namespace Norvale
