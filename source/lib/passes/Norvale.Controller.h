// Render-pass components. A pass renders something off-screen once per frame, before the
// main scene (Pre), into every draw of it (Intermediate) or after it (Post): it binds itself
// to a viewport, owns a renderer whose shared context it draws into and a pass material
// source whose material shades what it draws, and registers a context-side TRenderPass
// with the viewport context's registry. The context runs the pass through
// IRenderPassController.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Norvale.Context.Rendering.h"
#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.Types.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Context.h"
#include "fmx/Context3D.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/Materials.h"
#include "fmx/MeshData.h"
#include "fmx/Objects3D.h"
#include "fmx/Textures.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "rtl/TypInfo.h"

namespace Norvale {

class TRenderer;
class TNorvaleRenderPassController;
class TNorvaleRenderPassMaterialSource;

enum class TRendererType : std::uint8_t { ForwardRenderer, LegacyRenderer };
enum class TRendererFlag : std::uint8_t { IgnoreRenderTargets, IgnoreCompositeCtrl, IgnoreEmissiveBlur, IgnoreGlobalIllum };
using TRendererFlags = rtl::TSet<TRendererFlag>;

NV_ENUM_INFO(TRenderPassType, "TRenderPassType", "Pre", "Intermediate", "Post")
NV_ENUM_INFO(TRenderPassMethod, "TRenderPassMethod", "RenderListToFBO", "RectToFBO")
NV_ENUM_INFO(TRenderPassRenderingProc, "TRenderPassRenderingProc", "DefaultRendering", "ListRendering")
NV_ENUM_INFO(TRendererType, "TRendererType", "ForwardRenderer", "LegacyRenderer")

// ASender: the controller; AContext: its renderer's shared context; ACount: the iteration
// (from 0); APass: the context-side pass.
using TRenderPassEvent =
    std::function<void(rtl::TObject* ASender, fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass)>;
NV_EVENT_INFO(TRenderPassEvent, "TRenderPassEvent")

// The composite-texture callback of a renderer: a handler that sets ATexture supplies it.
using TOnRendererCreateCompositeTexture =
    std::function<void(rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale, TNorvaleTextureBitmap*& ATexture)>;

// A number unique in the process for the life of the program (pass and shader names).
std::uint64_t NextInstanceNumber();

// The nearest viewport above AObject: the parent chain, starting at the owner when the
// object has no parent; nullptr when there is none.
INorvaleViewport* FindViewport(fmx::TFmxObject* AObject);

// A framework object that can be switched off.
class TNorvaleController : public fmx::TFmxObject {
  NV_CLASS(TNorvaleController, fmx::TFmxObject)
  NV_PUBLISHED_DECL(TNorvaleController)
 public:
  explicit TNorvaleController(rtl::TComponent* AOwner) : TFmxObject(AOwner) {}
  virtual void SetEnabledValue(bool AValue) { FEnabled = AValue; }
  virtual bool GetEnabledValue() const { return FEnabled; }

 private:
  bool FEnabled = true;
};

// One control of a pass's allowed or ignored list.
class TNorvaleManagedControl : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleManagedControl, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleManagedControl)
 public:
  explicit TNorvaleManagedControl(rtl::TCollection* ACollection) : TCollectionItem(ACollection) {}
  fmx::TControl3D* Control() const { return FControl; }
  void SetControl(fmx::TControl3D* AValue) { FControl = AValue; }
  std::string DisplayName() const override { return FName; }
  void SetDisplayName(const std::string& AValue) override { FName = AValue; }
  // On removal of Control, Control becomes nil.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);

 protected:
  void AssignTo(rtl::TPersistent* ADest) override;

 private:
  std::string FName;
  fmx::TControl3D* FControl = nullptr;
};

class TNorvaleManagedControls : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleManagedControls, rtl::TOwnedCollection)
 public:
  explicit TNorvaleManagedControls(rtl::TPersistent* AOwner)
      : TOwnedCollection(AOwner, TNorvaleManagedControl::StaticClass()) {}
  TNorvaleManagedControl* Item(int AIndex) const { return static_cast<TNorvaleManagedControl*>(Items(AIndex)); }
  // First item whose Control is ACtrl, else -1.
  int IndexOf(const fmx::TControl3D* ACtrl) const;
  bool Contains(const fmx::TControl3D* ACtrl) const { return IndexOf(ACtrl) >= 0; }
  TNorvaleManagedControl* GetManagedControl(const fmx::TControl3D* ACtrl) const;
  void Remove(const fmx::TControl3D* ACtrl);
  // Forwards a removal to every item.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
};

// The base of every pass material: a framework material drawing with its own shaders.
class TNorvaleRenderPassMaterial : public fmx::TCustomMaterial {
  NV_CLASS(TNorvaleRenderPassMaterial, fmx::TCustomMaterial)
 public:
  explicit TNorvaleRenderPassMaterial(TNorvaleRenderPassMaterialSource* ASource) : FSource(ASource) {}
  // Lets the shader manager go of the shaders this material registered: their names are
  // unique to the material, so nothing else would ever free them or the programs linked
  // with them.
  ~TNorvaleRenderPassMaterial() override;
  TNorvaleRenderPassMaterialSource* Source() const { return FSource; }
  // The image of the renderer that was current when the owner pass began (its attached
  // renderer's when set), else AContext's current texture. AContext must be an engine
  // context (EInvalidCast otherwise).
  virtual fmx::TTexture* GetPreviousRenderTexture(fmx::TContext3D* AContext);

 protected:
  // A number unique to this material, for its shader names.
  std::string InstanceNumber() const;
  // Registers a shader with the framework's shader manager from one GLSL text and keeps a
  // reference of its own; the material unregisters it when it is freed.
  std::shared_ptr<fmx::TContextShader> RegisterShader(const std::string& AName, fmx::TContextShaderKind AKind,
                                                     const std::string& AText, fmx::TContextShaderVariables AVariables);
  // Whether the owner pass is being designed.
  bool Designing() const;

 private:
  TNorvaleRenderPassMaterialSource* FSource = nullptr;
  // One number per material object, never its address (addresses are reused).
  std::uint64_t FNumber = NextInstanceNumber();
  // What RegisterShader registered: the name and the shader the manager held under it.
  std::vector<std::pair<std::string, const fmx::TContextShader*>> FRegistered;
};

// The base of every pass material source: made without a component owner and freed by the
// pass that holds it in Shader.
class TNorvaleRenderPassMaterialSource : public fmx::TMaterialSource, public IValidMaterialSource {
  NV_CLASS(TNorvaleRenderPassMaterialSource, fmx::TMaterialSource)
 public:
  explicit TNorvaleRenderPassMaterialSource(TNorvaleRenderPassController* AOwnerPass)
      : TMaterialSource(nullptr), FOwnerPass(AOwnerPass) {}
  TNorvaleRenderPassController* OwnerPass() const { return FOwnerPass; }
  void SetOwnerPass(TNorvaleRenderPassController* AValue) { FOwnerPass = AValue; }
  TNorvaleRenderPassController* InputPass() const { return FInputPass; }
  // Stores a different pass and calls DoPassesChanged.
  virtual void SetInputPass(TNorvaleRenderPassController* AValue);
  bool HasMaterial() const { return FHasMaterial; }
  void PassesChanged(rtl::TObject* /*Sender*/) { DoPassesChanged(); }
  fmx::TMaterial* GetValidMaterial() override { return Material(); }
  // Writes InputPass without telling the source.
  void SetInputPassField(TNorvaleRenderPassController* AValue) { FInputPass = AValue; }

 protected:
  virtual void DoPassesChanged() = 0;
  void SetHasMaterial(bool AValue) { FHasMaterial = AValue; }

 private:
  TNorvaleRenderPassController* FOwnerPass = nullptr;
  TNorvaleRenderPassController* FInputPass = nullptr;
  bool FHasMaterial = false;
};

class TNorvaleRenderPassController : public TNorvaleController, public IRenderPassController {
  NV_CLASS(TNorvaleRenderPassController, TNorvaleController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassController)
 public:
  explicit TNorvaleRenderPassController(rtl::TComponent* AOwner) : TNorvaleRenderPassController(AOwner, "") {}
  TNorvaleRenderPassController(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassController() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void SetName(const std::string& AValue) override;

  // --- IRenderPassController
  bool GetEnabled() const override { return GetEnabledValue(); }
  void SetEnabled(bool AValue) override { SetEnabledValue(AValue); }
  void IncFrameCount() override { ++FFrameCount; }
  bool RenderingSkipped() const override { return FDoSkipRendering; }
  void ResetSkippedRendering() override { FDoSkipRendering = false; }
  void BeginRenderPassRendering(fmx::TContext3D* AContext, fmx::TAlphaColor AFill, Single ADepth,
                                Cardinal AStencil) override;
  void EndRenderPassRendering(fmx::TContext3D* AContext) override;
  fmx::TPoint ComputeRenderingSize(fmx::TContext3D* AContext, Integer AWidth, Integer AHeight) override;
  rtl::TObject* GetShader() const override { return FShader; }
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const override;
  Integer GetIterations() const override { return FIterations; }
  TRenderPassRenderingProc GetRenderProc() const override { return FRenderProc; }
  TRenderPassMethod GetMethod() const override { return FMethod; }
  void RenderToContext(fmx::TContext3D* AContext, fmx::TTexture* ATexture, const fmx::TRect& ARect,
                       const fmx::TPoint& ADstPos) override;
  fmx::TTexture* GetOutputTexture() override;

  // --- properties
  const std::string& Id() const { return FId; }
  virtual void SetId(const std::string& AValue);
  TRenderPassType Type() const { return FType; }
  virtual void SetType(TRenderPassType AValue);
  void SetMethod(TRenderPassMethod AValue) { FMethod = AValue; }
  void SetRenderProc(TRenderPassRenderingProc AValue) { FRenderProc = AValue; }
  INorvaleViewport* Viewport() const { return FViewport; }
  virtual void SetViewport(INorvaleViewport* AValue);
  // The viewport as a component (published form).
  fmx::TFmxObject* ViewportObject() const;
  void SetViewportObject(fmx::TFmxObject* AValue);
  virtual void SetIterations(Integer AValue) { FIterations = AValue; }
  Integer ViewportWidth();
  void SetViewportWidth(Integer AValue);
  Integer ViewportHeight();
  void SetViewportHeight(Integer AValue);
  bool OverwriteViewportSize() const { return FOverwriteViewportSize; }
  void SetOverwriteViewportSize(bool AValue) { FOverwriteViewportSize = AValue; }
  bool ScaleViewportSize() const { return FScaleViewportSize; }
  void SetScaleViewportSize(bool AValue) { FScaleViewportSize = AValue; }
  Single ViewportScale() const { return FViewportScale; }
  void SetViewportScale(Single AValue) { FViewportScale = AValue; }
  bool OverwriteColor() const { return FOverwriteColor; }
  virtual void SetOverwriteColor(bool AValue);
  fmx::TAlphaColor BackgroundColor() const { return FBackgroundColor; }
  virtual void SetBackgroundColor(fmx::TAlphaColor AValue);
  TNorvaleManagedControls* AllowedControls();
  void SetAllowedControls(TNorvaleManagedControls* AValue);
  TNorvaleManagedControls* IgnoredControls();
  void SetIgnoredControls(TNorvaleManagedControls* AValue);
  TNorvaleRenderPassMaterialSource* Shader() const { return FShader; }
  virtual void SetShader(TNorvaleRenderPassMaterialSource* AValue) { FShader = AValue; }
  TRendererType RendererType() const { return FRendererType; }
  virtual void SetRendererType(TRendererType AValue);
  TRenderer* Renderer() const { return FRenderer; }
  // Uses ARenderer without owning it.
  void SetRenderer(TRenderer* AValue) { FRenderer = AValue; }
  TRenderer* PreviousRenderer() const { return FPreviousRenderer; }
  TRendererFlags RendererFlags() const { return FRendererFlags; }
  void SetRendererFlags(TRendererFlags AValue) { FRendererFlags = AValue; }
  virtual TFrameBufferObject* FBO() const;
  virtual TNorvaleTextureBitmap* FBOTexture() const;
  const fmx::TPoint& ViewportSize() const { return FViewportSize; }
  virtual void SetViewportSize(const fmx::TPoint& AValue);
  const fmx::TMatrix3D& ProjMatrix() const { return FProjMatrix; }
  const fmx::TMatrix3D& ViewMatrix() const { return FViewMatrix; }
  const fmx::TMatrix3D& PrevViewMatrix() const { return FPrevViewMatrix; }
  const fmx::TMatrix3D& PrevProjMatrix() const { return FPrevProjMatrix; }
  std::uint64_t FrameCount() const { return FFrameCount; }
  // Colour clears of the pass's target before its screen rectangle.
  Integer ColorClears() const { return FColorClears; }
  const TBlendSettings& Blendings() const { return FBlendings; }
  void SetBlending(int AIndex, const TBlendSetting& AValue) { FBlendings.at(static_cast<size_t>(AIndex)) = AValue; }
  TRenderPassEvent OnBeginSetup, OnEndSetup, OnBeginRender, OnEndRender;

  // --- operations
  // Stores size, scale and viewport (when given) without renderer work or registration.
  void SetViewportSizeAndScaleWithoutResize(rtl::TComponent* AViewport, const fmx::TPoint& ASize, Single AScale);
  static bool IsInternalRenderPass() { return false; }
  // The class's answer (the static function above is hidden by each pass class).
  virtual bool InternalRenderPass() const { return IsInternalRenderPass(); }
  virtual void UpdateOnResize();
  virtual void UpdateRenderPass();
  // A new, unregistered pass for the renderer's shared context (nullptr without one).
  virtual TRenderPass* CreateRenderPassInstance(fmx::TContext3D* AContext);
  virtual void SetInputPass(TNorvaleRenderPassController* APass);
  virtual TNorvaleRenderPassController* GetInputPass() const;
  virtual fmx::TMatrix3D GetCurrentModelViewProjectionMatrix();
  virtual void AllowControl(fmx::TControl3D* ACtrl);
  virtual void IgnoreControl(fmx::TControl3D* ACtrl);
  virtual bool IsControlIgnored(fmx::TControl3D* ACtrl);
  virtual fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias);
  virtual void BindRenderer();
  virtual void UnbindRenderer();
  fmx::TMatrix3D GetViewMatrix();
  virtual fmx::TMatrix3D GetViewMatrix(fmx::TContext3D* AContext);
  fmx::TMatrix3D GetProjectionMatrix();
  virtual fmx::TMatrix3D GetProjectionMatrix(fmx::TContext3D* AContext);
  virtual void SkipRendering() { FDoSkipRendering = true; }
  // The context-side pass callbacks.
  virtual void DoOnBeginRendering(fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass);
  virtual void DoOnEndRendering(fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass);
  // The renderer's shared context when it is an engine context, else nullptr.
  TNorvaleContext* RendererContext() const;
  bool Designing() const { return ComponentState().Contains(rtl::csDesigning); }
  bool Destroying() const { return ComponentState().Contains(rtl::csDestroying); }

 protected:
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;
  virtual void CreateRenderer();
  virtual void ApplyRenderer();
  virtual void ResizeRenderer(const fmx::TPoint& ASize, Single AScale);
  virtual void SetRendererColor(const fmx::TAlphaColorF& AColor);
  virtual void DoOnCreateCompositeTexture(rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale,
                                          TNorvaleTextureBitmap*& ATexture);
  virtual void RemoveContextRenderPasses(fmx::TContext3D* AContext, const std::string& AKey1, const std::string& AKey2);
  virtual void RemoveRenderPassIds(const std::string& AOldId, const std::string& ANewId);
  virtual void ApplyBackgroundColor();
  virtual void DoOnRenderPass(Integer ACount, TRenderPass* APass);
  virtual void DoOnEndRenderPass(Integer ACount, TRenderPass* APass);
  virtual void RecreateRenderer(fmx::TContext3D* AContext, Integer AWidth, Integer AHeight);
  virtual void ResetRenderer();
  virtual void SetupRenderPassInstance(TRenderPass* /*APass*/) {}
  virtual void CreateAllowedControls();
  virtual void CreateIgnoredControls();
  virtual TNorvaleRenderPassMaterialSource* CreateShaderSource() = 0;
  virtual void InitDefaults();
  // Frees the renderer when the pass owns it.
  void FreeRenderer();
  void SetOwnsRenderer(bool AValue) { FOwnsRenderer = AValue; }
  bool OwnsRenderer() const { return FOwnsRenderer; }
  void TakeViewportSize(INorvaleViewport* AViewport);
  // Both matrix caches are stale.
  void SetDirty() { FRecalcViewMatrix = FRecalcProjMatrix = true; }
  void SetViewDirty() { FRecalcViewMatrix = true; }
  // Sets the pass camera from the viewport's current camera on the renderer context.
  void ApplyViewportCamera(TNorvaleContext* AContext);
  // Frees the shader source.
  void FreeShader();
  // Field writes for InitDefaults (no registration, no renderer work).
  void SetTypeField(TRenderPassType AValue) { FType = AValue; }
  void SetIterationsField(Integer AValue) { FIterations = AValue; }
  void ClearBlendings() { FBlendings = TBlendSettings{}; }
  // Passes that filter their own output draw their iterations alternately into a second
  // target and the composite texture, so that no iteration reads the texture it draws into
  // and the last one lands in the composite texture. The target of iteration ACount.
  fmx::TTexture* IterationTarget(Integer ACount);
  // Attaches IterationTarget(ACount) as the renderer's colour target.
  void AttachIterationTarget(Integer ACount);
  // Gives the composite texture its place back.
  void RestoreCompositeTarget();
  // True when the screen rectangle that APass draws writes every pixel of the renderer's
  // target as it stands (no blending on the first draw buffer, a rectangle at least the
  // size of the renderer's context): clearing the colour first changes nothing then.
  bool RectReplacesTarget(const TRenderPass* APass);
  void CountColorClear() { ++FColorClears; }

 private:
  void FillRenderPass(TRenderPass* APass);
  // Drops the registered context-side pass of AKey from AContext's registry and its
  // intermediate list.
  static void RemoveRegisteredPass(TNorvaleContext* AContext, const std::string& AKey);
  void AddManaged(TNorvaleManagedControls* AList, fmx::TControl3D* ACtrl);

  rtl::TOwned<fmx::TVertexBuffer> FRectVBuffer;
  rtl::TOwned<fmx::TIndexBuffer> FRectIBuffer;
  fmx::TPoint FRectLastSize{};
  std::string FId;
  TRenderPassType FType = TRenderPassType::Pre;
  INorvaleViewport* FViewport = nullptr;
  TRenderPassRenderingProc FRenderProc = TRenderPassRenderingProc::DefaultRendering;
  bool FOwnsRenderer = false;
  TRendererType FRendererType = TRendererType::ForwardRenderer;
  TRendererFlags FRendererFlags;
  TRenderer* FRenderer = nullptr;
  TRenderer* FPreviousRenderer = nullptr;
  bool FOverwriteColor = false;
  fmx::TAlphaColor FBackgroundColor = fmx::TAlphaColor(0);
  TNorvaleRenderPassMaterialSource* FShader = nullptr;
  Integer FIterations = 0;
  std::uint64_t FFrameCount = 0;
  bool FDoSkipRendering = false;
  TRenderPassMethod FMethod = TRenderPassMethod::RenderListToFBO;
  TBlendSettings FBlendings{};
  Integer FColorClears = 0;
  fmx::TMatrix3D FPrevViewMatrix = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FPrevProjMatrix = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FViewMatrix = fmx::TMatrix3D::Identity();
  bool FRecalcViewMatrix = false;
  fmx::TMatrix3D FProjMatrix = fmx::TMatrix3D::Identity();
  bool FRecalcProjMatrix = false;
  fmx::TMatrix3D FTextureMatrix = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FBiasMatrix = fmx::TMatrix3D::Identity();
  fmx::TPoint FViewportSize{};
  bool FOverwriteViewportSize = false;
  bool FScaleViewportSize = false;
  Single FViewportScale = 0;
  TNorvaleManagedControls* FAllowedControls = nullptr;  // owned
  TNorvaleManagedControls* FIgnoredControls = nullptr;  // owned
  bool FSceneBegun = false;  // BindRenderer's scene begin succeeded
  rtl::TOwned<TNorvaleTexture> FSecondTarget;
};

}  // namespace Norvale
