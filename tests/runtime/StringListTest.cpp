/*
 * Checks TStringList in these areas: splitting and joining Text on line breaks; delimited and
 * comma text with quoting; name=value access; sorting under each duplicate mode; change events and
 * update batches; ownership of attached objects; assignment and comparison; and loading and saving
 * with encoding detection and byte-order marks. The helpers reduce results to single strings.
 * Lines joins the items with '|', and ErrorOf turns any Exception into "ClassName: Message".
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "rtl/Encoding.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"

using namespace rtl;

namespace {

// Joins with '|' so an empty line shows as an empty field: {"a","","b"} becomes a||b.
std::string Lines(const TStrings& AList) {
  std::string result;
  for (Integer i = 0; i < AList.Count(); ++i) result += (i ? "|" : "") + AList.Strings(i);
  return result;
}

// Runs an action and returns the exception's class and message, or "no error".
template <class Fn>
std::string ErrorOf(Fn AFn) {
  try {
    AFn();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

// Counts destructions through BeforeDestruction, so tests can tell which attached objects the list
// freed. Tests reset Freed before counting.
class TTracked : public TObject {
  NV_CLASS(TTracked, TObject)
 public:
  void BeforeDestruction() override { ++Freed; }
  static inline int Freed = 0;
};
NV_IMPLEMENT_CLASS(TTracked, "StringListTest")

std::string BytesOf(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.Size()));
}

}  // namespace

// --- Text -------------------------------------------------------------------------------

TEST(StringList, TextSplitsAtAnyLineBreak) {
  struct Case {
    const char* In;
    const char* Lines;
    Integer Count;
  };
  // CR LF, LF and CR each end a line, so LF CR and CR CR LF leave an empty line in between. A
  // final break adds no line, so "\n" is one empty line and "" is none.
  const Case cases[] = {
      {"a\r\nb\r\n", "a|b", 2}, {"a\nb", "a|b", 2},          {"a\rb\r", "a|b", 2},
      {"a\r\n\r\nb", "a||b", 3}, {"a\n\rb", "a||b", 3},       {"a\r\r\nb", "a||b", 3},
      {"\n", "", 1},             {"", "", 0},                 {"\r\n\r\n", "|", 2},
      {"one line", "one line", 1},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetText(c.In);
    EXPECT_EQ(Lines(list), c.Lines) << c.In;
    EXPECT_EQ(list.Count(), c.Count) << c.In;
  }
}

TEST(StringList, TextJoinsWithLineBreak) {
  TStringList list;
  list.SetText("a\nb\rc");
  // Text ends every line with CR LF, the last one too while TrailingLineBreak is on.
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n");
  list.SetTrailingLineBreak(false);
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc");
  list.Add("");
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n");  // the empty last line survives a round trip
  list.SetTrailingLineBreak(true);
  list.SetText(list.Text());
  // Reading back with the trailing break restored keeps the empty fourth line.
  EXPECT_EQ(Lines(list), "a|b|c|");

  // A custom break splits at itself only.
  list.SetLineBreak("||");
  // With "||" as the break, LF no longer splits, and the final "||" ends the last line.
  list.SetText("x\ny||z||");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "x\ny");
  EXPECT_EQ(list.Text(), "x\ny||z||");

  TStringList empty;
  EXPECT_EQ(empty.Text(), "");
}

// --- Delimited text ---------------------------------------------------------------------

TEST(StringList, DelimitedTextOutputQuoting) {
  struct Case {
    std::vector<std::string> Items;
    const char* Loose;   // StrictDelimiter false
    const char* Strict;  // StrictDelimiter true
  };
  // Loose mode quotes items holding blanks or tabs; strict mode quotes only items holding the
  // delimiter or the quote. Embedded quotes are doubled. A lone empty item is written as "" so it
  // reads back as one item.
  const Case cases[] = {
      {{"a", "b", "c"}, "a,b,c", "a,b,c"},
      {{"a b", "c"}, "\"a b\",c", "a b,c"},
      {{"x,y"}, "\"x,y\"", "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {{"tab\there"}, "\"tab\there\"", "tab\there"},
      {{""}, "\"\"", "\"\""},
      {{"a", ""}, "a,", "a,"},
      {{"", "a"}, ",a", ",a"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.AddStrings(c.Items);
    EXPECT_EQ(list.DelimitedText(), c.Loose);
    list.SetStrictDelimiter(true);
    EXPECT_EQ(list.DelimitedText(), c.Strict);
    // Whatever was written reads back as the same items.
    list.SetDelimitedText(list.DelimitedText());
    EXPECT_EQ(list.ToStringArray(), c.Items) << c.Strict;
    list.SetStrictDelimiter(false);
    list.SetDelimitedText(list.DelimitedText());
    EXPECT_EQ(list.ToStringArray(), c.Items) << c.Loose;
  }
}

TEST(StringList, DelimitedTextParsing) {
  struct Case {
    const char* In;
    const char* Loose;
    const char* Strict;
  };
  // Loose mode also splits at blanks and trims them; strict mode splits at the delimiter only.
  // Text after a closing quote starts a new item ("ab"cd gives ab and cd), and an unterminated
  // quote runs to the end.
  const Case cases[] = {
      {"a,b,c", "a|b|c", "a|b|c"},
      {"a b,c", "a|b|c", "a b|c"},
      {" a , b ", "a|b", " a | b "},
      {"\"a b\",c", "a b|c", "a b|c"},
      {"\"say \"\"hi\"\"\",x", "say \"hi\"|x", "say \"hi\"|x"},
      {"a,,b", "a||b", "a||b"},
      {"a,", "a|", "a|"},
      {"\"\"", "", ""},
      {"\"unterminated", "unterminated", "unterminated"},
      {"\"ab\"cd,e", "ab|cd|e", "ab|cd|e"},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetDelimitedText(c.In);
    EXPECT_EQ(Lines(list), c.Loose) << c.In;
    list.SetStrictDelimiter(true);
    list.SetDelimitedText(c.In);
    EXPECT_EQ(Lines(list), c.Strict) << c.In;
  }
  TStringList list;
  list.SetDelimitedText("");
  EXPECT_EQ(list.Count(), 0);
  list.SetDelimitedText(std::string("a\0b", 3));  // an embedded NUL separates like a blank
  EXPECT_EQ(Lines(list), "a|b");
}

TEST(StringList, CustomDelimiterAndCommaText) {
  TStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  list.SetStrictDelimiter(true);
  list.SetDelimitedText("a b;'c;d';'it''s';x''y");  // quotes are doubled inside quotes only
  // x''y was not quoted, so its quote characters stay as written.
  EXPECT_EQ(Lines(list), "a b|c;d|it's|x''y");
  list.Delete(3);
  // Writing quotes c;d because it holds the delimiter and doubles the quote in it's.
  EXPECT_EQ(list.DelimitedText(), "a b;'c;d';'it''s'");
  // CommaText keeps to ',' and '"' with blanks separating, whatever the settings say.
  EXPECT_EQ(list.CommaText(), "\"a b\",c;d,it's");
  list.SetCommaText("x y,\"p;q\"");
  // p;q stays one item because only ',' and blanks split comma text.
  EXPECT_EQ(Lines(list), "x|y|p;q");
}

// --- Name=value pairs -------------------------------------------------------------------

TEST(StringList, NamesAndValues) {
  TStringList list;
  // AddPair chains. A line without '=' has an empty name, and only the first '=' splits, so Eq=a=b
  // has the value a=b.
  list.AddPair("Width", "10").AddPair("Height", "20");
  list.Add("plain");
  list.Add("Empty=");
  list.Add("Eq=a=b");
  EXPECT_EQ(list.Names(0), "Width");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(1), "20");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.Values("height"), "20");  // names compare ignoring case
  EXPECT_EQ(list.Values("Eq"), "a=b");
  EXPECT_EQ(list.Values("Missing"), "");
  EXPECT_EQ(list.IndexOfName("EMPTY"), 3);
  EXPECT_EQ(list.IndexOfName("plain"), -1);

  list.SetValues("Width", "11");     // replaces in place
  list.SetValues("Depth", "5");      // adds
  list.SetValues("Height", "");      // removes
  list.SetValues("Nothing", "");     // nothing to remove
  list.SetValueFromIndex(0, "12");
  // An empty value through SetValues deletes the line, so Height is gone.
  EXPECT_EQ(Lines(list), "Width=12|plain|Empty=|Eq=a=b|Depth=5");
  // An empty value through SetValueFromIndex also deletes the line, here removing plain.
  list.SetValueFromIndex(1, "");
  EXPECT_EQ(Lines(list), "Width=12|Empty=|Eq=a=b|Depth=5");

  // Later lookups and writes use ':' in place of '='.
  list.SetNameValueSeparator(':');
  list.SetValues("Key", "v");
  EXPECT_EQ(list[list.Count() - 1], "Key:v");
  EXPECT_EQ(list.Values("key"), "v");
}

// --- Sorting and duplicates -------------------------------------------------------------

TEST(StringList, SortedDuplicatesModes) {
  struct Case {
    TDuplicates Mode;
    bool CaseSensitive;
    const char* Lines;
    const char* Error;
  };
  // Adds b, a, B, c, a to a sorted list. Ignoring case, B equals b: dupIgnore drops it and the
  // second a, dupAccept keeps both with B after b, and dupError stops at B with a|b.
  // Case-sensitive order puts B before the lowercase letters.
  const Case cases[] = {
      {TDuplicates::dupIgnore, false, "a|b|c", ""},
      {TDuplicates::dupAccept, false, "a|a|b|B|c", ""},
      {TDuplicates::dupError, false, "a|b", "EStringListError: String list does not allow duplicates"},
      {TDuplicates::dupIgnore, true, "B|a|b|c", ""},
      {TDuplicates::dupError, true, "B|a|b|c", "EStringListError: String list does not allow duplicates"},
  };
  for (const Case& c : cases) {
    TStringList list(c.Mode, true, c.CaseSensitive);
    std::string error;
    for (const char* s : {"b", "a", "B", "c", "a"}) {
      // The first error ends the input, so the list shows its state at the failure.
      std::string e = ErrorOf([&] { list.Add(s); });
      if (e != "no error") {
        error = e;
        break;
      }
    }
    EXPECT_EQ(Lines(list), c.Lines);
    EXPECT_EQ(error, c.Error);
  }
}

TEST(StringList, SortedListSearchAndRestrictions) {
  TStringList list;
  // Sorting ignores case by default, so Apple comes before banana.
  list.AddStrings({"pear", "Apple", "fig", "banana"});
  list.SetSorted(true);
  EXPECT_EQ(Lines(list), "Apple|banana|fig|pear");
  // Add on a sorted list returns the insertion index.
  EXPECT_EQ(list.Add("cherry"), 2);
  EXPECT_EQ(list.Add("FIG"), 3);  // dupIgnore hands back the line that is there
  EXPECT_EQ(list.IndexOf("PEAR"), 4);
  EXPECT_EQ(list.IndexOf("kiwi"), -1);
  Integer index = -1;
  // Find reports false and sets index to where "date" would go, after cherry.
  EXPECT_FALSE(list.Find("date", index));
  EXPECT_EQ(index, 3);

  const std::string refused = "EStringListError: Operation not allowed on sorted list";
  // Edits that choose a position are refused while the list is sorted.
  EXPECT_EQ(ErrorOf([&] { list.Insert(0, "x"); }), refused);
  EXPECT_EQ(ErrorOf([&] { list.Put(0, "x"); }), refused);
  EXPECT_EQ(ErrorOf([&] { list.Exchange(0, 1); }), refused);
  EXPECT_EQ(ErrorOf([&] { list.Move(0, 1); }), refused);

  list.SetCaseSensitive(true);  // re-sorts: upper case first in byte order
  list.Add("Zebra");
  EXPECT_EQ(Lines(list), "Apple|Zebra|banana|cherry|fig|pear");
  // A case-sensitive search no longer finds "apple".
  EXPECT_EQ(list.IndexOf("apple"), -1);

  list.SetSorted(false);
  // Once unsorted, Exchange swaps Apple and pear, then Move puts Zebra first.
  list.Exchange(0, 5);
  list.Move(0, 1);
  EXPECT_EQ(Lines(list), "Zebra|pear|banana|cherry|fig|Apple");
  // The comparator orders by length. Here the ties keep their earlier order: Zebra before Apple,
  // banana before cherry.
  list.CustomSort([](TStringList& l, Integer a, Integer b) {
    return static_cast<int>(l[a].size()) - static_cast<int>(l[b].size());
  });
  EXPECT_EQ(Lines(list), "fig|pear|Zebra|Apple|banana|cherry");
  // Sort uses the current case-sensitive order.
  list.Sort();
  EXPECT_EQ(Lines(list), "Apple|Zebra|banana|cherry|fig|pear");
}

TEST(StringList, NonAsciiIgnoresCase) {
  TStringList list;
  list.AddStrings({"Ölbaum", "straße", "Äpfel"});
  // Case is ignored for non-ASCII letters too, in unsorted and sorted searches.
  EXPECT_EQ(list.IndexOf("ölbaum"), 0);
  EXPECT_EQ(list.IndexOf("äpfel"), 2);
  list.SetSorted(true);
  EXPECT_EQ(list.IndexOf("ÄPFEL"), list.IndexOf("äpfel"));
  EXPECT_GE(list.IndexOf("äpfel"), 0);
}

// --- Errors, events, ownership ----------------------------------------------------------

TEST(StringList, IndexErrors) {
  TStringList list;
  list.AddStrings({"a", "b"});
  // Indexes must lie in 0..Count-1; only Insert also accepts Count. The message shows the bad
  // index.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"List index out of bounds (2)", [&] { (void)list.Strings(2); }},
      {"List index out of bounds (-1)", [&] { (void)list[-1]; }},
      {"List index out of bounds (2)", [&] { list.Put(2, "x"); }},
      {"List index out of bounds (5)", [&] { list.Objects(5); }},
      {"List index out of bounds (3)", [&] { list.Insert(3, "x"); }},
      {"List index out of bounds (2)", [&] { list.Delete(2); }},
      {"List index out of bounds (2)", [&] { list.Exchange(0, 2); }},
      {"List index out of bounds (2)", [&] { list.Move(2, 0); }},
      {"List index out of bounds (2)", [&] { list.Move(0, 2); }},
      {"List index out of bounds (7)", [&] { list.Names(7); }},
      {"List index out of bounds (2)", [&] { list.PutObject(2, nullptr); }},
  };
  for (const auto& [message, fn] : cases) EXPECT_EQ(ErrorOf(fn), "EStringListError: " + message);
  // Failed calls leave the list unchanged.
  EXPECT_EQ(Lines(list), "a|b");
  list.Insert(2, "c");  // the end is a valid insertion point
  EXPECT_EQ(Lines(list), "a|b|c");
}

TEST(StringList, ChangeEventsAndUpdateBatches) {
  TStringList list;
  std::string log;
  // "<" records OnChanging, ">" OnChange, and "?" a wrong sender.
  list.OnChanging = [&](TObject* sender) { log += sender == &list ? "<" : "?"; };
  list.OnChange = [&](TObject* sender) { log += sender == &list ? ">" : "?"; };
  list.Add("a");
  list.Delete(0);
  // Each edit fires OnChanging, then OnChange.
  EXPECT_EQ(log, "<><>");
  log.clear();
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("x");
  list.Add("y");
  list.EndUpdate();
  // With nested BeginUpdate, OnChanging fires once at the first edit. OnChange fires only when the
  // outer EndUpdate brings the count back to zero.
  EXPECT_EQ(log, "<");
  list.EndUpdate();
  EXPECT_EQ(log, "<>");
  list.EndUpdate();  // unmatched: ignored
  EXPECT_EQ(list.UpdateCount(), 0);
  log.clear();
  list.SetText("1\n2\n3");  // one batch
  EXPECT_EQ(log, "<>");
}

TEST(StringList, OwnedObjects) {
  TTracked::Freed = 0;
  auto* kept = new TTracked;
  {
    // true makes the list own its attached objects.
    TStringList list(true);
    list.AddObject("a", new TTracked);
    list.AddObject("b", kept);
    list.AddObject("c", new TTracked);
    list.AddObject("d", new TTracked);
    list.Add("none");
    // Deleting "a" frees its object, so Freed is 1.
    list.Delete(0);
    EXPECT_EQ(TTracked::Freed, 1);
    list.PutObject(0, nullptr);  // "b" gives its object up
    list.Delete(0);
    // After the deletes the list is c, d, none, and Move makes it d, none, c without freeing
    // anything.
    list.Move(0, 2);  // moving keeps the object alive
    EXPECT_EQ(TTracked::Freed, 1);
    EXPECT_EQ(list.IndexOfObject(list.Objects(2)), 2);
    list.Clear();
    // Clear frees the objects of c and d: 1 + 2 = 3.
    EXPECT_EQ(TTracked::Freed, 3);
    list.AddObject("e", new TTracked);
  }
  // Destroying the list frees e's object, making 4.
  EXPECT_EQ(TTracked::Freed, 4);
  // kept was released by PutObject, so it has to be freed here.
  kept->Free();

  TTracked::Freed = 0;
  TTracked shared;
  {
    // Without ownership neither Clear nor destruction frees anything.
    TStringList notOwning;
    notOwning.AddObject("s", &shared);
    notOwning.Clear();
    notOwning.AddObject("s", &shared);
  }
  EXPECT_EQ(TTracked::Freed, 0);
}

TEST(StringList, AssignAddStringsEquals) {
  // The arguments are the duplicates mode, sorted, and case-sensitive.
  TStringList source(TDuplicates::dupError, true, false);
  TTracked object;
  source.AddObject("b", &object);
  source.Add("a");
  source.SetDelimiter(';');

  TStringList copy;
  copy.Add("old");
  // Assign replaces the old content and copies the attached objects and the settings.
  copy.Assign(&source);
  EXPECT_EQ(Lines(copy), "a|b");
  EXPECT_EQ(copy.Objects(1), &object);
  EXPECT_TRUE(copy.Sorted());
  EXPECT_EQ(copy.Duplicates(), TDuplicates::dupError);
  EXPECT_EQ(copy.Delimiter(), ';');
  // Equals compares the lines.
  EXPECT_TRUE(copy.Equals(source));
  // Assigning a list to itself leaves it intact.
  copy.Assign(&copy);
  EXPECT_EQ(Lines(copy), "a|b");

  copy.SetSorted(false);
  copy.AddStrings(copy);  // a list added to itself doubles once
  EXPECT_EQ(Lines(copy), "a|b|a|b");
  EXPECT_FALSE(copy.Equals(source));

  TStringList other;
  other.AddStrings({"A", "B"});
  EXPECT_FALSE(other.Equals(source));  // lines compare exactly

  TPersistent notAList;
  // Assigning from a class that is not a list raises EConvertError naming both classes.
  EXPECT_EQ(ErrorOf([&] { copy.Assign(&notAList); }), "EConvertError: Cannot assign a TPersistent to a TStringList");

  std::string iterated;
  // Range-for visits the strings in order.
  for (const std::string& s : other) iterated += s;
  EXPECT_EQ(iterated, "AB");
}

// --- Loading and saving -----------------------------------------------------------------

TEST(StringList, LoadFromStreamEncodings) {
  struct Case {
    const char* Name;
    std::string Bytes;
    TEncoding* Given;
    const char* Lines;
    TEncoding* Found;
  };
  // Without a mark or a given encoding the bytes are read as UTF-8, and Encoding() stays nullptr.
  // A mark sets the encoding and is dropped from the text. A given encoding is used and recorded.
  // ANSI bytes come out as UTF-8 lines.
  const Case cases[] = {
      {"utf-8 without mark", "a\r\nb\xC3\xA9\n", nullptr, "a|b\xC3\xA9", nullptr},
      {"utf-8 mark", "\xEF\xBB\xBF" "a\nb", nullptr, "a|b", TEncoding::UTF8()},
      {"utf-16 le mark", std::string("\xFF\xFE" "a\0\n\0b\0", 8), nullptr, "a|b", TEncoding::Unicode()},
      {"utf-16 be mark", std::string("\xFE\xFF\0a\0\n\0b", 8), nullptr, "a|b", TEncoding::BigEndianUnicode()},
      {"given utf-16 le", std::string("a\0\n\0b\0", 6), TEncoding::Unicode(), "a|b", TEncoding::Unicode()},
      {"given ansi", "caf\xE9", TEncoding::ANSI(), "caf\xC3\xA9", TEncoding::ANSI()},
      {"empty", "", nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    TMemoryStream stream;
    stream.WriteBuffer(c.Bytes.data(), static_cast<Int64>(c.Bytes.size()));
    stream.SetPosition(0);
    TStringList list;
    list.LoadFromStream(stream, c.Given);
    EXPECT_EQ(Lines(list), c.Lines) << c.Name;
    EXPECT_EQ(list.Encoding(), c.Found) << c.Name;
  }
}

TEST(StringList, LoadRejectsMalformedText) {
  TStringList list;
  list.Add("kept");
  TMemoryStream stream;
  stream.WriteBuffer("ok\n\xC3(", 5);
  stream.SetPosition(0);
  // Malformed UTF-8 raises EEncodingError, and the earlier lines are kept.
  EXPECT_THROW(list.LoadFromStream(stream), EEncodingError);
  EXPECT_EQ(Lines(list), "kept");
}

TEST(StringList, SaveToStreamMarks) {
  TStringList list;
  list.AddStrings({"a", "\xC3\xA9"});
  struct Case {
    const char* Name;
    TEncoding* Given;
    bool WriteBOM;
    std::string Bytes;
  };
  // With no encoding given, UTF-8 is written without a mark. A given encoding writes its mark only
  // while WriteBOM is set. Lines end with CR LF in the encoding's code units.
  const Case cases[] = {
      {"default", nullptr, true, "a\r\n\xC3\xA9\r\n"},
      {"utf-8 given", TEncoding::UTF8(), true, "\xEF\xBB\xBF" "a\r\n\xC3\xA9\r\n"},
      {"utf-8 given, no mark", TEncoding::UTF8(), false, "a\r\n\xC3\xA9\r\n"},
      {"utf-16 le", TEncoding::Unicode(), true, std::string("\xFF\xFE" "a\0\r\0\n\0\xE9\0\r\0\n\0", 14)},
      {"utf-16 le, no mark", TEncoding::Unicode(), false, std::string("a\0\r\0\n\0\xE9\0\r\0\n\0", 12)},
  };
  for (const Case& c : cases) {
    list.SetWriteBOM(c.WriteBOM);
    TMemoryStream stream;
    list.SaveToStream(stream, c.Given);
    EXPECT_EQ(BytesOf(stream), c.Bytes) << c.Name;
  }
}

TEST(StringList, SaveKeepsTheLoadedEncoding) {
  // The encoding found from the mark is kept, so saving again reproduces the exact bytes.
  for (TEncoding* encoding : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode()}) {
    TStringList source;
    source.AddStrings({"x", "\xE2\x82\xAC"});
    TMemoryStream first;
    source.SaveToStream(first, encoding);
    first.SetPosition(0);

    TStringList list;
    list.LoadFromStream(first);
    EXPECT_EQ(list.Encoding(), encoding);
    TMemoryStream second;
    list.SaveToStream(second);
    EXPECT_EQ(BytesOf(second), BytesOf(first)) << encoding->EncodingName();
  }
}

TEST(StringList, FileRoundTrip) {
  std::string path = ::testing::TempDir() + "stringlist_roundtrip.txt";
  TStringList list;
  // The empty middle line must survive the file round trip.
  list.AddStrings({"first", "", "last \xE2\x9C\x93"});
  list.SaveToFile(path);
  TStringList loaded;
  loaded.LoadFromFile(path);
  EXPECT_TRUE(loaded.Equals(list));
  // The default save wrote no mark, so loading records no encoding.
  EXPECT_EQ(loaded.Encoding(), nullptr);
  std::remove(path.c_str());
  // A failed load raises EFOpenError and keeps the three loaded lines.
  EXPECT_THROW(loaded.LoadFromFile(path), EFOpenError);
  EXPECT_EQ(loaded.Count(), 3);
}
