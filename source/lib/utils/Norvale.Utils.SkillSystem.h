// A character's skills as a tree (groups of skills, skills with child skills), leveled up
// over time by a background thread of the skill system, and its XML "skillsystem" file.
//
// Skill fields are written on the main thread only: the leveling thread hands each finished
// level-up to the main thread through Synchronize. The process list is the one structure
// both threads share; it is guarded by its own lock, which the thread never holds while it
// waits for the main thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "Norvale.Utils.Language.h"
#include "Norvale.Xml.Node.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"
#include "rtl/Value.h"

namespace Norvale {

enum class TNorvaleSkillLevelInterpolation {
  LinearInterpolation,
  LogarithmicInterpolation,
  ExponentialInterpolation,
  ExponentialMinus1Interpolation
};
NV_ENUM_INFO(TNorvaleSkillLevelInterpolation, "TNorvaleSkillLevelInterpolation", "LinearInterpolation",
             "LogarithmicInterpolation", "ExponentialInterpolation", "ExponentialMinus1Interpolation")

class TNorvaleSkillSystem;
class TNorvaleSkillGroup;
class TNorvaleSkill;
class TNorvaleSkillProcess;

using TNorvaleActivatedSkills = rtl::TDictionary<std::string, TNorvaleSkill*>;

// Base of groups and skills.
class TNorvaleCustomSkillEntity : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleCustomSkillEntity, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleCustomSkillEntity)
 public:
  explicit TNorvaleCustomSkillEntity(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  // The display name stays the class name.
  void SetDisplayName(const std::string&) override {}

  const rtl::TGUID& GUID() const { return FGUID; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  rtl::Integer Icon() const { return FIcon; }
  void SetIcon(rtl::Integer AValue) { FIcon = AValue; }
  const fmx::TPointF& Position() const { return FPosition; }
  void SetPosition(const fmx::TPointF& AValue) { FPosition = AValue; }
  TNorvaleLanguageMap* NameMap() const { return FName.get(); }

  // The name in the skill system's current language ("" when there is none).
  virtual std::string GetName() const;
  virtual void SetName(const std::string& AValue);
  // Names by language code; setting "" removes the code.
  virtual std::string GetNameByCode(const std::string& ACode) const;
  virtual void SetNameByCode(const std::string& ACode, const std::string& AValue);
  virtual TNorvaleSkillSystem* GetSkillSystem() const;
  // One child element while reading.
  virtual void FromXmlChild(TRv_XmlElement* ANode);
  // The element name in files.
  virtual std::string GetIdentifier() const = 0;
  virtual void FromXml(TRv_XmlElement* ANode);
  virtual TRv_XmlElement* ToXml(TRv_XmlElement* AParent);
  TNorvaleSkillSystem* SkillSystem() const { return GetSkillSystem(); }

 protected:
  // Captured at creation: destructors must not walk owners that are half destroyed.
  TNorvaleSkillSystem* FOwnerSystem = nullptr;

 private:
  rtl::TGUID FGUID;
  bool FEnabled = true;
  rtl::TOwned<TNorvaleLanguageMap> FName;
  rtl::Integer FIcon = -1;
  fmx::TPointF FPosition;
};

class TNorvaleCustomSkillCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleCustomSkillCollection, rtl::TOwnedCollection)
 public:
  TNorvaleCustomSkillCollection(rtl::TPersistent* AOwner, rtl::TCollectionItemClass AItemClass);
  virtual TNorvaleSkillSystem* GetSkillSystem() const;
  // Every child node becomes a new item read as an entity.
  virtual void FromXml(TRv_XmlElement* ANode);
  virtual TRv_XmlElement* ToXml(const std::string& ATagName, TRv_XmlElement* AParent);
};

class TNorvaleSkillGroupCollection : public TNorvaleCustomSkillCollection {
  NV_CLASS(TNorvaleSkillGroupCollection, TNorvaleCustomSkillCollection)
 public:
  explicit TNorvaleSkillGroupCollection(rtl::TPersistent* AOwner);
  TNorvaleSkillGroup* Add();
  TNorvaleSkillGroup* Items(int AIndex) const;
};

class TNorvaleSkillCollection : public TNorvaleCustomSkillCollection {
  NV_CLASS(TNorvaleSkillCollection, TNorvaleCustomSkillCollection)
 public:
  explicit TNorvaleSkillCollection(rtl::TPersistent* AOwner);
  TNorvaleSkillSystem* GetSkillSystem() const override;
  // The group or skill that has the collection.
  TNorvaleSkillGroup* GetGroup() const;
  TNorvaleSkill* Add();
  TNorvaleSkill* Items(int AIndex) const;
};

class TNorvaleSkillGroup : public TNorvaleCustomSkillEntity {
  NV_CLASS(TNorvaleSkillGroup, TNorvaleCustomSkillEntity)
  NV_PUBLISHED_DECL(TNorvaleSkillGroup)
 public:
  explicit TNorvaleSkillGroup(rtl::TCollection* ACollection);
  ~TNorvaleSkillGroup() override;
  void Assign(rtl::TPersistent* ASource) override;
  std::string GetIdentifier() const override { return "group"; }
  void FromXmlChild(TRv_XmlElement* ANode) override;
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;

  TNorvaleSkillCollection* Skills() const { return FSkills.get(); }
  // Copies the given collection.
  void SetSkills(TNorvaleSkillCollection* AValue);

  virtual TNorvaleSkill* AddSkill();
  // The first skill whose display name (its class name) is ASkillName.
  virtual TNorvaleSkill* FindSkillByName(const std::string& ASkillName) const;
  // The first skill of Skills with that GUID (child skills of skills are not searched).
  virtual TNorvaleSkill* FindSkillByGUID(const rtl::TGUID& AGUID) const;
  // Makes the map when AMap is empty, then enters every activated skill under its display
  // name.
  virtual void GetActivatedSkills(std::unique_ptr<TNorvaleActivatedSkills>& AMap) const;

 protected:
  explicit TNorvaleSkillGroup(rtl::TCollection* ACollection, const char* ANamePrefix);

 private:
  rtl::TOwned<TNorvaleSkillCollection> FSkills;
};

class TNorvaleSkill : public TNorvaleSkillGroup {
  NV_CLASS(TNorvaleSkill, TNorvaleSkillGroup)
  NV_PUBLISHED_DECL(TNorvaleSkill)
 public:
  explicit TNorvaleSkill(rtl::TCollection* ACollection);
  ~TNorvaleSkill() override;
  void Assign(rtl::TPersistent* ASource) override;
  std::string GetIdentifier() const override { return "skill"; }
  void FromXmlChild(TRv_XmlElement* ANode) override;
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;

  bool Activated() const { return FActivated; }
  void SetActivated(bool AValue) { FActivated = AValue; }
  rtl::Single Value() const { return FValue; }
  void SetValue(rtl::Single AValue) { FValue = AValue; }
  rtl::Single Factor() const { return FFactor; }
  void SetFactor(rtl::Single AValue) { FFactor = AValue; }
  TNorvaleSkillLevelInterpolation Interpolation() const { return FInterpolation; }
  void SetInterpolation(TNorvaleSkillLevelInterpolation AValue) { FInterpolation = AValue; }
  rtl::Integer Level() const { return FLevel; }
  void SetLevel(rtl::Integer AValue) { FLevel = AValue; }
  rtl::Integer MaxLevel() const { return FMaxLevel; }
  void SetMaxLevel(rtl::Integer AValue) { FMaxLevel = AValue; }
  rtl::Integer LevelingTime() const { return FLevelingTime; }
  void SetLevelingTime(rtl::Integer AValue) { FLevelingTime = AValue; }
  const rtl::TValue& Data() const { return FData; }
  void SetData(const rtl::TValue& AValue) { FData = AValue; }
  TNorvaleSkillGroup* Group() const { return GetGroup(); }

  virtual TNorvaleSkillGroup* GetGroup() const;
  // Sets value and level; moves activation to ADest when the hand-over condition holds.
  // Returns whether activation moved.
  virtual bool ApplyLevelResult(rtl::Integer ALevel, TNorvaleSkill* ADest, rtl::Single AValue);
  virtual void ApplyProcess(TNorvaleSkillProcess* AProcess);
  virtual rtl::Single ComputeLevelValue(rtl::Integer ALevel, rtl::Single AFactor, rtl::Single AValue) const;
  // With the first child skill as destination.
  virtual TNorvaleSkillProcess* StartLevelingUp();
  // The new process handed to the leveling thread, or nullptr when activation moved at
  // once (or the skill belongs to no skill system).
  virtual TNorvaleSkillProcess* StartLevelingUp(TNorvaleSkill* ADest);

  // Whether this skill has reached its end and ADest is given and enabled.
  bool PassesActivation(TNorvaleSkill* ADest) const;

 private:
  bool FActivated = false;
  rtl::Single FValue = 1.0f;
  rtl::Single FFactor = 1.0f;
  TNorvaleSkillLevelInterpolation FInterpolation = TNorvaleSkillLevelInterpolation::LinearInterpolation;
  rtl::Integer FLevel = 0;
  rtl::Integer FMaxLevel = 0;
  rtl::Integer FLevelingTime = 1000;
  rtl::TValue FData;
};

// One pending level-up. It refers to its skills without owning them.
class TNorvaleSkillProcess : public rtl::TObject {
  NV_CLASS(TNorvaleSkillProcess, rtl::TObject)
 public:
  TNorvaleSkillProcess() = default;
  TNorvaleSkillProcess(TNorvaleSkill* ASkill, TNorvaleSkill* ADestination, rtl::Integer ATotalTime,
                       rtl::Integer AToLevel, rtl::Single ANewValue);

  TNorvaleSkill* Skill() const { return FSkill; }
  TNorvaleSkill* Destination() const { return FDestination; }
  rtl::Integer ToLevel() const { return FToLevel; }
  rtl::Single NewValue() const { return FNewValue; }
  rtl::Int64 StartTime() const { return FStartTime; }
  void SetStartTime(rtl::Int64 AValue) { FStartTime = AValue; }
  rtl::Integer TotalTime() const { return FTotalTime; }

  // Sets the start time to the tick count when it is still 0.
  virtual void Start();
  bool IsStarted() const { return FStartTime > 0; }
  bool IsElapsed() const;
  // Fills the process from a "process" element; raises when a skill is not found.
  virtual void FromXml(TNorvaleSkillSystem* ASkillSystem, TRv_XmlElement* ANode);
  virtual TRv_XmlElement* ToXml(TRv_XmlElement* AParent);

 private:
  friend class TNorvaleSkillProcessThread;
  TNorvaleSkill* FSkill = nullptr;
  TNorvaleSkill* FDestination = nullptr;
  rtl::Integer FToLevel = 0;
  rtl::Single FNewValue = 0;
  rtl::Int64 FStartTime = 0;
  rtl::Integer FTotalTime = 0;
  // Set (on the main thread, under the list's lock) when a skill it names is freed while
  // the thread holds it for application.
  bool FCancelled = false;
};

using TNorvaleSkillProcessList = rtl::TThreadList<TNorvaleSkillProcess*, rtl::TObjectList<TNorvaleSkillProcess>>;

class TNorvaleSkillProcessThread : public rtl::TThread {
  NV_CLASS(TNorvaleSkillProcessThread, rtl::TThread)
 public:
  explicit TNorvaleSkillProcessThread(bool ASuspended);
  ~TNorvaleSkillProcessThread() override;

  TNorvaleSkillProcessList& Processes() { return FProcesses; }
  void AddProcess(TNorvaleSkillProcess* AProcess);
  void ClearProcesses();
  // Frees the pending processes naming ASkill (as skill or destination) and keeps those the
  // thread already holds from being applied.
  void RemoveProcessesOf(const TNorvaleSkill* ASkill);
  // The same on every leveling thread alive.
  static void RemoveProcessesOfEverywhere(const TNorvaleSkill* ASkill);
  // From now on nothing is applied (the skill system is going away).
  void StopApplying() { FApplying = false; }

 protected:
  void Execute() override;

 private:
  TNorvaleSkillProcessList FProcesses;
  // Processes taken out of the list and not yet released; guarded by the list's lock.
  std::unordered_set<TNorvaleSkillProcess*> FHeld;
  // Read and written on the main thread only.
  bool FApplying = true;
};

class TNorvaleSkillSystem : public rtl::TComponent {
  NV_CLASS(TNorvaleSkillSystem, rtl::TComponent)
  NV_PUBLISHED_DECL(TNorvaleSkillSystem)
 public:
  explicit TNorvaleSkillSystem(rtl::TComponent* AOwner);
  ~TNorvaleSkillSystem() override;

  rtl::Integer Language() const { return FLanguage; }
  void SetLanguage(rtl::Integer AValue) { FLanguage = AValue; }
  TNorvaleSkillGroupCollection* Groups() const { return FGroups.get(); }
  void SetGroups(TNorvaleSkillGroupCollection* AValue);
  TNorvaleSkillProcessThread* Leveling() const { return FLeveling.get(); }
  const fmx::TPointF& Position() const { return FPosition; }
  void SetPosition(const fmx::TPointF& AValue) { FPosition = AValue; }

  virtual void SaveToStream(rtl::TStream* AStream);
  virtual void SaveToFile(const std::string& AFilename);
  // Adds the file's groups and processes to those present.
  virtual void LoadFromStream(rtl::TStream* AStream);
  // Nothing happens when the file does not exist.
  virtual void LoadFromFile(const std::string& AFilename);
  virtual std::string GetCurrentLanguageId() const;
  virtual TNorvaleSkillGroup* AddGroup();
  virtual void RemoveGroup(TNorvaleSkillGroup* AGroup);
  // Skills placed directly in a group.
  virtual TNorvaleSkill* FindSkillByGUID(const rtl::TGUID& AGUID) const;
  // Skills anywhere in the tree (processes of saved files may name child skills).
  TNorvaleSkill* FindSkillInTree(const rtl::TGUID& AGUID) const;

 private:
  rtl::Integer FLanguage = 0;
  rtl::TOwned<TNorvaleSkillGroupCollection> FGroups;
  fmx::TPointF FPosition;
  rtl::TOwned<TNorvaleSkillProcessThread> FLeveling;
};

}  // namespace Norvale
