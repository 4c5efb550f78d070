/*
 * Holds descriptive text properties and a timestamp for a group and publishes them with two
 * events. The timestamp is kept as a TDateTime and read back as "yyyy-mm-dd hh:nn:ss". Writing it
 * parses either year-month-day with '-' or month, day and year with the locale's date separator,
 * optionally followed after a space by a time with an AM or PM suffix. Text that fails to parse
 * resets the timestamp to a default-constructed TDateTime instead of raising.
 */
#include "Norvale.Group.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleGroup, "Norvale.Group")
NV_FIELDS(TNorvaleGroup) {
  using C = TNorvaleGroup;
  return {
      Field("FAuthor", &C::FAuthor),
      Field("FTimestamp", &C::FTimestamp),
      Field("FVersion", &C::FVersion),
      Field("FLicense", &C::FLicense),
      Field("FLink", &C::FLink),
      Field("FDescr", &C::FDescr),
  };
}
NV_PUBLISHED(TNorvaleGroup) {
  using C = TNorvaleGroup;
  return {
      Prop("Author", &C::Author, &C::SetAuthor),
      Prop("Timestamp", &C::Timestamp, &C::SetTimestamp),
      Prop("Version", &C::Version, &C::SetVersion),
      Prop("License", &C::License, &C::SetLicense),
      Prop("Link", &C::Link, &C::SetLink),
      Prop("Descr", &C::Descr, &C::SetDescr),
      Prop("OnPrefabLoaded", &C::OnPrefabLoaded),
      Prop("OnPrefabStored", &C::OnPrefabStored),
  };
}

namespace {

const bool GGroupRegistered = [] {
  rtl::RegisterClass(TNorvaleGroup::StaticClass());
  return true;
}();

std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && std::isspace(static_cast<unsigned char>(AText.front()))) AText.remove_prefix(1);
  while (!AText.empty() && std::isspace(static_cast<unsigned char>(AText.back()))) AText.remove_suffix(1);
  return AText;
}

// Unsigned decimal numbers separated by ASeparator, each of 1 to 4 digits.
bool SplitNumbers(std::string_view AText, char ASeparator, std::vector<int>& ANumbers) {
  ANumbers.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = AText.find(ASeparator, start);
    const std::string_view part = AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 4) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    ANumbers.push_back(value);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool TryParseDate(std::string_view AText, rtl::TDateTime& ADate) {
  std::vector<int> n;
  int year = 0, month = 0, day = 0;
  // ISO order is tried first, then month/day/year with the locale separator. Example: "2024-03-05"
  // gives year 2024, month 3, day 5.
  if (SplitNumbers(AText, '-', n) && n.size() == 3) {
    year = n[0], month = n[1], day = n[2];
  } else if (SplitNumbers(AText, rtl::FormatSettings.DateSeparator, n) && n.size() == 3) {
    month = n[0], day = n[1], year = n[2];
  } else {
    return false;
  }
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  // The range test above admits day 31 in every month, so EncodeDate's EConvertError for a day
  // such as 30 February is turned into false.
  try {
    ADate = rtl::EncodeDate(static_cast<rtl::Word>(year), static_cast<rtl::Word>(month), static_cast<rtl::Word>(day));
  } catch (const rtl::EConvertError&) {
    return false;
  }
  return true;
}

// "h:nn" or "h:nn:ss", optionally followed by AM or PM.
bool TryParseTime(std::string_view AText, double& ATime) {
  int shift = -1;  // -1 24-hour clock, 0 AM, 12 PM
  auto endsWith = [&AText](std::string_view ASuffix) {
    if (AText.size() < ASuffix.size()) return false;
    for (std::size_t i = 0; i < ASuffix.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(AText[AText.size() - ASuffix.size() + i])) != ASuffix[i])
        return false;
    return true;
  };
  if (endsWith(rtl::FormatSettings.TimeAMString)) {
    shift = 0;
    AText = Trim(AText.substr(0, AText.size() - rtl::FormatSettings.TimeAMString.size()));
  } else if (endsWith(rtl::FormatSettings.TimePMString)) {
    shift = 12;
    AText = Trim(AText.substr(0, AText.size() - rtl::FormatSettings.TimePMString.size()));
  }
  std::vector<int> n;
  if (!SplitNumbers(AText, rtl::FormatSettings.TimeSeparator, n) || n.size() < 2 || n.size() > 3) return false;
  int hour = n[0];
  const int minute = n[1];
  const int second = n.size() == 3 ? n[2] : 0;
  if (shift >= 0) {
    if (hour < 1 || hour > 12) return false;
    // Example: 12 AM gives 0, 12 PM gives 12 and 1 PM gives 13. Without a suffix, hours run 0..23
    // unchanged.
    hour = hour % 12 + shift;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  ATime = rtl::EncodeTime(static_cast<rtl::Word>(hour), static_cast<rtl::Word>(minute), static_cast<rtl::Word>(second), 0);
  return true;
}

bool TryParseTimestamp(const std::string& AText, rtl::TDateTime& AValue) {
  const std::string_view text = Trim(AText);
  // Everything before the first space is the date and everything after it is the optional time.
  const std::size_t blank = text.find(' ');
  rtl::TDateTime date;
  if (!TryParseDate(text.substr(0, blank), date)) return false;
  double time = 0;
  if (blank != std::string_view::npos && !TryParseTime(Trim(text.substr(blank + 1)), time)) return false;
  // Before 1899-12-30 the day counts down while the time of day still counts up.
  AValue = rtl::TDateTime(date.Value < 0 ? date.Value - time : date.Value + time);
  return true;
}

}  // namespace

std::string TNorvaleGroup::Timestamp() const { return rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", FTimestamp); }

void TNorvaleGroup::SetTimestamp(const std::string& AValue) {
  rtl::TDateTime value;
  // An unparsable value stores a default TDateTime and raises nothing.
  FTimestamp = TryParseTimestamp(AValue, value) ? value : rtl::TDateTime();
}

}  // namespace Norvale
