// Animations: stages and their durations, frame counts, the stage reader, merging the tracks
// of a stage into one transformation track, and the frame buffers of a bake.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Norvale.DefTypes.Cache.h"
#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// Builds a stage owned by AAnim with one position track whose Duration is the stage's only source
// of length. The frame-count and bake tests use this helper to get stages of a chosen duration.
TAnimationStageDef* AddStageWithDuration(TAnimationDef& AAnim, const std::string& AId, Single ADuration) {
  TAnimationStageDef* stage = rtl::Create<TAnimationStageDef>(&AAnim);
  stage->SetId(AId);
  auto* track = rtl::Create<TPoint3DInterpolatorDef>(stage);
  track->Duration = ADuration;
  stage->AddInterpolator(track);
  AAnim.AddStage(stage);
  return stage;
}

// One row of the frame-count table: the rate in frames per second, one duration in seconds per
// stage, and the frame count expected after PrepareAnimationData.
struct TFrameCase {
  Integer FrameRate;
  std::vector<Single> Durations;
  Integer Expected;
};

class FrameCount : public testing::TestWithParam<TFrameCase> {};

TEST_P(FrameCount, IsTheLongestStageTimesTheRateRoundedUp) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  for (std::size_t i = 0; i < GetParam().Durations.size(); ++i)
    AddStageWithDuration(*anim, "s" + std::to_string(i), GetParam().Durations[i]);
  // The rate is set after the stages are added and before PrepareAnimationData, and FrameCount is
  // read only after that call.
  anim->SetFrameRate(GetParam().FrameRate);
  anim->PrepareAnimationData();
  EXPECT_EQ(anim->FrameCount(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameCount,
                         testing::Values(TFrameCase{24, {1.5f, 2.25f}, 54}, TFrameCase{60, {1.5f, 2.25f}, 135},
                                         TFrameCase{30, {0.1f}, 3}, TFrameCase{30, {0.11f}, 4}));

// 0.0011 s is 1.1 ms, which rounds up to 2 rather than down to 1.
TEST(AnimationDef, DurationInMillisecondsRoundsUp) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  AddStageWithDuration(*anim, "s", 0.0011f);
  EXPECT_EQ(anim->GetDurationInMilliseconds(), 2);
}

// A second stage with an id that is already present raises with the id in the message. The first
// stage stays the only entry in Stages().
TEST(AnimationDef, RepeatedStageIdRaisesAndFreesTheStage) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  AddStageWithDuration(*anim, "s", 1);
  TAnimationStageDef* again = rtl::Create<TAnimationStageDef>(anim.get());
  again->SetId("s");
  try {
    anim->AddStage(again);
    // Reached only when AddStage accepts the repeated id.
    FAIL();
  } catch (const rtl::Exception& E) {
    EXPECT_STREQ(E.what(), "TAnimationDef: Stage with id s already exists");
  }
  EXPECT_EQ(anim->Stages().Count(), 1);
}

// The model holds a transform node and an armature joint that are both called "hip", so a
// reference to "hip" could resolve to either of them.
class StageReader : public testing::Test {
 protected:
  void SetUp() override {
    model.reset(rtl::Create<TModelDef>(nullptr, nullptr));
    model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"hip"}],
        "Armatures":[{"Id":"arm","Root":{"Id":"root","Joints":[{"Id":"hip"}]}}]})").get());
    // The stages built in the tests below take this animation as their owner, so their loading
    // runs against this model.
    anim = model->AddEmptyAnimation("walk");
  }
  TOwned<TModelDef> model;
  TAnimationDef* anim = nullptr;
};

// The bare number 5 in the Interpolators array is skipped, which leaves two tracks. One type name
// carries the namespace prefix and one does not, and both are read. The "hip" reference resolves
// to the joint, not the transform node.
TEST_F(StageReader, JointWinsOverNodeAndPrefixedTypeReads) {
  TOwned<TAnimationStageDef> stage(rtl::Create<TAnimationStageDef>(anim));
  stage->FromJSON(model.get(), ParseObject(R"({"Id":"st","Reference":"hip","Interpolators":[
      {"Type":"Norvale.DefTypes.TPoint3DInterpolatorDef","Path":"Position.Point"},
      {"Type":"TQuaternion3DInterpolatorDef","Path":"Quaternion"}, 5]})").get());
  EXPECT_NE(dynamic_cast<TJointDef*>(stage->Reference()), nullptr);
  ASSERT_EQ(stage->Interpolators().Count(), 2);
  EXPECT_NE(dynamic_cast<TPoint3DInterpolatorDef*>(stage->Interpolators()[0]), nullptr);
}

// Each load error is re-raised with "failed to load animation stage <id> - " in front of the inner
// message. This covers an unresolved reference and an unknown interpolator type.
TEST_F(StageReader, FailuresAreWrappedWithTheStageId) {
  struct TCase {
    const char* Json;
    const char* Message;
  };
  for (const TCase& c : {TCase{R"({"Id":"st","Reference":"nobody"})",
                               "failed to load animation stage st - referenced joint or transform #nobody not found"},
                         TCase{R"({"Id":"st","Reference":"hip","Interpolators":[{"Type":"TFooDef"}]})",
                               "failed to load animation stage st - invalid interpolator type found: TFooDef"}}) {
    TOwned<TAnimationStageDef> stage(rtl::Create<TAnimationStageDef>(anim));
    try {
      stage->FromJSON(model.get(), ParseObject(c.Json).get());
      ADD_FAILURE() << c.Json;
    } catch (const rtl::Exception& E) {
      EXPECT_STREQ(E.what(), c.Message);
    }
  }
}

// Position keys lie at 0, 0.5 and 1 with x = 0, 2, 4, and rotation keys lie at quarter steps. The
// merged track keeps the five rotation times and samples position at each one. At time 0.25,
// halfway between x 0 and 2, this gives x = 1.
TEST(UnifyInterpolators, PositionAndQuaternionMergeToTheQuaternionKeyCount) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  TAnimationStageDef* stage = rtl::Create<TAnimationStageDef>(anim.get());
  stage->SetId("st");
  anim->AddStage(stage);
  auto* position = rtl::Create<TPoint3DInterpolatorDef>(stage);
  position->Path = "Position.Point";
  position->AddKeys({0, 0.5f, 1}, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}, {});
  stage->AddInterpolator(position);
  auto* rotation = rtl::Create<TQuaternion3DInterpolatorDef>(stage);
  rotation->Path = "Quaternion";
  rotation->AddKeys({0, 0.25f, 0.5f, 0.75f, 1}, {fmx::TQuaternion3D::Identity()}, {});
  stage->AddInterpolator(rotation);
  anim->UnifyInterpolators({}, nullptr);
  ASSERT_EQ(stage->Interpolators().Count(), 1);
  auto* merged = dynamic_cast<TTransformationInterpolatorDef*>(stage->Interpolators()[0]);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Id(), "st_transform_merged_2");
  ASSERT_EQ(merged->KeyCount(), 5);
  // Row 3 of the merged matrix holds the translation, so M(3, 0) is the sampled x.
  EXPECT_NEAR(merged->Key(1)->Value.M(3, 0), 1, 1e-5);
  EXPECT_NEAR(merged->Key(4)->Value.M(3, 0), 4, 1e-5);
}

// A stage that has only a scale track still gets a merged transformation track. The track is
// appended after the unrecognised "Other.Point" track, keeps the scale key times and interpolation
// kinds, and has a Duration of at least 1 although the source had 0.5.
TEST(UnifyInterpolators, ScaleOnlyKeepsItsKeysAndAtLeastDurationOne) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  TAnimationStageDef* stage = rtl::Create<TAnimationStageDef>(anim.get());
  anim->AddStage(stage);
  auto* scale = rtl::Create<TPoint3DInterpolatorDef>(stage);
  scale->Path = "Scale.Point";
  scale->Duration = 0.5f;
  scale->AddKeys({0, 0.2f, 0.6f, 1}, {{2, 2, 2}},
                 {TInterpolationType::Linear, TInterpolationType::Back, TInterpolationType::Linear,
                  TInterpolationType::Cubic});
  stage->AddInterpolator(scale);
  auto* other = rtl::Create<TPoint3DInterpolatorDef>(stage);
  other->Path = "Other.Point";
  stage->AddInterpolator(other);
  anim->UnifyInterpolators({}, nullptr);
  ASSERT_EQ(stage->Interpolators().Count(), 2);
  auto* merged = dynamic_cast<TTransformationInterpolatorDef*>(stage->Interpolators()[1]);
  ASSERT_NE(merged, nullptr);
  EXPECT_GE(merged->Duration, 1);
  ASSERT_EQ(merged->KeyCount(), 4);
  EXPECT_FLOAT_EQ(merged->Key(2)->Key, 0.6f);
  EXPECT_EQ(merged->Key(1)->Interpolation, TInterpolationType::Back);
  // The one value {2, 2, 2} given to AddKeys shows up as the scale on the matrix diagonal of the
  // first key.
  EXPECT_FLOAT_EQ(merged->Key(0)->Value.M(0, 0), 2);
}

// A stage with no Position, Quaternion or Scale path gets no merged track.
TEST(UnifyInterpolators, StageWithoutRecognisedTracksIsLeftAlone) {
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  TAnimationStageDef* stage = rtl::Create<TAnimationStageDef>(anim.get());
  anim->AddStage(stage);
  auto* other = rtl::Create<TPoint3DInterpolatorDef>(stage);
  other->Path = "Other.Point";
  stage->AddInterpolator(other);
  anim->UnifyInterpolators({}, nullptr);
  EXPECT_EQ(stage->Interpolators().Count(), 1);
}

// A bake that stores one compressed frame and finalises; a reader on another thread asks
// for a frame while it runs.
class TOneFrameCaching : public TAnimationCaching {
 public:
  // The bake asks for compressed vertex positions. Both flags reach CacheFrame through Flags().
  TOneFrameCaching(TMeshDef* AMesh, std::atomic<int>* AReaderState)
      : TAnimationCaching(nullptr, {TAnimationCachingFlag::Compressed, TAnimationCachingFlag::VertexPosition},
                          nullptr),
        FMesh(AMesh),
        FReaderState(AReaderState) {}

  // The calls run in the order InitializeCaching, StartCaching, CacheFrame, StopCaching,
  // FinalizeCaching. The reader thread starts between StartCaching and CacheFrame.
  void Execute(TAnimationDef* AAnimDef) override {
    AAnimDef->InitializeCaching(FMesh);
    TAnimationBuffer* buffer = AAnimDef->StartCaching(FMesh);
    fmx::TVertexBuffer vertices({fmx::TVertexFormat::Vertex}, 3);
    fmx::TIndexBuffer indices(3);
    // The reader runs while the monitor is held here, so it can only come in after the end.
    Reader = std::thread([this, AAnimDef] {
      // Stores 1 only when the reader gets a frame and sees the Ready state. Any other outcome
      // stores 2, and 0 means the thread never ran.
      TMeshBufferObject* frame = AAnimDef->GetNextCacheFrame(FMesh, 0);
      FReaderState->store(frame && AAnimDef->BufferingState() == TAnimationBufferingState::Ready ? 1 : 2);
    });
    AAnimDef->CacheFrame(buffer, &vertices, &indices, Flags());
    AAnimDef->StopCaching(buffer);
    AAnimDef->FinalizeCaching();
  }
  // Public so the test can join it after Cache returns. A std::thread that is still joinable when
  // destroyed ends the program.
  std::thread Reader;

 private:
  TMeshDef* FMesh;
  std::atomic<int>* FReaderState;
};

// One stage of 1/60 s gives exactly one frame. Before the bake, GetNextCacheFrame returns nullptr.
TEST(AnimationCaching, ReaderWaitsForTheBakeAndSeesReady) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  TMeshDef* mesh = rtl::Create<TMeshDef>(model.get());
  model->AddMesh(mesh);
  TAnimationDef* anim = model->AddEmptyAnimation("a");
  AddStageWithDuration(*anim, "s", 1.0f / 60);
  anim->PrepareAnimationData();
  ASSERT_EQ(anim->FrameCount(), 1);
  EXPECT_EQ(anim->GetNextCacheFrame(mesh, 0), nullptr);
  std::atomic<int> readerState{0};
  {
    TOwned<TOneFrameCaching> caching(rtl::Create<TOneFrameCaching>(mesh, &readerState));
    anim->Cache(caching.get());
    // Joined before caching goes out of scope, because the thread's lambda uses this object and
    // its fields.
    caching->Reader.join();
  }
  EXPECT_EQ(readerState.load(), 1);
  EXPECT_EQ(anim->BufferingState(), TAnimationBufferingState::Ready);
  EXPECT_TRUE(anim->IsCacheable());
  TMeshBufferObject* first = anim->GetNextCacheFrame(mesh, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsCompressed(TMeshBufferComponent::Vertex));
  // With a single frame, the indices -1 and 1 both return that frame.
  EXPECT_EQ(anim->GetNextCacheFrame(mesh, -1), first);
  EXPECT_EQ(anim->GetNextCacheFrame(mesh, 1), first);
  // Asking with a definition other than the baked mesh returns nullptr.
  EXPECT_EQ(anim->GetNextCacheFrame(model.get(), 0), nullptr);
}

}  // namespace
