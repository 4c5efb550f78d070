// Interpolator tracks: keys, the search for the bracketing pair, the value between keys for
// each kind, key-time normalisation and the JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// Times and Xs are parallel lists, one entry per key; only the X coordinate varies.
struct TPointCase {
  const char* Name;
  std::vector<Single> Times;
  std::vector<Single> Xs;
  Single Delta;
  Single ExpectedX;
};

class PointTrack : public testing::TestWithParam<TPointCase> {};

TEST_P(PointTrack, BlendsWithinTheBracketingPair) {
  TOwned<TPoint3DInterpolatorDef> track(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  for (std::size_t i = 0; i < GetParam().Times.size(); ++i)
    track->AddKey(GetParam().Times[i], {GetParam().Xs[i], 0, 0}, TInterpolationType::Cubic);
  // The outputs start as values the call must overwrite: key -1 and interpolation Bounce.
  Single key = -1;
  TInterpolationType interpolation = TInterpolationType::Bounce;
  fmx::TPoint3D value;
  ASSERT_TRUE(track->ComputeInterpolatedKey(GetParam().Delta, key, interpolation, value));
  EXPECT_NEAR(value.X, GetParam().ExpectedX, 1e-5);
  // On success the key output equals the requested time, and the interpolation output is Linear,
  // although every key was added as Cubic.
  EXPECT_FLOAT_EQ(key, GetParam().Delta);
  EXPECT_EQ(interpolation, TInterpolationType::Linear);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointTrack,
                         testing::Values(TPointCase{"TwoKeys", {0, 1}, {0, 10}, 0.25f, 2.5f},
                                         TPointCase{"ThreeKeys", {0, 1, 2}, {0, 10, 30}, 1.25f, 15},
                                         TPointCase{"HalfKeys", {0, 0.5f, 1}, {0, 10, 20}, 0.75f, 15}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(InterpolatorDef, OutOfRangeOrSingleKeyGivesFalseAndLeavesOutputs) {
  TOwned<TPoint3DInterpolatorDef> track(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  track->AddKey(0.2f, {1, 2, 3}, TInterpolationType::Linear);
  Single key = 7;
  TInterpolationType interpolation = TInterpolationType::Back;
  fmx::TPoint3D value{9, 9, 9};
  // A single key brackets nothing, so even a time equal to that key returns false.
  EXPECT_FALSE(track->ComputeInterpolatedKey(0.2f, key, interpolation, value));
  track->AddKey(0.8f, {1, 2, 3}, TInterpolationType::Linear);
  // With keys at 0.2 and 0.8, the times 0.9 and 0.1 fall outside the range; each false call leaves
  // key 7, Back and value 9 untouched.
  EXPECT_FALSE(track->ComputeInterpolatedKey(0.9f, key, interpolation, value));
  EXPECT_FALSE(track->ComputeInterpolatedKey(0.1f, key, interpolation, value));
  EXPECT_FLOAT_EQ(key, 7);
  EXPECT_EQ(interpolation, TInterpolationType::Back);
  EXPECT_FLOAT_EQ(value.X, 9);
}

TEST(InterpolatorDef, NormalizeKeyTimeValues) {
  TOwned<TPoint3DInterpolatorDef> track(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  // Only one value is given, so all three keys take {0,0,0}; normalising divides the times 0, 1.5
  // and 3 by the duration 3, giving 0, 0.5 and 1.
  track->AddKeys({0, 1.5f, 3}, {{0, 0, 0}}, {});
  track->NormalizeKeyTimeValues();
  EXPECT_FLOAT_EQ(track->Duration, 3);
  EXPECT_FLOAT_EQ(track->Key(0)->Key, 0);
  EXPECT_FLOAT_EQ(track->Key(1)->Key, 0.5f);
  EXPECT_FLOAT_EQ(track->Key(2)->Key, 1);

  TOwned<TPoint3DInterpolatorDef> one(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  // With a duration of 0 and one key at 0.3, normalising keeps 0.3, adds a second key at 1 with
  // the same Quadratic interpolation, and sets the duration to 1.
  one->Duration = 0;
  one->AddKey(0.3f, {1, 1, 1}, TInterpolationType::Quadratic);
  one->NormalizeKeyTimeValues();
  ASSERT_EQ(one->KeyCount(), 2);
  EXPECT_FLOAT_EQ(one->Key(0)->Key, 0.3f);
  EXPECT_FLOAT_EQ(one->Key(1)->Key, 1);
  EXPECT_EQ(one->Key(1)->Interpolation, TInterpolationType::Quadratic);
  EXPECT_FLOAT_EQ(one->Duration, 1);
}

TEST(InterpolatorDef, AddKeysRepeatsTheLastValueAndRaisesWithoutValues) {
  TOwned<TPoint3DInterpolatorDef> track(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  // Three times with one value: every key repeats {4,5,6}, and an empty interpolation list gives
  // Linear.
  track->AddKeys({0, 0.5f, 1}, {{4, 5, 6}}, {});
  ASSERT_EQ(track->KeyCount(), 3);
  EXPECT_FLOAT_EQ(track->Key(2)->Value.Z, 6);
  EXPECT_EQ(track->Key(2)->Interpolation, TInterpolationType::Linear);
  try {
    // No values at all raises instead of repeating; FAIL records the test as failed if the call
    // returns.
    track->AddKeys({0, 1}, {}, {});
    FAIL();
  } catch (const rtl::Exception& E) {
    EXPECT_STREQ(E.what(), "failed to add multiple interpolator keys - array length differs");
  }
}

// All 16 elements are compared with an absolute tolerance, so a small rounding error still counts
// as equal.
bool MatrixNear(const fmx::TMatrix3D& A, const fmx::TMatrix3D& B, Single ATolerance = 1e-5f) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (std::fabs(A.M(r, c) - B.M(r, c)) > ATolerance) return false;
  return true;
}

TEST(TransformationInterpolator, TranslationIsBlendedLinearly) {
  TOwned<TTransformationInterpolatorDef> track(rtl::Create<TTransformationInterpolatorDef>(nullptr));
  track->AddKey(0, fmx::TMatrix3D::Identity(), TInterpolationType::Linear);
  track->AddKey(1, fmx::TMatrix3D::CreateTranslation({4, 0, 0}), TInterpolationType::Linear);
  Single key = 0;
  TInterpolationType interpolation{};
  fmx::TMatrix3D value;
  // At 0.25, between the identity and a translation of 4 in x, the result is a translation of 1.
  ASSERT_TRUE(track->ComputeInterpolatedKey(0.25f, key, interpolation, value));
  EXPECT_TRUE(MatrixNear(value, fmx::TMatrix3D::CreateTranslation({1, 0, 0})));
}

// π/4 radians; twice this is a quarter turn.
const Single kQuarter = static_cast<Single>(M_PI / 4);

TEST(TransformationInterpolator, RotationTurnsTheKeysWay) {
  TOwned<TTransformationInterpolatorDef> track(rtl::Create<TTransformationInterpolatorDef>(nullptr));
  track->AddKey(0, fmx::TMatrix3D::Identity(), TInterpolationType::Linear);
  track->AddKey(1, fmx::TMatrix3D::CreateRotationZ(2 * kQuarter), TInterpolationType::Linear);
  Single key = 0;
  TInterpolationType interpolation{};
  fmx::TMatrix3D value;
  // Halfway from identity to a π/2 turn about Z gives a π/4 turn; the time 1 equals the last key
  // and still counts as inside the range.
  ASSERT_TRUE(track->ComputeInterpolatedKey(0.5f, key, interpolation, value));
  EXPECT_TRUE(MatrixNear(value, fmx::TMatrix3D::CreateRotationZ(kQuarter)));
  ASSERT_TRUE(track->ComputeInterpolatedKey(1, key, interpolation, value));
  EXPECT_TRUE(MatrixNear(value, fmx::TMatrix3D::CreateRotationZ(2 * kQuarter)));
}

TEST(QuaternionInterpolator, HalfWayToAQuarterTurnAboutZIsAnEighthTurn) {
  TOwned<TQuaternion3DInterpolatorDef> track(rtl::Create<TQuaternion3DInterpolatorDef>(nullptr));
  const fmx::TQuaternion3D target = fmx::TQuaternion3D::Create({0, 0, 1}, 2 * kQuarter);
  track->AddKey(0, fmx::TQuaternion3D::Identity(), TInterpolationType::Linear);
  track->AddKey(1, target, TInterpolationType::Linear);
  Single key = 0;
  TInterpolationType interpolation{};
  fmx::TQuaternion3D value;
  ASSERT_TRUE(track->ComputeInterpolatedKey(0.5f, key, interpolation, value));
  const fmx::TQuaternion3D half = fmx::TQuaternion3D::Create({0, 0, 1}, kQuarter);
  // Only the Z imaginary part and the real part carry a turn about Z; the X part must stay near
  // zero.
  EXPECT_NEAR(value.ImagPart.Z, half.ImagPart.Z, 1e-5);
  EXPECT_NEAR(value.RealPart, half.RealPart, 1e-5);
  EXPECT_NEAR(value.ImagPart.X, 0, 1e-6);
  ASSERT_TRUE(track->ComputeInterpolatedKey(1, key, interpolation, value));
  EXPECT_NEAR(value.ImagPart.Z, target.ImagPart.Z, 1e-6);
  EXPECT_NEAR(value.RealPart, target.RealPart, 1e-6);
  // The same turn as the platform's matrix of the key.
  EXPECT_TRUE(MatrixNear(fmx::TMatrix3D::Create(value), fmx::TMatrix3D::CreateRotationZ(2 * kQuarter)));
}

TEST(MeshInterpolator, ComputingAKeyRaises) {
  TOwned<TMeshInterpolatorDef> track(rtl::Create<TMeshInterpolatorDef>(nullptr));
  Single key = 0;
  TInterpolationType interpolation{};
  TPoint3DArray value;
  // The call raises even on a track with no keys.
  EXPECT_THROW(track->ComputeInterpolatedKey(0, key, interpolation, value), rtl::Exception);
}

TEST(InterpolatorDef, JsonRoundTripAndReadingRules) {
  TOwned<TPoint3DInterpolatorDef> track(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  track->SetId("pos");
  track->Path = "Position.Point";
  track->Duration = 2;
  track->AddKey(0, {1, 2, 3}, TInterpolationType::Linear);
  track->AddKey(1, {4, 5, 6}, TInterpolationType::Elastic);
  TOwned<TJSONObject> obj = track->ToJSON();
  // The class name is written as the third member, under "Type".
  EXPECT_EQ(obj->Pairs(2)->JsonString()->Value(), "Type");
  EXPECT_EQ(obj->Pairs(2)->JsonValue()->Value(), "TPoint3DInterpolatorDef");
  TOwned<TPoint3DInterpolatorDef> back(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  back->FromJSON(nullptr, obj.get());
  // Reading the written object and writing it again must give identical text.
  EXPECT_EQ(back->ToJSON()->ToString(), obj->ToString());

  TOwned<TPoint3DInterpolatorDef> bare(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
  // A key with no "Value" gets X 0; the missing "Loop" reads as false and the missing "Duration"
  // as 1; interpolation 2 reads as Cubic.
  bare->FromJSON(nullptr, ParseObject(R"({"Path":"","Keys":[{"Key":0.5,"Interpolation":2}]})").get());
  EXPECT_FALSE(bare->Loop);
  EXPECT_FLOAT_EQ(bare->Duration, 1);
  ASSERT_EQ(bare->KeyCount(), 1);
  EXPECT_FLOAT_EQ(bare->Key(0)->Value.X, 0);
  EXPECT_EQ(bare->Key(0)->Interpolation, TInterpolationType::Cubic);

  struct TFailure {
    const char* Json;
    const char* Message;
  };
  for (const TFailure& failure :
       {TFailure{R"({"Path":3})", "failed to load interpolator path - property path value not found"},
        TFailure{R"({"Path":"","Keys":[{"Interpolation":0}]})", "failed to load interpolator key - key value not found"},
        TFailure{R"({"Path":"","Keys":[{"Key":0}]})",
                 "failed to load interpolator key - key interpolation method not found"}}) {
    TOwned<TPoint3DInterpolatorDef> bad(rtl::Create<TPoint3DInterpolatorDef>(nullptr));
    try {
      bad->FromJSON(nullptr, ParseObject(failure.Json).get());
      // ADD_FAILURE records the document that failed to raise and lets the loop go on to the next
      // case.
      ADD_FAILURE() << failure.Json;
    } catch (const rtl::Exception& E) {
      EXPECT_STREQ(E.what(), failure.Message);
    }
  }
}

}  // namespace
