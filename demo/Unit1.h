// The demo window: a viewport with seven joint set-ups, a physics system, the START button
// and the timer that drives one cube along a circle. Its content comes from the form
// description Unit1.fmx, read when the window is created.
#pragma once

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Cylinder.h"
#include "Norvale.Layers.h"
#include "Norvale.Light.h"
#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Physics.h"
#include "Norvale.SkyBox.h"
#include "Norvale.Sphere.h"
#include "Norvale.Viewport.h"
#include "fmx/Forms.h"
#include "fmx/StdCtrls.h"
#include "fmx/Types.h"

namespace Unit1 {

using namespace Norvale;

class TForm1 : public fmx::TForm {
  NV_CLASS(TForm1, fmx::TForm)
  NV_PUBLISHED_METHODS_DECL(TForm1)
 public:
  using fmx::TForm::TForm;

  TNorvaleViewport* NorvaleViewport1 = nullptr;
  TNorvaleLight* NorvaleLight1 = nullptr;
  TNorvaleCube* Joint3_Cube1 = nullptr;
  TNorvaleLambertMaterialSource* NorvaleLambertMaterialSource1 = nullptr;
  TNorvaleCube* Joint3_Cube2 = nullptr;
  TNorvaleSphere* Joint1_Sphere1 = nullptr;
  TNorvaleBlinnMaterialSource* NorvaleBlinnMaterialSource1 = nullptr;
  TNorvaleSphere* Joint1_Sphere2 = nullptr;
  TNorvalePhysicsSystem* NorvalePhysicsSystem1 = nullptr;
  fmx::TButton* Button1 = nullptr;
  TNorvaleCube* Joint3_Cube3 = nullptr;
  TNorvaleLambertMaterialSource* NorvaleLambertMaterialSource2 = nullptr;
  TNorvaleCube* Joint2_Cube = nullptr;
  TNorvaleCapsule* Joint2_Capsule = nullptr;
  TNorvaleTextLayer3D* Joint1_Text = nullptr;
  TNorvaleSkyBox* NorvaleSkyBox1 = nullptr;
  TNorvaleTextLayer3D* Joint2_Text = nullptr;
  TNorvaleTextLayer3D* Joint3_Text = nullptr;
  fmx::TTimer* Timer1 = nullptr;
  TNorvaleTextLayer3D* Joint4_Text = nullptr;
  TNorvaleCube* Joint4_Door = nullptr;
  TNorvaleCylinder* Joint4_Post = nullptr;
  TNorvaleTextLayer3D* Joint5_Text = nullptr;
  TNorvaleCube* Joint5_Cube1 = nullptr;
  TNorvaleCube* Joint5_Cube2 = nullptr;
  TNorvaleCube* Joint6_Cube1 = nullptr;
  TNorvaleTextLayer3D* Joint6_Text = nullptr;
  TNorvaleCube* Joint6_Cube2 = nullptr;
  TNorvaleCube* Joint7_Cube1 = nullptr;
  TNorvaleTextLayer3D* Joint7_Text = nullptr;
  TNorvaleCube* Joint7_Cube2 = nullptr;
  TNorvaleCube* Joint7_Cube3 = nullptr;
  TNorvaleSphere* Joint7_Sphere1 = nullptr;
  TNorvaleSphere* Joint2_Sphere = nullptr;

  void Button1Click(rtl::TObject* Sender);
  void Timer1Timer(rtl::TObject* Sender);

  // The time value the last tick used (0 until the first tick).
  rtl::Single TimeValue() const { return FTimeValue; }

 private:
  rtl::Single FTimeValue = 0;
};

// The window of the program.
extern TForm1* Form1;

// The form description as it is linked into the program.
const char* FormText();

}  // namespace Unit1
