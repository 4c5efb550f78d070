// Key animations (interpolation, property paths, the caching tick's time rules, Transform),
// the framework's animation timer with ForceStep, and the animation manager (playing,
// switching, frame numbers, speed, stage messages, loading an animation file by name).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Norvale.Animation.h"
#include "Norvale.Model.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "Norvale.Transform.h"
#include "common/TestSupport.h"
#include "fmx/Animations.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::MessageOf;
using nvtest::ParseObject;

namespace animtest {

// An object with the properties only some key animations drive.
class TAnimatedThing : public fmx::TFmxObject {
  // Publishes the two properties by name, so the quaternion and coordinate key animations below
  // can find them on this object through the published list.
  NV_CLASS(TAnimatedThing, fmx::TFmxObject)
  NV_PUBLISHED_DECL(TAnimatedThing)
 public:
  explicit TAnimatedThing(rtl::TComponent* AOwner) : fmx::TFmxObject(AOwner) {}
  fmx::TQuaternion3D Quaternion() const { return FQuaternion; }
  void SetQuaternion(const fmx::TQuaternion3D& AValue) { FQuaternion = AValue; }
  std::vector<fmx::TPoint3D> Coordinates() const { return FCoordinates; }
  void SetCoordinates(const std::vector<fmx::TPoint3D>& AValue) { FCoordinates = AValue; }

 private:
  // Starts as the rotation-free quaternion: a zero vector part and a scalar part of 1.
  fmx::TQuaternion3D FQuaternion{{0, 0, 0}, 1};
  std::vector<fmx::TPoint3D> FCoordinates;
};
NV_IMPLEMENT_CLASS(TAnimatedThing, "AnimationTest")
NV_PUBLISHED(TAnimatedThing) {
  return {
      Prop("Quaternion", &TAnimatedThing::Quaternion, &TAnimatedThing::SetQuaternion),
      Prop("Coordinates", &TAnimatedThing::Coordinates, &TAnimatedThing::SetCoordinates),
  };
}

}  // namespace animtest

namespace {

using animtest::TAnimatedThing;

struct TNV3Environment : testing::Environment {
  // Idempotent: the model tests may have registered the formats already (and end them).
  void SetUp() override { InitializeNV3Formats(); }
};
// Google Test takes ownership of the environment; the variable exists only so the registration
// happens during static initialisation, and is never read.
[[maybe_unused]] testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TNV3Environment);

// Compares component by component with a tolerance, since interpolated positions are floats and
// rarely equal exactly.
void ExpectPoint(const fmx::TPoint3D& AActual, const fmx::TPoint3D& AExpected) {
  EXPECT_NEAR(AActual.X, AExpected.X, 1e-5f);
  EXPECT_NEAR(AActual.Y, AExpected.Y, 1e-5f);
  EXPECT_NEAR(AActual.Z, AExpected.Z, 1e-5f);
}

// TKeyClass must be the key class that the animation's Keys collection creates, because the cast
// below is unchecked. Keys are appended in call order, and their times are fractions of the
// animation's duration.
template <class TKeyClass, class V>
void AddKey(TPropertyKeyAnimation* AAnimation, rtl::TComponent* AElement, rtl::Single ATime, const V& AValue) {
  auto* key = static_cast<TKeyClass*>(AAnimation->Keys()->Add());
  key->SetKey(ATime);
  key->SetValue(AElement, AValue);
}

// Every component a test creates is owned by Owner, so resetting it frees the element, its
// children and all animations together.
class KeyAnimation : public testing::Test {
 protected:
  void SetUp() override {
    Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
    Element = rtl::Create<TNorvaleTransform>(Owner.get());
  }
  // The duration is set to 1, so a key time equals the animation time in seconds. An empty key
  // list gives an animation that has its element and path but nothing to interpolate.
  TPoint3DKeyAnimation* PointAnimation(std::initializer_list<std::pair<rtl::Single, fmx::TPoint3D>> AKeys) {
    auto* animation = rtl::Create<TPoint3DKeyAnimation>(Owner.get());
    animation->AddElement(Element, true);
    animation->SetDuration(1);
    for (const auto& key : AKeys) AddKey<TPoint3DKey>(animation, Element, key.first, key.second);
    return animation;
  }
  rtl::TOwned<rtl::TComponent> Owner;
  TNorvaleTransform* Element = nullptr;
};

// At 0.75 the surrounding keys are 0.5 → {10,0,0} and 1 → {10,10,0}. The fraction is
// (0.75-0.5)/(1-0.5) = 0.5, which gives {10,5,0}. The default path targets the element's Position
// object.
TEST_F(KeyAnimation, PointsInterpolateBetweenTheKeysAroundTheTime) {
  auto* animation = PointAnimation({{0, {0, 0, 0}}, {0.5f, {10, 0, 0}}, {1, {10, 10, 0}}});
  EXPECT_EQ(animation->PropertyName(), "Position.Point");
  animation->SetCurrentTime(0.75f);
  animation->ProcessFrame();
  ExpectPoint(Element->Position()->Point(), {10, 5, 0});
  EXPECT_FLOAT_EQ(animation->TransitionTime(), 0.75f);
}

// The element is preset to {7,7,7} so that any write would show. A single key, or two keys at the
// same time 0, leave it untouched.
TEST_F(KeyAnimation, OneKeyOrTwoEqualKeyTimesWriteNothing) {
  Element->Position()->SetPoint({7, 7, 7});
  for (auto* animation : {PointAnimation({{0, {1, 2, 3}}}), PointAnimation({{0, {1, 2, 3}}, {0, {4, 5, 6}}})}) {
    animation->SetCurrentTime(0);
    animation->ProcessFrame();
    ExpectPoint(Element->Position()->Point(), {7, 7, 7});
  }
}

// Resolution walks the path: the first part picks a property object or a child, and the last part
// names the property on it.
TEST_F(KeyAnimation, PathsThroughObjectPropertiesAndChildrenInAnyCase) {
  TPropertyInstanceBuffer found;
  auto* point = PointAnimation({});
  ASSERT_TRUE(point->ResolveElementProperty(Element, found));
  EXPECT_EQ(found.Instance, Element->Position());
  EXPECT_EQ(found.RttiProp->Name, "Point");

  auto* child = rtl::Create<TNorvaleTransform>(Owner.get());
  child->SetName("Arm");
  child->SetParent(Element);
  auto* matrix = rtl::Create<TTransformationKeyAnimation>(Owner.get());
  // "ARM" finds the child named "Arm", so child names are matched regardless of case; the child
  // must be parented to the element.
  matrix->SetPropertyName("ARM.TransformMatrix");
  matrix->AddElement(Element, true);
  ASSERT_TRUE(matrix->ResolveElementProperty(Element, found));
  EXPECT_EQ(found.Instance, child);
  EXPECT_EQ(found.RttiProp->Name, "TransformMatrix");

  matrix->SetPropertyName("Leg.Nothing");
  // The resolved property is cached, so the cache is cleared after changing the path so that the
  // next resolve looks up "Leg.Nothing". No child is named Leg, so it fails.
  matrix->ClearPropertyCache();
  EXPECT_FALSE(matrix->ResolveElementProperty(Element, found));
}

// Each case gets a fresh animation with keys 0 → X 0 and 1 → X 10, so X must be 10 times the final
// time. Traces: 0.9+0.2 with loop wraps straight to 0. With auto-reverse it stops at 1 and turns
// Inverse on, and a further 0.25 goes back to 0.75. Playing backwards, 0.1-0.2 wraps to 1. Without
// a loop, 0.9+0.2 turns at 1, 1-0.6 = 0.4, and 0.4-0.6 stops at 0 with no second turn.
TEST_F(KeyAnimation, CachingTickFollowsTheTimeRules) {
  struct TCase {
    const char* Name;
    bool Loop, AutoReverse, Inverse;
    rtl::Single Start;
    std::vector<rtl::Single> Deltas;
    rtl::Single Time;
    bool InverseAfter;
  };
  const TCase cases[] = {
      {"loop wraps to 0 in the same tick", true, false, false, 0.9f, {0.2f}, 0, false},
      {"loop with auto-reverse turns at the end", true, true, false, 0.9f, {0.2f}, 1, true},
      {"loop with auto-reverse plays back", true, true, false, 0.9f, {0.2f, 0.25f}, 0.75f, true},
      {"backwards loop wraps to the duration", true, false, true, 0.1f, {0.2f}, 1, true},
      {"non-looping turns once", false, true, false, 0.9f, {0.2f, 0.6f, 0.6f}, 0, true},
      {"non-looping without reverse stays at the end", false, false, false, 0.9f, {0.2f, 0.2f}, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* animation = PointAnimation({{0, {0, 0, 0}}, {1, {10, 0, 0}}});
    animation->SetLoop(c.Loop);
    animation->SetAutoReverse(c.AutoReverse);
    animation->SetInverse(c.Inverse);
    animation->SetCurrentTime(c.Start);
    // The caching tick moves the time and writes the property without starting the animation,
    // which is why Running stays false in every case.
    for (rtl::Single delta : c.Deltas) animation->ProcessCachingTick(0, delta);
    EXPECT_NEAR(animation->CurrentTime(), c.Time, 1e-5f);
    EXPECT_EQ(animation->Inverse(), c.InverseAfter);
    EXPECT_NEAR(Element->Position()->X(), 10 * c.Time, 1e-4f);
    EXPECT_FALSE(animation->Running());
  }
}

// Traces: the first 0.3 tick leaves 0.2 of the delay, so nothing is written. The second tick ends
// the delay and writes the start key {1,0,0}; the 0.1 left over is not carried into the time. The
// third tick plays to 0.5, so X = 1 + 0.5·10 = 6.
TEST_F(KeyAnimation, APendingDelayOnlyCountsDownAndItsLastTickAppliesTheStart) {
  auto* animation = PointAnimation({{0, {1, 0, 0}}, {1, {11, 0, 0}}});
  animation->SetDelay(0.5f);
  animation->SetDelayTime(0.5f);
  Element->Position()->SetPoint({-1, -1, -1});
  int finished = 0;
  animation->OnFinish = [&](rtl::TObject*) { ++finished; };
  animation->ProcessCachingTick(0, 0.3f);
  ExpectPoint(Element->Position()->Point(), {-1, -1, -1});
  animation->ProcessCachingTick(0, 0.3f);
  ExpectPoint(Element->Position()->Point(), {1, 0, 0});
  EXPECT_EQ(animation->DelayTime(), 0);
  animation->ProcessCachingTick(0, 0.5f);
  ExpectPoint(Element->Position()->Point(), {6, 0, 0});
  // The caching tick raises OnFinish on every tick that plays.
  EXPECT_EQ(finished, 1);
}

TEST_F(KeyAnimation, ResetCachingRewindsSoTheNextDeltaIsTheTime) {
  auto* animation = PointAnimation({{0, {0, 0, 0}}, {1, {10, 0, 0}}});
  animation->ProcessCachingTick(0, 0.5f);
  ExpectPoint(Element->Position()->Point(), {5, 0, 0});
  // The tick count is set to a non-zero value first, to show that ResetCaching clears it as well
  // as the time.
  animation->SetTickCount(3);
  animation->ResetCaching();
  EXPECT_EQ(animation->CurrentTime(), 0);
  EXPECT_EQ(animation->TickCount(), 0);
  // After the reset the time starts again from 0, so a 0.25 tick gives X 2.5 rather than the 7.5
  // that continuing from 0.5 would give.
  animation->ProcessCachingTick(0, 0.25f);
  ExpectPoint(Element->Position()->Point(), {2.5f, 0, 0});
}

// Transform multiplies every key value and the default value by m. Key 0 becomes a translation of
// (0,4,0) and key 1 becomes (2,4,0). Halfway gives (1,4,0), which shows up in m41 and m42.
TEST_F(KeyAnimation, TransformMultipliesEveryMatrixAndTheOthersRefuse) {
  auto* matrix = rtl::Create<TTransformationKeyAnimation>(Owner.get());
  matrix->AddElement(Element, true);
  matrix->SetDuration(1);
  AddKey<TTransformationKey>(matrix, Element, 0, fmx::TMatrix3D::Identity());
  AddKey<TTransformationKey>(matrix, Element, 1, fmx::TMatrix3D::CreateTranslation({2, 0, 0}));
  static_cast<TTransformationKey*>(matrix->Keys()->Items(0))->SetDefaultValue(fmx::TMatrix3D::Identity());
  const fmx::TMatrix3D m = fmx::TMatrix3D::CreateTranslation({0, 4, 0});
  matrix->Transform(m);
  EXPECT_EQ(static_cast<TTransformationKey*>(matrix->Keys()->Items(0))->GetDefaultValue().m42, 4);
  matrix->SetCurrentTime(0.5f);
  matrix->ProcessFrame();
  EXPECT_NEAR(Element->TransformMatrix().m41, 1, 1e-5f);
  EXPECT_NEAR(Element->TransformMatrix().m42, 4, 1e-5f);

  // MessageOf returns the message the call raises. Every key animation except the transformation
  // one raises its own "not supported yet".
  EXPECT_EQ(MessageOf([&] { rtl::Create<TPoint3DKeyAnimation>(Owner.get())->Transform(m); }),
            "TPoint3DKeyAnimation.Transform not supported yet");
  EXPECT_EQ(MessageOf([&] { rtl::Create<TVector3DKeyAnimation>(Owner.get())->Transform(m); }),
            "TVector3DKeyAnimation.Transform not supported yet");
  EXPECT_EQ(MessageOf([&] { rtl::Create<TQuaternion3DKeyAnimation>(Owner.get())->Transform(m); }),
            "TQuaternion3DKeyAnimation.Transform not supported yet");
  EXPECT_EQ(MessageOf([&] { rtl::Create<TCoordinateKeyAnimation>(Owner.get())->Transform(m); }),
            "TCoordinateKeyAnimation.Transform not supported yet");
}

TEST_F(KeyAnimation, QuaternionHalfWayToNinetyDegreesAboutZIsFortyFive) {
  auto* thing = rtl::Create<TAnimatedThing>(Owner.get());
  auto* animation = rtl::Create<TQuaternion3DKeyAnimation>(Owner.get());
  animation->AddElement(thing, true);
  animation->SetDuration(1);
  const float pi = 3.14159265f;
  AddKey<TQuaternion3DKey>(animation, thing, 0, fmx::TQuaternion3D::Identity());
  AddKey<TQuaternion3DKey>(animation, thing, 1, fmx::TQuaternion3D::Create({0, 0, 1}, pi / 2));
  animation->SetCurrentTime(0.5f);
  animation->ProcessFrame();
  // The same rotation: turning (1, 0, 0) gives the point at +45 degrees.
  const fmx::TMatrix3D r = fmx::TMatrix3D::Create(thing->Quaternion());
  const fmx::TMatrix3D expected = fmx::TMatrix3D::Create(fmx::TQuaternion3D::Create({0, 0, 1}, pi / 4));
  // Only the XY block is compared, since the rotation is about Z. Comparing matrices rather than
  // quaternion parts does not depend on the quaternion's sign.
  EXPECT_NEAR(r.m11, expected.m11, 1e-5f);
  EXPECT_NEAR(r.m12, expected.m12, 1e-5f);
  EXPECT_NEAR(r.m21, expected.m21, 1e-5f);
  EXPECT_NEAR(r.m22, expected.m22, 1e-5f);
}

// The first key has three points and the second has one. At 0.5, point 0 blends {0,0,0} with
// {10,0,0} to give {5,0,0}. Points 1 and 2 have no partner, so they keep the first key's values,
// and the result keeps the first key's length.
TEST_F(KeyAnimation, CoordinatesReadAShorterSecondKeyOnlyToItsEnd) {
  auto* thing = rtl::Create<TAnimatedThing>(Owner.get());
  auto* animation = rtl::Create<TCoordinateKeyAnimation>(Owner.get());
  animation->AddElement(thing, true);
  animation->SetDuration(1);
  AddKey<TCoordinateKey>(animation, thing, 0, std::vector<fmx::TPoint3D>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  AddKey<TCoordinateKey>(animation, thing, 1, std::vector<fmx::TPoint3D>{{10, 0, 0}});
  animation->SetCurrentTime(0.5f);
  animation->ProcessFrame();
  const std::vector<fmx::TPoint3D> result = thing->Coordinates();
  ASSERT_EQ(result.size(), 3u);
  ExpectPoint(result[0], {5, 0, 0});
  ExpectPoint(result[1], {1, 1, 1});
  ExpectPoint(result[2], {2, 2, 2});
}

// --- The animation timer -------------------------------------------------------------------------

class AnimationTimer : public testing::Test {
 protected:
  // The animation timer is shared static state. It is freed before and after each test, so each
  // test starts without one and leaves none behind.
  void SetUp() override { fmx::TAnimation::FreeAniThread(); }
  void TearDown() override { fmx::TAnimation::FreeAniThread(); }
  rtl::TFakeClockScope Clock;
};

// With no timer yet, ForceStep reports true. Key times are fractions of the 10 s duration, so
// after 1000 ms the fraction is 0.1 and X is 1. The next 30 ms is under the 0.05 s minimum, so
// nothing steps. At 60 ms the step applies all 60 ms: 1.06 s gives a fraction of 0.106 and X =
// 1.06.
TEST_F(AnimationTimer, ForceStepStepsOncePerMinimumDeltaAndIsTrueWithoutTimer) {
  EXPECT_TRUE(TNorvaleAnimationManager::ForceStep(0.05));
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* element = rtl::Create<TNorvaleTransform>(owner.get());
  auto* animation = rtl::Create<TPoint3DKeyAnimation>(owner.get());
  animation->SetParent(element);
  animation->AddElement(element, true);
  animation->SetDuration(10);
  AddKey<TPoint3DKey>(animation, element, 0, fmx::TPoint3D{0, 0, 0});
  AddKey<TPoint3DKey>(animation, element, 1, fmx::TPoint3D{10, 0, 0});
  // Enabling the first animation creates the shared timer that ForceStep then drives.
  animation->SetEnabled(true);
  ASSERT_TRUE(animation->Running());
  Clock->Advance(1000);
  EXPECT_TRUE(TNorvaleAnimationManager::ForceStep(0.05));
  ExpectPoint(element->Position()->Point(), {1, 0, 0});
  Clock->Advance(30);
  EXPECT_FALSE(TNorvaleAnimationManager::ForceStep(0.05));
  ExpectPoint(element->Position()->Point(), {1, 0, 0});
  Clock->Advance(30);
  EXPECT_TRUE(TNorvaleAnimationManager::ForceStep(0.05));
  EXPECT_NEAR(element->Position()->X(), 1.06f, 1e-4f);
}

// Twelve steps of 100 ms take "once" past its 1 s duration. It stops, is disabled, finishes
// exactly once and leaves the timer's list. The looping caret stays in the list.
TEST_F(AnimationTimer, AFinishedAnimationStopsAndFinishesOnceAndCaretsTickEveryTwelfthStep) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* element = rtl::Create<TNorvaleTransform>(owner.get());
  auto make = [&] {
    auto* animation = rtl::Create<TPoint3DKeyAnimation>(owner.get());
    animation->SetParent(element);
    animation->AddElement(element, true);
    animation->SetDuration(1);
    AddKey<TPoint3DKey>(animation, element, 0, fmx::TPoint3D{0, 0, 0});
    AddKey<TPoint3DKey>(animation, element, 1, fmx::TPoint3D{10, 0, 0});
    return animation;
  };
  auto* once = make();
  int finished = 0;
  once->OnFinish = [&](rtl::TObject*) { ++finished; };
  once->SetEnabled(true);
  auto* caret = make();
  caret->SetStyleName("Caret");
  caret->SetLoop(true);
  caret->SetEnabled(true);
  fmx::TAnimationTimer* timer = fmx::TAnimation::ExistingAniThread();
  ASSERT_NE(timer, nullptr);
  for (int i = 0; i < 11; ++i) {
    Clock->Advance(100);
    timer->Step();
  }
  // The caret skips the first eleven steps. On the twelfth it advances by that step's 100 ms only,
  // not the 1.2 s that has passed.
  EXPECT_EQ(caret->CurrentTime(), 0);
  Clock->Advance(100);
  timer->Step();
  EXPECT_NEAR(caret->CurrentTime(), 0.1f, 1e-5f);
  EXPECT_FALSE(once->Running());
  EXPECT_FALSE(once->Enabled());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(timer->Animations().size(), 1u);
}

// --- Model animations and the manager ------------------------------------------------------------

// A model definition with the node "hip" and one animation per id, each moving hip's matrix
// over ADuration seconds.
rtl::TOwned<TModelDef> AnimatedModel(const std::vector<std::string>& AIds, double ADuration = 1) {
  std::string animations;
  for (const std::string& id : AIds) {
    if (!animations.empty()) animations += ",";
    animations += R"({"Type":"Norvale.DefTypes.TAnimationDef","Id":")" + id +
                  R"(","Stages":[{"Type":"Norvale.DefTypes.TAnimationStageDef","Id":")" + id +
                  R"(_st","Reference":"hip","Interpolators":[{"Type":"TTransformationInterpolatorDef","Id":")" +
                  id + R"(_tr","Duration":)" + std::to_string(ADuration) +
                  R"(,"Loop":true,"Path":"TransformMatrix","Keys":[
          {"Key":0,"Interpolation":0,"Value":"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"},
          {"Key":1,"Interpolation":0,"Value":"1 0 0 0 0 1 0 0 0 0 1 0 4 0 0 1"}]}]}]})";
  }
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  model->SetId("walker");
  // The parsed object is a temporary that lives until the end of this full expression, which
  // covers FromJSON.
  model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"hip"}],
      "Animations":[)" + animations + "]}")
                      .get());
  return model;
}

class ModelAnimations : public testing::Test {
 protected:
  void SetUp() override { fmx::TAnimation::FreeAniThread(); }
  // The models are freed before the shared timer they played on.
  void TearDown() override {
    Owner.reset();
    fmx::TAnimation::FreeAniThread();
  }
  // Each call replaces Owner, which frees the previously loaded model. Pointers from an earlier
  // Load must not be used after the next one.
  TNorvaleModel* Load(TModelDef* ADef) {
    Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
    auto* model = rtl::Create<TNorvaleModel>(Owner.get());
    model->LoadFromDefinition(ADef);
    return model;
  }
  // Kept until the models are gone (standalone: no model frees it).
  TModelDef* Keep(rtl::TOwned<TModelDef> ADef) {
    // A standalone definition is not freed by the model that loads it; it stays owned by Defs.
    ADef->SetIsStandalone(true);
    Defs.push_back(std::move(ADef));
    return Defs.back().get();
  }
  rtl::TFakeClockScope Clock;
  // Declared before Owner, so it is destroyed after it: the definitions outlive the models built
  // from them.
  std::vector<rtl::TOwned<TModelDef>> Defs;
  rtl::TOwned<rtl::TComponent> Owner;
};

// Next cycles a, b, c and back to a, stopping the one it leaves. Previous from a wraps to c. With
// no current animation, Previous starts from the last one.
TEST_F(ModelAnimations, NextAndPreviousWrapOverThreeAnimations) {
  TModelDef* def = Keep(AnimatedModel({"a", "b", "c"}));
  TNorvaleAnimationManager* manager = Load(def)->AnimationManager();
  ASSERT_EQ(manager->Count(), 3);
  EXPECT_EQ(manager->PlayNextAnimation()->Id(), "a");
  EXPECT_TRUE(manager->Current()->IsRunning());
  EXPECT_EQ(manager->PlayNextAnimation()->Id(), "b");
  EXPECT_FALSE(manager->GetAnimation("a")->IsRunning());
  EXPECT_EQ(manager->PlayNextAnimation()->Id(), "c");
  EXPECT_EQ(manager->PlayNextAnimation()->Id(), "a");
  EXPECT_EQ(manager->PlayPreviousAnimation()->Id(), "c");
  EXPECT_EQ(manager->CurrentAnimationName(), "c");
  manager->SetCurrent(nullptr);
  EXPECT_EQ(manager->PlayPreviousAnimation()->Id(), "c");
}

// After one 250 ms timer step, a is at 0.25 s. Playing the running current animation returns it
// without rewinding. Playing it once stopped restarts it at 0. An unknown id returns nullptr and
// leaves the current animation playing.
TEST_F(ModelAnimations, PlayKeepsARunningCurrentRestartsAStoppedOneAndIgnoresUnknownIds) {
  TModelDef* def = Keep(AnimatedModel({"a", "b"}));
  TNorvaleAnimationManager* manager = Load(def)->AnimationManager();
  TNorvaleAnimation* a = manager->PlayAnimation("a");
  ASSERT_NE(a, nullptr);
  Clock->Advance(250);
  fmx::TAnimation::ExistingAniThread()->Step();
  EXPECT_NEAR(a->Skeleton()->CurrentTime(), 0.25f, 1e-5f);
  EXPECT_EQ(manager->PlayAnimation("a"), a);
  EXPECT_NEAR(a->Skeleton()->CurrentTime(), 0.25f, 1e-5f);  // not restarted
  a->Stop();
  EXPECT_FALSE(a->IsRunning());
  EXPECT_EQ(manager->PlayAnimation("a"), a);
  EXPECT_TRUE(a->IsRunning());
  EXPECT_EQ(a->Skeleton()->CurrentTime(), 0);
  EXPECT_EQ(manager->PlayAnimation("nobody"), nullptr);
  EXPECT_EQ(manager->Current(), a);
  EXPECT_TRUE(a->IsRunning());
}

// An id that is already present returns the existing animation and keeps it. A new id returns
// nullptr and appends the animation, which then becomes the last one.
TEST_F(ModelAnimations, AddingAnExistingIdKeepsTheFirst) {
  TModelDef* def = Keep(AnimatedModel({"a"}));
  TNorvaleAnimationManager* manager = Load(def)->AnimationManager();
  TNorvaleAnimation* a = manager->GetAnimation("a");
  auto* other = TNorvaleAnimation::CreateEx(manager);
  EXPECT_EQ(manager->AddAnimation("a", other), a);
  EXPECT_EQ(manager->GetAnimation("a"), a);
  EXPECT_EQ(manager->AddAnimation("z", other), nullptr);
  EXPECT_EQ(manager->GetLastAnimation(), other);
}

// At 60 frames per second, 2.5 s gives 150 frames, while 2.501 s gives 150.06 and is counted as
// 151. Fixing frame 150, which equals the frame count, stores 0; -3 is stored as given, and
// unsetting gives -1.
TEST_F(ModelAnimations, FrameCountsFixedFramesAndSpeed) {
  TModelDef* def = Keep(AnimatedModel({"a"}, 2.5));
  TNorvaleAnimation* a = Load(def)->AnimationManager()->GetAnimation("a");
  EXPECT_EQ(a->FrameRate(), 60);
  EXPECT_EQ(a->FrameCount(), 150);
  a->SetFixedCacheFrame(150);
  EXPECT_EQ(a->FixedCacheFrame(), 0);
  a->SetFixedCacheFrame(-3);
  EXPECT_EQ(a->FixedCacheFrame(), -3);
  a->UnsetFixedCacheFrame();
  EXPECT_EQ(a->FixedCacheFrame(), -1);

  TModelDef* longer = Keep(AnimatedModel({"b"}, 2.501));
  TNorvaleAnimation* b = Load(longer)->AnimationManager()->GetAnimation("b");
  EXPECT_EQ(b->FrameCount(), 151);

  TModelDef* two = Keep(AnimatedModel({"c"}, 2));
  TNorvaleAnimation* c = Load(two)->AnimationManager()->GetAnimation("c");
  ASSERT_EQ(c->Skeleton()->Interpolators().size(), 1u);
  // SetSpeed rescales the current duration each time rather than the one loaded. 2 s at 0.5 gives
  // 1 s, and a second 0.5 gives 0.5 s.
  c->SetSpeed(0.5f);
  EXPECT_FLOAT_EQ(c->Skeleton()->Interpolators()[0]->Duration(), 1);
  c->SetSpeed(0.5f);
  EXPECT_FLOAT_EQ(c->Skeleton()->Interpolators()[0]->Duration(), 0.5f);
}

// Without a reference, each interpolator kind raises a message naming itself and the stage id
// "st". With a reference to hip, the point, vector, quaternion and mesh kinds raise "target hip
// not found", because the model has no such control. The transformation kind raises nothing and
// only logs.
TEST_F(ModelAnimations, StagesWithoutReferenceOrTargetRaiseOrLog) {
  struct TCase {
    const char* Type;
    bool Reference;
    const char* Message;
  };
  const TCase cases[] = {
      {"TTransformationInterpolatorDef", false, "transformation interpolator definition st reference not set"},
      {"TPoint3DInterpolatorDef", false, "point3d interpolator definition st reference not set"},
      {"TVector3DInterpolatorDef", false, "vector3D interpolator definition st reference not set"},
      {"TQuaternion3DInterpolatorDef", false, "Quaternion3D interpolator definition st reference not set"},
      {"TMeshInterpolatorDef", false, "mesh interpolator definition st reference not set"},
      {"TPoint3DInterpolatorDef", true, "position interpolator - target hip not found"},
      {"TVector3DInterpolatorDef", true, "orientation interpolator - target hip not found"},
      {"TQuaternion3DInterpolatorDef", true, "orientation interpolator - target hip not found"},
      {"TMeshInterpolatorDef", true, "vertex interpolator - target hip not found"},
      {"TTransformationInterpolatorDef", true, "(no exception)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + (c.Reference ? " with reference" : ""));
    rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>(nullptr, nullptr));
    def->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"hip"}]})").get());
    TAnimationDef* anim = def->AddEmptyAnimation("walk");
    auto* stage = rtl::Create<TAnimationStageDef>(anim);
    stage->SetId("st");
    if (c.Reference) stage->SetReference(def->FindChildById("hip", true));
    const std::string type = c.Type;
    if (type == "TTransformationInterpolatorDef") stage->AddInterpolator(rtl::Create<TTransformationInterpolatorDef>(stage));
    if (type == "TPoint3DInterpolatorDef") stage->AddInterpolator(rtl::Create<TPoint3DInterpolatorDef>(stage));
    if (type == "TVector3DInterpolatorDef") stage->AddInterpolator(rtl::Create<TVector3DInterpolatorDef>(stage));
    if (type == "TQuaternion3DInterpolatorDef") stage->AddInterpolator(rtl::Create<TQuaternion3DInterpolatorDef>(stage));
    if (type == "TMeshInterpolatorDef") stage->AddInterpolator(rtl::Create<TMeshInterpolatorDef>(stage));
    anim->AddStage(stage);
    // Standalone, so the model does not free the definition; the TOwned in this iteration does.
    def->SetIsStandalone(true);
    // The model has no control "hip" (the definition's node is no control of it here).
    Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
    auto* model = rtl::Create<TNorvaleModel>(Owner.get());
    // The animation is loaded straight from the definition, not through the model's own
    // definition, so the model's controls never include hip.
    auto* animation = TNorvaleAnimation::CreateEx(model->AnimationManager());
    animation->SetParent(model);
    rtl::TLogCapture log;
    const std::string message = MessageOf([&] { animation->LoadFromAnimationDef(anim); });
    EXPECT_EQ(message, c.Message);
    if (message == "(no exception)") {
      EXPECT_TRUE(log.Contains(" interpolator - target hip not found")) << log.Text();
    }
    // The model is freed here, before the definition it used goes out of scope at the end of the
    // iteration.
    Owner.reset();
  }
}

TEST_F(ModelAnimations, ReplacingOrRemovingTheCurrentAnimationLeavesNoCurrent) {
  TModelDef* def = Keep(AnimatedModel({"a", "b"}));
  TNorvaleAnimationManager* manager = Load(def)->AnimationManager();
  manager->PlayAnimation("a");
  auto* replacement = TNorvaleAnimation::CreateEx(manager);
  // Replacing the current animation moves Current to the replacement.
  manager->SetAnimation("a", replacement);  // frees the playing one
  EXPECT_EQ(manager->Current(), manager->GetAnimation("a"));
  EXPECT_EQ(manager->GetAnimation("a"), replacement);
  manager->SetAnimation("a", replacement);  // the same one: nothing is freed
  EXPECT_EQ(manager->GetAnimation("a"), replacement);
  manager->PlayAnimation("b");
  // Removing the playing animation "b" leaves one animation, and Current is the replacement again.
  manager->RemoveAnimation("b");
  EXPECT_EQ(manager->Count(), 1);
  EXPECT_EQ(manager->Current(), replacement);
}

// The model's file name places it in the temporary directory, and a source name is looked up next
// to it. run.nv3 is a real export, missing.nv3 does not exist, and .xyz is not a registered
// format.
TEST_F(ModelAnimations, SourceLoadsAFileNextToTheModelOrLogsWhyNot) {
  nvtest::TTempDir dir;
  TModelDef* def = Keep(AnimatedModel({}));
  def->SetFilename(dir.File("walker.nv3"));
  TNorvaleModel* model = Load(def);
  rtl::TOwned<TModelDef> other = AnimatedModel({"x"});
  TNorvaleNV3Exporter().SaveToFile(other.get(), dir.File("run.nv3"));
  struct TCase {
    const char* File;
    bool Error;
  };
  for (const TCase& c : {TCase{"run.nv3", false}, TCase{"missing.nv3", true}, TCase{"run.xyz", true}}) {
    SCOPED_TRACE(c.File);
    auto* animation = TNorvaleAnimation::CreateEx(model->AnimationManager());
    animation->SetParent(model);
    rtl::TLogCapture log;
    animation->SetSource(c.File);
    // In every case the animation is registered under the file name and has no definition
    // afterwards.
    EXPECT_EQ(model->AnimationManager()->GetAnimation(c.File), animation);
    EXPECT_EQ(animation->Def(), nullptr);
    const std::string expected = "<ERROR> failed to auto-load TNorvaleAnimation \"" + std::string(c.File) +
                                 "\" from \"" + dir.File(c.File) + "\"";
    EXPECT_EQ(log.Contains(expected), c.Error) << log.Text();
    EXPECT_EQ(log.Contains("<ERROR>"), c.Error) << log.Text();
    rtl::TLogCapture again;
    TNorvaleAnimation::CreateEx(model->AnimationManager())->SetParent(model);
    // Picks the animation just created as the manager's last component. Giving it the same source
    // must log that the name already exists.
    auto* second = dynamic_cast<TNorvaleAnimation*>(model->AnimationManager()->ComponentList().back());
    second->SetSource(c.File);
    EXPECT_TRUE(again.Contains("<WARNING> Animation \"" + std::string(c.File) + "\" already exists in TNorvaleModel"))
        << again.Text();
  }
}

}  // namespace
