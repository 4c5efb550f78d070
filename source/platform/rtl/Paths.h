// File names, folders and the file system. Names handed in may use "/" or "\" as the
// separator (scene and project files written on Windows carry backslashes) and may start
// with a drive ("C:"); names made here use PathDelim.
#pragma once

#include <string>
#include <string_view>

#include "rtl/Objects.h"

namespace rtl {

inline constexpr char PathDelim = '/';
inline constexpr char PathSep = ':';

// "dir/name.ext" -> "name.ext"; "dir/" -> "".
std::string ExtractFileName(std::string_view AFileName);
// The folder with its trailing separator: "dir/name.ext" -> "dir/"; "name" -> "".
std::string ExtractFilePath(std::string_view AFileName);
// The folder without its trailing separator, except for a root: "dir/name" -> "dir",
// "/name" -> "/", "C:\name" -> "C:\".
std::string ExtractFileDir(std::string_view AFileName);
// The extension with its dot ("name.tar.gz" -> ".gz", "name." -> "."), "" when the name
// has none; a dot in a folder name does not count.
std::string ExtractFileExt(std::string_view AFileName);
// Replaces the extension, or appends AExtension when there is none ("" removes it).
std::string ChangeFileExt(std::string_view AFileName, std::string_view AExtension);
// "C:" for "C:\x" or "C:x"; "" for every other name.
std::string ExtractFileDrive(std::string_view AFileName);

// Appends PathDelim unless the name already ends with a separator ("" -> "/").
std::string IncludeTrailingPathDelimiter(std::string_view APath);
// Removes one trailing separator, if any.
std::string ExcludeTrailingPathDelimiter(std::string_view APath);
// False for names starting with a separator or a drive ("/x", "\x", "C:\x").
bool IsRelativePath(std::string_view APath);
// An absolute name against the current folder, with "\" turned into "/", repeated
// separators merged and "." and ".." resolved (".." at the root stays at the root).
// A trailing separator is kept.
std::string ExpandFileName(std::string_view AFileName);

// The file system calls take names as the system does: "/" separates folders, a
// backslash is an ordinary character of a name.
// True for anything that exists and is not a folder (links are followed).
bool FileExists(const std::string& AFileName);
// True for existing folders only (links are followed).
bool DirectoryExists(const std::string& ADirectory);
// Creates the folder and every missing parent. An empty name raises EInOutError
// "Unable to create directory"; other failures return false.
bool ForceDirectories(const std::string& ADirectory);
// The file system calls report failure by returning false.
bool DeleteFile(const std::string& AFileName);
bool RenameFile(const std::string& AOldName, const std::string& ANewName);
bool CreateDir(const std::string& ADirectory);
bool RemoveDir(const std::string& ADirectory);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& ADirectory);

// The running executable's full name ("" when the system cannot tell).
std::string GetModuleFileName();
// The command line: ParamStr(0) is the executable's full name, 1..ParamCount() the
// arguments; "" for an index out of range.
int ParamCount();
std::string ParamStr(int AIndex);

// Path queries and the user's folders. Folders come back without a trailing separator and
// are not created. Environment variables that are empty or hold relative names are ignored.
class TPath : public TObject {
  NV_CLASS(TPath, TObject)
 public:
  TPath() = delete;

  // ABase joined with APath by one separator; APath alone when it is absolute, either one
  // alone when the other is empty.
  static std::string Combine(std::string_view ABase, std::string_view APath);
  static std::string Combine(std::string_view ABase, std::string_view APath1, std::string_view APath2);
  static std::string GetFileName(std::string_view AFileName);
  // The extension with its dot; "" when none, and for a name ending in a dot.
  static std::string GetExtension(std::string_view AFileName);
  static std::string GetFileNameWithoutExtension(std::string_view AFileName);
  // The folder part without a trailing separator (root kept).
  static std::string GetDirectoryName(std::string_view AFileName);
  static bool IsPathRooted(std::string_view APath) { return !APath.empty() && !IsRelativePath(APath); }
  static std::string ChangeExtension(std::string_view AFileName, std::string_view AExtension);

  // $TMPDIR, else /tmp.
  static std::string GetTempPath();
  // Creates a new empty file in the temporary folder and returns its name.
  static std::string GetTempFileName();
  // Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
  static std::string GetHomePath();
  // Local application data: $XDG_DATA_HOME, else ~/.local/share.
  static std::string GetCachePath();
  // XDG_DOCUMENTS_DIR of user-dirs.dirs in the configuration folder, else ~/Documents.
  static std::string GetDocumentsPath();
  // XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
  static std::string GetDownloadsPath();
  // Common application data: the first entry of $XDG_DATA_DIRS, else /usr/local/share.
  static std::string GetPublicPath();
  // The same folder as GetPublicPath.
  static std::string GetSharedDocumentsPath();
  // The folder of the running executable.
  static std::string GetLibraryPath();
  // The user's home: $HOME, else the password database, else the temporary folder.
  static std::string GetUserHome();
};

}  // namespace rtl
