// Material behaviours: components that extend a default material without subclassing it.
// A behaviour may change the material's two shader node builders when it is attached,
// after every rebuild of a stage and when it is detached; it may hand the material a
// uniform block of its own, which the material registers with its shader program; and it
// takes part in every apply of the material. The base class leaves those hooks abstract
// (calling one that a behaviour does not provide raises EAbstractError): behaviours are
// the application's extension point.
//
// A material holds its behaviours through a collection of items, each pointing at one
// behaviour it does not own. Several items, also of different materials, may point at the
// same behaviour; a freed behaviour reaches the items only through the removal
// notification that the material source forwards to the collection.
//
// Main thread only.
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Shaders.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace fmx {
class TMaterial;
class TCustomMaterial;
class TContext3D;
}  // namespace fmx

namespace Norvale {

using rtl::Integer;
using rtl::NativeUInt;

class TCustomDef;
class TMaterialBehaviourDef;
class TNorvaleNodeBuilder;
class TNorvaleMaterialBehaviourItem;
class TShaderProgram;

class TNorvaleMaterialBehaviour : public fmx::TFmxObject {
  NV_CLASS(TNorvaleMaterialBehaviour, fmx::TFmxObject)
  NV_PUBLISHED_DECL(TNorvaleMaterialBehaviour)
 public:
  // UniqueID is the braced text of a new random GUID.
  explicit TNorvaleMaterialBehaviour(rtl::TComponent* AOwner);
  ~TNorvaleMaterialBehaviour() override;

  // A definition reference; the base class never sets it.
  TMaterialBehaviourDef* Def() const { return FDef; }
  const std::string& UniqueID() const { return FUniqueID; }
  // Set once the behaviour's uniform data has been initialised (the first apply anywhere).
  bool Initialized() const { return FInitialized; }

  // Fired with the material as sender when an item attaches the behaviour, and when an
  // item drops it for another behaviour or for none.
  rtl::TNotifyEvent OnAttached;
  rtl::TNotifyEvent OnDetached;

  // The behaviour's own address.
  virtual NativeUInt GetReferenceID() const;
  // Called at every apply of the material.
  virtual void Apply(fmx::TMaterial* AMaterial, fmx::TContext3D* AContext, TNorvaleMaterialBehaviourItem* AItem);
  // Only a TMaterialBehaviourDef is accepted (anything else raises EInvalidCast); its Id is
  // the behaviour's UniqueID. Nothing else travels.
  virtual void LoadFromDefinition(TCustomDef* ADef);
  virtual void StoreToDefinition(TCustomDef* ADef);

 protected:
  friend class TNorvaleMaterialBehaviourItem;

  // A behaviour with a uniform block answers True with the block's GLSL name, a block from
  // std::malloc (the item frees it with std::free) and its size in bytes.
  virtual bool DoOnRegisterUniformBuffer(std::string& AName, void*& AUBO, Integer& AUBOSize);
  // The base sets AInitialized and does nothing else.
  virtual void DoOnInitializeUniformBuffer(fmx::TMaterial* AMaterial, bool& AInitialized);
  // Once per stage when the behaviour is attached.
  virtual void DoOnCreateShader(TNorvaleNodeBuilder* ABuilder, fmx::TContextShaderKind AKind);
  // After each rebuild of that stage's shader source.
  virtual void DoOnUpdateShader(TNorvaleNodeBuilder* ABuilder, fmx::TContextShaderKind AKind);
  // Once per stage when an item drops the behaviour.
  virtual void DoOnRemoveShader(TNorvaleNodeBuilder* ABuilder, fmx::TContextShaderKind AKind);

  TMaterialBehaviourDef* FDef = nullptr;

 private:
  std::string FUniqueID;
  bool FInitialized = false;
};

// One behaviour of a material. The item owns the behaviour's uniform block once it is
// registered.
class TNorvaleMaterialBehaviourItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleMaterialBehaviourItem, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleMaterialBehaviourItem)
 public:
  explicit TNorvaleMaterialBehaviourItem(rtl::TCollection* ACollection);
  // Frees the block (SetUBO(nil, 0)); neither the remove hooks nor OnDetached run.
  ~TNorvaleMaterialBehaviourItem() override;

  std::string DisplayName() const override { return FName; }
  // Stores the name (no change notification).
  void SetDisplayName(const std::string& AValue) override { FName = AValue; }

  TNorvaleMaterialBehaviour* Behaviour() const { return FBehaviour; }
  // Does nothing unless the item is in a collection whose material is set; that material
  // must be a TNorvaleDefaultMaterial (else EInvalidCast). A held behaviour that Value
  // replaces gets its remove hooks (vertex, then fragment builder) and OnDetached; Value is
  // stored and, when set, gets its create hooks and OnAttached (also when it is the
  // behaviour already held); then the material rebuilds its shaders.
  void SetBehaviour(TNorvaleMaterialBehaviour* AValue);

  void* UBO() const { return FUBO; }
  Integer UBOSize() const { return FUBOSize; }
  // The same block changes nothing. Otherwise a block held is taken out of the shader
  // program of the material it was registered for (which keeps a pointer to it) and freed;
  // then the item holds AUBO.
  void SetUBO(void* AUBO, Integer AUBOSize);

  // With a behaviour: asks it for its block; on True the item takes the block (SetUBO) and
  // registers it with AProgram.
  void OnRegisterUniformBuffer(fmx::TMaterial* AMaterial, fmx::TContext3D* AContext, TShaderProgram* AProgram);
  // With a behaviour: its DoOnUpdateShader.
  void OnUpdateShader(TNorvaleNodeBuilder* ABuilder, fmx::TContextShaderKind AKind);
  // With a behaviour: its first initialisation (once per behaviour), then its Apply.
  void Apply(fmx::TMaterial* AMaterial, fmx::TContext3D* AContext);

  // The removal of the item's behaviour clears it, without hooks or events.
  virtual void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);

 protected:
  // Into another item: name and behaviour, no hooks and no block; anything else is refused.
  void AssignTo(rtl::TPersistent* ADest) override;

 private:
  void ReleaseUBORegistration();

  std::string FName;
  TNorvaleMaterialBehaviour* FBehaviour = nullptr;
  void* FUBO = nullptr;
  Integer FUBOSize = 0;
  // Where the block is registered: its name and the material whose program holds it.
  std::string FUBOName;
  fmx::TCustomMaterial* FUBOMaterial = nullptr;
};

class TNorvaleMaterialBehaviourCollection : public rtl::TCollection {
  NV_CLASS(TNorvaleMaterialBehaviourCollection, rtl::TCollection)
 public:
  TNorvaleMaterialBehaviourCollection();

  TNorvaleMaterialBehaviourItem* Items(int AIndex) const { return ItemAs<TNorvaleMaterialBehaviourItem>(AIndex); }
  TNorvaleMaterialBehaviourItem* Add() { return static_cast<TNorvaleMaterialBehaviourItem*>(TCollection::Add()); }
  // The material that owns the collection.
  fmx::TMaterial* Material() const { return FMaterial; }
  void SetMaterial(fmx::TMaterial* AValue) { FMaterial = AValue; }

  // Every item's Notification, in order.
  virtual void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);

 private:
  fmx::TMaterial* FMaterial = nullptr;
};

}  // namespace Norvale
