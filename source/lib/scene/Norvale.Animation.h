// Model animations as far as the model component uses them: the animation object built
// from one animation definition, the manager that keeps a model's animations by
// identifier, and the property key animation the model keeps its interpolators as.
// Playing, key frames and skeletons come with the animation player.
#pragma once

#include <string>

#include "Norvale.DefTypes.h"
#include "fmx/Controls.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"

namespace Norvale {

class TNorvaleAnimationManager;

// A key-framed property animation made from one interpolator definition.
class TPropertyKeyAnimation : public fmx::TFmxObject {
  NV_CLASS(TPropertyKeyAnimation, fmx::TFmxObject)
 public:
  explicit TPropertyKeyAnimation(rtl::TComponent* AOwner);
  TCustomDef* Def() const { return FDef; }
  void SetDef(TCustomDef* AValue) { FDef = AValue; }

 private:
  TCustomDef* FDef = nullptr;
};

// One animation of a model, built from its definition; not stored in form streams.
class TNorvaleAnimation : public fmx::TFmxObject {
  NV_CLASS(TNorvaleAnimation, fmx::TFmxObject)
 public:
  explicit TNorvaleAnimation(rtl::TComponent* AOwner);
  // Owned by the manager, which it belongs to.
  static TNorvaleAnimation* CreateEx(TNorvaleAnimationManager* AManager);

  TAnimationDef* Def() const { return FDef; }
  TNorvaleAnimationManager* Manager() const { return FManager; }
  // The definition's identifier; empty without one.
  std::string Id() const { return FDef ? FDef->Id() : std::string(); }
  bool IsRunning() const { return FRunning; }

  virtual void LoadFromAnimationDef(TAnimationDef* ADef);
  virtual void Start() { FRunning = true; }
  virtual void Stop() { FRunning = false; }

 private:
  TAnimationDef* FDef = nullptr;
  TNorvaleAnimationManager* FManager = nullptr;
  bool FRunning = false;
};

// A model's animations by definition identifier; the dictionary frees them.
class TNorvaleAnimationManager : public rtl::TComponent {
  NV_CLASS(TNorvaleAnimationManager, rtl::TComponent)
 public:
  // The owner must be a mesh or nil (else EInvalidCast).
  explicit TNorvaleAnimationManager(rtl::TComponent* AOwner);
  ~TNorvaleAnimationManager() override;

  rtl::TComponent* Mesh() const { return FMesh; }
  Integer Count() const { return FAnimations.Count(); }
  // Clears the current animation and frees every animation.
  void Clear();
  // Stops a different current animation first.
  void SetCurrent(TNorvaleAnimation* AValue);
  // The first animation becomes current when none is.
  TNorvaleAnimation* Current();
  TNorvaleAnimation* GetAnimation(const std::string& AId) const;
  TNorvaleAnimation* GetAnimation(const TAnimationDef* ADef) const;
  // Nil when added; the animation already entered under AId otherwise (nothing changes).
  TNorvaleAnimation* AddAnimation(const std::string& AId, TNorvaleAnimation* AAnimation);
  // Makes the animation of that identifier current and starts it; nil when there is none.
  TNorvaleAnimation* PlayAnimation(const std::string& AId);
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  rtl::TComponent* FMesh = nullptr;
  TNorvaleAnimation* FCurrent = nullptr;
  rtl::TDictionary<std::string, TNorvaleAnimation*> FAnimations;
};

}  // namespace Norvale
