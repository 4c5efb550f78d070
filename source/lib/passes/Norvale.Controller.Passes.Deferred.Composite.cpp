/*
 * Implements the deferred composite. The material source hands out a single
 * TDeferredCompositeMaterial. That material registers a pass-through vertex shader and a fragment
 * shader that merges the channel textures, and on each apply fills the std140 block
 * "CompositeShaderData" with lights and flags before pushing it. The pass configures itself in
 * InitDefaults as a Post RectToFBO pass with no renderer of its own and a fresh material source.
 * Before drawing, it clears the default frame buffer's depth, and its colour as well when the
 * rectangle would not cover every pixel.
 */
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.LightsGLSL.h"

#include <algorithm>
#include <cstring>

#include "Norvale.Controller.Passes.GlobalIllumBlur.h"
#include "Norvale.Renderer.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TDeferredCompositeMaterialSource, "Norvale.Controller.Passes.Deferred.Composite")
NV_IMPLEMENT_CLASS(TDeferredCompositeMaterial, "Norvale.Controller.Passes.Deferred.Composite")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassDeferredComposite, "Norvale.Controller.Passes.Deferred.Composite")

namespace {

// Passes the position through the model-view-projection matrix and forwards the first texture
// coordinate in TEX0.xy for the fragment stage.
const char* const CompositeVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "in vec2 a_TexCoord0;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "out vec4 TEX0;\r\n"
    "void main() {\r\n"
    "  gl_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "  TEX0 = vec4(a_TexCoord0, 0.0, 1.0);\r\n"
    "}\r\n";

const char* const CompositeFragmentShader =
    "#version 430\r\n"
    "#define MAX_LIGHTS 8\r\n"
    NV_GLSL_LIGHT_STRUCT
    "layout(std140, binding = 0) uniform CompositeShaderData {\r\n"
    "  vec3 _VoxelCenter;\r\n"
    "  int _GlobalIllum;\r\n"
    "  vec3 _Saturation;\r\n"
    "  int _EmissiveBlur;\r\n"
    "  int _VoxelSize;\r\n"
    "  float _ShadowLimit;\r\n"
    "  float _Reflection;\r\n"
    "  int _NumberOfLights;\r\n"
    "  Light _Lights[MAX_LIGHTS];\r\n"
    "};\r\n"
    "uniform sampler2D _AlbedoTexture;\r\n"
    "uniform sampler2D _TranslucentAlbedoTexture;\r\n"
    "uniform sampler2D _AlphaTexture;\r\n"
    "uniform sampler2D _PositionTexture;\r\n"
    "uniform sampler2D _NormalsTexture;\r\n"
    "uniform sampler2D _EmissiveTexture;\r\n"
    "uniform sampler2D _GlobalIllumination;\r\n"
    "in vec4 TEX0;\r\n"
    "layout(location = 0) out vec4 o_FragColor;\r\n"
    "vec4 tex2D(sampler2D s, vec2 uv) { return texture(s, uv); }\r\n"
    "vec4 tex2DProj(sampler2D s, vec4 uv) { return textureProj(s, uv); }\r\n"
    "vec4 tex3D(sampler3D s, vec3 uv) { return texture(s, uv); }\r\n"
    "vec4 texCube(samplerCube s, vec3 uv) { return texture(s, uv); }\r\n"
    "vec3 saturate(vec3 colour, vec3 W, float s) { return mix(vec3(dot(colour, W)), colour, s); }\r\n"
    "vec3 mergeRenderingChannels(vec2 uv) {\r\n"
    "  const vec3 W = vec3(0.2125, 0.7154, 0.0721);\r\n"
    "  vec4 accum = tex2D(_TranslucentAlbedoTexture, uv);\r\n"
    "  float weight = accum.a;\r\n"
    "  vec3 opaque = tex2D(_AlbedoTexture, uv).rgb;\r\n"
    "  if (_Saturation.x > 0.001) opaque = saturate(opaque, W, _Saturation.x);\r\n"
    "  if (weight <= 0.00000001) return opaque;\r\n"
    "  float alpha = tex2D(_AlphaTexture, uv).r;\r\n"
    "  vec3 translucent = accum.rgb / weight;\r\n"
    "  if (_Saturation.y > 0.001) translucent = saturate(translucent, W, _Saturation.y);\r\n"
    "  vec3 colour = opaque * (1.0 - alpha) + translucent * alpha;\r\n"
    "  if (_Saturation.z > 0.001) colour = saturate(colour, W, _Saturation.z);\r\n"
    "  return colour;\r\n"
    "}\r\n"
    "void main() {\r\n"
    "  vec3 colour = mergeRenderingChannels(TEX0.xy);\r\n"
    "  if (_EmissiveBlur > 0) colour += tex2D(_EmissiveTexture, TEX0.xy).rgb;\r\n"
    "  if (_GlobalIllum > 0) {\r\n"
    "    vec4 gi = tex2D(_GlobalIllumination, TEX0.xy);\r\n"
    "    colour += gi.rgb * _Reflection;\r\n"
    "    colour *= clamp(1.0 - gi.a, _ShadowLimit, 1.0);\r\n"
    "  }\r\n"
    "  o_FragColor = vec4(colour, 1.0);\r\n"
    "}\r\n";

// The index of each name is both its slot in FTextures and its texture unit (0 to 5). Unit 6 is
// left for GlobalIllumination.
const char* const TextureNames[6] = {"AlbedoTexture",  "TranslucentAlbedoTexture", "AlphaTexture",
                                     "PositionTexture", "NormalsTexture",           "EmissiveTexture"};

}  // namespace

// --- Source and material ---------------------------------------------------------------------

fmx::TMaterial* TDeferredCompositeMaterialSource::CreateMaterial() {
  // A material that already exists is returned, so repeated calls never build a second one.
  SetHasMaterial(true);
  if (Material()) return Material();
  return rtl::Create<TDeferredCompositeMaterial>(this);
}

const char* TDeferredCompositeMaterial::VertexShaderText() { return CompositeVertexShader; }
const char* TDeferredCompositeMaterial::FragmentShaderText() { return CompositeFragmentShader; }

TDeferredCompositeMaterial::TDeferredCompositeMaterial(TNorvaleRenderPassMaterialSource* ASource)
    : TNorvaleRenderPassMaterial(ASource) {
  // Zeroes the whole block, including lights and padding, before any upload. ShadowLimit 0.1 and
  // Reflection 1.0 are then the only non-zero defaults.
  std::memset(static_cast<void*>(&FShaderData), 0, sizeof(FShaderData));
  FShaderData.ShadowLimit = 0.1f;
  FShaderData.Reflection = 1.0f;
  FShaderData.NumberOfLights = 0;
}

// The textures belong to other objects. The destructor only drops the pointers and frees nothing.
TDeferredCompositeMaterial::~TDeferredCompositeMaterial() { std::fill(std::begin(FTextures), std::end(FTextures), nullptr); }

void TDeferredCompositeMaterial::SetTexture(int AIndex, fmx::TTexture* AValue) {
  // Setting the same texture again does not raise a change notification.
  if (FTextures[AIndex] == AValue) return;
  FTextures[AIndex] = AValue;
  DoChange();
}

void TDeferredCompositeMaterial::DoInitialize() {
  const std::string number = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  // The instance number is part of each shader name, so every material instance registers its own
  // pair of shaders.
  FVertexShader = RegisterShader("deferred.composite-" + number + ".fvs", fmx::TContextShaderKind::VertexShader,
                                 CompositeVertexShader,
                                 {fmx::TContextShaderVariable::Create("ModelViewProjMatrix", K::Matrix, 0, 4)});
  fmx::TContextShaderVariables variables;
  // Samplers are bound in TextureNames order on units 0 to 5, and the global illumination texture
  // goes on unit 6.
  for (int i = 0; i < 6; ++i) variables.push_back(fmx::TContextShaderVariable::Create(TextureNames[i], K::Texture, i, 0));
  variables.push_back(fmx::TContextShaderVariable::Create("GlobalIllumination", K::Texture, 6, 0));
  FPixelShader = RegisterShader("deferred.composite-" + number + ".fps", fmx::TContextShaderKind::PixelShader,
                                CompositeFragmentShader, std::move(variables));
  SetShaders(FVertexShader, FPixelShader);
}

void TDeferredCompositeMaterial::DoApply(fmx::TContext3D* AContext) {
  auto* context = rtl::As<TNorvaleContext>(AContext);
  // The base apply runs first, and the current program is read only after it.
  TNorvaleRenderPassMaterial::DoApply(AContext);
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  // Registered with every program the material is applied with (registration is
  // idempotent), so a program made later also receives the block.
  if (program) {
    program->RegisterUniformBuffer("CompositeShaderData", &FShaderData, sizeof(FShaderData));
    FShaderDataRegistered = true;
  }
  // Without an owner pass the method returns here. Lights, the matrix, the textures and the buffer
  // push are then skipped, although the block may already be registered.
  if (!Source() || !Source()->OwnerPass()) return;
  auto* pass = rtl::As<TNorvaleRenderPassDeferredComposite>(Source()->OwnerPass());
  Integer count = 0;
  // Only enabled lights are copied, in list order, up to CompositeMaxLights. With ten enabled
  // lights the first eight are used, and disabled lights take no slot.
  for (const TNorvaleShaderLight& light : context->ShaderLights()) {
    if (!light.IsEnabled()) continue;
    if (count >= CompositeMaxLights) break;
    FShaderData.Lights[count++] = light;
  }
  FShaderData.NumberOfLights = count;
  context->SetShaderVariable("ModelViewProjMatrix", pass->GetCurrentModelViewProjectionMatrix(), true);
  // The six channel textures are bound through the TContext3D overload, each at the index that
  // matches its TextureNames entry.
  for (int i = 0; i < 6; ++i) context->fmx::TContext3D::SetShaderVariable(TextureNames[i], FTextures[i]);
  // A blur pass supplies its final blurred output. Any other GI pass supplies its plain output
  // texture.
  if (TNorvaleRenderPassController* gi = pass->GlobalIllumPass()) {
    FShaderData.GlobalIllum = 1;
    auto* blur = dynamic_cast<TNorvaleRenderPassGlobalIllumBlur*>(gi);
    context->fmx::TContext3D::SetShaderVariable("GlobalIllumination",
                                                blur ? blur->GetFinalOutputTexture() : gi->GetOutputTexture());
  } else {
    // With no GI pass, GlobalIllum 0 makes the shader skip its GI branch. The GI sampler is then
    // not rebound.
    FShaderData.VoxelCenter = {};
    FShaderData.GlobalIllum = 0;
  }
  // The push comes last, after the lights, count and GI flag for this apply have all been written
  // to the block.
  if (program) program->PushUniformBuffers();
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassDeferredComposite::~TNorvaleRenderPassDeferredComposite() { FreeShader(); }

void TNorvaleRenderPassDeferredComposite::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  // A Post pass with no renderer of its own that draws a rectangle into the frame buffer, with a
  // single blend setting at slot 0.
  SetTypeField(TRenderPassType::Post);
  ClearBlendings();
  SetRenderer(nullptr);
  SetMethod(TRenderPassMethod::RectToFBO);
  SetBlending(0, TBlendSetting::Create(false, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne,
                                       TBlendFactor::bfOne, TBlendFactor::bfOne));
  // The current shader source is freed before a new one is set, so calling InitDefaults again
  // replaces the material instead of adding one.
  FreeShader();
  SetShader(rtl::Create<TDeferredCompositeMaterialSource>(this));
}

TDeferredCompositeMaterial* TNorvaleRenderPassDeferredComposite::Material() const {
  auto* source = rtl::As<TDeferredCompositeMaterialSource>(Shader());
  // Every property forwarder in the header goes through this method, so all of them raise
  // EInvalidCast when the shader or its material has another class.
  if (!source) rtl::RaiseInvalidCast(Shader(), "TDeferredCompositeMaterialSource");
  auto* material = rtl::As<TDeferredCompositeMaterial>(source->Material());
  if (!material) rtl::RaiseInvalidCast(source->Material(), "TDeferredCompositeMaterial");
  return material;
}

void TNorvaleRenderPassDeferredComposite::SetEmissiveBlur(Integer AValue) {
  // For example, 20 is stored as 15 and -3 as 0. The material's own setter does no clamping.
  Material()->SetEmissiveBlur(std::clamp<Integer>(AValue, 0, 15));
}

void TNorvaleRenderPassDeferredComposite::SetGlobalIllumPass(TNorvaleRenderPassController* AValue) {
  if (FGlobalIllumPass == AValue) return;
  // The free notification moves to the new pass, so Notification can clear the pointer if that
  // pass is destroyed.
  if (FGlobalIllumPass) FGlobalIllumPass->RemoveFreeNotification(this);
  FGlobalIllumPass = AValue;
  if (FGlobalIllumPass) FGlobalIllumPass->FreeNotification(this);
}

void TNorvaleRenderPassDeferredComposite::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleRenderPassController::Notification(AComponent, AOperation);
  // Drops the GI pass pointer as soon as that pass is removed, so DoApply never reads a freed
  // pass.
  if (AOperation == rtl::opRemove && AComponent && AComponent == FGlobalIllumPass) FGlobalIllumPass = nullptr;
}

void TNorvaleRenderPassDeferredComposite::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // The depth target is always cleared. Colour is cleared, and counted, only when
  // RectReplacesTarget says the rectangle will not overwrite every pixel.
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) {
    buffer->Prepare(TRenderTargets{TRenderTarget::Color_0});
    // The rectangle replaces every pixel of the colour target unless it blends or falls
    // short of it; the depth stays cleared for whatever draws into this buffer next.
    TRenderTargets targets{TRenderTarget::Depth};
    if (!RectReplacesTarget(APass)) {
      targets.Include(TRenderTarget::Color_0);
      CountColorClear();
    }
    // The clear values are opaque black colour, depth 1 and stencil 0.
    buffer->Clear(targets, fmx::TAlphaColorF::Create(0, 0, 0, 1), 1.0f, 0, true);
    // The buffer is prepared again so that the rectangle draws into colour 0 after the clear.
    buffer->Prepare(TRenderTargets{TRenderTarget::Color_0});
  }
  // The rectangle is drawn with an identity camera. Only the angle of view is copied from the
  // viewport's current camera, when one exists.
  context->SetCameraMatrix(fmx::TMatrix3D::Identity());
  if (Viewport())
    if (fmx::TCamera* camera = Viewport()->GetCurrentCamera()) context->SetCameraAngleOfView(camera->AngleOfView());
}

}  // namespace Norvale
