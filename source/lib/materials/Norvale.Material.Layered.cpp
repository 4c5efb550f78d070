/*
 * Implements a material drawn as a base pass plus one pass per layer. Each layer item pairs a
 * display name with a reference to another material source, and the layer source owns the
 * collection of items. Each material has a process-wide number that names its own GLSL vertex and
 * fragment pair. It registers that pair with the shader manager on initialisation and unregisters
 * it on destruction. Applying the material on a Norvale context sets the model-view-projection
 * matrix and hands the material to the context, which then reads the layers through
 * GetMaterialsCount and GetLayerMaterial. The source's Notification empties layers whose material
 * source is being removed.
 */
#include "Norvale.Material.Layered.h"

#include <atomic>

#include "Norvale.Context.h"
#include "fmx/Shaders.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleLayeredMaterialItem, "Norvale.Material.Layered")
NV_IMPLEMENT_CLASS(TNorvaleLayeredMaterialCollection, "Norvale.Material.Layered")
NV_IMPLEMENT_CLASS(TNorvaleLayeredMaterial, "Norvale.Material.Layered")
NV_IMPLEMENT_CLASS(TNorvaleLayeredMaterialSource, "Norvale.Material.Layered")

namespace {

// Names carry a number of their own per material: an address comes back for a later
// material, which would then find the freed material's program.
std::atomic<std::uint64_t> GLayeredNumber{0};

// Prepended to both stage bodies in DoInitialize. It selects GLSL 4.30, which supports the
// explicit output locations the fragment body declares.
const char* const VersionLine = "#version 430\r\n\r\n\r\n";

// Multiplies the position by the four rows of _MVPMatrix, one dot product per row. The clip-space
// result goes to gl_Position and also to v_WorldProjViewVertPos for the fragment stage.
const char* const BaseVertexBody =
    "uniform vec4 _MVPMatrix[4];\r\n"
    "in vec3 a_Position;\r\n"
    "out vec4 v_WorldProjViewVertPos;\r\n"
    "void main(){\r\n"
    "  vec4 l_Position = vec4(a_Position, 1.0);\r\n"
    "  vec4 l_Clip = vec4(dot(_MVPMatrix[0], l_Position), dot(_MVPMatrix[1], l_Position),\r\n"
    "                     dot(_MVPMatrix[2], l_Position), dot(_MVPMatrix[3], l_Position));\r\n"
    "  gl_Position = l_Clip;\r\n"
    "  v_WorldProjViewVertPos = l_Clip;\r\n"
    "}\r\n";

// Writes five outputs at locations 0 to 4. Only o_Position carries data: the clip-space xyz, with
// the fragment depth in w. The others are set to zero.
const char* const BaseFragmentBody =
    "in vec4 v_WorldProjViewVertPos;\r\n"
    "layout(location = 0) out vec4 o_Albedo;\r\n"
    "layout(location = 1) out float o_Alpha;\r\n"
    "layout(location = 2) out vec4 o_Position;\r\n"
    "layout(location = 3) out vec3 o_Normals;\r\n"
    "layout(location = 4) out vec3 o_Emissive;\r\n"
    "void main(){\r\n"
    "  o_Albedo = vec4(0.0);\r\n"
    "  o_Alpha = 0.0;\r\n"
    "  o_Position = vec4(v_WorldProjViewVertPos.xyz, gl_FragCoord.z);\r\n"
    "  o_Normals = vec3(0.0);\r\n"
    "  o_Emissive = vec3(0.0);\r\n"
    "}\r\n";

// Copies the text byte for byte into shader code; no encoding conversion takes place.
fmx::TContextShaderCode Ascii(const std::string& AText) { return fmx::TContextShaderCode(AText.begin(), AText.end()); }

}  // namespace

// --- Items ---

NV_PUBLISHED(TNorvaleLayeredMaterialItem) {
  using I = TNorvaleLayeredMaterialItem;
  return {
      Prop("DisplayName", &I::DisplayName, &I::SetDisplayName),
      Prop("Material", &I::Material, &I::SetMaterial),
  };
}

// Stores the value first, so a null value empties the layer. A free notification is registered
// only when the item already belongs to a collection whose owner is a component, which is why
// AddLayer calls this after Add.
void TNorvaleLayeredMaterialItem::SetMaterial(fmx::TMaterialSource* AValue) {
  FMaterial = AValue;
  if (!AValue || !Collection()) return;
  if (auto* owner = dynamic_cast<rtl::TComponent*>(Collection()->GetOwner())) AValue->FreeNotification(owner);
}

void TNorvaleLayeredMaterialItem::Assign(rtl::TPersistent* ASource) {
  // Copies FName directly and passes the material through SetMaterial, so this item's own owner is
  // notified when that material source goes away.
  if (auto* item = dynamic_cast<TNorvaleLayeredMaterialItem*>(ASource)) {
    FName = item->FName;
    SetMaterial(item->FMaterial);
    return;
  }
  inherited::Assign(ASource);
}

TNorvaleLayeredMaterialCollection::TNorvaleLayeredMaterialCollection(TNorvaleLayeredMaterialSource* AOwner)
    : TOwnedCollection(AOwner, TNorvaleLayeredMaterialItem::StaticClass()) {}

// --- Material ---

TNorvaleLayeredMaterial::TNorvaleLayeredMaterial(TNorvaleLayeredMaterialSource* ASource)
    : FSource(ASource), FShaderNumber(++GLayeredNumber) {}

TNorvaleLayeredMaterial::~TNorvaleLayeredMaterial() {
  try {
    // The program is removed only while both shaders exist and a context is available. An rtl
    // exception is logged as a warning instead of leaving the destructor.
    if (VertexShader() && PixelShader() && TNorvaleContext::IsContextAvailable())
      TNorvaleContext::RemoveProgram(VertexShader(), PixelShader());
  } catch (const rtl::Exception& e) {
    rtl::Log.Warning(e.Message());
  }
  // The material drops its hold on the pair before both names are unregistered.
  SetShaders(nullptr, nullptr);
  fmx::TShaderManager::UnregisterShader(VertexShaderName());
  fmx::TShaderManager::UnregisterShader(FragmentShaderName());
}

std::string TNorvaleLayeredMaterial::VertexShaderName() const {
  // The number is taken once, in the constructor, by pre-incrementing a counter that starts at 0.
  // The third layered material created therefore names its pair Layered-3.fvs and Layered-3.fps.
  return rtl::Format("Layered-%d.fvs", {static_cast<rtl::Int64>(FShaderNumber)});
}

std::string TNorvaleLayeredMaterial::FragmentShaderName() const {
  return rtl::Format("Layered-%d.fps", {static_cast<rtl::Int64>(FShaderNumber)});
}

void TNorvaleLayeredMaterial::DoInitialize() {
  inherited::DoInitialize();
  const std::string vertex = std::string(VersionLine) + BaseVertexBody;
  const std::string fragment = std::string(VersionLine) + BaseFragmentBody;
  // The vertex stage declares one Matrix variable, MVPMatrix, at index 0 and 4 rows long; DoApply
  // supplies its value. The fragment stage declares no variables.
  fmx::TShaderManager::RegisterShaderFromData(
      VertexShaderName(), fmx::TContextShaderKind::VertexShader, std::string(),
      {fmx::TContextShaderSource::Create(
          fmx::TContextShaderArch::GLSL, Ascii(vertex),
          {fmx::TContextShaderVariable::Create("MVPMatrix", fmx::TContextShaderVariableKind::Matrix, 0, 4)})});
  fmx::TShaderManager::RegisterShaderFromData(
      FragmentShaderName(), fmx::TContextShaderKind::PixelShader, std::string(),
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, Ascii(fragment), {})});
  // Fetched by the names just registered, so each material selects its own pair.
  SetShaders(fmx::TShaderManager::GetSharedShader(VertexShaderName()),
             fmx::TShaderManager::GetSharedShader(FragmentShaderName()));
}

void TNorvaleLayeredMaterial::DoApply(fmx::TContext3D* AContext) {
  inherited::DoApply(AContext);
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  // On any other context only the inherited apply runs: no matrix is set and the material is not
  // handed over.
  if (!context) return;
  // The base pass places the mesh with the framework's matrix, which no draw hands over.
  context->SetShaderVariable("MVPMatrix", context->CurrentModelViewProjectionMatrix(), false);
  context->SetCurrentLayeredMaterial(this);
}

rtl::Integer TNorvaleLayeredMaterial::GetMaterialsCount() const {
  // Zero while the source is missing or its collection has already been released.
  return FSource && FSource->Materials() ? FSource->Materials()->Count() : 0;
}

TNorvaleLayeredMaterialItem* TNorvaleLayeredMaterial::GetMaterialItem(fmx::TContext3D* /*AContext*/,
                                                                       rtl::Integer AIndex) const {
  // Testing the range against GetMaterialsCount also covers a missing source, because the count is
  // then 0. AContext is not used.
  if (AIndex < 0 || AIndex >= GetMaterialsCount()) return nullptr;
  return FSource->Materials()->Items(AIndex);
}

fmx::TMaterial* TNorvaleLayeredMaterial::GetLayerMaterial(fmx::TContext3D* AContext, rtl::Integer AIndex) const {
  TNorvaleLayeredMaterialItem* item = GetMaterialItem(AContext, AIndex);
  // A missing item gives null. Otherwise the layer's material source, which may be null after a
  // removal, goes through TMaterialSource::ValidMaterial.
  return item ? fmx::TMaterialSource::ValidMaterial(item->Material()) : nullptr;
}

// --- Source ---

NV_PUBLISHED(TNorvaleLayeredMaterialSource) {
  using S = TNorvaleLayeredMaterialSource;
  return {
      Prop("Materials", &S::Materials, &S::SetMaterials),
  };
}

// The collection is created with this source as its owner, which makes the source the component
// that SetMaterial registers for free notifications.
TNorvaleLayeredMaterialSource::TNorvaleLayeredMaterialSource(rtl::TComponent* AOwner)
    : TMaterialSource(AOwner), FMaterials(rtl::Create<TNorvaleLayeredMaterialCollection>(this)) {}

// Frees the collection in the destructor body, before base destruction. Any Notification that
// arrives after this sees FMaterials empty and returns early.
TNorvaleLayeredMaterialSource::~TNorvaleLayeredMaterialSource() { FMaterials.reset(); }

fmx::TMaterial* TNorvaleLayeredMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleLayeredMaterial>(this); }

void TNorvaleLayeredMaterialSource::SetMaterials(TNorvaleLayeredMaterialCollection* AValue) {
  // Copies AValue's items into this source's own collection. AValue itself is not taken over and
  // stays with the caller.
  FMaterials->Assign(AValue);
}

TNorvaleLayeredMaterialItem* TNorvaleLayeredMaterialSource::AddLayer(const std::string& AName,
                                                                      fmx::TMaterialSource* AMaterial) {
  TNorvaleLayeredMaterialItem* item = FMaterials->Add();
  item->SetDisplayName(AName);
  // Set after Add, so the item already has its collection when the free notification is
  // registered.
  item->SetMaterial(AMaterial);
  return item;
}

void TNorvaleLayeredMaterialSource::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove || !FMaterials) return;
  // Every layer that holds the removed component is emptied rather than deleted, so the positions
  // of the other layers do not change.
  for (int i = 0; i < FMaterials->Count(); ++i)
    if (static_cast<rtl::TComponent*>(FMaterials->Items(i)->Material()) == AComponent)
      FMaterials->Items(i)->SetMaterial(nullptr);
}

}  // namespace Norvale
