// Context render passes. A render pass draws the scene, or one screen rectangle, into the
// pass's own target before or after the main image. The pass component (the render-pass
// controller) creates a context-side TRenderPass for each engine context it draws with and
// enters it in that context's registry TRenderPasses under its identifier; the context runs
// the registered passes (ExecuteRenderPass) and keeps a stack of running passes.
// TRenderContext is how the viewport hands its two scene-drawing procedures to the passes.
//
// What a pass needs of its controller is IRenderPassController; what it needs of the
// engine's render context is IRenderPassContext. A framework context without the latter is
// not an engine context, and a pass bound to it never begins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "Norvale.Context.Types.h"
#include "fmx/Context3D.h"
#include "fmx/IntRect.h"
#include "fmx/Materials.h"
#include "fmx/MeshData.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"

namespace Norvale {

class TRenderPass;

enum class TRenderPassType : std::uint8_t { Pre, Intermediate, Post };
enum class TRenderPassMethod : std::uint8_t { RenderListToFBO, RectToFBO };
enum class TRenderPassRenderingProc : std::uint8_t { DefaultRendering, ListRendering };

struct TRenderContext;
using PRenderContext = const TRenderContext*;

// ACount: the iteration number, from 0.
using TOnRenderingPass = std::function<void(fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass)>;
using TOnRenderPassApplyMaterial = std::function<void(fmx::TMaterial* AOriginal, fmx::TMaterial* ANew)>;
using TRenderListProc = std::function<void(PRenderContext ARenderContext)>;

struct TRenderContext {
  rtl::TObject* Viewport = nullptr;  // the viewport that renders
  TRenderListProc DefaultRenderingProc;
  TRenderListProc ListRenderingProc;

  // AContext is not stored.
  static TRenderContext Create(fmx::TContext3D* AContext, rtl::TObject* AViewport,
                               TRenderListProc ADefaultRenderingProc, TRenderListProc AListRenderingProc);
};

// The render-pass controller as the context sees it; the pass component implements it.
class IRenderPassController {
 public:
  virtual bool GetEnabled() const = 0;
  virtual void SetEnabled(bool AValue) = 0;
  // Counts one more frame.
  virtual void IncFrameCount() = 0;
  // The controller asked to skip the next frame; ResetSkippedRendering clears the request.
  virtual bool RenderingSkipped() const = 0;
  virtual void ResetSkippedRendering() = 0;
  // Makes the pass's renderer current and binds it (opening a scene bracket on its context).
  virtual void BeginRenderPassRendering(fmx::TContext3D* AContext, fmx::TAlphaColor AFill, Single ADepth,
                                        Cardinal AStencil) = 0;
  // Closes that bracket, unbinds the renderer and makes the previous one current.
  virtual void EndRenderPassRendering(fmx::TContext3D* AContext) = 0;
  // The size to render at for a context of AWidth x AHeight (X width, Y height).
  virtual fmx::TPoint ComputeRenderingSize(fmx::TContext3D* AContext, Integer AWidth, Integer AHeight) = 0;
  // The pass material source (nullptr when none).
  virtual rtl::TObject* GetShader() const = 0;
  virtual bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const = 0;
  virtual Integer GetIterations() const = 0;
  virtual TRenderPassRenderingProc GetRenderProc() const = 0;
  virtual TRenderPassMethod GetMethod() const = 0;
  // The drawing step of a RectToFBO pass.
  virtual void RenderToContext(fmx::TContext3D* AContext, fmx::TTexture* ATexture, const fmx::TRect& ARect,
                               const fmx::TPoint& ADstPos) = 0;
  virtual fmx::TTexture* GetOutputTexture() = 0;

 protected:
  ~IRenderPassController() = default;
};

// What a pass needs of the engine's render context; the engine context implements it.
class IRenderPassContext {
 public:
  virtual void GetContextSize(TNorvaleContextSize& ASize) = 0;
  virtual void SetContextSize(Integer AXOfs, Integer AYOfs, Integer AWidth, Integer AHeight) = 0;
  virtual void SetContextSize(const TNorvaleContextSize& ASize) = 0;
  // Pushes the pass on the running-pass stack (it becomes the current pass) / pops it.
  virtual void BeginRenderPass(TRenderPass* APass) = 0;
  virtual void EndRenderPass() = 0;
  // A graphics error is pending (the pending errors are taken).
  virtual bool RenderPassHasAnyErrors() = 0;

 protected:
  ~IRenderPassContext() = default;
};

class TRenderPass : public rtl::TObject {
  NV_CLASS(TRenderPass, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<fmx::TContext3D*, rtl::TObject*>;

  // Stores the context the pass belongs to and its controller (neither owned).
  TRenderPass(fmx::TContext3D* AContext, rtl::TObject* AController) : FContext(AContext), FController(AController) {}

  const std::string& Id() const { return FId; }
  void SetId(const std::string& AValue) { FId = AValue; }
  TRenderPassType Type() const { return FType; }
  void SetType(TRenderPassType AValue) { FType = AValue; }
  TRenderPassMethod Method() const { return FMethod; }
  void SetMethod(TRenderPassMethod AValue) { FMethod = AValue; }
  fmx::TContext3D* Context() const { return FContext; }
  rtl::TObject* Controller() const { return FController; }
  const TNorvaleContextSize& OldViewport() const { return FOldViewport; }

  // False without a controller, else the controller's; a controller that is no render-pass
  // controller raises EInvalidCast.
  bool Enabled() const;
  void SetEnabled(bool AValue);

  const TOnRenderingPass& OnBeginRendering() const { return FOnBeginRendering; }
  void SetOnBeginRendering(TOnRenderingPass AValue) { FOnBeginRendering = std::move(AValue); }
  const TOnRenderingPass& OnEndRendering() const { return FOnEndRendering; }
  void SetOnEndRendering(TOnRenderingPass AValue) { FOnEndRendering = std::move(AValue); }
  const TOnRenderPassApplyMaterial& OnApplyMaterial() const { return FOnApplyMaterial; }
  void SetOnApplyMaterial(TOnRenderPassApplyMaterial AValue) { FOnApplyMaterial = std::move(AValue); }

  // Begins the pass on its context: counts the frame, honours a skip request, saves the
  // viewport, lets the controller bind its renderer, sets the rendering size and pushes the
  // pass. False when the context is no engine context, the pass is disabled or the frame is
  // skipped; raises "Cannot begin with rendering scene: %s" without a context or on a GL
  // error.
  bool BeginScene();
  // Ends what BeginScene began (also when the pass disabled itself meanwhile): the
  // controller closes its bracket, the viewport is restored and the pass popped.
  void EndScene();
  // The controller's pass material source; nullptr without a controller.
  rtl::TObject* GetControllerShader() const;
  // The controller's answer; True without a controller.
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const;
  // The controller's iteration count; 0 without a controller.
  Integer GetIterations() const;
  // The controller as a render-pass controller; nullptr without one; raises EInvalidCast for
  // another class.
  IRenderPassController* RenderPassController() const;

 private:
  std::string FId;
  TRenderPassType FType = TRenderPassType::Pre;
  TRenderPassMethod FMethod = TRenderPassMethod::RenderListToFBO;
  fmx::TContext3D* FContext = nullptr;
  rtl::TObject* FController = nullptr;
  TNorvaleContextSize FOldViewport{};
  TOnRenderingPass FOnBeginRendering;
  TOnRenderingPass FOnEndRendering;
  TOnRenderPassApplyMaterial FOnApplyMaterial;
};

// The registry of a context's passes by identifier, in registration order. A pass removed
// from it (or left in it when it is destroyed) is freed when its Id is not empty.
class TRenderPasses : public rtl::TDictionary<std::string, TRenderPass*> {
 public:
  explicit TRenderPasses(fmx::TContext3D* AContext) : FContext(AContext) {}
  ~TRenderPasses() override;
  TRenderPasses(const TRenderPasses&) = delete;
  TRenderPasses& operator=(const TRenderPasses&) = delete;

  fmx::TContext3D* Context() const { return FContext; }
  // The enabled passes of type Pre (Post), in registration order.
  std::vector<TRenderPass*> GetPreProcessingPasses() const;
  std::vector<TRenderPass*> GetPostProcessingPasses() const;

 protected:
  void ValueNotify(TRenderPass* const& AValue, TCollectionNotification AAction) override;

 private:
  std::vector<TRenderPass*> EnabledPasses(TRenderPassType AType) const;
  fmx::TContext3D* FContext = nullptr;
};

// Runs one pass on AContext: nothing without a pass, an OnBeginRendering handler or a render
// context. Between the pass's BeginScene and EndScene (the latter also when an iteration
// raises), each iteration (an iteration count of 0 runs once, a negative one never) calls
// OnBeginRendering, then draws (RenderListToFBO: the render context's list or default
// procedure by the controller's RenderProc; RectToFBO: the controller's RenderToContext
// over the whole context), then OnEndRendering.
void ExecuteRenderPass(fmx::TContext3D* AContext, TRenderPass* APass, PRenderContext ARenderContext);
// Runs the enabled passes of type Pre or Post (any other type: none) of APasses in
// registration order. False without a render context or with no or an empty registry.
bool ExecuteRenderPasses(fmx::TContext3D* AContext, const TRenderPasses* APasses, TRenderPassType AType,
                         PRenderContext ARenderContext);

}  // namespace Norvale
