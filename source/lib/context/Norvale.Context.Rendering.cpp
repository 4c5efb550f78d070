/*
 * Runs a context's registered render passes and answers a pass's questions through its controller.
 * ExecuteRenderPass brackets each pass's iterations between BeginScene and EndScene. BeginScene
 * saves the context viewport, sets the controller's rendering size and pushes the pass on the
 * context's running-pass stack; EndScene restores the viewport and pops the pass. Every pass-level
 * query goes through RenderPassController, so a controller of the wrong class raises from any of
 * them. TRenderPasses frees the passes it holds through its removal notification.
 */
#include "Norvale.Context.Rendering.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TRenderPass, "Norvale.Context.Rendering")

TRenderContext TRenderContext::Create(fmx::TContext3D* /*AContext*/, rtl::TObject* AViewport,
                                      TRenderListProc ADefaultRenderingProc, TRenderListProc AListRenderingProc) {
  // AContext is ignored, so the result holds only the viewport and the two procedures, moved in.
  return {AViewport, std::move(ADefaultRenderingProc), std::move(AListRenderingProc)};
}

// --- TRenderPass ---------------------------------------------------------------------------

IRenderPassController* TRenderPass::RenderPassController() const {
  if (!FController) return nullptr;
  // Only a missing controller yields nullptr; a controller of another class raises instead of
  // counting as absent.
  auto* controller = dynamic_cast<IRenderPassController*>(FController);
  if (!controller) rtl::RaiseInvalidCast(FController, "TNorvaleRenderPassController");
  return controller;
}

bool TRenderPass::Enabled() const {
  IRenderPassController* controller = RenderPassController();
  return controller && controller->GetEnabled();
}

void TRenderPass::SetEnabled(bool AValue) {
  if (IRenderPassController* controller = RenderPassController()) controller->SetEnabled(AValue);
}

rtl::TObject* TRenderPass::GetControllerShader() const {
  IRenderPassController* controller = RenderPassController();
  return controller ? controller->GetShader() : nullptr;
}

bool TRenderPass::IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const {
  IRenderPassController* controller = RenderPassController();
  return controller ? controller->IsPrimitivesKindSupported(AKind) : true;
}

Integer TRenderPass::GetIterations() const {
  IRenderPassController* controller = RenderPassController();
  return controller ? controller->GetIterations() : 0;
}

bool TRenderPass::BeginScene() {
  if (!FContext) RaiseContextException(this, "Cannot begin with rendering scene: %s", {ClassName()});
  auto* context = dynamic_cast<IRenderPassContext*>(FContext);
  // Short-circuit order: on a non-engine context Enabled is never called, so a wrong-class
  // controller does not raise here.
  if (!context || !Enabled()) return false;
  IRenderPassController* controller = RenderPassController();  // present: Enabled needs it
  controller->IncFrameCount();
  // The frame was already counted above even when it is skipped; the skip request is consumed so
  // the next frame renders.
  if (controller->RenderingSkipped()) {
    controller->ResetSkippedRendering();
    return false;
  }
  // Saved before the controller binds its renderer and the size changes, so EndScene can put the
  // original viewport back.
  context->GetContextSize(FOldViewport);
  controller->BeginRenderPassRendering(FContext, fmx::TAlphaColor(0xFF0000FF), 1.0f, 0);
  // The viewport follows the controller's answer: a returned (400, 300) on an 800x600 context sets
  // 0,0,400,300.
  const fmx::TPoint size = controller->ComputeRenderingSize(FContext, FContext->Width(), FContext->Height());
  context->SetContextSize(0, 0, size.X, size.Y);
  if (context->RenderPassHasAnyErrors())
    RaiseContextException(this, "Cannot begin with rendering scene: %s", {ClassName()});
  // Pushed last, only on success; a true result obliges the caller to call EndScene.
  context->BeginRenderPass(this);
  return true;
}

void TRenderPass::EndScene() {
  auto* context = dynamic_cast<IRenderPassContext*>(FContext);
  if (!context) return;
  if (context->RenderPassHasAnyErrors()) RaiseContextException(this, "Failed to end rendering scene: %s", {ClassName()});
  if (IRenderPassController* controller = RenderPassController()) controller->EndRenderPassRendering(FContext);
  // Undone in the reverse order of BeginScene: viewport first, then the pass is popped.
  context->SetContextSize(FOldViewport);
  context->EndRenderPass();
}

// --- TRenderPasses -------------------------------------------------------------------------

TRenderPasses::~TRenderPasses() {
  // The base destructor fires no notifications: clear here so the passes are freed.
  try {
    // Clear removes each entry, so ValueNotify receives cnRemoved and frees the pass.
    Clear();
  } catch (...) {
    // A pass whose destruction raised is gone all the same; nothing can be reported here.
  }
}

void TRenderPasses::ValueNotify(TRenderPass* const& AValue, TCollectionNotification AAction) {
  TDictionary::ValueNotify(AValue, AAction);
  // Passes with an empty Id are left alive; the registry frees only named ones.
  if (AAction == TCollectionNotification::cnRemoved && AValue && !AValue->Id().empty()) AValue->Free();
}

std::vector<TRenderPass*> TRenderPasses::EnabledPasses(TRenderPassType AType) const {
  std::vector<TRenderPass*> result;
  for (const auto& pair : *this)
    if (pair.Value && pair.Value->Type() == AType && pair.Value->Enabled()) result.push_back(pair.Value);
  return result;
}

std::vector<TRenderPass*> TRenderPasses::GetPreProcessingPasses() const { return EnabledPasses(TRenderPassType::Pre); }

std::vector<TRenderPass*> TRenderPasses::GetPostProcessingPasses() const {
  return EnabledPasses(TRenderPassType::Post);
}

// --- Running passes ------------------------------------------------------------------------

void ExecuteRenderPass(fmx::TContext3D* AContext, TRenderPass* APass, PRenderContext ARenderContext) {
  // OnBeginRendering is required because each iteration calls it unconditionally; OnEndRendering
  // is checked before its call.
  if (!APass || !APass->OnBeginRendering() || !ARenderContext) return;
  IRenderPassController* controller = APass->RenderPassController();
  // Unlike BeginScene, which would just return false, a pass without a controller raises here.
  if (!controller) rtl::RaiseInvalidCast(APass, "TNorvaleRenderPassController");
  const TRenderListProc& proc = controller->GetRenderProc() == TRenderPassRenderingProc::ListRendering
                                    ? ARenderContext->ListRenderingProc
                                    : ARenderContext->DefaultRenderingProc;
  if (!APass->BeginScene()) return;
  try {
    Integer iterations = APass->GetIterations();
    // A count of 0 becomes 1, while -2 skips the loop yet still runs BeginScene and EndScene.
    if (iterations == 0) iterations = 1;
    for (Integer i = 0; i < iterations; ++i) {
      APass->OnBeginRendering()(AContext, i, APass);
      switch (controller->GetMethod()) {
        case TRenderPassMethod::RenderListToFBO:
          // An empty procedure draws nothing, but both handlers still run for that iteration.
          if (proc) proc(ARenderContext);
          break;
        case TRenderPassMethod::RectToFBO:
          controller->RenderToContext(AContext, controller->GetOutputTexture(),
                                      fmx::TRect::Create(0, 0, AContext->Width(), AContext->Height()), fmx::TPoint{0, 0});
          break;
      }
      if (APass->OnEndRendering()) APass->OnEndRendering()(AContext, i, APass);
    }
  } catch (...) {
    // The scene is ended before rethrowing, so the viewport and the running-pass stack are
    // restored.
    APass->EndScene();
    throw;
  }
  APass->EndScene();
}

bool ExecuteRenderPasses(fmx::TContext3D* AContext, const TRenderPasses* APasses, TRenderPassType AType,
                         PRenderContext ARenderContext) {
  // Only a missing or empty registry gives false; a registry with no enabled passes of AType still
  // returns true.
  if (!ARenderContext || !APasses || APasses->IsEmpty()) return false;
  std::vector<TRenderPass*> passes;
  if (AType == TRenderPassType::Pre)
    passes = APasses->GetPreProcessingPasses();
  else if (AType == TRenderPassType::Post)
    passes = APasses->GetPostProcessingPasses();
  // For Intermediate, passes stays empty and nothing runs.
  for (TRenderPass* pass : passes) ExecuteRenderPass(AContext, pass, ARenderContext);
  return true;
}

}  // namespace Norvale
