/*
 * Renders the render list in a Pre pass into a single-channel half-float target that holds depth.
 * TCustomDepthMaterial chooses a shader pair from its depth method on each apply: window depth
 * from gl_FragCoord.z, clip-space z or view-space z; the pass reaches that method through its
 * TCustomDepthMaterialSource. Each render pass clears colour and depth, sets the camera from the
 * pass's view matrix and stores view × projection, which GetTextureMatrix answers with or without
 * the bias matrix.
 */
#include "Norvale.Controller.Passes.CustomDepth.h"

#include "Norvale.Renderer.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TCustomDepthMaterialSource, "Norvale.Controller.Passes.CustomDepth")
NV_IMPLEMENT_CLASS(TCustomDepthMaterial, "Norvale.Controller.Passes.CustomDepth")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassCustomDepth, "Norvale.Controller.Passes.CustomDepth")
NV_PUBLISHED(TNorvaleRenderPassCustomDepth) {
  using C = TNorvaleRenderPassCustomDepth;
  return {
      Prop("DepthMethod", &C::DepthMethod, &C::SetDepthMethod),
  };
}

namespace {

// Registration runs once during static initialization; the constant only gives the lambda a place
// to run.
const bool GControllerPassesCustomDepthRegistered = [] {
  rtl::RegisterClasses({TNorvaleRenderPassCustomDepth::StaticClass()});
  return true;
}();

const char* const DepthVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "void main() {\r\n"
    "  gl_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "}\r\n";

// Writes window-space depth.
const char* const DepthPixelShader =
    "#version 430\r\n"
    "layout(location = 0) out float o_FragColor;\r\n"
    "void main() {\r\n"
    "  o_FragColor = gl_FragCoord.z;\r\n"
    "}\r\n";

// v_Position is in clip space, so DepthZPixelShader writes clip z without dividing by w.
const char* const DepthMVPZVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "out vec4 v_Position;\r\n"
    "void main() {\r\n"
    "  v_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "  gl_Position = v_Position;\r\n"
    "}\r\n";

// v_Position is in view space, so DepthZPixelShader writes view-space z while the projection only
// places the fragment.
const char* const DepthMVZVertexShader =
    "#version 430\r\n"
    "in vec3 a_Position;\r\n"
    "uniform mat4 _ModelViewProjMatrix;\r\n"
    "uniform mat4 _ModelMatrix;\r\n"
    "uniform mat4 _ViewMatrix;\r\n"
    "out vec4 v_Position;\r\n"
    "void main() {\r\n"
    "  v_Position = (_ViewMatrix * _ModelMatrix) * vec4(a_Position, 1.0);\r\n"
    "  gl_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);\r\n"
    "}\r\n";

const char* const DepthZPixelShader =
    "#version 430\r\n"
    "in vec4 v_Position;\r\n"
    "layout(location = 0) out float o_FragColor;\r\n"
    "void main() {\r\n"
    "  o_FragColor = v_Position.z;\r\n"
    "}\r\n";

}  // namespace

// The translation sits in the last row, so x, y and z are halved and then raised by 0.5: -1 maps
// to 0, 0 to 0.5 and 1 to 1.
fmx::TMatrix3D PassBiasMatrix() {
  return fmx::TMatrix3D::Create(0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1);
}

// --- Source ----------------------------------------------------------------------------------

fmx::TMaterial* TCustomDepthMaterialSource::CreateMaterial() {
  SetHasMaterial(true);
  return rtl::Create<TCustomDepthMaterial>(this);
}

TDepthMethod TCustomDepthMaterialSource::DepthMethod() {
  auto* material = dynamic_cast<TCustomDepthMaterial*>(Material());
  return material ? material->DepthMethod() : TDepthMethod::dmDefault;
}

void TCustomDepthMaterialSource::SetDepthMethod(TDepthMethod AValue) {
  if (auto* material = dynamic_cast<TCustomDepthMaterial*>(Material())) material->SetDepthMethod(AValue);
}

// --- Material --------------------------------------------------------------------------------

void TCustomDepthMaterial::DoInitialize() {
  // The default pair and both z vertex shaders get instance-numbered names kept in FVSNames; only
  // the z pixel shader is shared.
  const std::string number = InstanceNumber();
  using K = fmx::TContextShaderVariableKind;
  const auto mvp = fmx::TContextShaderVariable::Create("ModelViewProjMatrix", K::Matrix, 0, 4);
  FVSNames[0] = "CustomDepth-" + number + ".fvs";
  FVSNames[1] = "CustomDepthMVPZ-" + number + ".fvs";
  FVSNames[2] = "CustomDepthMVZ-" + number + ".fvs";
  FVertexShader = RegisterShader(FVSNames[0], fmx::TContextShaderKind::VertexShader, DepthVertexShader, {mvp});
  FPixelShader = RegisterShader("CustomDepth-" + number + ".fps", fmx::TContextShaderKind::PixelShader,
                                DepthPixelShader, {});
  FVertexShaderMVPZ =
      RegisterShader(FVSNames[1], fmx::TContextShaderKind::VertexShader, DepthMVPZVertexShader, {mvp});
  FVertexShaderMVZ = RegisterShader(FVSNames[2], fmx::TContextShaderKind::VertexShader, DepthMVZVertexShader,
                                    {mvp, fmx::TContextShaderVariable::Create("ModelMatrix", K::Matrix, 1, 4),
                                     fmx::TContextShaderVariable::Create("ViewMatrix", K::Matrix, 2, 4)});
  // One name for every depth material: a later material takes the name over, and each
  // keeps its own reference, so freeing one leaves the others' shader alive.
  FPixelShaderZ = fmx::TShaderManager::GetSharedShader(PixelShaderZName());
  if (!FPixelShaderZ)
    FPixelShaderZ = RegisterShader(PixelShaderZName(), fmx::TContextShaderKind::PixelShader, DepthZPixelShader, {});
  SetShaders(FVertexShader, FPixelShader);
}

void TCustomDepthMaterial::DoApply(fmx::TContext3D* AContext) {
  // The pair is chosen before the base apply, so a changed method takes effect on the next draw;
  // any method but the two z methods, dmDefault included, uses the window-depth pair.
  switch (FDepthMethod) {
    case TDepthMethod::dmMVPPosZ:
      SetShaders(FVertexShaderMVPZ, FPixelShaderZ);
      break;
    case TDepthMethod::dmModelViewPosZ:
      SetShaders(FVertexShaderMVZ, FPixelShaderZ);
      break;
    default:
      SetShaders(FVertexShader, FPixelShader);
      break;
  }
  TNorvaleRenderPassMaterial::DoApply(AContext);
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context) return;
  context->SetContextStates(
      {fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn, fmx::TContextState::csFrontFace});
  // The matrix is set only on a Norvale context with an owner pass.
  if (Source() && Source()->OwnerPass())
    context->SetShaderVariable("ModelViewProjMatrix", Source()->OwnerPass()->GetCurrentModelViewProjectionMatrix(),
                               true);
  // Only the view-space z vertex shader declares these two matrices.
  if (FDepthMethod == TDepthMethod::dmModelViewPosZ) {
    context->SetShaderVariable("ModelMatrix", context->CurrentMatrix(), true);
    context->SetShaderVariable("ViewMatrix", context->CurrentCameraMatrix(), true);
  }
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassCustomDepth::~TNorvaleRenderPassCustomDepth() { FreeShader(); }

// Pre pass drawing the render list into a frame buffer; the clear values below are used in
// DoOnRenderPass, and any earlier source is freed before the new one is set.
void TNorvaleRenderPassCustomDepth::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Pre);
  SetMethod(TRenderPassMethod::RenderListToFBO);
  SetRenderProc(TRenderPassRenderingProc::ListRendering);
  SetRendererFlags({TRendererFlag::IgnoreRenderTargets, TRendererFlag::IgnoreCompositeCtrl,
                    TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  SetDirty();
  FDefaultColor = fmx::TAlphaColor(0xFF000000);
  FDefaultDepth = 1;
  FreeShader();
  SetShader(CreateShaderSource());
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassCustomDepth::CreateShaderSource() {
  auto* source = rtl::Create<TCustomDepthMaterialSource>(this);
  source->SetStored(false);
  return source;
}

void TNorvaleRenderPassCustomDepth::CreateRenderer() {
  TNorvaleRenderPassController::CreateRenderer();
  // Only colour 0 is a render target; the depth attachment is still cleared in DoOnRenderPass.
  if (Renderer()) Renderer()->SetRenderTargets({TRenderTarget::Color_0});
}

void TNorvaleRenderPassCustomDepth::DoOnCreateCompositeTexture(rtl::TObject*, const fmx::TPoint& ASize, Single AScale,
                                                               TNorvaleTextureBitmap*& ATexture) {
  // Builds a one-channel R16F half-float render target of at least 1x1, e.g. size (0, 300) gives
  // 1x300, linearly filtered and clamped to a white border, so lookups outside the map read 1, the
  // default clear depth.
  TNorvaleTextureBitmap* texture = TNorvaleTextureBitmap::Create();
  texture->BeginSetup();
  try {
    texture->SetStyle({fmx::TTextureStyle::RenderTarget});
    texture->SetSize(std::max(ASize.X, 1), std::max(ASize.Y, 1));
    texture->SetDataType(TNorvaleTextureDataType::dtHalfFloat);
    texture->SetComponents(TPixelFormatEx::R16F);
    texture->SetFormat(TPixelFormatEx::R);
    texture->SetMinFilter(fmx::TTextureFilter::Linear);
    texture->SetMagFilter(fmx::TTextureFilter::Linear);
    texture->SetWrapS(TNorvaleTextureWrap::ClampToBorder);
    texture->SetWrapT(TNorvaleTextureWrap::ClampToBorder);
    texture->SetBorderColor(fmx::TAlphaColorF::Create(1, 1, 1, 1));
  } catch (...) {
    texture->EndSetup();
    texture->Free();
    throw;
  }
  texture->EndSetup();
  // Scale is applied only after setup has ended.
  texture->Texture()->SetTextureScale(AScale);
  ATexture = texture;
}

TDepthMethod TNorvaleRenderPassCustomDepth::DepthMethod() const {
  auto* source = dynamic_cast<TCustomDepthMaterialSource*>(Shader());
  return source ? source->DepthMethod() : TDepthMethod::dmDefault;
}

void TNorvaleRenderPassCustomDepth::SetDepthMethod(TDepthMethod AValue) {
  if (auto* source = dynamic_cast<TCustomDepthMaterialSource*>(Shader())) source->SetDepthMethod(AValue);
}

void TNorvaleRenderPassCustomDepth::SetMapSize(const fmx::TPoint& AValue) {
  // A new map size marks the pass dirty.
  SetViewportSize(AValue);
  SetDirty();
}

fmx::TMatrix3D TNorvaleRenderPassCustomDepth::BiasMatrix() const { return PassBiasMatrix(); }

TCustomDepthMaterial* TNorvaleRenderPassCustomDepth::Material() const {
  return Shader() ? dynamic_cast<TCustomDepthMaterial*>(Shader()->Material()) : nullptr;
}

fmx::TMatrix3D TNorvaleRenderPassCustomDepth::GetTextureMatrix(fmx::TContext3D*, bool AUseBias) {
  // FTexMatrix is the value SetupMatrices last stored; the bias is multiplied after view and
  // projection.
  return AUseBias ? FTexMatrix * PassBiasMatrix() : FTexMatrix;
}

void TNorvaleRenderPassCustomDepth::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  context->SetContextStates(
      {fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn, fmx::TContextState::csFrontFace});
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) {
    // Colour and depth are cleared to the defaults, then only colour 0 is prepared for drawing.
    buffer->Clear({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::TAlphaColorF::Create(FDefaultColor),
                  FDefaultDepth, 0, true);
    buffer->Prepare({TRenderTarget::Color_0});
  }
  SetupMatrices(context);
}

void TNorvaleRenderPassCustomDepth::SetupMatrices(fmx::TContext3D* AContext) {
  if (!AContext) return;
  const fmx::TMatrix3D view = GetViewMatrix(AContext);
  const fmx::TMatrix3D projection = GetProjectionMatrix(AContext);
  // Kept as view × projection for GetTextureMatrix.
  FTexMatrix = view * projection;
  AContext->SetCameraMatrix(view);
  // The angle of view is copied only when a viewport with a current camera exists.
  if (Viewport())
    if (fmx::TCamera* camera = Viewport()->GetCurrentCamera()) AContext->SetCameraAngleOfView(camera->AngleOfView());
}

}  // namespace Norvale
