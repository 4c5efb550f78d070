// Controls on a form without a window: the object tree, alignment, visibility and opacity
// chains, hit testing, the button's click, and painting of invalidated areas into the
// form's back buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/Controls.h"
#include "fmx/Forms.h"
#include "fmx/Objects.h"
#include "fmx/StdCtrls.h"
#include "rtl/Classes.h"

namespace {

using fmx::TAlphaColor;
using fmx::TMouseButton;
using fmx::TPointF;
using fmx::TRectF;

// A form without a window: nothing of these tests needs the X server.
class HeadlessTest : public ::testing::Test {
 protected:
  // DISPLAY is cleared before the form is created, so no test depends on a display being set. Each
  // test then starts from a 200 x 100 client area, and the expected rectangles below are measured
  // against it.
  void SetUp() override {
    unsetenv("DISPLAY");
    FForm = rtl::Create<fmx::TForm>(nullptr);
    FForm->SetClientSize(200, 100);
  }
  // Add passes FForm as the owner of every control it makes, so freeing the form here is the
  // fixture's one cleanup step.
  void TearDown() override { rtl::Free(FForm); }

  // Makes a T owned by the form but parented to AParent, which may be a nested control. The
  // dynamic_cast gives SetParent the TFmxObject it takes, or null for a component that is not one.
  // SetBounds takes left, top, width and height, so TRectF::Create(5, 5, 45, 35) becomes a 40 x 30
  // control at (5, 5).
  template <class T>
  T* Add(rtl::TComponent* AParent, const TRectF& ABounds) {
    T* c = rtl::Create<T>(FForm);
    c->SetParent(dynamic_cast<fmx::TFmxObject*>(AParent));
    c->SetBounds(ABounds.Left, ABounds.Top, ABounds.Width(), ABounds.Height());
    return c;
  }

  // Null until SetUp runs; each test gets a fresh form.
  fmx::TForm* FForm = nullptr;
};

using FmxObjectTest = HeadlessTest;

// Children keep insertion order, and Index is the position in the parent's list. Reparenting moves
// a child out of its old parent's list. Making a control the child of its own child is refused
// with EInvalidOperation.
TEST_F(FmxObjectTest, ParentsKeepTheirChildrenInOrderAndFreeThem) {
  auto* a = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  auto* b = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  auto* c = Add<fmx::TControl>(a, TRectF::Create(0, 0, 5, 5));
  ASSERT_EQ(FForm->ChildrenCount(), 2);
  EXPECT_EQ(FForm->Children(0), a);
  EXPECT_EQ(FForm->Children(1), b);
  EXPECT_EQ(c->Parent(), a);
  EXPECT_EQ(b->Index(), 1);
  c->SetParent(b);
  EXPECT_EQ(a->ChildrenCount(), 0);
  EXPECT_EQ(b->Children(0), c);
  // c is now b's child, so this would make a cycle.
  EXPECT_THROW(b->SetParent(c), rtl::EInvalidOperation);
  // Freeing a parent frees its children, which leave their owner.
  const int owned = FForm->ComponentCount();
  // Since the move above, b holds c, so two components leave the form's list. Here 3 owned (a, b,
  // c) drops to 1, while a stays as the form's one child.
  rtl::Free(b);
  EXPECT_EQ(FForm->ComponentCount(), owned - 2);
  EXPECT_EQ(FForm->ChildrenCount(), 1);
  // A child freed on its own leaves its parent.
  rtl::Free(a);
  EXPECT_EQ(FForm->ChildrenCount(), 0);
}

// BeginUpdate on a parent reaches the children it has and also d, which is added while the update
// is open. EndUpdate clears both.
TEST_F(FmxObjectTest, UpdatesReachTheChildren) {
  auto* a = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  auto* c = Add<fmx::TControl>(a, TRectF::Create(0, 0, 5, 5));
  a->BeginUpdate();
  EXPECT_TRUE(c->IsUpdating());
  auto* d = Add<fmx::TControl>(a, TRectF::Create(0, 0, 5, 5));
  EXPECT_TRUE(d->IsUpdating());
  a->EndUpdate();
  EXPECT_FALSE(c->IsUpdating());
  EXPECT_FALSE(d->IsUpdating());
}

// One row of the parameterised layout test: the align mode and the rectangle the child must take.
struct TAlignCase {
  fmx::TAlignLayout Align;
  TRectF Expected;  // in a 200 x 100 parent, child 40 x 30
};

// Combines the headless form fixture with the parameter; GetParam() yields the current TAlignCase.
class AlignTest : public HeadlessTest, public ::testing::WithParamInterface<TAlignCase> {};

// The child starts at 5,5,45,35, so it is 40 x 30. The expected rectangles follow from that size
// in the 200 x 100 parent. Right gives 200 - 40 = 160 at full height. Bottom gives 100 - 30 = 70
// at full width. Center gives ((200 - 40) / 2, (100 - 30) / 2) = (80, 35) to (120, 65).
TEST_P(AlignTest, ChildTakesItsPlace) {
  auto* c = Add<fmx::TControl>(FForm, TRectF::Create(5, 5, 45, 35));
  c->SetAlign(GetParam().Align);
  EXPECT_EQ(c->BoundsRect(), GetParam().Expected);
  // The parent's new size lays it out again.
  FForm->SetClientSize(400, 100);
  // Only Client is checked after the resize; its width follows the parent's new 400.
  if (GetParam().Align == fmx::TAlignLayout::Client) {
    EXPECT_EQ(c->Width(), 400);
  }
}

// None keeps the starting rectangle. Top keeps the child's height of 30 and Left keeps its width
// of 40, while each stretches along the other axis. Client and Contents fill the parent.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AlignTest,
    ::testing::Values(TAlignCase{fmx::TAlignLayout::None, TRectF::Create(5, 5, 45, 35)},
                      TAlignCase{fmx::TAlignLayout::Top, TRectF::Create(0, 0, 200, 30)},
                      TAlignCase{fmx::TAlignLayout::Bottom, TRectF::Create(0, 70, 200, 100)},
                      TAlignCase{fmx::TAlignLayout::Left, TRectF::Create(0, 0, 40, 100)},
                      TAlignCase{fmx::TAlignLayout::Right, TRectF::Create(160, 0, 200, 100)},
                      TAlignCase{fmx::TAlignLayout::Client, TRectF::Create(0, 0, 200, 100)},
                      TAlignCase{fmx::TAlignLayout::Contents, TRectF::Create(0, 0, 200, 100)},
                      TAlignCase{fmx::TAlignLayout::Center, TRectF::Create(80, 35, 120, 65)}));

// Docking goes in child order. Top takes rows 0 to 20. Left then gets rows 20 to 100 at width 30.
// Client fills what is left: x 30 to 200, y 20 to 100. Contents ignores the docked siblings and
// covers the whole client area. Hiding top hands its 20 rows back, so client starts at y 0.
TEST_F(HeadlessTest, ClientFillsWhatTheDockedChildrenLeave) {
  auto* top = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 20));
  auto* left = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 30, 10));
  auto* client = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  auto* contents = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  top->SetAlign(fmx::TAlignLayout::Top);
  left->SetAlign(fmx::TAlignLayout::Left);
  client->SetAlign(fmx::TAlignLayout::Client);
  contents->SetAlign(fmx::TAlignLayout::Contents);
  EXPECT_EQ(left->BoundsRect(), TRectF::Create(0, 20, 30, 100));
  EXPECT_EQ(client->BoundsRect(), TRectF::Create(30, 20, 200, 100));
  EXPECT_EQ(contents->BoundsRect(), TRectF::Create(0, 0, 200, 100));
  top->SetVisible(false);
  EXPECT_EQ(client->BoundsRect(), TRectF::Create(30, 0, 200, 100));
}

// Opacity multiplies down the chain: 0.5 * 0.5 = 0.25. Visible is the control's own flag, while
// ParentedVisible is false once an ancestor is hidden. AbsoluteEnabled follows the same rule for
// Enabled.
TEST_F(HeadlessTest, VisibilityEnabledAndOpacityFollowTheParents) {
  auto* outer = Add<fmx::TControl>(FForm, TRectF::Create(10, 10, 110, 90));
  auto* inner = Add<fmx::TControl>(outer, TRectF::Create(5, 5, 25, 25));
  outer->SetOpacity(0.5f);
  inner->SetOpacity(0.5f);
  EXPECT_FLOAT_EQ(inner->AbsoluteOpacity(), 0.25f);
  EXPECT_TRUE(inner->ParentedVisible());
  outer->SetVisible(false);
  EXPECT_TRUE(inner->Visible());
  EXPECT_FALSE(inner->ParentedVisible());
  outer->SetVisible(true);
  outer->SetEnabled(false);
  EXPECT_FALSE(inner->AbsoluteEnabled());
  // Local and absolute rectangles.
  EXPECT_EQ(inner->LocalRect(), TRectF::Create(0, 0, 20, 20));
  // inner sits at 5,5 in outer, and outer sits at 10,10 in the form, giving 15,15 with the same 20
  // x 20 size.
  EXPECT_EQ(inner->AbsoluteRect(), TRectF::Create(15, 15, 35, 35));
  // Subtracting inner's absolute origin (15, 15) from (20, 30) gives (5, 15).
  EXPECT_EQ(inner->AbsoluteToLocal(TPointF{20, 30}), (TPointF{5, 15}));
}

// Where siblings overlap, the later one is on top: front, added after back, wins at (60, 60). A
// child wins over its parent at (20, 20). (190, 10) is inside the form but over no control, and
// the form itself is not returned.
TEST_F(HeadlessTest, HitTestFindsTheTopmostControlThatTakesTheMouse) {
  auto* back = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 100, 100));
  auto* front = Add<fmx::TControl>(FForm, TRectF::Create(50, 50, 150, 100));
  auto* child = Add<fmx::TControl>(back, TRectF::Create(10, 10, 30, 30));
  EXPECT_EQ(FForm->ObjectAtPoint({60, 60}), front);
  EXPECT_EQ(FForm->ObjectAtPoint({20, 20}), child);
  EXPECT_EQ(FForm->ObjectAtPoint({40, 40}), back);
  EXPECT_EQ(FForm->ObjectAtPoint({190, 10}), nullptr);
  // With its hit test off, front lets the point fall through to back below it.
  front->SetHitTest(false);
  EXPECT_EQ(FForm->ObjectAtPoint({60, 60}), back);
  child->SetVisible(false);
  EXPECT_EQ(FForm->ObjectAtPoint({20, 20}), back);
  back->SetEnabled(false);
  // A disabled back yields null for its whole area rather than falling through to the form.
  EXPECT_EQ(FForm->ObjectAtPoint({20, 20}), nullptr);
}

using ButtonTest = HeadlessTest;

// Pressed is true only while the mouse is held down on the button. With StaysPressed, IsPressed
// toggles on each click. OnClick fires on the up, not the down. The up at (21, 22) is still inside
// 8..88 x 8..40, so it counts as a click.
TEST_F(ButtonTest, AClickInsideTogglesIsPressedAndFiresOnClickOnce) {
  auto* button = Add<fmx::TButton>(FForm, TRectF::Create(8, 8, 88, 40));
  button->SetStaysPressed(true);
  int clicks = 0;
  // The handler captures button and clicks by reference, so it checks the Sender and counts calls.
  button->OnClick = [&](rtl::TObject* Sender) {
    EXPECT_EQ(Sender, button);
    ++clicks;
  };
  FForm->MouseDown(TMouseButton::mbLeft, {}, 20, 20);
  EXPECT_TRUE(button->Pressed());
  EXPECT_EQ(clicks, 0);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 21, 22);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(button->IsPressed());
  EXPECT_FALSE(button->Pressed());
  // The next click releases it.
  FForm->MouseDown(TMouseButton::mbLeft, {}, 30, 30);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 30, 30);
  EXPECT_EQ(clicks, 2);
  EXPECT_FALSE(button->IsPressed());
}

// A click needs both the down and the up inside the button, and the left button. (150, 80) lies
// outside 8..88 x 8..40. None of the four sequences clicks, so IsPressed is not toggled either.
TEST_F(ButtonTest, AClickOutsideDoesNothing) {
  auto* button = Add<fmx::TButton>(FForm, TRectF::Create(8, 8, 88, 40));
  button->SetStaysPressed(true);
  int clicks = 0;
  button->OnClick = [&](rtl::TObject*) { ++clicks; };
  FForm->MouseDown(TMouseButton::mbLeft, {}, 150, 80);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 150, 80);
  // Down inside and up outside, down outside and up inside, another button: no click.
  FForm->MouseDown(TMouseButton::mbLeft, {}, 20, 20);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 150, 80);
  FForm->MouseDown(TMouseButton::mbLeft, {}, 150, 80);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 20, 20);
  // The right button on the control does not click it.
  FForm->MouseDown(TMouseButton::mbRight, {}, 20, 20);
  FForm->MouseUp(TMouseButton::mbRight, {}, 20, 20);
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(button->IsPressed());
  EXPECT_FALSE(button->Pressed());
}

// Without StaysPressed, IsPressed is not left set after a click. Once disabled, the button takes
// no further click, so the count stays at 1.
TEST_F(ButtonTest, WithoutStaysPressedOrEnabledNothingStaysDown) {
  auto* button = Add<fmx::TButton>(FForm, TRectF::Create(8, 8, 88, 40));
  int clicks = 0;
  button->OnClick = [&](rtl::TObject*) { ++clicks; };
  FForm->MouseDown(TMouseButton::mbLeft, {}, 20, 20);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 20, 20);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(button->IsPressed());
  button->SetEnabled(false);
  FForm->MouseDown(TMouseButton::mbLeft, {}, 20, 20);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 20, 20);
  EXPECT_EQ(clicks, 1);
}

// The button frees itself inside its own mouse-up, before its click would be raised. The test
// expects no click and the form's mouse capture cleared.
TEST_F(ButtonTest, AControlFreedByItsMouseUpIsNotClicked) {
  auto* button = Add<fmx::TButton>(FForm, TRectF::Create(8, 8, 88, 40));
  int clicks = 0;
  button->OnClick = [&](rtl::TObject*) { ++clicks; };
  button->OnMouseUp = [&](rtl::TObject*, TMouseButton, fmx::TShiftState, float, float) { rtl::Free(button); };
  FForm->MouseDown(TMouseButton::mbLeft, {}, 20, 20);
  FForm->MouseUp(TMouseButton::mbLeft, {}, 20, 20);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(FForm->Captured(), nullptr);
}

// A form whose description binds the button's click to a published handler.
class TStartForm : public fmx::TForm {
  NV_CLASS(TStartForm, fmx::TForm)
  NV_PUBLISHED_METHODS_DECL(TStartForm)
 public:
  using fmx::TForm::TForm;
  // Set through the published Field entry when the description's object Button1 is read.
  fmx::TButton* Button1 = nullptr;
  int Clicks = 0;
  // Records IsPressed as it is inside the handler. True shows that StaysPressed toggled the button
  // before OnClick ran.
  bool PressedAtClick = false;
  std::string ButtonTextAtCreate;
  // Static, so the count can be read after the form is freed. It counts across every TStartForm
  // destroyed in the process.
  static inline int Destroyed = 0;
  void Button1Click(rtl::TObject*) {
    ++Clicks;
    PressedAtClick = Button1->IsPressed();
  }
  // Shows whether the streamed children existed when OnCreate ran; "(none)" if Button1 was not set
  // yet.
  void FormCreate(rtl::TObject*) { ButtonTextAtCreate = Button1 ? Button1->Text() : "(none)"; }
  void FormDestroy(rtl::TObject*) { ++Destroyed; }
};
// Registers the class under the "ControlsTest" name. The published list below maps the names the
// description uses (OnCreate, OnDestroy, OnClick and object Button1) to these members.
NV_IMPLEMENT_CLASS(TStartForm, "ControlsTest")
NV_PUBLISHED_METHODS(TStartForm) {
  return {Method("Button1Click", &TStartForm::Button1Click), Method("FormCreate", &TStartForm::FormCreate),
          Method("FormDestroy", &TStartForm::FormDestroy), Field("Button1", &TStartForm::Button1)};
}

// Registering the text under the class name lets Create<TStartForm> read it during construction,
// so the fields are set as soon as Create returns. Position 8,8 with size 80 x 32 gives bounds
// 8,8,88,40, and the click at (40, 20) lands inside.
TEST(FormDescriptionTest, AStreamedButtonCallsTheFormsHandler) {
  unsetenv("DISPLAY");
  rtl::RegisterComponentResource("TStartForm", R"(object Form1: TStartForm
  Left = 0
  Top = 0
  Caption = 'Norvale3D - Tethera Demo'
  ClientHeight = 640
  ClientWidth = 1280
  FormFactor.Width = 320
  FormFactor.Height = 480
  FormFactor.Devices = [Desktop]
  DesignerMasterStyle = 0
  OnCreate = FormCreate
  OnDestroy = FormDestroy
  object Button1: TButton
    StaysPressed = True
    Position.X = 8.000000000000000000
    Position.Y = 8.000000000000000000
    Size.Width = 80.000000000000000000
    Size.Height = 32.000000000000000000
    Size.PlatformDefault = False
    TabOrder = 3
    Text = 'START'
    OnClick = Button1Click
  end
end
)");
  auto* form = rtl::Create<TStartForm>(nullptr);
  ASSERT_NE(form->Button1, nullptr);
  EXPECT_EQ(form->Caption(), "Norvale3D - Tethera Demo");
  EXPECT_EQ(form->ClientWidth(), 1280);
  EXPECT_EQ(form->ClientHeight(), 640);
  EXPECT_EQ(form->FormFactor()->Devices, fmx::TDeviceKinds{fmx::TDeviceKind::Desktop});
  EXPECT_EQ(form->Button1->Parent(), form);
  EXPECT_EQ(form->Button1->BoundsRect(), TRectF::Create(8, 8, 88, 40));
  EXPECT_EQ(form->Button1->Text(), "START");
  EXPECT_FALSE(form->Button1->Size()->PlatformDefault());
  form->MouseDown(TMouseButton::mbLeft, {}, 40, 20);
  form->MouseUp(TMouseButton::mbLeft, {}, 40, 20);
  EXPECT_EQ(form->Clicks, 1);
  EXPECT_TRUE(form->PressedAtClick);
  // OnCreate runs once the description is read; OnDestroy when the form goes.
  EXPECT_EQ(form->ButtonTextAtCreate, "START");
  rtl::Free(form);
  // Destroyed is never reset, so this expects this form to be the one TStartForm freed in the
  // process.
  EXPECT_EQ(TStartForm::Destroyed, 1);
  // Removed so that a later TStartForm made in the same process is not built from this text.
  rtl::UnregisterComponentResource("TStartForm");
}

// --- painting -------------------------------------------------------------------------------

std::uint32_t Pixel(const fmx::TBitmap& ABitmap, int AX, int AY) {
  // Pixels are row-major, at index y * width + x, computed in size_t. There is no range check, so
  // callers pass coordinates inside the bitmap.
  return ABitmap.Pixels()[static_cast<size_t>(AY) * static_cast<size_t>(ABitmap.Width()) + static_cast<size_t>(AX)];
}

using PaintTest = HeadlessTest;

// A hidden form is skipped. Show queues the whole 200 x 100 area, and a second ProcessMessages
// paints nothing. The control spans 10.5..20 x 10..20, and the paint area is rounded out to whole
// pixels, giving 10..20. The control-local area 0,0,5,5 offset by (10.5, 10) becomes 10.5..15.5 x
// 10..15, rounded out to 10..16 x 10..15. The second area lies inside it, so one paint covers
// both.
TEST_F(PaintTest, OnlyInvalidatedAreasArePainted) {
  std::vector<TRectF> painted;
  FForm->OnPaint = [&](rtl::TObject*, fmx::TCanvas*, const TRectF& ARect) { painted.push_back(ARect); };
  fmx::Application->ProcessMessages();
  EXPECT_TRUE(painted.empty());  // a hidden form is not painted
  FForm->Show();
  fmx::Application->ProcessMessages();
  ASSERT_EQ(painted.size(), 1u);
  EXPECT_EQ(painted[0], TRectF::Create(0, 0, 200, 100));
  painted.clear();
  fmx::Application->ProcessMessages();
  EXPECT_TRUE(painted.empty());
  auto* c = rtl::Create<fmx::TControl>(FForm);
  c->SetBounds(10.5f, 10, 9.5f, 10);
  c->SetParent(FForm);
  fmx::Application->ProcessMessages();
  ASSERT_EQ(painted.size(), 1u);
  EXPECT_EQ(painted[0], TRectF::Create(10, 10, 20, 20));  // whole pixels
  painted.clear();
  c->InvalidateRect(TRectF::Create(0, 0, 5, 5));
  c->InvalidateRect(TRectF::Create(1, 1, 2, 2));  // inside the first: nothing more
  fmx::Application->ProcessMessages();
  ASSERT_EQ(painted.size(), 1u);
  EXPECT_EQ(painted[0], TRectF::Create(10, 10, 16, 15));
}

// The form's fill is drawn first. Then OnPaint scales the 4 x 4 bitmap onto 0..100, and the
// controls come last. (50, 50) therefore shows the bitmap and (110, 50) the form fill. ink counts
// the pixels in the text's 80 x 100 area that differ from the fill, which shows the text drew
// something without checking the glyph shapes.
TEST_F(PaintTest, FillThenOnPaintThenControlsClippedToTheArea) {
  fmx::TBitmap bitmap(4, 4);
  bitmap.Clear(TAlphaColor(0xFF3366CC));
  FForm->Fill()->SetColor(TAlphaColor(0xFF00FF00));
  FForm->OnPaint = [&](rtl::TObject*, fmx::TCanvas* ACanvas, const TRectF&) {
    ACanvas->DrawBitmap(&bitmap, TRectF::Create(0, 0, 4, 4), TRectF::Create(0, 0, 100, 100), 1, true);
  };
  auto* text = Add<fmx::TText>(FForm, TRectF::Create(120, 0, 200, 100));
  text->SetText("Hinge Joint");
  text->SetColor(TAlphaColor(0xFF000000));
  FForm->Show();
  fmx::Application->ProcessMessages();
  std::unique_ptr<fmx::TBitmap> shot(FForm->MakeScreenshot());
  ASSERT_EQ(shot->Width(), 200);
  EXPECT_EQ(Pixel(*shot, 50, 50), 0xFF3366CCu);
  EXPECT_EQ(Pixel(*shot, 110, 50), 0xFF00FF00u);
  int ink = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 120; x < 200; ++x) ink += Pixel(*shot, x, y) != 0xFF00FF00u;
  EXPECT_GT(ink, 20);
  // Only the invalidated area is painted again.
  FForm->Fill()->SetColor(TAlphaColor(0xFFFF0000));  // invalidates all
  fmx::Application->ProcessMessages();
  bitmap.Clear(TAlphaColor(0xFF000000));
  FForm->InvalidateRect(TRectF::Create(0, 0, 10, 10));
  fmx::Application->ProcessMessages();
  shot.reset(FForm->MakeScreenshot());
  EXPECT_EQ(Pixel(*shot, 5, 5), 0xFF000000u);
  EXPECT_EQ(Pixel(*shot, 50, 50), 0xFF3366CCu);
}

// A screenshot is the window as it shows once painted: the areas waiting for their paint are
// painted first, also on a hidden form, which the application loop never paints. Taken
// within a paint it copies the buffer as it is (no paint inside the paint).
TEST_F(PaintTest, AScreenshotPaintsTheWaitingAreasFirstAlsoOfAHiddenForm) {
  FForm->Fill()->SetColor(TAlphaColor(0xFF00FF00));
  auto* c = Add<fmx::TControl>(FForm, TRectF::Create(10, 10, 20, 20));
  TAlphaColor ink = TAlphaColor(0xFFFF0000);
  c->OnPaint = [&](rtl::TObject* Sender, fmx::TCanvas* ACanvas, const TRectF&) {
    ACanvas->Fill()->SetColor(ink);
    ACanvas->FillRect(static_cast<fmx::TControl*>(Sender)->LocalRect(), 1);
  };
  int paints = 0;
  std::unique_ptr<fmx::TBitmap> inner;
  FForm->OnPaint = [&](rtl::TObject*, fmx::TCanvas*, const TRectF&) {
    // paints counts every call, but only the second paint asks for the repaint and takes the inner
    // screenshot.
    if (++paints != 2) return;
    c->Repaint();
    inner.reset(FForm->MakeScreenshot());
  };
  fmx::Application->ProcessMessages();
  EXPECT_EQ(paints, 0);
  std::unique_ptr<fmx::TBitmap> shot(FForm->MakeScreenshot());
  EXPECT_EQ(paints, 1);
  EXPECT_FALSE(FForm->HasPendingPaint());
  EXPECT_EQ(Pixel(*shot, 50, 50), 0xFF00FF00u);
  EXPECT_EQ(Pixel(*shot, 15, 15), 0xFFFF0000u);

  ink = TAlphaColor(0xFF0000FF);
  FForm->InvalidateRect(TRectF::Create(0, 0, 200, 100));
  shot.reset(FForm->MakeScreenshot());
  EXPECT_EQ(paints, 2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Pixel(*inner, 15, 15), 0xFF00FF00u) << "the paint in progress had not reached the control yet";
  EXPECT_EQ(Pixel(*shot, 15, 15), 0xFF0000FFu);
  EXPECT_TRUE(FForm->HasPendingPaint()) << "the control's repaint asked for within the paint waits";
}

// The bevel is checked at one pixel on each side edge, and the face colour at (15, 15). ink counts
// pixels in the inner 12..88 x 12..40 whose low byte is below 0x80. The face (E1) and both edge
// colours (FF, 80) fail that test, so only text pixels count. Pressing the button swaps the edges
// and changes the face.
TEST_F(PaintTest, ButtonsDrawTheirBevelAndText) {
  auto* button = Add<fmx::TButton>(FForm, TRectF::Create(10, 10, 90, 42));
  button->SetText("START");
  FForm->Show();
  fmx::Application->ProcessMessages();
  std::unique_ptr<fmx::TBitmap> shot(FForm->MakeScreenshot());
  EXPECT_EQ(Pixel(*shot, 10, 20), 0xFFFFFFFFu);  // light left edge
  EXPECT_EQ(Pixel(*shot, 89, 20), 0xFF808080u);  // dark right edge
  EXPECT_EQ(Pixel(*shot, 15, 15), 0xFFE1E1E1u);  // face
  int ink = 0;
  for (int y = 12; y < 40; ++y)
    for (int x = 12; x < 88; ++x) ink += (Pixel(*shot, x, y) & 0xFF) < 0x80;
  EXPECT_GT(ink, 20);
  button->SetStaysPressed(true);
  button->SetIsPressed(true);
  fmx::Application->ProcessMessages();
  shot.reset(FForm->MakeScreenshot());
  EXPECT_EQ(Pixel(*shot, 10, 20), 0xFF808080u);  // the bevel turns round
  EXPECT_EQ(Pixel(*shot, 15, 15), 0xFFC8C8C8u);
}

// The 10 x 10 control is mapped onto 20..40, a 2x scale. (19, 19) lies outside the target
// rectangle and stays 0, while both corners inside are filled. Painting happens between
// BeginScene, which must succeed, and EndScene.
TEST_F(PaintTest, PaintToMapsTheControlOntoARectangle) {
  auto* c = Add<fmx::TControl>(FForm, TRectF::Create(0, 0, 10, 10));
  c->OnPaint = [](rtl::TObject* Sender, fmx::TCanvas* ACanvas, const TRectF&) {
    ACanvas->Fill()->SetColor(TAlphaColor(0xFFFF0000));
    ACanvas->FillRect(static_cast<fmx::TControl*>(Sender)->LocalRect(), 1);
  };
  fmx::TBitmap target(40, 40);
  ASSERT_TRUE(target.Canvas()->BeginScene());
  c->PaintTo(target.Canvas(), TRectF::Create(20, 20, 40, 40));
  target.Canvas()->EndScene();
  EXPECT_EQ(Pixel(target, 19, 19), 0u);
  EXPECT_EQ(Pixel(target, 20, 20), 0xFFFF0000u);
  EXPECT_EQ(Pixel(target, 39, 39), 0xFFFF0000u);
}

}  // namespace
