/*
 * Converts item kinds, event kinds and triggers between enum values and the texts of the dialogue
 * file, using the enum value as an index into a fixed text array. Reading ignores case and falls
 * back to a given value; writing returns the array text, or an empty string past the end of the
 * array.
 */
#include "Norvale.Utils.Dialogue.Types.h"

#include <array>

#include "rtl/Strings.h"

namespace Norvale {

namespace {

// The order must match the enum: "answer" sits at index 2, so it reads as Answer.
constexpr std::array<const char*, 5> kItemKinds = {"none", "question", "answer", "flow", "reference"};
constexpr std::array<const char*, 10> kEventKinds = {"text",   "image",    "audio",    "video", "animation",
                                                     "method", "property", "redirect", "timer", "misc"};
// The entries are mixed case; FromText lower-cases both sides, so "ONBEGIN" still gives OnBegin,
// while ToText writes "onBegin".
constexpr std::array<const char*, 4> kTriggers = {"undefined", "onBegin", "onEnd", "onTimeout"};

template <class T, std::size_t N>
T FromText(const std::array<const char*, N>& ATexts, const std::string& AText, T AUnknown) {
  const std::string text = rtl::LowerCase(AText);
  for (std::size_t i = 0; i < N; ++i)
    if (rtl::LowerCase(ATexts[i]) == text) return static_cast<T>(i);
  return AUnknown;
}

template <std::size_t N, class T>
std::string ToText(const std::array<const char*, N>& ATexts, T AValue) {
  const auto i = static_cast<std::size_t>(AValue);
  return i < N ? ATexts[i] : std::string();
}

}  // namespace

TNorvaleDialogueItemKind DialogueItemKindFromText(const std::string& AText) {
  return FromText(kItemKinds, AText, TNorvaleDialogueItemKind::None);
}
TNorvaleDialogueEventKind DialogueEventKindFromText(const std::string& AText) {
  return FromText(kEventKinds, AText, TNorvaleDialogueEventKind::Misc);
}
TNorvaleDialogueEventTrigger DialogueEventTriggerFromText(const std::string& AText) {
  return FromText(kTriggers, AText, TNorvaleDialogueEventTrigger::Undefined);
}
std::string DialogueItemKindToText(TNorvaleDialogueItemKind AValue) { return ToText(kItemKinds, AValue); }
std::string DialogueEventKindToText(TNorvaleDialogueEventKind AValue) { return ToText(kEventKinds, AValue); }
std::string DialogueEventTriggerToText(TNorvaleDialogueEventTrigger AValue) { return ToText(kTriggers, AValue); }

}  // namespace Norvale
