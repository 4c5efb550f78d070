// Zip archives: any bytes either open or raise EZipException; an open archive lists its
// names, reads each entry or raises, loses an entry (every entry of its name) in place and is
// written back; what is written opens again, without the name, with every other entry as it
// read before. An entry replaced (on a second copy) keeps its place, reads its new content,
// and every other entry that read reads as before. Anything else is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Norvale.Utils.Zip.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"

#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

// Each entry that reads, by index: its content; entries that raise are left out.
std::map<int, rtl::TBytes> ReadEach(rtl::TZipFile& AZip) {
  std::map<int, rtl::TBytes> result;
  for (int i = 0; i < AZip.FileCount(); ++i) {
    try {
      result[i] = AZip.Read(i);
    } catch (const rtl::EZipException&) {
    }
  }
  return result;
}

// Replaces the first name with the first bytes of the input in a second copy of the archive.
void CheckReplace(const std::uint8_t* AData, std::size_t ASize, const std::vector<std::string>& ANames,
                  const std::map<int, rtl::TBytes>& ABefore) {
  rtl::TBytesStream stream(rtl::TBytes(AData, AData + ASize));
  const std::string name = ANames.front();
  const rtl::TBytes content(AData, AData + std::min<std::size_t>(ASize, 100));
  {
    rtl::TZipFile zip;
    zip.Open(&stream, rtl::TZipMode::zmReadWrite);  // it opened before
    zip.Replace(content, name);
    zip.Close();
  }
  // The new record stands where the last record of the name stood; the other copies are gone.
  std::size_t last = 0;
  for (std::size_t i = 0; i < ANames.size(); ++i)
    if (ANames[i] == name) last = i;
  std::vector<std::string> expected;
  std::vector<int> old;  // old index of each entry left; -1 for the new one
  for (std::size_t i = 0; i < ANames.size(); ++i) {
    if (ANames[i] == name && i != last) continue;
    expected.push_back(ANames[i]);
    old.push_back(i == last ? -1 : static_cast<int>(i));
  }
  rtl::TZipFile again;
  again.Open(&stream, rtl::TZipMode::zmRead);
  NV_CHECK(again.FileNames() == expected);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i] < 0) {
      NV_CHECK(again.Read(static_cast<int>(i)) == content);
    } else if (auto it = ABefore.find(old[i]); it != ABefore.end()) {
      NV_CHECK(again.Read(static_cast<int>(i)) == it->second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  rtl::TBytesStream stream(rtl::TBytes(AData, AData + ASize));
  rtl::TZipFile zip;
  try {
    zip.Open(&stream, rtl::TZipMode::zmReadWrite);
  } catch (const rtl::EZipException&) {
    NV_CHECK(zip.Mode() == rtl::TZipMode::zmClosed);
    return 0;
  }
  const std::vector<std::string> names = zip.FileNames();
  const std::map<int, rtl::TBytes> before = ReadEach(zip);
  if (names.empty()) return 0;
  CheckReplace(AData, ASize, names, before);

  // Remove the middle entry's name; the others keep their order and what they read.
  const std::string name = names[names.size() / 2];
  std::vector<int> kept;  // old indexes of the entries left
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] != name) kept.push_back(static_cast<int>(i));
  try {
    Norvale::DeleteZipEntry(zip, name);
    zip.Close();
  } catch (const rtl::EZipException&) {
    return 0;  // a directory too large to write back, or a damaged offset
  }

  rtl::TZipFile again;
  again.Open(&stream, rtl::TZipMode::zmRead);  // what we wrote must open
  std::vector<std::string> expected;
  for (int old : kept) expected.push_back(names[static_cast<std::size_t>(old)]);
  NV_CHECK(again.FileNames() == expected);
  // Entries that shared the removed entry's data, or overlapped it, may now fail their
  // checks; every entry that reads must read as before.
  for (const auto& [index, bytes] : ReadEach(again)) {
    auto it = before.find(kept[static_cast<std::size_t>(index)]);
    if (it != before.end()) NV_CHECK(it->second == bytes);
  }
  return 0;
}
