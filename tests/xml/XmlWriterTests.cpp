// Saving texts of many chunks: the same bytes through every entry point, chunks handed on
// while the tree is written, and a storing error that leaves the target as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Writer.h"
#include "rtl/Streams.h"

using namespace Norvale;

namespace {

constexpr int kItems = 4000;
const std::string kLongValue = std::string(300000, 'v') + "&";

// A header and a tree whose text is over a megabyte: elements with escaped attributes and
// texts, CDATA holding "]]>", comments, and one value longer than the writer's chunks.
std::unique_ptr<TRv_XmlDocument> BigDocument() {
  auto doc = std::make_unique<TRv_XmlDocument>();
  auto* header = rtl::Create<TRv_XmlElement>(doc.get(), nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  doc->setRoot(header);
  auto* top = rtl::Create<TRv_XmlElement>(doc.get(), header, "", "items");
  for (int i = 0; i < kItems; ++i) {
    auto* item = rtl::Create<TRv_XmlElement>(doc.get(), top, "", "item");
    item->setAttributeRaw("id", std::to_string(i));
    item->setAttributeRaw("name", "a & b < \"c\"\t" + std::to_string(i));
    item->setRawValue("x > y & \r z \xC3\xBC");
    auto* data = rtl::Create<TRv_XmlElement>(doc.get(), item, "", "CDATA");
    data->setKind(TRv_XmlNodeKind::rvData);
    data->setRawValue("a]]>b");
    auto* comment = rtl::Create<TRv_XmlElement>(doc.get(), item, "", "COMMENT");
    comment->setKind(TRv_XmlNodeKind::rvComment);
    comment->setRawValue("note " + std::to_string(i));
  }
  rtl::Create<TRv_XmlElement>(doc.get(), top, "", "long")->setRawValue(kLongValue);
  return doc;
}

// The text of BigDocument, put together by hand.
std::string BigText(bool pBeautify) {
  const std::string nl = pBeautify ? "\r\n" : "", t1 = pBeautify ? "\t" : "", t2 = pBeautify ? "\t\t" : "";
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" + nl + "<items>" + nl;
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    s += t1 + "<item id=\"" + n + "\" name=\"a &amp; b &lt; &quot;c&quot;&#9;" + n + "\">x &gt; y &amp; &#13; z \xC3\xBC" + nl;
    s += t2 + "<![CDATA[a]]]]><![CDATA[>b]]>" + nl;
    s += t2 + "<!--note " + n + "-->" + nl;
    s += t1 + "</item>" + nl;
  }
  s += t1 + "<long>" + std::string(300000, 'v') + "&amp;</long>" + nl;
  s += "</items>" + nl;
  return s;
}

std::string Content(const rtl::TBytesStream& pStream) { return std::string(pStream.Bytes().begin(), pStream.Bytes().end()); }

std::string FileText(const std::string& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempPath(const char* pName) {
  return (std::filesystem::temp_directory_path() / (pName + std::to_string(getpid()) + ".xml")).string();
}

}  // namespace

TEST(XmlWriter, TextsOfManyChunksAreTheSameThroughEverySave) {
  auto doc = BigDocument();
  const std::string path = TempPath("norvale_xml_writer_same_");
  for (bool beautify : {true, false}) {
    SCOPED_TRACE(beautify ? "beautified" : "plain");
    const std::string expected = BigText(beautify);
    EXPECT_EQ(doc->saveToString(beautify), expected);
    const rtl::TBytes bytes = doc->saveToBytes(beautify);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // Over a longer content, over a shorter one, and twice over the same stream.
    rtl::TBytesStream longer(rtl::TBytes(expected.size() + 100000, 'z'));
    longer.SetPosition(12345);
    doc->saveToStream(&longer, beautify);
    EXPECT_EQ(Content(longer), expected);
    rtl::TBytesStream shorter(rtl::TBytes(10, 'z'));
    doc->saveToStream(&shorter, beautify);
    doc->saveToStream(&shorter, beautify);
    EXPECT_EQ(Content(shorter), expected);
    {
      std::ofstream old(path, std::ios::binary);
      old << std::string(expected.size() + 100000, 'x');
    }
    doc->saveToFile(path, beautify);
    EXPECT_EQ(FileText(path), expected);
  }
  std::filesystem::remove(path);
}

TEST(XmlWriter, StreamWriterHandsOnChunksAsItGoes) {
  const std::string piece = "<piece value=\"0123456789\" />";
  rtl::TBytesStream stream(rtl::TBytes(5, 'z'));
  std::string expected;
  {
    TRv_StreamWriter writer(&stream, false);
    for (int i = 0; i < 100000; ++i) {
      writer.write(piece);
      expected += piece;
    }
    // A piece longer than a chunk and escaped texts go the same way.
    writer.write(kLongValue);
    writer.writeAttributeText("\"&<\t\n\r>");
    writer.writeElementText("&<>\r\"");
    writer.writeCData("]]>");
    expected += kLongValue + "&quot;&amp;&lt;&#9;&#10;&#13;>&amp;&lt;&gt;&#13;\"]]]]><![CDATA[>";
    // All but the last chunk has reached the stream already.
    EXPECT_GT(stream.Size(), static_cast<rtl::Int64>(expected.size()) - (1 << 20));
    writer.flush();
  }
  EXPECT_EQ(Content(stream), expected);

  // Into a string, the text follows what the string held; without a target the writer
  // keeps the whole text.
  std::string target = "before:";
  TRv_StreamWriter toString(&target, true);
  TRv_StreamWriter kept(static_cast<rtl::TStream*>(nullptr), true);
  for (TRv_StreamWriter* writer : {&toString, &kept}) {
    writer->indent();
    writer->write("<a>", true);
    writer->crlf();
    writer->writeElementText("1 < 2");
    writer->flush();
  }
  EXPECT_EQ(target, "before:\t<a>\r\n1 &lt; 2");
  EXPECT_EQ(kept.Text(), "\t<a>\r\n1 &lt; 2");
}

TEST(XmlWriter, StoringErrorAfterManyChunksLeavesTheTargetUntouched) {
  auto doc = BigDocument();
  auto* header = dynamic_cast<TRv_XmlElement*>(doc->root());
  ASSERT_NE(header, nullptr);
  auto* top = (*header->nodes())[0];
  // The bad node comes last, deep down, after a megabyte of text.
  auto* last = (*top->nodes())[kItems - 1];
  auto* doctype = rtl::Create<TRv_XmlElement>(doc.get(), last, "", "DOCTYPE");
  doctype->setKind(TRv_XmlNodeKind::rvDocType);

  rtl::TBytesStream stream(rtl::TBytes{'q', 'r'});
  for (bool beautify : {true, false}) {
    try {
      doc->saveToStream(&stream, beautify);
      FAIL() << "no error";
    } catch (const ERv_XmlStoringError& err) {
      EXPECT_STREQ(err.what(), "invalid node kind [\"\" at 0]");
    }
    EXPECT_EQ(Content(stream), "qr");
    EXPECT_THROW(doc->saveToString(beautify), ERv_XmlStoringError);
  }
  const std::string path = TempPath("norvale_xml_writer_untouched_");
  {
    std::ofstream old(path, std::ios::binary);
    old << "old content";
  }
  EXPECT_THROW(doc->saveToFile(path, true), ERv_XmlStoringError);
  EXPECT_EQ(FileText(path), "old content");

  // Children of CDATA sections and comments are not written, so their kinds do not matter.
  last->remove(doctype);
  auto* data = (*last->nodes())[0];
  ASSERT_EQ(data->kind(), TRv_XmlNodeKind::rvData);
  rtl::Create<TRv_XmlElement>(doc.get(), data, "", "DOCTYPE")->setKind(TRv_XmlNodeKind::rvDocType);
  doc->saveToStream(&stream, true);
  EXPECT_EQ(Content(stream), BigText(true));
  doc->saveToFile(path, false);
  EXPECT_EQ(FileText(path), BigText(false));
  std::filesystem::remove(path);
}

namespace {

// Nodes of other classes whose writing fails once it has written something.
template <class TBase>
class TFailing : public TBase {
 public:
  using TBase::TBase;
  void toStream(TRv_StreamWriter& pWriter) const override {
    pWriter.write(" half");
    throw ERv_XmlStoringError(this->document(), &pWriter, "cannot write this one");
  }
};

}  // namespace

TEST(XmlWriter, FailingNodeOfAnotherClassLeavesTheTargetUntouched) {
  // The failure comes after a megabyte of text, when many chunks would have gone on already.
  const std::string path = TempPath("norvale_xml_writer_failing_");
  for (bool attribute : {false, true}) {
    SCOPED_TRACE(attribute ? "attribute" : "element");
    auto doc = BigDocument();
    auto* top = (*dynamic_cast<TRv_XmlElement*>(doc->root())->nodes())[0];
    auto* last = (*top->nodes())[kItems - 1];
    if (attribute) rtl::Create<TFailing<TRv_XmlAttribute>>(doc.get(), last, "", "bad");
    else rtl::Create<TFailing<TRv_XmlElement>>(doc.get(), last, "", "bad");
    rtl::TBytesStream stream(rtl::TBytes{'q', 'r'});
    EXPECT_THROW(doc->saveToStream(&stream, true), ERv_XmlStoringError);
    EXPECT_TRUE(Content(stream) == "qr") << Content(stream).size() << " bytes";
    {
      std::ofstream old(path, std::ios::binary);
      old << "old content";
    }
    EXPECT_THROW(doc->saveToFile(path, false), ERv_XmlStoringError);
    EXPECT_TRUE(FileText(path) == "old content") << FileText(path).size() << " bytes";
  }
  std::filesystem::remove(path);

  // Without such a node the same classes, derived but well-behaved, write the same text.
  auto doc = BigDocument();
  auto* top = (*dynamic_cast<TRv_XmlElement*>(doc->root())->nodes())[0];
  struct TQuiet : TRv_XmlElement {
    using TRv_XmlElement::TRv_XmlElement;
  };
  rtl::Create<TQuiet>(doc.get(), top, "", "quiet");
  rtl::TBytesStream stream(rtl::TBytes{'q', 'r'});
  doc->saveToStream(&stream, false);
  EXPECT_EQ(Content(stream), doc->saveToString(false));
}

namespace {

// An element of another class that writes a mark of its own instead of its children.
struct TMark : TRv_XmlElement {
  using TRv_XmlElement::TRv_XmlElement;
  void toStream(TRv_StreamWriter& pWriter) const override { pWriter.write("<mark />"); }
};

}  // namespace

TEST(XmlWriter, NodesOfAnotherClassDecideWhatFollowsThem) {
  // What a node of another class does not write cannot fail, and what it fails with comes
  // before the errors of nodes written after it.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "mark");
    auto doc = BigDocument();
    auto* top = (*dynamic_cast<TRv_XmlElement*>(doc->root())->nodes())[0];
    TRv_XmlElement* other = failing ? static_cast<TRv_XmlElement*>(rtl::Create<TFailing<TRv_XmlElement>>(doc.get(), top, "", "bad"))
                                    : rtl::Create<TMark>(doc.get(), top, "", "mark");
    rtl::Create<TRv_XmlElement>(doc.get(), other, "", "DOCTYPE")->setKind(TRv_XmlNodeKind::rvDocType);
    if (failing) rtl::Create<TRv_XmlElement>(doc.get(), top, "", "DOCTYPE")->setKind(TRv_XmlNodeKind::rvDocType);
    rtl::TBytesStream stream(rtl::TBytes{'q', 'r'});
    if (failing) {
      try {
        doc->saveToStream(&stream, false);
        FAIL() << "no error";
      } catch (const ERv_XmlStoringError& err) {
        EXPECT_EQ(std::string(err.what()).rfind("cannot write this one", 0), 0u) << err.what();
      }
      EXPECT_EQ(Content(stream), "qr");
    } else {
      doc->saveToStream(&stream, false);
      EXPECT_EQ(Content(stream), doc->saveToString(false));
      EXPECT_NE(Content(stream).find("<mark />"), std::string::npos);
    }
  }
}

namespace {

// An element of another class that writes through the builder the writer is.
struct TAppending : TRv_XmlElement {
  using TRv_XmlElement::TRv_XmlElement;
  void toStream(TRv_StreamWriter& pWriter) const override { pWriter.Append("<appended />"); }
};

}  // namespace

TEST(XmlWriter, NodesOfAnotherClassMayAppendToTheBuilder) {
  TRv_XmlDocument doc;
  auto* top = rtl::Create<TRv_XmlElement>(&doc, nullptr, "", "top");
  doc.setRoot(top);
  rtl::Create<TRv_XmlElement>(&doc, top, "", "x");
  rtl::Create<TAppending>(&doc, top, "", "a");
  rtl::Create<TRv_XmlElement>(&doc, top, "", "y");
  const std::string expected = "<top><x /><appended /><y /></top>";
  EXPECT_EQ(doc.saveToString(false), expected);
  rtl::TBytesStream stream(rtl::TBytes{'q', 'r'});
  doc.saveToStream(&stream, false);
  EXPECT_EQ(Content(stream), expected);
  const std::string path = TempPath("norvale_xml_writer_appending_");
  doc.saveToFile(path, false);
  EXPECT_EQ(FileText(path), expected);
  std::filesystem::remove(path);
}
