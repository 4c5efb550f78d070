/*
 * Implements the demo window's class: it is registered under "Unit1", its components and its two
 * handlers are published by name, and its form description is registered under the class name
 * before any form exists. The START button switches the physics system and the timer on and off
 * together. Each timer tick advances the time value and sets the velocity of Joint3_Cube2 so that
 * the cube moves on a circle.
 */
#include "Unit1.h"

#include <cmath>

namespace Unit1 {

NV_IMPLEMENT_CLASS(TForm1, "Unit1")

NV_PUBLISHED_METHODS(TForm1) {
  return {
      Field("NorvaleViewport1", &TForm1::NorvaleViewport1),
      Field("NorvaleLight1", &TForm1::NorvaleLight1),
      Field("Joint3_Cube1", &TForm1::Joint3_Cube1),
      Field("NorvaleLambertMaterialSource1", &TForm1::NorvaleLambertMaterialSource1),
      Field("Joint3_Cube2", &TForm1::Joint3_Cube2),
      Field("Joint1_Sphere1", &TForm1::Joint1_Sphere1),
      Field("NorvaleBlinnMaterialSource1", &TForm1::NorvaleBlinnMaterialSource1),
      Field("Joint1_Sphere2", &TForm1::Joint1_Sphere2),
      Field("NorvalePhysicsSystem1", &TForm1::NorvalePhysicsSystem1),
      Field("Button1", &TForm1::Button1),
      Field("Joint3_Cube3", &TForm1::Joint3_Cube3),
      Field("NorvaleLambertMaterialSource2", &TForm1::NorvaleLambertMaterialSource2),
      Field("Joint2_Cube", &TForm1::Joint2_Cube),
      Field("Joint2_Capsule", &TForm1::Joint2_Capsule),
      Field("Joint1_Text", &TForm1::Joint1_Text),
      Field("NorvaleSkyBox1", &TForm1::NorvaleSkyBox1),
      Field("Joint2_Text", &TForm1::Joint2_Text),
      Field("Joint3_Text", &TForm1::Joint3_Text),
      Field("Timer1", &TForm1::Timer1),
      Field("Joint4_Text", &TForm1::Joint4_Text),
      Field("Joint4_Door", &TForm1::Joint4_Door),
      Field("Joint4_Post", &TForm1::Joint4_Post),
      Field("Joint5_Text", &TForm1::Joint5_Text),
      Field("Joint5_Cube1", &TForm1::Joint5_Cube1),
      Field("Joint5_Cube2", &TForm1::Joint5_Cube2),
      Field("Joint6_Cube1", &TForm1::Joint6_Cube1),
      Field("Joint6_Text", &TForm1::Joint6_Text),
      Field("Joint6_Cube2", &TForm1::Joint6_Cube2),
      Field("Joint7_Cube1", &TForm1::Joint7_Cube1),
      Field("Joint7_Text", &TForm1::Joint7_Text),
      Field("Joint7_Cube2", &TForm1::Joint7_Cube2),
      Field("Joint7_Cube3", &TForm1::Joint7_Cube3),
      Field("Joint7_Sphere1", &TForm1::Joint7_Sphere1),
      Field("Joint2_Sphere", &TForm1::Joint2_Sphere),
      Method("Button1Click", &TForm1::Button1Click),
      Method("Timer1Timer", &TForm1::Timer1Timer),
  };
}

namespace {

// The description is found by the class name when a TForm1 is created.
const bool GFormRegistered = [] {
  // This runs during static initialization, so the description is registered before main creates
  // the form.
  rtl::RegisterComponentResource("TForm1", FormText());
  return true;
}();

}  // namespace

TForm1* Form1 = nullptr;

void TForm1::Button1Click(rtl::TObject* /*Sender*/) {
  // The physics system and the timer both follow the button's pressed state, so releasing the
  // button stops the simulation and the circling cube at the same time.
  NorvalePhysicsSystem1->SetActive(Button1->IsPressed());
  Timer1->SetEnabled(Button1->IsPressed());
}

void TForm1::Timer1Timer(rtl::TObject* /*Sender*/) {
  // With a step of 0.25, the direction turns once in about 25 ticks (2π / 0.25). The speed stays
  // 2: the first tick gives about (0.49, 0, 1.94).
  FTimeValue = FTimeValue + 0.25f;
  NorvalePhysicsSystem1->RemoteBodyVelocity(
      Joint3_Cube2, fmx::TPoint3D{2 * std::sin(FTimeValue), 0, 2 * std::cos(FTimeValue)}, true);
}

}  // namespace Unit1
