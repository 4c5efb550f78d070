// Reads XML "dialogues" documents into dialogue systems.
#pragma once

#include <string>

#include "Norvale.Utils.Dialogue.System.h"
#include "Norvale.Xml.Document.h"
#include "rtl/Exceptions.h"

namespace Norvale {

class ENorvaleDialogueReaderException : public rtl::Exception {
  NV_CLASS(ENorvaleDialogueReaderException, rtl::Exception)
 public:
  using rtl::Exception::Exception;
};

class TNorvaleDialogueReader : public rtl::TObject {
  NV_CLASS(TNorvaleDialogueReader, rtl::TObject)
 public:
  // A new system without owner, filled from the stream; the caller owns it.
  TNorvaleDialogueSystem* LoadFromStream(rtl::TStream* AStream);
  TNorvaleDialogueSystem* LoadFromFile(const std::string& AFileName);
  // Replaces the system's Id and Language and appends the file's dialogues.
  void AddFromStream(rtl::TStream* AStream, TNorvaleDialogueSystem* ASystem);
  void AddFromFile(const std::string& AFileName, TNorvaleDialogueSystem* ASystem);

 private:
  void ReadDialogue(TRv_XmlElement* ANode);
  void ReadCharacter(TRv_XmlElement* ANode, TNorvaleDialogueParentItem* AParent);
  void ReadItem(TRv_XmlElement* ANode, TNorvaleDialogueParentItem* AParent);
  void ReadEvent(TRv_XmlElement* ANode, TNorvaleDialogueItem* AItem);
  void ReadParams(TRv_XmlElement* ANode, TNorvaleDialogueParameterizedItem* AOwner);

  TNorvaleDialogueSystem* FSystem = nullptr;
  TRv_XmlDocument* FDocument = nullptr;
};

}  // namespace Norvale
