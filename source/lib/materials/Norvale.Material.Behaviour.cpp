/*
 * Material behaviours add shader nodes and a uniform block to a default material, and collection
 * items attach them to that material. Setting an item's behaviour removes the old behaviour's
 * vertex and fragment nodes, creates the new one's and rebuilds the shader program. The item owns
 * the behaviour's uniform block and its registration by name in the program, and releases both
 * when the block is replaced or the item is destroyed. The base behaviour's shader and buffer
 * hooks call RaiseAbstractError, so subclasses override them.
 */
#include "Norvale.Material.Behaviour.h"

#include <cstdlib>

#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Shader.h"
#include "Norvale.Context.h"
#include "Norvale.DefTypes.h"
#include "Norvale.Material.Default.h"

namespace Norvale {

using fmx::TContextShaderKind;

// --- TNorvaleMaterialBehaviour --------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleMaterialBehaviour, "Norvale.Material.Behaviour")
NV_PUBLISHED(TNorvaleMaterialBehaviour) {
  return {
      Prop("OnAttached", &TNorvaleMaterialBehaviour::OnAttached),
      Prop("OnDetached", &TNorvaleMaterialBehaviour::OnDetached),
  };
}

namespace {

// Module start and end: form streams create behaviours by class name.
struct TBehaviourRegistration {
  TBehaviourRegistration() { rtl::RegisterClass(TNorvaleMaterialBehaviour::StaticClass()); }
  ~TBehaviourRegistration() { rtl::UnRegisterClass(TNorvaleMaterialBehaviour::StaticClass()); }
};
const TBehaviourRegistration GRegistration;

TMaterialBehaviourDef* BehaviourDefinition(TCustomDef* ADef) {
  // A nil definition is no behaviour definition either.
  if (!ADef) throw rtl::EInvalidCast("Invalid class typecast");
  return rtl::As<TMaterialBehaviourDef>(ADef);
}

}  // namespace

// Each behaviour starts with a fresh GUID string as its ID until LoadFromDefinition replaces it.
TNorvaleMaterialBehaviour::TNorvaleMaterialBehaviour(rtl::TComponent* AOwner)
    : TFmxObject(AOwner), FUniqueID(GUIDToString(TNorvaleGUID::NewGuid())) {}

TNorvaleMaterialBehaviour::~TNorvaleMaterialBehaviour() { FDef = nullptr; }

// The ID is the object's address, so it is unique only among live objects.
NativeUInt TNorvaleMaterialBehaviour::GetReferenceID() const { return reinterpret_cast<NativeUInt>(this); }

bool TNorvaleMaterialBehaviour::DoOnRegisterUniformBuffer(std::string&, void*&, Integer&) { RaiseAbstractError(); }

// The default needs no uniform setup, so it reports itself initialised at once and the item's
// Apply never calls it again for this behaviour.
void TNorvaleMaterialBehaviour::DoOnInitializeUniformBuffer(fmx::TMaterial*, bool& AInitialized) { AInitialized = true; }

void TNorvaleMaterialBehaviour::DoOnCreateShader(TNorvaleNodeBuilder*, TContextShaderKind) { RaiseAbstractError(); }

void TNorvaleMaterialBehaviour::DoOnUpdateShader(TNorvaleNodeBuilder*, TContextShaderKind) { RaiseAbstractError(); }

void TNorvaleMaterialBehaviour::DoOnRemoveShader(TNorvaleNodeBuilder*, TContextShaderKind) { RaiseAbstractError(); }

void TNorvaleMaterialBehaviour::Apply(fmx::TMaterial*, fmx::TContext3D*, TNorvaleMaterialBehaviourItem*) {
  RaiseAbstractError();
}

// The ID round-trips through the definition, so a loaded behaviour keeps the identity it was
// stored with.
void TNorvaleMaterialBehaviour::LoadFromDefinition(TCustomDef* ADef) { FUniqueID = BehaviourDefinition(ADef)->Id(); }

void TNorvaleMaterialBehaviour::StoreToDefinition(TCustomDef* ADef) { BehaviourDefinition(ADef)->SetId(FUniqueID); }

// --- TNorvaleMaterialBehaviourItem ----------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleMaterialBehaviourItem, "Norvale.Material.Behaviour")
NV_PUBLISHED(TNorvaleMaterialBehaviourItem) {
  using I = TNorvaleMaterialBehaviourItem;
  return {
      Prop("DisplayName", &I::DisplayName, &I::SetDisplayName),
      Prop("Behaviour", &I::Behaviour, &I::SetBehaviour),
  };
}

TNorvaleMaterialBehaviourItem::TNorvaleMaterialBehaviourItem(rtl::TCollection* ACollection)
    : TCollectionItem(ACollection) {}

TNorvaleMaterialBehaviourItem::~TNorvaleMaterialBehaviourItem() {
  try {
    // Passing null frees the current block with std::free and drops its registration in the
    // program.
    SetUBO(nullptr, 0);
  } catch (...) {
    // The block is freed whatever the program said.
  }
}

void TNorvaleMaterialBehaviourItem::SetBehaviour(TNorvaleMaterialBehaviour* AValue) {
  auto* collection = dynamic_cast<TNorvaleMaterialBehaviourCollection*>(Collection());
  // Without a behaviour collection that has a material, the new value is not stored at all.
  if (!collection || !collection->Material()) return;
  auto* material = rtl::As<TNorvaleDefaultMaterial>(collection->Material());
  // The old behaviour's nodes come out before the new one's go in, and the program is rebuilt once
  // at the end.
  if (FBehaviour && AValue != FBehaviour) {
    FBehaviour->DoOnRemoveShader(material->VertexShaderNode(), TContextShaderKind::VertexShader);
    FBehaviour->DoOnRemoveShader(material->FragmentShaderNode(), TContextShaderKind::PixelShader);
    if (FBehaviour->OnDetached) FBehaviour->OnDetached(material);
  }
  FBehaviour = AValue;
  if (AValue) {
    AValue->DoOnCreateShader(material->VertexShaderNode(), TContextShaderKind::VertexShader);
    AValue->DoOnCreateShader(material->FragmentShaderNode(), TContextShaderKind::PixelShader);
    if (AValue->OnAttached) AValue->OnAttached(material);
  }
  material->UpdateShaderProgram();
}

void TNorvaleMaterialBehaviourItem::ReleaseUBORegistration() {
  // The fields are cleared before the program lookup, so the item is unregistered even if that
  // lookup throws.
  fmx::TCustomMaterial* material = FUBOMaterial;
  const std::string name = FUBOName;
  FUBOMaterial = nullptr;
  FUBOName.clear();
  // With no context there is no program left to unregister from.
  if (!material || name.empty() || !TNorvaleContext::IsContextAvailable()) return;
  // The program's registry points at the block: it must forget it before the block goes.
  if (TShaderProgram* program = TNorvaleContext::GetProgram(material->VertexShader(), material->PixelShader()))
    program->UnregisterUniformBufferByName(name);
}

void TNorvaleMaterialBehaviourItem::SetUBO(void* AUBO, Integer AUBOSize) {
  // Setting the block it already holds does nothing and leaves the size unchanged.
  if (AUBO == FUBO) return;
  void* previous = FUBO;
  FUBO = AUBO;
  FUBOSize = AUBOSize;
  // The item owns each block it is given and frees it with std::free, so blocks must come from the
  // C allocator.
  if (!previous) return;
  try {
    ReleaseUBORegistration();
  } catch (...) {
    std::free(previous);
    throw;
  }
  std::free(previous);
}

void TNorvaleMaterialBehaviourItem::OnRegisterUniformBuffer(fmx::TMaterial* /*AMaterial*/, fmx::TContext3D* /*AContext*/,
                                                            TShaderProgram* AProgram) {
  if (!FBehaviour) return;
  std::string name;
  void* block = nullptr;
  Integer size = 0;
  // The behaviour supplies name, block and size; false means it has no block.
  if (!FBehaviour->DoOnRegisterUniformBuffer(name, block, size)) return;
  // SetUBO releases the old registration with the old material and name, so it must run before
  // those fields are overwritten below.
  SetUBO(block, size);
  auto* collection = dynamic_cast<TNorvaleMaterialBehaviourCollection*>(Collection());
  FUBOMaterial = collection ? dynamic_cast<fmx::TCustomMaterial*>(collection->Material()) : nullptr;
  FUBOName = name;
  // With no program, the block is kept and remembered but not registered.
  if (AProgram) AProgram->RegisterUniformBuffer(name, block, static_cast<rtl::Int64>(size));
}

void TNorvaleMaterialBehaviourItem::OnUpdateShader(TNorvaleNodeBuilder* ABuilder, TContextShaderKind AKind) {
  if (FBehaviour) FBehaviour->DoOnUpdateShader(ABuilder, AKind);
}

void TNorvaleMaterialBehaviourItem::Apply(fmx::TMaterial* AMaterial, fmx::TContext3D* AContext) {
  if (!FBehaviour) return;
  // The flag lives on the behaviour, so items sharing a behaviour initialise it only once.
  if (!FBehaviour->FInitialized) FBehaviour->DoOnInitializeUniformBuffer(AMaterial, FBehaviour->FInitialized);
  FBehaviour->Apply(AMaterial, AContext, this);
}

void TNorvaleMaterialBehaviourItem::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  // Only the pointer is cleared, so the removed behaviour's shader nodes stay in the material.
  if (AOperation == rtl::opRemove && AComponent && AComponent == FBehaviour) FBehaviour = nullptr;
}

void TNorvaleMaterialBehaviourItem::AssignTo(rtl::TPersistent* ADest) {
  // Only the name and behaviour pointer are copied, so both items then share one behaviour and the
  // block stays with the source.
  if (auto* dest = dynamic_cast<TNorvaleMaterialBehaviourItem*>(ADest)) {
    dest->FName = FName;
    dest->FBehaviour = FBehaviour;
    return;
  }
  inherited::AssignTo(ADest);
}

// --- TNorvaleMaterialBehaviourCollection ----------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleMaterialBehaviourCollection, "Norvale.Material.Behaviour")

TNorvaleMaterialBehaviourCollection::TNorvaleMaterialBehaviourCollection()
    : TCollection(TNorvaleMaterialBehaviourItem::StaticClass()) {}

void TNorvaleMaterialBehaviourCollection::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  // Each item clears its own pointer if the removed component is its behaviour.
  for (int i = 0; i < Count(); ++i) Items(i)->Notification(AComponent, AOperation);
}

}  // namespace Norvale
