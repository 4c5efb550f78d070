// Property animations of the framework: the animation base with its clock rules, the
// property animation that finds its property through a dotted path in the published
// tables, key collections, and the animation timer that ticks every running animation on
// the main thread.
//
// Time rules of one tick (ProcessTick): a pending delay only counts down (the tick that ends
// it applies the first frame); otherwise the time moves by the delta (backwards when
// Inverse), wraps or turns at the ends (Loop, AutoReverse) and the frame is applied. A
// non-looping animation that reaches its end stops and raises OnFinish once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fmx/Controls.h"
#include "fmx/Platform.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace fmx {

// The easing of the normalized time.
enum class TInterpolationType : std::uint8_t {
  Linear,
  Quadratic,
  Cubic,
  Quartic,
  Quintic,
  Sinusoidal,
  Exponential,
  Circular,
  Elastic,
  Back,
  Bounce
};
NV_ENUM_INFO(TInterpolationType, "TInterpolationType", "Linear", "Quadratic", "Cubic", "Quartic", "Quintic",
             "Sinusoidal", "Exponential", "Circular", "Elastic", "Back", "Bounce")
enum class TAnimationType : std::uint8_t { In, Out, InOut };
NV_ENUM_INFO(TAnimationType, "TAnimationType", "In", "Out", "InOut")

// The eased value of t in 0..1 (0 and 1 map onto themselves).
rtl::Single InterpolateValue(rtl::Single t, TInterpolationType AInterpolation, TAnimationType AType);

class TAnimationTimer;

class TAnimation : public TFmxObject {
  NV_CLASS(TAnimation, TFmxObject)
  NV_PUBLISHED_DECL(TAnimation)
  NV_FIELDS_DECL(TAnimation)
 public:
  explicit TAnimation(rtl::TComponent* AOwner);
  ~TAnimation() override;
  void BeforeDestruction() override;

  rtl::Single Duration() const { return FDuration; }
  void SetDuration(rtl::Single AValue) { FDuration = AValue; }
  rtl::Single Delay() const { return FDelay; }
  void SetDelay(rtl::Single AValue) { FDelay = AValue; }
  rtl::Single DelayTime() const { return FDelayTime; }
  void SetDelayTime(rtl::Single AValue) { FDelayTime = AValue; }
  rtl::Single CurrentTime() const { return FTime; }
  void SetCurrentTime(rtl::Single AValue) { FTime = AValue; }
  bool Inverse() const { return FInverse; }
  void SetInverse(bool AValue) { FInverse = AValue; }
  bool Loop() const { return FLoop; }
  void SetLoop(bool AValue) { FLoop = AValue; }
  bool AutoReverse() const { return FAutoReverse; }
  void SetAutoReverse(bool AValue) { FAutoReverse = AValue; }
  rtl::Integer TickCount() const { return FTickCount; }
  void SetTickCount(rtl::Integer AValue) { FTickCount = AValue; }
  bool Running() const { return FRunning; }
  bool Pause() const { return FPause; }
  void SetPause(bool AValue) { FPause = AValue; }
  bool Enabled() const { return FEnabled; }
  // Starts or stops the animation (not while designing or loading).
  void SetEnabled(bool AValue);
  TInterpolationType Interpolation() const { return FInterpolation; }
  void SetInterpolation(TInterpolationType AValue) { FInterpolation = AValue; }
  TAnimationType AnimationType() const { return FAnimationType; }
  void SetAnimationType(TAnimationType AValue) { FAnimationType = AValue; }
  const std::string& Trigger() const { return FTrigger; }
  void SetTrigger(const std::string& AValue) { FTrigger = AValue; }
  const std::string& TriggerInverse() const { return FTriggerInverse; }
  void SetTriggerInverse(const std::string& AValue) { FTriggerInverse = AValue; }
  // The timer ticks an animation styled "caret" only at every twelfth step.
  const std::string& StyleName() const { return FStyleName; }
  void SetStyleName(const std::string& AValue) { FStyleName = AValue; }

  // 0 while the duration is not above 0 or a delay is pending; else time / duration eased.
  rtl::Single NormalizedTime() const;

  virtual void Start();
  virtual void Stop();
  virtual void StopAtCurrent();
  // One framework tick (see the top of this file).
  void ProcessTick(rtl::Single ATime, rtl::Single ADeltaTime);

  rtl::TNotifyEvent OnProcess;
  rtl::TNotifyEvent OnFinish;

  // The process's animation timer; made by the first animation that starts.
  static TAnimationTimer* AniThread();
  // Nil until an animation started.
  static TAnimationTimer* ExistingAniThread();
  // Frees the timer (it is made again by the next start).
  static void FreeAniThread();

 protected:
  virtual void PrepareFirstFrame() {}
  virtual void ProcessFrame() = 0;
  virtual void FireProcess();
  virtual void FireFinish();
  void SetRunning(bool AValue) { FRunning = AValue; }
  // Designing or being freed: ticks do nothing.
  bool Inactive() const;
  // The parent is a 3D or 2D control that is not visible.
  bool ParentInvisible() const;

 private:
  rtl::Single FDuration = 0.2f;
  rtl::Single FDelay = 0;
  rtl::Single FDelayTime = 0;
  rtl::Single FTime = 0;
  bool FInverse = false;
  bool FSavedInverse = false;
  bool FLoop = false;
  bool FAutoReverse = false;
  rtl::Integer FTickCount = 0;
  bool FRunning = false;
  bool FPause = false;
  bool FEnabled = false;
  TInterpolationType FInterpolation = TInterpolationType::Linear;
  TAnimationType FAnimationType = TAnimationType::In;
  std::string FTrigger;
  std::string FTriggerInverse;
  std::string FStyleName;
};

// An animation of one property of its parent, named by a dotted path ("Position.Point").
class TCustomPropertyAnimation : public TAnimation {
  NV_CLASS(TCustomPropertyAnimation, TAnimation)
  NV_PUBLISHED_DECL(TCustomPropertyAnimation)
  NV_FIELDS_DECL(TCustomPropertyAnimation)
 public:
  explicit TCustomPropertyAnimation(rtl::TComponent* AOwner) : TAnimation(AOwner) {}

  const std::string& PropertyName() const { return FPropertyName; }
  void SetPropertyName(const std::string& AValue);

  // Starts only when the parent's property is found.
  void Start() override;
  // Forgets the resolved property.
  void Stop() override;

  // Resolves PropertyName against the parent: instance, property and last segment.
  bool FindProperty();
  rtl::TObject* Instance() const { return FInstance; }
  const rtl::TPropInfo* RttiProperty() const { return FRttiProperty; }
  const std::string& Path() const { return FPath; }

  // Walks APath from AObject: each part before a dot names an object property of the
  // current instance or, failing that, a direct child (any letter case) whose class has the
  // whole remaining path as a property. The last part names the property.
  static bool ResolvePath(rtl::TObject* AObject, const std::string& APath, rtl::TObject*& AInstance,
                          const rtl::TPropInfo*& AProperty);

 protected:
  void ClearResolved() {
    FInstance = nullptr;
    FRttiProperty = nullptr;
    FPath.clear();
  }

 private:
  std::string FPropertyName;
  rtl::TObject* FInstance = nullptr;
  const rtl::TPropInfo* FRttiProperty = nullptr;
  std::string FPath;
};

// One key of a key animation: its normalized time.
class TKey : public rtl::TObject {
  NV_CLASS(TKey, rtl::TObject)
 public:
  TKey() = default;
  rtl::Single Key() const { return FKey; }
  void SetKey(rtl::Single AValue) { FKey = AValue; }

 private:
  rtl::Single FKey = 0;
};

// The keys of a key animation in the order added; owns them.
class TKeys : public rtl::TObject {
  NV_CLASS(TKeys, rtl::TObject)
 public:
  using TKeyFactory = std::unique_ptr<TKey> (*)();
  explicit TKeys(TKeyFactory AFactory) : FFactory(AFactory) {}

  rtl::Integer Count() const { return static_cast<rtl::Integer>(FItems.size()); }
  TKey* Items(rtl::Integer AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)).get(); }
  TKey* Add();
  void Clear() { FItems.clear(); }
  // The first neighbouring pair with key i's time at most t and key i + 1's at least t;
  // false with fewer than two keys or no such pair.
  bool FindKeys(rtl::Single ATime, TKey*& AKey1, TKey*& AKey2) const;

 private:
  TKeyFactory FFactory;
  std::vector<std::unique_ptr<TKey>> FItems;
};

// Ticks the running animations from one main-thread timer of the timer service, with the
// service's time and the delta since the previous tick.
class TAnimationTimer : public rtl::TObject {
  NV_CLASS(TAnimationTimer, rtl::TObject)
 public:
  TAnimationTimer();
  ~TAnimationTimer() override;

  void Add(TAnimation* AAnimation);
  void Remove(TAnimation* AAnimation);
  const std::vector<TAnimation*>& Animations() const { return FAnimations; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  double Time() const { return FTime; }
  double DeltaTime() const { return FDeltaTime; }
  // One step: time from the timer service, delta from the previous step; nothing more when
  // the delta is not above 0. The animations tick from the last to the first, those styled
  // "caret" at every twelfth step only.
  void Step();

 private:
  void StartTimer();
  void StopTimer();

  std::vector<TAnimation*> FAnimations;
  bool FEnabled = true;
  TFmxHandle FTimer = 0;
  double FTime = 0;
  double FDeltaTime = 0;
};

}  // namespace fmx
