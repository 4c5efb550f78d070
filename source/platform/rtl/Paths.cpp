/*
 * Implements file-name string helpers, POSIX file and folder operations, command-line access and
 * the TPath folder queries on Linux. The name helpers treat both "/" and "\\" as separators and a
 * letter plus colon as a drive, and they are all built on LastNameDelimiter and ExtensionDot. The
 * file operations call the POSIX API directly and mostly report failure by returning false. User
 * folders come from environment variables, the password database and user-dirs.dirs, with fixed
 * folders under the home folder as the fallback.
 */
#include "rtl/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "rtl/Exceptions.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TPath, "System.IOUtils")

namespace {

bool IsDelim(char C) { return C == '/' || C == '\\'; }

bool HasDrive(std::string_view S) {
  return S.size() >= 2 && S[1] == ':' && ((S[0] >= 'A' && S[0] <= 'Z') || (S[0] >= 'a' && S[0] <= 'z'));
}

// Index of the last separator, or of the drive's colon when the name has no separator
// after it; npos when the name has neither.
std::size_t LastNameDelimiter(std::string_view S) {
  // Scans backward, so "a/b\\c" gives index 3.
  for (std::size_t i = S.size(); i > 0; --i)
    if (IsDelim(S[i - 1])) return i - 1;
  // For "C:x" this returns 1, so the name that follows it is "x".
  return HasDrive(S) ? 1 : std::string_view::npos;
}

// Index of the extension's dot in the last name of S; npos when there is none.
std::size_t ExtensionDot(std::string_view S) {
  // A dot before the last separator does not count: in "dir.d/file" the dot at 3 comes before the
  // separator at 5, so the result is npos. In "a/.bashrc" the dot at 2 is kept, so a leading-dot
  // name is all extension.
  const std::size_t dot = S.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const std::size_t delim = LastNameDelimiter(S);
  if (delim != std::string_view::npos && delim > dot) return std::string_view::npos;
  return dot;
}

// The value of an environment variable that names a folder: absolute, trailing
// separators removed; "" when unset, empty or relative.
std::string EnvFolder(const char* AName) {
  const char* v = std::getenv(AName);
  // Relative values are rejected as well as unset or empty ones.
  if (!v || v[0] != '/') return {};
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool StatOf(const std::string& AName, struct stat& AStat) {
  // An empty name fails without calling stat.
  return !AName.empty() && ::stat(AName.c_str(), &AStat) == 0;
}

std::vector<std::string> ReadCommandLine() {
  std::vector<std::string> args;
  // The file holds the arguments, each ended by a NUL byte, so splitting on '\0' yields one entry
  // per argument with no empty trailing entry. An unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// A folder from user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Documents""), as the shell
// would read the file: the last assignment wins; values are "$HOME/..." or absolute.
std::string UserDirsFolder(const std::string& AKey) {
  // GetHomePath is the configuration folder (XDG_CONFIG_HOME or ~/.config), so this reads
  // user-dirs.dirs from there.
  std::ifstream in(TPath::GetHomePath() + "/user-dirs.dirs");
  std::string line;
  std::string found;
  const std::string prefix = AKey + "=";
  while (std::getline(in, line)) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Lines that do not start with the key after leading blanks are skipped, and comment lines are
    // skipped with them.
    if (line.compare(i, prefix.size(), prefix) != 0) continue;
    i += prefix.size();
    std::string value;
    // Inside quotes, a backslash takes the next character literally.
    if (i < line.size() && line[i] == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          value += line[++i];
        } else if (line[i] == '"') {
          closed = true;
          break;
        } else {
          value += line[i];
        }
      }
      // A line with an unclosed quote is ignored, and any earlier match stays.
      if (!closed) continue;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') value += line[i++];
    }
    // "$HOME/Music" becomes the user home followed by "/Music". "$HOMEX" is not expanded and is
    // then dropped as relative.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = TPath::GetUserHome() + value.substr(5);
    else if (value.empty() || value[0] != '/')
      continue;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // Each valid line overwrites the last one, so the last assignment wins.
    found = value;
  }
  return found;
}

}  // namespace

std::string ExtractFileName(std::string_view AFileName) {
  const std::size_t d = LastNameDelimiter(AFileName);
  return std::string(d == std::string_view::npos ? AFileName : AFileName.substr(d + 1));
}

std::string ExtractFilePath(std::string_view AFileName) {
  const std::size_t d = LastNameDelimiter(AFileName);
  // The trailing separator is kept: "/a/b.txt" gives "/a/". A bare name gives "".
  return d == std::string_view::npos ? std::string() : std::string(AFileName.substr(0, d + 1));
}

std::string ExtractFileDir(std::string_view AFileName) {
  std::size_t d = LastNameDelimiter(AFileName);
  if (d == std::string_view::npos) return {};
  // Keep the separator when it is the root ("/x", "C:\x") or follows another one.
  const bool isRoot = d == 0 || IsDelim(AFileName[d - 1]) || (d == 2 && HasDrive(AFileName)) ||
                      !IsDelim(AFileName[d]);
  // For example "/a/b" gives "/a", "/x" gives "/", "C:\\x" gives "C:\\" and "C:x" gives "C:".
  return std::string(AFileName.substr(0, isRoot ? d + 1 : d));
}

std::string ExtractFileExt(std::string_view AFileName) {
  const std::size_t dot = ExtensionDot(AFileName);
  // The dot is included: "a.tar.gz" gives ".gz".
  return dot == std::string_view::npos ? std::string() : std::string(AFileName.substr(dot));
}

std::string ChangeFileExt(std::string_view AFileName, std::string_view AExtension) {
  const std::size_t dot = ExtensionDot(AFileName);
  // Everything from the dot is replaced, or the extension is appended when there is no dot:
  // "a.txt" with ".md" gives "a.md".
  std::string result(dot == std::string_view::npos ? AFileName : AFileName.substr(0, dot));
  result += AExtension;
  return result;
}

std::string ExtractFileDrive(std::string_view AFileName) {
  // Only a letter drive counts; "/usr" gives "".
  return HasDrive(AFileName) ? std::string(AFileName.substr(0, 2)) : std::string();
}

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
  std::string result(APath);
  // An empty path becomes just the separator.
  if (result.empty() || !IsDelim(result.back())) result += PathDelim;
  return result;
}

std::string ExcludeTrailingPathDelimiter(std::string_view APath) {
  std::string result(APath);
  // Removes at most one separator.
  if (!result.empty() && IsDelim(result.back())) result.pop_back();
  return result;
}

bool IsRelativePath(std::string_view APath) {
  return !((!APath.empty() && IsDelim(APath[0])) || HasDrive(APath));
}

std::string ExpandFileName(std::string_view AFileName) {
  // An empty name stays empty instead of becoming the current folder.
  if (AFileName.empty()) return {};
  std::string prefix;
  std::string rest;
  if (HasDrive(AFileName)) {
    prefix = std::string(AFileName.substr(0, 2));
    rest = std::string(AFileName.substr(2));
  } else if (IsDelim(AFileName[0])) {
    rest = std::string(AFileName);
  } else {
    rest = GetCurrentDir() + "/" + std::string(AFileName);
  }
  std::vector<std::string_view> parts;
  std::string_view r(rest);
  std::size_t start = 0;
  // The loop runs to i == size so that the last part is flushed.
  for (std::size_t i = 0; i <= r.size(); ++i) {
    if (i < r.size() && !IsDelim(r[i])) continue;
    const std::string_view part = r.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so "/../a" gives parts "a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result = prefix;
  for (std::string_view part : parts) {
    result += PathDelim;
    result += part;
  }
  // A trailing separator, or a name that resolves to nothing, ends with PathDelim: "/a/./b/../c"
  // keeps the parts "a" and "c", while "/a/b/../" ends after "a" with a separator.
  if (parts.empty() || IsDelim(AFileName.back())) result += PathDelim;
  return result;
}

bool FileExists(const std::string& AFileName) {
  struct stat st;
  // Anything that exists and is not a folder counts as a file; stat follows links.
  return StatOf(AFileName, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& ADirectory) {
  struct stat st;
  return StatOf(ADirectory, st) && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& ADirectory) {
  // An empty name raises instead of returning false.
  if (ADirectory.empty()) throw EInOutError("Unable to create directory");
  // Create each missing level from the top down; an existing level that is not a
  // folder makes the whole call fail.
  for (std::size_t i = 1; i <= ADirectory.size(); ++i) {
    if (i < ADirectory.size() && ADirectory[i] != '/') continue;
    const std::string level = ADirectory.substr(0, i);
    if (level.back() == '/') continue;
    // EEXIST is accepted only when that level really is a folder.
    if (::mkdir(level.c_str(), 0777) != 0 && !(errno == EEXIST && DirectoryExists(level)))
      return false;
  }
  return true;
}

bool DeleteFile(const std::string& AFileName) {
  // lstat: a link to a folder is a file of its own and may be deleted.
  struct stat st;
  // A folder name returns false without trying unlink.
  if (AFileName.empty() || ::lstat(AFileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(AFileName.c_str()) == 0;
}

bool RenameFile(const std::string& AOldName, const std::string& ANewName) {
  return !AOldName.empty() && !ANewName.empty() && std::rename(AOldName.c_str(), ANewName.c_str()) == 0;
}

bool CreateDir(const std::string& ADirectory) {
  return !ADirectory.empty() && ::mkdir(ADirectory.c_str(), 0777) == 0;
}

bool RemoveDir(const std::string& ADirectory) {
  return !ADirectory.empty() && ::rmdir(ADirectory.c_str()) == 0;
}

std::string GetCurrentDir() {
  // The buffer doubles on ERANGE until the path fits; any other errno raises.
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) RaiseLastOSError();
    buf.resize(buf.size() * 2);
  }
}

bool SetCurrentDir(const std::string& ADirectory) {
  return !ADirectory.empty() && ::chdir(ADirectory.c_str()) == 0;
}

std::string GetModuleFileName() {
  std::vector<char> buf(256);
  for (;;) {
    // readlink does not add a terminator, and n equal to the buffer size may mean truncation, so
    // that case retries with double the space.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // Without /proc the result is "".
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

int ParamCount() {
  const std::size_t n = ReadCommandLine().size();
  // The first argument is the program itself, so it is not counted; an empty list gives 0.
  return n > 0 ? static_cast<int>(n) - 1 : 0;
}

std::string ParamStr(int AIndex) {
  if (AIndex == 0) {
    // Index 0 prefers the executable's full path and falls back to the first command-line
    // argument.
    std::string exe = GetModuleFileName();
    if (!exe.empty()) return exe;
  }
  const std::vector<std::string> args = ReadCommandLine();
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= args.size()) return {};
  return args[static_cast<std::size_t>(AIndex)];
}

// TPath

std::string TPath::Combine(std::string_view ABase, std::string_view APath) {
  // An empty APath returns the base unchanged, and a rooted APath replaces it: Combine("/a", "/b")
  // gives "/b".
  if (APath.empty()) return std::string(ABase);
  if (ABase.empty() || IsPathRooted(APath)) return std::string(APath);
  return IncludeTrailingPathDelimiter(ABase) + std::string(APath);
}

std::string TPath::Combine(std::string_view ABase, std::string_view APath1, std::string_view APath2) {
  // Applied left to right, so a rooted APath2 discards everything before it.
  return Combine(Combine(ABase, APath1), APath2);
}

std::string TPath::GetFileName(std::string_view AFileName) { return ExtractFileName(AFileName); }

std::string TPath::GetExtension(std::string_view AFileName) {
  std::string ext = ExtractFileExt(AFileName);
  // "name." would give ".", which is reported as no extension.
  return ext == "." ? std::string() : ext;
}

std::string TPath::GetFileNameWithoutExtension(std::string_view AFileName) {
  // "/a/b.tar.gz" gives "b.tar".
  return ChangeFileExt(ExtractFileName(AFileName), "");
}

std::string TPath::GetDirectoryName(std::string_view AFileName) { return ExtractFileDir(AFileName); }

std::string TPath::ChangeExtension(std::string_view AFileName, std::string_view AExtension) {
  // A missing dot is added ("txt" becomes ".txt"), and an empty extension removes the current one.
  if (AExtension.empty() || AExtension[0] == '.') return ChangeFileExt(AFileName, AExtension);
  return ChangeFileExt(AFileName, "." + std::string(AExtension));
}

std::string TPath::GetTempPath() {
  std::string dir = EnvFolder("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

std::string TPath::GetTempFileName() {
  // mkstemps replaces the six X's, keeps the four-character ".tmp" suffix and creates the file
  // exclusively, so the name comes back as an existing empty file.
  std::string name = Combine(GetTempPath(), "nvXXXXXX.tmp");
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) RaiseLastOSError();
  ::close(fd);
  return name;
}

std::string TPath::GetUserHome() {
  std::string home = EnvFolder("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The buffer doubles on ERANGE, up to 1 MiB.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // The home folder from the password entry must be absolute.
  if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
  // No home at all (a service account): the temporary folder at least is writable.
  return GetTempPath();
}

std::string TPath::GetHomePath() {
  std::string dir = EnvFolder("XDG_CONFIG_HOME");
  return dir.empty() ? Combine(GetUserHome(), ".config") : dir;
}

std::string TPath::GetCachePath() {
  std::string dir = EnvFolder("XDG_DATA_HOME");
  return dir.empty() ? Combine(GetUserHome(), ".local/share") : dir;
}

std::string TPath::GetDocumentsPath() {
  std::string dir = UserDirsFolder("XDG_DOCUMENTS_DIR");
  return dir.empty() ? Combine(GetUserHome(), "Documents") : dir;
}

std::string TPath::GetDownloadsPath() {
  std::string dir = UserDirsFolder("XDG_DOWNLOAD_DIR");
  return dir.empty() ? Combine(GetUserHome(), "Downloads") : dir;
}

std::string TPath::GetPublicPath() {
  if (const char* v = std::getenv("XDG_DATA_DIRS")) {
    std::string_view list(v);
    // Only the first entry of the list is used; without a separator, find returns npos and the
    // whole value is taken.
    const std::string_view first = list.substr(0, list.find(PathSep));
    if (!first.empty() && first[0] == '/') {
      std::string dir(first);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return dir;
    }
  }
  return "/usr/local/share";
}

std::string TPath::GetSharedDocumentsPath() { return GetPublicPath(); }

// Without /proc this is "", because ExtractFileDir of "" finds no separator.
std::string TPath::GetLibraryPath() { return ExtractFileDir(GetModuleFileName()); }

}  // namespace rtl
