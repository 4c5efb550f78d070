// TNorvalePhysicsSystem: the scene object that ties the rigid-body world to scene objects.
// Collider items turn scene objects into bodies, joint items join the bodies of two objects;
// Active builds them and runs the world, and every awake body hands its pose back to its
// object on the main thread.
//
// Pose procedures are queued without waiting and carry the pose values, the control and the
// epoch they were made in, never the body: deactivation, the removal of a body's control and
// destruction move the epoch on, so a stale procedure does nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Norvale.Control.h"
#include "Norvale.Mesh.h"
#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "fmx/Controls3D.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"
#include "fmx/MeshData.h"
#include "fmx/Objects3D.h"
#include "rtl/Classes.h"

namespace Norvale {

// Registers each engine enum under its type name, with one name per value.
NV_ENUM_INFO(TQ3BodyType, "TQ3BodyType", "eStaticBody", "eDynamicBody", "eKinematicBody")
NV_ENUM_INFO(TQ3JointType, "TQ3JointType", "Fixed", "BallAndSocket", "Hinge", "LimitedHinge", "Prismatic",
             "StiffSpring", "Magnet", "Buoyancy")
NV_ENUM_INFO(TQ3JointMotorType, "TQ3JointMotorType", "NoMotor", "RotationMotor", "AngularVelocityMotor",
             "PositionMotor", "LinearVelocityMotor", "VelocityMotor")

class TNorvalePhysicsSystem;

// The shape a collider item asks for; the system has an Add...Collider method for each kind: box,
// sphere, capsule, particle, mesh and terrain.
enum TNorvalePhysicsColliderKind { ckBox, ckSphere, ckCapsule, ckParticle, ckMesh, ckTerrain };
// The names follow the enumerators in their declared order, so a new kind needs its name at the
// matching position here.
NV_ENUM_INFO(TNorvalePhysicsColliderKind, "TNorvalePhysicsColliderKind", "ckBox", "ckSphere", "ckCapsule",
             "ckParticle", "ckMesh", "ckTerrain")

using TOnNorvalePhysicsNotifyContact =
    std::function<void(rtl::TObject* Sender, const PQ3ContactConstraint AContact, TQ3Body* ABodyA, TQ3Body* ABodyB)>;
// Registers the contact event type under its name, as the enums above are.
NV_EVENT_INFO(TOnNorvalePhysicsNotifyContact, "TOnNorvalePhysicsNotifyContact")

// The body settings one collider item carries.
struct TNorvaleColliderSettings {
  // The defaults make a static body with no locked axes, no damping, no layers, no sleep and no
  // sub-colliders; the prefab item edits these values in place through its accessors.
  TQ3BodyType _Type = eStaticBody;
  bool LockRotAxisX = false;
  bool LockRotAxisY = false;
  bool LockRotAxisZ = false;
  bool LockMoveAxisX = false;
  bool LockMoveAxisY = false;
  bool LockMoveAxisZ = false;
  rtl::Single LinearDamping = 0;
  rtl::Single AngularDamping = 0;
  rtl::Single Radius = 0;
  // Size and the four velocity limits are plain points here. The prefab item exposes them as owned
  // TPosition3D objects instead, and the collider calls take this struct, so they see these points
  // and not those objects.
  fmx::TPoint3D Size;
  fmx::TPoint3D MinLinearVelocity;
  fmx::TPoint3D MaxLinearVelocity;
  fmx::TPoint3D MinAngularVelocity;
  fmx::TPoint3D MaxAngularVelocity;
  rtl::Single Slop = 0;
  rtl::Integer Layers = 0;
  bool AllowSubColliders = false;
  bool AllowSleep = false;
  bool Active = false;
  // Friction, restitution, density and the sensor flag live here, and the prefab item reads and
  // writes them straight through this member.
  TQ3ColliderData Data;

  // Returns a new settings value by value, so the caller owns the copy and may adjust it before a
  // collider call.
  static TNorvaleColliderSettings Create(TQ3BodyType AType);
};

// Overrides the engine listener's contact callbacks and keeps the system they belong to. The
// system owns this object through FListener, so FSystem is never an owner.
class TNorvaleContactListener : public TQ3ContactListener {
  NV_CLASS(TNorvaleContactListener, TQ3ContactListener)
 public:
  // explicit stops a bare system pointer from converting to a listener; the constructor only
  // stores the pointer.
  explicit TNorvaleContactListener(TNorvalePhysicsSystem* ASystem) : FSystem(ASystem) {}
  TNorvalePhysicsSystem* System() const { return FSystem; }
  void BeginContact(const PQ3ContactConstraint Contact) override;
  void EndContact(const PQ3ContactConstraint Contact) override;

 private:
  TNorvalePhysicsSystem* FSystem;
};

// A collection item describing one collider: the control it turns into a body, its shape kind and
// its body settings. Most accessors read and write FSettings directly, so Settings() reflects them
// with no copy step; radius, size and the velocity limits go through separate members.
class TNorvalePhysicsColliderPrefab : public rtl::TCollectionItem {
  NV_CLASS(TNorvalePhysicsColliderPrefab, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvalePhysicsColliderPrefab)
 public:
  explicit TNorvalePhysicsColliderPrefab(rtl::TCollection* ACollection);

  // The control is a plain pointer that the item does not own. SetControl is out of line, unlike
  // the other setters, and sits beside Notification, which is told of component changes.
  fmx::TControl3D* Control() const { return FControl; }
  void SetControl(fmx::TControl3D* AValue);
  TNorvalePhysicsColliderKind Kind() const { return FKind; }
  void SetKind(TNorvalePhysicsColliderKind AValue) { FKind = AValue; }
  TQ3BodyType BodyType() const { return FSettings._Type; }
  void SetBodyType(TQ3BodyType AValue) { FSettings._Type = AValue; }
  bool LockRotAxisX() const { return FSettings.LockRotAxisX; }
  void SetLockRotAxisX(bool AValue) { FSettings.LockRotAxisX = AValue; }
  bool LockRotAxisY() const { return FSettings.LockRotAxisY; }
  void SetLockRotAxisY(bool AValue) { FSettings.LockRotAxisY = AValue; }
  bool LockRotAxisZ() const { return FSettings.LockRotAxisZ; }
  void SetLockRotAxisZ(bool AValue) { FSettings.LockRotAxisZ = AValue; }
  bool LockMoveAxisX() const { return FSettings.LockMoveAxisX; }
  void SetLockMoveAxisX(bool AValue) { FSettings.LockMoveAxisX = AValue; }
  bool LockMoveAxisY() const { return FSettings.LockMoveAxisY; }
  void SetLockMoveAxisY(bool AValue) { FSettings.LockMoveAxisY = AValue; }
  bool LockMoveAxisZ() const { return FSettings.LockMoveAxisZ; }
  void SetLockMoveAxisZ(bool AValue) { FSettings.LockMoveAxisZ = AValue; }
  rtl::Single LinearDamping() const { return FSettings.LinearDamping; }
  void SetLinearDamping(rtl::Single AValue) { FSettings.LinearDamping = AValue; }
  rtl::Single AngularDamping() const { return FSettings.AngularDamping; }
  void SetAngularDamping(rtl::Single AValue) { FSettings.AngularDamping = AValue; }
  rtl::Single Slop() const { return FSettings.Slop; }
  void SetSlop(rtl::Single AValue) { FSettings.Slop = AValue; }
  rtl::Integer Layers() const { return FSettings.Layers; }
  void SetLayers(rtl::Integer AValue) { FSettings.Layers = AValue; }
  bool AllowSleep() const { return FSettings.AllowSleep; }
  void SetAllowSleep(bool AValue) { FSettings.AllowSleep = AValue; }
  bool Active() const { return FSettings.Active; }
  void SetActive(bool AValue) { FSettings.Active = AValue; }
  bool AllowSubColliders() const { return FSettings.AllowSubColliders; }
  void SetAllowSubColliders(bool AValue) { FSettings.AllowSubColliders = AValue; }
  rtl::Single Radius() const { return FRadius; }
  // Writes both copies, so Radius() and Settings().Radius agree after any call to this setter;
  // writing only FSettings.Radius would leave the getter stale.
  void SetRadius(rtl::Single AValue) {
    FRadius = AValue;
    FSettings.Radius = AValue;
  }
  fmx::TPosition3D* Size() const { return FSize.get(); }
  // Assign copies the coordinates into the item's own object, so the caller keeps ownership of
  // AValue and its later changes do not reach the item.
  void SetSize(fmx::TPosition3D* AValue) { FSize->Assign(AValue); }
  fmx::TPosition3D* MinLinearVelocity() const { return FMinLinearVelocity.get(); }
  void SetMinLinearVelocity(fmx::TPosition3D* AValue) { FMinLinearVelocity->Assign(AValue); }
  fmx::TPosition3D* MaxLinearVelocity() const { return FMaxLinearVelocity.get(); }
  void SetMaxLinearVelocity(fmx::TPosition3D* AValue) { FMaxLinearVelocity->Assign(AValue); }
  fmx::TPosition3D* MinAngularVelocity() const { return FMinAngularVelocity.get(); }
  void SetMinAngularVelocity(fmx::TPosition3D* AValue) { FMinAngularVelocity->Assign(AValue); }
  fmx::TPosition3D* MaxAngularVelocity() const { return FMaxAngularVelocity.get(); }
  void SetMaxAngularVelocity(fmx::TPosition3D* AValue) { FMaxAngularVelocity->Assign(AValue); }
  rtl::Single Friction() const { return FSettings.Data.Friction; }
  void SetFriction(rtl::Single AValue) { FSettings.Data.Friction = AValue; }
  rtl::Single Restitution() const { return FSettings.Data.Restitution; }
  void SetRestitution(rtl::Single AValue) { FSettings.Data.Restitution = AValue; }
  rtl::Single Density() const { return FSettings.Data.Density; }
  void SetDensity(rtl::Single AValue) { FSettings.Data.Density = AValue; }
  bool Sensor() const { return FSettings.Data.Sensor; }
  void SetSensor(bool AValue) { FSettings.Data.Sensor = AValue; }
  // A reference into the item, valid only while the item exists; copy it if the item may be
  // deleted from its collection.
  const TNorvaleColliderSettings& Settings() const { return FSettings; }

  void AssignTo(rtl::TPersistent* ADest) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);

 private:
  void SizeChanged();
  void VelocitiesChanged();

  // Box is the shape a new item starts with.
  TNorvalePhysicsColliderKind FKind = ckBox;
  fmx::TControl3D* FControl = nullptr;
  TNorvaleColliderSettings FSettings;
  rtl::Single FRadius = 0.25f;
  // These objects are owned by the item and freed with it. The setters copy into them instead of
  // replacing them, so pointers handed out by the getters stay valid.
  std::unique_ptr<fmx::TPosition3D> FSize;
  std::unique_ptr<fmx::TPosition3D> FMinLinearVelocity;
  std::unique_ptr<fmx::TPosition3D> FMaxLinearVelocity;
  std::unique_ptr<fmx::TPosition3D> FMinAngularVelocity;
  std::unique_ptr<fmx::TPosition3D> FMaxAngularVelocity;
};

// The collider items of one owner; Items and Add return the base collection's items cast to the
// collider item type.
class TNorvalePhysicsColliderPrefabs : public rtl::TOwnedCollection {
  NV_CLASS(TNorvalePhysicsColliderPrefabs, rtl::TOwnedCollection)
 public:
  explicit TNorvalePhysicsColliderPrefabs(rtl::TPersistent* AOwner)
      : rtl::TOwnedCollection(AOwner, TNorvalePhysicsColliderPrefab::StaticClass()) {}
  // AIndex is passed on to ItemAs with no range check here.
  TNorvalePhysicsColliderPrefab* Items(int AIndex) const { return ItemAs<TNorvalePhysicsColliderPrefab>(AIndex); }
  TNorvalePhysicsColliderPrefab* Add() { return rtl::As<TNorvalePhysicsColliderPrefab>(rtl::TCollection::Add()); }
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
};

// A collection item describing one joint between the bodies of ControlA and ControlB, with its
// anchor, axis, spring, limit, break and motor values.
class TNorvalePhysicsJointPrefab : public rtl::TCollectionItem {
  NV_CLASS(TNorvalePhysicsJointPrefab, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvalePhysicsJointPrefab)
 public:
  explicit TNorvalePhysicsJointPrefab(rtl::TCollection* ACollection);

  // The display name is the item's own stored string, so renaming changes nothing else.
  std::string DisplayName() const override { return FName; }
  void SetDisplayName(const std::string& AValue) override { FName = AValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  TQ3JointType JointType() const { return FJointType; }
  void SetJointType(TQ3JointType AValue) { FJointType = AValue; }
  fmx::TControl3D* ControlA() const { return FControlA; }
  // Both controls are plain pointers that the item does not own, and both setters are out of line.
  void SetControlA(fmx::TControl3D* AValue);
  fmx::TControl3D* ControlB() const { return FControlB; }
  void SetControlB(fmx::TControl3D* AValue);
  fmx::TPosition3D* Anchor() const { return FAnchor.get(); }
  void SetAnchor(fmx::TPosition3D* AValue) { FAnchor->Assign(AValue); }
  fmx::TPosition3D* Axis() const { return FAxis.get(); }
  void SetAxis(fmx::TPosition3D* AValue) { FAxis->Assign(AValue); }
  // Stiffness, damping and rest length are plain values; the vector settings below are owned
  // position objects that their setters fill by Assign.
  rtl::Single Stiffness() const { return FStiffness; }
  void SetStiffness(rtl::Single AValue) { FStiffness = AValue; }
  rtl::Single Damping() const { return FDamping; }
  void SetDamping(rtl::Single AValue) { FDamping = AValue; }
  rtl::Single RestLength() const { return FRestLength; }
  void SetRestLength(rtl::Single AValue) { FRestLength = AValue; }
  fmx::TPosition3D* MinValue() const { return FMinValue.get(); }
  void SetMinValue(fmx::TPosition3D* AValue) { FMinValue->Assign(AValue); }
  fmx::TPosition3D* MaxValue() const { return FMaxValue.get(); }
  void SetMaxValue(fmx::TPosition3D* AValue) { FMaxValue->Assign(AValue); }
  fmx::TPosition3D* BreakForce() const { return FBreakForce.get(); }
  void SetBreakForce(fmx::TPosition3D* AValue) { FBreakForce->Assign(AValue); }
  fmx::TPosition3D* BreakTorque() const { return FBreakTorque.get(); }
  void SetBreakTorque(fmx::TPosition3D* AValue) { FBreakTorque->Assign(AValue); }
  TQ3JointMotorType Motor() const { return FMotor; }
  void SetMotor(TQ3JointMotorType AValue) { FMotor = AValue; }
  fmx::TPosition3D* MotorForce() const { return FMotorForce.get(); }
  void SetMotorForce(fmx::TPosition3D* AValue) { FMotorForce->Assign(AValue); }
  bool AntiGravity() const { return FAntiGravity; }
  void SetAntiGravity(bool AValue) { FAntiGravity = AValue; }

  // The item as a joint record between the bodies its controls carry.
  TQ3Joint Joint() const;

  void AssignTo(rtl::TPersistent* ADest) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);

 private:
  std::string FName;
  // A new item is an enabled fixed joint with no motor and no anti-gravity.
  bool FEnabled = true;
  TQ3JointType FJointType = TQ3JointType::Fixed;
  fmx::TControl3D* FControlA = nullptr;
  fmx::TControl3D* FControlB = nullptr;
  std::unique_ptr<fmx::TPosition3D> FAnchor;
  std::unique_ptr<fmx::TPosition3D> FAxis;
  // The starting values are stiffness 100, damping 1 and rest length 2.
  rtl::Single FStiffness = 100;
  rtl::Single FDamping = 1;
  rtl::Single FRestLength = 2;
  std::unique_ptr<fmx::TPosition3D> FMinValue;
  std::unique_ptr<fmx::TPosition3D> FMaxValue;
  std::unique_ptr<fmx::TPosition3D> FBreakForce;
  std::unique_ptr<fmx::TPosition3D> FBreakTorque;
  TQ3JointMotorType FMotor = TQ3JointMotorType::NoMotor;
  std::unique_ptr<fmx::TPosition3D> FMotorForce;
  bool FAntiGravity = false;
};

// The joint items of one owner, cast to the joint item type in the same way as the collider
// collection.
class TNorvalePhysicsJointPrefabs : public rtl::TOwnedCollection {
  NV_CLASS(TNorvalePhysicsJointPrefabs, rtl::TOwnedCollection)
 public:
  explicit TNorvalePhysicsJointPrefabs(rtl::TPersistent* AOwner)
      : rtl::TOwnedCollection(AOwner, TNorvalePhysicsJointPrefab::StaticClass()) {}
  TNorvalePhysicsJointPrefab* Items(int AIndex) const { return ItemAs<TNorvalePhysicsJointPrefab>(AIndex); }
  TNorvalePhysicsJointPrefab* Add() { return rtl::As<TNorvalePhysicsJointPrefab>(rtl::TCollection::Add()); }
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
};

// The plain colour material the debug lines and design boxes draw with: positions through
// the camera's model-view-projection matrix, colours as the vertices carry them. Without it
// the context's default program draws them, which ignores the camera. It sets its own
// matrix, since a material handed to a draw is only applied.
class TPhysicsLineMaterial : public fmx::TMaterial {
 public:
  TPhysicsLineMaterial();
  // The program goes with its stages, so no later pair with reused handles finds it.
  ~TPhysicsLineMaterial() override;
  // Answers the material's property queries from this class rather than from the base material.
  std::string GetMaterialProperty(TProperty AProperty) const override;

 protected:
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  // The two shader objects are owned by the material and go away with it.
  rtl::TOwned<fmx::TContextShader> FVS;
  rtl::TOwned<fmx::TContextShader> FPS;
};

// Owns the engine scene, the contact listener, the collider and joint collections and the line
// material, each through its own pointer member.
class TNorvalePhysicsSystem : public TNorvaleControl {
  NV_CLASS(TNorvalePhysicsSystem, TNorvaleControl)
  NV_PUBLISHED_DECL(TNorvalePhysicsSystem)
  NV_FIELDS_DECL(TNorvalePhysicsSystem)
 public:
  explicit TNorvalePhysicsSystem(rtl::TComponent* AOwner);
  ~TNorvalePhysicsSystem() override;

  // A raw pointer that the system keeps owning. The event getters below test FEngine before using
  // it, so callers should allow for null as well.
  TQ3Scene* Engine() const { return FEngine.get(); }

  bool Active() const;
  void SetActive(bool AValue);
  bool Async() const;
  void SetAsync(bool AValue);
  bool RenderColliders() const { return FRenderColliders; }
  void SetRenderColliders(bool AValue);
  rtl::Integer Accuracy() const;
  void SetAccuracy(rtl::Integer AValue);
  TNorvalePhysicsColliderPrefabs* Colliders() const { return FColliders.get(); }
  // Copies the items of AValue by Assign; the caller keeps its own collection.
  void SetColliders(TNorvalePhysicsColliderPrefabs* AValue) { FColliders->Assign(AValue); }
  TNorvalePhysicsJointPrefabs* Joints() const { return FJoints.get(); }
  void SetJoints(TNorvalePhysicsJointPrefabs* AValue) { FJoints->Assign(AValue); }
  // With no engine, the getter returns an empty event instead of going through a null pointer; the
  // matching setters are out of line.
  rtl::TNotifyEvent GetOnBeginStep() const { return FEngine ? FEngine->OnBeginStep.Function() : rtl::TNotifyEvent(); }
  void SetOnBeginStep(rtl::TNotifyEvent AValue);
  rtl::TNotifyEvent GetOnEndStep() const { return FEngine ? FEngine->OnEndStep.Function() : rtl::TNotifyEvent(); }
  void SetOnEndStep(rtl::TNotifyEvent AValue);
  rtl::TNotifyEvent GetOnBeginUpdate() const { return FEngine ? FEngine->OnBeginUpdate.Function() : rtl::TNotifyEvent(); }
  void SetOnBeginUpdate(rtl::TNotifyEvent AValue);
  rtl::TNotifyEvent GetOnEndUpdate() const { return FEngine ? FEngine->OnEndUpdate.Function() : rtl::TNotifyEvent(); }
  void SetOnEndUpdate(rtl::TNotifyEvent AValue);

  // Empty until set. Each handler receives the contact together with the two bodies involved.
  TOnNorvalePhysicsNotifyContact OnBeginContact;
  TOnNorvalePhysicsNotifyContact OnEndContact;

  void Block();
  void Unblock();
  // BlockSystem and UnblockSystem only forward to Block and Unblock, so the two pairs of names
  // behave the same.
  void BlockSystem() { Block(); }
  void UnblockSystem() { Unblock(); }

  // Each Add call takes the settings by const reference, so one settings value can serve many
  // colliders unchanged.
  void AddBoxCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab);
  void AddSphereCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab);
  void AddCapsuleCollider(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab, rtl::Single ARadius,
                          rtl::Single AHeight);
  // Unlike the other Add calls, a particle collider takes an untyped owner pointer with its type
  // info and a transformation instead of a control. It hands the new body back in ABody.
  void AddParticleCollider(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                           const fmx::TMatrix3D& ATransformation, rtl::Single ARadius, TQ3Body*& ABody);
  // Terrain and mesh colliders each have two overloads: one for this library's mesh and one for
  // the framework's custom mesh.
  void AddTerrainCollider(TNorvaleMesh* ATerrain, const TNorvaleColliderSettings& APrefab);
  void AddMeshCollider(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab);
  void AddTerrainCollider(fmx::TCustomMesh* AMesh, const TNorvaleColliderSettings& APrefab);
  void AddMeshCollider(fmx::TCustomMesh* AMesh, const TNorvaleColliderSettings& APrefab);
  // A collider can be removed either by its control or by its body.
  void RemoveCollider(fmx::TControl3D* AMesh);
  void RemoveCollider(TQ3Body* ABody);

  // Each Remote call below has a body overload and a control overload; the control form lets a
  // caller act without holding the body.
  void RemoteMeshTransform(fmx::TControl3D* ACtrl);
  void RemoteBodyTransform(TQ3Body* ABody, const fmx::TPoint3D& ATranslation, const fmx::TPoint3D& ARotationAngle);
  void RemoteBodyTransform(fmx::TControl3D* ACtrl, const fmx::TPoint3D& ATranslation,
                           const fmx::TPoint3D& ARotationAngle);
  // These overloads take the rotation as a matrix instead of as angles.
  void RemoteBodyTransform(TQ3Body* ABody, const fmx::TPoint3D& ATranslation, const fmx::TMatrix& ARotation);
  void RemoteBodyTransform(fmx::TControl3D* ACtrl, const fmx::TPoint3D& ATranslation, const fmx::TMatrix& ARotation);
  void RemoteBodyImpulse(TQ3Body* ABody, const fmx::TPoint3D& AImpulse);
  void RemoteBodyImpulse(fmx::TControl3D* ACtrl, const fmx::TPoint3D& AImpulse);
  // The force and velocity calls carry an ADirect flag, which the impulse and angular calls lack.
  void RemoteBodyForce(TQ3Body* ABody, const fmx::TPoint3D& AForce, bool ADirect);
  void RemoteBodyForce(fmx::TControl3D* ACtrl, const fmx::TPoint3D& AForce, bool ADirect);
  void RemoteBodyVelocity(TQ3Body* ABody, const fmx::TPoint3D& AVelocity, bool ADirect);
  void RemoteBodyVelocity(fmx::TControl3D* ACtrl, const fmx::TPoint3D& AVelocity, bool ADirect);
  void RemoteBodyAngularVelocity(TQ3Body* ABody, const fmx::TPoint3D& AVelocity);
  void RemoteBodyAngularVelocity(fmx::TControl3D* ACtrl, const fmx::TPoint3D& AVelocity);
  void RemoteBodyAngularImpulse(TQ3Body* ABody, const fmx::TPoint3D& AImpulse, const fmx::TPoint3D& APt);
  void RemoteBodyAngularImpulse(fmx::TControl3D* ACtrl, const fmx::TPoint3D& AImpulse, const fmx::TPoint3D& APt);

  // Not const, so reading the delta time may change the system's state.
  rtl::Single GetDeltaTime();
  void Step();

  void LoadFromDefinition(TCustomDef* ADef) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  void Render() override;
  void Resize3D() override;

  // Protected and virtual, so a subclass can replace how each shape's body is made. Each one takes
  // the owner as an untyped pointer with its type info, the settings and a transformation, and
  // returns the body through ABody.
  virtual void CreateBoxBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                             const fmx::TMatrix3D& ATransformation, const fmx::TPoint3D& ASize, TQ3Body*& ABody);
  virtual void CreateSphereBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                const fmx::TMatrix3D& ATransformation, rtl::Single ADiameter, TQ3Body*& ABody);
  virtual void CreateCapsuleBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                 const fmx::TMatrix3D& ATransformation, rtl::Single ARadius, rtl::Single AHeight,
                                 TQ3Body*& ABody);
  // Terrain and mesh bodies receive both the absolute matrix and the mesh's own matrix, plus the
  // size and the raw mesh data.
  virtual void CreateTerrainBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                                 const fmx::TMatrix3D& AAbsoluteMatrix, const fmx::TMatrix3D& AMeshMatrix,
                                 const fmx::TPoint3D& ASize, fmx::TMeshData* AMeshData, TQ3Body*& ABody);
  virtual void CreateMeshBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab,
                              const fmx::TMatrix3D& AAbsoluteMatrix, const fmx::TMatrix3D& AMeshMatrix,
                              const fmx::TPoint3D& ASize, fmx::TMeshData* AMeshData, TQ3Body*& ABody);
  // Also virtual, so a subclass can change how the item collections become bodies and joints and
  // how those are removed.
  virtual void AddPrefabColliders();
  virtual void RemovePrefabColliders();
  virtual void AddPrefabJoints();
  virtual void RemovePrefabJoints();

 private:
  // Shared with the queued pose procedures, which outlive neither the process nor need the
  // system: a procedure compares its epoch with the current one before it touches anything.
  struct TPoseGate {
    // Starts at 0 and only grows; with 64 bits it does not wrap in practice, so a stale epoch does
    // not match again.
    std::atomic<std::uint64_t> Epoch{0};
  };

  void RenderPhysics(fmx::TContext3D* AContext);
  void DoOnQ3BodyUpdate(rtl::TObject* ASender, TQ3Collider* ACollider);
  void WakeJointedBodies(TQ3Body* ABody);
  // const, so checking whether a control is accepted changes nothing.
  bool AcceptsColliderControl(fmx::TControl3D* AControl, const TNorvaleColliderSettings& APrefab) const;
  // ATerrain chooses between the terrain and mesh paths, which lets AddMeshOrTerrain and
  // AddOneMesh serve both public Add calls.
  void AddMeshOrTerrain(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab, bool ATerrain);
  void AddOneMesh(TNorvaleMesh* AMesh, const TNorvaleColliderSettings& APrefab, bool ATerrain);
  TQ3Body* NewBody(void* AData, PTypeInfo AType, const TNorvaleColliderSettings& APrefab, bool AWithUpdate);
  void FinishCollider(TQ3Body* ABody, TQ3ColliderClass AClass, TQ3ColliderDef* ADef, void* AData, PTypeInfo AType,
                      const TNorvaleColliderSettings& APrefab);
  // Takes the rotation as the engine's 3x3 matrix, while the public transform calls take angles or
  // a framework matrix.
  void PlaceBody(TQ3Body* ABody, const fmx::TPoint3D& ATranslation, const TQ3Mat3& ARotation);
  // For example, a procedure queued at epoch 7 finds 8 after one call and does nothing. The
  // increment is atomic, so a reader on another thread sees either 7 or 8.
  void VoidQueuedPoses() { ++FGate->Epoch; }

  rtl::TOwned<TQ3Scene> FEngine;
  // The plain colour material of the debug and design drawing, made on first drawing.
  std::unique_ptr<fmx::TMaterial> FLineMaterial;
  // Owned here, so the listener's plain system pointer does not outlive the system it points to.
  std::unique_ptr<TNorvaleContactListener> FListener;
  std::unique_ptr<TNorvalePhysicsColliderPrefabs> FColliders;
  std::unique_ptr<TNorvalePhysicsJointPrefabs> FJoints;
  // Collider drawing starts off; SetRenderColliders is out of line.
  bool FRenderColliders = false;
  // Made with the system and held by a shared pointer, so a procedure that keeps a copy can still
  // read Epoch after the system is destroyed.
  std::shared_ptr<TPoseGate> FGate = std::make_shared<TPoseGate>();
};

}  // namespace Norvale
