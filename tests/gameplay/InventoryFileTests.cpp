// The inventory's XML file: the exact text, defaults, references resolved late, the older
// "result" form, damaged files, and an independent reader's view of what is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Norvale.Utils.Inventory.h"
#include "common/TestSupport.h"
#include "fmx/Types3D.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"

using namespace Norvale;

namespace {

// The exact text the saver is expected to produce for an inventory holding one group: CRLF line
// endings, tab indents, empty sections as self-closing tags in the order visual_items, groups,
// templates, manufacturers, items, booleans as "True", max-weight with two decimals, and each name
// inside CDATA. Its sixteen pieces each end in CRLF, which the first test counts.
const char* const kTools =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<inventory path=\"C:\\data\\\">\r\n"
    "\t<visual_items />\r\n"
    "\t<groups>\r\n"
    "\t\t<group id=\"tools\" enabled=\"True\" max-quantity=\"0\" max-weight=\"0.00\">\r\n"
    "\t\t\t<name>\r\n"
    "\t\t\t\t<lang id=\"en-us\">\r\n"
    "\t\t\t\t\t<![CDATA[Tools]]>\r\n"
    "\t\t\t\t</lang>\r\n"
    "\t\t\t</name>\r\n"
    "\t\t</group>\r\n"
    "\t</groups>\r\n"
    "\t<templates />\r\n"
    "\t<manufacturers />\r\n"
    "\t<items />\r\n"
    "</inventory>\r\n";

// Saves into an in-memory string stream and returns the text, so tests can compare whole documents
// byte for byte without touching the disk.
std::string Saved(TNorvaleInventory& AInventory) {
  rtl::TStringStream stream;
  AInventory.SaveToStream(&stream);
  return stream.DataString();
}

// Feeds the text to LoadFromStream; any exception a bad document raises reaches the caller, which
// the failure tests rely on.
void LoadText(TNorvaleInventory& AInventory, const std::string& AText) {
  rtl::TStringStream stream(AText);
  AInventory.LoadFromStream(&stream);
}

// Wraps a body in a minimal document with an empty path, no indentation and no line breaks inside,
// so the loader is also exercised on text laid out unlike its own output.
std::string Doc(const std::string& ABody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<inventory path=\"\">" + ABody + "</inventory>";
}

// Each test gets a fresh inventory with no owner; TOwned releases it when the test ends.
class InventoryFileTest : public ::testing::Test {
 protected:
  rtl::TOwned<TNorvaleInventory> FInventory{rtl::Create<TNorvaleInventory>(nullptr)};
};

}  // namespace

// The path attribute becomes FileName on a stream load, and saving writes it back, so the reloaded
// text must equal kTools exactly.
TEST_F(InventoryFileTest, ToolsDocumentLoadsAndSavesByteExact) {
  LoadText(*FInventory, kTools);
  EXPECT_EQ(FInventory->FileName(), "C:\\data\\");
  ASSERT_EQ(FInventory->Groups()->Count(), 1);
  TNorvaleInventoryGroup* tools = FInventory->Groups()->Items(0);
  EXPECT_EQ(tools->Id(), "tools");
  EXPECT_TRUE(tools->Enabled());
  EXPECT_EQ(tools->GetCurrentName(), "Tools");
  const std::string saved = Saved(*FInventory);
  EXPECT_EQ(saved, kTools);
  // Sixteen line feeds, one per piece of kTools, confirm that no blank or merged lines were
  // written.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 16);
}

// An inventory built in code has an empty file name, so its output must differ from kTools only in
// the path attribute, which is swapped for path="" here.
TEST_F(InventoryFileTest, BuiltInventoryWritesTheSameLines) {
  TNorvaleInventoryGroup* tools = FInventory->AddGroup("tools");
  tools->Name()->AddOrSetValue("en-us", "Tools");
  std::string expected = kTools;
  const std::string path = "path=\"C:\\data\\\"";
  expected.replace(expected.find(path), path.size(), "path=\"\"");
  EXPECT_EQ(Saved(*FInventory), expected);
}

// Every element is written without attributes, so each value checked below is the loader's
// default: disabled, zero limits, pooled, image index -1, time-needed 3000, quantity 1, no
// resolved template or group, and an empty image path.
TEST_F(InventoryFileTest, MissingAttributesTakeTheFileDefaults) {
  LoadText(*FInventory, Doc("<groups><group/></groups><templates><template/></templates>"
                            "<manufacturers><manufacturer><ingredients><in/></ingredients></manufacturer>"
                            "</manufacturers><items><collectable/></items>"
                            "<visual_items><view/></visual_items>"));
  TNorvaleInventoryGroup* group = FInventory->Groups()->Items(0);
  EXPECT_FALSE(group->Enabled());
  EXPECT_EQ(group->MaxQuantity(), 0);
  TNorvaleInventoryItemTemplate* t = FInventory->ItemTemplates()->Items(0);
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->MaxQuantity(), 0);
  EXPECT_EQ(t->Weight(), 0);
  EXPECT_EQ(t->MaxWeight(), 0);
  EXPECT_TRUE(t->IsPooled());
  EXPECT_EQ(t->ImageIndex(), -1);
  EXPECT_EQ(t->Group(), nullptr);
  TNorvaleInventoryManufacturer* m = FInventory->Manufacturers()->Items(0);
  EXPECT_EQ(m->TimeNeeded(), 3000);
  ASSERT_EQ(m->Ingredients()->Count(), 1);
  EXPECT_EQ((*m->Ingredients())[0]->Quantity(), 1);
  EXPECT_EQ((*m->Ingredients())[0]->Template(), nullptr);
  TNorvaleInventoryCollectable* item = FInventory->CollectedItems()->Items(0);
  EXPECT_EQ(item->Quantity(), 1);
  EXPECT_EQ(item->Weight(), 0);
  EXPECT_EQ(item->Template(), nullptr);
  EXPECT_EQ(FInventory->VisualItems()->Items(0)->ImageLOD0(), "");
}

TEST_F(InventoryFileTest, RichInventoryRoundTrips) {
  // Collected items before the templates, a forward upgrade reference, the older "result"
  // form beside "results", ids that look like numbers.
  const std::string text = Doc(
      "<items><collectable id=\"007\" enabled=\"True\" template=\"2\" quantity=\"4\" weight=\"1.5\">"
      "<name><lang id=\"de-de\"><![CDATA[Mein Brot]]></lang></name>"
      "<params><param id=\"fresh\">True</param><param id=\"code\">007</param><param>skipped</param></params>"
      "</collectable></items>"
      "<visual_items><view id=\"bread\"><image_lod_0> a.png </image_lod_0><model_file>b.nv3</model_file></view>"
      "</visual_items>"
      "<groups><group id=\"2\" enabled=\"True\" max-quantity=\"3\" max-weight=\"5.00\"/></groups>"
      "<templates>"
      "<template id=\"2\" enabled=\"True\" group=\"2\" max-quantity=\"9\" weight=\"0.100000001490116\" "
      "max-weight=\"4\" is-pooled=\"False\" upgrade-item=\"cake\" image-index=\"3\">"
      "<params><param id=\"ratio\">1.5</param></params>"
      "<dependencies><in template=\"cake\" quantity=\"2\"/></dependencies></template>"
      "<template id=\"cake\" enabled=\"False\" downgrade-item=\"2\"/>"
      "</templates>"
      "<manufacturers><manufacturer id=\"oven\" enabled=\"True\" time-needed=\"0\">"
      "<result><in template=\"cake\" quantity=\"1\"/></result>"
      "<results><in template=\"2\" quantity=\"2\"/><in template=\"ghost\"/></results>"
      "<ingredients><in template=\"2\" quantity=\"5\"/></ingredients></manufacturer></manufacturers>");
  // The collectable refers to template "2" before the templates are read, and template "2" names
  // "cake" as its upgrade before "cake" exists, so these pointers only match if references are
  // resolved after the whole document has been read.
  LoadText(*FInventory, text);
  TNorvaleInventoryItemTemplate* bread = FInventory->FindItemTemplate("2");
  TNorvaleInventoryItemTemplate* cake = FInventory->FindItemTemplate("cake");
  ASSERT_NE(bread, nullptr);
  ASSERT_NE(cake, nullptr);
  EXPECT_EQ(bread->Group(), FInventory->FindGroup("2"));
  EXPECT_EQ(bread->UpgradeItem(), cake);
  EXPECT_EQ(cake->DowngradeItem(), bread);
  EXPECT_EQ((*bread->Dependency())[0]->Template(), cake);
  // The long decimal is the single-precision 0.1 printed at double precision, so it parses back to
  // exactly 0.1f.
  EXPECT_EQ(bread->Weight(), 0.1f);
  EXPECT_EQ(bread->Parameters()->Items("ratio").AsType<double>(), 1.5);
  TNorvaleInventoryCollectable* item = FInventory->CollectedItems()->Items(0);
  EXPECT_EQ(item->Id(), "007");
  EXPECT_EQ(item->Template(), bread);
  EXPECT_EQ(item->Weight(), 1.5f);
  // Parameter texts take a kind from their content: "True" becomes a boolean and "007" the integer
  // 7, while the collectable's id "007" stays text; the param with no id is skipped, leaving two.
  EXPECT_TRUE(item->Parameters()->Items("fresh").AsBoolean());
  EXPECT_EQ(item->Parameters()->Items("code").AsInteger(), 7);
  EXPECT_EQ(item->Parameters()->Count(), 2);
  // The collectable only has a de-de name, and the default language finds nothing in it.
  EXPECT_EQ(item->GetCurrentName(), "");
  TNorvaleInventoryManufacturer* oven = FInventory->FindManufacturer("oven");
  // Results from the older "result" element and from "results" are merged in document order:
  // cake(1), then 2(2), then the "ghost" entry, whose template does not exist and whose missing
  // quantity defaults to 1, so it prints as "(1)".
  EXPECT_EQ(oven->GetDescriptionString(), "oven: 2(5) => (cake(1) + 2(2) + (1))");
  // The surrounding spaces in the image path are trimmed on load.
  EXPECT_EQ(FInventory->VisualItems()->Items(0)->ImageLOD0(), "a.png");

  const std::string saved = Saved(*FInventory);
  TNorvaleInventory copy(nullptr);
  LoadText(copy, saved);
  // One load and save must settle the text: saving the reloaded copy gives exactly the same bytes.
  EXPECT_EQ(Saved(copy), saved);
  EXPECT_EQ(copy.FindItemTemplate("2")->UpgradeItem(), copy.FindItemTemplate("cake"));
  EXPECT_EQ(copy.CollectedItems()->Items(0)->Template(), copy.FindItemTemplate("2"));
  EXPECT_EQ(copy.CollectedItems()->Items(0)->Quantity(), 4);
}

TEST_F(InventoryFileTest, WeightsAndParameterTexts) {
  TNorvaleInventoryGroup* light = FInventory->AddGroup("light");
  light->SetMaxWeight(0.126f);
  FInventory->AddGroup("heavy")->SetMaxWeight(5);
  TNorvaleInventoryItemTemplate* t = FInventory->AddItemTemplate("t");
  t->Parameters()->AddOrSetValue("text", rtl::TValue::From(std::string("1.5")));
  t->Parameters()->AddOrSetValue("record", rtl::TValue::From(fmx::TPoint3D{1, 2, 3}));
  t->Parameters()->AddOrSetValue("empty", rtl::TValue());
  t->Parameters()->AddOrSetValue("flag", rtl::TValue::From(false));
  const std::string saved = Saved(*FInventory);
  // Weights are written with two decimals, so 0.126 is stored as "0.13" and 5 as "5.00".
  EXPECT_NE(saved.find("max-weight=\"0.13\""), std::string::npos);
  EXPECT_NE(saved.find("max-weight=\"5.00\""), std::string::npos);
  LoadText(*FInventory, saved);
  // The value after reloading is the rounded 0.13, not the 0.126 that was set.
  EXPECT_FLOAT_EQ(FInventory->FindGroup("light")->MaxWeight(), 0.13f);
  EXPECT_FLOAT_EQ(FInventory->FindGroup("heavy")->MaxWeight(), 5.0f);
  TNorvaleInventoryParameters* params = FInventory->FindItemTemplate("t")->Parameters();
  // A parameter's kind is not stored: the string "1.5" is written as plain text and comes back as
  // a float.
  EXPECT_EQ(params->Items("text").Kind(), rtl::TTypeKind::tkFloat);
  EXPECT_EQ(params->Items("text").AsType<double>(), 1.5);
  // Values the writer cannot express as text come back as the placeholders "(record)" and
  // "(empty)".
  EXPECT_EQ(params->Items("record").AsString(), "(record)");
  EXPECT_EQ(params->Items("empty").AsString(), "(empty)");
  EXPECT_FALSE(params->Items("flag").AsBoolean());
}

// Hand-written files and other tools often leave the "<?xml ...?>" line out.
TEST_F(InventoryFileTest, AFileWithoutHeaderLoads) {
  const std::string text = kTools;
  // Cuts everything up to and including the first CRLF, which removes the header line; saving puts
  // the header back, so the output equals the full kTools.
  LoadText(*FInventory, text.substr(text.find("\r\n") + 2));
  ASSERT_NE(FInventory->FindGroup("tools"), nullptr);
  EXPECT_EQ(Saved(*FInventory), text);
}

// A wrong root element raises with this message and leaves the groups already present untouched.
TEST_F(InventoryFileTest, WrongTopElementFailsAndKeepsTheInventory) {
  FInventory->AddGroup("kept");
  const std::string message = nvtest::MessageOf([&] {
    LoadText(*FInventory, "<?xml version=\"1.0\"?>\r\n<inventario path=\"\"><groups/></inventario>");
  });
  EXPECT_EQ(message, "missing \"inventory\" tag in xml");
  EXPECT_NE(FInventory->FindGroup("kept"), nullptr);
  // Malformed text leaves it as it was too.
  EXPECT_ANY_THROW(LoadText(*FInventory, Doc("<groups><group id=\"a\"></groups>")));
  EXPECT_NE(FInventory->FindGroup("kept"), nullptr);
  EXPECT_EQ(FInventory->Groups()->Count(), 1);
}

// Unlike the structural failures above, a value of the wrong kind raises EInvalidCast after the
// old contents were cleared, leaving whatever was read before the bad value: "old" is gone while
// "a" is present.
TEST_F(InventoryFileTest, WrongKindsEndTheLoadWithWhatWasRead) {
  struct {
    const char* Name;
    const char* Body;
  } const cases[] = {
      {"enabled", "<groups><group id=\"a\" enabled=\"True\"/><group id=\"b\" enabled=\"yes\"/></groups>"},
      {"max-quantity", "<groups><group id=\"a\" enabled=\"True\"/><group id=\"b\" max-quantity=\"many\"/></groups>"},
      {"weight", "<groups><group id=\"a\"/></groups><templates><template id=\"t\" weight=\"True\"/></templates>"},
  };
  for (const auto& c : cases) {
    // "old" is added again each round so every case shows on its own that the earlier contents
    // were discarded.
    FInventory->AddGroup("old");
    EXPECT_THROW(LoadText(*FInventory, Doc(c.Body)), rtl::EInvalidCast) << c.Name;
    EXPECT_EQ(FInventory->FindGroup("old"), nullptr) << c.Name;
    EXPECT_NE(FInventory->FindGroup("a"), nullptr) << c.Name;
  }
}

TEST_F(InventoryFileTest, MarkupCharactersRoundTripAndSatisfyXmllint) {
  // The markup characters, both quote kinds and "]]>" in the name below must all survive being
  // written into attributes, element text and CDATA for the reload to match.
  const std::string odd = "<b> \"q\" & 'a' >";
  TNorvaleInventoryGroup* group = FInventory->AddGroup(odd);
  group->Name()->AddOrSetValue("en-us", "]]> " + odd);
  TNorvaleInventoryItemTemplate* t = FInventory->AddItemTemplate("t" + odd);
  t->SetGroup(group);
  t->Parameters()->AddOrSetValue("p" + odd, rtl::TValue::From("v" + odd));
  FInventory->AddVisualItem(-1, "v" + odd, "x" + odd + ".png", "", "", "");
  FInventory->Collect("t" + odd);
  const std::string saved = Saved(*FInventory);
  TNorvaleInventory copy(nullptr);
  LoadText(copy, saved);
  EXPECT_EQ(Saved(copy), saved);
  TNorvaleInventoryItemTemplate* t2 = copy.FindItemTemplate("t" + odd);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->Group(), copy.FindGroup(odd));
  EXPECT_EQ(t2->Parameters()->Items("p" + odd).AsString(), "v" + odd);
  EXPECT_EQ(copy.FindGroup(odd)->Name()->Items("en-us"), "]]> " + odd);
  EXPECT_EQ(copy.VisualItems()->Items(0)->ImageLOD0(), "x" + odd + ".png");
  EXPECT_EQ(copy.CollectedItems()->Items(0)->Template(), t2);

  // Runs the external xmllint tool on the saved file; the test needs it on the PATH and fails on
  // any non-zero exit status.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "norvale_inventory_lint.xml";
  FInventory->SaveToFile(file.string());
  EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0);
  // Loading from a file names it; saving does not.
  copy.LoadFromFile(file.string());
  EXPECT_EQ(copy.FileName(), file.string());
  EXPECT_EQ(FInventory->FileName(), "");
  // The saved path is the file's folder with a trailing slash, and since the text before the path
  // attribute is identical in both saves, it starts at the same offset as path="" does in the
  // stream save.
  EXPECT_EQ(Saved(copy).find("path=\"" + file.parent_path().string() + "/\""), saved.find("path=\"\""));
  std::filesystem::remove(file);
}

// The visual item names "gem.png" without a folder; after loading from the file in that folder the
// image is found there, so nothing about it is logged and the bitmap is scaled to the LOD 0 size
// of 24.
TEST_F(InventoryFileTest, RelativeImagesAreFoundBesideTheFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "norvale_inventory_relative";
  std::filesystem::create_directories(dir);
  fmx::TBitmap image(8, 8);
  image.Clear(fmx::TAlphaColor(0xFF00FF00));
  image.SaveToFile((dir / "gem.png").string());
  FInventory->AddVisualItem(-1, "gem", "gem.png", "", "", "");
  FInventory->SaveToFile((dir / "inv.xml").string());
  TNorvaleInventory copy(nullptr);
  copy.LoadFromFile((dir / "inv.xml").string());
  rtl::TLogCapture log;
  fmx::TImageList* list = copy.GetImageList(0);
  EXPECT_FALSE(log.Contains("gem.png"));
  EXPECT_EQ(list->Source()->Items(0)->MultiResBitmap()->Items(0)->Bitmap()->Width(), 24);
  std::filesystem::remove_all(dir);
}

// The clone must save the same text as its source, share its owner, and have its cross references
// point at its own templates rather than the source's.
TEST_F(InventoryFileTest, CloneEqualsItsSource) {
  TNorvaleInventoryGroup* g = FInventory->AddGroup("g");
  g->Name()->AddOrSetValue("en-us", "Group");
  TNorvaleInventoryItemTemplate* a = FInventory->AddItemTemplate("a");
  TNorvaleInventoryItemTemplate* b = FInventory->AddItemTemplate("b");
  a->SetGroup(g);
  a->SetUpgradeItem(b);
  a->AddDependency(b, 2);
  TNorvaleInventoryManufacturer* m = FInventory->AddManufacturer("m");
  m->AddIngredient(a, 1);
  m->AddResultItem(b, 3);
  m->AddDependency(b, 1);
  FInventory->Collect("a");
  FInventory->AddVisualItem(-1, "v", "0.png", "1.png", "2.png", "m.nv3");
  rtl::TOwned<TNorvaleInventory> clone(FInventory->Clone());
  EXPECT_EQ(Saved(*clone), Saved(*FInventory));
  EXPECT_EQ(clone->Owner(), FInventory->Owner());
  EXPECT_EQ(clone->FindItemTemplate("a")->UpgradeItem(), clone->FindItemTemplate("b"));
}
