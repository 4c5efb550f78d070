// The node model: typed values, attribute tables, name splitting and ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Node.h"
#include "XmlTestUtil.h"

using namespace Norvale;

namespace {

// Buckets a TValue by the type StringToValue produced, so each conversion row can name the type it
// expects.
enum class Kind { Empty, Integer, Float, String, Boolean };

// The checks run in this order: empty first, then bool ahead of the integer and float kinds, then
// string. A value that matches none of them fails the test and comes back as Empty.
Kind KindOf(const rtl::TValue& v) {
  if (v.IsEmpty()) return Kind::Empty;
  if (v.IsType<bool>()) return Kind::Boolean;
  if (v.Kind() == rtl::TTypeKind::tkInteger) return Kind::Integer;
  if (v.Kind() == rtl::TTypeKind::tkFloat) return Kind::Float;
  if (v.IsType<std::string>()) return Kind::String;
  ADD_FAILURE() << "unexpected kind";
  return Kind::Empty;
}

// One conversion row holds the input text, the type it must turn into, and the number checked for
// integers and floats. For booleans any non-zero number stands for true; Empty and String rows
// leave the number unused and compare the text itself.
struct Conversion {
  const char* text;
  Kind kind;
  double number;  // integers and floats
};

// A document with a header and one top element, as file builders make it.
struct Tree {
  TRv_XmlDocument doc;
  // Filled in by the constructor; Tree itself never frees it.
  TRv_XmlElement* top = nullptr;
  Tree() {
    // Passing a parent to Create enters the new node under it, which is how top ends up beneath
    // the header.
    auto* header = rtl::Create<TRv_XmlElement>(&doc, nullptr, "", "xml");
    header->setKind(TRv_XmlNodeKind::rvDocument);
    doc.setRoot(header);
    top = rtl::Create<TRv_XmlElement>(&doc, header, "", "a");
  }
};

}  // namespace

// A sign and leading zeros are accepted ("+7" and "007" are 7), a 0x prefix reads as hexadecimal
// ("0x1F" is 31), and a float is written with a dot and may lack a leading digit (".5"). Booleans
// match whole words in any case ("TRUE" yes, "T" and "Fals" no). Exponents, commas, a second dot,
// the INF and NAN words and an integer too long to convert all stay strings.
TEST(XmlValues, StringToValueFollowsTheConversionRules) {
  const Conversion cases[] = {
      {"", Kind::Empty, 0},         {"12", Kind::Integer, 12},      {"-3", Kind::Integer, -3},
      {"+7", Kind::Integer, 7},     {"007", Kind::Integer, 7},      {"0x1F", Kind::Integer, 31},
      {"1.0", Kind::Float, 1.0},    {".5", Kind::Float, 0.5},       {"1e5", Kind::String, 0},
      {"1,5", Kind::String, 0},     {"12345678901", Kind::String, 0}, {"1.2.3", Kind::String, 0},
      {"T", Kind::String, 0},       {"true", Kind::Boolean, 1},     {"TRUE", Kind::Boolean, 1},
      {"false", Kind::Boolean, 0},  {"-INF", Kind::String, 0},      {"NAN", Kind::String, 0},
      {"INF", Kind::String, 0},     {"Fals", Kind::String, 0},
  };
  TRv_XmlDocument doc;
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.text);
    rtl::TValue v = doc.StringToValue(c.text);
    // ASSERT rather than EXPECT, so a wrong type stops the row before a typed accessor is called
    // on it.
    ASSERT_EQ(KindOf(v), c.kind);
    if (c.kind == Kind::Integer) {
      // The row stores its number as a double; integer rows cast it back, e.g. -3.0 to -3.
      EXPECT_EQ(v.AsInteger(), static_cast<int>(c.number));
    } else if (c.kind == Kind::Float) {
      EXPECT_DOUBLE_EQ(v.AsExtended(), c.number);
    } else if (c.kind == Kind::Boolean) {
      EXPECT_EQ(v.AsBoolean(), c.number != 0);
    } else if (c.kind == Kind::String) {
      EXPECT_EQ(v.AsString(), c.text);
    }
  }
}

// setAttribute sends the text through the value conversion and stores the canonical form ("1.0"
// becomes "1"). setAttributeRaw, and addAttribute with a std::string, keep the text as given.
TEST(XmlValues, WritersStoreTheTextForms) {
  Tree t;
  t.top->setAttribute("v", "1.0");
  EXPECT_EQ(t.top->getAttributeRaw("v"), "1");
  t.top->setAttributeRaw("r", "1.0");
  EXPECT_EQ(t.top->getAttributeRaw("r"), "1.0");
  t.top->addAttribute("s", std::string("1.0"));
  EXPECT_EQ(t.top->getAttributeRaw("s"), "1.0");
  t.top->addAttribute("w", 0.1f);
  // A float is widened to double before formatting, so 0.1f shows the digits of its nearest float
  // value. The double 0.1 prints as "0.1", and 1e20 as "1E20" with an upper-case E and no plus
  // sign.
  EXPECT_EQ(t.top->getAttributeRaw("w"), "0.100000001490116");
  t.top->addAttribute("d", 0.1);
  EXPECT_EQ(t.top->getAttributeRaw("d"), "0.1");
  t.top->addAttribute("big", 1e20);
  EXPECT_EQ(t.top->getAttributeRaw("big"), "1E20");
  t.top->addAttribute("i", rtl::Integer(-42));
  EXPECT_EQ(t.top->getAttributeRaw("i"), "-42");
  t.top->addAttribute("b", true);
  // Booleans are written capitalised. The one-argument getAttribute also converts on reading, so
  // raw "true" reads as "True" and raw "1.50" as "1.5".
  EXPECT_EQ(t.top->getAttributeRaw("b"), "True");
  t.top->setAttribute("n", "007");
  EXPECT_EQ(t.top->getAttributeRaw("n"), "7");
  t.top->setAttributeRaw("t", "true");
  EXPECT_EQ(t.top->getAttribute("t"), "True");
  t.top->setAttributeRaw("f", "1.50");
  EXPECT_EQ(t.top->getAttribute("f"), "1.5");
  // A date-time value is written as a date and time.
  t.top->addAttribute("when", rtl::TValue::From(rtl::TDateTime(1.5)));
  // The whole part of a date-time counts days and the fraction gives the time of day, so the .5 in
  // 1.5 is written as 12:00:00 PM.
  EXPECT_EQ(t.top->getAttributeRaw("when"), "12/31/1899 12:00:00 PM");
  // A missing attribute reads as an empty string rather than throwing.
  EXPECT_EQ(t.top->getAttribute("missing"), "");
  // Writing an existing attribute keeps it; the table does not grow.
  const std::size_t count = t.top->attributes()->Count();
  // The entry that held "1" is overwritten by a value of another type, an integer, which is
  // written as "3".
  t.top->addAttribute("v", rtl::Integer(3));
  EXPECT_EQ(t.top->getAttributeRaw("v"), "3");
  EXPECT_EQ(t.top->attributes()->Count(), count);
}

// Each typed getAttribute returns whether the attribute exists and converts its text to the
// requested type. A text that cannot become that type either throws EInvalidCast or returns false,
// and the double and float reads below show that which one happens depends on the output type.
TEST(XmlValues, TypedReads) {
  Tree t;
  t.top->addAttribute("b", true);
  t.top->setAttributeRaw("id", "5");
  t.top->setAttributeRaw("comma", "1,5");
  t.top->setAttributeRaw("empty", "");
  t.top->setAttributeRaw("text", "abc");
  t.top->setAttributeRaw("ninf", "-INF");
  t.top->setAttributeRaw("inf", "INF");
  t.top->setAttributeRaw("nan", "NAN");
  t.top->setAttributeRaw("f", "2.5");

  bool flag = false;
  EXPECT_TRUE(t.top->getAttribute("b", flag));
  EXPECT_TRUE(flag);
  std::string s;
  // The string read throws for the boolean and for the digits "5", both texts that convert to
  // another type, while the one-argument form still returns "5".
  EXPECT_THROW(t.top->getAttribute("b", s), rtl::EInvalidCast);
  EXPECT_THROW(t.top->getAttribute("id", s), rtl::EInvalidCast);
  EXPECT_EQ(t.top->getAttribute("id"), "5");
  rtl::Integer i = -1;
  EXPECT_TRUE(t.top->getAttribute("id", i));
  EXPECT_EQ(i, 5);
  // Integer reads do not truncate: "2.5" throws instead of giving 2.
  EXPECT_THROW(t.top->getAttribute("f", i), rtl::EInvalidCast);
  EXPECT_THROW(t.top->getAttribute("text", flag), rtl::EInvalidCast);
  EXPECT_THROW(t.top->getAttribute("text", i), rtl::EInvalidCast);
  EXPECT_TRUE(t.top->getAttribute("text", s));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(t.top->getAttribute("empty", s));
  EXPECT_EQ(s, "");
  // An empty attribute reads as 0 into an integer, but the double read of the same attribute
  // further down returns false.
  EXPECT_TRUE(t.top->getAttribute("empty", i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(t.top->getAttribute("missing", i));
  EXPECT_EQ(i, 0);

  double d = 0;
  // StringToValue keeps "1,5" as a string, but the double read accepts the comma as a decimal
  // separator and gives 1.5.
  EXPECT_TRUE(t.top->getAttribute("comma", d));
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_TRUE(t.top->getAttribute("id", d));
  EXPECT_DOUBLE_EQ(d, 5.0);
  // d is set to 42 so the failed reads below can show that they leave the output unchanged.
  d = 42;
  EXPECT_FALSE(t.top->getAttribute("b", d));
  EXPECT_EQ(d, 42);
  EXPECT_FALSE(t.top->getAttribute("empty", d));
  EXPECT_EQ(d, 42);
  // A double read of plain text returns false without throwing, while the float read of the same
  // text at the end throws.
  EXPECT_FALSE(t.top->getAttribute("text", d));
  // The INF and NAN words, which StringToValue leaves as strings, read as infinities and NaN here.
  EXPECT_TRUE(t.top->getAttribute("ninf", d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(t.top->getAttribute("nan", d));
  EXPECT_TRUE(std::isnan(d));

  float f = 0;
  EXPECT_TRUE(t.top->getAttribute("ninf", f));
  EXPECT_EQ(f, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(t.top->getAttribute("inf", f));
  EXPECT_EQ(f, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(t.top->getAttribute("f", f));
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_TRUE(t.top->getAttribute("id", f));
  EXPECT_FLOAT_EQ(f, 5.0f);
  EXPECT_THROW(t.top->getAttribute("text", f), rtl::EInvalidCast);

  rtl::TValue v;
  // A TValue read gets the converted value, here the float 2.5; a missing name returns false and
  // leaves the value empty.
  EXPECT_TRUE(t.top->getAttribute("f", v));
  EXPECT_DOUBLE_EQ(v.AsExtended(), 2.5);
  EXPECT_FALSE(t.top->getAttribute("missing", v));
  EXPECT_TRUE(v.IsEmpty());
}

TEST(XmlNodes, NameSplittingAndNamespaces) {
  Tree t;
  // A raw name splits at the colon into namespace and name: "p:x" stores prefix "p" and name "x",
  // and findAttribute takes the joined form.
  t.top->setAttributeRaw("p:x", "1");
  TRv_XmlAttribute* a = t.top->findAttribute("p:x");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->namespace_(), "p");
  EXPECT_EQ(a->name(), "x");
  // Only the first two parts count: "q:y:z" is stored as prefix q and name y, so it is found as
  // "q:y".
  t.top->setAttributeRaw("q:y:z", "2");
  a = t.top->findAttribute("q:y");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name(), "y");
  for (const char* bad : {"p:", ":x"}) {
    SCOPED_TRACE(bad);
    try {
      t.top->setAttributeRaw(bad, "1");
      FAIL() << "no error";
    } catch (const ERv_XmlParseError& e) {
      // An empty name and an empty prefix give the same parse error, with an empty filename and
      // position 0, since no reader is involved.
      EXPECT_STREQ(e.what(), "invalid attribute name - incomplete namespace declaration [\"\" at 0]");
    }
  }
  // addAttribute takes the name whole.
  t.top->addAttribute("r:s", rtl::Integer(1));
  // addAttribute stores "r:s" as a single name, so its namespace stays empty, yet
  // findAttribute("r:s") still finds it.
  ASSERT_NE(t.top->findAttribute("r:s"), nullptr);
  EXPECT_EQ(t.top->findAttribute("r:s")->namespace_(), "");

  // No declaration for "p" exists yet, on top or on the header above it. The child created next,
  // before the declaration, still sees it afterwards, because defined() looks upwards at call
  // time.
  EXPECT_FALSE(t.top->defined("p"));
  EXPECT_FALSE(t.doc.root()->defined("p"));
  auto* child = rtl::Create<TRv_XmlElement>(&t.doc, t.top, "", "c");
  auto* ns = rtl::Create<TRv_XmlNamespace>(&t.doc, t.top, "", "p");
  EXPECT_EQ(t.top->getNamespace("p"), ns);
  EXPECT_TRUE(child->defined("p"));
  EXPECT_TRUE(ns->defined("p"));
  EXPECT_FALSE(ns->defined("q"));
  // The search starts above the node: child is an element itself, yet the class search returns
  // top.
  EXPECT_EQ(child->searchUpwardsForNode("a"), t.top);
  EXPECT_EQ(child->searchUpwardsForNode("zz"), nullptr);
  EXPECT_EQ(child->searchUpwardsForNode(TRv_XmlElement::StaticClass()), t.top);
}

TEST(XmlNodes, ChildListOperations) {
  Tree t;
  // The child list is created with the first child, so an element without children has no list at
  // all.
  EXPECT_EQ(t.top->nodes(), nullptr);
  EXPECT_EQ(t.top->find("a"), nullptr);
  auto* first = rtl::Create<TRv_XmlElement>(&t.doc, t.top, "x", "a");
  auto* second = rtl::Create<TRv_XmlElement>(&t.doc, t.top, "", "a");
  // find matches the local name only, so "x:a" is found by "a"; with two matches, the first one
  // added wins.
  EXPECT_EQ(t.top->find("a"), first);
  EXPECT_EQ(t.top->find(TRv_XmlElement::StaticClass()), first);
  EXPECT_TRUE(first->equals("x", "a"));
  EXPECT_FALSE(first->equals("", "a"));
  EXPECT_EQ(first->getQualifiedName(), "x:a");
  // After one of two children is removed, the list stays with one entry; clear() below drops the
  // list itself.
  t.top->remove(first);
  ASSERT_NE(t.top->nodes(), nullptr);
  EXPECT_EQ(t.top->nodes()->Count(), 1);
  EXPECT_EQ(t.top->find("a"), second);
  t.top->clear();
  EXPECT_EQ(t.top->nodes(), nullptr);
}

TEST(XmlNodes, ReplacedAndClearedTableEntriesAreReleasedOnce) {
  // Under the leak checker: every node made here must be released exactly once.
  Tree t;
  auto* a1 = rtl::Create<TRv_XmlAttribute>(&t.doc, t.top, "", "x");
  rtl::Create<TRv_XmlAttribute>(&t.doc, t.top, "", "x");  // replaces and releases a1
  // A second attribute of the same name under the same parent takes a1's entry.
  EXPECT_NE(t.top->findAttribute("x"), a1);
  auto* ns1 = rtl::Create<TRv_XmlNamespace>(&t.doc, t.top, "", "p");
  // A namespace declaration also takes an entry in the attribute table under its prefix.
  EXPECT_EQ(t.top->findAttribute("p"), ns1);
  // An attribute named like the declaration takes its attribute entry; the declaration
  // stays in the namespace table.
  rtl::Create<TRv_XmlAttribute>(&t.doc, t.top, "", "p");
  EXPECT_EQ(t.top->getNamespace("p"), ns1);
  rtl::Create<TRv_XmlNamespace>(&t.doc, t.top, "", "p");  // ns1 leaves both tables now
  EXPECT_NE(t.top->getNamespace("p"), ns1);
  rtl::Create<TRv_XmlNamespace>(&t.doc, t.top, "", "q");
  // Clearing the attributes leaves the namespace table alone.
  t.top->clearAttributes();
  EXPECT_EQ(t.top->attributes(), nullptr);
  EXPECT_NE(t.top->getNamespace("q"), nullptr);
  t.top->clearNamespaces();
  EXPECT_EQ(t.top->namespaces(), nullptr);

  auto* kept = rtl::Create<TRv_XmlAttribute>(&t.doc, t.top, "", "k");
  // removeAttribute only takes the entry out. The node stays the caller's, which is why it is
  // freed by hand right after.
  t.top->removeAttribute(kept);
  EXPECT_EQ(t.top->findAttribute("k"), nullptr);
  rtl::Free(kept);
}

TEST(XmlNodes, TablesEnumerateInInsertionOrder) {
  Tree t;
  std::vector<std::string> names;
  // Since 7 and 20 share no factor, the names are n0..n19 each once, in a scrambled order (n0, n7,
  // n14, n1, ...) that differs from any sorted order.
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string((i * 7) % 20));
  for (const std::string& n : names) t.top->setAttributeRaw(n, n);
  std::vector<std::string> seen;
  for (const TRv_XmlAttribute* a : *t.top->attributes()) seen.push_back(a->getQualifiedName());
  EXPECT_EQ(seen, names);
  auto* gone = t.top->findAttribute("n7");
  // Removing the second entry must leave later ones reachable by name, here n14, and shrink the
  // table to 19.
  t.top->removeAttribute(gone);
  rtl::Free(gone);
  EXPECT_EQ(t.top->findAttribute("n7"), nullptr);
  EXPECT_NE(t.top->findAttribute("n14"), nullptr);
  EXPECT_EQ(t.top->attributes()->Count(), 19u);
}

TEST(XmlNodes, StoringErrorCarriesPositionZero) {
  // With no document and no reader, the suffix has an empty filename and position 0.
  ERv_XmlStoringError e(nullptr, nullptr, "invalid node kind");
  EXPECT_STREQ(e.what(), "invalid node kind [\"\" at 0]");
  TRv_XmlDocument doc;
  doc.setFilename("50%s.xml");
  // Only the message is a format; the filename, "%s" included, is copied into the suffix
  // literally.
  auto f = ERv_XmlParseError::CreateFmt(&doc, nullptr, "tag \"%s\" not closed", {"a"});
  EXPECT_STREQ(f.what(), "tag \"a\" not closed [\"50%s.xml\" at 0]");
}

TEST(XmlNodes, LoadedNodesOutliveTheirDocument) {
  // Nodes, lists, tables and long texts of a load share its memory; a subtree taken out
  // of the tree must stay whole after the document is gone, and be released cleanly.
  const std::string longText = "a text well beyond the length kept inside a node";
  // Three hundred children, each with a long CDATA section, give the load plenty of memory for its
  // nodes and texts to share.
  std::string text = "<?xml version=\"1.0\"?><top><keep id=\"1\" note=\"" + longText + "\">" + longText;
  for (int i = 0; i < 300; ++i) text += "<c n=\"" + std::to_string(i) + "\"><![CDATA[" + longText + "]]></c>";
  text += "</keep><other/></top>";
  TRv_XmlElement* keep = nullptr;
  {
    auto doc = std::make_unique<TRv_XmlDocument>();
    doc->loadFromString(text);
    auto* top = static_cast<TRv_XmlElement*>(doc->root())->find("top");
    ASSERT_NE(top, nullptr);
    keep = top->find("keep");
    ASSERT_NE(keep, nullptr);
    // Extract takes keep out of the list without releasing it, and clearing the parent makes it a
    // root the test owns.
    ASSERT_TRUE(top->nodes()->Extract(keep));
    keep->setParent(nullptr);
    // Changed after the load: these come from the heap, not from the load's memory.
    keep->setName("kept");
    keep->setAttributeRaw("late", longText + longText);
    // This child is made with the document that is about to be destroyed, yet it must stay usable
    // under keep afterwards.
    rtl::Create<TRv_XmlElement>(doc.get(), keep, "", "late");
    // A second load into another document while the first one's nodes are alive.
    TRv_XmlDocument again;
    again.loadFromString(text);
  }
  // The document and its load are gone here; every value below, whether loaded or changed later,
  // must still read correctly.
  EXPECT_EQ(keep->name(), "kept");
  EXPECT_EQ(keep->getAttributeRaw("note"), longText);
  EXPECT_EQ(keep->getAttributeRaw("late"), longText + longText);
  EXPECT_EQ(keep->rawValue(), longText);
  // 300 loaded children plus the one added after the load.
  ASSERT_EQ(keep->nodes()->Count(), 301);
  for (int i = 0; i < 300; ++i) {
    const TRv_XmlElement* c = (*keep->nodes())[i];
    EXPECT_EQ(c->getAttributeRaw("n"), std::to_string(i));
    ASSERT_EQ(c->nodes()->Count(), 1);
    EXPECT_EQ((*c->nodes())[0]->getRawValue(), longText);
  }
  EXPECT_EQ((*keep->nodes())[300]->name(), "late");
  keep->remove((*keep->nodes())[0]);
  EXPECT_EQ(keep->nodes()->Count(), 300);
  // Freeing the root releases the whole subtree, loaded and later parts alike.
  rtl::Free(keep);
}

TEST(XmlNodes, ChangesAfterTheLoadAreReleasedWithTheTree) {
  // A loaded tree goes as a whole only while nothing but its load has changed it; each
  // change here puts memory or nodes into it that must still be released (leak checker).
  const std::string longText(100, 'x');
  // Each entry makes one kind of change on top. Children pushed through Items() bypass Add, yet
  // they must be released with the tree too.
  const std::function<void(TRv_XmlElement*)> changes[] = {
      [&](TRv_XmlElement* e) { e->setRawValue(longText); },
      [&](TRv_XmlElement* e) { e->rawValueRef().append(longText); },
      [&](TRv_XmlElement* e) { e->setName(longText); },
      [&](TRv_XmlElement* e) { e->setNamespace(longText); },
      [&](TRv_XmlElement* e) { e->setAttributeRaw("b", longText); },
      [&](TRv_XmlElement* e) { e->findAttribute("a")->setRawValue(longText); },
      [&](TRv_XmlElement* e) { rtl::Create<TRv_XmlElement>(e->document(), e, "", longText); },
      [&](TRv_XmlElement* e) { e->nodes()->Add(rtl::Create<TRv_XmlElement>(e->document(), nullptr, "", "c")); },
      [&](TRv_XmlElement* e) { e->nodes()->Items().push_back(rtl::Create<TRv_XmlElement>(e->document(), nullptr, "", "c")); },
      [&](TRv_XmlElement* e) { rtl::Create<TRv_XmlNamespace>(e->document(), e, "", "p"); },
      [&](TRv_XmlElement* e) { e->remove((*e->nodes())[0]); },
      [&](TRv_XmlElement* e) { e->clear(); },
      [&](TRv_XmlElement* e) { e->clearAttributes(); },
  };
  int index = 0;
  // Every change runs on a freshly loaded document, so each is checked alone when that document
  // goes at the end of its iteration.
  for (const auto& change : changes) {
    SCOPED_TRACE(index++);
    TRv_XmlDocument doc;
    doc.loadFromString("<?xml version=\"1.0\"?><top a=\"1\"><b/><c>text</c></top>");
    auto* top = static_cast<TRv_XmlElement*>(doc.root())->find("top");
    ASSERT_NE(top, nullptr);
    change(top);
  }
  // An element with many attributes gets an index beside its table.
  {
    // Twenty attributes, each with a 100-byte value; reading the last one back checks lookup
    // through that index.
    std::string text = "<?xml version=\"1.0\"?><top";
    for (int i = 0; i < 20; ++i) text += " a" + std::to_string(i) + "=\"" + longText + "\"";
    TRv_XmlDocument doc;
    doc.loadFromString(text + "/>");
    EXPECT_EQ(static_cast<TRv_XmlElement*>(doc.root())->find("top")->getAttributeRaw("a19"), longText);
  }
  // Loading again into the same document keeps the earlier tree until it is released.
  TRv_XmlDocument doc;
  doc.loadFromString("<?xml version=\"1.0\"?><top/>");
  // A second text with a header into the same document throws a parse error, while a text without
  // one still loads and yields a top element.
  EXPECT_THROW(doc.loadFromString("<?xml version=\"1.0\"?><top/>"), ERv_XmlParseError);
  doc.loadFromString("<top/>");
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_EQ(static_cast<TRv_XmlElement*>(doc.root())->find("top")->name(), "top");
}

TEST(XmlNodes, RandomChangesToLoadedTreesAreReleasedCleanly) {
  // Subtrees move between loaded trees, are kept past their document, changed and freed in
  // random order; the sanitizer build checks that no piece is used after its memory went.
  std::mt19937 rng(30);
  // The fixed seed makes every run take the same steps; pick returns a number from 0 to n-1.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string longText(60, 'L');
  auto makeText = [&] {
    // Each generated text declares p on top, so the "p:e" names are valid. Every tag still open is
    // closed at the end, so the text is well formed.
    std::string t = "<?xml version=\"1.0\"?><top xmlns:p=\"u\">";
    std::vector<std::string> open;
    for (int i = 0; i < 80; ++i) {
      const std::size_t r = pick(6);
      // Opening a tag (2 chances in 6) is capped at depth 8, and closing (1 in 6) needs an open
      // tag; otherwise the step adds nothing.
      if (r < 2 && open.size() < 8) {
        std::string name = (pick(4) == 0 ? "p:e" : "e") + std::to_string(pick(5));
        t += "<" + name + " a=\"" + std::to_string(i) + "\"" + (pick(2) ? " b=\"" + longText + "\"" : "") + ">";
        open.push_back(name);
      } else if (r == 2 && !open.empty()) {
        t += "</" + open.back() + ">";
        open.pop_back();
      } else if (r == 3) {
        t += "<x" + std::to_string(pick(3)) + "/>";
      } else if (r == 4) {
        t += "<t>" + (pick(2) ? longText : std::string("s")) + "</t>";
      } else {
        t += "<d><![CDATA[" + longText + "]]></d>";
      }
    }
    while (!open.empty()) {
      t += "</" + open.back() + ">";
      open.pop_back();
    }
    return t + "</top>";
  };
  struct Loaded {
    std::unique_ptr<TRv_XmlDocument> doc;
    TRv_XmlElement* top;  // found once: a rename may change its name
  };
  std::vector<Loaded> docs;
  std::vector<TRv_XmlElement*> kept;  // parentless subtrees owned by the test
  std::vector<TRv_XmlAttribute*> loose;  // attributes taken out of their table
  // Every element with the parent it sits under (null for a kept subtree's root).
  struct Entry {
    TRv_XmlElement* node;
    TRv_XmlElement* parent;
    std::size_t keptIndex;  // which kept subtree holds it, or npos
  };
  std::vector<Entry> all;
  const std::function<void(TRv_XmlElement*, TRv_XmlElement*, std::size_t)> walk =
      [&](TRv_XmlElement* e, TRv_XmlElement* parent, std::size_t k) {
        // Records every element with its parent and the kept subtree it belongs to, recursing
        // through the child lists.
        all.push_back({e, parent, k});
        if (e->nodes())
          for (TRv_XmlElement* c : *e->nodes()) walk(c, e, k);
      };
  std::size_t checksum = 0;
  // 3000 steps; each picks one element from the current trees and applies one change to it.
  for (int step = 0; step < 3000; ++step) {
    if (docs.size() < 3 && pick(20) == 0) {
      auto doc = std::make_unique<TRv_XmlDocument>();
      doc->loadFromString(makeText());
      auto* top = static_cast<TRv_XmlElement*>(doc->root())->find("top");
      ASSERT_NE(top, nullptr);
      docs.push_back({std::move(doc), top});
    }
    // The element list is rebuilt each step because the previous change may have moved or released
    // nodes.
    all.clear();
    for (auto& d : docs) walk(d.top, nullptr, std::string::npos);
    for (std::size_t k = 0; k < kept.size(); ++k) walk(kept[k], nullptr, k);
    if (all.empty()) continue;
    const Entry en = all[pick(all.size())];
    TRv_XmlElement* e = en.node;
    switch (pick(12)) {
      case 0:  // take out of its tree and keep
        if (en.parent) {
          ASSERT_TRUE(en.parent->nodes()->Extract(e));
          e->setParent(nullptr);
          kept.push_back(e);
        }
        break;
      case 1:  // hang a kept subtree under an element outside it
        if (!kept.empty()) {
          const std::size_t k = pick(kept.size());
          // Hanging a subtree under one of its own nodes would form a cycle, so an element inside
          // kept[k] is skipped.
          if (en.keptIndex != k) {
            e->add(kept[k]);
            kept[k]->setParent(e);
            // Once attached, the subtree belongs to e's tree and leaves the kept list.
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
          }
        }
        break;
      case 2:
        e->setName(pick(2) ? longText : "n");
        break;
      case 3:
        e->setAttributeRaw(pick(2) ? "a" : "c", pick(2) ? longText + longText : "v");
        break;
      case 4:
        if (TRv_XmlAttribute* a = e->findAttribute("b")) {
          e->removeAttribute(a);
          // The removed attribute now belongs to the test. Only "b" goes here, and no step ever
          // rewrites "b", so its value stays longText until it is freed.
          loose.push_back(a);
        }
        break;
      case 5:
        e->rawValueRef().append(longText);
        break;
      case 6:
        if (en.parent) en.parent->remove(e);
        break;
      case 7:
        if (pick(4) == 0) e->clear();
        break;
      case 8:
        e->clearAttributes();
        break;
      case 9:
        // A child made without a document still joins e's list.
        rtl::Create<TRv_XmlElement>(nullptr, e, "", pick(2) ? longText : "made");
        break;
      case 10:  // a document goes while its nodes may live on elsewhere
        // Erasing the unique_ptr destroys the document, while subtrees taken from it may still sit
        // in kept or in other trees.
        if (!docs.empty() && pick(4) == 0) docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(pick(docs.size())));
        break;
      default:
        if (!loose.empty() && pick(2) == 0) {
          EXPECT_EQ(loose.back()->getRawValue(), longText);
          rtl::Free(loose.back());
          loose.pop_back();
        }
        if (!kept.empty() && pick(3) == 0) {
          const std::size_t k = pick(kept.size());
          rtl::Free(kept[k]);
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
    }
    // Read every remaining node, so that a released piece is touched here.
    all.clear();
    for (auto& d : docs) walk(d.top, nullptr, std::string::npos);
    for (std::size_t k = 0; k < kept.size(); ++k) walk(kept[k], nullptr, k);
    for (const Entry& x : all) {
      // Summing lengths forces a read of every name, namespace, value and attribute value.
      checksum += x.node->name().size() + x.node->namespace_().size() + x.node->getRawValue().size();
      if (x.node->attributes())
        for (const TRv_XmlAttribute* a : *x.node->attributes()) checksum += a->getRawValue().size();
    }
  }
  EXPECT_GT(checksum, 0u);
  // Kept subtrees are freed before the documents go, and the loose attributes last.
  for (TRv_XmlElement* k : kept) rtl::Free(k);
  docs.clear();
  for (TRv_XmlAttribute* a : loose) rtl::Free(a);
}

TEST(XmlNodes, TextsAndTablesAcrossTheirSizeLimits) {
  // Short texts stay inside the node, longer ones take memory of the load or the heap, the
  // longest a block of their own; texts with references decode into the same memory.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 64, 20000, 70000};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string raw, decoded;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>('a' + i % 26);
      // Every seventh character from the fourth on is an escaped "&"; e.g. n=4 gives raw
      // "abc&amp;" and decoded "abc&".
      if (i % 7 == 3) {
        raw += "&amp;";
        decoded += '&';
      } else {
        raw += c;
        decoded += c;
      }
    }
    auto doc = xmltest::Load("<?xml version=\"1.0\"?><top v=\"" + raw + "\">" + raw + "<d><![CDATA[" + raw +
                             "]]></d><after w=\"x\"/></top>");
    TRv_XmlElement* top = xmltest::Top(*doc);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->getAttributeRaw("v"), decoded);
    EXPECT_EQ(top->rawValue(), decoded);
    // CDATA content is not decoded, so it keeps the raw text.
    EXPECT_EQ(top->find("d")->nodes()->operator[](0)->rawValue(), raw);
    EXPECT_EQ(top->find("after")->getAttributeRaw("w"), "x");
    // Grown after the load in small steps, on a loaded and on a built node.
    TRv_XmlElement built(doc.get(), nullptr, "", "b");
    for (TRv_XmlElement* e : {top, &built}) {
      std::string expected(e->rawValue());
      for (int k = 0; k < 20; ++k) {
        // Twenty appends of four bytes grow the text by 80 bytes, past 16 bytes for the short
        // starts.
        e->rawValueRef().append("0123");
        expected += "0123";
      }
      EXPECT_EQ(e->rawValue(), expected);
      e->rawValueRef().assign(std::string_view(raw));
      EXPECT_EQ(e->getRawValue(), raw);
      e->rawValueRef().clear();
      EXPECT_TRUE(e->rawValue().empty());
    }
  }
}

TEST(XmlNodes, TableEntriesStayUnique) {
  // A repeated attribute in a file takes the first one's place; a node already in the table
  // is not entered a second time, whatever its name is now.
  auto doc = xmltest::Load("<?xml version=\"1.0\"?><top x=\"1\" y=\"2\" x=\"3\"/>");
  // The repeated x keeps the first x's place but takes the last value 3, so the order is x then y.
  TRv_XmlElement* top = xmltest::Top(*doc);
  ASSERT_NE(top, nullptr);
  std::vector<std::string> seen;
  for (const TRv_XmlAttribute* a : *top->attributes()) seen.push_back(a->getQualifiedName() + "=" + a->getRawValue());
  EXPECT_EQ(seen, (std::vector<std::string>{"x=3", "y=2"}));

  Tree t;
  auto* a = rtl::Create<TRv_XmlAttribute>(&t.doc, t.top, "", "x");
  // It was entered under "x" and is renamed afterwards; adding it twice more still leaves one
  // entry, which findAttribute now reaches by "y".
  a->setName("y");
  t.top->addAttribute(a);
  t.top->addAttribute(a);
  EXPECT_EQ(t.top->attributes()->Count(), 1u);
  EXPECT_EQ(t.top->findAttribute("y"), a);
  std::size_t entries = 0;
  for (const TRv_XmlAttribute* e : *t.top->attributes()) entries += e == a;
  EXPECT_EQ(entries, 1u);
}

TEST(XmlNodes, LoadsOneAfterAnotherKeepTheirNodes) {
  // Memory of finished loads serves the next ones; a subtree kept from each load must stay
  // intact while later loads reuse what the earlier documents gave back.
  std::string text = "<?xml version=\"1.0\"?><top>";
  // Each of the 2000 elements has a 26-byte value and a 24-byte text, both beyond 15 bytes.
  for (int i = 0; i < 2000; ++i)
    text += "<e i=\"" + std::to_string(i) + "\" t=\"a text longer than fifteen\">body text of the element</e>";
  text += "</top>";
  std::vector<TRv_XmlElement*> kept;
  for (int round = 0; round < 30; ++round) {
    // Each round's document is destroyed at the end of its iteration, so later loads run while
    // earlier kept elements live on.
    auto doc = xmltest::Load(text);
    TRv_XmlElement* top = xmltest::Top(*doc);
    ASSERT_NE(top, nullptr);
    // Round r keeps child r, so each kept element carries its own round number in "i".
    TRv_XmlElement* e = (*top->nodes())[round];
    ASSERT_TRUE(top->nodes()->Extract(e));
    e->setParent(nullptr);
    kept.push_back(e);
  }
  for (int round = 0; round < 30; ++round) {
    EXPECT_EQ(kept[round]->getAttributeRaw("i"), std::to_string(round));
    EXPECT_EQ(kept[round]->getAttributeRaw("t"), "a text longer than fifteen");
    EXPECT_EQ(kept[round]->rawValue(), "body text of the element");
    rtl::Free(kept[round]);
  }
}

TEST(XmlNodes, TextAppendsItself) {
  // Appending a text to itself must read it before its memory is replaced.
  for (const std::string& start : {std::string("short"), std::string(40, 'q') + "end"}) {
    SCOPED_TRACE(start);
    Tree t;
    t.top->setRawValue(start);
    // The argument is the text's own storage; a 5-byte start and a 43-byte start are both tried.
    t.top->rawValueRef().append(t.top->rawValue());
    EXPECT_EQ(t.top->rawValue(), start + start);
  }
}
