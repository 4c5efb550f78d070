// Trees written and read back, checked against independent readers, and damaged texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "XmlTestUtil.h"

using namespace Norvale;

namespace {

// A small generator with a fixed sequence on every platform.
class Rng {
 public:
  // The seed is scaled and offset, so a seed of zero still gives state 1. A zero state would stay
  // zero under the xor-shift steps.
  explicit Rng(std::uint64_t pSeed) : fState(pSeed * 2685821657736338717ull + 1) {}
  // Three xor-shift steps mix the state, then the high 32 bits of the multiplied state become the
  // result.
  std::uint32_t next() {
    fState ^= fState >> 12;
    fState ^= fState << 25;
    fState ^= fState >> 27;
    return static_cast<std::uint32_t>((fState * 2685821657736338717ull) >> 32);
  }
  // Works by modulo, so the result is in [0, n), and below(0) gives 0 instead of dividing by zero.
  std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }

 private:
  std::uint64_t fState;
};

// The pieces cover markup characters, both quotes, the CDATA terminator, tab, CR, LF, multi-byte
// UTF-8 sequences and an already-escaped entity whose five characters must come back literally.
const char* const kPieces[] = {"a", "b", "Z", "7", " ", "&", "<", ">", "\"", "'", "]]>", "]", "\t", "\r",
                               "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "&amp;", "-", "x y"};

std::string RandomText(Rng& r, std::size_t pMax) {
  std::string s;
  // Picks 0 to pMax pieces, so the result may be empty. For example, pMax 6 calls below(7), giving
  // 0 to 6 pieces.
  const std::size_t n = r.below(static_cast<std::uint32_t>(pMax + 1));
  for (std::size_t i = 0; i < n; ++i) s += kPieces[r.below(std::size(kPieces))];
  return s;
}

std::string RandomName(Rng& r) {
  // The first character is a letter, leaving out X and x, so no generated name starts with xml.
  // Neither table has a colon, so generated names never carry a prefix.
  static const char kFirst[] = "ABCDEFGHIJKLMNOPQRSTUVWYZabcdefghijklmnopqrstuvwyz";
  static const char kRest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
  std::string s(1, kFirst[r.below(sizeof(kFirst) - 1)]);
  // Gives one to seven characters in all.
  const std::size_t n = r.below(7);
  for (std::size_t i = 0; i < n; ++i) s += kRest[r.below(sizeof(kRest) - 1)];
  return s;
}

// A comment a standard reader accepts: no "--" and no "-" at the end.
std::string RandomComment(Rng& r) {
  // Drops each '-' that follows a kept '-', then strips trailing dashes. For example, "a--b-"
  // becomes "a-b".
  std::string s = RandomText(r, 6);
  std::string out;
  for (char c : s)
    if (!(c == '-' && !out.empty() && out.back() == '-')) out += c;
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The header is the document root, of kind rvDocument with version 1.0. The single top element of
// each test hangs under it.
TRv_XmlElement* MakeHeader(TRv_XmlDocument& pDoc) {
  auto* header = rtl::Create<TRv_XmlElement>(&pDoc, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  pDoc.setRoot(header);
  return header;
}

// pBudget is shared by reference across the whole recursion. It drops by one for every child
// created (element, CDATA or comment). An element at depth 50 still gets attributes and text but
// no children.
void Fill(Rng& r, TRv_XmlDocument& pDoc, TRv_XmlElement* pElement, int pDepth, bool pDeep, int& pBudget) {
  const std::size_t attrs = r.below(4);
  for (std::size_t i = 0; i < attrs; ++i) pElement->setAttributeRaw(RandomName(r), RandomText(r, 6));
  if (r.below(2)) pElement->setRawValue(RandomText(r, 8));
  if (pDepth >= 50) return;
  // Allows up to four children in the first two levels and up to two below them.
  int children = static_cast<int>(r.below(pDepth < 3 ? 5 : 3));
  // In deep mode the first child at each level is always an element that stays deep, so a chain
  // reaches depth 50. The chain is built first, depth-first, so siblings have not yet spent the
  // budget.
  if (pDeep && children == 0) children = 1;
  for (int i = 0; i < children && pBudget > 0; ++i) {
    --pBudget;
    const std::uint32_t what = r.below(6);
    if (what == 0 && !(pDeep && i == 0)) {
      auto* data = rtl::Create<TRv_XmlElement>(&pDoc, pElement, "", "CDATA");
      data->setKind(TRv_XmlNodeKind::rvData);
      data->setRawValue(RandomText(r, 8));
    } else if (what == 1 && !(pDeep && i == 0)) {
      auto* comment = rtl::Create<TRv_XmlElement>(&pDoc, pElement, "", "COMMENT");
      comment->setKind(TRv_XmlNodeKind::rvComment);
      comment->setRawValue(RandomComment(r));
    } else {
      auto* child = rtl::Create<TRv_XmlElement>(&pDoc, pElement, "", RandomName(r));
      Fill(r, pDoc, child, pDepth + 1, pDeep && i == 0, pBudget);
    }
  }
}

// Any byte up to 32 counts as blank, so control characters are trimmed too, while UTF-8 bytes
// above 127 stay. For example, " \tab\n" gives "ab".
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// The tree as text for comparison: texts trimmed, adjacent CDATA sections joined.
void Canonical(const TRv_XmlElement* pElement, std::string& pOut) {
  // A comment prints as <!text>, with no name, attributes or children.
  switch (pElement->kind()) {
    case TRv_XmlNodeKind::rvComment:
      pOut += "<!" + pElement->getRawValue() + ">";
      return;
    default:
      break;
  }
  pOut += "<" + pElement->getQualifiedName();
  if (pElement->attributes())
    for (const TRv_XmlAttribute* a : *pElement->attributes()) pOut += " " + a->getQualifiedName() + "=[" + a->getRawValue() + "]";
  // Element text is trimmed so the comparison ignores white space at its ends.
  pOut += ">[" + Trim(pElement->getRawValue()) + "]";
  if (pElement->nodes()) {
    // Runs of adjacent CDATA children join into one {…} group. A value holding ]]> cannot stay in
    // a single CDATA section, so it may read back as several sections.
    bool inData = false;
    for (const TRv_XmlElement* child : *pElement->nodes()) {
      if (child->kind() == TRv_XmlNodeKind::rvData) {
        if (!inData) pOut += "{";
        pOut += child->getRawValue();
        inData = true;
        continue;
      }
      if (inData) pOut += "}";
      inData = false;
      Canonical(child, pOut);
    }
    if (inData) pOut += "}";
  }
  pOut += "</>";
}

std::string Canonical(const TRv_XmlDocument& pDoc) {
  std::string out;
  // Only the root's children are printed, so the header itself is skipped. With no root the result
  // is empty.
  if (auto* root = xmltest::Root(pDoc))
    if (root->nodes())
      for (const TRv_XmlElement* child : *root->nodes()) Canonical(child, out);
  return out;
}

// Writes two lowercase hex digits per byte, for example "A" becomes "41". This keeps the expected
// file ASCII whatever bytes the values hold.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A standard reader turns CR LF and a lone CR into LF in raw text: inside CDATA there is no
// reference to keep a CR.
std::string NormalizedLineEnds(const std::string& s) {
  // For example, "a\r\nb\rc" becomes "a\nb\nc".
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

// What a standard reader sees of every element: name, attributes by name, and the
// character data directly inside (text and CDATA), one line each, hex-encoded.
void Expected(const TRv_XmlElement* pElement, std::string& pOut) {
  // Comments, CDATA and other kinds print no line of their own, because the script lists only
  // elements.
  if (pElement->kind() != TRv_XmlNodeKind::rvDefault) return;
  std::vector<std::string> attrs;
  if (pElement->attributes())
    for (const TRv_XmlAttribute* a : *pElement->attributes())
      attrs.push_back(Hex(a->getQualifiedName()) + "=" + Hex(a->getRawValue()));
  // Sorting after hex-encoding matches how the script sorts its pairs, so the lines compare byte
  // for byte.
  std::sort(attrs.begin(), attrs.end());
  // The text is the element's own value followed by each CDATA child's value in order. The script
  // rebuilds the same thing from text and tails.
  std::string text = pElement->getRawValue();
  if (pElement->nodes())
    for (const TRv_XmlElement* child : *pElement->nodes())
      if (child->kind() == TRv_XmlNodeKind::rvData) text += NormalizedLineEnds(child->getRawValue());
  // Writes one line per element in pre-order, the order root.iter() walks.
  pOut += Hex(pElement->name());
  for (const std::string& a : attrs) pOut += " " + a;
  pOut += " | " + Hex(text) + "\n";
  if (pElement->nodes())
    for (const TRv_XmlElement* child : *pElement->nodes()) Expected(child, pOut);
}

// Parses argv[1] with ElementTree and builds the same hex lines. It compares them with the file at
// argv[2] and, on a mismatch, writes both to stderr and exits 1.
const char* kPythonCheck = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
lines = []
for e in root.iter():
    attrs = sorted(k.encode().hex() + "=" + v.encode().hex() for k, v in e.attrib.items())
    text = (e.text or "") + "".join(c.tail or "" for c in e)
    lines.append(" ".join([e.tag.encode().hex()] + attrs) + " | " + text.encode().hex())
got = "\n".join(lines) + "\n"
want = open(sys.argv[2], encoding="ascii").read()
if got != want:
    sys.stderr.write("python3 reads:\n" + got + "expected:\n" + want)
    sys.exit(1)
)";

std::string WriteTemp(const std::string& pName, const std::string& pContent) {
  // The process id keeps two runs of the suite at the same time apart.
  const std::string path =
      (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_" + pName)).string();
  // Binary mode keeps CR bytes unchanged. The stream closes on return, so the file is complete
  // before a command reads it.
  std::ofstream f(path, std::ios::binary);
  f << pContent;
  return path;
}

// Returns the std::system status. The tests expect 0, the status of a command that ran and exited
// 0.
int RunCommand(const std::string& pCommand) { return std::system(pCommand.c_str()); }

// Builds one random document with a single top element.
void RandomDocument(std::uint64_t pSeed, TRv_XmlDocument& pDoc) {
  // The same seed always builds the same tree, so a failing seed can be rerun.
  Rng r(pSeed);
  auto* header = MakeHeader(pDoc);
  auto* top = rtl::Create<TRv_XmlElement>(&pDoc, header, "", RandomName(r));
  int budget = 300;
  // Every fifth seed builds a deep tree, and the budget of 300 caps the child nodes.
  Fill(r, pDoc, top, 1, pSeed % 5 == 0, budget);
}

// Counts levels including e itself, so a leaf gives 1 and the top of a full deep chain gives 50.
int Depth(const TRv_XmlElement* e) {
  int d = 0;
  if (e->nodes())
    for (auto* c : *e->nodes()) d = std::max(d, Depth(c));
  return d + 1;
}

}  // namespace

TEST(XmlRoundTrip, SpecialValuesSurviveAndStandardReadersAgree) {
  TRv_XmlDocument doc;
  auto* header = MakeHeader(doc);
  auto* top = rtl::Create<TRv_XmlElement>(&doc, header, "", "top");
  // Contains every markup character, tab, CR, LF, multi-byte UTF-8 and a literal "&amp;" that must
  // read back as five characters, not as "&".
  const std::string special = "a & b < c > d \" e ' f ]]> g\th\ri\nj \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 &amp;";
  top->setAttributeRaw("v", special);
  auto* text = rtl::Create<TRv_XmlElement>(&doc, top, "", "text");
  text->setRawValue(special);
  // The reader trims element text, so white space at its ends must be written so as to survive.
  const std::string padded = " \t  padded <x> & \"q\"\n  ";
  rtl::Create<TRv_XmlElement>(&doc, top, "", "padded")->setRawValue(padded);
  auto* data = rtl::Create<TRv_XmlElement>(&doc, top, "", "data");
  auto* cdata = rtl::Create<TRv_XmlElement>(&doc, data, "", "CDATA");
  cdata->setKind(TRv_XmlNodeKind::rvData);
  // The extra ]]> sequences force the writer to split the CDATA section.
  cdata->setRawValue(special + "]]>>]]]]>");

  // Both output forms must read back to the same values and the same canonical tree.
  for (bool beautify : {true, false}) {
    SCOPED_TRACE(beautify);
    const std::string saved = doc.saveToString(beautify);
    auto back = xmltest::Load(saved);
    auto* t = xmltest::Top(*back);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getAttributeRaw("v"), special);
    EXPECT_EQ(t->find("text")->getRawValue(), special);
    EXPECT_EQ(t->find("padded")->getRawValue(), padded);
    EXPECT_EQ(Canonical(*back), Canonical(doc));
  }

  const std::string path = WriteTemp("norvale_xml_special.xml", doc.saveToString(true));
  // xmllint --noout exits 0 only when the file is well-formed.
  EXPECT_EQ(RunCommand("xmllint --noout " + path), 0);
  // Python gets the flat form, because beautified output would add white space to element text and
  // tails.
  const std::string flat = WriteTemp("norvale_xml_special_flat.xml", doc.saveToString(false));
  std::string expected;
  Expected(top, expected);
  const std::string want = WriteTemp("norvale_xml_special.expected", expected);
  const std::string script = WriteTemp("norvale_xml_check.py", kPythonCheck);
  EXPECT_EQ(RunCommand("/usr/bin/python3 " + script + " " + flat + " " + want), 0);
  for (const std::string& p : {path, flat, want, script}) std::filesystem::remove(p);
}

TEST(XmlRoundTrip, RandomTreesReadBackEqual) {
  // The script is written once and reused for every seed.
  const std::string script = WriteTemp("norvale_xml_check_random.py", kPythonCheck);
  int deepest = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    TRv_XmlDocument doc;
    RandomDocument(seed, doc);
    // Tracks the deepest tree so the final check proves the deep seeds really reach depth 50.
    deepest = std::max(deepest, Depth(xmltest::Top(doc)));
    const std::string want = Canonical(doc);
    for (bool beautify : {true, false}) {
      auto back = xmltest::Load(doc.saveToString(beautify));
      ASSERT_EQ(Canonical(*back), want) << beautify;
    }
    if (seed <= 6) {
      // A few of them through the standard readers too.
      const std::string path = WriteTemp("norvale_xml_random.xml", doc.saveToString(seed % 2 == 0));
      EXPECT_EQ(RunCommand("xmllint --noout " + path), 0);
      const std::string flat = WriteTemp("norvale_xml_random_flat.xml", doc.saveToString(false));
      std::string expected;
      Expected(xmltest::Top(doc), expected);
      const std::string wantPath = WriteTemp("norvale_xml_random.expected", expected);
      EXPECT_EQ(RunCommand("/usr/bin/python3 " + script + " " + flat + " " + wantPath), 0);
      for (const std::string& p : {path, flat, wantPath}) std::filesystem::remove(p);
    }
  }
  std::filesystem::remove(script);
  EXPECT_GE(deepest, 50);
}

TEST(XmlRoundTrip, DamagedTextsGiveADocumentOrAParseError) {
  // The hand-written fixtures add namespaces, a processing instruction and a DOCTYPE, which the
  // generator never produces.
  std::vector<std::string> fixtures = {
      "<?xml version=\"1.0\"?><a b=\"1\" xmlns:p=\"u\"><p:c d='2'>x &amp; y</p:c><![CDATA[ z ]]><!-- c --></a>",
      "<?xml-stylesheet href=\"s\"?><a/>",
      "<!DOCTYPE a><a><b/></a>",
  };
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    TRv_XmlDocument doc;
    RandomDocument(seed, doc);
    fixtures.push_back(doc.saveToString(seed % 2 == 1));
  }
  // A UTF-16 copy of the first fixture sends mutations through the non-UTF-8 input path too.
  fixtures.push_back(xmltest::Utf16(fixtures[0], false));

  // The fixed seed makes every case number repeat between runs.
  Rng r(12345);
  int loaded = 0, failed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = fixtures[r.below(static_cast<std::uint32_t>(fixtures.size()))];
    const int edits = 1 + static_cast<int>(r.below(4));
    for (int k = 0; k < edits; ++k) {
      // The position is chosen once for whichever edit follows, and it is 0 on an empty string.
      const std::size_t at = s.empty() ? 0 : r.below(static_cast<std::uint32_t>(s.size()));
      switch (r.below(5)) {
        case 0:  // flip
          if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << r.below(8)));
          break;
        case 1:  // insert
          s.insert(at, 1, static_cast<char>(r.below(256)));
          break;
        case 2:  // delete
          // erase clamps the count at the end of the string.
          if (!s.empty()) s.erase(at, 1 + r.below(8));
          break;
        case 3:  // truncate
          // Because at is less than the size, truncation always shortens a non-empty string.
          s.resize(at);
          break;
        default: {  // splice a piece of another fixture in
          const std::string& other = fixtures[r.below(static_cast<std::uint32_t>(fixtures.size()))];
          // substr clamps at the end, so up to 39 bytes are spliced in.
          const std::size_t from = r.below(static_cast<std::uint32_t>(other.size()));
          s.insert(at, other.substr(from, r.below(40)));
        }
      }
    }
    // Loading must either succeed or throw ERv_XmlParseError. Any other std::exception fails the
    // test and reports the case number.
    TRv_XmlDocument doc;
    try {
      doc.loadFromBytes(rtl::TBytes(s.begin(), s.end()));
      ++loaded;
      try {
        // Saving a loaded damaged document may throw ERv_XmlStoringError, which is tolerated.
        doc.saveToString(r.below(2) == 0);
      } catch (const ERv_XmlStoringError&) {
      }
    } catch (const ERv_XmlParseError&) {
      ++failed;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "case " << i << ": " << e.what();
    }
  }
  // Both outcomes must occur, showing the edits produce both accepted and rejected texts.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}
