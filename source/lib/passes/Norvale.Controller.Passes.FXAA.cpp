/*
 * Anti-aliases an input image with FXAA (fast approximate anti-aliasing), as a post pass that can
 * run several times over its own output. The material source subscribes to context-reset messages,
 * so after a reset the material takes the input pass's current output again. The material
 * registers the embedded GLSL under names unique to its instance, and on each apply binds the
 * owner pass's model-view-projection matrix and the input texture. The pass drives the iterations:
 * iteration 0 reads the base (composite) texture, each later one reads the previous iteration's
 * target, and the last one restores the composite target.
 */
#include "Norvale.Controller.Passes.FXAA.h"

#include "Norvale.Renderer.h"
#include "fmx/Messaging.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TFXAAMaterialSource, "Norvale.Controller.Passes.FXAA")
NV_IMPLEMENT_CLASS(TFXAAMaterial, "Norvale.Controller.Passes.FXAA")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassFXAA, "Norvale.Controller.Passes.FXAA")

namespace {

// Passes the quad's texture coordinate through in TEX0.xy and transforms the position by the
// model-view-projection matrix.
const char* const FXAAVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "in vec2 a_TexCoord0;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "out vec4 v_Position;\r\n"
    "out vec4 TEX0;\r\n"
    "void main() {\r\n"
    "  v_Position = vec4(a_Position, 1.0);\r\n"
    "  TEX0 = vec4(a_TexCoord0, 0.0, 0.0);\r\n"
    "  gl_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "}\r\n";

// Takes the luma of the four diagonal neighbours and the centre, steers a sample direction across
// the edge, and blends two or four samples along it. If the four-sample result leaves the
// neighbourhood's luma range, the two-sample average is used instead. dirReduce keeps the divisor
// above zero, and the span is clamped to 8 texels. For example, when all four neighbours have
// equal luma, dir is 0, every sample lands on uv, and the pixel comes out unchanged.
const char* const FXAAFragmentShader =
    "#version 430\r\n"
    "uniform sampler2D _Input;\r\n"
    "in vec4 v_Position;\r\n"
    "in vec4 TEX0;\r\n"
    "layout(location = 0) out vec4 o_FragColor;\r\n"
    "vec4 tex2D(sampler2D s, vec2 uv) { return texture(s, uv); }\r\n"
    "vec4 tex2DProj(sampler2D s, vec4 uv) { return textureProj(s, uv); }\r\n"
    "vec4 tex3D(sampler3D s, vec3 uv) { return texture(s, uv); }\r\n"
    "vec4 texCube(samplerCube s, vec3 uv) { return texture(s, uv); }\r\n"
    "#define FXAA_REDUCE_MIN (1.0 / 128.0)\r\n"
    "#define FXAA_REDUCE_MUL (1.0 / 8.0)\r\n"
    "#define FXAA_SPAN_MAX 8.0\r\n"
    "vec4 fxaa(sampler2D tex, vec2 uv) {\r\n"
    "  vec2 inverseVP = 1.0 / vec2(textureSize(tex, 0));\r\n"
    "  vec3 luma = vec3(0.299, 0.587, 0.114);\r\n"
    "  float lumaNW = dot(tex2D(tex, uv + vec2(-1.0, -1.0) * inverseVP).rgb, luma);\r\n"
    "  float lumaNE = dot(tex2D(tex, uv + vec2(1.0, -1.0) * inverseVP).rgb, luma);\r\n"
    "  float lumaSW = dot(tex2D(tex, uv + vec2(-1.0, 1.0) * inverseVP).rgb, luma);\r\n"
    "  float lumaSE = dot(tex2D(tex, uv + vec2(1.0, 1.0) * inverseVP).rgb, luma);\r\n"
    "  float lumaM = dot(tex2D(tex, uv).rgb, luma);\r\n"
    "  float lumaMin = min(lumaM, min(min(lumaNW, lumaNE), min(lumaSW, lumaSE)));\r\n"
    "  float lumaMax = max(lumaM, max(max(lumaNW, lumaNE), max(lumaSW, lumaSE)));\r\n"
    "  vec2 dir;\r\n"
    "  dir.x = -((lumaNW + lumaNE) - (lumaSW + lumaSE));\r\n"
    "  dir.y = ((lumaNW + lumaSW) - (lumaNE + lumaSE));\r\n"
    "  float dirReduce = max((lumaNW + lumaNE + lumaSW + lumaSE) * (0.25 * FXAA_REDUCE_MUL), FXAA_REDUCE_MIN);\r\n"
    "  float rcpDirMin = 1.0 / (min(abs(dir.x), abs(dir.y)) + dirReduce);\r\n"
    "  dir = clamp(dir * rcpDirMin, vec2(-FXAA_SPAN_MAX), vec2(FXAA_SPAN_MAX)) * inverseVP;\r\n"
    "  vec4 rgbA = 0.5 * (tex2D(tex, uv + dir * (1.0 / 3.0 - 0.5)) + tex2D(tex, uv + dir * (2.0 / 3.0 - 0.5)));\r\n"
    "  vec4 rgbB = rgbA * 0.5 + 0.25 * (tex2D(tex, uv + dir * -0.5) + tex2D(tex, uv + dir * 0.5));\r\n"
    "  float lumaB = dot(rgbB.rgb, luma);\r\n"
    "  if (lumaB < lumaMin || lumaB > lumaMax) return rgbA;\r\n"
    "  return rgbB;\r\n"
    "}\r\n"
    "void main() { o_FragColor = fxaa(_Input, TEX0.xy); }\r\n";

}  // namespace

// --- Source ----------------------------------------------------------------------------------

TFXAAMaterialSource::TFXAAMaterialSource(TNorvaleRenderPassController* AOwnerPass)
    : TNorvaleRenderPassMaterialSource(AOwnerPass) {
  // The lambda captures this, so the destructor must unsubscribe with the stored id before the
  // object goes away.
  FContextResetOvrId = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TContextResetMessage>(
      [this](rtl::TObject*, fmx::TMessageBase*) { DoPassesChanged(); });
}

TFXAAMaterialSource::~TFXAAMaterialSource() {
  fmx::TMessageManager::DefaultManager().Unsubscribe(fmx::TContextResetMessage::StaticClass(), FContextResetOvrId);
}

// Marks the source as having a material before creating one bound to it.
fmx::TMaterial* TFXAAMaterialSource::CreateMaterial() {
  SetHasMaterial(true);
  return rtl::Create<TFXAAMaterial>(this);
}

// Does nothing unless there is an input pass and the current material is a TFXAAMaterial.
void TFXAAMaterialSource::DoPassesChanged() {
  if (InputPass())
    if (auto* material = dynamic_cast<TFXAAMaterial*>(Material())) material->SetInputTexture(InputPass()->GetOutputTexture());
}

// --- Material --------------------------------------------------------------------------------

const char* TFXAAMaterial::VertexShaderText() { return FXAAVertexShader; }
const char* TFXAAMaterial::FragmentShaderText() { return FXAAFragmentShader; }

// Setting the same texture again sends no change notification.
void TFXAAMaterial::SetInputTexture(fmx::TTexture* AValue) {
  if (FInputTexture == AValue) return;
  FInputTexture = AValue;
  DoChange();
}

// Caches the first texture it finds. The lookup order is the input pass's output, then the Norvale
// context's current texture, then the plain context texture. A later call returns the cached
// texture until SetInputTexture replaces it. With no source, it returns whatever is stored,
// possibly null.
fmx::TTexture* TFXAAMaterial::GetInputTexture(fmx::TContext3D* AContext) {
  if (FInputTexture || !Source()) return FInputTexture;
  if (Source()->InputPass())
    FInputTexture = Source()->InputPass()->GetOutputTexture();
  else if (auto* context = dynamic_cast<TNorvaleContext*>(AContext))
    FInputTexture = context->GetCurrentTexture();
  else if (AContext)
    FInputTexture = AContext->Texture();
  return FInputTexture;
}

void TFXAAMaterial::DoInitialize() {
  // Shader names include the instance number, so every material registers its own pair of shaders.
  const std::string number = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  FVertexShader = RegisterShader("FXAA-" + number + ".fvs", fmx::TContextShaderKind::VertexShader, FXAAVertexShader,
                                 {fmx::TContextShaderVariable::Create("ModelViewProjMatrix", K::Matrix, 0, 4)});
  FPixelShader = RegisterShader("FXAA-" + number + ".fps", fmx::TContextShaderKind::PixelShader, FXAAFragmentShader,
                                {fmx::TContextShaderVariable::Create("Input", K::Texture, 0, 0)});
  SetShaders(FVertexShader, FPixelShader);
}

// The base apply runs first. A context that is not a TNorvaleContext gets no variables set.
void TFXAAMaterial::DoApply(fmx::TContext3D* AContext) {
  TNorvaleRenderPassMaterial::DoApply(AContext);
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context) return;
  if (Source() && Source()->OwnerPass())
    context->SetShaderVariable("ModelViewProjMatrix", Source()->OwnerPass()->GetCurrentModelViewProjectionMatrix(), true);
  fmx::TTexture* texture = GetInputTexture(AContext);
  // A missing input is an error only at run time; while designing, a null texture is bound.
  if (!texture && !Designing()) throw rtl::Exception("fxaa pass - input texture empty");
  // Calls the TContext3D overload by name, so the texture setter of the base context is used even
  // if TNorvaleContext hides it.
  context->fmx::TContext3D::SetShaderVariable("Input", texture);
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassFXAA::~TNorvaleRenderPassFXAA() { FreeShader(); }

void TNorvaleRenderPassFXAA::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Post);
  SetMethod(TRenderPassMethod::RectToFBO);
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  // Blending is switched off in the setting, so the factors passed have no effect unless it is
  // turned on.
  SetBlending(0, TBlendSetting::Create(false, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne,
                                       TBlendFactor::bfOne, TBlendFactor::bfOne));
  SetIterationsField(1);
  // Drops any current shader before installing a fresh material source, so a repeated InitDefaults
  // replaces the source.
  FreeShader();
  SetShader(CreateShaderSource());
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassFXAA::CreateShaderSource() {
  return rtl::Create<TFXAAMaterialSource>(this);
}

// The flags are set again just before the base builds the renderer, so the renderer is created
// with them whatever was changed since InitDefaults.
void TNorvaleRenderPassFXAA::CreateRenderer() {
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  TNorvaleRenderPassController::CreateRenderer();
}

TFXAAMaterial* TNorvaleRenderPassFXAA::Material() const {
  return Shader() ? dynamic_cast<TFXAAMaterial*>(Shader()->Material()) : nullptr;
}

void TNorvaleRenderPassFXAA::SetCompositeInputTexture(fmx::TTexture* ATexture) {
  if (!Shader()) return;
  // Clearing the base makes the next iteration 0 record this texture as the new base (see
  // DoOnRenderPass).
  FBaseTexture = nullptr;
  if (TFXAAMaterial* material = Material()) material->SetInputTexture(ATexture);
}

// Prefers the own renderer's composite texture, where the iterations end up, over the generic
// output texture.
fmx::TTexture* TNorvaleRenderPassFXAA::GetFinalOutputTexture() {
  if (Renderer() && Renderer()->CompositeTexture()) return Renderer()->CompositeTexture()->Texture();
  return GetOutputTexture();
}

void TNorvaleRenderPassFXAA::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  context->SetContextStates({fmx::TContextState::csZTestOff, fmx::TContextState::csZWriteOff,
                             fmx::TContextState::csColorWriteOn, fmx::TContextState::csFrontFace});
  ApplyViewportCamera(context);
  TFXAAMaterial* material = Material();
  // The iteration's target is attached before the input is chosen, so an input can never be the
  // texture now being written.
  AttachIterationTarget(ACount);
  // Example with Iterations 3: iteration 0 reads the base, 1 reads IterationTarget(0) and 2 reads
  // IterationTarget(1). In the next frame iteration 0 sets the base again, undoing the previous
  // frame's last input.
  if (ACount == 0) {
    if (material) {
      if (FBaseTexture)
        material->SetInputTexture(FBaseTexture);
      else
        FBaseTexture = material->InputTexture();
    }
    // Nothing to clear when the rectangle replaces every pixel of the target.
    if (TFrameBufferObject* buffer = context->DefaultFrameBuf(); buffer && !RectReplacesTarget(APass)) {
      // Clears colour to transparent black and counts the clear.
      buffer->Clear(TRenderTarget::Color_0, fmx::TAlphaColorF::Create(0, 0, 0, 0), 1.0f, 0, true);
      CountColorClear();
    }
  } else if (material) {
    // The previous iteration's image, never the texture this one draws into.
    material->SetInputTexture(IterationTarget(ACount - 1));
  }
}

void TNorvaleRenderPassFXAA::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  if (TNorvaleContext* context = RendererContext()) {
    context->SetContextStates({fmx::TContextState::csZTestOff});
    context->SetContextStates({fmx::TContextState::csZWriteOff});
    context->SetContextStates({fmx::TContextState::csFrontFace});
    // The max keeps an Iterations of 0 from never restoring. With Iterations 0 or 1, ACount 0 is
    // the last; with Iterations 2, ACount 1 is.
    if (ACount + 1 >= std::max<Integer>(GetIterations(), 1)) RestoreCompositeTarget();
  }
  TNorvaleRenderPassController::DoOnEndRenderPass(ACount, APass);
}

}  // namespace Norvale
