/*
 * Parses dialogue XML into a dialogue system. The root "dialogues" element may be wrapped in an
 * "xml" root or have no header at all. It holds dialogue elements with characters and items, and
 * items hold nested items, events, params and text. AddFromStream loads the document, exposes the
 * target system through FSystem only while the call runs, and then walks the tree downward through
 * ReadDialogue, ReadCharacter, ReadItem, ReadEvent and ReadParams. Each of these adds a new entry
 * to its owner's collection before filling it. The Load functions build a fresh system for the
 * caller, while the Add functions append to an existing one.
 */
#include "Norvale.Utils.Dialogue.Reader.h"

#include "rtl/Format.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(ENorvaleDialogueReaderException, "Norvale.Utils.Dialogue.Reader")
NV_IMPLEMENT_CLASS(TNorvaleDialogueReader, "Norvale.Utils.Dialogue.Reader")

namespace {

// Attributes are read as written: a typed read would turn an id such as 007 into 7.
std::string Attr(const TRv_XmlElement* ANode, const std::string& AName) { return ANode->getAttributeRaw(AName); }

// A missing or empty attribute leaves the flag unchanged. Otherwise only a case-insensitive "true"
// enables, so "TRUE" enables and "yes" disables.
void ReadEnabled(const TRv_XmlElement* ANode, TNorvaleDialogueCustomItem* AItem) {
  const std::string text = Attr(ANode, "enabled");
  if (!text.empty()) AItem->SetEnabled(rtl::LowerCase(text) == "true");
}

// The expected form is "x;y" with en-US decimals, so "1.5;2" gives (1.5, 2). A half that fails to
// parse becomes 0, so "a;3" gives (0, 3). No semicolon, or more than one, resets the position to
// (0, 0).
void ReadPosition(const TRv_XmlElement* ANode, TNorvaleDialogueCustomItem* AItem) {
  const std::string text = Attr(ANode, "position");
  if (text.empty()) return;
  static const rtl::TFormatSettings format = rtl::TFormatSettings::Create("en-US");
  const std::size_t split = text.find(';');
  if (split == std::string::npos || text.find(';', split + 1) != std::string::npos) {
    AItem->SetPosition({});
    return;
  }
  const auto part = [](const std::string& APart) {
    double value = 0;
    return rtl::TryStrToFloat(APart, value, format) ? static_cast<rtl::Single>(value) : 0.0f;
  };
  AItem->SetPosition({part(text.substr(0, split)), part(text.substr(split + 1))});
}

// The value is trimmed before parsing. Callers call their setter only when this returns true, so a
// missing or malformed value leaves the item's default.
bool ReadInteger(const TRv_XmlElement* ANode, const std::string& AName, rtl::Integer& AValue) {
  return rtl::TryStrToInt(rtl::Trim(Attr(ANode, AName)), AValue);
}

// Collects direct children only, in document order. An element without a child list yields an
// empty vector.
std::vector<TRv_XmlElement*> Children(const TRv_XmlElement* ANode, const std::string& AName) {
  std::vector<TRv_XmlElement*> result;
  if (ANode->nodes())
    for (TRv_XmlElement* child : *ANode->nodes())
      if (child->name() == AName) result.push_back(child);
  return result;
}

}  // namespace

// The owning holder deletes the new system if AddFromStream throws. Release hands it to the caller
// only after a successful read.
TNorvaleDialogueSystem* TNorvaleDialogueReader::LoadFromStream(rtl::TStream* AStream) {
  rtl::TOwned<TNorvaleDialogueSystem> system(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  AddFromStream(AStream, system.get());
  return system.release();
}

TNorvaleDialogueSystem* TNorvaleDialogueReader::LoadFromFile(const std::string& AFileName) {
  rtl::TFileStream file(AFileName, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  return LoadFromStream(&file);
}

void TNorvaleDialogueReader::AddFromFile(const std::string& AFileName, TNorvaleDialogueSystem* ASystem) {
  rtl::TFileStream file(AFileName, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  AddFromStream(&file, ASystem);
}

void TNorvaleDialogueReader::AddFromStream(rtl::TStream* AStream, TNorvaleDialogueSystem* ASystem) {
  TRv_XmlDocument document;
  document.setFormat(rtl::TFormatSettings::Create("en-US"));
  // A file without header: its top-level "dialogues" becomes the root instead of being
  // dropped.
  document.setOnCreateNode([](TRv_XmlDocument* ASender, TRv_StreamReader*, TRv_XmlNode* ACurrent,
                              const std::string& ANamespace, const std::string& AName, TRv_XmlNodeKind AKind,
                              TRv_XmlNode*& ANode) {
    // This creates a node only for a top-level default element named "dialogues" while no root
    // exists yet. In every other case ANode is left alone.
    if (ACurrent || ASender->root() || AKind != TRv_XmlNodeKind::rvDefault || AName != "dialogues") return;
    ANode = rtl::Create<TRv_XmlElement>(ASender, nullptr, ANamespace, AName);
    ASender->setRoot(ANode);
  });
  FSystem = ASystem;
  FDocument = &document;
  // The guard clears both pointers on every exit, including exceptions, so they never outlive the
  // local document.
  struct TForget {
    TNorvaleDialogueReader* Reader;
    ~TForget() {
      Reader->FSystem = nullptr;
      Reader->FDocument = nullptr;
    }
  } forget{this};
  document.loadFromStream(AStream);
  // When the root is an "xml" wrapper, the first "dialogues" child takes its place.
  auto* root = dynamic_cast<TRv_XmlElement*>(document.root());
  if (root && root->name() == "xml") {
    const std::vector<TRv_XmlElement*> found = Children(root, "dialogues");
    root = found.empty() ? nullptr : found.front();
  }
  if (!root || root->name() != "dialogues")
    throw ENorvaleDialogueReaderException("invalid xml structure - \"dialogues\" tag expected");
  // Id and language are set before the child check, so an empty system still receives them.
  ASystem->SetId(Attr(root, "id"));
  ASystem->SetLanguage(LanguageCodeToIndex(Attr(root, "default-lang")));
  // An element with no children and blank text is accepted as an empty system. Non-blank text
  // without children is rejected.
  if (!root->nodes() || root->nodes()->Count() == 0) {
    // The writer's form of a system without dialogues; text alone is not a dialogue list.
    if (rtl::Trim(root->getRawValue()).empty()) return;
    throw ENorvaleDialogueReaderException("invalid xml structure - no child nodes inside of \"dialogues\" tag");
  }
  // Only "dialogue" children are read; any others are ignored.
  for (TRv_XmlElement* child : Children(root, "dialogue")) ReadDialogue(child);
}

void TNorvaleDialogueReader::ReadDialogue(TRv_XmlElement* ANode) {
  // The dialogue is added before anything is read, so an exception further down leaves a partly
  // filled dialogue in the system.
  TNorvaleDialogue* dialogue = FSystem->Dialogues()->Add();
  // The id is set whenever the attribute exists, even if empty; a missing id keeps the default.
  if (ANode->findAttribute("id")) dialogue->SetIdent(Attr(ANode, "id"));
  ReadEnabled(ANode, dialogue);
  ReadPosition(ANode, dialogue);
  const std::vector<TRv_XmlElement*> characters = Children(ANode, "characters");
  // Only the first "characters" block and the first "items" block are read.
  if (!characters.empty())
    for (TRv_XmlElement* child : Children(characters.front(), "character")) ReadCharacter(child, dialogue);
  const std::vector<TRv_XmlElement*> items = Children(ANode, "items");
  if (!items.empty())
    for (TRv_XmlElement* child : Children(items.front(), "item")) ReadItem(child, dialogue);
}

void TNorvaleDialogueReader::ReadCharacter(TRv_XmlElement* ANode, TNorvaleDialogueParentItem* AParent) {
  // Characters may belong only to a dialogue. The error message includes the raw id.
  auto* dialogue = dynamic_cast<TNorvaleDialogue*>(AParent);
  if (!dialogue)
    throw ENorvaleDialogueReaderException(
        "failed to read dialogue file - invalid parent component in dialog character " + Attr(ANode, "id"));
  TNorvaleDialogueCharacter* character = dialogue->Characters()->Add();
  if (ANode->findAttribute("id")) character->SetIdent(Attr(ANode, "id"));
  ReadEnabled(ANode, character);
  ReadPosition(ANode, character);
  if (const std::string name = rtl::Trim(Attr(ANode, "name")); !name.empty()) character->SetName(name);
  // Every "params" child is read, not just the first.
  for (TRv_XmlElement* child : Children(ANode, "params")) ReadParams(child, character);
}

void TNorvaleDialogueReader::ReadItem(TRv_XmlElement* ANode, TNorvaleDialogueParentItem* AParent) {
  if (!dynamic_cast<TNorvaleDialogue*>(AParent) && !dynamic_cast<TNorvaleDialogueItem*>(AParent))
    throw ENorvaleDialogueReaderException("failed to read dialogue file - invalid parent component in dialog item " +
                                          Attr(ANode, "id"));
  TNorvaleDialogueItem* item = AParent->Items()->Add();
  if (ANode->findAttribute("id")) item->SetIdent(Attr(ANode, "id"));
  // The kind is set from the attribute even when the attribute is absent.
  item->SetKind(DialogueItemKindFromText(Attr(ANode, "kind")));
  ReadEnabled(ANode, item);
  ReadPosition(ANode, item);
  if (const std::string character = rtl::Trim(Attr(ANode, "character")); !character.empty())
    item->SetCharacter(character);
  if (const std::string name = rtl::Trim(Attr(ANode, "display-name")); !name.empty()) item->SetDisplayName(name);
  // The reference is read only for Reference items.
  if (item->Kind() == TNorvaleDialogueItemKind::Reference)
    if (const std::string ref = rtl::Trim(Attr(ANode, "ref")); !ref.empty()) item->SetReference(ref);
  if (rtl::Integer time = 0; ReadInteger(ANode, "display-time", time)) item->SetDisplayTime(time);
  if (!ANode->nodes()) return;
  // Children are handled in document order and unknown names are skipped. Nested items recurse
  // with this item as parent, which passes ReadItem's parent check.
  for (TRv_XmlElement* child : *ANode->nodes()) {
    if (child->name() == "text") {
      item->Text()->FromXml(child);
    } else if (child->name() == "params") {
      ReadParams(child, item);
    } else if (child->name() == "events") {
      for (TRv_XmlElement* event : Children(child, "event")) ReadEvent(event, item);
    } else if (child->name() == "items") {
      for (TRv_XmlElement* sub : Children(child, "item")) ReadItem(sub, item);
    }
  }
}

void TNorvaleDialogueReader::ReadEvent(TRv_XmlElement* ANode, TNorvaleDialogueItem* AItem) {
  TNorvaleDialogueItemEvent* event = AItem->Events()->Add();
  if (ANode->findAttribute("id")) event->SetIdent(Attr(ANode, "id"));
  if (const std::string owner = Attr(ANode, "owner"); !owner.empty()) event->SetOwnerEvent(owner);
  // A missing kind defaults to Misc, while trigger and scope below are set even when their
  // attributes are absent.
  event->SetKind(ANode->findAttribute("kind") ? DialogueEventKindFromText(Attr(ANode, "kind"))
                                              : TNorvaleDialogueEventKind::Misc);
  ReadEnabled(ANode, event);
  ReadPosition(ANode, event);
  event->SetTrigger(DialogueEventTriggerFromText(Attr(ANode, "trigger")));
  event->SetScope(Attr(ANode, "scope"));
  if (rtl::Integer iterations = 0; ReadInteger(ANode, "iterations", iterations)) event->SetIterations(iterations);
  for (TRv_XmlElement* child : Children(ANode, "data")) event->Data()->FromXml(child);
  for (TRv_XmlElement* child : Children(ANode, "params")) ReadParams(child, event);
}

void TNorvaleDialogueReader::ReadParams(TRv_XmlElement* ANode, TNorvaleDialogueParameterizedItem* AOwner) {
  // Each "param" is added with its raw name attribute and the element's value, and duplicates are
  // passed on as they are.
  for (TRv_XmlElement* param : Children(ANode, "param")) AOwner->AddParameter(Attr(param, "name"), param->getValue());
}

}  // namespace Norvale
