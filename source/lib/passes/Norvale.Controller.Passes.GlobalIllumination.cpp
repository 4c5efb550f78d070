/*
 * Computes a global-illumination image as a post pass, reading G-buffer position and normal
 * textures and, when a voxelize pass is linked, its 3D voxel texture. The fragment shader traces a
 * reflection cone along the normal and one shadow cone per light through eight voxel detail
 * levels, and adds screen-space light scattering. Reflection plus scattering goes to rgb and the
 * clamped shadow sum to alpha. The material keeps a std140 uniform block that DoApply refills each
 * time from the context's lights, the matrices and the voxel data, then pushes it to the program.
 * The pass's properties forward to that material, so they only take effect once InitDefaults has
 * installed the source and a material exists.
 */
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.LightsGLSL.h"

#include <cstring>

#include "Norvale.Controller.Passes.Voxelize.h"
#include "Norvale.Renderer.h"
#include "fmx/Shaders.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TGlobalIllumMaterialSource, "Norvale.Controller.Passes.GlobalIllumination")
NV_IMPLEMENT_CLASS(TGlobalIllumMaterial, "Norvale.Controller.Passes.GlobalIllumination")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassGlobalIllum, "Norvale.Controller.Passes.GlobalIllumination")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassEmbeddedGlobalIllum, "Norvale.Controller.Passes.GlobalIllumination")
NV_PUBLISHED(TNorvaleRenderPassGlobalIllum) {
  using C = TNorvaleRenderPassGlobalIllum;
  // Position, Normals and the two strengths forward to the material: without one, reads give null
  // or 0 and writes are dropped.
  return {
      Prop("Position", &C::Position, &C::SetPosition),
      Prop("Normals", &C::Normals, &C::SetNormals),
      Prop("VoxelGeometry", &C::VoxelGeometry, &C::SetVoxelGeometry),
      Prop("ShadowStrength", &C::ShadowStrength, &C::SetShadowStrength),
      Prop("ReflectionStrength", &C::ReflectionStrength, &C::SetReflectionStrength),
  };
}

namespace {

// Writes the quad's texture coordinate to TEX0.xy, with w set to 1.
const char* const GlobalIllumVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "in vec2 a_TexCoord0;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "out vec4 TEX0;\r\n"
    "void main() {\r\n"
    "  gl_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "  TEX0 = vec4(a_TexCoord0, 0.0, 1.0);\r\n"
    "}\r\n";

// The block keeps the engine's row-major matrices, so a row vector times a matrix applies
// it as the engine does (view first, then projection).
const char* const GlobalIllumFragmentShader =
    "#version 430\r\n"
    NV_GLSL_LIGHT_STRUCT
    "#define MAX_LIGHTS 8\r\n"
    "layout(std140, row_major, binding = 0) uniform GlobalIllumShaderData {\r\n"
    "  mat4 _ViewMatrix;\r\n"
    "  mat4 _ProjMatrix;\r\n"
    "  vec4 _CanvasSize;\r\n"
    "  vec3 _VoxelCenter;\r\n"
    "  int _GlobalIllum;\r\n"
    "  int _VoxelSize;\r\n"
    "  float _ShadowStrength;\r\n"
    "  float _Reflection;\r\n"
    "  int _NumberOfLights;\r\n"
    "  Light _Lights[MAX_LIGHTS];\r\n"
    "};\r\n"
    "uniform sampler2D _PositionTexture;\r\n"
    "uniform sampler2D _NormalsTexture;\r\n"
    "uniform sampler3D _VoxelGeometry;\r\n"
    "in vec4 TEX0;\r\n"
    "layout(location = 0) out vec4 o_FragColor;\r\n"
    "vec4 tex2D(sampler2D s, vec2 uv) { return texture(s, uv); }\r\n"
    "vec4 tex2DProj(sampler2D s, vec4 uv) { return textureProj(s, uv); }\r\n"
    "vec4 tex3D(sampler3D s, vec3 uv) { return texture(s, uv); }\r\n"
    "vec4 texCube(samplerCube s, vec3 uv) { return texture(s, uv); }\r\n"
    NV_GLSL_LIGHT_DIRECTIONS
    "float getAttenuation(int i, float dist, vec3 halfVec) {\r\n"
    "  float att = 1.0 / (_Lights[i]._ConstantAttenuation + _Lights[i]._LinearAttenuation * dist +\r\n"
    "                     _Lights[i]._QuadraticAttenuation * dist * dist);\r\n"
    "  if (_Lights[i]._LightType == 2) {\r\n"
    "    float spot = dot(-halfVec, normalize(_Lights[i]._Direction.xyz));\r\n"
    "    att *= spot < _Lights[i]._SpotCosCutoff ? 0.0 : pow(spot, _Lights[i]._SpotExponent);\r\n"
    "  }\r\n"
    "  return att;\r\n"
    "}\r\n"
    "const int VOXEL_LEVEL_HARDCAP = 7;\r\n"
    "const vec3 VOXEL_SIZE = vec3(1.0, 1.0, 1.0 / 8.0);\r\n"
    "const float SCALINGS[8] = float[8](2.0, 4.0, 8.0, 16.0, 32.0, 48.0, 64.0, 128.0);\r\n"
    "int getLevelOfDetail(vec3 p) {\r\n"
    "  float d = length(p);\r\n"
    "  if (d > 64.0) return 7;\r\n"
    "  if (d > 48.0) return 6;\r\n"
    "  if (d > 32.0) return 5;\r\n"
    "  if (d > 16.0) return 4;\r\n"
    "  if (d > 8.0) return 3;\r\n"
    "  if (d > 4.0) return 2;\r\n"
    "  if (d > 2.0) return 1;\r\n"
    "  return 0;\r\n"
    "}\r\n"
    "vec3 scaleAndBias(vec3 p, int level) { return (p / SCALINGS[level] + vec3(1.0)) / 2.0; }\r\n"
    "bool isInsideOfVoxel(vec3 q) { return abs(q.x) < 1.0 && abs(q.y) < 1.0 && abs(q.z) < 1.0; }\r\n"
    "vec3 levelCoord(vec3 q, int level) {\r\n"
    "  return q * VOXEL_SIZE + vec3(0.0, 0.0, float(min(level, VOXEL_LEVEL_HARDCAP)) / 8.0);\r\n"
    "}\r\n"
    "float getVoxel(vec3 q, int level) { return tex3D(_VoxelGeometry, levelCoord(q, level)).a; }\r\n"
    "vec4 getVoxelDiffuse(vec3 q, int level) { return tex3D(_VoxelGeometry, levelCoord(q, level)); }\r\n"
    "float traceShadowCone(vec3 origin, vec3 dir, float maxDist) {\r\n"
    "  dir = normalize(dir);\r\n"
    "  float occlusion = 0.0;\r\n"
    "  float dist = 0.1;\r\n"
    "  const float aperture = 0.75;\r\n"
    "  const float coneFactor = tan(aperture * 0.5);\r\n"
    "  const float strength = 8.0;\r\n"
    "  maxDist = min(128.0, maxDist);\r\n"
    "  origin -= _VoxelCenter;\r\n"
    "  float factors[8];\r\n"
    "  for (int i = 0; i < 8; ++i) factors[i] = max(0.015, SCALINGS[i] / float(_VoxelSize));\r\n"
    "  while (dist < maxDist && occlusion < 0.95) {\r\n"
    "    vec3 p = origin + dir * dist;\r\n"
    "    int level = getLevelOfDetail(p);\r\n"
    "    float factor = factors[level];\r\n"
    "    vec3 q = scaleAndBias(p, level);\r\n"
    "    if (!isInsideOfVoxel(q)) break;\r\n"
    "    float read = getVoxel(q, level) * smoothstep(0.0, maxDist, sqrt(dist) * strength);\r\n"
    "    occlusion += (1.0 - occlusion) * read;\r\n"
    "    dist += max(factor, factor * dist * coneFactor);\r\n"
    "  }\r\n"
    "  return occlusion * _ShadowStrength;\r\n"
    "}\r\n"
    "vec3 traceReflectionCone(vec3 origin, vec3 dir) {\r\n"
    "  dir = normalize(dir);\r\n"
    "  vec3 color = vec3(0.0);\r\n"
    "  float dist = 0.1;\r\n"
    "  const float maxDist = 128.0;\r\n"
    "  const float aperture = 0.65;\r\n"
    "  const float coneFactor = tan(aperture * 0.5);\r\n"
    "  const float strength = 4.0;\r\n"
    "  origin -= _VoxelCenter;\r\n"
    "  float factors[8];\r\n"
    "  for (int i = 0; i < 8; ++i) factors[i] = max(0.025, SCALINGS[i] / float(_VoxelSize));\r\n"
    "  float alpha = 0.0;\r\n"
    "  while (dist < maxDist && alpha < 1.0) {\r\n"
    "    vec3 p = origin + dir * dist;\r\n"
    "    int level = getLevelOfDetail(p);\r\n"
    "    float diameter = 0.5 * dist * coneFactor;\r\n"
    "    float factor = factors[level];\r\n"
    "    vec3 q = scaleAndBias(p, level);\r\n"
    "    if (!isInsideOfVoxel(q)) break;\r\n"
    "    vec4 texel = getVoxelDiffuse(q, level) * smoothstep(0.0, maxDist, sqrt(dist) * strength);\r\n"
    "    color += texel.rgb;\r\n"
    "    alpha += texel.a;\r\n"
    "    dist += max(factor, factor * diameter);\r\n"
    "  }\r\n"
    "  return clamp(color, 0.0, 1.0);\r\n"
    "}\r\n"
    "vec2 computeScreenPos(vec3 position) {\r\n"
    "  vec4 p = vec4(position, 1.0) * _ViewMatrix * _ProjMatrix;\r\n"
    "  p.xyz /= p.w;\r\n"
    "  return clamp(p.xy * 0.5 + 0.5, 0.0, 1.0);\r\n"
    "}\r\n"
    "vec2 computeLightScreenDir(int i, vec3 dir) {\r\n"
    "  if (_Lights[i]._LightType == 1) return TEX0.xy - computeScreenPos(_Lights[i]._Position.xyz);\r\n"
    "  return (vec4(-dir, 0.0) * _ViewMatrix * _ProjMatrix).xy;\r\n"
    "}\r\n"
    "vec3 desaturate(vec3 color, float amount) {\r\n"
    "  vec3 grey = vec3(dot(vec3(0.299, 0.587, 0.114), color));\r\n"
    "  return mix(color, grey, amount);\r\n"
    "}\r\n"
    "vec3 lightScattering(int i, vec3 dir, float dist, float attenuation) {\r\n"
    "  const int SAMPLES = 100;\r\n"
    "  float intensity = _Lights[i]._Scattering.x;\r\n"
    "  if (intensity < 0.0001) return vec3(0.0);\r\n"
    "  float exposure = _Lights[i]._Scattering.y;\r\n"
    "  float decay = _Lights[i]._Scattering.z;\r\n"
    "  float density = _Lights[i]._Scattering.w;\r\n"
    "  const float weight = 5.56;\r\n"
    "  vec2 stepUV = computeLightScreenDir(i, dir) * (density / float(SAMPLES));\r\n"
    "  vec2 uv = TEX0.xy;\r\n"
    "  float currentDecay = 1.0;\r\n"
    "  vec3 sum = vec3(0.0);\r\n"
    "  for (int s = 0; s < SAMPLES; ++s) {\r\n"
    "    uv -= stepUV;\r\n"
    "    sum += abs(tex2D(_NormalsTexture, uv).rgb) * currentDecay * weight;\r\n"
    "    currentDecay *= decay;\r\n"
    "  }\r\n"
    "  sum = vec3(1.0) - desaturate(sum, 1.0) * exposure;\r\n"
    "  return sum * _Lights[i]._Diffuse.rgb * _Lights[i]._Intensity * attenuation * intensity;\r\n"
    "}\r\n"
    "void main() {\r\n"
    "  vec3 color = vec3(0.0);\r\n"
    "  vec3 p = tex2D(_PositionTexture, TEX0.xy).xyz;\r\n"
    "  vec3 n = tex2D(_NormalsTexture, TEX0.xy).xyz;\r\n"
    "  // Without a grid there is nothing to trace: an unbound volume reads as occupied.\r\n"
    "  bool traced = _GlobalIllum != 0;\r\n"
    "  if (traced && _Reflection > 0.0001) color += traceReflectionCone(p, n) * _Reflection;\r\n"
    "  float shadow = 0.0;\r\n"
    "  vec3 scattering = vec3(0.0);\r\n"
    "  int count = min(_NumberOfLights, MAX_LIGHTS);\r\n"
    "  for (int i = 0; i < count; ++i) {\r\n"
    "    vec3 dir; float dist; vec3 halfVec;\r\n"
    "    GetLightDir(i, p, dir, dist, halfVec);\r\n"
    "    float attenuation = getAttenuation(i, dist, halfVec);\r\n"
    "    if (traced) shadow += traceShadowCone(p, dir, dist);\r\n"
    "    scattering += lightScattering(i, dir, dist, attenuation);\r\n"
    "  }\r\n"
    "  o_FragColor = vec4(color + scattering, clamp(0.4 * shadow, 0.0, 1.0));\r\n"
    "}\r\n";

}  // namespace

// --- Source and material ---------------------------------------------------------------------

fmx::TMaterial* TGlobalIllumMaterialSource::CreateMaterial() {
  // Returns the existing material rather than creating a second one.
  SetHasMaterial(true);
  if (Material()) return Material();
  return rtl::Create<TGlobalIllumMaterial>(this);
}

const char* TGlobalIllumMaterial::VertexShaderText() { return GlobalIllumVertexShader; }
const char* TGlobalIllumMaterial::FragmentShaderText() { return GlobalIllumFragmentShader; }

TGlobalIllumMaterial::TGlobalIllumMaterial(TNorvaleRenderPassMaterialSource* ASource)
    : TNorvaleRenderPassMaterial(ASource) {
  // Zeroes the whole block (matrices, counts and lights), so any field not set later reads as 0.
  // Reflection stays 0, which keeps the shader's reflection cone off (it needs more than 0.0001)
  // until it is set.
  std::memset(static_cast<void*>(&FShaderData), 0, sizeof(FShaderData));
  FShaderData.ShadowStrength = 0.4f;
}

// Unregisters by the names DoInitialize built. An empty FNumber means DoInitialize never ran, so
// there is nothing to unregister.
TGlobalIllumMaterial::~TGlobalIllumMaterial() {
  FPositionTexture = nullptr;
  FNormalsTexture = nullptr;
  SetShaders(nullptr, nullptr);
  if (!FNumber.empty()) {
    fmx::TShaderManager::UnregisterShader("global.illum-" + FNumber + ".fvs");
    fmx::TShaderManager::UnregisterShader("global.illum-" + FNumber + ".fps");
  }
  FVertexShader.reset();
  FPixelShader.reset();
}

// Notifies a change even when the same texture is set again.
void TGlobalIllumMaterial::SetPositionTexture(fmx::TTexture* AValue) {
  FPositionTexture = AValue;
  DoChange();
}

void TGlobalIllumMaterial::SetNormalsTexture(fmx::TTexture* AValue) {
  FNormalsTexture = AValue;
  DoChange();
}

void TGlobalIllumMaterial::DoInitialize() {
  // Kept so the destructor can rebuild the registered names.
  FNumber = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  FVertexShader = RegisterShader("global.illum-" + FNumber + ".fvs", fmx::TContextShaderKind::VertexShader,
                                 GlobalIllumVertexShader,
                                 {fmx::TContextShaderVariable::Create("ModelViewProjMatrix", K::Matrix, 0, 4)});
  FPixelShader = RegisterShader("global.illum-" + FNumber + ".fps", fmx::TContextShaderKind::PixelShader,
                                GlobalIllumFragmentShader,
                                {fmx::TContextShaderVariable::Create("PositionTexture", K::Texture, 1, 0),
                                 fmx::TContextShaderVariable::Create("NormalsTexture", K::Texture, 2, 0),
                                 fmx::TContextShaderVariable::Create("VoxelGeometry", K::Texture, 3, 0)});
  SetShaders(FVertexShader, FPixelShader);
}

void TGlobalIllumMaterial::DoApply(fmx::TContext3D* AContext) {
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  TNorvaleRenderPassMaterial::DoApply(AContext);
  if (!context) return;
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  // Registered with each program the material runs with (once per frame, and registration is
  // idempotent): a program made again at the address of an earlier one holds no block, which
  // no key kept here could tell.
  if (program) program->RegisterUniformBuffer("GlobalIllumShaderData", &FShaderData, sizeof(FShaderData));
  // Without an owner pass, this returns before the block is filled or pushed, so the program keeps
  // the values from the last complete apply.
  if (!Source() || !Source()->OwnerPass()) return;
  auto* pass = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(Source()->OwnerPass());
  Integer count = 0;
  // Disabled lights are skipped without taking a slot, and copying stops at GlobalIllumMaxLights.
  // For example, with lights A, B (disabled) and C, the slots hold A and C and NumberOfLights is
  // 2. Slots past the count keep old data, which the shader never reads.
  for (const TNorvaleShaderLight& light : context->ShaderLights()) {
    if (count >= GlobalIllumMaxLights) break;
    if (!light.IsEnabled()) continue;
    FShaderData.Lights[count++] = light;
  }
  FShaderData.NumberOfLights = count;
  context->SetShaderVariable("ModelViewProjMatrix", Source()->OwnerPass()->GetCurrentModelViewProjectionMatrix(), true);
  // Width and height in x and y; z and w are 0.
  FShaderData.CanvasSize = {static_cast<Single>(context->Width()), static_cast<Single>(context->Height()), 0, 0};
  context->fmx::TContext3D::SetShaderVariable("PositionTexture", FPositionTexture);
  context->fmx::TContext3D::SetShaderVariable("NormalsTexture", FNormalsTexture);
  // When the owner is not a global-illumination pass, pass is null and no voxel grid is used.
  auto* voxels = pass ? dynamic_cast<TNorvaleRenderPassVoxelize*>(pass->VoxelGeometry()) : nullptr;
  if (voxels) {
    // A non-zero flag enables cone tracing in the shader; without it, only scattering reaches the
    // output.
    FShaderData.GlobalIllum = 1;
    context->fmx::TContext3D::SetShaderVariable("VoxelGeometry", voxels->GetTexture3D());
    // The shader subtracts this centre from positions before choosing a level. For example, a
    // point 10 units away is past 8, so it uses level 3 (scale 16), is biased to (10/16 + 1) / 2 ≈
    // 0.81 per axis, and its z is packed into level 3's eighth of the volume depth: 0.81 / 8 + 3 /
    // 8 ≈ 0.48.
    FShaderData.VoxelCenter = voxels->VoxelCenter();
    FShaderData.VoxelSize = voxels->VoxelSize();
    // With voxels, screen positions for scattering use the voxelize pass's view; without them, the
    // context's camera. Both use the context's projection.
    FShaderData.ViewMatrix = voxels->ViewMatrix();
    FShaderData.ProjMatrix = context->CurrentProjectionMatrix();
  } else {
    FShaderData.ViewMatrix = context->CurrentCameraMatrix();
    FShaderData.ProjMatrix = context->CurrentProjectionMatrix();
    FShaderData.VoxelCenter = {};
    FShaderData.GlobalIllum = 0;
  }
  // Pushed last, once every field for this draw has been written.
  if (program) program->PushUniformBuffers();
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassGlobalIllum::~TNorvaleRenderPassGlobalIllum() {
  // Drops the voxel pass's free notification before the shader is freed.
  SetVoxelGeometry(nullptr);
  FreeShader();
}

void TNorvaleRenderPassGlobalIllum::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Post);
  // Unlike the FXAA pass, no blending is set; all blendings are cleared.
  ClearBlendings();
  SetMethod(TRenderPassMethod::RectToFBO);
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  FreeShader();
  SetShader(rtl::Create<TGlobalIllumMaterialSource>(this));
}

void TNorvaleRenderPassGlobalIllum::CreateRenderer() {
  // The flags are set again just before the base builds the renderer, so it gets no channels or
  // internal passes.
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  TNorvaleRenderPassController::CreateRenderer();
}

TGlobalIllumMaterial* TNorvaleRenderPassGlobalIllum::Material() const {
  return Shader() ? dynamic_cast<TGlobalIllumMaterial*>(Shader()->Material()) : nullptr;
}

fmx::TTexture* TNorvaleRenderPassGlobalIllum::Position() const {
  TGlobalIllumMaterial* material = Material();
  return material ? material->PositionTexture() : nullptr;
}

void TNorvaleRenderPassGlobalIllum::SetPosition(fmx::TTexture* AValue) {
  if (TGlobalIllumMaterial* material = Material()) material->SetPositionTexture(AValue);
}

fmx::TTexture* TNorvaleRenderPassGlobalIllum::Normals() const {
  TGlobalIllumMaterial* material = Material();
  return material ? material->NormalsTexture() : nullptr;
}

void TNorvaleRenderPassGlobalIllum::SetNormals(fmx::TTexture* AValue) {
  if (TGlobalIllumMaterial* material = Material()) material->SetNormalsTexture(AValue);
}

// Only voxelize passes are kept. Any other pass counts as null, so passing one unhooks the current
// voxel pass.
void TNorvaleRenderPassGlobalIllum::SetVoxelGeometry(TNorvaleRenderPassController* AValue) {
  TNorvaleRenderPassController* value = dynamic_cast<TNorvaleRenderPassVoxelize*>(AValue) ? AValue : nullptr;
  if (FVoxelGeometryPass == value) return;
  if (FVoxelGeometryPass) FVoxelGeometryPass->RemoveFreeNotification(this);
  FVoxelGeometryPass = value;
  if (FVoxelGeometryPass) FVoxelGeometryPass->FreeNotification(this);
}

Single TNorvaleRenderPassGlobalIllum::ShadowStrength() const {
  TGlobalIllumMaterial* material = Material();
  // Strengths live in the material's block, so they are read and written there rather than stored
  // on the pass.
  return material ? material->ShaderData().ShadowStrength : 0;
}

void TNorvaleRenderPassGlobalIllum::SetShadowStrength(Single AValue) {
  if (TGlobalIllumMaterial* material = Material()) material->ShaderDataRef().ShadowStrength = AValue;
}

Single TNorvaleRenderPassGlobalIllum::ReflectionStrength() const {
  TGlobalIllumMaterial* material = Material();
  return material ? material->ShaderData().Reflection : 0;
}

void TNorvaleRenderPassGlobalIllum::SetReflectionStrength(Single AValue) {
  if (TGlobalIllumMaterial* material = Material()) material->ShaderDataRef().Reflection = AValue;
}

void TNorvaleRenderPassGlobalIllum::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleRenderPassController::Notification(AComponent, AOperation);
  // Clears the pointer so the material stops using the destroyed pass on its next apply.
  if (AOperation == rtl::opRemove && AComponent && AComponent == FVoxelGeometryPass) FVoxelGeometryPass = nullptr;
}

void TNorvaleRenderPassGlobalIllum::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // Draws as a 2D full-screen rectangle with depth, blending, stencil and scissor off.
  context->SetContextStates({fmx::TContextState::cs2DScene, fmx::TContextState::csZTestOff,
                             fmx::TContextState::csZWriteOff, fmx::TContextState::csAlphaBlendOff,
                             fmx::TContextState::csStencilOff, fmx::TContextState::csScissorOff,
                             fmx::TContextState::csFrontFace});
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) {
    // Clears colour to opaque black and depth to 1, then prepares only the colour target for
    // drawing.
    buffer->Clear(TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::TAlphaColorF::Create(0, 0, 0, 1),
                  1.0f, 0, true);
    buffer->Prepare(TRenderTargets{TRenderTarget::Color_0});
  }
  // Identity camera for the rectangle. The angle of view is still copied from the viewport's
  // current camera when there is one.
  context->SetCameraMatrix(fmx::TMatrix3D::Identity());
  if (Viewport())
    if (fmx::TCamera* camera = Viewport()->GetCurrentCamera()) context->SetCameraAngleOfView(camera->AngleOfView());
}

}  // namespace Norvale
