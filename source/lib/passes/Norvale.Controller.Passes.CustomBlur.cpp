/*
 * Builds the GLSL text of a radial, a fast and a Gaussian blur (the last two in horizontal and
 * vertical forms) and drives them from a post pass. The pass owns a TBlurMaterialSource whose
 * TBlurMaterial registers every shader at initialization. On each apply the material picks one
 * shader from the blur type and either the blur mode or, in ping-pong mode, the parity of the
 * iteration the pass gave the source. For each iteration the pass sets that iteration, attaches a
 * target and feeds the material either the previous iteration's image or the remembered base
 * texture, restoring the composite target after the last one. Setters on the pass and source
 * forward to the material and do nothing while no material exists.
 */
#include "Norvale.Controller.Passes.CustomBlur.h"

#include <algorithm>
#include <sstream>

#include "Norvale.Renderer.h"
#include "fmx/Messaging.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TBlurMaterialSource, "Norvale.Controller.Passes.CustomBlur")
NV_IMPLEMENT_CLASS(TBlurMaterial, "Norvale.Controller.Passes.CustomBlur")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassBlur, "Norvale.Controller.Passes.CustomBlur")

namespace {

// Passes the texture coordinate through as TEX0 and the untransformed position as v_Position, and
// projects with _ModelViewProjMatrix, which DoApply sets from the owner pass.
const char* const BlurVertexShader =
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

// Prelude shared by every blur fragment shader: the _Input sampler, the varyings the vertex shader
// writes, and tex2D-style wrappers over texture so the bodies below can use those names.
const char* const FragmentHeader =
    "#version 430\r\n"
    "uniform sampler2D _Input;\r\n"
    "in vec4 v_Position;\r\n"
    "in vec4 TEX0;\r\n"
    "layout(location = 0) out vec4 o_FragColor;\r\n"
    "vec4 tex2D(sampler2D s, vec2 uv) { return texture(s, uv); }\r\n"
    "vec4 tex2DProj(sampler2D s, vec4 uv) { return textureProj(s, uv); }\r\n"
    "vec4 tex3D(sampler3D s, vec3 uv) { return texture(s, uv); }\r\n"
    "vec4 texCube(samplerCube s, vec3 uv) { return texture(s, uv); }\r\n";

// Tone mapping: exposure, the ACES filmic fit, sRGB output.
const char* const ToneMapLibrary =
    "vec3 linearToSRGB(vec3 c) { return pow(c, vec3(1.0 / 2.2)); }\r\n"
    "vec3 sRGBToLinear(vec3 c) { return pow(c, vec3(2.2)); }\r\n"
    "vec4 sRGBToLinear(vec4 c) { return vec4(sRGBToLinear(c.rgb), c.a); }\r\n"
    "vec3 toneMapACESFilm(vec3 x) {\r\n"
    "  return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);\r\n"
    "}\r\n"
    "const mat3 ACESInputMat = mat3(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);\r\n"
    "const mat3 ACESOutputMat = mat3(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);\r\n"
    "vec3 RRTAndODTFit(vec3 v) {\r\n"
    "  vec3 a = v * (v + 0.0245786) - 0.000090537;\r\n"
    "  vec3 b = v * (0.983729 * v + 0.4329510) + 0.238081;\r\n"
    "  return a / b;\r\n"
    "}\r\n"
    "vec3 toneMapACESFitted(vec3 color) {\r\n"
    "  color = ACESInputMat * color;\r\n"
    "  color = RRTAndODTFit(color);\r\n"
    "  return clamp(ACESOutputMat * color, 0.0, 1.0);\r\n"
    "}\r\n"
    "vec3 toneMap(vec3 color, float exposure) {\r\n"
    "  return linearToSRGB(toneMapACESFilm(color * exposure));\r\n"
    "}\r\n";

// Adds to the centre sample a ring of samples along 32 directions at 8 distances, each a fraction
// i of _Radius from 1/8 to 1, divides by a fixed count and tone-maps with _Exposure; _Radius is in
// texture-coordinate units, as RadiusFor computes it.
std::string RadialText() {
  std::string text = FragmentHeader;
  text +=
      "uniform vec2 _Radius;\r\n"
      "uniform float _Exposure;\r\n";
  // The library must come before main, which calls toneMap.
  text += ToneMapLibrary;
  text +=
      "void main() {\r\n"
      "  const float T = 6.28318530718;\r\n"
      "  vec2 uv = TEX0.xy;\r\n"
      "  vec4 colour = tex2D(_Input, uv);\r\n"
      "  for (float d = 0.0; d < T; d += T / 32.0) {\r\n"
      "    for (float i = 1.0 / 8.0; i <= 1.0; i += 1.0 / 8.0) {\r\n"
      "      colour += tex2D(_Input, uv + vec2(cos(d), sin(d)) * _Radius * i);\r\n"
      "    }\r\n"
      "  }\r\n"
      "  colour /= (8.0 * 32.0 - 15.0);\r\n"
      "  colour.rgb = toneMap(colour.rgb, _Exposure);\r\n"
      "  o_FragColor = colour;\r\n"
      "}\r\n";
  return text;
}

// Unrolled at generation into 19 lines; line k samples at pixel offset FastBlurFirstOffset + k
// along one axis (k = 0 gives -8, k = 18 gives +10), divided by _Width, clamped to 0..1 and
// weighted by FastBlurWeights[k].
std::string FastText(TPassBlurMode AMode) {
  std::string text = FragmentHeader;
  text += "uniform float _Width;\r\n";
  text += "void main() {\r\n  vec2 uv = TEX0.xy;\r\n  vec4 sum = vec4(0.0);\r\n";
  // Only the sampled component differs between modes, so one generator serves both.
  const char* axis = AMode == TPassBlurMode::Horizontal ? "x" : "y";
  for (int k = 0; k < 19; ++k) {
    const int offset = FastBlurFirstOffset + k;
    // The offset format keeps at least one decimal place so GLSL reads a float literal, e.g. -8 is
    // written "-8.0"; weights are written with ten decimals.
    text += "  { vec2 p = uv; p." + std::string(axis) + " = clamp(p." + axis + " + " +
            rtl::FormatFloat("0.0##########", offset) + " / _Width, 0.0, 1.0); sum += tex2D(_Input, p) * " +
            rtl::FormatFloat("0.0000000000", FastBlurWeights[k]) + "; }\r\n";
  }
  text += "  o_FragColor = sum;\r\n}\r\n";
  return text;
}

// Sigma 7 over KERNEL_SIZE 35, so main's loop runs k = -17 .. 17 along direction; each tap weighs
// gauss(k) + gauss(k + 1) and the sum is divided by the total weight, so the constant factor of
// gauss cancels out.
std::string GaussText(TPassBlurMode AMode) {
  std::string text = FragmentHeader;
  text +=
      "uniform float _Width;\r\n"
      "#define PI 3.14159265\r\n"
      "#define KERNEL_SIZE 35\r\n"
      "const float sigma = 7.0;\r\n"
      "float gauss(float x) { return 1.0 / (2.0 * PI * sigma * sigma) * exp(-(x * x) / (2.0 * sigma * sigma)); }\r\n"
      "float gauss(float x, float y) {\r\n"
      "  return 1.0 / (2.0 * PI * sigma * sigma) * exp(-(x * x + y * y) / (2.0 * sigma * sigma));\r\n"
      "}\r\n"
      "vec4 blurLinear(vec2 uv, vec2 texel, vec2 direction) {\r\n"
      "  vec4 sum = vec4(0.0);\r\n"
      "  float total = 0.0;\r\n"
      "  for (int k = -KERNEL_SIZE / 2; k <= KERNEL_SIZE / 2; k += 2) {\r\n"
      "    float w = gauss(float(k)) + gauss(float(k + 1));\r\n"
      "    float o = float(k) + gauss(float(k + 1)) / w;\r\n"
      "    sum += tex2D(_Input, uv + o * texel * direction) * w;\r\n"
      "    total += w;\r\n"
      "  }\r\n"
      "  return sum / total;\r\n"
      "}\r\n"
      "void main() {\r\n"
      "  vec2 uv = TEX0.xy;\r\n"
      "  vec2 texel = 1.0 / vec2(_Width, _Width);\r\n";
  // texel uses _Width on both axes; direction zeroes the axis that does not move.
  text += AMode == TPassBlurMode::Horizontal ? "  vec2 direction = vec2(1.0, 0.0);\r\n" : "  vec2 direction = vec2(0.0, 1.0);\r\n";
  text +=
      "  vec4 sum = vec4(0.0);\r\n"
      "  float total = 0.0;\r\n"
      "  for (int k = -KERNEL_SIZE / 2; k <= KERNEL_SIZE / 2; ++k) {\r\n"
      "    float w = gauss(float(k)) + gauss(float(k + 1));\r\n"
      "    sum += tex2D(_Input, uv + float(k) * texel * direction) * w;\r\n"
      "    total += w;\r\n"
      "  }\r\n"
      "  o_FragColor = sum / total;\r\n"
      "}\r\n";
  return text;
}

}  // namespace

// --- Source ----------------------------------------------------------------------------------

TBlurMaterialSource::TBlurMaterialSource(TNorvaleRenderPassController* AOwnerPass)
    : TNorvaleRenderPassMaterialSource(AOwnerPass) {
  // On every context reset the material gets its input pass's output texture again through
  // DoPassesChanged; the id is kept so the destructor can unsubscribe.
  FContextResetOvrId = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TContextResetMessage>(
      [this](rtl::TObject*, fmx::TMessageBase*) { DoPassesChanged(); });
}

TBlurMaterialSource::~TBlurMaterialSource() {
  // Unsubscribing here stops the handler, which captures this, from running after the source is
  // gone.
  fmx::TMessageManager::DefaultManager().Unsubscribe(fmx::TContextResetMessage::StaticClass(), FContextResetOvrId);
}

// Nil while no material exists or it is not a TBlurMaterial; every getter and setter below checks
// for that.
TBlurMaterial* TBlurMaterialSource::BlurMaterial() const { return dynamic_cast<TBlurMaterial*>(Material()); }

fmx::TMaterial* TBlurMaterialSource::CreateMaterial() {
  // The material is constructed with this source as its ASource, which GetInputTexture and
  // ChosenPixelShader read back through Source().
  SetHasMaterial(true);
  return rtl::Create<TBlurMaterial>(this);
}

// Without an input pass nothing changes here; GetInputTexture still refreshes the texture on
// apply.
void TBlurMaterialSource::DoPassesChanged() {
  if (InputPass())
    if (TBlurMaterial* material = BlurMaterial()) material->SetInputTexture(InputPass()->GetOutputTexture());
}

TPassBlurType TBlurMaterialSource::BlurType() const {
  // Without a material the type answers RadialBlur, as a new material holds, but Exposure below
  // answers 0, not the 1 a new material starts with.
  return BlurMaterial() ? BlurMaterial()->BlurType() : TPassBlurType::RadialBlur;
}
void TBlurMaterialSource::SetBlurType(TPassBlurType AValue) {
  if (TBlurMaterial* material = BlurMaterial()) material->SetBlurType(AValue);
}
Single TBlurMaterialSource::Exposure() const { return BlurMaterial() ? BlurMaterial()->Exposure() : 0; }
void TBlurMaterialSource::SetExposure(Single AValue) {
  if (TBlurMaterial* material = BlurMaterial()) material->SetExposure(AValue);
}

// --- Material --------------------------------------------------------------------------------

TBlurMaterial::TBlurMaterial(TNorvaleRenderPassMaterialSource* ASource) : TNorvaleRenderPassMaterial(ASource) {
  // These replace the in-class zeros: with amount 3, RadiusFor gives a 1024-wide texture an x
  // radius of 12/1024.
  FBlurAmount = 3.0f;
  FExposure = 1.0f;
}

const char* TBlurMaterial::VertexShaderText() { return BlurVertexShader; }
const char* TBlurMaterial::RadialShaderText() {
  // Built on first call and held in a function-local static, so the returned pointer stays valid
  // for the program's life.
  static const std::string text = RadialText();
  return text.c_str();
}
std::string TBlurMaterial::SeparableShaderText(TPassBlurType AType, TPassBlurMode AMode) {
  return AType == TPassBlurType::FastBlur ? FastText(AMode) : GaussText(AMode);
}

// E.g. 20 becomes 15 and -1 becomes 0; at 0, RadiusFor and WidthFor fall back to the context size
// and to 32.
void TBlurMaterial::SetBlurAmount(Single AValue) { FBlurAmount = std::clamp(AValue, 0.0f, 15.0f); }

void TBlurMaterial::SetInputTexture(fmx::TTexture* AValue) {
  // The same texture again sends no DoChange.
  if (FInputTexture == AValue) return;
  FInputTexture = AValue;
  DoChange();
}

// Without a source the stored texture is answered as is. Otherwise, except on odd ping-pong
// iterations, the stored texture is replaced from the first that applies: the input pass's output,
// the previous render texture of a Norvale context, or the context's own texture. When none
// applies, the stored one is kept and answered.
fmx::TTexture* TBlurMaterial::GetInputTexture(fmx::TContext3D* AContext) {
  if (!Source()) return FInputTexture;
  // An odd ping-pong iteration filters what the one before drew, which its pass has given
  // as the input: taking the pass's input again would throw the first filter away.
  auto* source = dynamic_cast<TBlurMaterialSource*>(Source());
  auto* pass = source ? dynamic_cast<TNorvaleRenderPassBlur*>(source->OwnerPass()) : nullptr;
  if (pass && pass->PingPongMode() && source->Iteration() % 2 == 1) return FInputTexture;
  if (Source()->InputPass())
    SetInputTexture(Source()->InputPass()->GetOutputTexture());
  else if (auto* context = dynamic_cast<TNorvaleContext*>(AContext))
    // The image the renderer before the pass produced; the applying context's texture is
    // the target being drawn into, which cannot be sampled at the same time.
    SetInputTexture(GetPreviousRenderTexture(context));
  else if (AContext)
    SetInputTexture(AContext->Texture());
  return FInputTexture;
}

// All six shaders are registered up front, so a change of type or mode on apply only switches
// between them; every name carries InstanceNumber, giving each material its own set.
void TBlurMaterial::DoInitialize() {
  const std::string n = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  using V = fmx::TContextShaderVariable;
  const auto pixel = fmx::TContextShaderKind::PixelShader;
  FVertexShader = RegisterShader("CustomBlur-" + n + ".fvs", fmx::TContextShaderKind::VertexShader, BlurVertexShader,
                                 {V::Create("ModelViewProjMatrix", K::Matrix, 0, 4)});
  FRadial = RegisterShader("CustomRadialBlurH-" + n + ".fps", pixel, RadialText(),
                           {V::Create("Input", K::Texture, 0, 0), V::Create("Radius", K::Float2, 1, 1),
                            V::Create("Exposure", K::Float, 2, 1)});
  const fmx::TContextShaderVariables separable = {V::Create("Input", K::Texture, 0, 0), V::Create("Width", K::Float, 1, 1)};
  FFastBlurH = RegisterShader("CustomFastBlurH-" + n + ".fps", pixel, FastText(TPassBlurMode::Horizontal), separable);
  FFastBlurV = RegisterShader("CustomFastBlurV-" + n + ".fps", pixel, FastText(TPassBlurMode::Vertical), separable);
  FGaussBlurH = RegisterShader("CustomGaussBlurH-" + n + ".fps", pixel, GaussText(TPassBlurMode::Horizontal), separable);
  FGaussBlurV = RegisterShader("CustomGaussBlurV-" + n + ".fps", pixel, GaussText(TPassBlurMode::Vertical), separable);
  // Vertex and radial shaders are the initial pair; DoApply binds the chosen pixel shader on every
  // apply.
  SetShaders(FVertexShader, FRadial);
}

// Radial ignores mode and iteration. In ping-pong mode iteration 0 is horizontal and iteration 1
// vertical on that result; otherwise FBlurMode decides.
fmx::TContextShader* TBlurMaterial::ChosenPixelShader() const {
  if (FBlurType == TPassBlurType::RadialBlur) return FRadial.get();
  auto* source = dynamic_cast<TBlurMaterialSource*>(Source());
  auto* pass = source ? dynamic_cast<TNorvaleRenderPassBlur*>(source->OwnerPass()) : nullptr;
  bool horizontal;
  if (pass && pass->PingPongMode())
    horizontal = source->Iteration() % 2 == 0;
  else
    horizontal = FBlurMode == TPassBlurMode::Horizontal;
  if (FBlurType == TPassBlurType::FastBlur) return (horizontal ? FFastBlurH : FFastBlurV).get();
  return (horizontal ? FGaussBlurH : FGaussBlurV).get();
}

void TBlurMaterial::DoApply(fmx::TContext3D* AContext) {
  fmx::TContextShader* pixel = ChosenPixelShader();
  AContext->SetShaders(FVertexShader.get(), pixel);
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  // The matrix is set only on a Norvale context with an owner pass.
  if (context && Source() && Source()->OwnerPass())
    context->SetShaderVariable("ModelViewProjMatrix", Source()->OwnerPass()->GetCurrentModelViewProjectionMatrix(), true);
  fmx::TTexture* texture = GetInputTexture(AContext);
  // An empty input throws at run time but is let through in the designer.
  if (!texture && !Designing()) throw rtl::Exception("blur pass - input texture empty");
  AContext->SetShaderVariable("Input", texture);
  // Scalars go to the shader as the x of a one-element vector span.
  const fmx::TVector3D exposure{FExposure, 0, 0, 0};
  AContext->SetShaderVariable("Exposure", std::span<const fmx::TVector3D>(&exposure, 1));
  if (FBlurType == TPassBlurType::RadialBlur) {
    const fmx::TVector3D radius = RadiusFor(texture, AContext);
    AContext->SetShaderVariable("Radius", std::span<const fmx::TVector3D>(&radius, 1));
  } else {
    const fmx::TVector3D width = WidthFor(texture);
    AContext->SetShaderVariable("Width", std::span<const fmx::TVector3D>(&width, 1));
  }
}

// Radius in UV units is four times the blur amount in pixels over the texture size, or over the
// context size without a texture or at amount 0, when b is 0 anyway; e.g. amount 3 on 800x600
// gives (12/800, 12/600) = (0.015, 0.02).
fmx::TVector3D TBlurMaterial::RadiusFor(const fmx::TTexture* ATexture, const fmx::TContext3D* AContext) const {
  const bool sized = ATexture && FBlurAmount > 0;
  const Single b = FBlurAmount * 4;
  const Single width = sized ? static_cast<Single>(ATexture->Width()) : static_cast<Single>(AContext->Width());
  const Single height = sized ? static_cast<Single>(ATexture->Height()) : static_cast<Single>(AContext->Height());
  return {b / width, b / height, 0, 0};
}

// Texture extent along the mode's axis divided by the amount, so one offset step spans amount
// pixels; e.g. width 1024 and amount 4 give 256, and offset 10 moves 10/256 in UV, which is 40
// pixels. Without a texture or at amount 0 it is 32.
fmx::TVector3D TBlurMaterial::WidthFor(const fmx::TTexture* ATexture) const {
  Single w = 32;
  if (ATexture && FBlurAmount > 0)
    w = static_cast<Single>(FBlurMode == TPassBlurMode::Horizontal ? ATexture->Width() : ATexture->Height()) / FBlurAmount;
  return {w, 0, 0, 0};
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassBlur::TNorvaleRenderPassBlur(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleRenderPassController(AOwner, std::move(AId)) {
  // InitDefaults sets the same two values again.
  SetIterationsField(1);
  FPingPongMode = true;
}

// Frees the source made by CreateShaderSource.
TNorvaleRenderPassBlur::~TNorvaleRenderPassBlur() { FreeShader(); }

// A Post pass drawing a rectangle into a frame buffer, its renderer ignoring render targets,
// composite control, emissive blur and global illumination, with blending off on buffer 0.
void TNorvaleRenderPassBlur::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Post);
  SetMethod(TRenderPassMethod::RectToFBO);
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  SetBlending(0, TBlendSetting::Create(false, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne,
                                       TBlendFactor::bfOne, TBlendFactor::bfOne));
  // Any earlier source is freed before the new one is set.
  FreeShader();
  SetShader(CreateShaderSource());
  SetIterationsField(1);
  FPingPongMode = true;
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassBlur::CreateShaderSource() {
  return rtl::Create<TBlurMaterialSource>(this);
}

// Flags are set again right before the base builds the renderer, so they hold even if changed
// since InitDefaults.
void TNorvaleRenderPassBlur::CreateRenderer() {
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  TNorvaleRenderPassController::CreateRenderer();
}

TBlurMaterial* TNorvaleRenderPassBlur::Material() const {
  return Shader() ? dynamic_cast<TBlurMaterial*>(Shader()->Material()) : nullptr;
}

TPassBlurType TNorvaleRenderPassBlur::BlurType() const {
  return Material() ? Material()->BlurType() : TPassBlurType::RadialBlur;
}

void TNorvaleRenderPassBlur::SetBlurType(TPassBlurType AValue) {
  if (TBlurMaterial* material = Material()) material->SetBlurType(AValue);
  // The base setter is called directly because with no material BlurType answers RadialBlur and
  // this class's override would force 1; separable kinds get their two halves either way.
  TNorvaleRenderPassController::SetIterations(AValue == TPassBlurType::RadialBlur ? 1 : 2);
}

TPassBlurMode TNorvaleRenderPassBlur::BlurMode() const {
  return Material() ? Material()->BlurMode() : TPassBlurMode::Horizontal;
}
void TNorvaleRenderPassBlur::SetBlurMode(TPassBlurMode AValue) {
  if (TBlurMaterial* material = Material()) material->SetBlurMode(AValue);
}
Single TNorvaleRenderPassBlur::BlurAmount() const { return Material() ? Material()->BlurAmount() : 0; }
void TNorvaleRenderPassBlur::SetBlurAmount(Single AValue) {
  if (TBlurMaterial* material = Material()) material->SetBlurAmount(AValue);
}
Single TNorvaleRenderPassBlur::Exposure() const { return Material() ? Material()->Exposure() : 0; }
void TNorvaleRenderPassBlur::SetExposure(Single AValue) {
  if (TBlurMaterial* material = Material()) material->SetExposure(AValue);
}

void TNorvaleRenderPassBlur::SetIterations(Integer AValue) {
  // Reads the current type, so set the type first; with no material the type is radial and the
  // count becomes 1.
  TNorvaleRenderPassController::SetIterations(BlurType() == TPassBlurType::RadialBlur ? 1 : AValue);
}

// In ping-pong mode with a renderer composite texture, that texture is answered; otherwise the
// pass's output texture.
fmx::TTexture* TNorvaleRenderPassBlur::GetFinalOutputTexture() {
  if (FPingPongMode && Renderer() && Renderer()->CompositeTexture()) return Renderer()->CompositeTexture()->Texture();
  return GetOutputTexture();
}

// Each iteration gets a full barrier, depth test and write off, colour writes on and the viewport
// camera before the iteration reaches the source.
void TNorvaleRenderPassBlur::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  TMemoryBarrierFlags all;
  // Every flag from 0 to MemoryBarrierFlagCount - 1 is included.
  for (int i = 0; i < MemoryBarrierFlagCount; ++i) all.Include(static_cast<TMemoryBarrierFlag>(i));
  context->SetMemoryBarrierBits(all);
  context->SetContextStates({fmx::TContextState::csZTestOff, fmx::TContextState::csZWriteOff,
                             fmx::TContextState::csColorWriteOn, fmx::TContextState::csFrontFace});
  ApplyViewportCamera(context);
  // ChosenPixelShader and GetInputTexture read this iteration when the material applies.
  if (TBlurMaterialSource* source = BlurSource()) source->SetIteration(ACount);
  if (!FPingPongMode) return;
  TBlurMaterial* material = Material();
  AttachIterationTarget(ACount);
  if (ACount % 2 == 1) {
    // The previous iteration's image, never the texture this one draws into.
    if (material) material->SetInputTexture(IterationTarget(ACount - 1));
  } else {
    if (material) {
      // The first even iteration records the input it was given; later even ones, e.g. iteration 2
      // of four, restart from it rather than from the target set at iteration 1. It stays until
      // ForgetBaseTexture clears it.
      if (FBaseTexture)
        material->SetInputTexture(FBaseTexture);
      else
        FBaseTexture = material->InputTexture();
    }
    // Even iterations clear colour 0 of the default frame buffer to transparent before drawing.
    if (TFrameBufferObject* buffer = context->DefaultFrameBuf())
      buffer->Clear(TRenderTarget::Color_0, fmx::TAlphaColorF::Create(0, 0, 0, 0), 1.0f, 0, true);
  }
}

void TNorvaleRenderPassBlur::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  if (TNorvaleContext* context = RendererContext()) {
    context->SetContextStates({fmx::TContextState::csZTestOff});
    context->SetContextStates({fmx::TContextState::csZWriteOff});
    context->SetContextStates({fmx::TContextState::csFrontFace});
    // With two iterations, ACount 1 gives 2 >= 2 and the composite target is restored; the max
    // keeps a count of 0 acting as 1.
    if (FPingPongMode && ACount + 1 >= std::max<Integer>(GetIterations(), 1)) RestoreCompositeTarget();
  }
  TNorvaleRenderPassController::DoOnEndRenderPass(ACount, APass);
}

}  // namespace Norvale
