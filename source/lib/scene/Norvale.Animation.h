// Model animations. Key animations drive one property (a dotted path) on several objects
// at once, each key holding one value per object; five kinds animate points, rotation
// vectors, quaternions, matrices and vertex arrays, each loaded from one interpolator
// definition. A model animation groups its key animations under one skeleton animation,
// the single animation the framework timer ticks; the manager keeps a model's animations by
// identifier and plays, switches and steps through them. The frame cache bakes an
// animation by stepping its skeleton from outside (ProcessAnimationRemote).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Norvale.Control.h"
#include "Norvale.DefTypes.h"
#include "fmx/Animations.h"
#include "fmx/Controls.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"

namespace fmx {
// Vertex arrays as property values (the coordinate animation's kind).
inline const rtl::TTypeInfo* NvTypeInfo(std::vector<TPoint3D>*) {
  static const rtl::TTypeInfo info = [] {
    rtl::TTypeInfo i = rtl::detail::MakeRecordInfo("TPoint3DDynArray", typeid(std::vector<TPoint3D>),
                                                   &rtl::detail::RecordEquals<std::vector<TPoint3D>>);
    i.Kind = rtl::TTypeKind::tkDynArray;
    return i;
  }();
  return &info;
}
}  // namespace fmx

namespace Norvale {

class TNorvaleAnimationManager;
class TNorvaleDuplicator;
class TNorvaleMesh;

// One resolved property of an element.
struct TPropertyInstanceBuffer {
  const rtl::TPropInfo* RttiProp = nullptr;
  rtl::TObject* Instance = nullptr;
};

// A key holding one value per element; the nil element holds the default value.
template <class V>
class TValueKey : public fmx::TKey {
 public:
  V GetValue(rtl::TComponent* AElement) const {
    V value;
    if (FValues.TryGetValue(AElement, value)) return value;
    if (FValues.TryGetValue(nullptr, value)) return value;
    return Neutral();
  }
  void SetValue(rtl::TComponent* AElement, const V& AValue) { FValues.AddOrSetValue(AElement, AValue); }
  V GetDefaultValue() const { return GetValue(nullptr); }
  void SetDefaultValue(const V& AValue) { SetValue(nullptr, AValue); }
  rtl::TDictionary<rtl::TComponent*, V>& Values() { return FValues; }
  static V Neutral();

 private:
  rtl::TDictionary<rtl::TComponent*, V> FValues;
};

class TPoint3DKey : public TValueKey<fmx::TPoint3D> {
  NV_CLASS(TPoint3DKey, fmx::TKey)
};
class TVector3DKey : public TValueKey<fmx::TVector3D> {
  NV_CLASS(TVector3DKey, fmx::TKey)
};
class TQuaternion3DKey : public TValueKey<fmx::TQuaternion3D> {
  NV_CLASS(TQuaternion3DKey, fmx::TKey)
};
class TTransformationKey : public TValueKey<fmx::TMatrix3D> {
  NV_CLASS(TTransformationKey, fmx::TKey)
};
class TCoordinateKey : public TValueKey<std::vector<fmx::TPoint3D>> {
  NV_CLASS(TCoordinateKey, fmx::TKey)
 public:
  std::vector<fmx::TPoint3D> GetVertices(rtl::TComponent* AElement) const { return GetValue(AElement); }
  void SetVertices(rtl::TComponent* AElement, const std::vector<fmx::TPoint3D>& AValue) { SetValue(AElement, AValue); }
};

// The base of the key animations: elements, keys, the per-element property cache and the
// stepping from outside.
class TPropertyKeyAnimation : public fmx::TCustomPropertyAnimation {
  NV_CLASS(TPropertyKeyAnimation, fmx::TCustomPropertyAnimation)
  NV_PUBLISHED_DECL(TPropertyKeyAnimation)
  NV_FIELDS_DECL(TPropertyKeyAnimation)
 public:
  using TElements = rtl::TDictionary<rtl::TComponent*, bool>;
  explicit TPropertyKeyAnimation(rtl::TComponent* AOwner);
  ~TPropertyKeyAnimation() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  const std::string& QualifiedName() const { return FQualifiedName; }
  void SetQualifiedName(const std::string& AValue) { FQualifiedName = AValue; }
  const TElements& Elements() const { return FElements; }
  TCustomDef* Def() const { return FDef; }
  fmx::TKeys* Keys() const { return FKeys.get(); }
  bool StartFromCurrent() const { return FStartFromCurrent; }
  void SetStartFromCurrent(bool AValue) { FStartFromCurrent = AValue; }
  rtl::Single TransitionTime() const { return FTransitionTime; }

  void AddElement(rtl::TComponent* AElement, bool AValue);
  void AddElements(const TElements* AElements);
  // A copy's elements and key values: ASource's, each element mapped to its copy (an element
  // without one is left out, so the copy never drives its source's objects).
  void CopyElementsAndKeys(TPropertyKeyAnimation* ASource, TNorvaleDuplicator* ADuplicator);
  // Empties the property cache and rewinds time, delay and tick counter, then the first
  // frame step.
  void ResetCaching();
  void Stop() override;
  // Advances by ADeltaTime and applies one frame (ATime is not used).
  void ProcessCachingTick(rtl::Single ATime, rtl::Single ADeltaTime);
  // Sets the time to ATime (clamped to 0..Duration) and applies that frame: the bake takes
  // frame k at k x the frame time.
  void ProcessCachingAt(rtl::Single ATime);
  // Resolves the element's property (cached on success).
  bool ResolveElementProperty(rtl::TComponent* AElement, TPropertyInstanceBuffer& AResult);
  void ClearPropertyCache() { FCPIBuffer.Clear(); }

  // Abstract: the base class raises EAbstractError (it can still be made, as an
  // interpolator placeholder).
  virtual void LoadFromInterpolatorDef(TCustomDef* ADef);
  virtual void Transform(const fmx::TMatrix3D& AMat);
  void ProcessFrame() override;

 protected:
  void PrepareFirstFrame() override;
  // The property kind the class writes (nil: none).
  virtual const rtl::TTypeInfo* ValueType() const { return nullptr; }
  // Writes the interpolation of AKey1 and AKey2 for AElement (nil: the defaults).
  virtual void ApplyValue(rtl::TComponent*, fmx::TKey*, fmx::TKey*, rtl::Single, rtl::TObject*,
                          const rtl::TPropInfo*) {}
  // Stores the element's current property value as the first key's value.
  virtual void TakeCurrentValue(fmx::TKey*, rtl::TComponent*, rtl::TObject*, const rtl::TPropInfo*) {}
  // The property that start-from-current reads on AElement.
  virtual std::string CurrentValuePath(rtl::TComponent* AElement) const;
  // The key steps shared by the concrete loaders: definition, names, duration, loop, keys.
  template <class TDef, class TKeyClass>
  void LoadKeys(TCustomDef* ADef);

  std::string FQualifiedName;
  TElements FElements;
  TCustomDef* FDef = nullptr;
  rtl::TOwned<fmx::TKeys> FKeys;
  bool FStartFromCurrent = false;
  rtl::Single FTransitionTime = 0;
  rtl::TDictionary<rtl::TComponent*, TPropertyInstanceBuffer> FCPIBuffer;
};

#define NV_KEY_ANIMATION(Cls)                                                                   \
  class Cls : public TPropertyKeyAnimation {                                                    \
    NV_CLASS(Cls, TPropertyKeyAnimation)                                                        \
   public:                                                                                      \
    explicit Cls(rtl::TComponent* AOwner);                                                      \
    void LoadFromInterpolatorDef(TCustomDef* ADef) override;                                    \
    void Transform(const fmx::TMatrix3D& AMat) override;                                        \
                                                                                                \
   protected:                                                                                   \
    const rtl::TTypeInfo* ValueType() const override;                                           \
    void ApplyValue(rtl::TComponent* AElement, fmx::TKey* AKey1, fmx::TKey* AKey2, rtl::Single A, \
                    rtl::TObject* AInstance, const rtl::TPropInfo* AProp) override;             \
    void TakeCurrentValue(fmx::TKey* AKey, rtl::TComponent* AElement, rtl::TObject* AInstance,   \
                          const rtl::TPropInfo* AProp) override;                                \
    std::string CurrentValuePath(rtl::TComponent* AElement) const override;                     \
  };

NV_KEY_ANIMATION(TPoint3DKeyAnimation)
NV_KEY_ANIMATION(TVector3DKeyAnimation)
NV_KEY_ANIMATION(TQuaternion3DKeyAnimation)
NV_KEY_ANIMATION(TTransformationKeyAnimation)
NV_KEY_ANIMATION(TCoordinateKeyAnimation)
#undef NV_KEY_ANIMATION

// The one framework animation of a model animation: each frame copies its clock into every
// key animation and applies theirs between one update bracket of the model.
class TSkeletonKeyAnimation : public TPropertyKeyAnimation {
  NV_CLASS(TSkeletonKeyAnimation, TPropertyKeyAnimation)
  NV_PUBLISHED_DECL(TSkeletonKeyAnimation)
  NV_FIELDS_DECL(TSkeletonKeyAnimation)
 public:
  explicit TSkeletonKeyAnimation(rtl::TComponent* AOwner);
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  bool AutoRepaint() const { return FAutoRepaint; }
  void SetAutoRepaint(bool AValue) { FAutoRepaint = AValue; }
  const std::vector<TPropertyKeyAnimation*>& Interpolators() const { return FInterpolators; }
  void AddInterpolator(TPropertyKeyAnimation* AInter);
  void ClearInterpolators() { FInterpolators.clear(); }

  void ProcessFrame() override;
  // The bake's step: every interpolator at time ATime (clamped to its duration), no repaint.
  void ProcessAnimationRemote(rtl::Single ATime, rtl::Single ADeltaTime);
  void Start() override;
  void Stop() override;
  void Reset();
  // Multiplies every interpolator's duration by ASpeed.
  void SetSpeed(rtl::Single ASpeed);
  void LoadFromInterpolatorDef(TCustomDef*) override {}
  void Transform(const fmx::TMatrix3D& AMat) override;

 protected:
  const rtl::TTypeInfo* ValueType() const override { return nullptr; }
  void ApplyValue(rtl::TComponent*, fmx::TKey*, fmx::TKey*, rtl::Single, rtl::TObject*,
                  const rtl::TPropInfo*) override {}
  void TakeCurrentValue(fmx::TKey*, rtl::TComponent*, rtl::TObject*, const rtl::TPropInfo*) override {}
  void PrepareFirstFrame() override {}

 private:
  TNorvaleMesh* ParentMesh() const;
  bool FAutoRepaint = true;
  std::vector<TPropertyKeyAnimation*> FInterpolators;
};

// A small start/stop animation of one TPoint3D property.
class TPoint3DAnimation : public fmx::TCustomPropertyAnimation {
  NV_CLASS(TPoint3DAnimation, fmx::TCustomPropertyAnimation)
  NV_PUBLISHED_DECL(TPoint3DAnimation)
  NV_FIELDS_DECL(TPoint3DAnimation)
 public:
  explicit TPoint3DAnimation(rtl::TComponent* AOwner);
  fmx::TPosition3D* StartValue() const { return FStartValue.get(); }
  void SetStartValue(fmx::TPosition3D* AValue) { FStartValue->Assign(AValue); }
  fmx::TPosition3D* StopValue() const { return FStopValue.get(); }
  void SetStopValue(fmx::TPosition3D* AValue) { FStopValue->Assign(AValue); }
  bool StartFromCurrent() const { return FStartFromCurrent; }
  void SetStartFromCurrent(bool AValue) { FStartFromCurrent = AValue; }
  void AssignTo(rtl::TPersistent* ADest) override;

 protected:
  void PrepareFirstFrame() override;
  void ProcessFrame() override;

 private:
  rtl::TOwned<fmx::TPosition3D> FStartValue;
  rtl::TOwned<fmx::TPosition3D> FStopValue;
  bool FStartFromCurrent = false;
};

// One animation of a model, built from its definition; not stored in form streams.
class TNorvaleAnimation : public fmx::TFmxObject {
  NV_CLASS(TNorvaleAnimation, fmx::TFmxObject)
  NV_PUBLISHED_DECL(TNorvaleAnimation)
  NV_FIELDS_DECL(TNorvaleAnimation)
 public:
  explicit TNorvaleAnimation(rtl::TComponent* AOwner);
  ~TNorvaleAnimation() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;
  // Owned by the manager, which it belongs to.
  static TNorvaleAnimation* CreateEx(TNorvaleAnimationManager* AManager);

  TAnimationDef* Def() const { return FDef; }
  TNorvaleAnimationManager* Manager() const { return FManager; }
  // Leaves the old manager's dictionary (without being freed) and enters the new one's.
  void SetManager(TNorvaleAnimationManager* AValue);
  TSkeletonKeyAnimation* Skeleton() const { return FSkeleton; }
  // The definition's identifier; empty without one.
  std::string Id() const { return FDef ? FDef->Id() : std::string(); }
  std::string Source() const { return Id(); }
  // Loads the animation file of that name next to the model's file; never raises.
  void SetSource(const std::string& AValue);
  bool IsRunning() const { return FSkeleton && FSkeleton->Running(); }
  bool IsPaused() const { return FSkeleton && FSkeleton->Pause(); }
  double Duration() const { return FDuration; }
  rtl::Integer FrameCount() const { return FFrameCount; }
  rtl::Integer FrameRate() const { return FFrameRate; }
  rtl::Integer FixedCacheFrame() const { return FFixedCacheFrame; }
  bool UseTransform() const { return FUseTransform; }
  void SetUseTransform(bool AValue) { FUseTransform = AValue; }
  const fmx::TMatrix3D& TransformMatrix() const { return FTransformMatrix; }
  void SetTransformMatrix(const fmx::TMatrix3D& AValue) { FTransformMatrix = AValue; }

  virtual void LoadFromAnimationDef(TAnimationDef* ADef);
  virtual void Start();
  virtual void Stop();
  virtual void Reset();
  void SetSpeed(rtl::Single ASpeed);
  // A copy's fix-up once the whole model is copied: its skeleton's state, parent and
  // interpolators, the key animations' elements and keys, and its entry in its manager.
  void RebuildCopy(TNorvaleAnimation* ASource, TNorvaleDuplicator* ADuplicator);
  // A frame number at or above the frame count becomes 0.
  void SetFixedCacheFrame(rtl::Integer AFrameNr);
  void UnsetFixedCacheFrame() { FFixedCacheFrame = -1; }
  // The baked frame for the mesh definition (nil when not running, not baked...).
  TMeshBufferObject* GetCurrentCachedFrame(TMeshDef* AMeshDef);

 private:
  TAnimationDef* FDef = nullptr;
  TNorvaleAnimationManager* FManager = nullptr;
  TSkeletonKeyAnimation* FSkeleton = nullptr;
  double FDuration = 0;
  rtl::Integer FFrameCount = 0;
  rtl::Integer FFrameRate = 0;
  rtl::Integer FFixedCacheFrame = -1;
  bool FUseTransform = false;
  fmx::TMatrix3D FTransformMatrix = fmx::TMatrix3D::Identity();
};

// A model's animations by definition identifier, in insertion order. An animation that
// leaves the dictionary (removed, cleared, replaced) is freed and stops being current.
class TNorvaleAnimationManager : public rtl::TComponent {
  NV_CLASS(TNorvaleAnimationManager, rtl::TComponent)
  NV_PUBLISHED_DECL(TNorvaleAnimationManager)
 public:
  using TEntry = std::pair<std::string, TNorvaleAnimation*>;
  // The owner must be a mesh or nil (else EInvalidCast).
  explicit TNorvaleAnimationManager(rtl::TComponent* AOwner);
  ~TNorvaleAnimationManager() override;

  rtl::TComponent* Mesh() const { return FMesh; }
  rtl::Integer Count() const { return static_cast<rtl::Integer>(FAnimations.size()); }
  const std::vector<TEntry>& Animations() const { return FAnimations; }
  void Clear();
  // Stops a different current animation first.
  void SetCurrent(TNorvaleAnimation* AValue);
  // Without stopping the previous one (an animation that starts makes itself current).
  void SetCurrentDirect(TNorvaleAnimation* AValue) { FCurrent = AValue; }
  // The first animation becomes current when none is.
  TNorvaleAnimation* Current();
  std::string CurrentAnimationName();
  void SetCurrentAnimationName(const std::string& AValue) { PlayAnimation(AValue); }
  TNorvaleAnimation* GetFirstAnimation() const;
  TNorvaleAnimation* GetLastAnimation() const;
  TNorvaleAnimation* GetAnimation(const std::string& AId) const;
  TNorvaleAnimation* GetAnimation(const TAnimationDef* ADef) const;
  // Nil when added; the animation already entered under AId otherwise (nothing changes).
  TNorvaleAnimation* AddAnimation(const std::string& AId, TNorvaleAnimation* AAnimation);
  // Enters AAnimation under AId; a different animation held under it is freed.
  void SetAnimation(const std::string& AId, TNorvaleAnimation* AAnimation);
  // Takes the entry out without freeing it; false when there is none.
  bool ExtractAnimation(const std::string& AId, TNorvaleAnimation* AAnimation);
  // Takes the entry out and frees its animation.
  void RemoveAnimation(const std::string& AId);
  TNorvaleAnimation* PlayAnimation(const std::string& AId);
  TNorvaleAnimation* PlayAnimation(TNorvaleAnimation* AAnim);
  TNorvaleAnimation* PlayNextAnimation();
  TNorvaleAnimation* PlayPreviousAnimation();
  // Steps the framework's animation timer by hand, at most once per AMinDeltaTime seconds
  // of the timer service's clock; True without a timer.
  static bool ForceStep(double AMinDeltaTime);
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  std::ptrdiff_t IndexOf(const std::string& AId) const;
  void Dropped(TNorvaleAnimation* AAnimation);
  rtl::TComponent* FMesh = nullptr;
  TNorvaleAnimation* FCurrent = nullptr;
  std::vector<TEntry> FAnimations;
};

}  // namespace Norvale
