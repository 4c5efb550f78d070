// The kinds of dialogue items and events and the triggers of events, with the texts the
// dialogue file uses for them.
#pragma once

#include <string>

#include "rtl/TypInfo.h"

namespace Norvale {

enum class TNorvaleDialogueItemKind { None, Question, Answer, Flow, Reference };
NV_ENUM_INFO(TNorvaleDialogueItemKind, "TNorvaleDialogueItemKind", "None", "Question", "Answer", "Flow", "Reference")
enum class TNorvaleDialogueEventKind { Text, Image, Audio, Video, Animation, Method, ObjProperty, Redirect, Timer, Misc };
NV_ENUM_INFO(TNorvaleDialogueEventKind, "TNorvaleDialogueEventKind", "Text", "Image", "Audio", "Video", "Animation",
             "Method", "ObjProperty", "Redirect", "Timer", "Misc")
enum class TNorvaleDialogueEventTrigger { Undefined, OnBegin, OnEnd, OnTimeout };
NV_ENUM_INFO(TNorvaleDialogueEventTrigger, "TNorvaleDialogueEventTrigger", "Undefined", "OnBegin", "OnEnd",
             "OnTimeout")

// Texts are compared lower-cased; an unknown text gives None, Misc and Undefined.
TNorvaleDialogueItemKind DialogueItemKindFromText(const std::string& AText);
TNorvaleDialogueEventKind DialogueEventKindFromText(const std::string& AText);
TNorvaleDialogueEventTrigger DialogueEventTriggerFromText(const std::string& AText);
std::string DialogueItemKindToText(TNorvaleDialogueItemKind AValue);
std::string DialogueEventKindToText(TNorvaleDialogueEventKind AValue);
std::string DialogueEventTriggerToText(TNorvaleDialogueEventTrigger AValue);

}  // namespace Norvale
