/*
 * Implements the easing curves, the process-wide animation timer, the animation clock, the
 * property path lookup and the key search. A platform timer calls TAnimationTimer::Step. Step
 * passes each listed animation's delta to ProcessTick, which moves the time, applies the frame
 * through ProcessFrame and raises OnProcess and, at the end, OnFinish. Start adds an animation to
 * the timer, which is made on first use. Stop, StopAtCurrent, destruction and the finishing tick
 * take it out again. The timer holds raw pointers only, so an animation must leave its list before
 * it is freed.
 */
#include "fmx/Animations.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fmx/Controls3D.h"
#include "rtl/Fields.h"
#include "rtl/Strings.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TAnimation, "FMX.Ani")
NV_IMPLEMENT_CLASS(TCustomPropertyAnimation, "FMX.Ani")
NV_IMPLEMENT_CLASS(TKey, "FMX.Ani")
NV_IMPLEMENT_CLASS(TKeys, "FMX.Ani")
NV_IMPLEMENT_CLASS(TAnimationTimer, "FMX.Ani")

NV_PUBLISHED(TAnimation) {
  using A = TAnimation;
  // The defaults given match the member initializers in the header; Delay and Duration carry none.
  return {
      Prop("AnimationType", &A::AnimationType, &A::SetAnimationType).Default(TAnimationType::In),
      Prop("AutoReverse", &A::AutoReverse, &A::SetAutoReverse).Default(false),
      Prop("Enabled", &A::Enabled, &A::SetEnabled).Default(false),
      Prop("Delay", &A::Delay, &A::SetDelay),
      Prop("Duration", &A::Duration, &A::SetDuration),
      Prop("Interpolation", &A::Interpolation, &A::SetInterpolation).Default(TInterpolationType::Linear),
      Prop("Inverse", &A::Inverse, &A::SetInverse).Default(false),
      Prop("Loop", &A::Loop, &A::SetLoop).Default(false),
      Prop("Trigger", &A::Trigger, &A::SetTrigger),
      Prop("TriggerInverse", &A::TriggerInverse, &A::SetTriggerInverse),
      Prop("OnProcess", &A::OnProcess),
      Prop("OnFinish", &A::OnFinish),
  };
}

NV_FIELDS(TAnimation) {
  using A = TAnimation;
  return {
      Field("FDuration", &A::FDuration),
      Field("FDelay", &A::FDelay),
      Field("FInverse", &A::FInverse),
      Field("FLoop", &A::FLoop),
      Field("FAutoReverse", &A::FAutoReverse),
      Field("FEnabled", &A::FEnabled),
      Field("FInterpolation", &A::FInterpolation),
      Field("FAnimationType", &A::FAnimationType),
      Field("FTrigger", &A::FTrigger),
      Field("FTriggerInverse", &A::FTriggerInverse),
      Field("FStyleName", &A::FStyleName),
  };
}

NV_PUBLISHED(TCustomPropertyAnimation) {
  using A = TCustomPropertyAnimation;
  return {Prop("PropertyName", &A::PropertyName, &A::SetPropertyName)};
}

NV_FIELDS(TCustomPropertyAnimation) {
  using A = TCustomPropertyAnimation;
  return {Field("FPropertyName", &A::FPropertyName)};
}

// --- Easing --------------------------------------------------------------------------------

namespace {

using rtl::Single;

// The "in" form of each curve; "out" and "in-out" are made from it.
Single EaseIn(Single t, TInterpolationType AType) {
  constexpr Single pi = std::numbers::pi_v<Single>;
  switch (AType) {
    case TInterpolationType::Linear: return t;
    case TInterpolationType::Quadratic: return t * t;
    case TInterpolationType::Cubic: return t * t * t;
    case TInterpolationType::Quartic: return t * t * t * t;
    case TInterpolationType::Quintic: return t * t * t * t * t;
    case TInterpolationType::Sinusoidal: return 1 - std::cos(t * pi / 2);
    // The guard makes t = 0 give exactly 0, where the formula would give 2^-10; at t = 1 it gives
    // 2^0 = 1.
    case TInterpolationType::Exponential: return t <= 0 ? 0 : std::pow(2.0f, 10 * (t - 1));
    // The clamp keeps the square root real when t drifts slightly above 1.
    case TInterpolationType::Circular: return 1 - std::sqrt(std::max(0.0f, 1 - t * t));
    case TInterpolationType::Elastic: {
      // Returning t at the ends pins them exactly to 0 and 1; only the inside of the range
      // oscillates.
      if (t <= 0 || t >= 1) return t;
      const Single p = 0.3f;
      const Single s = p / 4;
      const Single u = t - 1;
      return -(std::pow(2.0f, 10 * u) * std::sin((u - s) * (2 * pi) / p));
    }
    case TInterpolationType::Back: {
      const Single s = 1.70158f;
      // This dips below 0 before rising: at t = 0.5 it gives 0.25 * (1.35079 - 1.70158) ≈ -0.088.
      return t * t * ((s + 1) * t - s);
    }
    case TInterpolationType::Bounce: {
      // The bounce is defined as an "out" curve; its "in" form mirrors it.
      Single u = 1 - t;
      Single out;
      if (u < 1 / 2.75f)
        out = 7.5625f * u * u;
      else if (u < 2 / 2.75f) {
        u -= 1.5f / 2.75f;
        out = 7.5625f * u * u + 0.75f;
      } else if (u < 2.5f / 2.75f) {
        u -= 2.25f / 2.75f;
        out = 7.5625f * u * u + 0.9375f;
      } else {
        u -= 2.625f / 2.75f;
        out = 7.5625f * u * u + 0.984375f;
      }
      return 1 - out;
    }
  }
  // Reached only for a value outside the listed enumerators, which then behaves as linear.
  return t;
}

}  // namespace

Single InterpolateValue(Single t, TInterpolationType AInterpolation, TAnimationType AType) {
  // All three forms of the linear curve give t, so the switch is skipped.
  if (AInterpolation == TInterpolationType::Linear) return t;
  switch (AType) {
    case TAnimationType::In: return EaseIn(t, AInterpolation);
    case TAnimationType::Out: return 1 - EaseIn(1 - t, AInterpolation);
    case TAnimationType::InOut:
      // Each half runs the curve at double speed. For Quadratic, t = 0.25 gives EaseIn(0.5) / 2 =
      // 0.125 and t = 0.75 gives 1 - 0.125 = 0.875.
      return t < 0.5f ? EaseIn(2 * t, AInterpolation) / 2 : 1 - EaseIn(2 - 2 * t, AInterpolation) / 2;
  }
  return t;
}

// --- The animation timer ---------------------------------------------------------------------

namespace {

// Made after the timer service, so it goes first at the end.
std::unique_ptr<TAnimationTimer>& TimerHolder() {
  // Function-local statics are destroyed in reverse order of construction. Touching the service
  // first makes the holder be destroyed before it, so the timer's destructor can still reach it.
  TPlatformTimerService::Default();
  static std::unique_ptr<TAnimationTimer> holder;
  return holder;
}

}  // namespace

TAnimationTimer* TAnimation::AniThread() {
  auto& holder = TimerHolder();
  // Made lazily, so a program that never starts an animation creates no platform timer.
  if (!holder) holder = std::make_unique<TAnimationTimer>();
  return holder.get();
}

TAnimationTimer* TAnimation::ExistingAniThread() { return TimerHolder().get(); }

void TAnimation::FreeAniThread() { TimerHolder().reset(); }

TAnimationTimer::TAnimationTimer() {
  // Starting from the current tick makes the first step's delta count from construction, not from
  // 0.
  FTime = TPlatformServices::Current().GetPlatformService<IFMXTimerService>().GetTick();
  StartTimer();
}

TAnimationTimer::~TAnimationTimer() {
  StopTimer();
  // Animations still listed outlive the timer; they are simply no longer ticked.
  FAnimations.clear();
}

void TAnimationTimer::StartTimer() {
  // Repeated calls keep the single timer.
  if (FTimer) return;
  IFMXTimerService* service = nullptr;
  // Without a timer service no timer exists and Step is never called.
  if (!TPlatformServices::Current().SupportsPlatformService(service)) return;
  // The integer interval is 16 ms. The callback captures this, which is why the destructor stops
  // the timer first.
  FTimer = service->CreateTimer(1000 / 60, [this] { Step(); });
}

void TAnimationTimer::StopTimer() {
  if (!FTimer) return;
  IFMXTimerService* service = nullptr;
  // The handle is cleared even when the service is gone, so StartTimer can make a new one.
  if (TPlatformServices::Current().SupportsPlatformService(service)) service->DestroyTimer(FTimer);
  FTimer = 0;
}

void TAnimationTimer::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  if (FEnabled) {
    // The time off does not count as one long step.
    FTime = TPlatformServices::Current().GetPlatformService<IFMXTimerService>().GetTick();
    StartTimer();
  } else {
    StopTimer();
  }
}

void TAnimationTimer::Add(TAnimation* AAnimation) {
  // Null and duplicate pointers are ignored, so each animation ticks at most once per step.
  if (AAnimation && std::find(FAnimations.begin(), FAnimations.end(), AAnimation) == FAnimations.end())
    FAnimations.push_back(AAnimation);
}

void TAnimationTimer::Remove(TAnimation* AAnimation) {
  auto it = std::find(FAnimations.begin(), FAnimations.end(), AAnimation);
  if (it != FAnimations.end()) FAnimations.erase(it);
}

void TAnimationTimer::Step() {
  const double now = TPlatformServices::Current().GetPlatformService<IFMXTimerService>().GetTick();
  FDeltaTime = now - FTime;
  FTime = now;
  // A zero, negative or NaN delta ticks nothing, but FTime has already moved to now.
  if (!(FDeltaTime > 0)) return;
  // From the last to the first; an animation may take itself (or others) out while it
  // ticks, so the index is clamped to the list after each entry.
  auto i = static_cast<std::ptrdiff_t>(FAnimations.size()) - 1;
  while (i >= 0) {
    TAnimation* animation = FAnimations[static_cast<std::size_t>(i)];
    if (animation->Running()) {
      // Tag counts every step, and a tick happens when it is a multiple of 12. The delta passed is
      // that of this step alone, not the sum of the twelve.
      if (rtl::SameText(animation->StyleName(), "caret")) {
        animation->SetTag(animation->Tag() + 1);
        if (animation->Tag() % 12 == 0)
          animation->ProcessTick(static_cast<Single>(FTime), static_cast<Single>(FDeltaTime));
      } else {
        animation->ProcessTick(static_cast<Single>(FTime), static_cast<Single>(FDeltaTime));
      }
    }
    --i;
    i = std::min(i, static_cast<std::ptrdiff_t>(FAnimations.size()) - 1);
  }
}

// --- TAnimation ------------------------------------------------------------------------------

TAnimation::TAnimation(rtl::TComponent* AOwner) : TFmxObject(AOwner) {}

TAnimation::~TAnimation() {
  // ExistingAniThread is used so that destruction never creates a timer.
  if (TAnimationTimer* timer = ExistingAniThread()) timer->Remove(this);
}

void TAnimation::BeforeDestruction() {
  if (TAnimationTimer* timer = ExistingAniThread()) timer->Remove(this);
  // Cleared so that the timer skips this animation if it is still reached during destruction.
  FRunning = false;
  TFmxObject::BeforeDestruction();
}

bool TAnimation::Inactive() const {
  const rtl::TComponentState state = ComponentState();
  return state.Contains(rtl::csDesigning) || state.Contains(rtl::csDestroying);
}

bool TAnimation::ParentInvisible() const {
  // The 3D check comes first; any other parent counts as visible.
  if (auto* control3D = dynamic_cast<TControl3D*>(Parent())) return !control3D->Visible();
  if (auto* control = dynamic_cast<TControl*>(Parent())) return !control->Visible();
  return false;
}

void TAnimation::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  const rtl::TComponentState state = ComponentState();
  // While designing or loading only the flag changes; nothing starts or stops.
  if (state.Contains(rtl::csDesigning) || state.Contains(rtl::csLoading)) return;
  if (FEnabled)
    Start();
  else
    Stop();
}

Single TAnimation::NormalizedTime() const {
  // The duration test also guards the division below against 0.
  if (!(FDuration > 0) || FDelayTime > 0) return 0;
  return InterpolateValue(FTime / FDuration, FInterpolation, FAnimationType);
}

void TAnimation::FireProcess() {
  if (OnProcess) OnProcess(this);
}

void TAnimation::FireFinish() {
  if (OnFinish) OnFinish(this);
}

void TAnimation::Start() {
  // A looping animation keeps its tick count across restarts; it counts the single AutoReverse
  // turn of a non-looping run.
  if (!FLoop) FTickCount = 0;
  if (FRunning) return;
  // Stop restores this direction when AutoReverse has flipped it.
  FSavedInverse = FInverse;
  FEnabled = true;
  // For example, a duration of 0.0005 counts as zero. The animation never runs or joins the timer,
  // and OnProcess and OnFinish fire at once.
  if (std::fabs(FDuration) < 0.001f) {
    // Nothing to play: jump to the end at once.
    FDelayTime = 0;
    FTime = FInverse ? 0 : FDuration;
    PrepareFirstFrame();
    ProcessFrame();
    FireProcess();
    FireFinish();
    return;
  }
  FDelayTime = FDelay;
  FRunning = true;
  FTime = FInverse ? FDuration : 0;
  // With a delay, the first frame waits for the tick that ends it.
  if (FDelay == 0) {
    PrepareFirstFrame();
    ProcessFrame();
    FireProcess();
  }
  AniThread()->Add(this);
}

void TAnimation::Stop() {
  // A stopped animation only clears Enabled; OnFinish is not raised again.
  if (!FRunning) {
    FEnabled = false;
    return;
  }
  if (TAnimationTimer* timer = ExistingAniThread()) timer->Remove(this);
  if (FAutoReverse) FInverse = FSavedInverse;
  // Jumps to the end for the (possibly restored) direction and shows that frame.
  FTime = FInverse ? 0 : FDuration;
  ProcessFrame();
  FireProcess();
  // Cleared before OnFinish so the handler sees a stopped animation and a Start from it proceeds.
  FRunning = false;
  FEnabled = false;
  FireFinish();
}

// Unlike Stop, leaves the time and the shown frame where they are.
void TAnimation::StopAtCurrent() {
  if (!FRunning) return;
  if (TAnimationTimer* timer = ExistingAniThread()) timer->Remove(this);
  if (FAutoReverse) FInverse = FSavedInverse;
  FRunning = false;
  FEnabled = false;
  FireFinish();
}

void TAnimation::ProcessTick(Single, Single ADeltaTime) {
  if (Inactive()) return;
  // Stop clears FRunning, so the next check returns.
  if (ParentInvisible()) Stop();
  if (!FRunning || FPause) return;
  // Example: Delay 0.5 with ticks of 0.2 leaves 0.3, then 0.1, then -0.1. That tick sets 0 and
  // applies the first frame; its leftover 0.1 is not added to the time.
  if (FDelay > 0 && FDelayTime != 0) {
    if (FDelayTime > 0) {
      FDelayTime -= ADeltaTime;
      if (FDelayTime <= 0) {
        FDelayTime = 0;
        FTime = FInverse ? FDuration : 0;
        PrepareFirstFrame();
        ProcessFrame();
        FireProcess();
      }
    }
    return;
  }
  FTime = FInverse ? FTime - ADeltaTime : FTime + ADeltaTime;
  // Example: Duration 1, time 0.95 and delta 0.1 give 1.05, clamped to 1. Loop alone wraps to 0.
  // AutoReverse alone turns back once (FTickCount 1), and the next arrival at an end stops.
  if (FTime >= FDuration) {
    FTime = FDuration;
    if (FLoop) {
      if (FAutoReverse)
        FInverse = true;
      else
        FTime = 0;
    } else if (FAutoReverse && FTickCount == 0) {
      ++FTickCount;
      FInverse = true;
    } else {
      FRunning = false;
    }
  } else if (FTime <= 0) {
    FTime = 0;
    if (FLoop) {
      if (FAutoReverse)
        FInverse = false;
      else
        FTime = FDuration;
    } else if (FAutoReverse && FTickCount == 0) {
      ++FTickCount;
      FInverse = false;
    } else {
      FRunning = false;
    }
  }
  // The finishing tick still applies and reports its final frame before OnFinish.
  ProcessFrame();
  FireProcess();
  if (!FRunning) {
    if (TAnimationTimer* timer = ExistingAniThread()) timer->Remove(this);
    FEnabled = false;
    FireFinish();
  }
}

// --- TCustomPropertyAnimation ----------------------------------------------------------------

void TCustomPropertyAnimation::SetPropertyName(const std::string& AValue) {
  // A new name drops the old resolution; it is looked up again at the next start.
  if (AValue == FPropertyName) return;
  FPropertyName = AValue;
  ClearResolved();
}

bool TCustomPropertyAnimation::ResolvePath(rtl::TObject* AObject, const std::string& APath,
                                           rtl::TObject*& AInstance, const rtl::TPropInfo*& AProperty) {
  AInstance = nullptr;
  AProperty = nullptr;
  if (!AObject || APath.empty()) return false;
  rtl::TObject* instance = AObject;
  std::string path = APath;
  std::size_t dot;
  // The loop ends early when a property value yields a null instance, which then fails below.
  while (instance && (dot = path.find('.')) != std::string::npos) {
    const std::string part = path.substr(0, dot);
    const rtl::TPropInfo* prop = rtl::GetPropInfo(instance->ClassType(), part);
    // Only a readable property of class type is followed into its value.
    if (prop && prop->PropType && prop->PropType->Kind == rtl::TTypeKind::tkClass && prop->IsReadable()) {
      instance = rtl::GetPropValue(instance, prop).AsObject();
    } else if (auto* fmxObject = dynamic_cast<TFmxObject*>(instance)) {
      // A child by name (any letter case) that has the whole remaining path.
      const std::string rest = path.substr(dot + 1);
      rtl::TObject* found = nullptr;
      for (TFmxObject* child : fmxObject->ChildrenList())
        if (child && rtl::SameText(child->Name(), part) && rtl::GetPropInfo(child->ClassType(), rest)) {
          found = child;
          break;
        }
      // When neither a property nor a child matches, the instance stays and the segment is just
      // skipped.
      if (found) instance = found;
    }
    path = path.substr(dot + 1);
  }
  if (!instance) return false;
  AProperty = rtl::GetPropInfo(instance->ClassType(), path);
  if (!AProperty) return false;
  AInstance = instance;
  return true;
}

bool TCustomPropertyAnimation::FindProperty() {
  // Cleared first, so a failed lookup leaves no stale instance or property.
  ClearResolved();
  if (!Parent() || FPropertyName.empty()) return false;
  rtl::TObject* instance = nullptr;
  const rtl::TPropInfo* prop = nullptr;
  if (!ResolvePath(Parent(), FPropertyName, instance, prop)) return false;
  FInstance = instance;
  FRttiProperty = prop;
  const std::size_t dot = FPropertyName.rfind('.');
  // For "Position.X" this keeps "X".
  FPath = dot == std::string::npos ? FPropertyName : FPropertyName.substr(dot + 1);
  return true;
}

void TCustomPropertyAnimation::Start() {
  // An unresolved property makes Start do nothing at all, not even set Enabled.
  if (!FindProperty()) return;
  TAnimation::Start();
}

void TCustomPropertyAnimation::Stop() {
  TAnimation::Stop();
  // Cleared after the base Stop has applied the final frame and raised OnFinish.
  ClearResolved();
}

// --- Keys ------------------------------------------------------------------------------------

TKey* TKeys::Add() {
  // The factory lets a key animation fill the list with its own TKey subclass.
  FItems.push_back(FFactory ? FFactory() : std::make_unique<TKey>());
  return FItems.back().get();
}

bool TKeys::FindKeys(Single ATime, TKey*& AKey1, TKey*& AKey2) const {
  AKey1 = nullptr;
  AKey2 = nullptr;
  if (FItems.size() < 2) return false;
  // At a shared boundary the earlier pair wins: with keys 0, 0.5 and 1, t = 0.5 gives the keys 0
  // and 0.5.
  for (std::size_t i = 0; i + 1 < FItems.size(); ++i)
    if (ATime >= FItems[i]->Key() && ATime <= FItems[i + 1]->Key()) {
      AKey1 = FItems[i].get();
      AKey2 = FItems[i + 1].get();
      return true;
    }
  return false;
}

}  // namespace fmx
