// Updating entries through an archive reference by deleting and adding them, on
// archives other tools wrote: a name held twice, an archive of 65,535 entries; a close that
// fails; and the directory the reference keeps between operations, which must follow
// changes made by anyone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Norvale.Utils.Zip.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::TZipEntries;

namespace {

std::string FileText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Python(const nvtest::TTempDir& ADir, const std::string& AScript, const std::string& AArgs) {
  const auto [code, output] = nvtest::RunPython(ADir.File("make.py"), AScript, AArgs);
  ASSERT_EQ(code, 0) << output;
}

std::string ReadEntry(TNorvaleArchiveReference& AReference, const std::string& AName) {
  rtl::TStringStream out;
  rtl::TZipHeader header;
  AReference.ReadToStream(AName, &out, header);
  return out.DataString();
}

// The old entry goes, then the new one is added (the assets replace theirs in one operation:
// ArchiveReplaceTest.cpp).
void ReplaceEntry(TNorvaleArchiveReference& AReference, const std::string& AName, const std::string& AText) {
  AReference.DeleteFile(AName);
  rtl::TStringStream data(AText);
  AReference.AddFromStream(data, AName);
}

TEST(NorvaleArchiveUpdate, ANameHeldTwiceIsReplacedWithEveryCopy) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("twice.zip");
  Python(dir,
         "import sys, zipfile, warnings\n"
         "warnings.simplefilter('ignore')\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('MISC/a.txt', 'version 1')\n"
         "    z.writestr('MISC/b.txt', 'other')\n"
         "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
         "    z.writestr('MISC/a.txt', 'version 2')\n",
         nvtest::ShellQuote(file));
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  EXPECT_EQ(ReadEntry(*reference, "MISC/a.txt"), "version 2");
  ReplaceEntry(*reference, "MISC/a.txt", "version 3");
  EXPECT_EQ(ReadEntry(*reference, "MISC/a.txt"), "version 3");
  EXPECT_EQ(reference->FileNames(), (std::vector<std::string>{"MISC/b.txt", "MISC/a.txt"}));
  reference->DeleteFile("MISC/a.txt");
  EXPECT_FALSE(reference->FileExists("MISC/a.txt"));
  nvtest::ExpectZipReadersAgree(file, {{"MISC/b.txt", "other"}});
}

// 65,535 entries is as many as the format holds without ZIP64: an entry is replaced in
// place, a new one is refused and changes nothing.
TEST(NorvaleArchiveUpdate, AnArchiveOf65535EntriesTakesReplacementsAndRefusesMore) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("full.zip");
  Python(dir,
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    for i in range(65535): z.writestr('e/%05d' % i, str(i))\n",
         nvtest::ShellQuote(file));
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  ReplaceEntry(*reference, "e/00007", "replaced");
  EXPECT_EQ(ReadEntry(*reference, "e/00007"), "replaced");
  const std::string before = FileText(file);
  rtl::TStringStream data("one too many");
  EXPECT_EQ(nvtest::MessageOf([&] { reference->AddFromStream(data, "e/65535"); }),
            "Too many zip entries (ZIP64 archives are not supported)");
  EXPECT_EQ(FileText(file), before);
  EXPECT_EQ(reference->OpenCount(), 0);
  TZipEntries expected;
  for (int i = 0; i < 65535; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e/%05d", i);
    if (i != 7) expected.emplace_back(name, std::to_string(i));
  }
  expected.emplace_back("e/00007", "replaced");
  nvtest::ExpectZipReadersAgree(file, expected);
}

// The entry fits below the file-size limit, its directory does not: the close fails, the
// archive keeps its earlier entries, the error reaches the caller and the open count is 0.
TEST(NorvaleArchiveUpdate, AFailingCloseRaisesAndCountsTheOpenDownOnce) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("pack.zip");
  const TZipEntries earlier = {{"MISC/a.txt", "first"}, {"MISC/b.txt", "second"}};
  {
    TNorvaleArchiveReferences registry(nullptr);
    TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
    for (const auto& [name, text] : earlier) ReplaceEntry(*reference, name, text);
  }
  rtl::Int64 endOfData = 0;
  {
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmRead);
    endOfData = zip.EndOfData();
  }
  std::mt19937 rng(5);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const rtl::Int64 limit = endOfData + 30 + 10 + 3100;  // the deflated noise fits, its directory not

  const int code = nvtest::InChildWithFileLimit(limit, [&] {
    TNorvaleArchiveReferences registry(nullptr);
    TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
    rtl::TBytesStream data(rtl::TBytes(noise.begin(), noise.end()));
    try {
      reference->AddFromStream(data, "MISC/c.bin");
      return 1;
    } catch (const std::exception&) {
      return 10 + reference->OpenCount();
    }
  });
  EXPECT_EQ(code, 10);  // raised, open count 0
  nvtest::ExpectZipReadersAgree(file, earlier);
}

// The reference keeps the directory between its operations; what another writer does to the
// archive in between is seen.
TEST(NorvaleArchiveUpdate, ChangesByAnotherWriterAreSeenByTheNextOperation) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("shared.zip");
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  ReplaceEntry(*reference, "a.txt", "mine");
  EXPECT_EQ(reference->FileNames(), std::vector<std::string>{"a.txt"});
  Python(dir,
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
         "    z.writestr('b.txt', 'theirs')\n",
         nvtest::ShellQuote(file));
  EXPECT_EQ(reference->FileNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ReadEntry(*reference, "b.txt"), "theirs");
  // Replaced by another file under the same name.
  Python(dir,
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('a.txt', 'MINE')\n"
         "    z.writestr('b.txt', 'THEIRS')\n",
         nvtest::ShellQuote(file + ".new") + " && mv " + nvtest::ShellQuote(file + ".new") + " " + nvtest::ShellQuote(file));
  EXPECT_EQ(ReadEntry(*reference, "a.txt"), "MINE");
  ReplaceEntry(*reference, "c.txt", "third");
  nvtest::ExpectZipReadersAgree(file, {{"a.txt", "MINE"}, {"b.txt", "THEIRS"}, {"c.txt", "third"}});
}

// Size, modification time, identity and end record as the reference last saw them, the
// entries moved: the archive rewritten in place by another tool that then set the
// modification time back (touch -r, cp -p, rsync -t --inplace). Its change time tells.
TEST(NorvaleArchiveUpdate, AnEditInPlaceWhoseTimeWasSetBackIsSeen) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("pack.zip");
  // Two stored entries of one size in the order given: either order has the same layout sizes.
  const char* const script =
      "import io, os, sys, zipfile\n"
      "path, order = sys.argv[1], sys.argv[2]\n"
      "buf = io.BytesIO()\n"
      "with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:\n"
      "    for n in order: z.writestr(n + '.txt', n.upper() * 100)\n"
      "if not os.path.exists(path):\n"
      "    open(path, 'wb').write(buf.getvalue())\n"
      "    sys.exit(0)\n"
      "before = os.stat(path)\n"
      "with open(path, 'r+b') as f: f.write(buf.getvalue())\n"
      "os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))\n"
      "after = os.stat(path)\n"
      "assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)\n";
  Python(dir, script, nvtest::ShellQuote(file) + " ab");
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  EXPECT_EQ(reference->FileNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  Python(dir, script, nvtest::ShellQuote(file) + " ba");
  EXPECT_EQ(reference->FileNames(), (std::vector<std::string>{"b.txt", "a.txt"}));
  rtl::TStringStream data("third");
  reference->AddFromStream(data, "c.txt");
  EXPECT_EQ(ReadEntry(*reference, "a.txt"), std::string(100, 'A'));
  nvtest::ExpectZipReadersAgree(file, {{"b.txt", std::string(100, 'B')}, {"a.txt", std::string(100, 'A')}, {"c.txt", "third"}});
}

// Two names of one file are two references (the registry keys by name). A write through one
// moves the entries and keeps every size; with the file's modification time set back after
// it, the other must still not take the directory it read before.
TEST(NorvaleArchiveUpdate, TwoNamesOfOneFileFollowEachOthersWrites) {
  nvtest::TTempDir dir;
  std::filesystem::create_directory(dir.File("d"));
  const std::string file = dir.File("d/p.zip");
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* plain = registry.CreateArchiveByFilename(file);
  TNorvaleArchiveReference* dotted = registry.CreateArchiveByFilename(dir.File("d/./p.zip"));
  ASSERT_NE(plain, dotted);
  // Runs of one letter deflate to the same size whatever the letter.
  ReplaceEntry(*plain, "a.txt", std::string(100, 'a'));
  ReplaceEntry(*plain, "b.txt", std::string(100, 'b'));
  EXPECT_EQ(dotted->FileNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ReplaceEntry(*plain, "a.txt", std::string(100, 'A'));  // b.txt moves to the front
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ReplaceEntry(*dotted, "b.txt", std::string(100, 'B'));
  EXPECT_EQ(plain->FileNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ReadEntry(*plain, "b.txt"), std::string(100, 'B'));
  nvtest::ExpectZipReadersAgree(file, {{"a.txt", std::string(100, 'A')}, {"b.txt", std::string(100, 'B')}});
}

}  // namespace
