/*
 * Covers the path helpers. Pure string functions split, join and normalise paths, accepting both
 * '/' and '\' and drive letters. File system calls report failure as false, and there are program
 * and parameter queries. Folder lookups are driven by HOME, the XDG variables, TMPDIR and
 * user-dirs.dirs. TEnvVar steers one variable per scope and restores it afterwards, and TTempDir
 * gives file tests their own scratch folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "runtime/TempDir.h"

using namespace rtl;

namespace {

// Sets or unsets an environment variable for the scope of a test and puts the old value back.
class TEnvVar {
 public:
  // The old value is copied into a string before setenv or unsetenv runs, since those calls may
  // invalidate the pointer getenv returned; a null AValue removes the variable.
  TEnvVar(const char* AName, const char* AValue) : FName(AName) {
    if (const char* old = std::getenv(AName)) FOld = old;
    if (AValue)
      ::setenv(AName, AValue, 1);
    else
      ::unsetenv(AName);
  }
  // Puts back the value saved at construction, or removes the variable if it was unset then.
  ~TEnvVar() {
    if (FOld)
      ::setenv(FName.c_str(), FOld->c_str(), 1);
    else
      ::unsetenv(FName.c_str());
  }
  // Copying is disabled because two copies would each restore the variable when destroyed.
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  std::string FName;
  // Empty when the variable was unset, which differs from holding an empty string.
  std::optional<std::string> FOld;
};

// Binary mode writes the text byte for byte, and the default truncating open replaces earlier
// contents, which the user-dirs test relies on when it rewrites the file.
void WriteFile(const std::string& AName, const std::string& AText) {
  std::ofstream out(AName, std::ios::binary);
  out << AText;
}

}  // namespace

TEST(Paths, NamePartsWithEitherSeparator) {
  struct Case {
    const char* In;
    const char* Name;
    const char* Path;
    const char* Dir;
    const char* Ext;
    const char* Drive;
  };
  // Path keeps the trailing separator and Dir drops it except at a root, so "/file" gives "/" for
  // both. The extension comes only from the name after the last separator, so "my.folder/file" has
  // none. ".hidden" is all extension, "file." yields ".", and a drive is only a letter and colon.
  const Case cases[] = {
      {"dir/sub/file.txt", "file.txt", "dir/sub/", "dir/sub", ".txt", ""},
      {"dir\\sub\\file.txt", "file.txt", "dir\\sub\\", "dir\\sub", ".txt", ""},
      {"dir\\sub/file.tar.gz", "file.tar.gz", "dir\\sub/", "dir\\sub", ".gz", ""},
      {"/file", "file", "/", "/", "", ""},
      {"\\file", "file", "\\", "\\", "", ""},
      {"C:\\Models\\x.nv3", "x.nv3", "C:\\Models\\", "C:\\Models", ".nv3", "C:"},
      {"C:\\x.nv3", "x.nv3", "C:\\", "C:\\", ".nv3", "C:"},
      {"C:x.nv3", "x.nv3", "C:", "C:", ".nv3", "C:"},
      {"my.folder/file", "file", "my.folder/", "my.folder", "", ""},
      {"my.folder\\file", "file", "my.folder\\", "my.folder", "", ""},
      {"dir/", "", "dir/", "dir", "", ""},
      {"file.", "file.", "", "", ".", ""},
      {".hidden", ".hidden", "", "", ".hidden", ""},
      {"name", "name", "", "", "", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(ExtractFileName(c.In), c.Name);
    EXPECT_EQ(ExtractFilePath(c.In), c.Path);
    EXPECT_EQ(ExtractFileDir(c.In), c.Dir);
    EXPECT_EQ(ExtractFileExt(c.In), c.Ext);
    EXPECT_EQ(ExtractFileDrive(c.In), c.Drive);
  }
}

TEST(Paths, ChangeExtAndTrailingDelimiters) {
  EXPECT_EQ(ChangeFileExt("a/b.txt", ".bak"), "a/b.bak");
  // With no extension the new one is appended, and the dot in the folder a.d is not taken as one.
  EXPECT_EQ(ChangeFileExt("a.d\\b", ".bak"), "a.d\\b.bak");
  EXPECT_EQ(ChangeFileExt("a/b.txt", ""), "a/b");
  EXPECT_EQ(TPath::ChangeExtension("a/b.txt", "png"), "a/b.png");

  EXPECT_EQ(IncludeTrailingPathDelimiter("a"), "a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a/"), "a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a\\"), "a\\");
  // An empty path gains just the separator.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("a/"), "a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("a\\"), "a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("a"), "a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(""), "");
}

TEST(Paths, RelativeAndExpanded) {
  struct Rel {
    const char* Path;
    bool Relative;
  };
  // A path is absolute when it starts with either separator or with a drive letter of either case;
  // the empty path counts as relative.
  const Rel rels[] = {{"/x", false}, {"\\x", false}, {"C:\\x", false}, {"c:/x", false},
                      {"x", true},   {"./x", true},  {"..\\x", true},  {"", true}};
  for (const Rel& r : rels) {
    SCOPED_TRACE(r.Path);
    EXPECT_EQ(IsRelativePath(r.Path), r.Relative);
  }

  const std::string cwd = GetCurrentDir();
  EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
  // Backslashes become '/' and a doubled separator collapses, so the path /a\b\\c becomes /a/b/c;
  // '..' above the root stays at the root.
  EXPECT_EQ(ExpandFileName("/a\\b\\\\c"), "/a/b/c");
  EXPECT_EQ(ExpandFileName("/../.."), "/");
  EXPECT_EQ(ExpandFileName("/a/b/"), "/a/b/");
  EXPECT_EQ(ExpandFileName("C:\\a\\..\\b"), "C:/b");
  // Including then excluding the trailing separator makes the expected prefix independent of
  // whether the working folder string ends in one.
  EXPECT_EQ(ExpandFileName("x/y/.."), ExcludeTrailingPathDelimiter(IncludeTrailingPathDelimiter(cwd)) + "/x");
  EXPECT_EQ(ExpandFileName("."), cwd);
  EXPECT_EQ(ExpandFileName(""), "");
}

TEST(Paths, CombineAndTPathParts) {
  // Combine inserts '/' only when the first part lacks a trailing separator, lets a rooted second
  // part replace the first, and drops empty parts.
  EXPECT_EQ(TPath::Combine("a", "b"), "a/b");
  EXPECT_EQ(TPath::Combine("a/", "b"), "a/b");
  EXPECT_EQ(TPath::Combine("a\\", "b"), "a\\b");
  EXPECT_EQ(TPath::Combine("a", "/b"), "/b");
  EXPECT_EQ(TPath::Combine("", "b"), "b");
  EXPECT_EQ(TPath::Combine("a", ""), "a");
  EXPECT_EQ(TPath::Combine("a", "b", "c.txt"), "a/b/c.txt");
  EXPECT_EQ(TPath::GetFileName("x\\y.z"), "y.z");
  EXPECT_EQ(TPath::GetExtension("x\\y.z"), ".z");
  // Unlike ExtractFileExt, which returns "." for "file.", TPath::GetExtension gives an empty
  // string for a bare trailing dot.
  EXPECT_EQ(TPath::GetExtension("y."), "");
  EXPECT_EQ(TPath::GetFileNameWithoutExtension("d.e/y.tar.gz"), "y.tar");
  EXPECT_EQ(TPath::GetDirectoryName("d/e/y.z"), "d/e");
  EXPECT_TRUE(TPath::IsPathRooted("/a"));
  EXPECT_FALSE(TPath::IsPathRooted("a"));
  EXPECT_FALSE(TPath::IsPathRooted(""));
}

TEST(Paths, FileSystemCalls) {
  nvtest::TTempDir scratch;
  const std::string deep = scratch.Path() + "/a/b/c";
  // ForceDirectories creates every missing level and also succeeds when the folder already exists,
  // with or without a trailing separator.
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(ForceDirectories(deep + "/"));  // already there
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_FALSE(FileExists(deep));

  const std::string file = deep + "/f.txt";
  EXPECT_FALSE(FileExists(file));
  WriteFile(file, "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  // These failures come back as false rather than exceptions; only an empty path to
  // ForceDirectories throws, with EInOutError.
  EXPECT_FALSE(ForceDirectories(file + "/sub"));  // a file is in the way
  EXPECT_FALSE(DeleteFile(deep));                  // not a file

  const std::string moved = deep + "/g.txt";
  EXPECT_TRUE(RenameFile(file, moved));
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(FileExists(moved));
  EXPECT_FALSE(RemoveDir(deep));  // not empty
  EXPECT_TRUE(DeleteFile(moved));
  EXPECT_FALSE(DeleteFile(moved));
  EXPECT_TRUE(RemoveDir(deep));
  EXPECT_FALSE(DirectoryExists(deep));
  EXPECT_TRUE(CreateDir(deep));
  EXPECT_FALSE(CreateDir(deep));

  EXPECT_THROW(ForceDirectories(""), EInOutError);
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(DirectoryExists(""));

  const std::string before = GetCurrentDir();
  // Relative names expand against the folder just set; the original folder is restored before the
  // failing SetCurrentDir, which must leave it unchanged.
  ASSERT_TRUE(SetCurrentDir(deep));
  EXPECT_EQ(ExpandFileName("x"), ExpandFileName(deep + "/x"));
  ASSERT_TRUE(SetCurrentDir(before));
  EXPECT_FALSE(SetCurrentDir(scratch.Path() + "/missing"));
  EXPECT_EQ(GetCurrentDir(), before);
}

TEST(Paths, ExecutableAndTempFiles) {
  const std::string exe = GetModuleFileName();
  EXPECT_TRUE(FileExists(exe));
  EXPECT_FALSE(IsRelativePath(exe));
  EXPECT_EQ(ParamStr(0), exe);
  EXPECT_EQ(TPath::GetLibraryPath(), ExtractFileDir(exe));
  // The parameters are the arguments this program was started with (ctest passes at least
  // a test filter), as GoogleTest received them.
  const std::vector<std::string> arguments = testing::internal::GetArgvs();
  ASSERT_FALSE(arguments.empty());
  // ParamCount excludes the program name, and out-of-range indices on either side give an empty
  // string rather than throwing.
  EXPECT_EQ(ParamCount(), static_cast<int>(arguments.size()) - 1);
  for (std::size_t i = 1; i < arguments.size(); ++i) EXPECT_EQ(ParamStr(static_cast<int>(i)), arguments[i]) << i;
  EXPECT_EQ(ParamStr(ParamCount() + 1), "");
  EXPECT_EQ(ParamStr(-1), "");

  nvtest::TTempDir scratch;
  // GetTempPath strips the trailing '/' added here. GetTempFileName both picks a distinct name in
  // that folder and creates the file.
  TEnvVar tmp("TMPDIR", (scratch.Path() + "/").c_str());
  EXPECT_EQ(TPath::GetTempPath(), scratch.Path());
  const std::string a = TPath::GetTempFileName();
  const std::string b = TPath::GetTempFileName();
  EXPECT_NE(a, b);
  EXPECT_EQ(ExtractFileDir(a), scratch.Path());
  EXPECT_TRUE(FileExists(a));
  EXPECT_TRUE(FileExists(b));
}

TEST(Paths, FoldersFollowEnvironment) {
  // With the XDG variables and TMPDIR unset, each folder falls back to a fixed place under HOME or
  // to /usr/local/share and /tmp. GetHomePath is the config folder and GetCachePath the data
  // folder.
  TEnvVar home("HOME", "/home/tester");
  TEnvVar config("XDG_CONFIG_HOME", nullptr);
  TEnvVar data("XDG_DATA_HOME", nullptr);
  TEnvVar dataDirs("XDG_DATA_DIRS", nullptr);
  TEnvVar tmp("TMPDIR", nullptr);

  EXPECT_EQ(TPath::GetUserHome(), "/home/tester");
  EXPECT_EQ(TPath::GetHomePath(), "/home/tester/.config");
  EXPECT_EQ(TPath::GetCachePath(), "/home/tester/.local/share");
  EXPECT_EQ(TPath::GetDocumentsPath(), "/home/tester/Documents");
  EXPECT_EQ(TPath::GetDownloadsPath(), "/home/tester/Downloads");
  EXPECT_EQ(TPath::GetPublicPath(), "/usr/local/share");
  EXPECT_EQ(TPath::GetSharedDocumentsPath(), "/usr/local/share");
  EXPECT_EQ(TPath::GetTempPath(), "/tmp");

  {
    TEnvVar c("XDG_CONFIG_HOME", "/cfg/");
    TEnvVar d("XDG_DATA_HOME", "/data");
    // Only the first entry of XDG_DATA_DIRS is used, with its trailing separator removed as for
    // XDG_CONFIG_HOME.
    TEnvVar dd("XDG_DATA_DIRS", "/opt/share/:/usr/share");
    TEnvVar t("TMPDIR", "/scratch");
    EXPECT_EQ(TPath::GetHomePath(), "/cfg");
    EXPECT_EQ(TPath::GetCachePath(), "/data");
    EXPECT_EQ(TPath::GetPublicPath(), "/opt/share");
    EXPECT_EQ(TPath::GetSharedDocumentsPath(), "/opt/share");
    EXPECT_EQ(TPath::GetTempPath(), "/scratch");
  }
  {
    // Empty or relative values do not count.
    TEnvVar c("XDG_CONFIG_HOME", "relative/cfg");
    TEnvVar d("XDG_DATA_HOME", "");
    TEnvVar dd("XDG_DATA_DIRS", "");
    TEnvVar t("TMPDIR", "");
    EXPECT_EQ(TPath::GetHomePath(), "/home/tester/.config");
    EXPECT_EQ(TPath::GetCachePath(), "/home/tester/.local/share");
    EXPECT_EQ(TPath::GetPublicPath(), "/usr/local/share");
    EXPECT_EQ(TPath::GetTempPath(), "/tmp");
  }
  {
    // No HOME: the password database names the home folder.
    TEnvVar h("HOME", nullptr);
    // With HOME unset the home folder comes from the password database, so only its form is
    // checked, not a fixed value.
    const std::string fromDb = TPath::GetUserHome();
    EXPECT_FALSE(fromDb.empty());
    EXPECT_FALSE(IsRelativePath(fromDb));
    EXPECT_EQ(TPath::GetHomePath(), fromDb + "/.config");
  }
}

TEST(Paths, UserDirsFileNamesDocumentsAndDownloads) {
  nvtest::TTempDir scratch;
  TEnvVar home("HOME", "/home/tester");
  TEnvVar config("XDG_CONFIG_HOME", scratch.Path().c_str());
  // user-dirs.dirs is read from the folder XDG_CONFIG_HOME names; $HOME is replaced by the home
  // folder, a trailing separator is dropped and spaces inside the quotes are kept.
  WriteFile(scratch.Path() + "/user-dirs.dirs",
            "# written by the desktop\n"
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente/\"\n"
            "XDG_DOWNLOAD_DIR=\"/media/share/Down loads\"\n");
  EXPECT_EQ(TPath::GetDocumentsPath(), "/home/tester/Dokumente");
  EXPECT_EQ(TPath::GetDownloadsPath(), "/media/share/Down loads");

  // Values that are neither "$HOME/..." nor absolute, or unterminated, are ignored.
  WriteFile(scratch.Path() + "/user-dirs.dirs",
            "XDG_DOCUMENTS_DIR=\"docs\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Unclosed\n");
  // The second write changes the result, so the file is read on each call rather than kept from
  // the first.
  EXPECT_EQ(TPath::GetDocumentsPath(), "/home/tester/Documents");
  EXPECT_EQ(TPath::GetDownloadsPath(), "/home/tester/Downloads");
}
