// Renderers: off-screen drawing targets with a render context of their own. A renderer owns
// its composite texture and the engine context made on it (the shared context). The
// composite kinds add a G-buffer of six channel textures and a chain of internal passes
// (deferred composite, emissive blur, FXAA; voxelization and global illumination when those
// pass classes are linked in) that compose the channels into the composite texture.
#pragma once

#include <array>
#include <string>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.h"
#include "fmx/Types3D.h"

namespace Norvale {

class TNorvaleRenderPassDeferredComposite;
class TNorvaleRenderPassEmissiveBlur;
class TNorvaleRenderPassGlobalIllumBlur;
class TNorvaleRenderPassFXAA;

class TRenderer : public rtl::TObject {
  NV_CLASS(TRenderer, rtl::TObject)
 public:
  // With a viewport or a pass controller as owner the context is built at once, at the
  // owner's size and scale; any other owner leaves it for the first resize or apply.
  TRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
            TOnRendererCreateCompositeTexture ACompositeTextureEvent);
  ~TRenderer() override;
  TRenderer(const TRenderer&) = delete;
  TRenderer& operator=(const TRenderer&) = delete;

  const std::string& Id() const { return FId; }
  TRendererFlags Flags() const { return FFlags; }
  fmx::TContext3D* SharedContext() const { return FSharedContext; }
  TNorvaleTextureBitmap* CompositeTexture() const { return FCompositeTexture; }
  TRenderTargets RenderTargets() const { return FRenderTargets; }
  void SetRenderTargets(TRenderTargets AValue) { FRenderTargets = AValue; }
  rtl::TComponent* Owner() const { return FOwner; }
  void SetOwner(rtl::TComponent* AValue) { FOwner = AValue; }
  TRenderer* AttachedRenderer() const { return FAttachedRenderer; }
  void SetAttachedRenderer(TRenderer* AValue) { FAttachedRenderer = AValue; }
  const TOnRendererCreateCompositeTexture& OnCreateCompositeTexture() const { return FOnCreateCompositeTexture; }
  void SetOnCreateCompositeTexture(TOnRendererCreateCompositeTexture AValue) {
    FOnCreateCompositeTexture = std::move(AValue);
  }
  const fmx::TPoint& Size() const { return FSize; }
  virtual void SetSize(const fmx::TPoint& AValue);
  Single Scale() const { return FScale; }
  virtual void SetScale(Single AValue);
  const fmx::TAlphaColorF& Color() const { return FColor; }
  virtual void SetColor(const fmx::TAlphaColorF& AValue) { FColor = AValue; }
  fmx::TMultisample Multisample() const { return FMultisample; }
  TFrameBufferObject* DefaultFrameBuf() const;
  TFrameBufferObject* TranslucentBuf() const;

  void Resize(const fmx::TPoint& ASize, Single AScale) { DoResize(ASize, AScale); }
  virtual void Apply();
  virtual void Reset();
  virtual void BeginMainRenderPass(const fmx::TMatrix3D& ACamera, Single AAngleOfView);
  virtual void EndMainRenderPass();
  virtual bool BeginOpaqueRendering();
  virtual void EndOpaqueRendering();
  virtual bool BeginTranslucentRendering();
  virtual void EndTranslucentRendering();

 protected:
  virtual void DoResize(const fmx::TPoint& ASize, Single AScale);
  virtual void RebuildContext();
  virtual fmx::TTexture* CreateCompositeTexture();
  virtual void SetupResources();
  virtual void ReleaseResources(bool /*AFinal*/) {}
  virtual void DoApply() {}
  // The shared context when it is an engine context.
  TNorvaleContext* Context() const { return dynamic_cast<TNorvaleContext*>(FSharedContext); }
  // The owner's viewport (the owner itself, or the owner pass's viewport).
  INorvaleViewport* OwnerViewport() const;
  // Builds the context when the owner gives a size (the constructors' last step).
  void BuildForOwner();
  // Scene brackets that remember whether their begin succeeded.
  bool BeginScene();
  void EndScene();
  void FreeContextAndTexture();

 private:
  std::string FId;
  TRendererFlags FFlags;
  fmx::TMultisample FMultisample = fmx::TMultisample::TwoSamples;
  fmx::TContext3D* FSharedContext = nullptr;  // owned
  TRenderTargets FRenderTargets{TRenderTarget::Color_0};
  TNorvaleTextureBitmap* FCompositeTexture = nullptr;  // owned
  rtl::TComponent* FOwner = nullptr;
  fmx::TPoint FSize{64, 64};
  Single FScale = 1;
  fmx::TAlphaColorF FColor{};
  TRenderer* FAttachedRenderer = nullptr;
  TOnRendererCreateCompositeTexture FOnCreateCompositeTexture;
  int FSceneDepth = 0;            // open scene brackets of this renderer
  std::array<bool, 4> FBegun{};  // main, opaque, translucent bracket: begin succeeded
 protected:
  enum TBracket { bkMain, bkOpaque, bkTranslucent };
  void SetBegun(TBracket A, bool AValue) { FBegun[A] = AValue; }
  bool Begun(TBracket A) const { return FBegun[A]; }
};

// One colour target: the composite texture itself.
class TLegacyRenderer : public TRenderer {
  NV_CLASS(TLegacyRenderer, TRenderer)
 public:
  TLegacyRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                  TOnRendererCreateCompositeTexture ACompositeTextureEvent);
  bool BeginOpaqueRendering() override;
  void EndOpaqueRendering() override;
  bool BeginTranslucentRendering() override;
  void EndTranslucentRendering() override;
};

// Six channel textures, the internal passes and the composition of the frame.
class TCompositeRenderer : public TRenderer {
  NV_CLASS(TCompositeRenderer, TRenderer)
 public:
  TCompositeRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                     TOnRendererCreateCompositeTexture ACompositeTextureEvent);
  ~TCompositeRenderer() override;

  fmx::TTexture* AlbedoTexture() const { return FAlbedoTexture; }
  fmx::TTexture* TranslucentAlbedoTexture() const { return FTranslucentAlbedoTexture; }
  fmx::TTexture* AlphaTexture() const { return FAlphaTexture; }
  fmx::TTexture* PositionTexture() const { return FPositionTexture; }
  fmx::TTexture* NormalsTexture() const { return FNormalsTexture; }
  fmx::TTexture* EmissiveTexture() const { return FEmissiveTexture; }
  TNorvaleRenderPassController* EmissiveBlurCtrl() const;
  TNorvaleRenderPassController* GlobalIllumCtrl() const { return FGlobalIllumCtrl; }
  TNorvaleRenderPassController* DeferredCompositeCtrl() const;
  TNorvaleRenderPassController* FXAACtrl() const;
  TNorvaleRenderPassController* VoxelizeCtrl() const { return FVoxelizeCtrl; }
  TNorvaleRenderPassController* GlobalIllumBlurCtrl() const;

  Single TranslucentDistance() const { return FTranslucentDistance; }
  void SetTranslucentDistance(Single AValue);
  const fmx::TPoint3D& Saturation() const { return FSaturation; }
  void SetSaturation(const fmx::TPoint3D& AValue);
  Integer EmissiveBlur() const { return FEmissiveBlur; }
  void SetEmissiveBlur(Integer AValue);
  Integer GlobalIllumDetail() const { return FGlobalIllumDetail; }
  void SetGlobalIllumDetail(Integer AValue);
  Single GlobalIllumSoftness() const { return FGlobalIllumSoftness; }
  void SetGlobalIllumSoftness(Single AValue);
  Single ShadowStrength() const { return FShadowStrength; }
  void SetShadowStrength(Single AValue);
  Single ReflectionStrength() const { return FReflectionStrength; }
  void SetReflectionStrength(Single AValue);
  Integer FXAA() const { return FXAASteps; }
  void SetFXAA(Integer AValue);

  bool BeginOpaqueRendering() override;
  virtual fmx::TTexture* RenderEmissiveBlur(PRenderContext ARenderContext);
  virtual void RenderGlobalIllumination(PRenderContext ARenderContext);
  virtual void RenderFXAA(PRenderContext ARenderContext);
  // Composes the frame into the composite texture (after the translucent objects).
  virtual void Composite(PRenderContext ARenderContext);

  // The voxelization and global-illumination pass classes; empty until those passes are
  // linked in, and an empty class counts as that pass switched off.
  using TPassFactory = TNorvaleRenderPassController* (*)(rtl::TComponent* AOwner, const std::string& AId);
  static inline TPassFactory VoxelizePassClass = nullptr;
  static inline TPassFactory GlobalIllumPassClass = nullptr;

 protected:
  void RebuildContext() override;
  void SetupResources() override;
  void ReleaseResources(bool AFinal) override;
  virtual void CreateDeferredCompositeCtrl();
  virtual void CreateEmissiveBlurCtrl();
  virtual void CreateGlobalIllumCtrls();
  virtual void CreateFXAACtrl();
  virtual void DestroyDeferredCompositeCtrl(bool AFinal);
  virtual void DestroyEmissiveBlurCtrl(bool AFinal);
  virtual void DestroyGlobalIllumCtrls(bool AFinal);
  virtual void DestroyFXAACtrl(bool AFinal);
  // The identifier of an internal pass: Id + suffix + this renderer's number.
  std::string PassId(const char* ASuffix) const;
  // Binds an internal pass to the owner's viewport at this renderer's size and scale.
  void PlacePass(TNorvaleRenderPassController* APass);
  fmx::TTexture* CreateChannelTexture(TPixelFormatEx AComponents, TPixelFormatEx AFormat,
                                      TNorvaleTextureDataType ADataType, Single AScale, bool AClampToEdge);

 private:
  // Frees the internal pass AControl and its context-side instance APass (see the Destroy
  // operations).
  void DestroyPass(TNorvaleRenderPassController*& AControl, TRenderPass*& APass, bool AFinal);

  fmx::TTexture* FAlbedoTexture = nullptr;
  fmx::TTexture* FTranslucentAlbedoTexture = nullptr;
  fmx::TTexture* FAlphaTexture = nullptr;
  fmx::TTexture* FPositionTexture = nullptr;
  fmx::TTexture* FNormalsTexture = nullptr;
  fmx::TTexture* FEmissiveTexture = nullptr;
  TNorvaleRenderPassController* FVoxelizeCtrl = nullptr;
  TRenderPass* FVoxelizePass = nullptr;
  TNorvaleRenderPassController* FGlobalIllumCtrl = nullptr;
  TRenderPass* FGlobalIllumPass = nullptr;
  TNorvaleRenderPassController* FGlobalIllumBlurCtrl = nullptr;
  TRenderPass* FGlobalIllumBlurPass = nullptr;
  TNorvaleRenderPassController* FEmissiveBlurCtrl = nullptr;
  TRenderPass* FEmissiveBlurPass = nullptr;
  TNorvaleRenderPassController* FDeferredCompositeCtrl = nullptr;
  TRenderPass* FDeferredCompositePass = nullptr;
  TNorvaleRenderPassController* FFXAACtrl = nullptr;
  TRenderPass* FFXAAPass = nullptr;
  Single FTranslucentDistance = 0;
  fmx::TPoint3D FSaturation{};
  Integer FEmissiveBlur = 0;
  Integer FGlobalIllumDetail = 0;
  Single FGlobalIllumSoftness = 0;
  Single FShadowStrength = 0;
  Single FReflectionStrength = 0;
  Integer FXAASteps = 0;
  std::uint64_t FNumber = NextInstanceNumber();
};

// The composite renderer that attaches its channel textures to the context's buffers; the
// default renderer of viewports and passes.
class TForwardRenderer : public TCompositeRenderer {
  NV_CLASS(TForwardRenderer, TCompositeRenderer)
 public:
  TForwardRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                   TOnRendererCreateCompositeTexture ACompositeTextureEvent);

 protected:
  void DoApply() override;
};

}  // namespace Norvale
