#include "Norvale.Utils.Dialogue.Writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleDialogueWriter, "Norvale.Utils.Dialogue.Writer")

namespace {

TRv_XmlElement* NewElement(TRv_XmlElement* AParent, const std::string& AName) {
  return rtl::Create<TRv_XmlElement>(AParent->document(), AParent, "", AName);
}

}  // namespace

std::string ShortestSingleText(rtl::Single AValue) {
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  if (AValue == 0) return "0";
  // The fewest significant digits that read back as the same Single.
  char buffer[64];
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*E", digits - 1, static_cast<double>(AValue));
    if (std::strtof(buffer, nullptr) == AValue) break;
  }
  // buffer: [-]d.dddE[+-]xx
  std::string text(buffer);
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const std::size_t e = text.find('E');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string mantissa;
  for (std::size_t i = 0; i < e; ++i)
    if (text[i] != '.') mantissa += text[i];
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  std::string result;
  if (exponent >= -5 && exponent < 15) {
    if (exponent < 0) {
      result = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + mantissa;
    } else if (static_cast<int>(mantissa.size()) <= exponent + 1) {
      result = mantissa + std::string(static_cast<std::size_t>(exponent + 1) - mantissa.size(), '0');
    } else {
      result = mantissa.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
               mantissa.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    result = mantissa.substr(0, 1);
    if (mantissa.size() > 1) result += "." + mantissa.substr(1);
    result += "E" + std::to_string(exponent);
  }
  return negative ? "-" + result : result;
}

namespace {

std::string PositionText(const fmx::TPointF& APosition) {
  return ShortestSingleText(APosition.X) + ";" + ShortestSingleText(APosition.Y);
}

}  // namespace

TNorvaleDialogueWriter::TNorvaleDialogueWriter() : FFormat(rtl::TFormatSettings::Create("en-US")) {}

void TNorvaleDialogueWriter::SaveToStream(TNorvaleDialogueSystem* ASystem, rtl::TStream* AStream) {
  if (!ASystem || !AStream) return;
  TRv_XmlDocument document;
  document.setFormat(FFormat);
  FSystem = ASystem;
  FDocument = &document;
  try {
    auto* header = rtl::Create<TRv_XmlElement>(&document, nullptr, "", "xml");
    header->setKind(TRv_XmlNodeKind::rvDocument);
    header->addAttribute("version", std::string("1.0"));
    header->addAttribute("encoding", std::string("UTF-8"));
    header->addAttribute("standalone", std::string("yes"));
    document.setRoot(header);
    TRv_XmlElement* top = NewElement(header, "dialogues");
    top->addAttribute("id", ASystem->Id());
    top->addAttribute("default-lang", LanguageIndexToCode(ASystem->Language()));
    for (int i = 0; i < ASystem->Dialogues()->Count(); ++i) WriteDialogue(top, ASystem->Dialogues()->Items(i));
    document.saveToStream(AStream, true);
  } catch (...) {
    FSystem = nullptr;
    FDocument = nullptr;
    throw;
  }
  FSystem = nullptr;
  FDocument = nullptr;
}

void TNorvaleDialogueWriter::SaveToFile(TNorvaleDialogueSystem* ASystem, const std::string& AFileName) {
  if (!ASystem) return;
  rtl::TFileStream file(AFileName, rtl::fmCreate);
  SaveToStream(ASystem, &file);
}

void TNorvaleDialogueWriter::WriteDialogue(TRv_XmlElement* AParent, TNorvaleDialogue* ADialogue) {
  TRv_XmlElement* element = NewElement(AParent, "dialogue");
  element->addAttribute("id", ADialogue->Ident());
  element->addAttribute("position", PositionText(ADialogue->Position()));
  if (!ADialogue->Enabled()) element->addAttribute("enabled", std::string("false"));
  if (ADialogue->Characters()->Count() > 0) {
    TRv_XmlElement* characters = NewElement(element, "characters");
    for (int i = 0; i < ADialogue->Characters()->Count(); ++i)
      WriteCharacter(characters, ADialogue->Characters()->Items(i));
  }
  if (ADialogue->Items()->Count() > 0) {
    TRv_XmlElement* items = NewElement(element, "items");
    for (int i = 0; i < ADialogue->Items()->Count(); ++i) WriteItem(items, ADialogue->Items()->Items(i));
  }
}

void TNorvaleDialogueWriter::WriteCharacter(TRv_XmlElement* AParent, TNorvaleDialogueCharacter* ACharacter) {
  TRv_XmlElement* element = NewElement(AParent, "character");
  element->addAttribute("id", ACharacter->Ident());
  element->addAttribute("position", PositionText(ACharacter->Position()));
  if (!ACharacter->Enabled()) element->addAttribute("enabled", std::string("false"));
  element->addAttribute("name", ACharacter->Name());
  WriteParams(element, ACharacter->Parameters());
}

void TNorvaleDialogueWriter::WriteItem(TRv_XmlElement* AParent, TNorvaleDialogueItem* AItem) {
  TRv_XmlElement* element = NewElement(AParent, "item");
  element->addAttribute("id", AItem->Ident());
  element->addAttribute("kind", DialogueItemKindToText(AItem->Kind()));
  element->addAttribute("position", PositionText(AItem->Position()));
  if (!AItem->Enabled()) element->addAttribute("enabled", std::string("false"));
  if (const std::string name = AItem->GetDisplayName(); !name.empty()) element->addAttribute("display-name", name);
  if (!AItem->GetCharacter().empty()) element->addAttribute("character", AItem->GetCharacter());
  if (AItem->Kind() == TNorvaleDialogueItemKind::Reference) element->addAttribute("ref", AItem->Reference());
  if (AItem->DisplayTime() > 0) element->addAttribute("display-time", std::to_string(AItem->DisplayTime()));
  WriteParams(element, AItem->Parameters());
  if (AItem->Text()->Count() > 0) AItem->Text()->ToXml("text", true, element);
  if (AItem->Events()->Count() > 0) {
    TRv_XmlElement* events = NewElement(element, "events");
    for (int i = 0; i < AItem->Events()->Count(); ++i) WriteEvent(events, AItem->Events()->Items(i));
  }
  if (AItem->Items()->Count() > 0) {
    TRv_XmlElement* items = NewElement(element, "items");
    for (int i = 0; i < AItem->Items()->Count(); ++i) WriteItem(items, AItem->Items()->Items(i));
  }
}

void TNorvaleDialogueWriter::WriteEvent(TRv_XmlElement* AParent, TNorvaleDialogueItemEvent* AEvent) {
  TRv_XmlElement* element = NewElement(AParent, "event");
  element->addAttribute("id", AEvent->Ident());
  if (!AEvent->OwnerEvent().empty()) element->addAttribute("owner", AEvent->OwnerEvent());
  element->addAttribute("kind", DialogueEventKindToText(AEvent->Kind()));
  element->addAttribute("position", PositionText(AEvent->Position()));
  if (!AEvent->Enabled()) element->addAttribute("enabled", std::string("false"));
  element->addAttribute("trigger", DialogueEventTriggerToText(AEvent->Trigger()));
  if (!AEvent->Scope().empty()) element->addAttribute("scope", AEvent->Scope());
  if (AEvent->Iterations() > 0) element->addAttribute("iterations", std::to_string(AEvent->Iterations()));
  WriteParams(element, AEvent->Parameters());
  if (AEvent->Data()->Count() > 0) AEvent->Data()->ToXml("data", true, element);
}

void TNorvaleDialogueWriter::WriteParams(TRv_XmlElement* AParent, TNorvaleDialogueParameters* AParams) {
  if (AParams->Count() == 0) return;
  TRv_XmlElement* params = NewElement(AParent, "params");
  for (const auto& pair : *AParams) {
    TRv_XmlElement* param = NewElement(params, "param");
    param->addAttribute("name", pair.Key);
    param->setValue(pair.Value);
  }
}

}  // namespace Norvale
