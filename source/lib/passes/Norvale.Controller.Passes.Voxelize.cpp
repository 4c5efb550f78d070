/*
 * Voxelizes the scene into a volume texture holding VoxelLevels cubic grids stacked along its
 * depth, one grid per iteration of the pass. The pass builds the volume when the renderer asks for
 * its composite texture. For each iteration it sets the material's scene scale and depth offset,
 * clears the volume on the first iteration, and sets the states the grid draws need. The
 * material's shaders project each triangle along its dominant axis and image-store lit colours
 * into the level's cells. The material keeps copies of the uniforms, parameter block and image
 * binding it last sent, so unchanged values are not uploaded again on each draw. When rendering
 * ends, the pass issues a memory barrier so later passes can sample the volume.
 */
#include "Norvale.Controller.Passes.Voxelize.h"
#include "Norvale.Controller.Passes.LightsGLSL.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Norvale.Renderer.h"
#include "fmx/Shaders.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TVoxelizeMaterialSource, "Norvale.Controller.Passes.Voxelize")
NV_IMPLEMENT_CLASS(TVoxelizeMaterial, "Norvale.Controller.Passes.Voxelize")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassVoxelize, "Norvale.Controller.Passes.Voxelize")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassEmbeddedVoxelize, "Norvale.Controller.Passes.Voxelize")
NV_PUBLISHED(TNorvaleRenderPassVoxelize) {
  using C = TNorvaleRenderPassVoxelize;
  return {
      Prop("VoxelSize", &C::VoxelSize, &C::SetVoxelSize),
      Prop("FocalLength", &C::FocalLength, &C::SetFocalLength),
  };
}

namespace {

// The world position is moved relative to the voxel centre and divided by the scene scale. With
// scale 2, a point 1 unit from the centre lands at 0.5, inside the [-1,1] range one level covers.
// The geometry stage replaces gl_Position.
const char* const VoxelizeVertexShader =
    "#version 430\r\n"
    "\r\n"
    "in vec3 a_Position;\r\n"
    "in vec3 a_Normal;\r\n"
    "in mat4 a_ModelMatrix;\r\n"
    "uniform mat4 _ModelViewProjectionMatrix;\r\n"
    "uniform float _SceneScale;\r\n"
    "uniform vec3 _VoxelCenter;\r\n"
    "out vec3 v_WorldPositionGeom;\r\n"
    "out vec3 v_NormalGeom;\r\n"
    "void main() {\r\n"
    "  vec4 position = vec4(a_Position, 1.0);\r\n"
    "  v_WorldPositionGeom = ((a_ModelMatrix * position).xyz - _VoxelCenter) / _SceneScale;\r\n"
    "  v_NormalGeom = mat3(transpose(inverse(a_ModelMatrix))) * a_Normal;\r\n"
    "  gl_Position = _ModelViewProjectionMatrix * position;\r\n"
    "}\r\n";

// The largest component of the absolute face normal picks the axis each triangle is projected
// along; that axis is swizzled into depth so the triangle shows its largest area. With w = 1, the
// rasterizer drops fragments outside [-1,1].
const char* const VoxelizeGeometryShader =
    "#version 430\r\n"
    "\r\n"
    "layout(triangles) in;\r\n"
    "layout(triangle_strip, max_vertices = 3) out;\r\n"
    "in vec3 v_WorldPositionGeom[];\r\n"
    "in vec3 v_NormalGeom[];\r\n"
    "out vec3 v_WorldPositionFrag;\r\n"
    "out vec3 v_NormalFrag;\r\n"
    "void main() {\r\n"
    "  vec3 p1 = v_WorldPositionGeom[1] - v_WorldPositionGeom[0];\r\n"
    "  vec3 p2 = v_WorldPositionGeom[2] - v_WorldPositionGeom[0];\r\n"
    "  vec3 p = abs(cross(p1, p2));\r\n"
    "  for (uint i = 0; i < 3; ++i) {\r\n"
    "    v_WorldPositionFrag = v_WorldPositionGeom[i];\r\n"
    "    v_NormalFrag = v_NormalGeom[i];\r\n"
    "    if (p.x >= p.y && p.x >= p.z) {\r\n"
    "      gl_Position = vec4(v_WorldPositionFrag.zyx, 1);\r\n"
    "    } else if (p.y >= p.z) {\r\n"
    "      gl_Position = vec4(v_WorldPositionFrag.xzy, 1);\r\n"
    "    } else {\r\n"
    "      gl_Position = vec4(v_WorldPositionFrag.xyz, 1);\r\n"
    "    }\r\n"
    "    EmitVertex();\r\n"
    "  }\r\n"
    "  EndPrimitive();\r\n"
    "}\r\n";

// Sums diffuse light from at most MAX_LIGHTS lights and adds emissivity times the diffuse colour.
// size.z is set to size.x because the image depth holds all levels. Cell example: size 128 and
// grid x 0 give 0.5*1*128 = 64; x 1 gives 128, clamped to 127.
const char* const VoxelizeFragmentShader =
    "#version 430\r\n"
    "\r\n"
    "#define MAX_LIGHTS 8\r\n"
    "#define DIST_FACTOR 1.1\r\n"
    "#define CONSTANT 1.0\r\n"
    "#define LINEAR 0.0\r\n"
    "#define QUADRATIC 1.0\r\n"
    NV_GLSL_LIGHT_STRUCT
    "struct TVoxelMaterial {\r\n"
    "  vec4 _DiffuseColor;\r\n"
    "  vec4 _SpecularColor;\r\n"
    "  float _DiffuseReflectivity;\r\n"
    "  float _SpecularReflectivity;\r\n"
    "  float _Emissivity;\r\n"
    "  float _Transparency;\r\n"
    "};\r\n"
    "layout(std140, binding = 0) uniform VoxelizeShaderData {\r\n"
    "  TVoxelMaterial _Material;\r\n"
    "  vec3 _TextureOffset;\r\n"
    "  int _NumberOfLights;\r\n"
    "  Light _Lights[MAX_LIGHTS];\r\n"
    "};\r\n"
    "uniform float _SceneScale;\r\n"
    "uniform vec3 _VoxelCenter;\r\n"
    "layout(rgba8) uniform writeonly restrict image3D _Texture3D;\r\n"
    "in vec3 v_WorldPositionFrag;\r\n"
    "in vec3 v_NormalFrag;\r\n"
    NV_GLSL_LIGHT_DIRECTIONS
    "float computeSpotFalloff(int i, vec3 halfVec) {\r\n"
    "  float spot = dot(-halfVec, normalize(_Lights[i]._Direction.xyz));\r\n"
    "  if (spot < _Lights[i]._SpotCosCutoff) return 0.0;\r\n"
    "  return pow(spot, _Lights[i]._SpotExponent);\r\n"
    "}\r\n"
    "float getAttenuation(int i, float dist, vec3 halfVec) {\r\n"
    "  float att = 1.0 / (_Lights[i]._ConstantAttenuation + _Lights[i]._LinearAttenuation * dist +\r\n"
    "                     _Lights[i]._QuadraticAttenuation * dist * dist);\r\n"
    "  if (_Lights[i]._LightType == 2) att *= computeSpotFalloff(i, halfVec);\r\n"
    "  return att;\r\n"
    "}\r\n"
    "vec3 calculateLight(int i, vec3 pos) {\r\n"
    "  vec3 dir; float dist; vec3 halfVec;\r\n"
    "  GetLightDir(i, pos, dir, dist, halfVec);\r\n"
    "  float att = getAttenuation(i, dist, halfVec);\r\n"
    "  return max(dot(normalize(v_NormalFrag), dir), 0.0) * att * _Lights[i]._Diffuse.rgb;\r\n"
    "}\r\n"
    "void main() {\r\n"
    "  // Lights take world positions: the grid position back in world units.\r\n"
    "  vec3 world = v_WorldPositionFrag * _SceneScale + _VoxelCenter;\r\n"
    "  vec3 sum = vec3(0.0);\r\n"
    "  int count = min(_NumberOfLights, MAX_LIGHTS);\r\n"
    "  for (int i = 0; i < count; ++i) sum += calculateLight(i, world);\r\n"
    "  vec3 color = (_Material._DiffuseReflectivity * _Material._DiffuseColor.rgb +\r\n"
    "                _Material._SpecularReflectivity * _Material._SpecularColor.rgb) * sum +\r\n"
    "               clamp(_Material._Emissivity, 0.0, 1.0) * _Material._DiffuseColor.rgb;\r\n"
    "  ivec3 size = imageSize(_Texture3D);\r\n"
    "  size.z = size.x;\r\n"
    "  // A position on the far edge stays in its own level.\r\n"
    "  ivec3 cell = clamp(ivec3(0.5 * (v_WorldPositionFrag + vec3(1.0)) * vec3(size)), ivec3(0), size - ivec3(1));\r\n"
    "  imageStore(_Texture3D, cell + ivec3(_TextureOffset), vec4(color, 1.0));\r\n"
    "}\r\n";

// Maps a detail setting to a grid edge; 2 and any value outside 1..7 give 64.
Integer DetailSize(Integer ADetail) {
  switch (ADetail) {
    case 1: return 32;
    case 3: return 128;
    case 4: return 192;
    case 5: return 256;
    case 6: return 384;
    case 7: return 512;
    default: return 64;
  }
}

// Half-extent in world units around the voxel centre, by level: level 0 covers 2 units on each
// side.
constexpr Single LevelScales[VoxelLevels] = {2, 4, 8, 16, 32, 48, 64, 128};

// The material whose volume image unit 0 holds: another voxelization material drawing in
// between binds its own there.
const TVoxelizeMaterial* ImageUnitHolder = nullptr;

// Names the apply hands over for every draw, made once rather than per draw (the longer ones
// would be allocated each time).
const std::string& BlockName() {
  static const std::string name = "VoxelizeShaderData";
  return name;
}
const std::string& MatrixName() {
  static const std::string name = "ModelViewProjectionMatrix";
  return name;
}
const std::string& CenterName() {
  static const std::string name = "VoxelCenter";
  return name;
}
const std::string& ScaleName() {
  static const std::string name = "SceneScale";
  return name;
}
const std::string& TextureName() {
  static const std::string name = "Texture3D";
  return name;
}

}  // namespace

// --- Source ----------------------------------------------------------------------------------

fmx::TMaterial* TVoxelizeMaterialSource::CreateMaterial() {
  // The new material keeps this source; DoApply reaches the owner pass through it.
  SetHasMaterial(true);
  return rtl::Create<TVoxelizeMaterial>(this);
}

// --- Material --------------------------------------------------------------------------------

const char* TVoxelizeMaterial::VertexShaderText() { return VoxelizeVertexShader; }
const char* TVoxelizeMaterial::GeometryShaderText() { return VoxelizeGeometryShader; }
const char* TVoxelizeMaterial::FragmentShaderText() { return VoxelizeFragmentShader; }

TVoxelizeMaterial::TVoxelizeMaterial(TNorvaleRenderPassMaterialSource* ASource) : TNorvaleRenderPassMaterial(ASource) {
  // Zeroing the whole block, padding and unused light slots included, gives the byte comparisons
  // in PushParams fixed bytes to compare.
  std::memset(static_cast<void*>(&FVoxelizeParams), 0, sizeof(FVoxelizeParams));
  FVoxelizeParams.Material.DiffuseColor = {1, 1, 1, 1};
  FVoxelizeParams.Material.SpecularColor = {0.5f, 0.5f, 0.5f, 1};
  FVoxelizeParams.Material.DiffuseReflectivity = 0.75f;
  FVoxelizeParams.Material.SpecularReflectivity = 0.5f;
  FVoxelizeParams.Material.Emissivity = 0.1f;
  FVoxelizeParams.Material.Transparency = 0;
}

TVoxelizeMaterial::~TVoxelizeMaterial() {
  // Clearing the shared holder here means it never names a destroyed material.
  if (ImageUnitHolder == this) ImageUnitHolder = nullptr;
  // The shaders go with the material; freeing a stage drops the programs linked with it.
  SetShaders(nullptr, nullptr);
  // FNumber is set only by DoInitialize, so shaders are unregistered only by a material that
  // registered them, under the same names.
  if (!FNumber.empty()) {
    fmx::TShaderManager::UnregisterShader("Voxelize-" + FNumber + ".fvs");
    fmx::TShaderManager::UnregisterShader("Voxelize-" + FNumber + ".fgs");
    fmx::TShaderManager::UnregisterShader("Voxelize-" + FNumber + ".fps");
  }
  FGeometryShader.reset();
  FVertexShader.reset();
  FPixelShader.reset();
}

void TVoxelizeMaterial::SetFocalLength(Single AValue) { FFocalLength = std::clamp(AValue, 1.0f, 50.0f); }

void TVoxelizeMaterial::DoInitialize() {
  // The instance number goes into every shader name, and the destructor builds the same names to
  // unregister them.
  FNumber = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  FVertexShader = RegisterShader("Voxelize-" + FNumber + ".fvs", fmx::TContextShaderKind::VertexShader,
                                 VoxelizeVertexShader,
                                 {fmx::TContextShaderVariable::Create("ModelViewProjectionMatrix", K::Matrix, 0, 4),
                                  fmx::TContextShaderVariable::Create("SceneScale", K::Float, 1, 1),
                                  fmx::TContextShaderVariable::Create("VoxelCenter", K::Float3, 2, 1)});
  // Registered with the vertex kind; its kind ordinal is then overwritten to mark it as a geometry
  // stage.
  FGeometryShader =
      RegisterShader("Voxelize-" + FNumber + ".fgs", fmx::TContextShaderKind::VertexShader, VoxelizeGeometryShader, {});
  FGeometryShader->SetKindOrdinal(static_cast<rtl::Byte>(TContextShaderKindEx::GeometryShader));
  // Kind 9 is no texture unit of its own: the uniform keeps unit 0, the image unit the
  // context binds a writable volume at.
  FPixelShader = RegisterShader(
      "Voxelize-" + FNumber + ".fps", fmx::TContextShaderKind::PixelShader, VoxelizeFragmentShader,
      {fmx::TContextShaderVariable::Create("Texture3D", static_cast<K>(9), 1, 0)});
  // SetShaders receives only the vertex and pixel stages; DoApply binds all three stages itself
  // through the engine context.
  SetShaders(FVertexShader, FPixelShader);
}

void TVoxelizeMaterial::DoApply(fmx::TContext3D* AContext) {
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  // Returns before touching any state or uniform.
  if (!context || !FVertexShader || !FPixelShader) return;
  context->SetShaders(FVertexShader.get(), FGeometryShader.get(), nullptr, nullptr, FPixelShader.get());
  // Read right after SetShaders binds the stages.
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  // Another program holds none of the pushed values; PushParams registers the block with a
  // program that has none.
  if (program && FParamsProgram != program) {
    FParamsProgram = program;
    FParamsPushed = false;
  }
  {
    // Each state the draws need with the one of its kind the context holds now (a kind it
    // has never set counts as GL's initial value: only the colour write mask differs).
    using S = fmx::TContextState;
    struct TKind {
      S Wanted;
      std::array<S, 2> Others;  // the wanted one again where the kind has one other
      S Initial;
    };
    static constexpr TKind kinds[] = {{S::csZTestOff, {S::csZTestOn, S::csZTestOff}, S::csZTestOff},
                                      {S::csAlphaBlendOff, {S::csAlphaBlendOn, S::csAlphaBlendOff}, S::csAlphaBlendOff},
                                      {S::csColorWriteOff, {S::csColorWriteOn, S::csColorWriteOff}, S::csColorWriteOn},
                                      {S::csAllFace, {S::csFrontFace, S::csBackFace}, S::csAllFace}};
    TFMXContextStates changes;
    // Trace for colour writes never set in the context: neither Others entry is current, so before
    // stays csColorWriteOn; csColorWriteOff is included and csColorWriteOn is queued for DoReset.
    // For faces with neither front nor back current, before stays csAllFace, which equals the
    // wanted state, so nothing is queued.
    for (const TKind& kind : kinds) {
      if (context->CurrentState(kind.Wanted)) continue;
      S before = kind.Initial;
      for (S other : kind.Others)
        if (context->CurrentState(other)) before = other;
      changes.Include(kind.Wanted);
      if (before != kind.Wanted) FStatesToRestore.push_back(before);
    }
    if (!changes.Empty()) context->SetContextStates(changes);
  }
  // A program made again (or another one) holds none of our values.
  const NativeUInt handle = program ? program->Prog() : 0;
  if (FUniformProgram != program || FUniformProgramHandle != handle) {
    FUniformProgram = program;
    FUniformProgramHandle = handle;
    // Forgetting every held slot forces each uniform below to be sent again.
    std::fill(std::begin(FUniformHeld), std::end(FUniformHeld), false);
  }
  const fmx::TMatrix3D mvp = context->CurrentModelViewProjectionMatrix();
  if (UniformChanged(0, &mvp, sizeof(mvp))) context->SetShaderVariable(MatrixName(), mvp, true);
  const TNorvaleFrustum frustum = context->GetFrustum();
  const fmx::TPoint3D position = frustum.FPos;
  // Example: a camera at (0,0,10) looking along (0,0,-1) with focal length 5 puts the centre at
  // (0,0,5). With focal length 20, the reach is capped at the camera's distance from the origin,
  // 10, giving (0,0,0).
  const Single reach = std::min(FFocalLength, position.Length());
  FVoxelCenter = position + frustum.FDir * reach;
  const fmx::TVector3D center{FVoxelCenter.X, FVoxelCenter.Y, FVoxelCenter.Z, 1};
  // Only X carries the scale; the zero components still take part in the byte comparison.
  const fmx::TVector3D scale{FSceneScale, 0, 0, 0};
  if (UniformChanged(1, &center, sizeof(center)))
    context->fmx::TContext3D::SetShaderVariable(CenterName(), std::span<const fmx::TVector3D>(&center, 1));
  if (UniformChanged(2, &scale, sizeof(scale)))
    context->fmx::TContext3D::SetShaderVariable(ScaleName(), std::span<const fmx::TVector3D>(&scale, 1));
  // Disabled lights are skipped without taking a slot. The shader reads only the first
  // NumberOfLights entries, and never more than 8.
  Integer count = 0;
  for (const TNorvaleShaderLight& light : context->ShaderLights()) {
    if (count >= VoxelizeMaxLights) break;
    if (!light.IsEnabled()) continue;
    FVoxelizeParams.Lights[count++] = light;
  }
  FVoxelizeParams.NumberOfLights = count;
  if (Source() && Source()->OwnerPass()) {
    auto* pass = OwnerVoxelize(Source()->OwnerPass());
    // Binds only when the owner is a voxelize pass with a volume and an output texture.
    if (fmx::TTexture* output = pass && pass->Voxels() ? pass->GetOutputTexture() : nullptr) {
      // The volume is the output texture itself; its engine type is looked up once per
      // texture rather than per draw.
      if (output != FVolumeSeen) {
        FVolumeSeen = output;
        FVolume = pass->Voxels()->NorvaleTexture();
      }
      TNorvaleTexture* texture = FVolume;
      // EndRenderPassRendering sets this back to true once the volume exists.
      texture->SetImageAccessable(false);
      // Rebinds on a new volume or program, or when another voxelization material has taken unit 0
      // since this one bound it.
      if (FBoundImage != texture || FBoundImageProgram != program || ImageUnitHolder != this) {
        context->fmx::TContext3D::SetShaderVariable(TextureName(), static_cast<fmx::TTexture*>(texture));
        FBoundImage = texture;
        FBoundImageProgram = program;
        ImageUnitHolder = this;
        ++FImageBinds;
      }
    }
  }
  // Runs last, so the block includes the lights gathered above.
  PushParams(program);
}

void TVoxelizeMaterial::DoReset(fmx::TContext3D* AContext) {
  TNorvaleRenderPassMaterial::DoReset(AContext);
  if (FStatesToRestore.empty()) return;
  std::vector<fmx::TContextState> restore;
  // Swapping empties the list first, so a second reset restores nothing again.
  restore.swap(FStatesToRestore);
  TFMXContextStates states;
  for (fmx::TContextState state : restore) states.Include(state);
  // Engine contexts take all states in one call; other contexts take them one at a time.
  if (auto* context = dynamic_cast<TNorvaleContext*>(AContext))
    context->SetContextStates(states);
  else if (AContext)
    for (fmx::TContextState state : restore) AContext->SetContextState(state);
}

// FOwner is null when the owner is not a voxelize pass; DoApply then binds no volume.
TNorvaleRenderPassVoxelize* TVoxelizeMaterial::OwnerVoxelize(TNorvaleRenderPassController* AOwner) {
  // The owner pass stays the same for the material's life: its class is checked once.
  if (AOwner != FOwnerSeen) {
    FOwnerSeen = AOwner;
    FOwner = dynamic_cast<TNorvaleRenderPassVoxelize*>(AOwner);
  }
  return FOwner;
}

void TVoxelizeMaterial::PushParams(TShaderProgram* AProgram) {
  if (!AProgram) return;
  PUniformBufferStruct entry = AProgram->GetUniformBufferByName(BlockName());
  if (!entry) {
    // A program made again at the address of the one the block went to holds none: the
    // program key cannot tell them apart, the program's own registry can.
    entry = AProgram->RegisterUniformBuffer(BlockName(), &FVoxelizeParams, sizeof(FVoxelizeParams));
    FParamsPushed = false;
  }
  // Uploads when nothing has been pushed for this program yet, or when any byte of the block
  // differs from the last pushed copy.
  if (!FParamsPushed || std::memcmp(&FPushedParams, &FVoxelizeParams, sizeof(FVoxelizeParams)) != 0) {
    AProgram->PushUniformBuffers();
    std::memcpy(static_cast<void*>(&FPushedParams), &FVoxelizeParams, sizeof(FVoxelizeParams));
    FParamsPushed = true;
    ++FParamsUploads;
  } else if (entry && entry->Buffer && entry->Binding >= 0) {
    // Unchanged: the buffer only goes back on its binding point, which another program's
    // block may have taken meanwhile.
    entry->Buffer->LinkWithBindingPoint(static_cast<rtl::Cardinal>(entry->Binding), false);
  }
}

// Slots are 0 for the matrix, 1 for the centre and 2 for the scale. A slot reports a change until
// it is stored once for the current program, and after that only when its bytes differ.
bool TVoxelizeMaterial::UniformChanged(int ASlot, const void* AValue, std::size_t ASize) {
  auto& held = FUniformBytes[ASlot];
  if (!FUniformProgram) return true;  // no program to hold it: the setter decides
  if (FUniformHeld[ASlot] && std::memcmp(held.data(), AValue, ASize) == 0) return false;
  std::memcpy(held.data(), AValue, ASize);
  FUniformHeld[ASlot] = true;
  ++FUniformUploads;
  return true;
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassVoxelize::TNorvaleRenderPassVoxelize(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleRenderPassController(AOwner, std::move(AId)) {}

TNorvaleRenderPassVoxelize::~TNorvaleRenderPassVoxelize() {
  FreeShader();
  FreeVoxels();
}

void TNorvaleRenderPassVoxelize::FreeVoxels() {
  // The pointer is cleared, so a second call does nothing.
  if (FVoxels) FVoxels->Free();
  FVoxels = nullptr;
}

void TNorvaleRenderPassVoxelize::InitDefaults() {
  FVoxelSize = 128;
  TNorvaleRenderPassController::InitDefaults();
  // One iteration per level; DoOnRenderPass maps the iteration count to a level.
  SetIterationsField(VoxelLevels);
  SetTypeField(TRenderPassType::Pre);
  SetMethod(TRenderPassMethod::RenderListToFBO);
  SetRenderProc(TRenderPassRenderingProc::ListRendering);
  SetDirty();
  FreeShader();
  SetShader(CreateShaderSource());
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassVoxelize::CreateShaderSource() {
  return rtl::Create<TVoxelizeMaterialSource>(this);
}

TVoxelizeMaterial* TNorvaleRenderPassVoxelize::Material() const {
  return Shader() ? dynamic_cast<TVoxelizeMaterial*>(Shader()->Material()) : nullptr;
}

void TNorvaleRenderPassVoxelize::SetVoxelSize(Integer AValue) {
  // Toward zero to a multiple of 32; a grid below one 32-cell level would be empty or
  // negative, so 32 is the least.
  Integer value = AValue - AValue % 32;
  value = std::clamp<Integer>(value, 32, 512);
  FVoxelSize = value;
  SetDirty();
  // The renderer is rebuilt at once, so its viewport follows the new size.
  CreateRenderer();
}

Single TNorvaleRenderPassVoxelize::FocalLength() const {
  TVoxelizeMaterial* material = Material();
  return material ? material->FocalLength() : 0;
}

void TNorvaleRenderPassVoxelize::SetFocalLength(Single AValue) {
  if (TVoxelizeMaterial* material = Material()) material->SetFocalLength(AValue);
}

fmx::TPoint3D TNorvaleRenderPassVoxelize::VoxelCenter() const {
  TVoxelizeMaterial* material = Material();
  return material ? material->VoxelCenter() : fmx::TPoint3D{};
}

fmx::TTexture* TNorvaleRenderPassVoxelize::GetTexture3D() const {
  if (!FVoxels) return nullptr;
  // Texture() can make the GPU volume; the scale saved by DoOnCreateCompositeTexture is applied
  // only on the call that makes it.
  const bool made = FVoxels->CurrentTexture() != nullptr;
  fmx::TTexture* texture = FVoxels->Texture();
  if (!made && texture) texture->SetTextureScale(FVoxelTexScale);
  return texture;
}

// Steps the detail down until eight times the edge fits AMax3DSize, and writes the chosen detail
// back. With 2048: detail 7 (4096) and 6 (3072) fail, and 5 gives 256. A detail of 0 or below
// skips the loop and returns 64. If detail 1 fails too, the detail becomes 0 and 32 is returned.
Integer TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(Integer AMax3DSize, Integer& ADetail) {
  Integer result = DetailSize(ADetail);
  while (ADetail > 0) {
    result = DetailSize(ADetail);
    if (8 * result <= AMax3DSize) break;
    --ADetail;
  }
  return result;
}

Integer TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(fmx::TContext3D* AContext, Integer& ADetail) {
  // Without a context, the detail is used as given with no size limit.
  if (!AContext) return DetailSize(ADetail);
  return GetVoxelSizeFromDetail(TNorvaleContext::MaxTexture3DSize(), ADetail);
}

void TNorvaleRenderPassVoxelize::CreateRenderer() {
  // The viewport is one level's cross-section, FVoxelSize square.
  SetViewportSizeAndScaleWithoutResize(nullptr, {FVoxelSize, FVoxelSize}, ViewportScale());
  SetOverwriteViewportSize(true);
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  TNorvaleRenderPassController::CreateRenderer();
  if (Renderer()) Renderer()->SetRenderTargets({TRenderTarget::Color_0});
}

void TNorvaleRenderPassVoxelize::DoOnCreateCompositeTexture(rtl::TObject*, const fmx::TPoint&, Single AScale,
                                                            TNorvaleTextureBitmap*&) {
  FreeVoxels();
  TNorvaleTextureBitmap* voxels = TNorvaleTextureBitmap::Create();
  voxels->BeginSetup();
  try {
    voxels->SetKind(TNorvaleTextureKind::ImageTexture3D);
    voxels->SetStyle({});
    voxels->SetDataType(TNorvaleTextureDataType::dtUnsignedByte);
    voxels->SetComponents(TPixelFormatEx::RGBA8);
    voxels->SetFormat(TPixelFormatEx::RGBA);
    voxels->SetMinFilter(fmx::TTextureFilter::Linear);
    voxels->SetMagFilter(fmx::TTextureFilter::Linear);
    voxels->SetWrapS(TNorvaleTextureWrap::ClampToBorder);
    voxels->SetWrapT(TNorvaleTextureWrap::ClampToBorder);
    voxels->SetWrapR(TNorvaleTextureWrap::ClampToBorder);
    // Level n starts at depth n times FVoxelSize; with size 128, level 3 starts at 384.
    voxels->Set3DSize(FVoxelSize, FVoxelSize, VoxelLevels * FVoxelSize);
  } catch (...) {
    voxels->EndSetup();
    voxels->Free();
    throw;
  }
  voxels->EndSetup();
  FVoxels = voxels;
  // The GPU volume is made on first use; its scale follows the renderer's.
  FVoxelTexScale = AScale;
}

void TNorvaleRenderPassVoxelize::SetupRenderPassInstance(TRenderPass* APass) {
  if (APass) APass->SetOnApplyMaterial([](fmx::TMaterial*, fmx::TMaterial*) {});
}

bool TNorvaleRenderPassVoxelize::IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const {
  return AKind == fmx::TPrimitivesKind::Triangles;
}

fmx::TTexture* TNorvaleRenderPassVoxelize::GetOutputTexture() {
  if (!Viewport()) return nullptr;
  if (fmx::TTexture* texture = GetTexture3D()) return texture;
  rtl::Log.Warning(std::string(ClassName()) + " - Output-Texture not assigned, maybe because Viewport not linked");
  return nullptr;
}

fmx::TMatrix3D TNorvaleRenderPassVoxelize::GetProjectionMatrix(fmx::TContext3D*) {
  FVoxelProjMatrix = fmx::TMatrix3D::CreateOrthoRH(static_cast<Single>(FVoxelSize), static_cast<Single>(FVoxelSize),
                                                   0.1f, 1000.0f);
  return FVoxelProjMatrix;
}

fmx::TMatrix3D TNorvaleRenderPassVoxelize::GetTextureMatrix(fmx::TContext3D*, bool AUseBias) {
  if (!AUseBias) return FVoxelTexMatrix;
  // Maps each coordinate from [-1,1] to [0,1]: -1 to 0, 0 to 0.5, 1 to 1.
  const fmx::TMatrix3D bias = fmx::TMatrix3D::Create(0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1);
  return FVoxelTexMatrix * bias;
}

void TNorvaleRenderPassVoxelize::SetupMatrices(fmx::TContext3D*) {
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  const fmx::TMatrix3D projection = GetProjectionMatrix(context);
  const fmx::TMatrix3D view = GetViewMatrix(context);
  context->SetCameraMatrix(view);
  if (Viewport())
    if (fmx::TCamera* camera = Viewport()->GetCurrentCamera()) context->SetCameraAngleOfView(camera->AngleOfView());
  FVoxelTexMatrix = view * projection;
}

void TNorvaleRenderPassVoxelize::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // Counts past the last level write into the last level; negative counts write into level 0.
  const Integer level = std::clamp<Integer>(ACount, 0, VoxelLevels - 1);
  if (TVoxelizeMaterial* material = Material()) {
    if (ACount == 0) material->ForgetImageBinding();
    material->SetSceneScale(LevelScales[level]);
    material->SetTextureOffset({0, 0, static_cast<Single>(level * FVoxelSize)});
  }
  SetupMatrices(context);
  // The states every draw of the grid needs, once for the iteration: the material then
  // changes (and restores) none per draw.
  if (ACount == 0 && FVoxels) FVoxels->NorvaleTexture()->Clear();
  // These match the wanted states in TVoxelizeMaterial::DoApply, so its per-draw check finds them
  // set and queues nothing to restore.
  context->SetContextStates({fmx::TContextState::csZTestOff, fmx::TContextState::csAlphaBlendOff,
                             fmx::TContextState::csColorWriteOff, fmx::TContextState::csAllFace});
}

void TNorvaleRenderPassVoxelize::EndRenderPassRendering(fmx::TContext3D* AContext) {
  TNorvaleRenderPassController::EndRenderPassRendering(AContext);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // Colour writes were off during the grid draws.
  context->SetContextStates({fmx::TContextState::csColorWriteOn});
  // The global-illumination pass samples the grid next: texture fetches need their own
  // barrier after image stores. One barrier with both bits.
  context->SetMemoryBarrierBits(
      {TMemoryBarrierFlag::ShaderImageAccessBarrierBit, TMemoryBarrierFlag::TextureFetchBarrierBit});
  if (FVoxels && FVoxels->CurrentTexture()) FVoxels->NorvaleTexture()->SetImageAccessable(true);
  // In design mode, SkipRendering is called on every frame whose count is not a multiple of 30.
  if (Designing() && FrameCount() % 30 != 0) SkipRendering();
}

}  // namespace Norvale
