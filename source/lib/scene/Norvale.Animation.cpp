/*
 * Implements key-frame animation of component properties and the classes that group and play it.
 * Each key animation looks up the pair of keys around the normalized time and blends the two
 * values for every driven element. It writes the result through the element's RTTI property, which
 * is cached per element in FCPIBuffer until Stop or a reset. A skeleton animation copies its own
 * clock into each of its interpolators under one mesh update. TNorvaleAnimation builds those
 * interpolators from a definition's stages and owns the skeleton. The manager keeps an ordered
 * list of id-to-animation entries and tracks which one is current while playing them in turn.
 */
#include "Norvale.Animation.h"

#include <algorithm>
#include <cmath>

#include "Norvale.Context.Backend.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Joint.h"
#include "Norvale.Loader.h"
#include "Norvale.Mesh.h"
#include "Norvale.Model.h"
#include "Norvale.Utils.Quaternions.h"
#include "fmx/Controls3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Fields.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Paths.h"

namespace Norvale {

// Each class here gets its metadata entry under the same unit name.
NV_IMPLEMENT_CLASS(TPoint3DKey, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TVector3DKey, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TQuaternion3DKey, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TTransformationKey, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TCoordinateKey, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TPropertyKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TPoint3DKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TVector3DKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TQuaternion3DKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TTransformationKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TCoordinateKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TSkeletonKeyAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TPoint3DAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TNorvaleAnimation, "Norvale.Animation")
NV_IMPLEMENT_CLASS(TNorvaleAnimationManager, "Norvale.Animation")

template <>
fmx::TPoint3D TValueKey<fmx::TPoint3D>::Neutral() {
  // Neutral values per key type: zero for the point, vector and quaternion, the identity for the
  // matrix, and an empty list for vertex keys.
  return {0, 0, 0};
}
template <>
fmx::TVector3D TValueKey<fmx::TVector3D>::Neutral() {
  return {0, 0, 0, 0};
}
template <>
fmx::TQuaternion3D TValueKey<fmx::TQuaternion3D>::Neutral() {
  return {{0, 0, 0}, 0};
}
template <>
fmx::TMatrix3D TValueKey<fmx::TMatrix3D>::Neutral() {
  return fmx::TMatrix3D::Identity();
}
template <>
std::vector<fmx::TPoint3D> TValueKey<std::vector<fmx::TPoint3D>>::Neutral() {
  return {};
}

NV_PUBLISHED(TPropertyKeyAnimation) {
  using A = TPropertyKeyAnimation;
  return {Prop("StartFromCurrent", &A::StartFromCurrent, &A::SetStartFromCurrent).Default(false)};
}

// Elements and their key values are rebuilt through the object map of a copy; the
// definition is shared.
NV_FIELDS(TPropertyKeyAnimation) {
  using A = TPropertyKeyAnimation;
  return {
      Field("FQualifiedName", &A::FQualifiedName),
      Field("FDef", &A::FDef).Weak(),
      Field("FStartFromCurrent", &A::FStartFromCurrent),
      Field("FTransitionTime", &A::FTransitionTime),
  };
}

NV_PUBLISHED(TSkeletonKeyAnimation) {
  using A = TSkeletonKeyAnimation;
  return {Prop("AutoRepaint", &A::AutoRepaint, &A::SetAutoRepaint).Default(true)};
}

NV_FIELDS(TSkeletonKeyAnimation) {
  using A = TSkeletonKeyAnimation;
  return {Field("FAutoRepaint", &A::FAutoRepaint)};
}

NV_PUBLISHED(TPoint3DAnimation) {
  using A = TPoint3DAnimation;
  return {
      Prop("StartValue", &A::StartValue, &A::SetStartValue),
      Prop("StopValue", &A::StopValue, &A::SetStopValue),
      Prop("StartFromCurrent", &A::StartFromCurrent, &A::SetStartFromCurrent).Default(false),
  };
}

NV_FIELDS(TPoint3DAnimation) {
  using A = TPoint3DAnimation;
  return {
      Field("FStartValue", &A::FStartValue),
      Field("FStopValue", &A::FStopValue),
      Field("FStartFromCurrent", &A::FStartFromCurrent),
  };
}

NV_PUBLISHED(TNorvaleAnimation) {
  using A = TNorvaleAnimation;
  // Manager is not stored. SetSource, when Source is read back, takes the model's manager itself
  // when none is set.
  return {
      Prop("Manager", &A::Manager, &A::SetManager).Stored(false),
      Prop("Source", &A::Source, &A::SetSource),
      Prop("UseTransform", &A::UseTransform, &A::SetUseTransform).Default(false),
      Prop("TransformMatrix", &A::TransformMatrix, &A::SetTransformMatrix),
  };
}

NV_FIELDS(TNorvaleAnimation) {
  using A = TNorvaleAnimation;
  return {
      Field("FDef", &A::FDef).Weak(),
      Field("FManager", &A::FManager),
      Field("FSkeleton", &A::FSkeleton),
      Field("FDuration", &A::FDuration),
      Field("FFrameCount", &A::FFrameCount),
      Field("FFrameRate", &A::FFrameRate),
      Field("FFixedCacheFrame", &A::FFixedCacheFrame),
      Field("FUseTransform", &A::FUseTransform),
      Field("FTransformMatrix", &A::FTransformMatrix),
  };
}

NV_PUBLISHED(TNorvaleAnimationManager) {
  using M = TNorvaleAnimationManager;
  return {Prop("CurrentAnimationName", &M::CurrentAnimationName, &M::SetCurrentAnimationName)};
}

namespace {

// Runs during static initialization of this unit and registers the nine classes listed with the
// runtime.
const bool GAnimationRegistered = [] {
  rtl::RegisterClasses({TNorvaleAnimation::StaticClass(), TPropertyKeyAnimation::StaticClass(),
                        TPoint3DKeyAnimation::StaticClass(), TVector3DKeyAnimation::StaticClass(),
                        TQuaternion3DKeyAnimation::StaticClass(), TCoordinateKeyAnimation::StaticClass(),
                        TSkeletonKeyAnimation::StaticClass(), TTransformationKeyAnimation::StaticClass(),
                        TPoint3DAnimation::StaticClass()});
  return true;
}();

// For a unit quaternion this is its inverse: (x,y,z,w) becomes (−x,−y,−z,w), the same angle about
// the reversed axis.
fmx::TVector3D Conjugated(const fmx::TVector3D& Q) { return {-Q.X, -Q.Y, -Q.Z, Q.W}; }

// Converts the property's current value to V. Callers check that PropType matches V before they
// call this.
template <class V>
V ReadProperty(rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  return rtl::GetPropValue(AInstance, AProp).AsType<V>();
}

}  // namespace

// --- TPropertyKeyAnimation -------------------------------------------------------------------

TPropertyKeyAnimation::TPropertyKeyAnimation(rtl::TComponent* AOwner) : fmx::TCustomPropertyAnimation(AOwner) {
  ClearResolved();
}

TPropertyKeyAnimation::~TPropertyKeyAnimation() {
  FElements.Clear();
  FCPIBuffer.Clear();
}

// Only removals matter here; the base class sees every notification first.
void TPropertyKeyAnimation::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  fmx::TCustomPropertyAnimation::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  // An element that goes is no longer driven.
  if (FElements.ContainsKey(AComponent)) FElements.Remove(AComponent);
  // The cache is keyed by pointer, so a later component at the same address would otherwise find
  // the freed one's instance.
  if (FCPIBuffer.ContainsKey(AComponent)) FCPIBuffer.Remove(AComponent);
  if (FDef == nullptr && AComponent == nullptr) return;
}

// AddOrSetValue keeps one entry per element, so adding an element twice just replaces its flag.
// FreeNotification makes Notification run when the element is freed. A null element can be stored;
// ProcessFrame and PrepareFirstFrame skip it.
void TPropertyKeyAnimation::AddElement(rtl::TComponent* AElement, bool AValue) {
  FElements.AddOrSetValue(AElement, AValue);
  if (AElement) AElement->FreeNotification(this);
}

// A null collection adds nothing. Each entry goes through AddElement, so it is registered for free
// notification too.
void TPropertyKeyAnimation::AddElements(const TElements* AElements) {
  if (!AElements) return;
  for (const auto& entry : *AElements) AddElement(entry.Key, entry.Value);
}

namespace {

// The copy of AElement ADuplicator made, or nullptr.
rtl::TComponent* CopiedElement(TNorvaleDuplicator* ADuplicator, rtl::TComponent* AElement) {
  return dynamic_cast<rtl::TComponent*>(DuplicatedObject(ADuplicator, AElement));
}

// Copies the key values of one key kind, elements mapped; false when the keys are another kind.
template <class TKeyClass>
bool CopyKeyValues(fmx::TKey* ASource, fmx::TKey* ACopy, TNorvaleDuplicator* ADuplicator) {
  // Both keys must be TKeyClass. The copy's values are replaced outright, not merged.
  auto* source = dynamic_cast<TKeyClass*>(ASource);
  auto* copy = dynamic_cast<TKeyClass*>(ACopy);
  if (!source || !copy) return false;
  copy->Values().Clear();
  for (const auto& entry : source->Values()) {
    // A null key holds the key's default value, which needs no mapping. Entries whose element has
    // no copy in the duplicator are dropped.
    if (!entry.Key) {
      copy->SetDefaultValue(entry.Value);
      continue;
    }
    if (rtl::TComponent* element = CopiedElement(ADuplicator, entry.Key)) copy->SetValue(element, entry.Value);
  }
  return true;
}

}  // namespace

void TPropertyKeyAnimation::CopyElementsAndKeys(TPropertyKeyAnimation* ASource, TNorvaleDuplicator* ADuplicator) {
  // Copying from itself would clear below the very dictionaries it reads, so it returns first.
  if (!ASource || ASource == this) return;
  FElements.Clear();
  FCPIBuffer.Clear();
  // Only elements the duplicator copied are driven by the copy; each one is registered through
  // AddElement.
  for (const auto& entry : ASource->FElements)
    if (rtl::TComponent* element = CopiedElement(ADuplicator, entry.Key)) AddElement(element, entry.Value);
  // Keys are copied only when both sides have a key list; otherwise the copy keeps its elements
  // and no keys.
  if (!FKeys || !ASource->FKeys) return;
  FKeys->Clear();
  for (int i = 0; i < ASource->FKeys->Count(); ++i) {
    fmx::TKey* source = ASource->FKeys->Items(i);
    fmx::TKey* key = FKeys->Add();
    key->SetKey(source->Key());
    // The || chain stops at the first key class that matches both keys. A key of any other class
    // keeps only its time.
    CopyKeyValues<TPoint3DKey>(source, key, ADuplicator) || CopyKeyValues<TVector3DKey>(source, key, ADuplicator) ||
        CopyKeyValues<TQuaternion3DKey>(source, key, ADuplicator) ||
        CopyKeyValues<TTransformationKey>(source, key, ADuplicator) ||
        CopyKeyValues<TCoordinateKey>(source, key, ADuplicator);
  }
}

// Rewinds time, delay and tick count and forgets the cached properties. PrepareFirstFrame then
// takes the start values again when StartFromCurrent is set.
void TPropertyKeyAnimation::ResetCaching() {
  FCPIBuffer.Clear();
  SetCurrentTime(0);
  SetDelayTime(0);
  SetTickCount(0);
  PrepareFirstFrame();
}

void TPropertyKeyAnimation::Stop() {
  fmx::TCustomPropertyAnimation::Stop();
  // Properties are resolved afresh the next time the animation runs.
  FCPIBuffer.Clear();
}

// The first argument is not used; only ADeltaTime moves the clock.
void TPropertyKeyAnimation::ProcessCachingTick(rtl::Single, rtl::Single ADeltaTime) {
  if (Inactive()) return;
  if (ParentInvisible()) Stop();
  // While a delay is pending, the tick only counts it down. With DelayTime below zero it returns
  // without counting. When the delay has run out, playback starts at Duration if inverse, or at 0,
  // and the first frame is applied.
  if (Delay() > 0 && DelayTime() != 0) {
    if (DelayTime() < 0) return;
    SetDelayTime(DelayTime() - ADeltaTime);
    if (DelayTime() > 0) return;
    SetDelayTime(0);
    SetCurrentTime(Inverse() ? Duration() : 0);
    PrepareFirstFrame();
    ProcessFrame();
    FireProcess();
    return;
  }
  // Example with Duration 2, CurrentTime 1.9 and delta 0.2, not inverse: time 2.1 is clamped to 2.
  // With Loop and no AutoReverse it wraps to 0. With AutoReverse it stays at 2 and turns inverse,
  // so the next ticks count down.
  rtl::Single time = Inverse() ? CurrentTime() - ADeltaTime : CurrentTime() + ADeltaTime;
  if (time >= Duration()) {
    time = Duration();
    if (Loop()) {
      if (AutoReverse())
        SetInverse(true);
      else
        time = 0;
    } else if (AutoReverse() && TickCount() == 0) {
      SetTickCount(TickCount() + 1);
      SetInverse(true);
      time = Duration();
    }
  } else if (time <= 0) {
    time = 0;
    if (Loop()) {
      if (AutoReverse())
        SetInverse(false);
      else
        time = Duration();
    } else if (AutoReverse() && TickCount() == 0) {
      SetTickCount(TickCount() + 1);
      SetInverse(false);
      time = 0;
    }
  }
  SetCurrentTime(time);
  ProcessFrame();
  FireProcess();
  FireFinish();
}

void TPropertyKeyAnimation::ProcessCachingAt(rtl::Single ATime) {
  if (Inactive()) return;
  SetDelayTime(0);
  // The time is clamped to [0, Duration], and a negative Duration gives [0,0]. With Duration 2,
  // ATime 3 gives 2 and ATime −1 gives 0. Any pending delay is dropped, and no finish is fired.
  SetCurrentTime(std::clamp(ATime, 0.0f, std::max(0.0f, Duration())));
  ProcessFrame();
  FireProcess();
}

bool TPropertyKeyAnimation::ResolveElementProperty(rtl::TComponent* AElement, TPropertyInstanceBuffer& AResult) {
  // A cached lookup wins. A failed resolution is not cached, so it is tried again on every frame.
  if (FCPIBuffer.TryGetValue(AElement, AResult)) return true;
  rtl::TObject* instance = nullptr;
  const rtl::TPropInfo* prop = nullptr;
  // The path PropertyName() is followed from the element itself, not from the animation's parent.
  if (!ResolvePath(AElement, PropertyName(), instance, prop)) return false;
  AResult.Instance = instance;
  AResult.RttiProp = prop;
  FCPIBuffer.AddOrSetValue(AElement, AResult);
  return true;
}

void TPropertyKeyAnimation::ProcessFrame() {
  if (!FKeys) return;
  const rtl::Single t = NormalizedTime();
  fmx::TKey* key1 = nullptr;
  fmx::TKey* key2 = nullptr;
  // Needs two keys bracketing t. Equal key times would divide by zero below, so that frame is
  // skipped, and FTransitionTime keeps its last value.
  if (!FKeys->FindKeys(t, key1, key2)) return;
  if (key1->Key() == key2->Key()) return;
  FTransitionTime = t;
  // The fraction between the two keys. With keys at 0.2 and 0.6 and t=0.3, a = 0.1/0.4 = 0.25.
  const rtl::Single a = (t - key1->Key()) / (key2->Key() - key1->Key());
  const rtl::TTypeInfo* kind = ValueType();
  // With elements, or with no parent, only the elements are driven. Otherwise the animation's own
  // resolved Instance and RttiProperty take the value, with nullptr as the element key.
  if (FElements.Count() > 0 || !Parent()) {
    // Loops over a snapshot, so an element removed while values are set does not disturb the loop.
    for (const auto& entry : FElements.ToArray()) {
      if (!entry.Key) continue;
      TPropertyInstanceBuffer buffer;
      if (!ResolveElementProperty(entry.Key, buffer)) continue;
      // A property of another type than the key values is left untouched.
      if (buffer.RttiProp->PropType != kind) continue;
      ApplyValue(entry.Key, key1, key2, a, buffer.Instance, buffer.RttiProp);
    }
  } else if (Instance() && RttiProperty() && RttiProperty()->PropType == kind) {
    ApplyValue(nullptr, key1, key2, a, Instance(), RttiProperty());
  }
}

std::string TPropertyKeyAnimation::CurrentValuePath(rtl::TComponent*) const { return Path(); }

// The base versions throw. Each key animation class below overrides both.
void TPropertyKeyAnimation::LoadFromInterpolatorDef(TCustomDef*) { throw EAbstractError("Abstract Error"); }

void TPropertyKeyAnimation::Transform(const fmx::TMatrix3D&) { throw EAbstractError("Abstract Error"); }

void TPropertyKeyAnimation::PrepareFirstFrame() {
  // Only with StartFromCurrent: the first key takes each element's present value, so playback
  // starts from where the element is. The path comes from CurrentValuePath, which differs for
  // skinned joints, and the property must be readable and of ValueType.
  if (!FStartFromCurrent || !FKeys || FKeys->Count() == 0) return;
  fmx::TKey* first = FKeys->Items(0);
  for (const auto& entry : FElements.ToArray()) {
    if (!entry.Key) continue;
    const std::string path = CurrentValuePath(entry.Key);
    const rtl::TPropInfo* prop = rtl::GetPropInfo(entry.Key->ClassType(), path);
    if (!prop || prop->PropType != ValueType() || !prop->IsReadable()) continue;
    TakeCurrentValue(first, entry.Key, entry.Key, prop);
  }
}

template <class TDef, class TKeyClass>
void TPropertyKeyAnimation::LoadKeys(TCustomDef* ADef) {
  if (!ADef) return;
  // A definition of the wrong kind raises an invalid cast. A null one leaves everything as it was.
  auto* def = dynamic_cast<TDef*>(ADef);
  if (!def) rtl::RaiseInvalidCast(ADef, TDef::StaticClass()->Name);
  FDef = ADef;
  // A qualified name set earlier, for example by a copy, is kept.
  if (FQualifiedName.empty()) FQualifiedName = def->Id();
  SetName(MakeUniqueComponentName(Owner(), def->Id()));
  SetDuration(def->Duration);
  SetLoop(def->Loop);
  // Loading does not start the animation.
  SetEnabled(false);
  // Written as !(x >= 0), so a NaN duration turns the animation inverse too, as a negative one
  // does.
  if (!(def->Duration >= 0)) SetInverse(true);
  if (FKeys->Count() > 0) {
    rtl::Log.d(rtl::Format("<WARNING> Keys already filled in %s - clearing now", {FQualifiedName}));
    FKeys->Clear();
  }
  for (const auto& keyDef : def->Keys()) {
    auto* key = static_cast<TKeyClass*>(FKeys->Add());
    key->SetKey(keyDef->Key);
    // Values are set only for elements already added, each with the same value. Callers therefore
    // add elements before loading, as LoadFromAnimationDef does.
    for (const auto& element : FElements) key->SetValue(element.Key, keyDef->Value);
  }
}

// --- The five key animations -----------------------------------------------------------------

namespace {
// The key list's factory, so every key it adds is of the animation's key class. The static_casts
// in ApplyValue and LoadKeys rely on this.
template <class TKeyClass>
std::unique_ptr<fmx::TKey> MakeKey() {
  return std::make_unique<TKeyClass>();
}
}  // namespace

// Gives each key animation a key list of its key class and a default property path. It loads
// through LoadKeys with its definition and key class, reports V as its value type, and reads the
// current value into a key as V.
#define NV_KEY_ANIMATION_BASICS(Cls, KeyCls, DefCls, V, PathName)                               \
  Cls::Cls(rtl::TComponent* AOwner) : TPropertyKeyAnimation(AOwner) {                            \
    FKeys = rtl::TOwned<fmx::TKeys>(new fmx::TKeys(&MakeKey<KeyCls>));                           \
    SetPropertyName(PathName);                                                                   \
  }                                                                                              \
  void Cls::LoadFromInterpolatorDef(TCustomDef* ADef) { LoadKeys<DefCls, KeyCls>(ADef); }        \
  const rtl::TTypeInfo* Cls::ValueType() const { return rtl::TypeInfo<V>(); }                    \
  void Cls::TakeCurrentValue(fmx::TKey* AKey, rtl::TComponent* AElement, rtl::TObject* AInstance, \
                             const rtl::TPropInfo* AProp) {                                      \
    static_cast<KeyCls*>(AKey)->SetValue(AElement, ReadProperty<V>(AInstance, AProp));           \
  }

// Default property paths. LoadFromAnimationDef replaces them with a definition's non-empty Path.
NV_KEY_ANIMATION_BASICS(TPoint3DKeyAnimation, TPoint3DKey, TPoint3DInterpolatorDef, fmx::TPoint3D, "Position.Point")
NV_KEY_ANIMATION_BASICS(TVector3DKeyAnimation, TVector3DKey, TVector3DInterpolatorDef, fmx::TVector3D,
                        "RotationAngle.Vector")
NV_KEY_ANIMATION_BASICS(TQuaternion3DKeyAnimation, TQuaternion3DKey, TQuaternion3DInterpolatorDef,
                        fmx::TQuaternion3D, "Quaternion")
NV_KEY_ANIMATION_BASICS(TTransformationKeyAnimation, TTransformationKey, TTransformationInterpolatorDef,
                        fmx::TMatrix3D, "TransformMatrix")
NV_KEY_ANIMATION_BASICS(TCoordinateKeyAnimation, TCoordinateKey, TMeshInterpolatorDef, std::vector<fmx::TPoint3D>,
                        "Coordinates")
#undef NV_KEY_ANIMATION_BASICS

void TPoint3DKeyAnimation::ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2, rtl::Single A,
                                      rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  const fmx::TPoint3D k1 = static_cast<TPoint3DKey*>(AKey1)->GetValue(AElement);
  const fmx::TPoint3D k2 = static_cast<TPoint3DKey*>(AKey2)->GetValue(AElement);
  // Component-wise linear blend. With k1 (0,0,0), k2 (2,4,0) and A=0.25 the value is (0.5,1,0).
  const fmx::TPoint3D value{k1.X + (k2.X - k1.X) * A, k1.Y + (k2.Y - k1.Y) * A, k1.Z + (k2.Z - k1.Z) * A};
  rtl::SetPropValue(AInstance, AProp, rtl::TValue::From<fmx::TPoint3D>(value));
}
std::string TPoint3DKeyAnimation::CurrentValuePath(rtl::TComponent*) const { return Path(); }
void TPoint3DKeyAnimation::Transform(const fmx::TMatrix3D&) {
  throw rtl::Exception("TPoint3DKeyAnimation.Transform not supported yet");
}

void TVector3DKeyAnimation::ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2, rtl::Single A,
                                       rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  fmx::TVector3D value;
  // The two key vectors are blended by QuaternionSlerp with fraction A, not component by
  // component.
  QuaternionSlerp(static_cast<TVector3DKey*>(AKey1)->GetValue(AElement),
                  static_cast<TVector3DKey*>(AKey2)->GetValue(AElement), value, A);
  rtl::SetPropValue(AInstance, AProp, rtl::TValue::From<fmx::TVector3D>(value));
}
std::string TVector3DKeyAnimation::CurrentValuePath(rtl::TComponent* AElement) const {
  auto* joint = dynamic_cast<TNorvaleJoint*>(AElement);
  // A skinned joint is read at "Rotation"; anything else at Path().
  return joint && joint->Skinned() ? std::string("Rotation") : Path();
}
void TVector3DKeyAnimation::Transform(const fmx::TMatrix3D&) {
  throw rtl::Exception("TVector3DKeyAnimation.Transform not supported yet");
}

void TQuaternion3DKeyAnimation::ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2,
                                           rtl::Single A, rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  // QuaternionFromMatrix reads the platform's matrix as its inverse rotation: the conjugate
  // turns it back, as the interpolator definitions blend.
  const fmx::TVector3D a =
      Conjugated(QuaternionFromMatrix(fmx::TMatrix3D::Create(static_cast<TQuaternion3DKey*>(AKey1)->GetValue(AElement))));
  const fmx::TVector3D b =
      Conjugated(QuaternionFromMatrix(fmx::TMatrix3D::Create(static_cast<TQuaternion3DKey*>(AKey2)->GetValue(AElement))));
  fmx::TVector3D r;
  QuaternionSlerp(a, b, r, A);
  // The blended quaternion goes back to the platform's quaternion type before it is written.
  rtl::SetPropValue(AInstance, AProp, rtl::TValue::From<fmx::TQuaternion3D>(QuaternionToQuaternion3D(r)));
}
std::string TQuaternion3DKeyAnimation::CurrentValuePath(rtl::TComponent* AElement) const {
  auto* joint = dynamic_cast<TNorvaleJoint*>(AElement);
  return joint && joint->Skinned() ? std::string("Quaternion") : Path();
}
void TQuaternion3DKeyAnimation::Transform(const fmx::TMatrix3D&) {
  throw rtl::Exception("TQuaternion3DKeyAnimation.Transform not supported yet");
}

void TTransformationKeyAnimation::ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2,
                                             rtl::Single A, rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  const fmx::TMatrix3D m1 = static_cast<TTransformationKey*>(AKey1)->GetValue(AElement);
  const fmx::TMatrix3D m2 = static_cast<TTransformationKey*>(AKey2)->GetValue(AElement);
  fmx::TMatrix3D value;
  const rtl::Single* p1 = &m1.m11;
  const rtl::Single* p2 = &m2.m11;
  rtl::Single* r = &value.m11;
  // Blends the 16 entries from m11 on, which relies on the matrix holding its singles contiguously
  // in that order. A=0.5 gives the mean of each entry.
  for (int i = 0; i < 16; ++i) r[i] = p1[i] + (p2[i] - p1[i]) * A;
  rtl::SetPropValue(AInstance, AProp, rtl::TValue::From<fmx::TMatrix3D>(value));
}
std::string TTransformationKeyAnimation::CurrentValuePath(rtl::TComponent*) const { return Path(); }
// Every stored value of every key is post-multiplied by AMat, the default entry under the null key
// included. ToArray gives a snapshot because SetValue writes to the dictionary being read.
void TTransformationKeyAnimation::Transform(const fmx::TMatrix3D& AMat) {
  for (int i = 0; i < FKeys->Count(); ++i) {
    auto* key = static_cast<TTransformationKey*>(FKeys->Items(i));
    for (const auto& entry : key->Values().ToArray()) key->SetValue(entry.Key, entry.Value * AMat);
  }
}

void TCoordinateKeyAnimation::ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2, rtl::Single A,
                                         rtl::TObject* AInstance, const rtl::TPropInfo* AProp) {
  const std::vector<fmx::TPoint3D> k1 = static_cast<TCoordinateKey*>(AKey1)->GetVertices(AElement);
  const std::vector<fmx::TPoint3D> k2 = static_cast<TCoordinateKey*>(AKey2)->GetVertices(AElement);
  // The result has the first key's vertex count; extra vertices of a longer second key are
  // ignored.
  std::vector<fmx::TPoint3D> value(k1.size());
  // A shorter second key is read only as far as it goes; beyond it the first key's vertex
  // stands.
  for (std::size_t i = 0; i < k1.size(); ++i) {
    if (i >= k2.size()) {
      value[i] = k1[i];
      continue;
    }
    value[i] = {k1[i].X + (k2[i].X - k1[i].X) * A, k1[i].Y + (k2[i].Y - k1[i].Y) * A,
                k1[i].Z + (k2[i].Z - k1[i].Z) * A};
  }
  rtl::SetPropValue(AInstance, AProp, rtl::TValue::From<std::vector<fmx::TPoint3D>>(value));
}
std::string TCoordinateKeyAnimation::CurrentValuePath(rtl::TComponent*) const { return Path(); }
void TCoordinateKeyAnimation::Transform(const fmx::TMatrix3D&) {
  throw rtl::Exception("TCoordinateKeyAnimation.Transform not supported yet");
}

// --- TSkeletonKeyAnimation -------------------------------------------------------------------

TSkeletonKeyAnimation::TSkeletonKeyAnimation(rtl::TComponent* AOwner) : TPropertyKeyAnimation(AOwner) {
  // Defaults of a looping 2-second clock. LoadFromAnimationDef sets the real duration from its
  // definition.
  SetLoop(true);
  SetDuration(2);
  SetPropertyName("Vertices");
}

void TSkeletonKeyAnimation::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TPropertyKeyAnimation::Notification(AComponent, AOperation);
  // Every occurrence of a freed interpolator leaves the list.
  if (AOperation == rtl::TOperation::opRemove)
    FInterpolators.erase(std::remove(FInterpolators.begin(), FInterpolators.end(), AComponent), FInterpolators.end());
}

// Null is ignored. FreeNotification lets Notification drop the interpolator when it is freed.
// FindProperty runs now, so its parent and property name must already be set, as
// LoadFromAnimationDef sets them first.
void TSkeletonKeyAnimation::AddInterpolator(TPropertyKeyAnimation* AInter) {
  if (!AInter) return;
  FInterpolators.push_back(AInter);
  AInter->FreeNotification(this);
  AInter->FindProperty();
}

TNorvaleMesh* TSkeletonKeyAnimation::ParentMesh() const { return dynamic_cast<TNorvaleMesh*>(Parent()); }

void TSkeletonKeyAnimation::ProcessFrame() {
  // GetCurrentCachedFrame reads this normalized time, which is updated even when there are no
  // interpolators.
  FTransitionTime = NormalizedTime();
  if (FInterpolators.empty()) return;
  TNorvaleMesh* mesh = ParentMesh();
  if (mesh) mesh->BeginUpdate();
  // The guard's destructor calls EndUpdate, and Repaint when AutoRepaint is set, even if an
  // interpolator throws. BeginUpdate and EndUpdate therefore stay paired.
  struct TEnd {
    TSkeletonKeyAnimation* Self;
    TNorvaleMesh* Mesh;
    ~TEnd() {
      if (!Mesh) return;
      Mesh->EndUpdate();
      if (Self->FAutoRepaint) Mesh->Repaint();
    }
  } end{this, mesh};
  // Each interpolator takes the skeleton's clock before its frame, so all of them blend at the
  // same time. The loop runs over a copy of the list.
  for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(FInterpolators)) {
    inter->SetTickCount(TickCount());
    inter->SetDelayTime(DelayTime());
    inter->SetCurrentTime(CurrentTime());
    inter->ProcessFrame();
  }
}

// Each interpolator jumps straight to ATime through ProcessCachingAt, under one mesh update and
// without a repaint. The second argument is not used.
void TSkeletonKeyAnimation::ProcessAnimationRemote(rtl::Single ATime, rtl::Single) {
  FTransitionTime = NormalizedTime();
  if (FInterpolators.empty()) return;
  TNorvaleMesh* mesh = ParentMesh();
  if (mesh) mesh->BeginUpdate();
  struct TEnd {
    TNorvaleMesh* Mesh;
    ~TEnd() {
      if (Mesh) Mesh->EndUpdate();
    }
  } end{mesh};
  for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(FInterpolators))
    inter->ProcessCachingAt(ATime);
}

void TSkeletonKeyAnimation::Start() {
  // Only logs when the parent 3D control is hidden; the start below goes ahead either way.
  if (auto* control = dynamic_cast<fmx::TControl3D*>(Parent()); control && !control->Visible())
    rtl::Log.d("animation not started, because parent control not visible");
  fmx::TCustomPropertyAnimation::Start();
}

void TSkeletonKeyAnimation::Stop() { TPropertyKeyAnimation::Stop(); }

void TSkeletonKeyAnimation::Reset() {
  // Each interpolator is ticked with zero before the skeleton's own clock is rewound.
  for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(FInterpolators)) inter->ProcessTick(0, 0);
  ResetCaching();
}

void TSkeletonKeyAnimation::SetSpeed(rtl::Single ASpeed) {
  // Scales the interpolators' durations, not the skeleton's. Calls compound: duration 2 with speed
  // 0.5 gives 1, and the same call again gives 0.5.
  for (TPropertyKeyAnimation* inter : FInterpolators) inter->SetDuration(inter->Duration() * ASpeed);
}

void TSkeletonKeyAnimation::Transform(const fmx::TMatrix3D& AMat) {
  for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(FInterpolators)) inter->Transform(AMat);
}

// --- TPoint3DAnimation -----------------------------------------------------------------------

TPoint3DAnimation::TPoint3DAnimation(rtl::TComponent* AOwner)
    : fmx::TCustomPropertyAnimation(AOwner),
      FStartValue(new fmx::TPosition3D({0, 0, 0})),
      FStopValue(new fmx::TPosition3D({0, 0, 0})) {
  SetDuration(0.2f);
}

void TPoint3DAnimation::AssignTo(rtl::TPersistent* ADest) {
  if (auto* dest = dynamic_cast<TPoint3DAnimation*>(ADest)) {
    // Positions are assigned into the destination's own objects. The base class then copies the
    // rest.
    dest->FStartValue->Assign(FStartValue.get());
    dest->FStopValue->Assign(FStopValue.get());
    dest->FStartFromCurrent = FStartFromCurrent;
  }
  fmx::TCustomPropertyAnimation::AssignTo(ADest);
}

void TPoint3DAnimation::PrepareFirstFrame() {
  // Only with StartFromCurrent and a resolved instance. The start value becomes the property's
  // present point, if the property at Path() holds a TPoint3D.
  if (!FStartFromCurrent || !Instance()) return;
  const rtl::TPropInfo* prop = rtl::GetPropInfo(Instance()->ClassType(), Path());
  if (prop && prop->PropType == rtl::TypeInfo<fmx::TPoint3D>())
    FStartValue->SetPoint(ReadProperty<fmx::TPoint3D>(Instance(), prop));
}

void TPoint3DAnimation::ProcessFrame() {
  if (!Instance() || !RttiProperty() || RttiProperty()->PropType != rtl::TypeInfo<fmx::TPoint3D>()) return;
  // Linear blend from start to stop. Start (0,0,0), stop (10,0,0) and t=0.3 give (3,0,0).
  const rtl::Single t = NormalizedTime();
  const fmx::TPoint3D a = FStartValue->Point();
  const fmx::TPoint3D b = FStopValue->Point();
  rtl::SetPropValue(Instance(), RttiProperty(),
                    rtl::TValue::From<fmx::TPoint3D>({a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t, a.Z + (b.Z - a.Z) * t}));
}

// --- TNorvaleAnimation -----------------------------------------------------------------------

TNorvaleAnimation::TNorvaleAnimation(rtl::TComponent* AOwner) : fmx::TFmxObject(AOwner) {
  // Neither the animation nor its skeleton is streamed. FreeNotification clears FSkeleton through
  // Notification if the skeleton is freed elsewhere.
  SetStored(false);
  FSkeleton = rtl::Create<TSkeletonKeyAnimation>(this);
  FSkeleton->SetStored(false);
  FSkeleton->FreeNotification(this);
}

TNorvaleAnimation::~TNorvaleAnimation() {
  // A skeleton already being destroyed is not freed again. The field is cleared before Free, so
  // nothing reached during the free finds the skeleton through it.
  if (FSkeleton && !FSkeleton->ComponentState().Contains(rtl::csDestroying)) {
    TSkeletonKeyAnimation* skeleton = FSkeleton;
    FSkeleton = nullptr;
    skeleton->Free();
  }
  FSkeleton = nullptr;
}

void TNorvaleAnimation::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  fmx::TFmxObject::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  if (AComponent == FSkeleton) FSkeleton = nullptr;
  if (AComponent == FManager) FManager = nullptr;
}

// The animation is owned by the manager, but the field is set directly. It is therefore not
// entered in the manager's list, as SetManager would enter it.
TNorvaleAnimation* TNorvaleAnimation::CreateEx(TNorvaleAnimationManager* AManager) {
  TNorvaleAnimation* animation = rtl::Create<TNorvaleAnimation>(AManager);
  animation->FManager = AManager;
  return animation;
}

void TNorvaleAnimation::SetManager(TNorvaleAnimationManager* AValue) {
  // Only its own entry leaves the old dictionary.
  if (FManager) FManager->ExtractAnimation(Source(), this);
  FManager = AValue;
  // SetAnimation replaces and frees any other animation already entered under the same Source.
  if (FManager) FManager->SetAnimation(Source(), this);
}

void TNorvaleAnimation::LoadFromAnimationDef(TAnimationDef* ADef) {
  if (!ADef) return;
  FDef = ADef;
  SetName(MakeUniqueComponentName(Owner(), ADef->Id()));
  // Without a parent the animation is only named, and no interpolator is built.
  if (!Parent()) return;
  auto* model = dynamic_cast<TNorvaleModel*>(Parent());
  if (!model) rtl::RaiseInvalidCast(Parent(), "TNorvaleModel");
  for (TAnimationStageDef* stage : ADef->Stages()) {
    if (!stage || stage->Interpolators().Count() == 0) continue;
    for (TCustomDef* interDef : stage->Interpolators()) {
      TNorvaleControl* target = nullptr;
      TPropertyKeyAnimation* inter = nullptr;
      // A stage with no reference raises an exception.
      auto requireReference = [&](const char* AMessage) {
        if (!stage->Reference()) throw rtl::Exception(rtl::Format(AMessage, {stage->Id()}));
      };
      // Other kinds find their target by the reference's id, and raise an exception when it is
      // missing.
      auto byName = [&](const char* AMessage) {
        target = model->FindControlByDeepSearch(stage->Reference()->Id());
        if (!target) throw rtl::Exception(rtl::Format(AMessage, {stage->Reference()->Id()}));
      };
      // Transformation targets are found by definition. A missing one is logged and skipped before
      // any interpolator is made. Definitions of unknown kinds are skipped too.
      if (dynamic_cast<TTransformationInterpolatorDef*>(interDef)) {
        requireReference("transformation interpolator definition %s reference not set");
        target = model->FindControlByDefDeepSearch(stage->Reference());
        if (!target) {
          rtl::Log.d(rtl::Format("%s interpolator - target %s not found", {Name(), stage->Reference()->Id()}));
          continue;
        }
        inter = rtl::Create<TTransformationKeyAnimation>(this);
      } else if (dynamic_cast<TPoint3DInterpolatorDef*>(interDef)) {
        requireReference("point3d interpolator definition %s reference not set");
        byName("position interpolator - target %s not found");
        inter = rtl::Create<TPoint3DKeyAnimation>(this);
      } else if (dynamic_cast<TVector3DInterpolatorDef*>(interDef)) {
        requireReference("vector3D interpolator definition %s reference not set");
        byName("orientation interpolator - target %s not found");
        inter = rtl::Create<TVector3DKeyAnimation>(this);
      } else if (dynamic_cast<TQuaternion3DInterpolatorDef*>(interDef)) {
        requireReference("Quaternion3D interpolator definition %s reference not set");
        byName("orientation interpolator - target %s not found");
        inter = rtl::Create<TQuaternion3DKeyAnimation>(this);
      } else if (dynamic_cast<TMeshInterpolatorDef*>(interDef)) {
        requireReference("mesh interpolator definition %s reference not set");
        byName("vertex interpolator - target %s not found");
        inter = rtl::Create<TCoordinateKeyAnimation>(this);
      } else {
        continue;
      }
      std::string path;
      if (auto* d = dynamic_cast<TTransformationInterpolatorDef*>(interDef)) path = d->Path;
      if (auto* d = dynamic_cast<TPoint3DInterpolatorDef*>(interDef)) path = d->Path;
      if (auto* d = dynamic_cast<TVector3DInterpolatorDef*>(interDef)) path = d->Path;
      if (auto* d = dynamic_cast<TQuaternion3DInterpolatorDef*>(interDef)) path = d->Path;
      if (auto* d = dynamic_cast<TMeshInterpolatorDef*>(interDef)) path = d->Path;
      // The order matters: path and parent first, so FindProperty inside AddInterpolator can
      // resolve. The element goes in before LoadFromInterpolatorDef, so LoadKeys sets key values
      // for it.
      if (!path.empty()) inter->SetPropertyName(path);
      inter->SetParent(target);
      if (FSkeleton) FSkeleton->AddInterpolator(inter);
      inter->AddElement(target, true);
      inter->LoadFromInterpolatorDef(interDef);
    }
  }
  FDuration = ADef->GetDurationInSeconds();
  FFrameRate = 60;
  // Frames are counted at 60 per second and rounded up. A duration of 1.01 s gives ceil(60.6) = 61
  // frames.
  FFrameCount = static_cast<rtl::Integer>(std::ceil(FDuration * 60));
  if (FSkeleton) {
    FSkeleton->SetParent(model);
    FSkeleton->SetDuration(static_cast<rtl::Single>(FDuration));
  }
}

void TNorvaleAnimation::RebuildCopy(TNorvaleAnimation* ASource, TNorvaleDuplicator* ADuplicator) {
  if (!ASource || ASource == this) return;
  if (FSkeleton && ASource->FSkeleton) {
    TSkeletonKeyAnimation* source = ASource->FSkeleton;
    // The copy's constructor made its skeleton, so no field of it was copied.
    FSkeleton->SetDuration(source->Duration());
    FSkeleton->SetLoop(source->Loop());
    FSkeleton->SetAutoRepaint(source->AutoRepaint());
    // The copy's skeleton is not running after the copy.
    FSkeleton->SetEnabled(false);
    // A parent the duplicator did not copy leaves the skeleton's parent as it is. The same holds
    // for each interpolator below.
    if (auto* parent = dynamic_cast<fmx::TFmxObject*>(DuplicatedObject(ADuplicator, source->Parent())))
      FSkeleton->SetParent(parent);
    FSkeleton->ClearInterpolators();
    for (TPropertyKeyAnimation* inter : source->Interpolators()) {
      auto* copy = dynamic_cast<TPropertyKeyAnimation*>(DuplicatedObject(ADuplicator, inter));
      // Interpolators without a copy are left out of the copy's skeleton.
      if (!copy) continue;
      if (auto* parent = dynamic_cast<fmx::TFmxObject*>(DuplicatedObject(ADuplicator, inter->Parent())))
        copy->SetParent(parent);
      copy->CopyElementsAndKeys(inter, ADuplicator);
      FSkeleton->AddInterpolator(copy);
    }
  }
  // Without a definition there is no identifier to enter it under.
  if (FManager && FDef && FManager->GetAnimation(Id()) != this) FManager->AddAnimation(Id(), this);
}

void TNorvaleAnimation::Start() {
  if (FSkeleton) FSkeleton->SetEnabled(true);
  // The manager is told about this animation through SetCurrentDirect.
  if (FManager) FManager->SetCurrentDirect(this);
}

void TNorvaleAnimation::Stop() {
  if (FSkeleton) FSkeleton->SetEnabled(false);
}

void TNorvaleAnimation::Reset() {
  if (FSkeleton) FSkeleton->Reset();
}

void TNorvaleAnimation::SetSpeed(rtl::Single ASpeed) {
  if (FSkeleton) FSkeleton->SetSpeed(ASpeed);
}

void TNorvaleAnimation::SetFixedCacheFrame(rtl::Integer AFrameNr) {
  // A frame at or past FFrameCount wraps to 0, and a negative one is kept as it is. With 61
  // frames, 61 gives 0, 30 stays 30, and −1 makes GetCurrentCachedFrame follow the clock.
  FFixedCacheFrame = AFrameNr >= FFrameCount ? 0 : AFrameNr;
}

TMeshBufferObject* TNorvaleAnimation::GetCurrentCachedFrame(TMeshDef* AMeshDef) {
  // Nothing is returned while the animation is being destroyed, not running, without a definition
  // or skeleton, or given no mesh definition.
  if (ComponentState().Contains(rtl::csDestroying) || !AMeshDef || !IsRunning() || !FDef || !FSkeleton) return nullptr;
  rtl::Integer frame = FFixedCacheFrame;
  // With no fixed frame, the frame follows the skeleton's normalized time. With 61 frames, 0.25
  // gives nearbyint(15.25) = 15.
  if (frame < 0) frame = static_cast<rtl::Integer>(std::nearbyint(FFrameCount * FSkeleton->TransitionTime()));
  return FDef->GetNextCacheFrame(AMeshDef, frame);
}

void TNorvaleAnimation::SetSource(const std::string& AValue) {
  // Once a definition is loaded, the source can no longer change.
  if (FDef) {
    rtl::Log.d(rtl::Format("<WARNING> Existing TNorvaleAnimation \"%s\" cannot be replaced with \"%s\"",
                           {Source(), AValue}));
    return;
  }
  auto* model = dynamic_cast<TNorvaleModel*>(Parent());
  if (!model) {
    rtl::Log.d(rtl::Format("<WARNING> Owner of TNorvaleAnimation \"%s\" not a TNorvaleModel", {AValue}));
    return;
  }
  TNorvaleAnimationManager* manager = model->AnimationManager();
  if (!manager) {
    rtl::Log.d(rtl::Format("<WARNING> Missing AnimationManager in TNorvaleModel \"%s\"", {model->Name()}));
    return;
  }
  // An id already entered is refused, so this call never replaces another animation.
  if (manager->GetAnimation(AValue)) {
    rtl::Log.d(rtl::Format("<WARNING> Animation \"%s\" already exists in TNorvaleModel", {AValue}));
    return;
  }
  if (!FManager) FManager = manager;
  // The entry is made before loading, so it stays even when the definition is missing or the load
  // fails.
  FManager->SetAnimation(AValue, this);
  auto* modelDef = dynamic_cast<TModelDef*>(model->Def());
  if (!modelDef) {
    rtl::Log.d(rtl::Format("<WARNING> TNorvaleModel definition of animation \"%s\" not assigned", {AValue}));
    return;
  }
  // The file is taken relative to the model's directory. Model file dir/m.x and value walk.a give
  // dir/walk.a.
  const std::string filename = rtl::IncludeTrailingPathDelimiter(rtl::ExtractFilePath(modelDef->Filename())) + AValue;
  // Load errors derived from std::exception are logged, not thrown.
  try {
    TAnimationDef* def = TNorvaleLoader::LoadUndefinedAnimationDefFromFile(modelDef, filename);
    LoadFromAnimationDef(def);
  } catch (const std::exception&) {
    rtl::Log.d(rtl::Format("<ERROR> failed to auto-load TNorvaleAnimation \"%s\" from \"%s\"", {AValue, filename}));
  }
}

// --- TNorvaleAnimationManager ----------------------------------------------------------------

TNorvaleAnimationManager::TNorvaleAnimationManager(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {
  // The owner must be a mesh or null; any other owner raises an invalid cast.
  if (AOwner && !dynamic_cast<TNorvaleMesh*>(AOwner)) throw rtl::EInvalidCast("Invalid class typecast");
  FMesh = AOwner;
}

TNorvaleAnimationManager::~TNorvaleAnimationManager() { Clear(); }

void TNorvaleAnimationManager::Dropped(TNorvaleAnimation* AAnimation) {
  // Only the current pointer is forgotten; the list is left as it is.
  if (AAnimation == FCurrent) FCurrent = nullptr;
}

void TNorvaleAnimationManager::Clear() {
  FCurrent = nullptr;
  // The animations leave the dictionary before they are freed, so their removal notice
  // finds nothing to drop.
  std::vector<TEntry> entries;
  entries.swap(FAnimations);
  for (const TEntry& entry : entries)
    if (entry.second) entry.second->Free();
}

// Linear search for the first entry with the id; −1 when there is none.
std::ptrdiff_t TNorvaleAnimationManager::IndexOf(const std::string& AId) const {
  for (std::size_t i = 0; i < FAnimations.size(); ++i)
    if (FAnimations[i].first == AId) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TNorvaleAnimationManager::SetCurrent(TNorvaleAnimation* AValue) {
  // The previous current animation is stopped only when a different one takes its place.
  if (FCurrent && FCurrent != AValue) FCurrent->Stop();
  FCurrent = AValue;
}

TNorvaleAnimation* TNorvaleAnimationManager::Current() {
  // Picks the first entry on demand when none is current, so even a read sets FCurrent.
  if (!FCurrent && !FAnimations.empty()) FCurrent = FAnimations.front().second;
  return FCurrent;
}

std::string TNorvaleAnimationManager::CurrentAnimationName() {
  // Empty when there is no current animation or it has no definition.
  return FCurrent && FCurrent->Def() ? FCurrent->Def()->Id() : std::string();
}

TNorvaleAnimation* TNorvaleAnimationManager::GetFirstAnimation() const {
  return FAnimations.empty() ? nullptr : FAnimations.front().second;
}

TNorvaleAnimation* TNorvaleAnimationManager::GetLastAnimation() const {
  return FAnimations.empty() ? nullptr : FAnimations.back().second;
}

TNorvaleAnimation* TNorvaleAnimationManager::GetAnimation(const std::string& AId) const {
  const std::ptrdiff_t i = IndexOf(AId);
  return i < 0 ? nullptr : FAnimations[static_cast<std::size_t>(i)].second;
}

TNorvaleAnimation* TNorvaleAnimationManager::GetAnimation(const TAnimationDef* ADef) const {
  return ADef ? GetAnimation(ADef->Id()) : nullptr;
}

TNorvaleAnimation* TNorvaleAnimationManager::AddAnimation(const std::string& AId, TNorvaleAnimation* AAnimation) {
  // An existing entry is kept and returned, and AAnimation is not entered. nullptr means the new
  // entry was added.
  if (TNorvaleAnimation* existing = GetAnimation(AId)) return existing;
  FAnimations.emplace_back(AId, AAnimation);
  return nullptr;
}

// Unlike AddAnimation, this replaces an existing entry and frees its previous animation. Passing
// the same pointer again changes nothing.
void TNorvaleAnimationManager::SetAnimation(const std::string& AId, TNorvaleAnimation* AAnimation) {
  const std::ptrdiff_t i = IndexOf(AId);
  if (i < 0) {
    FAnimations.emplace_back(AId, AAnimation);
    return;
  }
  TNorvaleAnimation* old = FAnimations[static_cast<std::size_t>(i)].second;
  if (old == AAnimation) return;
  FAnimations[static_cast<std::size_t>(i)].second = AAnimation;
  if (old) {
    Dropped(old);
    old->Free();
  }
}

bool TNorvaleAnimationManager::ExtractAnimation(const std::string& AId, TNorvaleAnimation* AAnimation) {
  const std::ptrdiff_t i = IndexOf(AId);
  // Only the entry holding this very animation is removed, and the animation is not freed.
  if (i < 0 || FAnimations[static_cast<std::size_t>(i)].second != AAnimation) return false;
  FAnimations.erase(FAnimations.begin() + i);
  Dropped(AAnimation);
  return true;
}

void TNorvaleAnimationManager::RemoveAnimation(const std::string& AId) {
  const std::ptrdiff_t i = IndexOf(AId);
  if (i < 0) return;
  TNorvaleAnimation* old = FAnimations[static_cast<std::size_t>(i)].second;
  // The entry is erased before Free, so the removal notice of the freed animation finds nothing
  // left to drop.
  FAnimations.erase(FAnimations.begin() + i);
  if (old) {
    Dropped(old);
    old->Free();
  }
}

TNorvaleAnimation* TNorvaleAnimationManager::PlayAnimation(const std::string& AId) {
  // The current one is restarted only when it is not running. A running animation is returned
  // untouched.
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

TNorvaleAnimation* TNorvaleAnimationManager::PlayAnimation(TNorvaleAnimation* AAnim) {
  if (!AAnim) return nullptr;
  if (FCurrent == AAnim) {
    if (!FCurrent->IsRunning()) {
      FCurrent->Stop();
      FCurrent->Start();
    }
    return FCurrent;
  }
  SetCurrent(AAnim);
  FCurrent->Start();
  return AAnim;
}

// Wraps around. With three entries and the current one at index 2, index 0 plays. A current
// animation not in the list gives nullptr, and so does an empty list with none current.
TNorvaleAnimation* TNorvaleAnimationManager::PlayNextAnimation() {
  if (!FCurrent) return PlayAnimation(GetFirstAnimation());
  for (std::size_t i = 0; i < FAnimations.size(); ++i)
    if (FAnimations[i].second == FCurrent)
      return PlayAnimation(i + 1 < FAnimations.size() ? FAnimations[i + 1].second : FAnimations.front().second);
  return nullptr;
}

TNorvaleAnimation* TNorvaleAnimationManager::PlayPreviousAnimation() {
  // The same walk backwards: index 0 steps to the last entry.
  if (!FCurrent) return PlayAnimation(GetLastAnimation());
  for (std::size_t i = 0; i < FAnimations.size(); ++i)
    if (FAnimations[i].second == FCurrent)
      return PlayAnimation(i > 0 ? FAnimations[i - 1].second : FAnimations.back().second);
  return nullptr;
}

namespace {
// Shared by every manager, since it lives at file scope.
double GLastForcedStep = 0;
}  // namespace

// With no animation timer it reports true without stepping. A NaN minimum always gives false.
// Example in tick units: minimum 16, last step 100, now 110 gives delta 10, so false; at 120 the
// timer steps, the last step becomes 120, and it returns true.
bool TNorvaleAnimationManager::ForceStep(double AMinDeltaTime) {
  fmx::TAnimationTimer* timer = fmx::TAnimation::ExistingAniThread();
  if (!timer) return true;
  const double now = fmx::TPlatformServices::Current().GetPlatformService<fmx::IFMXTimerService>().GetTick();
  // fabs, so a tick lower than the last step still counts by its distance.
  const double delta = std::fabs(now - GLastForcedStep);
  if (std::isnan(AMinDeltaTime) || delta < AMinDeltaTime) return false;
  timer->Step();
  GLastForcedStep = now;
  return true;
}

void TNorvaleAnimationManager::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  rtl::TComponent::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  if (AComponent == FCurrent) FCurrent = nullptr;
  // Every entry holding the freed component is removed, whatever its id.
  FAnimations.erase(std::remove_if(FAnimations.begin(), FAnimations.end(),
                                   [AComponent](const TEntry& E) { return E.second == AComponent; }),
                    FAnimations.end());
}

}  // namespace Norvale
