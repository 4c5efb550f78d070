/*
 * The model component: a mesh that builds a whole model definition into controls (cameras, lights,
 * child meshes, armatures and animations) and takes it apart again. A process-wide count of
 * holders lets copies and models loaded from one definition share it, and the last holder frees
 * it. Setting Source, PackageName or AssetsManager clears the model and loads it again, either
 * from a file through the loader, from an assets package, or from the NV3 binary data stored with
 * the form. After a file load, that data is written back, together with a texture cache, so the
 * form can rebuild the model without the file. Also here: a one-colour material for the wireframe,
 * and the bake-target and model-component classes, which are registered with the animation layer
 * and the loader at static initialization.
 */
#include "Norvale.Model.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Norvale.Armature.h"
#include "Norvale.AssetsManager.h"
#include "Norvale.Camera.h"
#include "Norvale.WindowHooks.h"
#include "Norvale.Context.h"
#include "Norvale.DefTypes.Cache.h"
#include "Norvale.Light.h"
#include "Norvale.Loader.h"
#include "Norvale.Material.Default.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.Segment.h"
#include "fmx/Dialogs.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

extern "C" const int NorvaleSceneLinked = 1;

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleModel, "Norvale.Model")
NV_PUBLISHED(TNorvaleModel) {
  using M = TNorvaleModel;
  // The published setters each clear or reload the model (see SetAssetsManager, SetPackageName and
  // SetSource), so assigning any of them replaces the loaded tree.
  return {
      Prop("AssetsManager", &M::AssetsManager, &M::SetAssetsManager),
      Prop("PackageName", &M::PackageName, &M::SetPackageName),
      Prop("Source", &M::Source, &M::SetSource),
  };
}
// The wireframe material and the animation manager are the copy's own, mapped from the
// source's when the owned components are copied. The interpolator dictionary stays the
// copy's own (its entries belong to the source's animations), and the binary data and the
// texture cache are rebuilt when the copy is stored.
NV_FIELDS(TNorvaleModel) {
  using M = TNorvaleModel;
  return {
      Field("FWireframe", &M::FWireframe),
      Field("FWireframeMat", &M::FWireframeMat),
      Field("FAnimationManager", &M::FAnimationManager),
      Field("FAssetsManager", &M::FAssetsManager),
      Field("FPackage", &M::FPackage),
      Field("FPackageName", &M::FPackageName),
      Field("FSource", &M::FSource),
  };
}

namespace {

// How many models hold each model definition: copies and models loaded from one definition
// share it, and the last one to let go frees it.
std::mutex GHoldersLock;
// Keyed by the definition's address. An entry exists only while its count is above zero;
// LetGoOfDefinition erases it when the count reaches zero.
std::unordered_map<const TModelDef*, int> GHolders;

void HoldDefinition(const TModelDef* ADef) {
  // operator[] starts a definition that has no entry at zero, so its first hold leaves a count of
  // 1.
  std::lock_guard<std::mutex> lock(GHoldersLock);
  ++GHolders[ADef];
}

// True when no model holds the definition any more.
bool LetGoOfDefinition(const TModelDef* ADef) {
  std::lock_guard<std::mutex> lock(GHoldersLock);
  auto it = GHolders.find(ADef);
  // A definition that was never held, or is already erased, counts as let go, so the caller may
  // free it.
  if (it == GHolders.end()) return true;
  // Example: with a count of 2, the first call leaves 1 and returns false; the second reaches 0,
  // erases the entry and returns true.
  if (--it->second > 0) return false;
  GHolders.erase(it);
  return true;
}

// Every engine control below AObject (and AObject itself), children first, lets go of its
// definition.
void UnlinkDefinitions(fmx::TFmxObject* AObject) {
  // Children are unlinked before their parent, so every control of the subtree drops its
  // definition before the caller frees the model definition.
  for (fmx::TFmxObject* child : AObject->ChildrenList()) UnlinkDefinitions(child);
  // Objects that are not engine controls are walked through but keep whatever they hold.
  if (auto* control = dynamic_cast<TNorvaleControl*>(AObject)) control->SetDef(nullptr);
}

// Step 3c of the Source writer and UpdateBinaryData: the definition as NV3 data, a BSON body
// in one zlib stream.
void WriteBinaryData(TModelDef* ADef, rtl::TBytesStream& AStream) {
  rtl::TOwned<TNorvaleNV3Exporter> exporter(rtl::Create<TNorvaleNV3Exporter>());
  exporter->SetFormat(TNorvaleNV3Format::BSONFormat);
  exporter->SetBeautified(false);
  exporter->SetZipped(true);
  rtl::TBytesStream image;
  // The exporter writes into a separate image stream, so an exception thrown here leaves AStream
  // exactly as it was.
  exporter->SaveToStream(ADef, &image);
  // Only a complete image replaces what the form stores.
  AStream.Clear();
  image.SetPosition(0);
  AStream.CopyFrom(image, 0);
  // Rewound so the next reader (the form writer or LoadFromBinaryData) starts at the first byte.
  AStream.SetPosition(0);
}

// Depth first over owned components, the start included: the first of exactly AClass.
rtl::TComponent* FindByExactClass(rtl::TComponent* AComponent, rtl::TClass AClass) {
  if (!AComponent) return nullptr;
  // The class must match exactly: a subclass of AClass does not match. Children are searched in
  // the order ComponentList gives them.
  if (AComponent->ClassType() == AClass) return AComponent;
  for (rtl::TComponent* child : AComponent->ComponentList())
    if (rtl::TComponent* found = FindByExactClass(child, AClass)) return found;
  return nullptr;
}

}  // namespace

// --- Colour material ------------------------------------------------------------------------

NV_IMPLEMENT_CLASS(TNorvaleColorMaterial, "Norvale.Model")
NV_IMPLEMENT_CLASS(TNorvaleColorMaterialSource, "Norvale.Model")

namespace {

// The model-view-projection matrix arrives as four vec4 rows, and each clip-space component is the
// dot product of one row with the position. This matches the four-register "MVPMatrix" variable
// declared in DoApply.
const char* const ColorVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "uniform vec4 _MVPMatrix[4];\n"
    "void main() {\n"
    "  vec4 p = vec4(a_Position, 1.0);\n"
    "  gl_Position = vec4(dot(_MVPMatrix[0], p), dot(_MVPMatrix[1], p), dot(_MVPMatrix[2], p), dot(_MVPMatrix[3], p));\n"
    "}\n";
// Every fragment takes the single "Color" uniform, with no lighting or texturing.
const char* const ColorPixelSource =
    "#version 430\n"
    "uniform vec4 _Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = _Color; }\n";

}  // namespace

TNorvaleColorMaterial::~TNorvaleColorMaterial() {
  // The shaders exist only after a first DoApply made both. A material that was never applied has
  // no program to remove.
  if (FVS) TNorvaleContext::RemoveProgram(FVS.get(), FPS.get());
}

std::string TNorvaleColorMaterial::GetMaterialProperty(TProperty AProperty) const {
  // Only the model-view-projection property has a shader variable. Every other property answers an
  // empty name.
  return AProperty == TProperty::ModelViewProjection ? "MVPMatrix" : std::string();
}

void TNorvaleColorMaterial::DoApply(fmx::TContext3D* AContext) {
  // A missing context does nothing and creates no shaders.
  if (!AContext) return;
  // The shaders are built on the first apply with a context and reused afterwards; FVS and FPS are
  // always created together.
  if (!FVS) {
    FVS.reset(fmx::TContextShader::Create(
        fmx::TContextShaderKind::VertexShader, "Norvale.Model.Color.VS",
        {fmx::TContextShaderSource::Create(
            fmx::TContextShaderArch::GLSL, std::string(ColorVertexSource),
            {fmx::TContextShaderVariable::Create("MVPMatrix", fmx::TContextShaderVariableKind::Matrix, 0, 4)})}));
    FPS.reset(fmx::TContextShader::Create(
        fmx::TContextShaderKind::PixelShader, "Norvale.Model.Color.PS",
        {fmx::TContextShaderSource::Create(
            fmx::TContextShaderArch::GLSL, std::string(ColorPixelSource),
            {fmx::TContextShaderVariable::Create("Color", fmx::TContextShaderVariableKind::Vector, 0, 1)})}));
  }
  AContext->SetShaders(FVS.get(), FPS.get());
  // The matrix and the colour are set on every apply, so each draw uses the current transform and
  // the current FColor.
  AContext->SetShaderVariable("MVPMatrix", AContext->CurrentModelViewProjectionMatrix());
  AContext->SetShaderVariable("Color", FColor);
}

fmx::TAlphaColor TNorvaleColorMaterialSource::Color() const {
  auto* material = dynamic_cast<TNorvaleColorMaterial*>(Material());
  // A source whose material is not a colour material reports white, and SetColor below ignores it.
  return material ? material->Color() : fmx::TAlphaColor(0xFFFFFFFF);
}

void TNorvaleColorMaterialSource::SetColor(fmx::TAlphaColor AValue) {
  if (auto* material = dynamic_cast<TNorvaleColorMaterial*>(Material())) material->SetColor(AValue);
}

// --- Model -------------------------------------------------------------------------------------

TNorvaleModel::TNorvaleModel(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) { FWireframe = false; }

// The parts are created here, after construction has finished. The model itself is excluded from
// hit testing; picking is left to its meshes.
void TNorvaleModel::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  ResetModelParts();
  SetHitTest(false);
}

// Binary data and the texture cache go first. The definition is released last with AKeepStandalone
// set, so a standalone definition outlives the model.
TNorvaleModel::~TNorvaleModel() {
  FBinaryData.reset();
  FTextureCache.reset();
  FreeAnimationManager();
  FreeInterpolators();
  FreeWireframeMaterial();
  ReleaseDefinition(true);
}

// --- Parts ---------------------------------------------------------------------------------------

void TNorvaleModel::FreeAnimationManager() {
  TNorvaleAnimationManager* manager = FAnimationManager;
  // The field is cleared before Free, so a removal notification sent while freeing finds nothing
  // to match in Notification.
  FAnimationManager = nullptr;
  rtl::Free(manager);
}

void TNorvaleModel::FreeInterpolators() { FInterpolators.Clear(); }

void TNorvaleModel::FreeWireframeMaterial() {
  fmx::TMaterialSource* material = FWireframeMat;
  FWireframeMat = nullptr;
  rtl::Free(material);
}

void TNorvaleModel::ResetAnimationManager() {
  // An existing manager is emptied and kept, so components that reference it stay valid across
  // Clear and a reload.
  if (FAnimationManager) {
    FAnimationManager->Clear();
    return;
  }
  // It is owned by the model, and its name is the one StoreToDefinition records under
  // "AnimationManager".
  FAnimationManager = rtl::Create<TNorvaleAnimationManager>(this);
  FAnimationManager->SetName("AnimationManager");
}

void TNorvaleModel::ResetInterpolators() { FInterpolators.Clear(); }

void TNorvaleModel::CreateWireframeMaterial() {
  // Creates a material only when none exists. It is marked as not stored, so the form never writes
  // it; it is made again at load.
  if (FWireframeMat) return;
  auto* material = rtl::Create<TNorvaleColorMaterialSource>(this);
  material->SetStored(false);
  material->SetColor(fmx::TAlphaColor(0xFFFFFF00));
  FWireframeMat = material;
}

void TNorvaleModel::ResetModelParts() {
  // The interpolators are cleared before the manager is reset, and the wireframe material is
  // created only if it is missing.
  ResetInterpolators();
  ResetAnimationManager();
  CreateWireframeMaterial();
}

// --- Definition ----------------------------------------------------------------------------------

void TNorvaleModel::ReleaseDefinition(bool AKeepStandalone) {
  auto* def = dynamic_cast<TModelDef*>(Def());
  // Unlinking happens even when the definition is not a model definition, so no control below
  // keeps a pointer to a definition that may be freed.
  UnlinkDefinitions(this);
  if (!def) return;
  const bool lastHolder = LetGoOfDefinition(def);
  // A definition that belongs to a package stays alive, and so does one that other models still
  // hold. Either way the hold count has already dropped.
  if (def->Package() || !lastHolder) return;
  // Example: the destructor passes true, so a standalone definition held only by this model
  // survives; Clear passes false, so the same definition is freed.
  if (AKeepStandalone && def->IsStandalone()) return;
  def->Free();
}

TModelMetaDef* TNorvaleModel::MetaData() const {
  auto* def = dynamic_cast<TModelDef*>(Def());
  return def ? def->MetaData() : nullptr;
}

bool TNorvaleModel::ShowJoints() const {
  // Only the first owned armature is read, while the setter below writes to all of them. A model
  // without an armature reads false here and 0 for the colour.
  auto* armature = dynamic_cast<TNorvaleArmature*>(GetFirstArmature());
  return armature && armature->ShowJoints();
}

void TNorvaleModel::SetShowJoints(bool AValue) {
  for (rtl::TComponent* component : ComponentList())
    if (auto* armature = dynamic_cast<TNorvaleArmature*>(component)) armature->SetShowJoints(AValue);
}

fmx::TAlphaColor TNorvaleModel::JointsColor() const {
  auto* armature = dynamic_cast<TNorvaleArmature*>(GetFirstArmature());
  return armature ? armature->JointsRenderColor() : fmx::TAlphaColor(0);
}

void TNorvaleModel::SetJointsColor(fmx::TAlphaColor AValue) {
  for (rtl::TComponent* component : ComponentList())
    if (auto* armature = dynamic_cast<TNorvaleArmature*>(component)) armature->SetJointsRenderColor(AValue);
}

rtl::TComponent* TNorvaleModel::GetFirstArmature() const {
  for (rtl::TComponent* component : ComponentList())
    if (dynamic_cast<TNorvaleArmature*>(component)) return component;
  return nullptr;
}

void TNorvaleModel::Clear() {
  // The definition is released first, so the controls freed below no longer reference it.
  ReleaseDefinition(false);
  if (FAnimationManager) FAnimationManager->Clear();
  FInterpolators.Clear();
  // Iterates a snapshot, because RemoveControl changes the registry it reads.
  for (const auto& entry : Controls().ToArray()) RemoveControl(entry.Key);
  // The children list is copied first, because RemoveObject changes it during the loop.
  const std::vector<fmx::TFmxObject*> children(ChildrenList().begin(), ChildrenList().end());
  for (fmx::TFmxObject* child : children) {
    RemoveObject(child);
    child->Free();
  }
  // The animation manager and the animations survive this; the manager was only emptied above.
  DestroyComponentsButIgnoreClass({TNorvaleAnimationManager::StaticClass(), TNorvaleAnimation::StaticClass()});
  // Makes again whatever parts are now missing, such as the wireframe material.
  ResetModelParts();
}

void TNorvaleModel::LoadFromDefinition(TModelDef* ADef) {
  // A null definition leaves the model untouched, and no hold is taken.
  if (!ADef) return;
  SetDef(ADef);
  // Each load takes its own hold, which ReleaseDefinition gives back.
  HoldDefinition(ADef);
  // An existing qualified name or component name is kept; only empty ones are taken from the
  // definition.
  if (QualifiedName().empty()) SetQualifiedName(ADef->Id());
  if (Name().empty()) SetName(ADef->GetQualifiedComponentName());
  ADef->IncCopyCount();
  std::vector<fmx::TControl3D*> placed;
  // Cameras and lights are parented to the model at first and moved below once BuildChildren has
  // made the components their definitions name.
  if (ADef->Cameras())
    for (TCameraDef* cameraDef : *ADef->Cameras()) {
      auto* camera = rtl::Create<TNorvaleCamera>(this);
      camera->SetStored(false);
      camera->SetParent(this);
      camera->LoadFromDefinition(cameraDef);
      placed.push_back(camera);
    }
  if (ADef->Lights())
    for (TLightDef* lightDef : *ADef->Lights()) {
      auto* light = rtl::Create<TNorvaleLight>(this);
      light->SetStored(false);
      light->SetParent(this);
      light->LoadFromDefinition(lightDef);
      placed.push_back(light);
    }
  BuildChildren(ADef);
  // Armatures are built after the child meshes.
  if (ADef->Armatures())
    for (TArmatureDef* armatureDef : *ADef->Armatures()) {
      auto* armature = rtl::Create<TNorvaleArmature>(this);
      armature->SetStored(false);
      armature->SetParent(this);
      armature->LoadFromDefinition(armatureDef);
    }
  // Cameras and lights hang from the component their definition's owner names.
  for (fmx::TControl3D* control : placed) {
    TCustomDef* def = nullptr;
    if (auto* camera = dynamic_cast<TNorvaleCamera*>(control)) def = camera->Def();
    if (auto* light = dynamic_cast<TNorvaleLight*>(control)) def = light->Def();
    auto* node = dynamic_cast<TTransformDef*>(def);
    TCustomDef* owner = node ? node->GetOwnerRef() : nullptr;
    if (!owner) continue;
    // The owner is looked up globally by its definition id. A camera or light whose owner is not
    // found, or is not a 3D control, stays under the model.
    if (auto* parent = dynamic_cast<fmx::TControl3D*>(rtl::FindGlobalComponent(owner->Id()))) control->SetParent(parent);
  }
  // Without an animation manager, the definition's animations are skipped.
  if (ADef->Animations() && FAnimationManager)
    for (TAnimationDef* animation : *ADef->Animations()) AddAnimationFromDef(animation);
  // Properties come last, so settings such as ShowJoints and CurrentAnimation find the armatures
  // and animations built above.
  ApplyDefinitionProperties(ADef);
}

TNorvaleAnimation* TNorvaleModel::AddAnimationFromDef(TAnimationDef* ADef) {
  if (!ADef || !FAnimationManager) return nullptr;
  // The animation is created with the manager, parented to the model, and registered under the
  // definition id before it loads its keys.
  TNorvaleAnimation* animation = TNorvaleAnimation::CreateEx(FAnimationManager);
  animation->SetParent(this);
  FAnimationManager->AddAnimation(ADef->Id(), animation);
  animation->LoadFromAnimationDef(ADef);
  return animation;
}

void TNorvaleModel::ApplyDefinitionProperties(TTransformDef* ADef) {
  TNorvaleMesh::ApplyDefinitionProperties(ADef);
  // The wireframe material is always freed here. It comes back only when "Wireframe" is true and
  // "WireframeMaterial" names "Color" or "Default"; any other name, or a null definition, leaves
  // none.
  FreeWireframeMaterial();
  if (!ADef) return;
  const TProperties& props = ADef->Properties();
  rtl::TValue value;
  if (props.TryGetValue("Wireframe", value)) FWireframe = value.AsType<bool>();
  rtl::TValue kind;
  if (FWireframe && props.TryGetValue("WireframeMaterial", kind)) {
    rtl::TValue colour;
    const bool hasColour = props.TryGetValue("WireframeColor", colour);
    const std::string name = kind.AsType<std::string>();
    if (name == "Color") {
      CreateWireframeMaterial();
      if (hasColour)
        static_cast<TNorvaleColorMaterialSource*>(FWireframeMat)
            ->SetColor(colour.AsType<fmx::TAlphaColorF>().ToAlphaColor());
    } else if (name == "Default") {
      // Unlike the colour material, the default material is parented to the model and is not
      // marked as not stored.
      auto* material = rtl::Create<TNorvaleDefaultMaterialSource>(this);
      material->SetParent(this);
      FWireframeMat = material;
      if (hasColour) material->SetColor(colour.AsType<fmx::TAlphaColorF>().ToAlphaColor());
    }
  }
  if (props.TryGetValue("ShowJoints", value)) SetShowJoints(value.AsType<bool>());
  if (props.TryGetValue("JointsColor", value)) SetJointsColor(value.AsType<fmx::TAlphaColorF>().ToAlphaColor());
  // Only a model without a manager and with an owner looks one up: first by the stored name among
  // the owner's components, then the first component of exactly the assets-manager class in the
  // owner's tree.
  if (!FAssetsManager && props.TryGetValue("AssetsManager", value) && Owner()) {
    rtl::TComponent* found = Owner()->FindComponent(value.AsType<std::string>());
    auto* manager = dynamic_cast<TNorvaleAssetsManager*>(found);
    if (!manager)
      manager = dynamic_cast<TNorvaleAssetsManager*>(FindByExactClass(Owner(), TNorvaleAssetsManager::StaticClass()));
    SetAssetsManager(manager);
  }
  if (props.TryGetValue("PackageName", value)) FPackageName = value.AsType<std::string>();
  if (props.TryGetValue("Source", value)) FSource = value.AsType<std::string>();
  // Plays the stored animation only when the manager already holds animations. An empty or unknown
  // id is passed as it is.
  if (props.TryGetValue("CurrentAnimation", value) && FAnimationManager && FAnimationManager->Count() > 0)
    FAnimationManager->PlayAnimation(value.AsType<std::string>());
}

void TNorvaleModel::StoreToDefinition(TCustomDef* ADef) {
  TNorvaleMesh::StoreToDefinition(ADef);
  auto* def = dynamic_cast<TTransformDef*>(ADef);
  if (!def) return;
  // The texture cache is handed to a model definition so the stored definition refers to the
  // cached bitmaps.
  if (FTextureCache)
    if (auto* model = dynamic_cast<TModelDef*>(ADef)) model->ApplyBitmapCache(FTextureCache.get());
  TProperties& props = def->Properties();
  props.AddOrSetValue("Wireframe", rtl::TValue::From<bool>(FWireframe));
  // The material kind is recorded by class. If the wireframe material is neither kind, an existing
  // "WireframeMaterial" entry in the properties is left as it is.
  if (auto* colour = dynamic_cast<TNorvaleColorMaterialSource*>(FWireframeMat)) {
    props.AddOrSetValue("WireframeMaterial", rtl::TValue::From<std::string>("Color"));
    props.AddOrSetValue("WireframeColor",
                        rtl::TValue::From<fmx::TAlphaColorF>(fmx::TAlphaColorF::Create(colour->Color())));
  } else if (auto* material = dynamic_cast<TNorvaleDefaultMaterialSource*>(FWireframeMat)) {
    props.AddOrSetValue("WireframeMaterial", rtl::TValue::From<std::string>("Default"));
    props.AddOrSetValue("WireframeColor", rtl::TValue::From<fmx::TAlphaColorF>(material->GetDiffuseF()));
  }
  props.AddOrSetValue("ShowJoints", rtl::TValue::From<bool>(ShowJoints()));
  props.AddOrSetValue("JointsColor", rtl::TValue::From<fmx::TAlphaColorF>(fmx::TAlphaColorF::Create(JointsColor())));
  if (FAnimationManager) props.AddOrSetValue("AnimationManager", rtl::TValue::From<std::string>(FAnimationManager->Name()));
  std::string current;
  // With no current animation an empty id is stored, and the reader in ApplyDefinitionProperties
  // passes it to PlayAnimation as it is.
  if (FAnimationManager && FAnimationManager->Current()) current = FAnimationManager->Current()->Id();
  props.AddOrSetValue("CurrentAnimation", rtl::TValue::From<std::string>(current));
  if (FAssetsManager) props.AddOrSetValue("AssetsManager", rtl::TValue::From<std::string>(FAssetsManager->Name()));
  props.AddOrSetValue("PackageName", rtl::TValue::From<std::string>(FPackageName));
  props.AddOrSetValue("Source", rtl::TValue::From<std::string>(FSource));
}

// --- Source and binary data ------------------------------------------------------------------------

TNorvaleLoadOptions TNorvaleModel::BinaryDataOptions() const {
  // The source path with the ".nv3" extension, without a package, plus the texture cache, so
  // textures are taken from the stored cache and not from files.
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create(FSource, ".nv3", nullptr, nullptr);
  options.BitmapCache = FTextureCache.get();
  return options;
}

void TNorvaleModel::LoadFromBinaryData() {
  // Clears even when there is no data, so an empty store leaves an empty model.
  Clear();
  if (!FBinaryData || FBinaryData->Size() == 0) return;
  FBinaryData->SetPosition(0);
  LoadFromStream(FBinaryData.get(), BinaryDataOptions());
}

void TNorvaleModel::SetBinaryData(rtl::TStream* AStream) {
  if (!FBinaryData)
    FBinaryData.reset(rtl::Create<rtl::TBytesStream>());
  else
    FBinaryData->Clear();
  // A null or empty stream leaves the stored data empty and does not clear the loaded model.
  if (AStream && AStream->Size() > 0) {
    const Int64 position = AStream->Position();
    AStream->SetPosition(0);
    FBinaryData->CopyFrom(*AStream, AStream->Size());
    // The caller's stream position is restored after the whole stream has been copied from its
    // start.
    AStream->SetPosition(position);
    FBinaryData->SetPosition(0);
    // Without a source the data is only kept; setting Source later loads it.
    if (!FSource.empty()) LoadFromBinaryData();
  }
}

void TNorvaleModel::UpdateBinaryData() {
  auto* def = dynamic_cast<TModelDef*>(Def());
  if (!def) return;
  // The cache is created on the first store, and the definition fills it with its bitmaps before
  // export.
  if (!FTextureCache) FTextureCache.reset(rtl::Create<TNorvaleBitmapCache>(this));
  def->RequestBitmapCache(FTextureCache.get());
  if (!FBinaryData) FBinaryData.reset(rtl::Create<rtl::TBytesStream>());
  WriteBinaryData(def, *FBinaryData);
}

void TNorvaleModel::StoreBinaryData() {
  // A load that left no definition has nothing to keep: the stored data stays empty.
  if (!dynamic_cast<TModelDef*>(Def())) return;
  try {
    UpdateBinaryData();
  } catch (const std::exception& e) {
    // On failure no stored data is kept at all, not even data from an earlier source.
    if (FBinaryData) FBinaryData->Clear();
    fmx::ShowMessage(std::string("Failed to store model data in binary storage: ") + e.what());
  }
}

void TNorvaleModel::SetSource(const std::string& AValue) {
  // Every assignment clears the model. The stored data and the cache are dropped only when the
  // path changes, so assigning the same source again reloads from the stored data without touching
  // the file.
  Clear();
  if (AValue != FSource) {
    FBinaryData.reset();
    FTextureCache.reset();
  }
  FSource = AValue;
  if (FPackageName.empty()) {
    if (FBinaryData && FBinaryData->Size() > 0) {
      LoadFromBinaryData();
      return;
    }
    // While the form is being read, no file is loaded: the BinaryData property reader loads the
    // model instead. An empty source just leaves the cleared model.
    if (ComponentState().Contains(rtl::csReading) || AValue.empty()) return;
    TNorvaleLoadOptions options = TNorvaleLoadOptions::Create(AValue, nullptr, nullptr);
    options.FileInfo.StrictFilename = true;
    // At design time the options pass through EditLoadOptions before the load.
    if (ComponentState().Contains(rtl::csDesigning)) options = EditLoadOptions(options);
    RunWithProgress("Loading model ...", [this, &options] {
      try {
        LoadFromFile(options);
      } catch (const std::exception& e) {
        fmx::ShowMessage(std::string("Failed to load model data: ") + e.what());
      }
    });
    StoreBinaryData();
    return;
  }
  // Package loads need both a manager and a resolvable package. Their errors are not caught here.
  if (!FAssetsManager || AValue.empty()) return;
  TNorvaleAssetsPackage* package = Package();
  if (!package) return;
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create(AValue, ".nv3", package, nullptr);
  options.FileInfo.StrictFilename = true;
  // The asset is looked up in the package before loading.
  options.Asset = TNorvaleLoader::FindExistingAssetInPackage(options);
  LoadFromFile(options);
}

TNorvaleAssetsPackage* TNorvaleModel::Package() {
  if (auto* def = dynamic_cast<TModelDef*>(Def()))
    if (auto* package = dynamic_cast<TNorvaleAssetsPackage*>(def->Package())) FPackage = package;
  // A cached package is returned as it is. A package is looked up by name only when the manager
  // and a name are both set; otherwise the result is null.
  if (FPackage || !FAssetsManager || FPackageName.empty()) return FPackage;
  FPackage = FAssetsManager->GetPackage(FPackageName);
  return FPackage;
}

void TNorvaleModel::SetAssetsManager(TNorvaleAssetsManager* AValue) {
  // Dropping the manager also drops the package and its name and clears the model.
  if (FAssetsManager && !AValue) {
    FAssetsManager->RemoveFreeNotification(this);
    FAssetsManager = nullptr;
    FPackageName.clear();
    FPackage = nullptr;
    Clear();
    return;
  }
  // When the manager changes, the old one stops sending free notifications and the new one starts,
  // and the cached package is dropped so Package() looks it up again.
  if (AValue != FAssetsManager) {
    FPackage = nullptr;
    if (FAssetsManager) FAssetsManager->RemoveFreeNotification(this);
    if (AValue) AValue->FreeNotification(this);
  }
  FAssetsManager = AValue;
  Package();
  // Reloads through SetSource when a package resolves. When none resolves, the model is cleared.
  if (FAssetsManager && FPackage && !FSource.empty())
    SetSource(FSource);
  else if (!FPackage)
    Clear();
}

void TNorvaleModel::SetPackageName(const std::string& AValue) {
  // Emptying a name that was set drops the package and clears the model.
  if (!FPackageName.empty() && AValue.empty()) {
    FPackage = nullptr;
    FPackageName.clear();
    Clear();
    return;
  }
  // Any other value drops the cached package, so Package() resolves the new name unless the
  // definition carries its own package.
  FPackage = nullptr;
  FPackageName = AValue;
  Package();
  if (FAssetsManager && FPackage && !FSource.empty())
    SetSource(FSource);
  else if (!FPackage)
    Clear();
}

void TNorvaleModel::DefineProperties(rtl::TFiler* AFiler) {
  TNorvaleMesh::DefineProperties(AFiler);
  // The texture cache is written only when it exists. Reading creates it on demand and fills it
  // from the collection.
  AFiler->DefineProperty(
      "TextureCache",
      [this](rtl::TReader& AReader) {
        if (!FTextureCache) FTextureCache.reset(rtl::Create<TNorvaleBitmapCache>(this));
        AReader.ReadCollection(FTextureCache.get());
      },
      [this](rtl::TWriter& AWriter) { AWriter.WriteCollection(FTextureCache.get()); }, FTextureCache != nullptr);
  // Reading the stored data loads the model at once. LoadFromBinaryData clears first, so a stored
  // model replaces whatever the reader built.
  AFiler->DefineBinaryProperty(
      "BinaryData",
      [this](rtl::TStream& AStream) {
        if (!FBinaryData)
          FBinaryData.reset(rtl::Create<rtl::TBytesStream>());
        else
          FBinaryData->Clear();
        FBinaryData->CopyFrom(AStream, 0);
        FBinaryData->SetPosition(0);
        LoadFromBinaryData();
      },
      [this](rtl::TStream& AStream) {
        // Both streams are rewound, so writing leaves FBinaryData ready to be read from its start.
        FBinaryData->SetPosition(0);
        AStream.CopyFrom(*FBinaryData, FBinaryData->Size());
        FBinaryData->SetPosition(0);
      },
      FBinaryData != nullptr);
}

// --- Loading --------------------------------------------------------------------------------------

void TNorvaleModel::LoadFromFile(TNorvaleAssetsPackage* APackage, const std::string& AFilename,
                                 TAnimationCachingFlags ACaching) {
  // These load methods hand the work straight to the loader, with this model (or, for the LoadNew
  // variants, AOwner) as the target.
  TNorvaleLoader::LoadUndefinedExistingModelFromFile(this, APackage, AFilename, ACaching);
}

void TNorvaleModel::LoadFromFile(const TNorvaleLoadOptions& AOptions) {
  TNorvaleLoader::LoadUndefinedExistingModelFromFile(this, AOptions);
}

void TNorvaleModel::LoadFromStream(TNorvaleAssetsPackage* APackage, rtl::TStream* AStream, const std::string& APath,
                                   TAnimationCachingFlags ACaching) {
  TNorvaleLoader::LoadUndefinedExistingModelFromStream(this, APackage, AStream, APath, ACaching);
}

void TNorvaleModel::LoadFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions) {
  TNorvaleLoader::LoadUndefinedExistingModelFromStream(this, AStream, AOptions);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromFile(rtl::TComponent* AOwner, TNorvaleAssetsPackage* APackage,
                                                   const std::string& AFilename, TAnimationCachingFlags ACaching) {
  return TNorvaleLoader::LoadUndefinedModelFromFile(AOwner, APackage, AFilename, ACaching);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions) {
  return TNorvaleLoader::LoadUndefinedModelFromFile(AOwner, AOptions);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromStream(rtl::TComponent* AOwner, TNorvaleAssetsPackage* APackage,
                                                     rtl::TStream* AStream, const std::string& APath,
                                                     TAnimationCachingFlags ACaching) {
  return TNorvaleLoader::LoadUndefinedModelFromStream(AOwner, APackage, AStream, APath, ACaching);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                                     const TNorvaleLoadOptions& AOptions) {
  return TNorvaleLoader::LoadUndefinedModelFromStream(AOwner, AStream, AOptions);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                                  TAnimationCachingFlags ACaching) {
  return TNorvaleLoader::LoadModelFromDef(AOwner, ADef, ACaching);
}

TNorvaleModel* TNorvaleModel::LoadNewModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                                  const TNorvaleLoadOptions& AOptions) {
  return TNorvaleLoader::LoadModelFromDef(AOwner, ADef, AOptions);
}

TNorvaleAnimation* TNorvaleModel::AddAnimationFromFile(const std::string& AFilename, TAnimationCachingFlags ACaching) {
  auto* model = dynamic_cast<TModelDef*>(Def());
  // The animation definition is loaded against the model's definition, which may be null. A null
  // result gives a null animation.
  TAnimationDef* def = TNorvaleLoader::LoadUndefinedAnimationDefFromFile(model, AFilename);
  TNorvaleAnimation* animation = AddAnimationFromDef(def);
  // Caching runs only with a model definition, for an animation that is not cached yet, and only
  // when flags are given.
  if (def && model && !def->IsCached() && !ACaching.Empty()) model->CacheAnimations({def->Id()}, ACaching, this);
  return animation;
}

TNorvaleAnimation* TNorvaleModel::AddAnimationFromStream(rtl::TStream* AStream, const std::string& AFileName,
                                                         TAnimationCachingFlags ACaching) {
  auto* model = dynamic_cast<TModelDef*>(Def());
  TAnimationDef* def = TNorvaleLoader::LoadUndefinedAnimationDefFromStream(model, AStream, AFileName);
  TNorvaleAnimation* animation = AddAnimationFromDef(def);
  if (def && model && !def->IsCached() && !ACaching.Empty()) model->CacheAnimations({def->Id()}, ACaching, this);
  return animation;
}

// --- Interpolators and searches ---------------------------------------------------------------------

void TNorvaleModel::AddInterpolator(const std::string& AName, TPropertyKeyAnimation* AInterpolator) {
  // Names are unique per model. A duplicate throws, and the message gives both the name and the
  // model's qualified name.
  if (FInterpolators.ContainsKey(AName))
    throw rtl::Exception(rtl::Format("interpolator %s already exists in %s", {AName, QualifiedName()}));
  FInterpolators.Add(AName, AInterpolator);
}

TPropertyKeyAnimation* TNorvaleModel::FindInterpolator(const std::string& AName) const {
  TPropertyKeyAnimation* result = nullptr;
  FInterpolators.TryGetValue(AName, result);
  return result;
}

TPropertyKeyAnimation* TNorvaleModel::FindInterpolatorByDef(const TCustomDef* ADef) const {
  // A linear scan that compares definitions by address and skips null interpolators.
  for (const auto& entry : FInterpolators)
    if (entry.Value && entry.Value->Def() == ADef) return entry.Value;
  return nullptr;
}

rtl::TComponent* TNorvaleModel::FindComponentByDeepSearch(const std::string& AName) const {
  // An interpolator wins over a control of the same name.
  if (TPropertyKeyAnimation* interpolator = FindInterpolator(AName)) return interpolator;
  return FindControlByDeepSearch(AName);
}

TNorvaleControl* TNorvaleModel::FindControlByDeepSearch(const std::string& AName) const {
  // Interpolators are no engine controls: the typed search answers controls only, the
  // component search above answers both.
  return TNorvaleMesh::FindControlByDeepSearch(AName);
}

TNorvaleControl* TNorvaleModel::FindControlByDefDeepSearch(TCustomDef* ADef) {
  return TNorvaleMesh::FindControlByDefDeepSearch(ADef);
}

void TNorvaleModel::FindControlsByDeepSearch(const std::string& AName, TNorvaleControlHits* AResult) const {
  // An empty name returns before the result list is checked, so a null list throws only for a
  // non-empty name.
  if (AName.empty()) return;
  if (!AResult) throw rtl::Exception("result list not assigned");
  if (TPropertyKeyAnimation* interpolator = FindInterpolator(AName)) AResult->AddOrSetValue(interpolator, false);
  TNorvaleMesh::FindControlsByDeepSearch(AName, AResult);
}

void TNorvaleModel::ResolvingSegment(const std::string& AId, TNorvaleTransform* AObj) {
  // The segment is found by the id plus "_Seg"; for example "Hip" looks for "Hip_Seg". Nothing
  // happens without such a segment or without a target.
  auto* segment = dynamic_cast<TNorvaleSegment*>(FindControlByDeepSearch(rtl::Format("%s_Seg", {AId})));
  if (!segment || !AObj) return;
  // Walks a copy of the owned list backwards while its components move to AObj.
  const std::vector<rtl::TComponent*> owned = segment->ComponentList();
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    rtl::TComponent* component = *it;
    if (auto* control = dynamic_cast<TNorvaleControl*>(component)) {
      // Engine controls move through MoveControlTo. Any other component is re-owned, and if it is
      // a framework object it is re-parented as well.
      segment->MoveControlTo(control, AObj);
    } else {
      segment->RemoveComponent(component);
      AObj->InsertComponent(component);
      if (auto* object = dynamic_cast<fmx::TFmxObject*>(component)) object->SetParent(AObj);
    }
  }
  // The emptied segment leaves its parent's control registry before it is freed.
  if (auto* parent = dynamic_cast<TNorvaleControl*>(segment->Parent())) parent->RemoveControl(segment);
  segment->Free();
}

void TNorvaleModel::DebugOut(bool ACompHierarchy) {
  std::function<void(rtl::TComponent*, const std::string&)> owned = [&](rtl::TComponent* AComponent,
                                                                        const std::string& AIndent) {
    for (rtl::TComponent* child : AComponent->ComponentList()) {
      // Each line shows the indent, the object's address as an integer, its name and its class.
      // Each level adds four spaces.
      rtl::Log.d(rtl::Format("%s[%d]%s (%s)", {AIndent, static_cast<Int64>(reinterpret_cast<std::intptr_t>(child)),
                                              child->Name(), child->ClassName()}));
      owned(child, AIndent + "    ");
    }
  };
  std::function<void(fmx::TFmxObject*, const std::string&)> parented = [&](fmx::TFmxObject* AObject,
                                                                          const std::string& AIndent) {
    for (fmx::TFmxObject* child : AObject->ChildrenList()) {
      const Int64 address = static_cast<Int64>(reinterpret_cast<std::intptr_t>(child));
      // For 3D controls the absolute matrix is appended, with its values separated by spaces.
      if (auto* control = dynamic_cast<fmx::TControl3D*>(child))
        rtl::Log.d(rtl::Format("%s[%d]%s (%s) [%s]", {AIndent, address, child->Name(), child->ClassName(),
                                                     Matrix3DToStr(control->AbsoluteMatrix(), nullptr, ' ')}));
      else
        rtl::Log.d(rtl::Format("%s[%d]%s (%s)", {AIndent, address, child->Name(), child->ClassName()}));
      parented(child, AIndent + "    ");
    }
  };
  if (ACompHierarchy)
    owned(this, "");
  else
    parented(this, "");
}

void TNorvaleModel::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleMesh::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  // The wireframe material and the manager are forgotten, not freed; their own free is the one
  // under way.
  if (AComponent == FWireframeMat) ForgetWireframeMaterial();
  if (AComponent == FAnimationManager) ForgetAnimationManager();
  // When some other component goes, the package name is checked again. If the manager now maps the
  // name to a different package, the name and the cached package are dropped.
  if (!FPackageName.empty() && FAssetsManager && FPackage && AComponent != FAssetsManager) {
    TNorvaleAssetsPackage* named = FAssetsManager->GetPackage(FPackageName);
    if (named && named != FPackage) {
      FPackage = nullptr;
      FPackageName.clear();
    }
  }
  if (AComponent == FAssetsManager) {
    FPackage = nullptr;
    FPackageName.clear();
    // Passing null with the manager still set takes the dropping branch of SetAssetsManager, which
    // clears the model.
    SetAssetsManager(nullptr);
  }
}

void TNorvaleModel::DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) {
  TNorvaleMesh::DoDuplicate(ASource, ADuplicator);
  auto* source = dynamic_cast<TNorvaleModel*>(ASource);
  if (!source) return;
  // The copy uses the source's manager and registers for its free notification.
  FAssetsManager = source->FAssetsManager;
  if (FAssetsManager) FAssetsManager->FreeNotification(this);
  FPackage = source->Package();
  // The package name is taken from the package's display name. It is empty when the source
  // resolves no package.
  FPackageName = FPackage ? FPackage->DisplayName() : std::string();
  // Animations are fixed up last: their key animations drive joints that may be copied
  // after the manager.
  if (source->FAnimationManager && FAnimationManager && FAnimationManager != source->FAnimationManager) {
    // Only animations with a duplicated counterpart are rebuilt.
    for (const auto& entry : source->FAnimationManager->Animations())
      if (auto* copy = dynamic_cast<TNorvaleAnimation*>(DuplicatedObject(ADuplicator, entry.second)))
        copy->RebuildCopy(entry.second, ADuplicator);
  }
}

void TNorvaleModel::ShareDefinition(TCustomDef* AValue) {
  // Sharing the definition already held does nothing, so no second hold is taken.
  if (Def() == AValue) return;
  auto* model = dynamic_cast<TModelDef*>(AValue);
  if (!model) {
    // Definitions that are not model definitions follow the mesh's own rules.
    TNorvaleMesh::ShareDefinition(AValue);
    return;
  }
  // The old definition is released with AKeepStandalone set, and the new one gets a hold of its
  // own.
  if (Def()) ReleaseDefinition(true);
  SetDef(model);
  HoldDefinition(model);
}

// --- Rendering ---------------------------------------------------------------------------------------

void TNorvaleModel::Render() {
  // The model draws nothing of its own; its meshes draw themselves (and its wireframe goes
  // with their debug lines).
  if (!ComponentState().Contains(rtl::csDesigning)) return;
  // Draws only at design time, on a valid context, as a cube around the model's own bounding box.
  fmx::TContext3D* context = Context();
  if (!context || !context->Valid()) return;
  const fmx::TBoundingBox box = GetBoundingBox();
  context->DrawCube(box.CenterPoint(), {box.Width(), box.Height(), box.Depth()}, 1, fmx::TAlphaColor(0xFF6495ED));
}

// --- What the layers below make and play through the model component --------------------------------

namespace {

// The model first, then each child mesh depth first.
void VisitBakeMeshes(TNorvaleMesh* AMesh, const TAnimationBakeTarget::TMeshVisitor& AVisit) {
  if (!AMesh) return;
  // A mesh without data is still visited, with its definition only.
  TAnimationBakeTarget::TMesh mesh;
  mesh.Def = dynamic_cast<TMeshDef*>(AMesh->Def());
  if (fmx::TMeshData* data = AMesh->MeshData()) {
    mesh.Vertices = data->VertexBuffer();
    mesh.Indices = data->IndexBuffer();
  }
  AVisit(mesh);
  // Iterates a copy of the child list, so a visitor that changes the tree does not disturb the
  // loop.
  for (TNorvaleMesh* child : std::vector<TNorvaleMesh*>(AMesh->Meshes())) VisitBakeMeshes(child, AVisit);
}

// An animation bake on a model: its animation manager's animation of the baked definition,
// stepped through that animation's skeleton, skinned by the model's armatures.
class TModelBakeTarget : public TAnimationBakeTarget {
 public:
  explicit TModelBakeTarget(TNorvaleModel* AModel) : FModel(AModel) {}

  rtl::TComponent* Model() const override { return FModel; }
  TMeshDef* RootMeshDef() const override { return dynamic_cast<TMeshDef*>(FModel->Def()); }
  void VisitMeshes(const TMeshVisitor& AVisit) const override { VisitBakeMeshes(FModel, AVisit); }

  rtl::TComponent* FindAnimation(const std::string& AId) override {
    // Every lookup drops the previous skeleton. StartAnimation dereferences FAnimation, so it
    // needs a lookup that found an animation.
    FSkeleton = nullptr;
    FAnimation = FModel->AnimationManager() ? FModel->AnimationManager()->GetAnimation(AId) : nullptr;
    return FAnimation;
  }
  void StartAnimation() override {
    FAnimation->Start();
    // The skeleton is read after Start. Until then ResetInterpolators and ProcessFrame do nothing.
    FSkeleton = FAnimation->Skeleton();
  }
  void StopAnimation() override { FAnimation->Stop(); }
  void ResetInterpolators() override {
    if (FSkeleton)
      for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(FSkeleton->Interpolators()))
        inter->ResetCaching();
  }
  void ProcessFrame(rtl::Single ATime, rtl::Single ADeltaTime) override {
    if (FSkeleton) FSkeleton->ProcessAnimationRemote(ATime, ADeltaTime);
  }
  void Skin(const TAnimationBakeBuffers* ABuffers) override {
    // Skins with every armature the model owns, iterating a copy of the component list.
    for (rtl::TComponent* component : std::vector<rtl::TComponent*>(FModel->ComponentList()))
      if (auto* armature = dynamic_cast<TNorvaleArmature*>(component)) armature->AnimateSkin(ABuffers);
  }

 private:
  TNorvaleModel* FModel;
  TNorvaleAnimation* FAnimation = nullptr;
  TSkeletonKeyAnimation* FSkeleton = nullptr;
};

// A bake's own model of the definition it bakes, freed with the target.
class TNewModelBakeTarget : public TModelBakeTarget {
 public:
  explicit TNewModelBakeTarget(rtl::TOwned<TNorvaleModel> AModel)
      : TModelBakeTarget(AModel.get()), FOwned(std::move(AModel)) {}
  // The model's destructor releases its definition keeping standalone ones, so marking the
  // definition standalone for the duration keeps the baked definition alive. The flag is then
  // restored.
  ~TNewModelBakeTarget() override {
    // The model shows the definition the bake works on, which is not the model's to free.
    auto* def = dynamic_cast<TModelDef*>(FOwned->Def());
    const bool standalone = def && def->IsStandalone();
    if (def) def->SetIsStandalone(true);
    FOwned.reset();
    if (def) def->SetIsStandalone(standalone);
  }

 private:
  rtl::TOwned<TNorvaleModel> FOwned;
};

class TModelBakeTargetClass final : public TAnimationBakeTargetClass {
 public:
  // A component that is not a model gives no target.
  std::unique_ptr<TAnimationBakeTarget> TargetOf(rtl::TComponent* AModel) const override {
    auto* model = dynamic_cast<TNorvaleModel*>(AModel);
    if (!model) return nullptr;
    return std::make_unique<TModelBakeTarget>(model);
  }
  std::unique_ptr<TAnimationBakeTarget> TargetOfNewModel(TModelDef* ADef) const override {
    // A model without an owner, held by the target and freed with it.
    rtl::TOwned<TNorvaleModel> model(rtl::Create<TNorvaleModel>(nullptr));
    model->LoadFromDefinition(ADef);
    return std::make_unique<TNewModelBakeTarget>(std::move(model));
  }
};

// The models the loader hands out: it sits below the scene, so the scene makes them for it.
class TModelComponentClass final : public TNorvaleModelComponentClass {
 public:
  TNorvaleModel* CreateFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                               TAnimationCachingFlags ACaching) const override {
    // Held in an owning pointer while loading and caching, so an exception frees the model.
    // release hands it to the caller.
    rtl::TOwned<TNorvaleModel> model(rtl::Create<TNorvaleModel>(AOwner));
    model->LoadFromDefinition(ADef);
    if (!ACaching.Empty()) ADef->CacheAnimations({}, ACaching, model.get());
    return model.release();
  }
  void LoadFromDef(TNorvaleModel* AModel, TModelDef* ADef, TAnimationCachingFlags ACaching) const override {
    AModel->LoadFromDefinition(ADef);
    if (!ACaching.Empty()) ADef->CacheAnimations({}, ACaching, AModel);
  }
  TModelDef* Definition(TNorvaleModel* AModel) const override { return dynamic_cast<TModelDef*>(AModel->Def()); }
};

const TModelBakeTargetClass GBakeTargetClass{};
const TModelComponentClass GModelComponentClass{};

// Runs during static initialization of this file, so both classes are registered before any code
// calls into this file.
const bool GModelRegistered = [] {
  TAnimationBakeTargetClass::Register(&GBakeTargetClass);
  TNorvaleLoader::RegisterModelClass(&GModelComponentClass);
  return true;
}();

}  // namespace

// --- Start-up --------------------------------------------------------------------------------------

void InitializeModelComponent() { rtl::RegisterClass(TNorvaleModel::StaticClass()); }

// The counterpart of InitializeModelComponent.
void FinalizeModelComponent() { rtl::UnRegisterClass(TNorvaleModel::StaticClass()); }

}  // namespace Norvale
