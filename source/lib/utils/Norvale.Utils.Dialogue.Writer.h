// Writes a dialogue system as its XML "dialogues" document.
#pragma once

#include <string>

#include "Norvale.Utils.Dialogue.System.h"
#include "Norvale.Xml.Document.h"
#include "rtl/Format.h"

namespace Norvale {

// Constructs a writer with no system or document attached, since FSystem and FDocument both start
// as null.
class TNorvaleDialogueWriter : public rtl::TObject {
  NV_CLASS(TNorvaleDialogueWriter, rtl::TObject)
 public:
  TNorvaleDialogueWriter();
  // Without a system or a stream nothing happens.
  void SaveToStream(TNorvaleDialogueSystem* ASystem, rtl::TStream* AStream);
  void SaveToFile(TNorvaleDialogueSystem* ASystem, const std::string& AFileName);

 private:
  // Each private writer appends one part of the dialogue system beneath AParent, the XML element
  // passed down by its caller.
  void WriteDialogue(TRv_XmlElement* AParent, TNorvaleDialogue* ADialogue);
  void WriteCharacter(TRv_XmlElement* AParent, TNorvaleDialogueCharacter* ACharacter);
  void WriteItem(TRv_XmlElement* AParent, TNorvaleDialogueItem* AItem);
  void WriteEvent(TRv_XmlElement* AParent, TNorvaleDialogueItemEvent* AEvent);
  void WriteParams(TRv_XmlElement* AParent, TNorvaleDialogueParameters* AParams);

  rtl::TFormatSettings FFormat;
  // Raw pointers, so the writer refers to the system and the document it works on rather than
  // holding copies of them.
  TNorvaleDialogueSystem* FSystem = nullptr;
  TRv_XmlDocument* FDocument = nullptr;
};

}  // namespace Norvale
