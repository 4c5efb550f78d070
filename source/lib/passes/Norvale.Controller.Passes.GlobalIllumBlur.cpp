/*
 * Blurs the output of a chosen global-illumination pass, reusing the generic blur pass and
 * material. The pass keeps a free notification on the global-illumination pass so its pointer is
 * cleared if that pass is destroyed. Setting the pass takes its output as blur input at once.
 * UpdateTexture instead defers the re-take until the next render pass, after the base blur has
 * done its set-up.
 */
#include "Norvale.Controller.Passes.GlobalIllumBlur.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TGlobalIllumBlurMaterial, "Norvale.Controller.Passes.GlobalIllumBlur")
NV_IMPLEMENT_CLASS(TGlobalIllumBlurMaterialSource, "Norvale.Controller.Passes.GlobalIllumBlur")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassGlobalIllumBlur, "Norvale.Controller.Passes.GlobalIllumBlur")

fmx::TMaterial* TGlobalIllumBlurMaterialSource::CreateMaterial() {
  // Marks the source as having a material, then creates the global-illumination blur material for
  // it.
  SetHasMaterial(true);
  return rtl::Create<TGlobalIllumBlurMaterial>(this);
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassGlobalIllumBlur::CreateShaderSource() {
  return rtl::Create<TGlobalIllumBlurMaterialSource>(this);
}

// The free notification moves from the old pass to the new one, so only the current pass can null
// the pointer.
void TNorvaleRenderPassGlobalIllumBlur::SetGlobalIllumPass(TNorvaleRenderPassController* AValue) {
  if (FGlobalIllumPass != AValue) {
    if (FGlobalIllumPass) FGlobalIllumPass->RemoveFreeNotification(this);
    FGlobalIllumPass = AValue;
    if (FGlobalIllumPass) FGlobalIllumPass->FreeNotification(this);
  }
  // Runs even when the pass is unchanged, so setting the same pass again still refreshes the
  // input.
  TakeInput();
}

void TNorvaleRenderPassGlobalIllumBlur::TakeInput() {
  // The pending request is consumed even when there is no shader or pass to take input from.
  FDoUpdateTexture = false;
  if (!Shader() || !FGlobalIllumPass) return;
  // The base texture is forgotten before the new input is set.
  ForgetBaseTexture();
  if (TBlurMaterial* material = Material()) material->SetInputTexture(FGlobalIllumPass->GetOutputTexture());
}

void TNorvaleRenderPassGlobalIllumBlur::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassBlur::DoOnRenderPass(ACount, APass);
  // Runs after the base blur's set-up, so the input set here is the last one for this iteration.
  if (FDoUpdateTexture) TakeInput();
}

void TNorvaleRenderPassGlobalIllumBlur::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleRenderPassBlur::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent && AComponent == FGlobalIllumPass) {
    FGlobalIllumPass = nullptr;
    // With the pointer now null, TakeInput only clears any pending update.
    TakeInput();
  }
}

}  // namespace Norvale
