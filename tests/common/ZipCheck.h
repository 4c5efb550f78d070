// Zip archives checked by Debian's independent readers: `unzip -t` and python3's zipfile
// (testzip, then the names in archive order and the bytes of each entry).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nvtest {

using TZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Runs a shell command; its exit status and what it printed (stdout and stderr).
inline std::pair<int, std::string> RunCommand(const std::string& ACommand) {
  std::string output;
  FILE* pipe = popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline std::string ShellQuote(const std::string& AText) {
  std::string result = "'";
  for (char c : AText) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// Writes a small python3 program next to the archive and runs it with Debian's python3.
inline std::pair<int, std::string> RunPython(const std::string& AScriptPath, const std::string& AScript,
                                             const std::string& AArgs) {
  std::ofstream(AScriptPath, std::ios::binary) << AScript;
  return RunCommand("LC_ALL=C.UTF-8 /usr/bin/python3 " + ShellQuote(AScriptPath) + " " + AArgs);
}

inline std::string HexOf(const std::string& ABytes) {
  static const char* digits = "0123456789abcdef";
  std::string result;
  result.reserve(ABytes.size() * 2);
  for (unsigned char c : ABytes) result += {digits[c >> 4], digits[c & 15]};
  return result;
}

// The archive at APath passes `unzip -t` (an archive without entries: its "zipfile is empty"
// warning) and python3's testzip(), and python3 reads exactly AExpected from it.
inline void ExpectZipReadersAgree(const std::string& APath, const TZipEntries& AExpected) {
  const auto [unzipCode, unzipOut] = RunCommand("LC_ALL=C.UTF-8 unzip -t " + ShellQuote(APath));
  if (AExpected.empty()) {
    EXPECT_NE(unzipOut.find("zipfile is empty"), std::string::npos) << unzipOut;
  } else {
    EXPECT_EQ(unzipCode, 0) << unzipOut;
    EXPECT_NE(unzipOut.find("No errors detected"), std::string::npos) << unzipOut;
  }
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    bad = z.testzip()\n"
      "    if bad is not None: sys.exit('testzip: ' + bad)\n"
      "    for i in z.infolist():\n"
      "        sys.stdout.write(i.filename.encode('utf-8').hex() + ' ' + z.read(i).hex() + '\\n')\n";
  const auto [pyCode, pyOut] = RunPython(APath + ".check.py", script, ShellQuote(APath));
  std::remove((APath + ".check.py").c_str());
  ASSERT_EQ(pyCode, 0) << pyOut;
  std::string expected;
  for (const auto& [name, bytes] : AExpected) expected += HexOf(name) + " " + HexOf(bytes) + "\n";
  EXPECT_EQ(pyOut, expected);
}

// ABody runs in a child process whose files may not grow past ALimit bytes; with SIGXFSZ
// ignored a write past the limit fails (EFBIG) as on a full disk. The child's exit status.
inline int InChildWithFileLimit(long long ALimit, const std::function<int()>& ABody) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(ALimit), static_cast<rlim_t>(ALimit)};
    int code = 90;
    if (setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      try {
        code = ABody();
      } catch (...) {
        code = 91;
      }
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nvtest
