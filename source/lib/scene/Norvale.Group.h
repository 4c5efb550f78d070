// TNorvaleGroup: a transform that carries descriptive metadata of a group of objects
// (author, time stamp, version, licence text, link, description). The model definitions
// have no group kind, so loading and storing a group covers its transform part only.
#pragma once

#include <functional>
#include <string>

#include "Norvale.Transform.h"
#include "rtl/Types.h"

namespace Norvale {

class TNorvaleGroup;

// Raised by no code of the engine; offered to applications that load or store prefabs.
using TOnPrefabGroupEvent = std::function<void(rtl::TObject* Sender, TNorvaleGroup* AGroup)>;
NV_EVENT_INFO(TOnPrefabGroupEvent, "TOnPrefabGroupEvent")

class TNorvaleGroup : public TNorvaleTransform {
  NV_CLASS(TNorvaleGroup, TNorvaleTransform)
  NV_PUBLISHED_DECL(TNorvaleGroup)
  NV_FIELDS_DECL(TNorvaleGroup)
 public:
  using TNorvaleTransform::TNorvaleTransform;

  const std::string& Author() const { return FAuthor; }
  void SetAuthor(const std::string& AValue) { FAuthor = AValue; }
  // "yyyy-mm-dd hh:nn:ss". Written as that form, as the short date of the process's
  // format settings (M/d/yyyy) or either with the time left out or, for the short date, in
  // the 12-hour form with AM/PM; text that does not parse stores 0 (1899-12-30 00:00:00).
  std::string Timestamp() const;
  void SetTimestamp(const std::string& AValue);
  rtl::TDateTime TimestampValue() const { return FTimestamp; }
  void SetTimestampValue(rtl::TDateTime AValue) { FTimestamp = AValue; }
  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& AValue) { FVersion = AValue; }
  const std::string& License() const { return FLicense; }
  void SetLicense(const std::string& AValue) { FLicense = AValue; }
  const std::string& Link() const { return FLink; }
  void SetLink(const std::string& AValue) { FLink = AValue; }
  const std::string& Descr() const { return FDescr; }
  void SetDescr(const std::string& AValue) { FDescr = AValue; }

  TOnPrefabGroupEvent OnPrefabLoaded;
  TOnPrefabGroupEvent OnPrefabStored;

  // A group has no children of its own to build.
  void BuildChildren(TTransformDef*) override {}

 private:
  std::string FAuthor;
  rtl::TDateTime FTimestamp;
  std::string FVersion;
  std::string FLicense;
  std::string FLink;
  std::string FDescr;
};

}  // namespace Norvale
