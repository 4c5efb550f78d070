/*
 * Writes a dialogue system as an XML document: a declaration node, a dialogues element with the
 * system id and default language code, then one element per dialogue with its characters and a
 * recursive item tree carrying params, texts and events. Attributes whose value is the default
 * (enabled, owner, scope, iterations, display-time) are left out. FSystem and FDocument point at
 * the system and the local document only while SaveToStream runs, and are reset on return and on
 * exceptions.
 */
#include "Norvale.Utils.Dialogue.Writer.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleDialogueWriter, "Norvale.Utils.Dialogue.Writer")

namespace {

TRv_XmlElement* NewElement(TRv_XmlElement* AParent, const std::string& AName) {
  return rtl::Create<TRv_XmlElement>(AParent->document(), AParent, "", AName);
}

// Joins X and Y with ';', using the writer's number format so the decimal separator does not
// follow the machine's locale.
std::string PositionText(const fmx::TPointF& APosition, const rtl::TFormatSettings& AFormat) {
  return rtl::ShortestSingleToStr(APosition.X, AFormat) + ";" + rtl::ShortestSingleToStr(APosition.Y, AFormat);
}

}  // namespace

// Fixed en-US settings make saved numbers use a dot for decimals on any machine.
TNorvaleDialogueWriter::TNorvaleDialogueWriter() : FFormat(rtl::TFormatSettings::Create("en-US")) {}

void TNorvaleDialogueWriter::SaveToStream(TNorvaleDialogueSystem* ASystem, rtl::TStream* AStream) {
  // A null system or stream writes nothing and raises nothing.
  if (!ASystem || !AStream) return;
  TRv_XmlDocument document;
  document.setFormat(FFormat);
  FSystem = ASystem;
  FDocument = &document;
  // The catch clears both members before rethrowing, so they never point at the local document
  // after it is gone.
  try {
    // This element of kind rvDocument becomes the document root and carries the XML declaration
    // attributes; the dialogues element hangs below it.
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
  // The null check comes first, so no file is created or truncated for a null system; fmCreate
  // replaces any existing file.
  rtl::TFileStream file(AFileName, rtl::fmCreate);
  SaveToStream(ASystem, &file);
}

void TNorvaleDialogueWriter::WriteDialogue(TRv_XmlElement* AParent, TNorvaleDialogue* ADialogue) {
  TRv_XmlElement* element = NewElement(AParent, "dialogue");
  element->addAttribute("id", ADialogue->Ident());
  element->addAttribute("position", PositionText(ADialogue->Position(), FFormat));
  if (!ADialogue->Enabled()) element->addAttribute("enabled", std::string("false"));
  // Empty character and item lists produce no container element at all.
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
  element->addAttribute("position", PositionText(ACharacter->Position(), FFormat));
  if (!ACharacter->Enabled()) element->addAttribute("enabled", std::string("false"));
  element->addAttribute("name", ACharacter->Name());
  WriteParams(element, ACharacter->Parameters());
}

void TNorvaleDialogueWriter::WriteItem(TRv_XmlElement* AParent, TNorvaleDialogueItem* AItem) {
  TRv_XmlElement* element = NewElement(AParent, "item");
  element->addAttribute("id", AItem->Ident());
  element->addAttribute("kind", DialogueItemKindToText(AItem->Kind()));
  element->addAttribute("position", PositionText(AItem->Position(), FFormat));
  if (!AItem->Enabled()) element->addAttribute("enabled", std::string("false"));
  // GetDisplayName falls back to the character's name or the class name, so the saved display-name
  // may differ from the item's own DisplayName field.
  if (const std::string name = AItem->GetDisplayName(); !name.empty()) element->addAttribute("display-name", name);
  if (!AItem->GetCharacter().empty()) element->addAttribute("character", AItem->GetCharacter());
  // Reference is saved only for Reference items; on other kinds it is dropped from the file.
  if (AItem->Kind() == TNorvaleDialogueItemKind::Reference) element->addAttribute("ref", AItem->Reference());
  if (AItem->DisplayTime() > 0) element->addAttribute("display-time", std::to_string(AItem->DisplayTime()));
  WriteParams(element, AItem->Parameters());
  if (AItem->Text()->Count() > 0) AItem->Text()->ToXml("text", true, element);
  if (AItem->Events()->Count() > 0) {
    TRv_XmlElement* events = NewElement(element, "events");
    for (int i = 0; i < AItem->Events()->Count(); ++i) WriteEvent(events, AItem->Events()->Items(i));
  }
  // Children recurse through WriteItem, so the XML nesting follows the item tree to any depth.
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
  element->addAttribute("position", PositionText(AEvent->Position(), FFormat));
  if (!AEvent->Enabled()) element->addAttribute("enabled", std::string("false"));
  // Trigger is always written, even Undefined, which comes out as "undefined".
  element->addAttribute("trigger", DialogueEventTriggerToText(AEvent->Trigger()));
  if (!AEvent->Scope().empty()) element->addAttribute("scope", AEvent->Scope());
  if (AEvent->Iterations() > 0) element->addAttribute("iterations", std::to_string(AEvent->Iterations()));
  WriteParams(element, AEvent->Parameters());
  if (AEvent->Data()->Count() > 0) AEvent->Data()->ToXml("data", true, element);
}

void TNorvaleDialogueWriter::WriteParams(TRv_XmlElement* AParent, TNorvaleDialogueParameters* AParams) {
  // An empty map writes no params element; each pair becomes a param with its key as the name
  // attribute and its value as the element value.
  if (AParams->Count() == 0) return;
  TRv_XmlElement* params = NewElement(AParent, "params");
  for (const auto& pair : *AParams) {
    TRv_XmlElement* param = NewElement(params, "param");
    param->addAttribute("name", pair.Key);
    param->setValue(pair.Value);
  }
}

}  // namespace Norvale
