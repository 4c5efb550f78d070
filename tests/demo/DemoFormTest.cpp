// The demo window read from its form description: what the stream builds, START and the
// timer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DemoSupport.h"

namespace {

using namespace demotest;

TEST(DemoFormTest, LoadingTheFormBuildsTheItemsButNoBody) {
  NV_REQUIRE_GL();
  TDemo demo(true);
  EXPECT_EQ(demo->Caption(), "Norvale3D - Tethera Demo");
  EXPECT_EQ(demo->ClientWidth(), 1280);
  EXPECT_EQ(demo->ClientHeight(), 640);
  ASSERT_NE(demo->NorvalePhysicsSystem1, nullptr);
  EXPECT_EQ(demo->NorvalePhysicsSystem1->Colliders()->Count(), 18);
  EXPECT_EQ(demo->NorvalePhysicsSystem1->Joints()->Count(), 10);
  EXPECT_FALSE(demo->NorvalePhysicsSystem1->Active());
  EXPECT_TRUE(demo->NorvalePhysicsSystem1->Async());
  EXPECT_EQ(BodyCount(demo.Form.get()), 0);
  EXPECT_FALSE(demo->Timer1->Enabled());
  EXPECT_EQ(demo->Timer1->Interval(), 250u);
  EXPECT_EQ(demo->TimeValue(), 0.0f);
  EXPECT_TRUE(demo->NorvaleViewport1->UseFixedFrameRate());
  EXPECT_EQ(demo->Button1->Text(), "START");
  EXPECT_TRUE(demo->Button1->StaysPressed());
}

// Every published field is set to the component of its name, of its class.
TEST(DemoFormTest, EveryFieldHoldsItsComponent) {
  NV_REQUIRE_GL();
  TDemo demo;
  const char* const names[] = {
      "NorvaleViewport1", "NorvaleLight1", "Joint3_Cube1", "NorvaleLambertMaterialSource1", "Joint3_Cube2",
      "Joint1_Sphere1", "NorvaleBlinnMaterialSource1", "Joint1_Sphere2", "NorvalePhysicsSystem1", "Button1",
      "Joint3_Cube3", "NorvaleLambertMaterialSource2", "Joint2_Cube", "Joint2_Capsule", "Joint1_Text",
      "NorvaleSkyBox1", "Joint2_Text", "Joint3_Text", "Timer1", "Joint4_Text", "Joint4_Door", "Joint4_Post",
      "Joint5_Text", "Joint5_Cube1", "Joint5_Cube2", "Joint6_Cube1", "Joint6_Text", "Joint6_Cube2",
      "Joint7_Cube1", "Joint7_Text", "Joint7_Cube2", "Joint7_Cube3", "Joint7_Sphere1", "Joint2_Sphere"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const rtl::TPublishedMember* field = rtl::FindPublishedField(TForm1::StaticClass(), name);
    ASSERT_NE(field, nullptr);
    rtl::TObject* value = field->ReadField(demo.Form.get());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, demo->FindComponent(name));
  }
  EXPECT_EQ(demo->NorvaleLambertMaterialSource1->Owner(), demo.Form.get());
  EXPECT_EQ(demo->Joint3_Cube1->MaterialSource(), demo->NorvaleLambertMaterialSource1);
  EXPECT_EQ(demo->Joint1_Sphere2->MaterialSource(), demo->NorvaleBlinnMaterialSource1);
  EXPECT_EQ(demo->Joint4_Door->MaterialSource(), demo->NorvaleLambertMaterialSource2);
  EXPECT_EQ(demo->NorvalePhysicsSystem1->Joints()->Items(6)->Motor(), TQ3JointMotorType::VelocityMotor);
  EXPECT_EQ(demo->NorvalePhysicsSystem1->Joints()->Items(2)->Axis()->Point().Y, 1.0f);
  EXPECT_EQ(demo->NorvalePhysicsSystem1->Joints()->Items(2)->Axis()->Point().X, 1.0f);
}

// The stored quaternion streams after the angles, so it is the rotation the object keeps.
TEST(DemoFormTest, TheStoredQuaternionIsTheRotation) {
  NV_REQUIRE_GL();
  TDemo demo;
  const fmx::TQuaternion3D q = demo->Joint7_Cube2->Quaternion();
  EXPECT_NEAR(q.ImagPart.Z, 0.261464774608612f, 1e-6f);
  EXPECT_NEAR(q.RealPart, -0.965213000774384f, 1e-6f);
  EXPECT_NEAR(demo->Joint7_Cube2->RotationAngle()->Point().Z, 25.0f, 1e-4f);
  // About -30.3 degrees about z: the x axis turns towards -y.
  const fmx::TMatrix3D m = demo->Joint7_Cube2->LocalMatrix();
  EXPECT_NEAR(std::atan2(m.m12, m.m11) * 180 / 3.14159265, -30.3, 0.1);
}

TEST(DemoFormTest, StartBuildsTheBodiesAndJointsAndTheFirstTickDrivesTheCube) {
  NV_REQUIRE_GL();
  TDemo demo;
  demo.Click();
  ASSERT_TRUE(demo->Button1->IsPressed());
  EXPECT_TRUE(demo->NorvalePhysicsSystem1->Active());
  EXPECT_TRUE(demo->Timer1->Enabled());
  EXPECT_EQ(BodyCount(demo.Form.get()), 18);
  EXPECT_EQ(JointCount(demo.Form.get()), 10);
  // Steps until the first tick; the velocity is read right after it, before the next step.
  int ran = 0;
  for (int i = 0; i < 100 && !(ran & 2); ++i) ran = demo.Advance();
  ASSERT_EQ(ran, 2) << "no tick, or a step ran together with it";
  EXPECT_FLOAT_EQ(demo->TimeValue(), 0.25f);
  const TPoint3D v = BodyOf(demo->Joint3_Cube2)->LinearVelocity();
  EXPECT_NEAR(v.X, 0.4948f, 1e-4f);
  EXPECT_NEAR(v.Y, 0.0f, 1e-6f);
  EXPECT_NEAR(v.Z, 1.9378f, 1e-4f);
  EXPECT_NEAR(demo.Elapsed(), 0.25, 1e-6);

  // Releasing removes the bodies and the joints and stops the timer; the time value stays.
  demo.Click();
  EXPECT_FALSE(demo->NorvalePhysicsSystem1->Active());
  EXPECT_FALSE(demo->Timer1->Enabled());
  EXPECT_EQ(BodyCount(demo.Form.get()), 0);
  EXPECT_EQ(demo->Joint3_Cube2->TagObject(), nullptr);
  EXPECT_FLOAT_EQ(demo->TimeValue(), 0.25f);
  // Pressing again continues from there: the next tick uses 0.5.
  demo.Click();
  EXPECT_EQ(BodyCount(demo.Form.get()), 18);
  ran = 0;
  for (int i = 0; i < 100 && !(ran & 2); ++i) ran = demo.Advance();
  ASSERT_TRUE(ran & 2);
  EXPECT_FLOAT_EQ(demo->TimeValue(), 0.5f);
  const TPoint3D w = BodyOf(demo->Joint3_Cube2)->LinearVelocity();
  EXPECT_NEAR(w.X, 2 * std::sin(0.5f), 1e-4f);
  EXPECT_NEAR(w.Z, 2 * std::cos(0.5f), 1e-4f);
}

}  // namespace
