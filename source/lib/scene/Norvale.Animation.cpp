#include "Norvale.Animation.h"

#include <vector>

#include "Norvale.Mesh.h"
#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TPropertyKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TNorvaleAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TNorvaleAnimationManager, "Norvale.Animation")

TPropertyKeyAnimation::TPropertyKeyAnimation(rtl::TComponent* AOwner) : fmx::TFmxObject(AOwner) {}

TNorvaleAnimation::TNorvaleAnimation(rtl::TComponent* AOwner) : fmx::TFmxObject(AOwner) { SetStored(false); }

TNorvaleAnimation* TNorvaleAnimation::CreateEx(TNorvaleAnimationManager* AManager) {
  TNorvaleAnimation* animation = rtl::Create<TNorvaleAnimation>(AManager);
  animation->FManager = AManager;
  return animation;
}

void TNorvaleAnimation::LoadFromAnimationDef(TAnimationDef* ADef) { FDef = ADef; }

TNorvaleAnimationManager::TNorvaleAnimationManager(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {
  if (AOwner && !dynamic_cast<TNorvaleMesh*>(AOwner)) throw rtl::EInvalidCast("Invalid class typecast");
  FMesh = AOwner;
}

TNorvaleAnimationManager::~TNorvaleAnimationManager() { Clear(); }

void TNorvaleAnimationManager::Clear() {
  FCurrent = nullptr;
  // The animations leave the dictionary before they are freed, so their removal notice
  // finds nothing to drop.
  std::vector<TNorvaleAnimation*> animations;
  for (const auto& entry : FAnimations) animations.push_back(entry.Value);
  FAnimations.Clear();
  for (TNorvaleAnimation* animation : animations) animation->Free();
}

void TNorvaleAnimationManager::SetCurrent(TNorvaleAnimation* AValue) {
  if (FCurrent && FCurrent != AValue) FCurrent->Stop();
  FCurrent = AValue;
}

TNorvaleAnimation* TNorvaleAnimationManager::Current() {
  if (!FCurrent && !FAnimations.IsEmpty()) FCurrent = FAnimations.begin()->Value;
  return FCurrent;
}

TNorvaleAnimation* TNorvaleAnimationManager::GetAnimation(const std::string& AId) const {
  TNorvaleAnimation* animation = nullptr;
  FAnimations.TryGetValue(AId, animation);
  return animation;
}

TNorvaleAnimation* TNorvaleAnimationManager::GetAnimation(const TAnimationDef* ADef) const {
  return ADef ? GetAnimation(ADef->Id()) : nullptr;
}

TNorvaleAnimation* TNorvaleAnimationManager::AddAnimation(const std::string& AId, TNorvaleAnimation* AAnimation) {
  if (TNorvaleAnimation* existing = GetAnimation(AId)) return existing;
  FAnimations.Add(AId, AAnimation);
  return nullptr;
}

TNorvaleAnimation* TNorvaleAnimationManager::PlayAnimation(const std::string& AId) {
  if (FCurrent && FCurrent->Id() == AId) {
    if (!FCurrent->IsRunning()) {
      FCurrent->Stop();
      FCurrent->Start();
    }
    return FCurrent;
  }
  TNorvaleAnimation* found = GetAnimation(AId);
  if (found) {
    SetCurrent(found);
    FCurrent->Start();
  }
  return found;
}

void TNorvaleAnimationManager::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  rtl::TComponent::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  if (AComponent == FCurrent) FCurrent = nullptr;
  for (const auto& entry : FAnimations.ToArray())
    if (entry.Value == AComponent) FAnimations.Remove(entry.Key);
}

}  // namespace Norvale
