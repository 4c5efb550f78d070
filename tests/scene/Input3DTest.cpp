// The mouse and keys of a form reaching the 3D objects of its viewport: clicks, double
// clicks, enter and leave, keys, the wheel (and the camera controller's zoom), drags; and
// the published events and layer properties a form description binds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Cylinder.h"
#include "Norvale.Layers.h"
#include "Norvale.Sphere.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"

namespace nvtest {
namespace {

using namespace Norvale;
using fmx::TShiftState;
using rtl::Single;
using fmx::TShiftStateItem;

// A box the framework's own hit test finds; it drags when asked to.
class TInputBox : public fmx::TControl3D {
  NV_CLASS(TInputBox, fmx::TControl3D)
 public:
  using fmx::TControl3D::TControl3D;
  // Read by DragsAutomatically below; the drag test sets it on a, so a press on a that moves onto
  // b starts a drag, while b, left false, only presses.
  bool Drags = false;
  bool DragsAutomatically() const override { return Drags; }
};
NV_IMPLEMENT_CLASS(TInputBox, "Input3DTest")

class Input3DTest : public ::testing::Test {
 protected:
  // Builds a headless viewport without light and two boxes 3 units apart on the x axis, and draws
  // one frame; then it keeps the screen points of both centres and of (0, 2, 0), which lies above
  // both boxes and serves as empty space.
  void SetUp() override {
    NV_REQUIRE_GL();
    scene.emplace(THeadlessViewportOptions{.Light = false});
    a = Add("a", {-1.5f, 0, 0});
    b = Add("b", {1.5f, 0, 0});
    scene->Draw();
    pa = Screen({-1.5f, 0, 0});
    pb = Screen({1.5f, 0, 0});
    empty = Screen({0, 2, 0});
  }
  // Each event appends its kind and the box's name to log, so a test checks the exact order of
  // events as strings; a click on the box named b logs "click b".
  TInputBox* Add(const std::string& AName, const fmx::TPoint3D& APosition) {
    auto* box = rtl::Create<TInputBox>(scene->Form.get());
    box->SetName(AName);
    box->SetParent(scene->Viewport);
    box->Position()->SetPoint(APosition);
    auto note = [this, AName](const std::string& AWhat) { return [this, AName, AWhat](rtl::TObject*) { log.push_back(AWhat + " " + AName); }; };
    box->OnClick = note("click");
    box->OnDblClick = note("dbl");
    box->OnMouseEnter = note("enter");
    box->OnMouseLeave = note("leave");
    box->OnDragLeave = note("dragleave");
    box->OnDragEnd = note("dragend");
    box->OnMouseDown = [this, AName](rtl::TObject*, fmx::TMouseButton, TShiftState, Single, Single,
                                     const fmx::TVector3D&, const fmx::TVector3D&) { log.push_back("down " + AName); };
    box->OnMouseUp = [this, AName](rtl::TObject*, fmx::TMouseButton, TShiftState, Single, Single, const fmx::TVector3D&,
                                   const fmx::TVector3D&) { log.push_back("up " + AName); };
    box->OnKeyDown = [this, AName](rtl::TObject*, rtl::Word& AKey, char32_t&, TShiftState) {
      log.push_back("key " + AName + " " + std::to_string(AKey));
    };
    // Marking the step handled is what the wheel test relies on: over a box, the camera
    // controller's impulse stays 0.
    box->OnMouseWheel = [this, AName](rtl::TObject*, TShiftState, rtl::Integer ADelta, bool& AHandled) {
      log.push_back("wheel " + AName + " " + std::to_string(ADelta));
      AHandled = true;
    };
    box->OnDragEnter = [this, AName](rtl::TObject*, const fmx::TDragObject& AData, const fmx::TPoint3D&) {
      // The drag source is read as a component for its name, which gives entries such as
      // "dragenter b from a".
      log.push_back("dragenter " + AName + " from " + dynamic_cast<rtl::TComponent*>(AData.Source)->Name());
    };
    box->OnDragOver = [this, AName](rtl::TObject*, const fmx::TDragObject&, const fmx::TPoint3D&,
                                    fmx::TDragOperation& AOperation) {
      log.push_back("dragover " + AName);
      // With Accept false the operation is left as it came, and the drag test then sees dragleave
      // on the target instead of dragdrop.
      if (Accept) AOperation = fmx::TDragOperation::Move;
    };
    box->OnDragDrop = [this, AName](rtl::TObject*, const fmx::TDragObject&, const fmx::TPoint3D& APoint) {
      log.push_back("dragdrop " + AName);
      dropPoint = APoint;
    };
    return box;
  }
  fmx::TPointF Screen(const fmx::TPoint3D& APoint) {
    const TWindowPoint p = scene->Project(APoint);
    return fmx::TPointF::Create(static_cast<Single>(p.X), static_cast<Single>(p.Y));
  }
  fmx::TForm* Form() { return scene->Form.get(); }
  // Move, Down and Up drive the form rather than a box, so the form's own routing finds the box
  // under the pointer; every press uses the left button.
  void Move(const fmx::TPointF& P, TShiftState AShift = {}) { Form()->MouseMove(AShift, P.X, P.Y); }
  void Down(const fmx::TPointF& P, TShiftState AShift = {}) {
    Form()->MouseDown(fmx::TMouseButton::mbLeft, AShift, P.X, P.Y);
  }
  void Up(const fmx::TPointF& P) { Form()->MouseUp(fmx::TMouseButton::mbLeft, {}, P.X, P.Y); }
  // Swapping hands the whole log to the caller and leaves log empty, so each expectation sees only
  // the events since the previous Take.
  std::vector<std::string> Take() {
    std::vector<std::string> result;
    result.swap(log);
    return result;
  }

  std::optional<THeadlessViewport> scene;
  TInputBox* a = nullptr;
  TInputBox* b = nullptr;
  fmx::TPointF pa, pb, empty;
  std::vector<std::string> log;
  bool Accept = false;
  fmx::TPoint3D dropPoint;
};

using TLog = std::vector<std::string>;

TEST_F(Input3DTest, ClicksEnterLeaveAndKeysReachTheObjectUnderThePointer) {
  Move(pa);
  EXPECT_EQ(Take(), (TLog{"enter a"}));
  // Moving straight from a to b logs a's leave before b's enter.
  Move(pb);
  EXPECT_EQ(Take(), (TLog{"leave a", "enter b"}));
  Down(pb);
  Up(pb);
  EXPECT_EQ(Take(), (TLog{"down b", "up b", "click b"}));
  // ssDouble in the shift state marks this press as the second of a double click: the double click
  // is reported between down and up, and the release still clicks.
  Down(pb, {TShiftStateItem::ssLeft, TShiftStateItem::ssDouble});
  Up(pb);
  EXPECT_EQ(Take(), (TLog{"down b", "dbl b", "up b", "click b"}));
  // Keys go to the object that took the last press, after the form's own handler.
  rtl::Word key = 65;
  char32_t keyChar = U'A';
  Form()->KeyDown(key, keyChar, {});
  EXPECT_EQ(Take(), (TLog{"key b 65"}));
  Move(empty);
  EXPECT_EQ(Take(), (TLog{"leave b"}));
  // Down on a, up on b: no click anywhere.
  Move(pa);
  Down(pa);
  Move(pb);
  Up(pb);
  // The release is reported to a, the box that took the press, even with the pointer over b;
  // because press and release ended on different boxes, no click follows.
  EXPECT_EQ(Take(), (TLog{"enter a", "down a", "leave a", "enter b", "up a"}));
  // The pointer leaving the viewport leaves the object too.
  Form()->MouseLeave();
  EXPECT_EQ(Take(), (TLog{"leave b"}));
}

TEST_F(Input3DTest, TheWheelReachesTheObjectUnderThePointerElseZoomsTheCameraController) {
  // A controller of the scene's own hooks the viewport's mouse events.
  auto* controller = rtl::Create<TNorvaleSmoothCameraController>(Form());
  controller->SetViewport(scene->Viewport);
  // Even disabled, the controller gathers the wheel into Impulse(), which the expectations below
  // read.
  controller->SetEnabled(false);
  Move(pa);
  Take();
  Form()->MouseWheel({}, 120, pa.X, pa.Y);
  EXPECT_EQ(Take(), (TLog{"wheel a 120"}));
  EXPECT_EQ(controller->Impulse().Z, 0) << "the object handled the step";
  // Over no object the viewport's hook zooms: 0.15 a unit, 2 with Shift.
  Move(empty);
  Take();
  Form()->MouseWheel({}, 120, empty.X, empty.Y);
  // One step of 120 at 0.15 a unit gives 120 * 0.15 = 18.
  EXPECT_FLOAT_EQ(controller->Impulse().Z, 18);
  Form()->MouseWheel({TShiftStateItem::ssShift}, -120, empty.X, empty.Y);
  // Impulse accumulates: the Shift step adds -120 * 2 = -240 to the earlier 18, giving -222.
  EXPECT_FLOAT_EQ(controller->Impulse().Z, 18 - 240);
  EXPECT_TRUE(Take().empty());
}

TEST_F(Input3DTest, ADragFromAnObjectThatDragsEndsOnTheObjectThatTakesIt) {
  a->Drags = true;
  Accept = true;
  Move(pa);
  Down(pa);
  Move(pb);
  // Each move over b while dragging gives one dragover, hence two in the log.
  Move(pb);
  Up(pb);
  // A taken drag ends with the drop on b, then dragend on the source a, and only then the release,
  // which is still reported to a.
  EXPECT_EQ(Take(), (TLog{"enter a", "down a", "leave a", "enter b", "dragenter b from a", "dragover b", "dragover b",
                          "dragdrop b", "dragend a", "up a"}));
  EXPECT_NEAR(dropPoint.Z, -0.5f, 1e-3) << "the local point on b's near face";
  // Not taken: the target hears that the drag left it.
  Accept = false;
  // The log starts with leave b because the pointer was still over b after the last release.
  Move(pa);
  Down(pa);
  Move(pb);
  Up(pb);
  EXPECT_EQ(Take(), (TLog{"leave b", "enter a", "down a", "leave a", "enter b", "dragenter b from a", "dragover b",
                          "dragleave b", "dragend a", "up a"}));
  // An object that does not drag (b) only presses.
  Down(pb);
  Move(pa);
  Up(pa);
  EXPECT_EQ(Take(), (TLog{"down b", "leave b", "enter a", "up b"}));
}

TEST_F(Input3DTest, AHandlerMayFreeTheObjectItRunsFor) {
  // The handler is freed with its object: nothing of it is touched after the free.
  a->OnClick = [this](rtl::TObject* ASender) {
    // The fixture pointer is cleared before the free, so it never points at a freed box; the
    // checks for null below show that the handler ran.
    a = nullptr;
    rtl::Free(ASender);
  };
  b->OnMouseLeave = [this](rtl::TObject* ASender) {
    b = nullptr;
    rtl::Free(ASender);
  };
  Move(pb);
  Move(pa);  // b frees itself as the pointer leaves it
  EXPECT_EQ(b, nullptr);
  Down(pa);
  Up(pa);  // a frees itself on its click
  EXPECT_EQ(a, nullptr);
  // These events are sent with both boxes freed, and no expectation follows, so the test checks
  // only that they can run through the form.
  rtl::Word key = 1;
  char32_t keyChar = 0;
  Form()->KeyDown(key, keyChar, {});
  Move(empty);
  Form()->MouseWheel({}, 120, pa.X, pa.Y);
}

TEST(Input3DPublishedTest, TheEventsAndLayerPropertiesArePublished) {
  const char* events[] = {"OnDragEnter", "OnDragLeave", "OnDragOver", "OnDragDrop", "OnDragEnd",    "OnClick",
                          "OnDblClick",  "OnMouseDown", "OnMouseMove", "OnMouseUp", "OnMouseWheel", "OnMouseEnter",
                          "OnMouseLeave", "OnKeyDown",  "OnKeyUp",     "OnRender"};
  // Each of the four mesh classes must publish all sixteen events, each as a method property,
  // which is what lets a form description bind handlers to them by name.
  for (rtl::TClass cls : {TNorvaleCube::StaticClass(), TNorvaleSphere::StaticClass(), TNorvaleCapsule::StaticClass(),
                          TNorvaleCylinder::StaticClass()})
    for (const char* name : events) {
      const rtl::TPropInfo* prop = rtl::GetPropInfo(cls, name);
      ASSERT_NE(prop, nullptr) << cls->Name << "." << name;
      EXPECT_EQ(prop->PropType->Kind, rtl::TTypeKind::tkMethod) << cls->Name << "." << name;
    }
  for (const char* name : {"OnClick", "OnDblClick"})
    EXPECT_NE(rtl::GetPropInfo(TNorvaleTextLayer3D::StaticClass(), name), nullptr) << name;
  for (const char* name : {"ActiveControl", "AnimatedCaret", "StyleBook", "StyleLookup", "Fill", "Resolution",
                           "Transparency"})
    EXPECT_NE(rtl::GetPropInfo(TNorvaleLayer3D::StaticClass(), name), nullptr) << name;
  // A mesh with DragMode automatic (1) drags.
  rtl::TOwned<TNorvaleCube> cube(rtl::Create<TNorvaleCube>(nullptr));
  EXPECT_FALSE(cube->DragsAutomatically());
  cube->SetDragMode(1);
  EXPECT_TRUE(cube->DragsAutomatically());
}

// A form description binds the new events by name and loads the layer's properties.
class TInputForm : public fmx::TForm {
  NV_CLASS(TInputForm, fmx::TForm)
  NV_PUBLISHED_METHODS_DECL(TInputForm)
 public:
  using fmx::TForm::TForm;
  // Counted by the two handlers below, which the form description binds by their published names.
  int DblClicks = 0;
  int Wheels = 0;
  void CubeDblClick(rtl::TObject*) { ++DblClicks; }
  void CubeWheel(rtl::TObject*, TShiftState, rtl::Integer, bool&) { ++Wheels; }
};
NV_IMPLEMENT_CLASS(TInputForm, "Input3DTest")
NV_PUBLISHED_METHODS(TInputForm) {
  // These strings are the names the description text below uses for OnDblClick and OnMouseWheel.
  return {
      Method("CubeDblClick", &TInputForm::CubeDblClick),
      Method("CubeWheel", &TInputForm::CubeWheel),
  };
}

TEST(Input3DPublishedTest, AFormDescriptionBindsTheEventsAndLoadsTheLayer) {
  NV_REQUIRE_GL();
  rtl::TOwned<TInputForm> form(rtl::Create<TInputForm>(nullptr));
  rtl::ReadComponentText(R"(object InputForm: TInputForm
  object Viewport1: TNorvaleViewport
    object Cube1: TNorvaleCube
      OnDblClick = CubeDblClick
      OnMouseWheel = CubeWheel
    end
    object Text1: TNorvaleTextLayer3D
      OnDblClick = CubeDblClick
    end
    object Layer1: TNorvaleLayer3D
      AnimatedCaret = False
      StyleLookup = 'panelstyle'
      StyleBook = Viewport1
    end
  end
end
)",
                         form.get());
  auto* cube = dynamic_cast<TNorvaleCube*>(form->FindComponent("Cube1"));
  auto* text = dynamic_cast<TNorvaleTextLayer3D*>(form->FindComponent("Text1"));
  auto* layer = dynamic_cast<TNorvaleLayer3D*>(form->FindComponent("Layer1"));
  ASSERT_TRUE(cube && text && layer);
  // The cube's double click and the double click of the text layer's inner text object both reach
  // CubeDblClick, so DblClicks counts 2; the single wheel call counts 1.
  cube->DblClick();
  bool handled = false;
  cube->MouseWheel({}, 120, handled);
  text->TextObject()->DblClick();
  EXPECT_EQ(form->DblClicks, 2);
  EXPECT_EQ(form->Wheels, 1);
  EXPECT_FALSE(layer->AnimatedCaret());
  EXPECT_EQ(layer->StyleLookup(), "panelstyle");
  EXPECT_EQ(layer->StyleBook(), form->FindComponent("Viewport1"));
  // The description sets no ActiveControl, so it starts null.
  EXPECT_EQ(layer->ActiveControl(), nullptr);
  // What the description named and is freed is forgotten.
  auto* label = rtl::Create<fmx::TText>(form.get());
  // The label is owned by the form, yet after Free the layer reports no active control rather than
  // the freed label.
  layer->SetActiveControl(label);
  rtl::Free(label);
  EXPECT_EQ(layer->ActiveControl(), nullptr);
}

}  // namespace
}  // namespace nvtest
