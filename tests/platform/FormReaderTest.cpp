// Form descriptions: the text reader builds the component tree, binds events and fields,
// resolves references late and calls Loaded in creation order; the writer gives back text
// that reads into the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Format.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"
#include "rtl/Strings.h"

namespace formtest {

using rtl::Integer;
using rtl::Single;

// The enum and set info register the value names, so a description can write shBlue or [shRed,
// shBlue]. A name not in the list raises, as the error cases below show.
enum class TShade : std::uint8_t { shRed, shGreen, shBlue };
NV_ENUM_INFO(TShade, "TShade", "shRed", "shGreen", "shBlue")
using TShades = rtl::TSet<TShade>;
NV_SET_INFO(TShades, "TShades", TShade)

// The order in which Loaded ran, by component name.
std::vector<std::string>& LoadedLog() {
  // A function-local static shared by every test. The fixture's SetUp clears it.
  static std::vector<std::string> log;
  return log;
}

// A collection item with a text, a number whose default is 0, and a component link resolved by
// name, like Link = Widget2.
class TPart : public rtl::TCollectionItem {
  NV_CLASS(TPart, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TPart)
 public:
  explicit TPart(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {}
  std::string Title;
  Integer Weight = 0;
  rtl::TComponent* Link = nullptr;
};

// A nested persistent, streamed as dotted lines such as Options.Depth.
class TOptions : public rtl::TPersistent {
  NV_CLASS(TOptions, rtl::TPersistent)
  NV_PUBLISHED_DECL(TOptions)
 public:
  Integer Depth = 0;
  bool Deep = false;
};

// A component with a value of each kind a description stores, children by parent, and
// two defined properties: "Pair" as "(a,b)" text and "Blob" as binary data.
class TWidget : public rtl::TComponent {
  NV_CLASS(TWidget, rtl::TComponent)
  NV_PUBLISHED_DECL(TWidget)
 public:
  // Parts, Lines and Options are created with the widget and owned by it, so the reader can fill
  // them in place.
  explicit TWidget(rtl::TComponent* AOwner)
      : rtl::TComponent(AOwner),
        FParts(rtl::CreateOwned<rtl::TOwnedCollection>(this, TPart::StaticClass())),
        FLines(rtl::CreateOwned<rtl::TStringList>()),
        FOptions(rtl::CreateOwned<TOptions>()) {}
  // Detaches from its own parent first, then clears each child's FParent. Otherwise a child freed
  // later would call SetParentComponent and reach into this widget's freed FChildren.
  ~TWidget() override {
    SetParentComponent(nullptr);
    for (TWidget* child : std::vector<TWidget*>(FChildren)) child->FParent = nullptr;
  }

  std::string Caption;
  Integer Count = 0;
  Single Ratio = 0;
  double Precise = 0;
  bool Flag = false;
  TShade Shade = TShade::shRed;
  TShades Shades;
  std::uint32_t Color = 0;
  rtl::TComponent* Target = nullptr;
  rtl::TNotifyEvent OnPing;
  // Defined properties and what the published ones held when they were read.
  Single PairA = 0, PairB = 0;
  // -1 means Pair was never read.
  Integer CountWhenPairRead = -1;
  std::string Blob;

  rtl::TOwnedCollection* Parts() const { return FParts.get(); }
  rtl::TStrings* Lines() const { return FLines.get(); }
  TOptions* Options() const { return FOptions.get(); }
  TWidget* ParentWidget() const { return FParent; }
  const std::vector<TWidget*>& Children() const { return FChildren; }

  // The parent tree is kept apart from ownership: the root owns every widget, while FParent
  // decides where a nested object block sits.
  bool HasParent() const override { return FParent != nullptr; }
  rtl::TComponent* GetParentComponent() const override { return FParent; }
  // erase expects this widget in the old parent's list, which holds because only this method adds
  // to it. A parent that is not a TWidget casts to null and leaves the widget detached.
  void SetParentComponent(rtl::TComponent* AParent) override {
    if (FParent) FParent->FChildren.erase(std::find(FParent->FChildren.begin(), FParent->FChildren.end(), this));
    FParent = dynamic_cast<TWidget*>(AParent);
    if (FParent) FParent->FChildren.push_back(this);
  }
  // Lists this widget's own children before those of the inherited call, which decides the order
  // in which nested blocks are written.
  void GetChildren(const TGetChildProc& AProc, rtl::TComponent* ARoot) override {
    for (TWidget* child : FChildren) AProc(child);
    inherited::GetChildren(AProc, ARoot);
  }
  // Logs after the inherited Loaded, so the log order is the order in which the reader called it.
  void Loaded() override {
    inherited::Loaded();
    LoadedLog().push_back(Name());
  }
  // Pair is written only when either number is non-zero, and Blob only when it is non-empty; the
  // last argument says whether there is data. Splitting '(1.5,-2)' on ",()" gives "", "1.5", "-2"
  // and "". Empty pieces are dropped, leaving two numbers. Any other count leaves PairA and PairB
  // as they were.
  void DefineProperties(rtl::TFiler* AFiler) override {
    inherited::DefineProperties(AFiler);
    AFiler->DefineProperty(
        "Pair",
        [this](rtl::TReader& AReader) {
          CountWhenPairRead = Count;
          const std::string text = AReader.ReadString();
          const auto parts = rtl::SplitString(text, ",()");
          std::vector<Single> numbers;
          for (const auto& p : parts)
            if (!p.empty()) numbers.push_back(static_cast<Single>(rtl::StrToFloat(p)));
          if (numbers.size() == 2) {
            PairA = numbers[0];
            PairB = numbers[1];
          }
        },
        [this](rtl::TWriter& AWriter) {
          AWriter.WriteString("(" + rtl::FloatToStr(PairA) + "," + rtl::FloatToStr(PairB) + ")");
        },
        PairA != 0 || PairB != 0);
    AFiler->DefineBinaryProperty(
        "Blob",
        [this](rtl::TStream& AStream) {
          // Sizes the string to the whole binary block, then skips the read for an empty one.
          Blob.resize(static_cast<size_t>(AStream.Size()));
          if (!Blob.empty()) AStream.ReadBuffer(Blob.data(), AStream.Size());
        },
        [this](rtl::TStream& AStream) { AStream.WriteBuffer(Blob.data(), static_cast<rtl::Int64>(Blob.size())); },
        !Blob.empty());
  }

 private:
  rtl::TOwned<rtl::TOwnedCollection> FParts;
  rtl::TOwned<rtl::TStringList> FLines;
  rtl::TOwned<TOptions> FOptions;
  // Neither owns: freeing is done by the owner, and this tree only records nesting.
  TWidget* FParent = nullptr;
  std::vector<TWidget*> FChildren;
};

// The root: published fields for its components and a published handler.
class TPanel : public TWidget {
  NV_CLASS(TPanel, TWidget)
  NV_PUBLISHED_METHODS_DECL(TPanel)
 public:
  using TWidget::TWidget;
  // Set by name through the Field entries when the components of those names are read, and cleared
  // when one is freed.
  TWidget* Widget1 = nullptr;
  TWidget* Widget2 = nullptr;
  TWidget* Widget3 = nullptr;
  int Pings = 0;
  rtl::TObject* LastSender = nullptr;
  // Counts the calls and keeps the last Sender, so tests can tell which instance a streamed event
  // reached.
  void WidgetPing(rtl::TObject* Sender) {
    ++Pings;
    LastSender = Sender;
  }
  void OtherPing(rtl::TObject*) {}
};

NV_IMPLEMENT_CLASS(TPart, "FormTest")
NV_PUBLISHED(TPart) {
  return {
      Prop("Title", &TPart::Title),
      Prop("Weight", &TPart::Weight).Default(0),
      Prop("Link", &TPart::Link),
  };
}
NV_IMPLEMENT_CLASS(TOptions, "FormTest")
NV_PUBLISHED(TOptions) {
  return {
      Prop("Depth", &TOptions::Depth).Default(0),
      Prop("Deep", &TOptions::Deep).Default(false),
  };
}
NV_IMPLEMENT_CLASS(TWidget, "FormTest")
NV_PUBLISHED(TWidget) {
  return {
      Prop("Caption", &TWidget::Caption),
      Prop("Count", &TWidget::Count).Default(0),
      Prop("Ratio", &TWidget::Ratio),
      Prop("Precise", &TWidget::Precise),
      Prop("Flag", &TWidget::Flag).Default(false),
      Prop("Shade", &TWidget::Shade).Default(TShade::shRed),
      Prop("Shades", &TWidget::Shades),
      Prop("Color", &TWidget::Color).Default(0),
      Prop("Target", &TWidget::Target),
      Prop("Parts", &TWidget::Parts),
      Prop("Lines", &TWidget::Lines),
      Prop("Options", &TWidget::Options),
      Prop("OnPing", &TWidget::OnPing),
  };
}
NV_IMPLEMENT_CLASS(TPanel, "FormTest")
NV_PUBLISHED_METHODS(TPanel) {
  return {
      Method("WidgetPing", &TPanel::WidgetPing),
      Method("OtherPing", &TPanel::OtherPing),
      Field("Widget1", &TPanel::Widget1),
      Field("Widget2", &TPanel::Widget2),
      Field("Widget3", &TPanel::Widget3),
  };
}

// A global object, so TWidget and TPanel are registered before any test runs and object lines can
// find their classes by name.
struct TRegistration {
  TRegistration() { rtl::RegisterClasses({TWidget::StaticClass(), TPanel::StaticClass()}); }
} GRegistration;

// The text covers a doubled quote, #13#10 joined to strings, + continuation, a $ hex number, a
// set, a collection in <item ... end>, a string list in parentheses, and hex bytes in braces. The
// 0A0B0C and FF lines give 4 bytes. Widget2 nests under Widget1, and Target = Widget3 refers
// forward.
const char* const KPanelText = R"(object Panel1: TPanel
  Caption = 'It''s a panel'#13#10'second line'
  Count = 3
  Options.Depth = 7
  Options.Deep = True
  object Widget1: TWidget
    Caption = 'one' +
      ' and ' + 'more'
    Count = 42
    Ratio = 0.5
    Precise = -4.5E-7
    Flag = True
    Shade = shBlue
    Shades = [shRed, shBlue]
    Color = $FF00FF00
    Target = Widget3
    OnPing = WidgetPing
    Pair = '(1.5,-2)'
    Parts = <
      item
        Title = 'first'
        Weight = 10
      end
      item
        Title = 'second'
        Link = Widget2
      end>
    Lines.Strings = (
      'alpha'
      ''
      'gamma')
    Blob = {
      0A0B0C
      FF}
    object Widget2: TWidget
      Count = -1
    end
  end
  object Widget3: TWidget
    Caption = #$20AC' '#55357#56832
  end
end
)";

class FormReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadedLog().clear(); }
  void TearDown() override { rtl::Free(FPanel); }
  // Creates the panel with no owner and reads the description into that existing instance, which
  // is freed in TearDown.
  TPanel* Read(const std::string& AText) {
    FPanel = rtl::Create<TPanel>(nullptr);
    rtl::ReadComponentText(AText, FPanel);
    return FPanel;
  }
  TPanel* FPanel = nullptr;
};

// The root owns all three widgets in stream order. Widget2, nested in Widget1, still comes before
// Widget3, while ParentWidget records the nesting. 'It''s' reads as It's, and #13#10 as a line
// break.
TEST_F(FormReaderTest, NestedObjectsBecomeTheExpectedTree) {
  TPanel* panel = Read(KPanelText);
  EXPECT_EQ(panel->Name(), "Panel1");
  EXPECT_EQ(panel->Caption, "It's a panel\r\nsecond line");
  EXPECT_EQ(panel->Count, 3);
  EXPECT_EQ(panel->Options()->Depth, 7);
  EXPECT_TRUE(panel->Options()->Deep);

  // Owned by the root in stream order, nested by parent, published fields set.
  ASSERT_EQ(panel->ComponentCount(), 3);
  ASSERT_NE(panel->Widget1, nullptr);
  ASSERT_NE(panel->Widget2, nullptr);
  ASSERT_NE(panel->Widget3, nullptr);
  EXPECT_EQ(panel->Components(0), panel->Widget1);
  EXPECT_EQ(panel->Components(1), panel->Widget2);
  EXPECT_EQ(panel->Components(2), panel->Widget3);
  EXPECT_EQ(panel->Widget1->ParentWidget(), panel);
  EXPECT_EQ(panel->Widget2->ParentWidget(), panel->Widget1);
  EXPECT_EQ(panel->Widget3->ParentWidget(), panel);

  TWidget* w = panel->Widget1;
  EXPECT_EQ(w->Caption, "one and more");
  EXPECT_EQ(w->Count, 42);
  EXPECT_FLOAT_EQ(w->Ratio, 0.5f);
  EXPECT_DOUBLE_EQ(w->Precise, -4.5E-7);
  EXPECT_TRUE(w->Flag);
  EXPECT_EQ(w->Shade, TShade::shBlue);
  EXPECT_EQ(w->Shades, (TShades{TShade::shRed, TShade::shBlue}));
  EXPECT_EQ(w->Color, 0xFF00FF00u);
  EXPECT_EQ(panel->Widget2->Count, -1);
  EXPECT_EQ(panel->Widget3->Caption, "\xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST_F(FormReaderTest, CollectionsStringListsAndBinaryData) {
  TPanel* panel = Read(KPanelText);
  TWidget* w = panel->Widget1;
  ASSERT_EQ(w->Parts()->Count(), 2);
  auto* first = w->Parts()->ItemAs<TPart>(0);
  auto* second = w->Parts()->ItemAs<TPart>(1);
  EXPECT_EQ(first->Title, "first");
  EXPECT_EQ(first->Weight, 10);
  EXPECT_EQ(second->Title, "second");
  EXPECT_EQ(second->Link, panel->Widget2);
  ASSERT_EQ(w->Lines()->Count(), 3);
  EXPECT_EQ(w->Lines()->Strings(0), "alpha");
  EXPECT_EQ(w->Lines()->Strings(1), "");
  EXPECT_EQ(w->Lines()->Strings(2), "gamma");
  EXPECT_EQ(w->Blob, std::string("\x0A\x0B\x0C\xFF", 4));
}

// Widget3 appears after Widget1 in the text, so Target can only be set once the whole description
// has been read.
TEST_F(FormReaderTest, ReferencesToLaterObjectsResolveAfterLoading) {
  TPanel* panel = Read(KPanelText);
  EXPECT_EQ(panel->Widget1->Target, panel->Widget3);
}

// The handler is bound to the root's published method. MethodName and MethodData give back the
// name and the instance, which the writer needs to restore it.
TEST_F(FormReaderTest, EventsBindToTheRootsPublishedMethods) {
  TPanel* panel = Read(KPanelText);
  ASSERT_TRUE(static_cast<bool>(panel->Widget1->OnPing));
  panel->Widget1->OnPing(panel->Widget1);
  EXPECT_EQ(panel->Pings, 1);
  EXPECT_EQ(panel->LastSender, panel->Widget1);
  const rtl::TValue event = rtl::GetPropValue(panel->Widget1, "OnPing");
  EXPECT_EQ(rtl::MethodName(event), "WidgetPing");
  EXPECT_EQ(rtl::MethodData(event), panel);
}

// Loaded runs in text order, root first, after every reference is resolved.
TEST_F(FormReaderTest, LoadedRunsInCreationOrderAfterTheReferences) {
  Read(KPanelText);
  EXPECT_EQ(LoadedLog(), (std::vector<std::string>{"Panel1", "Widget1", "Widget2", "Widget3"}));
}

// Pair comes after Count = 42 in Widget1's block. CountWhenPairRead equals 42, which shows the
// published value was set before the defined property was read.
TEST_F(FormReaderTest, DefinedPropertiesFollowThePublishedOnesInStreamOrder) {
  TPanel* panel = Read(KPanelText);
  EXPECT_FLOAT_EQ(panel->Widget1->PairA, 1.5f);
  EXPECT_FLOAT_EQ(panel->Widget1->PairB, -2.0f);
  EXPECT_EQ(panel->Widget1->CountWhenPairRead, 42);
}

// Freeing Widget3 clears the root's field, and the other fields stay.
TEST_F(FormReaderTest, AFreedComponentLeavesItsField) {
  TPanel* panel = Read(KPanelText);
  rtl::Free(panel->Widget3);
  EXPECT_EQ(panel->Widget3, nullptr);
  EXPECT_NE(panel->Widget1, nullptr);
}

struct TErrorCase {
  const char* Text;
  const char* Message;
};

class FormReaderErrorTest : public ::testing::TestWithParam<TErrorCase> {};

TEST(FormReaderDepthTest, DeepNestingRaisesInsteadOfExhaustingTheStack) {
  TPanel* panel = rtl::Create<TPanel>(nullptr);
  const std::string text = "object Panel1: TPanel\n  Pair = " + std::string(100000, '(') + "\nend\n";
  try {
    rtl::ReadComponentText(text, panel);
    ADD_FAILURE() << "no error";
  } catch (const rtl::EReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Line 2: Nesting too deep");
  }
  rtl::Free(panel);
}

TEST_P(FormReaderErrorTest, RaisesNamingTheLine) {
  TPanel* panel = rtl::Create<TPanel>(nullptr);
  try {
    rtl::ReadComponentText(GetParam().Text, panel);
    ADD_FAILURE() << "no error for: " << GetParam().Text;
  } catch (const rtl::EReadError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().Message);
  }
  rtl::Free(panel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormReaderErrorTest,
    ::testing::Values(
        TErrorCase{"object Panel1: TPanel\n  Count = 1\n  Foo = 2\nend\n",
                   "Line 3: Error reading Panel1.Foo: Property Foo does not exist"},
        TErrorCase{"object Panel1: TPanel\n  object W: TWidget\n    Options.Nope = 1\n  end\nend\n",
                   "Line 3: Error reading W.Options.Nope: Property Nope does not exist"},
        TErrorCase{"object Panel1: TPanel\n\n  object X: TNoSuchClass\n  end\nend\n",
                   "Line 3: Class TNoSuchClass not found"},
        TErrorCase{"object Panel1: TPanel\n  Count = 'three'\nend\n",
                   "Line 2: Error reading Panel1.Count: Invalid property value"},
        TErrorCase{"object Panel1: TPanel\n  Shade = shPurple\nend\n",
                   "Line 2: Error reading Panel1.Shade: Invalid property value"},
        TErrorCase{"object Panel1: TPanel\n  Shades = [shRed, shPink]\nend\n",
                   "Line 2: Error reading Panel1.Shades: Invalid property value"},
        TErrorCase{"object Panel1: TPanel\n  OnPing = NoSuchHandler\nend\n",
                   "Line 2: Error reading Panel1.OnPing: Method NoSuchHandler of TPanel not found"},
        TErrorCase{"object Panel1: TPanel\n  Target = Nobody\nend\n",
                   "Line 2: Error reading Panel1.Target: Unresolved reference to 'Nobody'"},
        TErrorCase{"object Panel1: TPanel\n  Caption = 'open\nend\n", "Line 2: Unterminated string"},
        TErrorCase{"object Panel1: TPanel\n  Count 3\nend\n", "Line 2: '=' expected but number found"},
        TErrorCase{"object Panel1: TPanel\n  Pair = 12\nend\n",
                   "Line 2: Error reading Panel1.Pair: Invalid property value"},
        TErrorCase{"object Panel1: TPanel\n  Blob = {ABC}\nend\n", "Line 2: Invalid binary data"},
        TErrorCase{"object Panel1: TPanel\n  inherited Ghost: TWidget\n  end\nend\n",
                   "Line 2: Ancestor for 'Ghost' not found"},
        TErrorCase{"object Panel1: TPanel\n  Count = 1\n", "Line 3: 'end' expected but end of file found"}));

// A description of a derived class builds on its ancestor's: "inherited" finds what the
// ancestor made.
class TBasePanel : public TPanel {
  NV_CLASS(TBasePanel, TPanel)
 public:
  using TPanel::TPanel;
};
class TDerivedPanel : public TBasePanel {
  NV_CLASS(TDerivedPanel, TBasePanel)
 public:
  using TBasePanel::TBasePanel;
};
NV_IMPLEMENT_CLASS(TBasePanel, "FormTest")
NV_IMPLEMENT_CLASS(TDerivedPanel, "FormTest")

TEST(FormResourceTest, InheritedDescriptionsReadAncestorsFirst) {
  // The derived text starts with inherited. The base is read first (Count 1, Widget1 'base'), then
  // the derived one on top: Count becomes 2, the existing Widget1 gets Count 5, and Widget2 is
  // added, giving 2 components.
  rtl::RegisterComponentResource("TBasePanel",
                                 "object BasePanel: TBasePanel\n  Count = 1\n  object Widget1: TWidget\n"
                                 "    Caption = 'base'\n  end\nend\n");
  rtl::RegisterComponentResource("TDerivedPanel",
                                 "inherited DerivedPanel: TDerivedPanel\n  Count = 2\n"
                                 "  inherited Widget1: TWidget\n    Count = 5\n  end\n"
                                 "  object Widget2: TWidget\n  end\nend\n");
  TDerivedPanel* panel = rtl::Create<TDerivedPanel>(nullptr);
  EXPECT_TRUE(rtl::InitInheritedComponent(panel, TPanel::StaticClass()));
  EXPECT_EQ(panel->Name(), "DerivedPanel");
  EXPECT_EQ(panel->Count, 2);
  ASSERT_EQ(panel->ComponentCount(), 2);
  ASSERT_NE(panel->Widget1, nullptr);
  EXPECT_EQ(panel->Widget1->Caption, "base");
  EXPECT_EQ(panel->Widget1->Count, 5);
  EXPECT_NE(panel->Widget2, nullptr);
  rtl::Free(panel);
  // Removed so later tests do not read these texts.
  rtl::UnregisterComponentResource("TBasePanel");
  rtl::UnregisterComponentResource("TDerivedPanel");

  TPanel* plain = rtl::Create<TPanel>(nullptr);
  // With no text registered for TPanel, nothing is read and the call returns false.
  EXPECT_FALSE(rtl::InitInheritedComponent(plain, TPanel::StaticClass()));
  rtl::Free(plain);
}

// Writing the copy gives the same text back, so reading then writing is stable. References and the
// event resolve by name to the copy's own components; Pings on the copy, not the panel, shows the
// handler was bound to the copy.
TEST_F(FormReaderTest, WrittenTextReadsBackIntoTheSameTree) {
  TPanel* panel = Read(KPanelText);
  const std::string text = rtl::WriteComponentText(panel);
  TPanel* copy = rtl::Create<TPanel>(nullptr);
  rtl::ReadComponentText(text, copy);
  EXPECT_EQ(rtl::WriteComponentText(copy), text);
  ASSERT_NE(copy->Widget1, nullptr);
  EXPECT_EQ(copy->Caption, panel->Caption);
  EXPECT_EQ(copy->Widget1->Caption, "one and more");
  EXPECT_EQ(copy->Widget1->Shades, panel->Widget1->Shades);
  EXPECT_DOUBLE_EQ(copy->Widget1->Precise, -4.5E-7);
  EXPECT_EQ(copy->Widget1->Target, copy->Widget3);
  EXPECT_EQ(copy->Widget2->ParentWidget(), copy->Widget1);
  EXPECT_EQ(copy->Widget1->Parts()->ItemAs<TPart>(1)->Link, copy->Widget2);
  EXPECT_EQ(copy->Widget1->Lines()->Text(), panel->Widget1->Lines()->Text());
  EXPECT_EQ(copy->Widget1->Blob, panel->Widget1->Blob);
  EXPECT_FLOAT_EQ(copy->Widget1->PairB, -2.0f);
  EXPECT_EQ(copy->Widget3->Caption, panel->Widget3->Caption);
  ASSERT_TRUE(static_cast<bool>(copy->Widget1->OnPing));
  copy->Widget1->OnPing(nullptr);
  EXPECT_EQ(copy->Pings, 1);
  rtl::Free(copy);
}

}  // namespace formtest
