// The language code table and the language map with its XML and JSON forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Norvale.Utils.Language.h"
#include "Norvale.Xml.Document.h"
#include "common/TestSupport.h"

using namespace Norvale;

namespace {

// Prepends an XML declaration, so callers pass only the element text. The returned document is
// owned by the caller and keeps the parsed tree alive for the elements Top hands out.
std::unique_ptr<TRv_XmlDocument> Load(const std::string& AText) {
  auto doc = std::make_unique<TRv_XmlDocument>();
  doc->loadFromString("<?xml version=\"1.0\"?>" + AText);
  return doc;
}

// The document root is the declaration element, not the top element. The top element is searched
// for among the root's children as the first one of kind rvDefault. If no child has that kind, the
// result is nullptr.
TRv_XmlElement* Top(const TRv_XmlDocument& ADoc) {
  auto* header = dynamic_cast<TRv_XmlElement*>(ADoc.root());
  for (TRv_XmlElement* child : *header->nodes())
    if (child->kind() == TRv_XmlNodeKind::rvDefault) return child;
  return nullptr;
}

// Builds the declaration element by hand and makes it the document root, so ToXml has a parent to
// hang the name element on. Only the version is set here. The encoding and standalone attributes
// seen in the saved text are added on saving.
TRv_XmlElement* NewHeader(TRv_XmlDocument& ADoc) {
  auto* header = rtl::Create<TRv_XmlElement>(&ADoc, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  ADoc.setRoot(header);
  return header;
}

}  // namespace

// Each case pairs a code with the index it should map to. The cases show that lookup ignores case
// ("EN-US" gives 0), and that an unknown code ("fr-fr") or an empty string falls back to index 0.
TEST(LanguageCodes, LookupsBothWays) {
  struct {
    const char* Code;
    int Index;
  } const cases[] = {{"en-us", 0}, {"en-uk", 1}, {"de-de", 2}, {"de-at", 3}, {"de-ch", 4}, {"EN-US", 0}, {"fr-fr", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(LanguageCodeToIndex(c.Code), c.Index) << c.Code;
  // The five known indices 0 to 4 survive a trip to a code and back, so the two lookups agree on
  // every index they know.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LanguageCodeToIndex(LanguageIndexToCode(i)), i);
  EXPECT_EQ(LanguageIndexToCode(4), "de-ch");
  // Indices out of range on either side, 7 and -1, give "en-us" rather than failing.
  EXPECT_EQ(LanguageIndexToCode(7), "en-us");
  EXPECT_EQ(LanguageIndexToCode(-1), "en-us");
}

TEST(LanguageMap, NameElementIsWrittenByteExact) {
  TRv_XmlDocument doc;
  TRv_XmlElement* header = NewHeader(doc);
  TNorvaleLanguageMap map;
  map.AddOrSetValue("en-us", "Sword");
  // With the flag true, ToXml creates a new element named by the tag under the given parent and
  // returns that new element.
  TRv_XmlElement* name = map.ToXml("name", true, header);
  EXPECT_EQ(name->name(), "name");
  // saveToString(true) ends lines with CRLF and indents with tabs. Each value goes into a CDATA
  // section inside a lang element keyed by id, and the wrapping element gets type="multilingual".
  EXPECT_EQ(doc.saveToString(true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<name type=\"multilingual\">\r\n"
            "\t<lang id=\"en-us\">\r\n"
            "\t\t<![CDATA[Sword]]>\r\n"
            "\t</lang>\r\n"
            "</name>\r\n");
}

TEST(LanguageMap, ToXmlWithoutTagFillsTheParent) {
  TRv_XmlDocument doc;
  auto* parent = rtl::Create<TRv_XmlElement>(&doc, NewHeader(doc), "", "item");
  TNorvaleLanguageMap map;
  map.AddOrSetValue("de-de", "Schwert");
  map.AddOrSetValue("en-us", "Sword");
  // With the flag false, the tag argument is not used. The lang children go straight into the
  // parent, which is what ToXml returns, and no type attribute is added.
  EXPECT_EQ(map.ToXml("ignored", false, parent), parent);
  EXPECT_FALSE(parent->findAttribute("type"));
  ASSERT_EQ(parent->nodes()->Count(), 2);
  // Children come out in insertion order: "de-de" was added first, so it sits at index 0.
  EXPECT_EQ((*parent->nodes())[0]->getAttributeRaw("id"), "de-de");
  EXPECT_EQ((*parent->nodes())[1]->getAttributeRaw("id"), "en-us");
}

TEST(LanguageMap, FromXmlReadsLangChildren) {
  // CDATA text is kept as is, spaces and newline included, while plain text is trimmed. A lang
  // without an id, and any element other than lang, add nothing. A repeated id keeps the later
  // value. Adjacent CDATA sections are joined, so "a]]" + ">b" + "c" reads as "a]]>bc".
  struct {
    const char* Name;
    const char* Xml;
    std::vector<std::pair<std::string, std::string>> Expected;
  } const cases[] = {
      {"cdata", "<n><lang id=\"en-us\"><![CDATA[ Sword\n ]]></lang></n>", {{"en-us", " Sword\n "}}},
      {"plain text", "<n><lang id=\"en-us\">  Sword  </lang></n>", {{"en-us", "Sword"}}},
      {"comment only", "<n><lang id=\"en-us\"><!-- none --></lang></n>", {}},
      {"no id", "<n><lang><![CDATA[x]]></lang></n>", {}},
      {"other element", "<n><text id=\"en-us\"><![CDATA[x]]></text></n>", {}},
      {"later wins", "<n><lang id=\"en-us\">a</lang><lang id=\"en-us\">b</lang></n>", {{"en-us", "b"}}},
      {"split section", "<n><lang id=\"en-us\"><![CDATA[a]]]]><![CDATA[>b]]><![CDATA[c]]></lang></n>",
       {{"en-us", "a]]>bc"}}},
  };
  for (const auto& c : cases) {
    auto doc = Load(c.Xml);
    TNorvaleLanguageMap map;
    // The "de-de" entry appears in no expected list, which shows FromXml empties the map before
    // reading the children.
    map.AddOrSetValue("de-de", "old");
    map.FromXml(Top(*doc));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& pair : map) got.emplace_back(pair.Key, pair.Value);
    EXPECT_EQ(got, c.Expected) << c.Name;
  }
}

// Given an element with no lang children, FromXml reads the element itself as one pair and keeps
// the existing entries. The key comes from the id attribute, else from the lang attribute. With
// neither attribute nothing is added, so the count stays at 3.
TEST(LanguageMap, FromXmlOfAChildlessElementAddsOnePair) {
  TNorvaleLanguageMap map;
  map.AddOrSetValue("en-us", "Hello");
  auto doc = Load("<lang id=\"de-de\">Hallo</lang>");
  map.FromXml(Top(*doc));
  ASSERT_EQ(map.Count(), 2);
  EXPECT_EQ(map["en-us"], "Hello");
  EXPECT_EQ(map["de-de"], "Hallo");
  auto byLang = Load("<text lang=\"de-at\">Servus</text>");
  map.FromXml(Top(*byLang));
  EXPECT_EQ(map["de-at"], "Servus");
  auto neither = Load("<text>x</text>");
  map.FromXml(Top(*neither));
  EXPECT_EQ(map.Count(), 3);
}

// The numeric id raises EInvalidCast partway through reading. The pair read before it stays in the
// map, so the map ends with one entry.
TEST(LanguageMap, NumericIdRaisesInvalidCastAndKeepsWhatWasRead) {
  TNorvaleLanguageMap map;
  auto doc = Load("<n><lang id=\"en-us\">a</lang><lang id=\"7\">b</lang></n>");
  EXPECT_THROW(map.FromXml(Top(*doc)), rtl::EInvalidCast);
  ASSERT_EQ(map.Count(), 1);
  EXPECT_EQ(map["en-us"], "a");
}

TEST(LanguageMap, AwkwardTextRoundTripsThroughXmlAndJson) {
  // The text holds "]]>", quotes, a newline, an ampersand and angle brackets, which need escaping
  // in JSON and cannot sit whole in a single XML CDATA section. The empty "de-de" value checks
  // that an empty string survives too.
  const std::string text = "a ]]> \"quoted\"\nnext & <tag>";
  TNorvaleLanguageMap map;
  map.AddOrSetValue("en-us", text);
  map.AddOrSetValue("de-de", "");

  TRv_XmlDocument doc;
  map.ToXml("name", true, NewHeader(doc));
  // The saved declaration is cut off after "?>" because Load adds its own declaration in front.
  auto loaded = Load(doc.saveToString(true).substr(doc.saveToString(true).find("?>") + 2));
  TNorvaleLanguageMap fromXml;
  fromXml.FromXml(Top(*loaded));
  EXPECT_EQ(fromXml["en-us"], text);
  EXPECT_EQ(fromXml["de-de"], "");

  rtl::TOwned<rtl::TJSONObject> json(map.ToJSON());
  const std::string jsonText = json->ToString();
  auto parsed = nvtest::ParseObject(jsonText);
  TNorvaleLanguageMap fromJson;
  fromJson.FromJSON(parsed.get());
  EXPECT_EQ(fromJson.Count(), 2);
  EXPECT_EQ(fromJson["en-us"], text);
  // Keys come back from JSON in the same order they were written.
  EXPECT_EQ(fromJson.Keys(), map.Keys());
}

// Every case starts from a map holding "de-de", and the expected counts show FromJSON empties the
// map first. A pair is added only for an element of the "Values" array that is an object with a
// string Key and a string Value. Other elements, such as 1 or "x", are skipped without stopping
// the read.
TEST(LanguageMap, FromJsonSkipsMalformedMembers) {
  struct {
    const char* Json;
    int Count;
  } const cases[] = {
      {R"({})", 0},
      {R"({"Values":{}})", 0},
      {R"({"Values":[{"Key":"en-us"}]})", 0},
      {R"({"Values":[{"Key":5,"Value":"x"}]})", 0},
      {R"({"Values":[{"Key":"en-us","Value":5}]})", 0},
      {R"({"Values":[1,"x",{"Key":"en-us","Value":"ok"}]})", 1},
  };
  for (const auto& c : cases) {
    TNorvaleLanguageMap map;
    map.AddOrSetValue("de-de", "old");
    auto json = nvtest::ParseObject(c.Json);
    map.FromJSON(json.get());
    EXPECT_EQ(map.Count(), c.Count) << c.Json;
  }
  TNorvaleLanguageMap map;
  map.AddOrSetValue("de-de", "old");
  // A null object empties the map as well.
  map.FromJSON(nullptr);
  EXPECT_TRUE(map.IsEmpty());
}

// Assign replaces the target's contents with the source's pairs in the source's order, and
// Assign(nullptr) empties the target.
TEST(LanguageMap, AssignCopiesInOrderAndEmptiesForNone) {
  TNorvaleLanguageMap source, target;
  source.AddOrSetValue("de-de", "Schwert");
  source.AddOrSetValue("en-us", "Sword");
  target.AddOrSetValue("en-uk", "Blade");
  target.Assign(&source);
  EXPECT_EQ(target.Keys(), (std::vector<std::string>{"de-de", "en-us"}));
  target.Assign(nullptr);
  EXPECT_TRUE(target.IsEmpty());
}
