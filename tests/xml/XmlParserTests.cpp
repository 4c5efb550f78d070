// Reading text into the tree and writing it back: messages, bytes, encodings, escaping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "XmlTestUtil.h"
#include "rtl/Streams.h"

using namespace Norvale;
using xmltest::Load;
using xmltest::LoadError;
using xmltest::Top;

namespace {

// One row holds the input text and the exact what() it must raise; in the shapes test below, a row
// may give a saved tree instead.
struct ErrorCase {
  const char* text;
  const char* message;
};

const char* kHeader = "<?xml version=\"1.0\"?>";

// Prepends the plain header to a body.
std::string Header(const std::string& pBody) { return std::string(kHeader) + pBody; }

}  // namespace

TEST(XmlParser, ErrorsCarryTheirMessagesAndPositions) {
  // Messages end with the quoted filename and a position counted in characters, not bytes: the
  // two-byte sequence gives the same 7 as "x", and the four-byte one gives 8. Encoding errors
  // report position 0 wherever the bad bytes are.
  const ErrorCase cases[] = {
      {"<a>x</b>", "failed to close tag \"a\" - closing tag \"b\" found instead [\"\" at 7]"},
      {"<a>\xC3\xA9</b>", "failed to close tag \"a\" - closing tag \"b\" found instead [\"\" at 7]"},
      {"<a>\xF0\x9F\x98\x80</b>", "failed to close tag \"a\" - closing tag \"b\" found instead [\"\" at 8]"},
      {"<a></a >", "invalid character in closing tag a [\"\" at 7]"},
      {"<p:a/>", "namespace \"p\" not defined for tag \"a\" [\"\" at 6]"},
      {"<a p:x=\"1\" xmlns:p=\"u\"/>", "namespace \"p\" not defined for attribute \"x\" [\"\" at 10]"},
      {"<a b c=\"1\">", "invalid character while parsing attribute \"b\" [\"\" at 6]"},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?>", "xml header already exist [\"\" at 26]"},
      {"<?php", "xml header expected [\"\" at 5]"},
      {"<?xml:a?>", "namespace declaration not allowed for xml core node [\"\" at 5]"},
      {"<a>", "tag \"a\" not closed [\"\" at 3]"},
      {"<a", "unexpected end of data (#$FFFF) [\"\" at 2]"},
      {"<a>>", "invalid character \">\" found [\"\" at 4]"},
      {"x", "node values only allowed for element nodes [\"\" at 1]"},
      {"</a>", "parent node is not a xml element [\"\" at 2]"},
      {"x<a/>", "node values only allowed for element nodes [\"\" at 1]"},
      {"<a/ >", "\">\" expected behind \"/\" [\"\" at 4]"},
      {"<a ?>", "invalid charater \"?\" - only allowed for xml header tag [\"\" at 4]"},
      {"<?xml version=\"1\"?x", "invalid charater - \">\" expected behind \"?\" [\"\" at 19]"},
      {"<!-x-->", "\"<!--\" expected for valid comment, but \"<!-\" found [\"\" at 4]"},
      {"<!--x->", "invalid character found - \"-\" expected [\"\" at 7]"},
      {"<!DOC x>", "\"<!DOCTYPE\" expected for valid doctype-definition, but \"<!D?\" found [\"\" at 5]"},
      {"<!DOCTYPE x", "invalid character found - \">\" expected [\"\" at 11]"},
      {"<![CDAT[x]]>", "invalid character - \"CDATA[\" expected behind \"<![\" [\"\" at 7]"},
      {"<![CDATA x]]>", "invalid character - \"[\" expected behind \"<![CDATA\" [\"\" at 9]"},
      {"<![CDATA[x]>", "invalid character found - \"]\" expected [\"\" at 12]"},
      {"<a =\"1\">", "invalid character for token [\"\" at 3]"},
      {"<a b=1>", "invalid character [\"\" at 5]"},
      {"<a xmlns:p=\"u\" xmlns:q", "unexpected end of data (#$FFFF) [\"\" at 22]"},
      {"<a>\xFF</a>", "invalid character encoding [\"\" at 0]"},
      {"<a>\xC3</a>", "invalid character encoding [\"\" at 0]"},
      {"<a>\xED\xA0\x80</a>", "invalid character encoding [\"\" at 0]"},
      {"<a>\xC0\xAF</a>", "invalid character encoding [\"\" at 0]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    // LoadError returns the message of the failed load, which is compared whole.
    EXPECT_EQ(LoadError(c.text), c.message);
  }
  // The filename is placed in the suffix as given; its "%s" is not read as a format.
  EXPECT_EQ(LoadError("<a>x</b>", "50%s.xml"),
            "failed to close tag \"a\" - closing tag \"b\" found instead [\"50%s.xml\" at 7]");
  // The length 4 keeps the NUL in the string. It is reported as #0 at position 4, whereas a real
  // end of data shows #$FFFF.
  EXPECT_EQ(LoadError(std::string("<a \0", 4)), "unexpected end of data (#0) [\"\" at 4]");
}

TEST(XmlParser, AcceptedTexts) {
  {
    // Single quotes are accepted, and a name without "=" becomes an empty attribute when ">"
    // follows. Text pieces around a child are trimmed and joined, so "  x  " and "  y  " give
    // "xy".
    auto doc = Load("<?xml version='1.0'?><a b>  x  <c/>  y  </a>");
    ASSERT_NE(Top(*doc), nullptr);
    EXPECT_EQ(xmltest::Root(*doc)->getAttributeRaw("version"), "1.0");
    EXPECT_EQ(Top(*doc)->getRawValue(), "xy");
    ASSERT_NE(Top(*doc)->findAttribute("b"), nullptr);
    EXPECT_EQ(Top(*doc)->getAttributeRaw("b"), "");
  }
  {
    auto doc = Load(Header("<p:a xmlns:p=\"u\"><p:b/></p:a>"));
    ASSERT_NE(Top(*doc), nullptr);
    EXPECT_EQ(Top(*doc)->getQualifiedName(), "p:a");
    EXPECT_NE(Top(*doc)->getNamespace("p"), nullptr);
    // saveToString(false) writes no line breaks and writes an empty element as "<p:b />", with a
    // space.
    EXPECT_NE(doc->saveToString(false).find("<p:a xmlns:p=\"u\"><p:b /></p:a>"), std::string::npos);
  }
  {
    auto doc = Load(Header("<a xmlns:p=\"u\" p:x=\"1\"/>"));
    EXPECT_EQ(Top(*doc)->getAttributeRaw("p:x"), "1");
  }
  {
    // References decode; a bare "&" stays as it stands.
    auto doc = Load(Header("<a v=\"&lt;&amp;&quot;&#65;&#x42;&#0;&bogus; & &#xD800;\">&amp;</a>"));
    // Known named and numeric references decode (&#65; to A, &#x42; to B). &#0;, the unknown
    // &bogus;, a bare "&" and &#xD800; stay as written.
    EXPECT_EQ(Top(*doc)->getRawValue(), "&");
    EXPECT_EQ(Top(*doc)->getAttributeRaw("v"), "<&\"AB&#0;&bogus; & &#xD800;");
  }
  {
    auto doc = Load(Header("<a><![CDATA[ a < b ]]><!-- c &amp; --></a>"));
    // The CDATA becomes a child of kind rvData and keeps its blanks; the comment's text is kept
    // undecoded.
    auto* data = (*Top(*doc)->nodes())[0];
    EXPECT_EQ(data->kind(), TRv_XmlNodeKind::rvData);
    EXPECT_EQ(data->getRawValue(), " a < b ");
    EXPECT_EQ((*Top(*doc)->nodes())[1]->getRawValue(), " c &amp; ");
    EXPECT_NE(doc->saveToString(false).find("<![CDATA[ a < b ]]>"), std::string::npos);
  }
  {
    // Before the header: parsed and dropped.
    auto doc = Load("<!-- x --><!DOCTYPE a><![CDATA[y]]>" + Header("<a/>"));
    // Only the element remains under the header; the comment, doctype and CDATA before it leave
    // nothing.
    EXPECT_NE(Top(*doc), nullptr);
    EXPECT_EQ(xmltest::Root(*doc)->nodes()->Count(), 1);
  }
}

// A text without header reads as if '<?xml version="1.0" encoding="UTF-8"?>' stood first.
TEST(XmlParser, TextWithoutHeaderGetsOne) {
  // Every case runs twice, the second time with a hook that counts its calls but supplies no node.
  for (bool hook : {false, true}) {
    SCOPED_TRACE(hook ? "with a hook" : "plain");
    const struct {
      std::string text;
      int children;  // of the header
      std::string written;
    } cases[] = {
        {"<doc a=\"1\">text</doc>", 1, "<doc a=\"1\">text</doc>"},
        {"\r\n <a><b/></a>", 1, "<a><b /></a>"},
        {"<!-- c --><![CDATA[d]]> <a/>", 3, "<!-- c --><![CDATA[d]]><a />"},
        {"<a/><b/>", 2, "<a /><b />"},
        {"<a/>x", 1, "<a />"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      TRv_XmlDocument doc;
      int hooked = 0;
      if (hook)
        doc.setOnCreateNode([&hooked](TRv_XmlDocument*, TRv_StreamReader*, TRv_XmlNode*, const std::string&,
                                      const std::string&, TRv_XmlNodeKind, TRv_XmlNode*&) { ++hooked; });
      doc.loadFromString(c.text);
      auto* root = xmltest::Root(doc);
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(root->name(), "xml");
      EXPECT_EQ(root->kind(), TRv_XmlNodeKind::rvDocument);
      EXPECT_EQ(root->getAttributeRaw("version"), "1.0");
      EXPECT_EQ(root->getAttributeRaw("encoding"), "UTF-8");
      ASSERT_NE(root->nodes(), nullptr);
      // The header's children: "<a/>x" drops the trailing text, and a comment and CDATA before the
      // first element stay, unlike before a real header.
      EXPECT_EQ(root->nodes()->Count(), c.children);
      if (hook) {
        EXPECT_GT(hooked, 2);  // the header and its two attributes went through the hook too
      }
      const std::string saved = doc.saveToString(false);
      // The saved header also carries encoding and standalone; loading the saved text and saving
      // it again must give the same bytes.
      EXPECT_EQ(saved, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" + c.written) << saved;
      // What is saved loads to the same text again.
      EXPECT_EQ(Load(saved)->saveToString(false), saved);
    }
  }
  // After the loop: a doctype before the element stays in the tree; an empty or blank text, or a
  // lone comment, gives no root; and a header behind an element fails as a second header at
  // position 9.
  auto doc = Load("<doc a=\"1\">text</doc>");
  ASSERT_NE(Top(*doc), nullptr);
  EXPECT_EQ(Top(*doc)->name(), "doc");
  EXPECT_EQ(Top(*doc)->getAttributeRaw("a"), "1");
  EXPECT_EQ(Top(*doc)->getRawValue(), "text");
  EXPECT_EQ(doc->node_count(), 2);  // the implied header is no tag of the text
  // A doctype before the first element stays in the tree, as after a header.
  doc = Load("<!DOCTYPE doc><doc/>");
  ASSERT_NE(xmltest::Root(*doc), nullptr);
  ASSERT_EQ(xmltest::Root(*doc)->nodes()->Count(), 2);
  EXPECT_EQ((*xmltest::Root(*doc)->nodes())[0]->kind(), TRv_XmlNodeKind::rvDocType);
  EXPECT_EQ(Top(*doc)->name(), "doc");
  // Nothing to read, or no element before the text: as before.
  for (const char* text : {"", "  ", "<!-- c -->"}) EXPECT_EQ(Load(text)->root(), nullptr) << text;
  // A header after an element is a second one.
  EXPECT_EQ(LoadError("<a/><?xml version=\"1.0\"?>"), "xml header already exist [\"\" at 9]");
}

TEST(XmlWriter, WritesTheExactBytes) {
  TRv_XmlDocument doc;
  auto* header = rtl::Create<TRv_XmlElement>(&doc, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  doc.setRoot(header);
  auto* a = rtl::Create<TRv_XmlElement>(&doc, header, "", "a");
  rtl::Create<TRv_XmlElement>(&doc, a, "", "b");
  // With beautify, lines end in CRLF and children are indented by one tab per level.
  EXPECT_EQ(doc.saveToString(true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a>\r\n\t<b />\r\n</a>\r\n");
  EXPECT_EQ(doc.saveToString(false), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a><b /></a>");
  rtl::TBytes bytes = doc.saveToBytes(true);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), doc.saveToString(true));

  // Saving over a longer content leaves exactly the new bytes.
  rtl::TBytesStream stream(rtl::TBytes(5000, 'z'));
  doc.saveToStream(&stream, true);
  EXPECT_EQ(stream.Size(), static_cast<rtl::Int64>(bytes.size()));
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), doc.saveToString(true));

  // A value right after the opening tag; an emptied child list still writes its lines.
  a->setRawValue("v");
  auto* c = rtl::Create<TRv_XmlElement>(&doc, header, "", "c");
  rtl::Create<TRv_XmlElement>(&doc, c, "", "d");
  c->clear();
  c->setRawValue("w");
  auto* e = rtl::Create<TRv_XmlElement>(&doc, header, "", "e");
  auto* gone = rtl::Create<TRv_XmlElement>(&doc, e, "", "f");
  e->remove(gone);
  // c, whose list clear() dropped, and e, whose list remove() left empty, are both written on one
  // line with no child lines.
  EXPECT_EQ(doc.saveToString(true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a>v\r\n\t<b />\r\n</a>\r\n"
            "<c>w</c>\r\n<e />\r\n");

  // An element given the rvDocType kind makes saving throw, at position 0 since no reader is
  // involved.
  auto* doctype = rtl::Create<TRv_XmlElement>(&doc, header, "", "DOCTYPE");
  doctype->setKind(TRv_XmlNodeKind::rvDocType);
  try {
    doc.saveToString(true);
    FAIL() << "no error";
  } catch (const ERv_XmlStoringError& err) {
    EXPECT_STREQ(err.what(), "invalid node kind [\"\" at 0]");
  }
  // A storing error leaves the target stream untouched.
  rtl::TBytesStream untouched(rtl::TBytes{'q'});
  // The failed save leaves the one-byte stream as it was.
  EXPECT_THROW(doc.saveToStream(&untouched, false), ERv_XmlStoringError);
  EXPECT_EQ(untouched.Size(), 1);
}

// A plain attribute named like a declared prefix takes the declaration's entry in the
// attribute table; the declaration stays in the namespace table and is written from there.
TEST(XmlWriter, DeclarationsHiddenByAnAttributeAreWritten) {
  // The plain attribute p and the declaration xmlns:p share a name in the attribute table.
  auto doc = Load(Header("<a xmlns:p=\"u\" p=\"1\"><p:b/></a>"));
  ASSERT_NE(Top(*doc), nullptr);
  EXPECT_EQ(Top(*doc)->getAttributeRaw("p"), "1");
  ASSERT_NE(Top(*doc)->getNamespace("p"), nullptr);
  // Both are written, the declaration first, as in the text.
  EXPECT_NE(doc->saveToString(false).find("<a xmlns:p=\"u\" p=\"1\"><p:b /></a>"), std::string::npos);
  for (bool beautify : {true, false}) {
    SCOPED_TRACE(beautify);
    const std::string text = doc->saveToString(beautify);
    // An empty LoadError means the saved text loads without error; saving it again must reproduce
    // it byte for byte.
    EXPECT_EQ(LoadError(text), "");
    auto again = Load(text);
    ASSERT_NE(Top(*again), nullptr);
    EXPECT_EQ(Top(*again)->getAttributeRaw("p"), "1");
    ASSERT_NE(Top(*again)->getNamespace("p"), nullptr);
    EXPECT_EQ(Top(*again)->getNamespace("p")->getRawValue(), "u");
    EXPECT_EQ(again->saveToString(beautify), text);
  }
  // A declaration entered in the namespace table alone is written as well.
  TRv_XmlDocument built;
  auto* header = rtl::Create<TRv_XmlElement>(&built, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  built.setRoot(header);
  auto* a = rtl::Create<TRv_XmlElement>(&built, header, "", "a");
  // The declaration is created without a parent and entered only through addNamespace; its raw
  // value is the URI.
  a->addNamespace(rtl::Create<TRv_XmlNamespace>(&built, nullptr, "", "q"));
  a->getNamespace("q")->setRawValue("w");
  // An element with namespace q is written as "q:c".
  rtl::Create<TRv_XmlElement>(&built, a, "q", "c");
  EXPECT_NE(built.saveToString(false).find("<a xmlns:q=\"w\"><q:c /></a>"), std::string::npos);
  EXPECT_EQ(LoadError(built.saveToString(true)), "");
}

TEST(XmlReader, EncodingsAndChunkBoundaries) {
  const std::string text = Header("<a v=\"\xC3\xA9\xF0\x9F\x98\x80\">\xE2\x82\xAC x</a>");
  std::string expected;
  {
    auto doc = Load(text);
    // The reference output comes from the plain UTF-8 text; each variant below must save to the
    // same.
    expected = doc->saveToString(false);
  }
  // A UTF-8 byte order mark, then two UTF-16 forms made by the helper.
  for (const std::string& variant : {"\xEF\xBB\xBF" + text, xmltest::Utf16(text, false), xmltest::Utf16(text, true)}) {
    TRv_XmlDocument doc;
    doc.loadFromBytes(rtl::TBytes(variant.begin(), variant.end()));
    EXPECT_EQ(doc.saveToString(false), expected);
  }
  // Broken UTF-16: a lone low surrogate, a lone high surrogate at the end, an odd byte.
  for (const std::string& bad : {std::string("\xFF\xFE<\0\x00\xDC", 6), std::string("\xFF\xFE<\0\x00\xD8", 6),
                                 std::string("\xFF\xFE<\0a", 5)}) {
    TRv_XmlDocument doc;
    try {
      doc.loadFromBytes(rtl::TBytes(bad.begin(), bad.end()));
      FAIL() << "no error";
    } catch (const ERv_XmlParseError& e) {
      // Only the start of the message is checked, so the position is not pinned here.
      EXPECT_EQ(std::string(e.what()).rfind("invalid character encoding", 0), 0u) << e.what();
    }
  }
  // A three-byte character over every position around the first chunk's end.
  for (int start = 4090; start <= 4098; ++start) {
    std::string body = Header("<a>");
    // The header and "<a>" take 24 characters, so start 4090 adds 4066 x's and the three-byte
    // character begins at byte offset 4090.
    body += std::string(static_cast<std::size_t>(start) - body.size(), 'x');
    body += "\xE2\x82\xAC</a>";
    auto doc = Load(body);
    const std::string& value = Top(*doc)->getRawValue();
    // The three bytes must come out whole at the end of the value, wherever the split falls.
    EXPECT_EQ(value.substr(value.size() - 3), "\xE2\x82\xAC") << start;
  }
}

TEST(XmlReader, ReaderOperations) {
  rtl::TBytesStream stream(rtl::TBytes{'a', 'b', '\r', '\n', 'c', 'd'});
  TRv_StreamReader reader(&stream);
  // Before any read Current is -1. ReadLine below then consumes "b" and the CRLF, leaving position
  // 4, and revert(2) steps back onto the '\r'.
  EXPECT_EQ(reader.Current(), -1);
  EXPECT_EQ(reader.Peek(), 'b');
  EXPECT_EQ(reader.Read(), 'a');
  EXPECT_EQ(reader.Current(), 'b');
  EXPECT_EQ(reader.ReadLine(), "b");
  EXPECT_EQ(reader.position(), 4);
  reader.revert(2);
  EXPECT_EQ(reader.Read(), '\r');
  // Reverting past the start throws.
  EXPECT_THROW(reader.revert(100), rtl::Exception);
  reader.forward(1);
  EXPECT_EQ(reader.ReadToEnd(), "cd");
  EXPECT_TRUE(reader.EndOfStream());
  // Read returns -1 once the stream is exhausted, and eod() then reports true.
  EXPECT_EQ(reader.Read(), -1);
  EXPECT_TRUE(reader.eod());
  std::vector<char> buffer;
  // setPosition(0) rewinds so that ReadBlock fills three bytes from the start.
  reader.setPosition(0);
  EXPECT_EQ(reader.ReadBlock(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ab\r");
  EXPECT_THROW(TRv_StreamReader(nullptr), rtl::EArgumentNilException);
  // A null second argument throws just as a null stream does.
  EXPECT_THROW(TRv_StreamReader(&stream, nullptr, true, 10), rtl::EArgumentNilException);
}

TEST(XmlParser, NestingDepthIsLimited) {
  auto nested = [](int pDepth) {
    std::string s = kHeader;
    s.reserve(static_cast<std::size_t>(pDepth) * 8 + 32);
    // Each level adds seven bytes, "<a>" and "</a>", within the eight reserved per level.
    for (int i = 0; i < pDepth; ++i) s += "<a>";
    for (int i = 0; i < pDepth; ++i) s += "</a>";
    return s;
  };
  // 1000 levels load; one more fails with the depth message.
  EXPECT_EQ(LoadError(nested(1000)), "");
  EXPECT_EQ(LoadError(nested(1001)).rfind("maximum nesting depth exceeded", 0), 0u);
  std::string deep = kHeader;
  // A million tags that are never closed must also stop at the depth limit, with that message
  // rather than "not closed".
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  EXPECT_EQ(LoadError(deep).rfind("maximum nesting depth exceeded", 0), 0u);
}

TEST(XmlParser, HookSuppliesNodes) {
  // The hook's top-level node stays the hook's; a failed one is released by the parser.
  std::vector<TRv_XmlNode*> made;
  TRv_XmlDocument doc;
  doc.setOnCreateNode([&](TRv_XmlDocument* sender, TRv_StreamReader*, TRv_XmlNode* current, const std::string& ns,
                          const std::string& name, TRv_XmlNodeKind kind, TRv_XmlNode*& node) {
    // The hook supplies nodes only for comments and for default elements named "keep"; the parser
    // makes every other node.
    if (kind == TRv_XmlNodeKind::rvComment || (kind == TRv_XmlNodeKind::rvDefault && name == "keep")) {
      node = rtl::Create<TRv_XmlElement>(sender, current, ns, name);
      node->setKind(kind);
      made.push_back(node);
    }
  });
  doc.loadFromString("<!--c-->" + Header("<keep/><other/>"));
  ASSERT_EQ(made.size(), 2u);
  // The comment before the header comes from the hook with no parent, so the test frees it.
  EXPECT_EQ(made[0]->getRawValue(), "c");
  EXPECT_EQ(made[0]->parent(), nullptr);
  rtl::Free(made[0]);
  EXPECT_EQ(made[1]->name(), "keep");
  // The parser still closes the hook's "keep" element and places it under the header.
  EXPECT_TRUE(made[1]->closed());
  EXPECT_EQ(made[1]->parent(), doc.root());
  // Without header the hook's node goes under the header the document makes.
  made.clear();
  // Without a header, only "keep" goes through the hook; it lands under the implied header next to
  // "other".
  doc.loadFromString("<keep/><other/>");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->parent(), doc.root());
  EXPECT_EQ(xmltest::Root(doc)->nodes()->Count(), 2);

  TRv_XmlDocument failing;
  failing.setOnCreateNode([](TRv_XmlDocument* sender, TRv_StreamReader*, TRv_XmlNode* current, const std::string& ns,
                             const std::string& name, TRv_XmlNodeKind kind, TRv_XmlNode*& node) {
    if (kind == TRv_XmlNodeKind::rvDocument || name == "keep") node = rtl::Create<TRv_XmlElement>(sender, current, ns, name);
    // node is only dereferenced for the document kind, where the line above has just set it.
    if (kind == TRv_XmlNodeKind::rvDocument) node->setKind(kind);
  });
  // <x> is never closed, so the load fails after the hook has made the header and "keep".
  EXPECT_THROW(failing.loadFromString(Header("<keep><x></keep>")), ERv_XmlParseError);
  // Nothing of the partial tree is left in the document.
  EXPECT_EQ(failing.root(), nullptr);
}

TEST(XmlFiles, FilesCarryTheirNameAndTruncate) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("norvale_xml_file_test" + std::to_string(getpid()) + ".xml")).string();
  {
    std::ofstream old(path, std::ios::binary);
    // 10000 bytes of old content, which the save must overwrite and cut off.
    old << std::string(10000, 'x');
  }
  auto doc = Load(Header("<a v=\"1\"/>"));
  doc->saveToFile(path, true);
  // The file size equals the new text, so the longer old content was truncated.
  EXPECT_EQ(std::filesystem::file_size(path), doc->saveToString(true).size());
  TRv_XmlDocument again;
  again.loadFromFile(path);
  // loadFromFile records the path as the filename that messages carry.
  EXPECT_EQ(again.filename(), path);
  EXPECT_EQ(again.saveToString(true), doc->saveToString(true));
  std::filesystem::remove(path);
  TRv_XmlDocument broken;
  // The file is gone, so loading raises a stream error rather than a parse error.
  EXPECT_THROW(broken.loadFromFile(path), rtl::EStreamError);
}

TEST(XmlParser, ScansStopAtEveryOffset) {
  for (std::size_t len = 1; len <= 24; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", offset " << at);
      // Names of one length and first letter differing in a single byte.
      std::string first(len, 'n'), second = first;
      // For at above 0 the names differ at byte at. For 0 both start with 'm' and second ends in
      // 'k', e.g. length 3 gives "mnn" and "mnk"; at length 1 both are "m", and the closing-tag
      // check below is skipped.
      if (at > 0) second[at] = 'm';
      else first[0] = 'm', second[0] = 'm', second[len - 1] = len > 1 ? 'k' : 'm';
      // A value and a text whose special byte lies at the offset.
      std::string value(len, 'v'), text(len, 't');
      value.insert(at, "&amp;");
      text.insert(at, "&lt;");
      // b carries an attribute named like itself, whose value is at 'w's and so empty at offset 0.
      auto doc = Load(Header("<r><" + first + " a=\"" + value + "\">" + text + "</" + first + "><" + second + " " +
                             second + "='" + std::string(at, 'w') + "'/></r>"));
      ASSERT_NE(Top(*doc), nullptr);
      ASSERT_EQ(Top(*doc)->nodes()->Count(), 2);
      auto* a = (*Top(*doc)->nodes())[0];
      auto* b = (*Top(*doc)->nodes())[1];
      EXPECT_EQ(a->name(), first);
      EXPECT_EQ(b->name(), second);
      std::string decodedValue(len, 'v'), decodedText(len, 't');
      decodedValue.insert(at, "&");
      decodedText.insert(at, "<");
      EXPECT_EQ(a->getAttributeRaw("a"), decodedValue);
      EXPECT_EQ(a->getRawValue(), decodedText);
      EXPECT_EQ(b->getAttributeRaw(second), std::string(at, 'w'));
      if (first != second) {
        // Closing with the other name must fail, and the message must name the first.
        const std::string error = LoadError(Header("<r><" + first + "></" + second + "></r>"));
        EXPECT_EQ(error.rfind("failed to close tag \"" + first + "\"", 0), 0u) << error;
      }
      // A stray ">" after at x's fails at every offset.
      EXPECT_EQ(LoadError(Header("<r>" + std::string(at, 'x') + ">" + std::string(len, 'x') + "</r>")).rfind(
                    "invalid character \">\" found", 0),
                0u);
    }
  }
}

TEST(XmlParser, AttributeListsKeepOrderAndLastValues) {
  // Lists of names (a repeat takes the first one's place with the last value), around the
  // table's linear limit, with declarations, long names, values of every short length with
  // and without a reference, and runs of blanks of any length between them.
  const std::string n15(15, 'f'), n16(16, 's'), n17(17, 'x'), n40(40, 'l');
  const std::vector<std::vector<std::string>> lists = {
      {"a"},
      {"a", "b", "c", "d", "e", "f", "g"},
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
      {"a", "b", "a"},
      {"a", "a", "a"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "a"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "a", "j"},
      {"a", "b", "c", "d", "e", "f", "g", "a", "h", "i"},
      {"xmlns:p", "p:x", "a", "p:x"},
      {"a", "xmlns:p", "p:y", "b", "a"},
      {"xmlns:p", "p", "a"},
      {n15, n16, n17, n40, n15, "b", n16},
      {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p1", "p10", "p11", "p12", "p13", "p14", "p15",
       "p16", "p17", "p9"},
  };
  const std::vector<std::string> blanks = {" ", "\t\r\n ", std::string(15, ' '), std::string(16, '\t'),
                                           "\n" + std::string(17, '\t')};
  for (std::size_t l = 0; l < lists.size(); ++l) {
    for (std::size_t shift = 0; shift < 17; ++shift) {
      SCOPED_TRACE(testing::Message() << "list " << l << ", shift " << shift);
      std::string tag = "<top";
      std::vector<std::pair<std::string, std::string>> expected;
      for (std::size_t i = 0; i < lists[l].size(); ++i) {
        const std::string& name = lists[l][i];
        // Values of 0 to 16 bytes; every third one holds a reference at a moving offset.
        const std::size_t length = (i + shift) % 17;
        std::string raw(length, static_cast<char>('0' + i % 10)), decoded = raw;
        if ((i + shift) % 3 == 0) {
          const std::size_t at = (i * 5 + shift) % (length + 1);
          raw.insert(at, "&amp;");
          decoded.insert(at, "&");
        }
        // Quotes alternate between single and double.
        const char quote = (i + shift) % 2 ? '\'' : '"';
        tag += blanks[(i + shift) % blanks.size()] + name + "=" + quote + raw + quote;
        // A declaration is expected under its prefix, as it holds that entry in the attribute
        // table; a repeat keeps its first place and takes the last value.
        const std::string key = name.rfind("xmlns:", 0) == 0 ? name.substr(6) : name;
        auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == key; });
        if (it != expected.end()) it->second = decoded;
        else expected.emplace_back(key, decoded);
      }
      tag += blanks[shift % blanks.size()] + "/>";
      // Once with more text behind the list, once with the list at the very end.
      for (const std::string& text : {Header("<r>" + tag + "<after b=\"1\"/>" + std::string(40, ' ') + "</r>"),
                                      Header("<r>" + tag + "</r>")}) {
        auto doc = Load(text);
        ASSERT_NE(Top(*doc), nullptr);
        // The element under test is r's first child.
        TRv_XmlElement* top = (*Top(*doc)->nodes())[0];
        ASSERT_NE(top->attributes(), nullptr);
        std::vector<std::pair<std::string, std::string>> seen;
        for (const TRv_XmlAttribute* a : *top->attributes()) seen.emplace_back(a->getQualifiedName(), a->getRawValue());
        EXPECT_EQ(seen, expected);
        // Matching the count shows that no duplicate entry was left.
        EXPECT_EQ(top->attributes()->Count(), expected.size());
        for (const auto& [key, value] : expected) EXPECT_EQ(top->getAttributeRaw(key), value) << key;
      }
    }
  }
}

TEST(XmlParser, ShapesWithMoreTextBehindReadAlike) {
  // Names, attribute lists and closing tags take a quicker way while enough checked text lies
  // behind them; a long element after each case keeps them on it. Errors keep their messages
  // and positions, and trees their contents (a case starting with "<r" is the saved tree
  // before that element).
  const std::string pad = "<pad v=\"" + std::string(64, 'x') + "\"/></r>";
  const std::string savedHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  const std::string savedPad = "<pad v=\"" + std::string(64, 'x') + "\" /></r>";
  // Positions include the 21-character header: the first row fails after "<r><a b=\"1\" c d", 15
  // characters, so at 36.
  const ErrorCase cases[] = {
      {"<r><a b=\"1\" c d=\"2\">", "invalid character while parsing attribute \"c\" [\"\" at 36]"},
      {"<r><a b=\"1\"/ >", "\">\" expected behind \"/\" [\"\" at 34]"},
      {"<r><a b=\"1\" ?>", "invalid charater \"?\" - only allowed for xml header tag [\"\" at 34]"},
      {"<r><a b=\"1\" p:x=\"2\">", "namespace \"p\" not defined for attribute \"x\" [\"\" at 40]"},
      {"<r><a b=\"1\" =\"2\">", "invalid character for token [\"\" at 33]"},
      {"<r><a b=\"1 &amp; 2\" c=3>", "invalid character [\"\" at 43]"},
      {"<r><a></b>", "failed to close tag \"a\" - closing tag \"b\" found instead [\"\" at 30]"},
      {"<r><a></a >", "invalid character in closing tag a [\"\" at 31]"},
      {"<r><ab></a>", "failed to close tag \"ab\" - closing tag \"a\" found instead [\"\" at 31]"},
      {"<r><a></ab>", "failed to close tag \"a\" - closing tag \"ab\" found instead [\"\" at 31]"},
      {"<r><a></a:b>", "failed to close tag \"a\" - closing tag \"b\" found instead [\"\" at 32]"},
      {"<r><p:a></a>", "failed to close tag \"a\" - closing tag \"a\" found instead [\"\" at 32]"},
      {"<r><a b=\"\xFF\">", "invalid character encoding [\"\" at 0]"},
      {"<r>\n\t<a b=\"1\"c='2'/>\n\t<a b = \"1\"\t\tc\r\n=\n'2' />", "<r><a b=\"1\" c=\"2\" /><a b=\"1\" c=\"2\" />"},
      {"<r><a b=\"123456789012345678901234567890\" c=\"&lt;123456789012345&gt;\" d=\"12345678901234&amp;\"/>",
       "<r><a b=\"123456789012345678901234567890\" c=\"&lt;123456789012345>\" d=\"12345678901234&amp;\" />"},
      {"<r><a bcdefghijklmnopq=\"1\" bcdefghijklmno=\"2\" p=\"\" q=''/>",
       "<r><a bcdefghijklmnopq=\"1\" bcdefghijklmno=\"2\" p=\"\" q=\"\" />"},
      {"<r><a b=\"1\" b=\"2\" c=\"3\" b=\"4\"/>", "<r><a b=\"4\" c=\"3\" />"},
      {"<r xmlns:p=\"u\"><p:a p:b=\"1\" xmlns:q=\"v\" q:c=\"2\"></p:a><a></a>text &amp; more<b/>",
       "<r xmlns:p=\"u\">text &amp; more<p:a p:b=\"1\" xmlns:q=\"v\" q:c=\"2\" /><a /><b />"},
      {"<r><a><![CDATA[x]]></a><b><!-- c --></b>  <c/>\r\n", "<r><a><![CDATA[x]]></a><b><!-- c --></b><c />"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = Header(c.text + pad);
    const std::string expected(c.message);
    // A row starting with "<r" is loaded and saved. The saved trees show values before children,
    // "&gt;" written back as ">", and single quotes turned into double ones.
    if (expected.rfind("<r", 0) == 0) EXPECT_EQ(Load(text)->saveToString(false), savedHeader + expected + savedPad);
    else EXPECT_EQ(LoadError(text), expected);
  }
}

TEST(XmlReader, Utf8CheckedAtEveryOffset) {
  // Each sequence after ASCII runs of every length up to beyond two blocks, with text behind it.
  const std::vector<std::string> good = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  const std::vector<std::string> bad = {"\xFF", "\xC3y", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x82y",
                                        "\x80"};
  for (std::size_t run = 0; run <= 40; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const std::string before = Header("<a>") + std::string(run, 'x');
    const std::string after = std::string(20, 'y') + "</a>";
    for (const std::string& seq : good) {
      auto doc = Load(before + seq + after);
      EXPECT_EQ(Top(*doc)->getRawValue(), std::string(run, 'x') + seq + std::string(20, 'y'));
    }
    for (const std::string& seq : bad)
      EXPECT_EQ(LoadError(before + seq + after).rfind("invalid character encoding", 0), 0u);
  }
}

namespace {

// The plain text the bytes load into, or their message; with pHooked through a hook that
// supplies no node, which takes the general way everywhere.
std::string Outcome(const std::string& pBytes, bool pHooked) {
  TRv_XmlDocument doc;
  if (pHooked)
    doc.setOnCreateNode([](TRv_XmlDocument*, TRv_StreamReader*, TRv_XmlNode*, const std::string&, const std::string&,
                           TRv_XmlNodeKind, TRv_XmlNode*&) {});
  try {
    // Exactly as many bytes as the text has, so that reading past them is caught.
    doc.loadFromBytes(rtl::TBytes(pBytes.begin(), pBytes.end()));
  } catch (const ERv_XmlParseError& e) {
    // Errors and trees get distinct prefixes, so the two kinds of outcome never compare equal.
    return std::string("error: ") + e.what();
  }
  return "tree: " + doc.saveToString(false);
}

}  // namespace

TEST(XmlParser, EveryEndReadsAlikeOnBothWays) {
  // Texts cut after every byte end right after a name, a quote, "<", "&" and everything else,
  // with the quick ways' margins reached at every place: each cut gives the same tree or the
  // same message, position included, as the general way, in UTF-8 and UTF-16.
  const std::string bodies[] = {
      "<r><abc d=\"1\" efghij='22' k=\"&amp;&#65;x\" l=\"12345678901234567890\"/><abc>t&lt;</abc>"
      "<![CDATA[x]]><!--c--><bcdefghijklmnopq a=\"b\"></bcdefghijklmnopq></r>",
      "<r a=\"123456789012345678901234567890\" b=\"&quot;\" c='x'><p:q xmlns:p=\"u\" p:z=\"1\"></p:q><s/></r >",
  };
  // Every prefix from empty to whole, in UTF-8 and in one UTF-16 form, must give the same outcome
  // with and without the hook.
  for (const std::string& body : bodies) {
    const std::string text = Header(body);
    for (const std::string& bytes : {text, xmltest::Utf16(text, false)})
      for (std::size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string cut = bytes.substr(0, length);
        // ASSERT stops at the first cut that differs instead of reporting every cut after it.
        ASSERT_EQ(Outcome(cut, false), Outcome(cut, true));
      }
  }
}
