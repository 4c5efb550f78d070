/*
 * Checks the published-property runtime type information. Classes declare property tables with
 * Prop entries. The tests list them with GetPropList and GetPropInfo, read and write them as
 * values and as text, and check the default and stored rules. TRttiDerived redeclares the
 * inherited Width, Caption and Tag: each redeclared entry keeps its inherited position but gets
 * new rules. The RTTI_BAD_CLASS classes carry tables that are expected to fail with EPropertyError
 * only when their list is first requested. TRttiContext is expected to expose the same properties,
 * looked up by qualified class name.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Format.h"
#include "rtl/Rtti.h"

using namespace rtl;

namespace rttitest {

// The names given to NV_ENUM_INFO follow the enumerators' order. The text tests expect "alClient"
// to map to TTestAlign::alClient and read names ignoring case.
enum class TTestAlign { alNone, alTop, alClient };
NV_ENUM_INFO(TTestAlign, "TTestAlign", "alNone", "alTop", "alClient")
using TTestAnchors = TSet<TTestAlign>;
// Set of TTestAlign. Its text form is a bracketed comma list such as [alNone,alTop], and "[]" is
// the empty set.
NV_SET_INFO(TTestAnchors, "TTestAnchors", TTestAlign)

enum class TTestColor : std::uint32_t {};
// A distinct 32-bit type registered as an integer kind (otULong), so Color is read and written as
// a decimal number: 0xFF0000 appears as "16711680".
NV_INTEGER_INFO(TTestColor, "TTestColor", otULong)

struct TTestVec {
  float X = 0, Y = 0;
  bool operator==(const TTestVec&) const = default;
};
// Registered as a record: it passes through TValue whole, and DefaultsAndStored expects it never
// to count as holding a default.
NV_RECORD_INFO(TTestVec, "TTestVec")

class TRttiBase : public TPersistent {
  // Base class whose table mixes getter/setter pairs, direct field access, a getter-only property
  // (Count) and a stored predicate (Hint).
  NV_CLASS(TRttiBase, TPersistent)
  NV_PUBLISHED_DECL(TRttiBase)
 public:
  Integer GetWidth() const { return FWidth; }
  void SetWidth(Integer AValue) {
    FWidth = AValue;
    // Counts calls, so tests can tell that a write went through SetWidth rather than straight to
    // FWidth.
    ++FWidthWrites;
  }
  // Count is registered with this getter only, so writes to it fail with "Property Count is
  // read-only", while reads return 3.
  Integer GetCount() const { return 3; }
  const std::string& GetHint() const { return FHint; }
  void SetHint(const std::string& AValue) { FHint = AValue; }
  // Stored predicate for Hint: the value "auto" is not stored; any other value, the empty one
  // included, is.
  bool HintStored() const { return FHint != "auto"; }

  Integer FWidthWrites = 0;

 private:
  // Starts at 100, which matches the base Default(100), so a fresh TRttiBase holds its default. A
  // fresh TRttiDerived does not, because its redeclared default is 50.
  Integer FWidth = 100;
  std::string FCaption;
  std::string FHint;
  bool FVisible = true;
  Integer FTag = 0;
};
// The unit name plus the class name gives the qualified name TRttiContext looks up, e.g.
// Tests.Rtti.TRttiDerived.
NV_IMPLEMENT_CLASS(TRttiBase, "Tests.Rtti")
NV_PUBLISHED(TRttiBase) {
  // Entries given a field pointer read and write the field directly; entries given methods go
  // through them. GetPropList returns these in declaration order.
  return {
      Prop("Width", &TRttiBase::GetWidth, &TRttiBase::SetWidth).Default(100),
      Prop("Caption", &TRttiBase::FCaption),
      Prop("Visible", &TRttiBase::FVisible).Default(true),
      Prop("Tag", &TRttiBase::FTag).Default(0),
      Prop("Count", &TRttiBase::GetCount),
      Prop("Hint", &TRttiBase::GetHint, &TRttiBase::SetHint).Stored(&TRttiBase::HintStored),
  };
}

// Adds one property per value kind (float, date-time, enum, set, integer alias, object, record,
// 64-bit, byte, char, bool) and redeclares three inherited ones.
class TRttiDerived : public TRttiBase {
  NV_CLASS(TRttiDerived, TRttiBase)
  NV_PUBLISHED_DECL(TRttiDerived)
 public:
  // Align reads FAlign directly but writes through this setter.
  void SetAlign(TTestAlign AValue) { FAlign = AValue; }

  Single FScale = 0;
  TDateTime FStamp;
  TTestAlign FAlign = TTestAlign::alNone;
  TTestAnchors FAnchors{TTestAlign::alTop};
  // Equals the declared Color default, so a fresh object counts as holding it.
  TTestColor FColor = TTestColor(0xFF0000FF);
  // Class-typed property: SetPropValue accepts TRttiBase or a descendant, and an empty TValue
  // clears it to nullptr.
  TRttiBase* FBuddy = nullptr;
  TTestVec FOrigin;
  Int64 FBig = 0;
  // A Byte holds 0..255, so SetPropValue with 300 and the declared Default(300) in TBadDefault are
  // both rejected.
  Byte FSmall = 0;
  char FKey = 'a';
  bool FSecret = false;
};
NV_IMPLEMENT_CLASS(TRttiDerived, "Tests.Rtti")
NV_PUBLISHED(TRttiDerived) {
  // Entries named without accessors redeclare inherited properties. They keep the inherited
  // accessors, type and position but get TRttiDerived as Owner. Width's default becomes 50,
  // Caption is stored only while FBig is nonzero, and Tag loses its default, so any value counts
  // as non-default.
  return {
      Prop("Scale", &TRttiDerived::FScale),
      Prop("Stamp", &TRttiDerived::FStamp),
      Prop("Align", &TRttiDerived::FAlign, &TRttiDerived::SetAlign).Default(TTestAlign::alNone),
      Prop("Anchors", &TRttiDerived::FAnchors).Default(TTestAnchors{TTestAlign::alTop}),
      Prop("Color", &TRttiDerived::FColor).Default(0xFF0000FFu),
      Prop("Buddy", &TRttiDerived::FBuddy),
      Prop("Origin", &TRttiDerived::FOrigin),
      Prop("Big", &TRttiDerived::FBig),
      Prop("Small", &TRttiDerived::FSmall),
      Prop("Key", &TRttiDerived::FKey).Default('a'),
      Prop("Secret", &TRttiDerived::FSecret).Stored(false),
      // Inherited ones again: a new default, a stored rule, no default any more.
      Prop("Width").Default(50),
      Prop("Caption").Stored([](TRttiDerived& AObject) { return AObject.FBig != 0; }),
      Prop("Tag").NoDefault(),
  };
}

// Bad declarations surface as EPropertyError when the table is first used.
#define RTTI_BAD_CLASS(Name, ...)                   \
  class Name : public TRttiBase {                   \
    NV_CLASS(Name, TRttiBase)                       \
    NV_PUBLISHED_DECL(Name)                         \
   public:                                          \
    Byte FSmall = 0;                                \
  };                                                \
  NV_IMPLEMENT_CLASS(Name, "Tests.Rtti")            \
  NV_PUBLISHED(Name) { return {__VA_ARGS__}; }

// Each bad class is expected to fail in GetPropList. The failures are: a default outside Byte's
// range, a redeclaration of a name the parent lacks, the same name twice differing only in case,
// an inherited name redeclared twice, and a default on a string property.
RTTI_BAD_CLASS(TBadDefault, Prop("Small", &TBadDefault::FSmall).Default(300))
RTTI_BAD_CLASS(TBadRedeclare, Prop("Nothing").Default(1))
RTTI_BAD_CLASS(TBadTwice, Prop("Small", &TBadTwice::FSmall), Prop("small", &TBadTwice::FSmall))
RTTI_BAD_CLASS(TBadTwiceInherited, Prop("Width").Default(1), Prop("Width").Default(2))
RTTI_BAD_CLASS(TBadStringDefault, Prop("Caption").Default(1))

class TRttiPlain : public TRttiDerived {
  // No table of its own, so GetPropList returns the very list of TRttiDerived.
  NV_CLASS(TRttiPlain, TRttiDerived)
};
NV_IMPLEMENT_CLASS(TRttiPlain, "Tests.Rtti")

class TRttiThreaded : public TRttiDerived {
  // Has no own table. The threading test is the first to ask for its list, so the list is built
  // there.
  NV_CLASS(TRttiThreaded, TRttiDerived)
};
NV_IMPLEMENT_CLASS(TRttiThreaded, "Tests.Rtti")

std::vector<std::string> Names(const TPropList& AList) {
  std::vector<std::string> names;
  for (const TPropInfo* p : AList) names.push_back(p->Name);
  return names;
}

TEST(Rtti, InheritedThenOwnOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(GetPropList(TRttiBase::StaticClass())), (V{"Width", "Caption", "Visible", "Tag", "Count", "Hint"}));
  // Inherited entries come first in the parent's order, with the redeclared ones in their
  // inherited slots. The new ones follow in declaration order.
  EXPECT_EQ(Names(GetPropList(TRttiDerived::StaticClass())),
            (V{"Width", "Caption", "Visible", "Tag", "Count", "Hint", "Scale", "Stamp", "Align", "Anchors", "Color",
               "Buddy", "Origin", "Big", "Small", "Key", "Secret"}));
  // A class without a table of its own has its parent's.
  EXPECT_EQ(GetPropList(TRttiPlain::StaticClass()), GetPropList(TRttiDerived::StaticClass()));
  // The root class publishes nothing.
  EXPECT_TRUE(GetPropList(TPersistent::StaticClass()).empty());

  const TPropInfo* baseWidth = GetPropInfo(TRttiBase::StaticClass(), "Width");
  // Lookup ignores case. "WIDTH" finds the redeclared entry, which is a different TPropInfo from
  // the base one.
  const TPropInfo* width = GetPropInfo(TRttiDerived::StaticClass(), "WIDTH");
  ASSERT_TRUE(baseWidth && width);
  EXPECT_NE(baseWidth, width);
  EXPECT_EQ(baseWidth->Owner, TRttiBase::StaticClass());
  EXPECT_EQ(width->Owner, TRttiDerived::StaticClass());
  EXPECT_EQ(baseWidth->Default, 100);
  EXPECT_EQ(width->Default, 50);
  // The redeclared entry keeps the inherited Integer type.
  EXPECT_EQ(width->PropType, TypeInfo<Integer>());
  // Visible is not redeclared, so both classes share one TPropInfo.
  EXPECT_EQ(GetPropInfo(TRttiDerived::StaticClass(), "Visible"), GetPropInfo(TRttiBase::StaticClass(), "Visible"));
  EXPECT_EQ(GetPropInfo(TRttiDerived::StaticClass(), "Nope"), nullptr);
  EXPECT_FALSE(GetPropInfo(TRttiBase::StaticClass(), "Count")->IsWritable());
  EXPECT_TRUE(GetPropInfo(TRttiBase::StaticClass(), "Caption")->IsWritable());
  // For a class-typed property, PropType->ClassType is the declared class.
  EXPECT_EQ(GetPropInfo(TRttiDerived::StaticClass(), "Buddy")->PropType->ClassType, TRttiBase::StaticClass());
}

TEST(Rtti, TextRoundTripPerKind) {
  // The expected Stamp text is built with DateTimeToStr itself, so the row checks a round trip
  // rather than a fixed format.
  const std::string stamp = DateTimeToStr(TDateTime(double(EncodeDate(2024, 5, 6)) + double(EncodeTime(7, 8, 9, 0))));
  struct TRow {
    const char* Name;
    std::string Text;
  };
  // Each row's text must come back unchanged after a write. The Scale text is 0.1f printed to 15
  // significant digits, Color is decimal, and an empty Hint is a valid value.
  const TRow rows[] = {
      {"Width", "42"},       {"Caption", "Hello, World"}, {"Visible", "False"},        {"Scale", "0.100000001490116"},
      {"Stamp", stamp},      {"Align", "alClient"},       {"Anchors", "[alNone,alTop]"}, {"Color", "16711680"},
      {"Big", "-9000000000"}, {"Small", "200"},           {"Key", "z"},                {"Hint", ""},
  };
  TRttiDerived obj;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // SCOPED_TRACE names the row when SetPropText or GetPropText disagrees.
    SetPropText(&obj, row.Name, row.Text);
    EXPECT_EQ(GetPropText(&obj, row.Name), row.Text);
  }
  EXPECT_EQ(obj.GetWidth(), 42);
  EXPECT_EQ(obj.FWidthWrites, 1);  // through the setter
  EXPECT_EQ(obj.FScale, 0.1f);
  EXPECT_EQ(obj.FAlign, TTestAlign::alClient);
  // 16711680 is 0xFF0000, which replaced the initial 0xFF0000FF.
  EXPECT_EQ(obj.FColor, TTestColor(0xFF0000));
  EXPECT_EQ(obj.FSmall, 200);
  // Names in any case.
  SetPropText(&obj, "align", "ALTOP");
  // The property name and the enumerator name both match regardless of case.
  EXPECT_EQ(obj.FAlign, TTestAlign::alTop);
}

TEST(Rtti, ValuesAreTypeCheckedAndConverted) {
  TRttiDerived obj;
  // An Integer TValue widens to Single and to Int64. Reads report the property's own type, not the
  // type that was written.
  SetPropValue(&obj, "Scale", TValue::From(2));  // integer to Single
  EXPECT_EQ(obj.FScale, 2.0f);
  SetPropValue(&obj, "Big", TValue::From(7));  // Integer to Int64
  EXPECT_EQ(obj.FBig, 7);
  EXPECT_EQ(GetPropValue(&obj, "Big").TypeInfo(), TypeInfo<Int64>());
  EXPECT_EQ(GetPropValue(&obj, "Scale").TypeInfo(), TypeInfo<Single>());

  // Rejected casts: 300 does not fit a Byte, a string is not an Integer, and an integer is not a
  // bool or an enum. Bad text raises EConvertError instead.
  EXPECT_THROW(SetPropValue(&obj, "Small", TValue::From(300)), EInvalidCast);
  EXPECT_THROW(SetPropValue(&obj, "Width", TValue::From("5")), EInvalidCast);
  EXPECT_THROW(SetPropValue(&obj, "Visible", TValue::From(1)), EInvalidCast);
  EXPECT_THROW(SetPropValue(&obj, "Align", TValue::From(2)), EInvalidCast);
  EXPECT_THROW(SetPropText(&obj, "Width", "wide"), EConvertError);
  EXPECT_THROW(SetPropText(&obj, "Align", "alBottom"), EConvertError);
  // Failed writes leave the fields unchanged, and Width's setter is never reached, so the write
  // count stays 0.
  EXPECT_EQ(obj.FSmall, 0);
  EXPECT_EQ(obj.GetWidth(), 100);
  EXPECT_EQ(obj.FWidthWrites, 0);

  // Records and objects.
  SetPropValue(&obj, "Origin", TValue::From(TTestVec{1, 2}));
  EXPECT_EQ(obj.FOrigin, (TTestVec{1, 2}));
  EXPECT_EQ(GetPropValue(&obj, "origin").AsType<TTestVec>(), (TTestVec{1, 2}));
  // A value of another type is refused for a record property.
  EXPECT_THROW(SetPropValue(&obj, "Origin", TValue::From(1)), EInvalidCast);

  TRttiDerived buddy;
  SetPropValue(&obj, "Buddy", TValue::From(&buddy));
  EXPECT_EQ(obj.FBuddy, &buddy);
  const TValue read = GetPropValue(&obj, "Buddy");
  EXPECT_EQ(read.AsObject(), &buddy);
  // TypeName reports the runtime class of the object held, not the declared TRttiBase.
  EXPECT_EQ(read.TypeName(), "TRttiDerived");
  TPersistent stranger;
  // A plain TPersistent is not a TRttiBase, so the write is refused and FBuddy keeps its earlier
  // value.
  EXPECT_THROW(SetPropValue(&obj, "Buddy", TValue::From(&stranger)), EInvalidCast);
  EXPECT_EQ(obj.FBuddy, &buddy);
  // An empty TValue clears the object property to nullptr.
  SetPropValue(&obj, "Buddy", TValue());
  EXPECT_EQ(obj.FBuddy, nullptr);
}

TEST(Rtti, DefaultsAndStored) {
  TRttiDerived obj;
  const TClass cls = TRttiDerived::StaticClass();
  // IsDefaultValue takes a TPropInfo looked up on TRttiDerived, so the redeclared defaults apply.
  // IsStoredProp takes a name.
  auto isDefault = [&](const char* AName) { return IsDefaultValue(&obj, GetPropInfo(cls, AName)); };
  auto isStored = [&](const char* AName) { return IsStoredProp(&obj, AName); };

  // Fresh object: the redeclared Width default is 50, the object holds 100.
  EXPECT_FALSE(isDefault("Width"));
  obj.SetWidth(50);
  EXPECT_TRUE(isDefault("Width"));
  TRttiBase base;
  // The base entry's default of 100 matches a fresh base object.
  EXPECT_TRUE(IsDefaultValue(&base, GetPropInfo(TRttiBase::StaticClass(), "Width")));

  // Declared defaults that match the initial field values.
  EXPECT_TRUE(isDefault("Visible"));
  EXPECT_TRUE(isDefault("Align"));
  EXPECT_TRUE(isDefault("Anchors"));
  EXPECT_TRUE(isDefault("Color"));
  EXPECT_TRUE(isDefault("Key"));
  EXPECT_FALSE(isDefault("Tag"));    // default dropped by the subclass
  EXPECT_FALSE(isDefault("Big"));    // integer without default
  EXPECT_TRUE(isDefault("Scale"));   // floats: zero
  EXPECT_TRUE(isDefault("Caption"));  // strings: empty
  EXPECT_TRUE(isDefault("Buddy"));   // objects: nil
  EXPECT_FALSE(isDefault("Origin"));  // records: never
  // Moves away from the defaults. An empty set differs from the declared [alTop], 0.5 is not zero,
  // and "x" is not empty.
  SetPropText(&obj, "Anchors", "[]");
  SetPropText(&obj, "Scale", "0.5");
  SetPropText(&obj, "Caption", "x");
  EXPECT_FALSE(isDefault("Anchors"));
  EXPECT_FALSE(isDefault("Scale"));
  EXPECT_FALSE(isDefault("Caption"));

  // Width has no stored rule and is stored. Secret's Stored(false) excludes it whatever its value.
  EXPECT_TRUE(isStored("Width"));
  EXPECT_FALSE(isStored("Secret"));
  EXPECT_TRUE(isStored("Hint"));
  // The value "auto" makes HintStored false.
  SetPropText(&obj, "Hint", "auto");
  EXPECT_FALSE(isStored("Hint"));
  // Caption: the base stores it always, the subclass only when Big is set.
  EXPECT_TRUE(IsStoredProp(&base, "Caption"));
  // The subclass rule applies to a TRttiDerived object: with FBig at 0 Caption is not stored, and
  // setting FBig to 1 makes it stored.
  EXPECT_FALSE(isStored("Caption"));
  obj.FBig = 1;
  EXPECT_TRUE(isStored("Caption"));
}

TEST(Rtti, Errors) {
  TRttiDerived obj;
  // Returns the EPropertyError text, or a marker when nothing is thrown, so both the exception
  // type and its wording are checked.
  auto message = [](auto AAction) -> std::string {
    try {
      AAction();
    } catch (const EPropertyError& e) {
      return e.what();
    }
    return "no EPropertyError";
  };
  // An unknown name gives the same message from every entry point.
  EXPECT_EQ(message([&] { GetPropValue(&obj, "Nope"); }), "Property Nope does not exist");
  EXPECT_EQ(message([&] { SetPropValue(&obj, "Nope", TValue::From(1)); }), "Property Nope does not exist");
  EXPECT_EQ(message([&] { SetPropText(&obj, "Nope", "1"); }), "Property Nope does not exist");
  EXPECT_EQ(message([&] { IsStoredProp(&obj, "Nope"); }), "Property Nope does not exist");
  EXPECT_EQ(message([&] { SetPropValue(&obj, "Count", TValue::From(1)); }), "Property Count is read-only");
  // The lookup ignores case, but the message uses the declared spelling "Count".
  EXPECT_EQ(message([&] { SetPropText(&obj, "count", "x"); }), "Property Count is read-only");
  // A read-only property still reads through its getter.
  EXPECT_EQ(GetPropValue(&obj, "Count").AsInteger(), 3);
  EXPECT_TRUE(EPropertyError::StaticClass()->InheritsFrom(Exception::StaticClass()));

  // A property of a subclass used on a base object.
  TRttiBase base;
  // A TPropInfo owned by TRttiDerived is refused on a TRttiBase object.
  EXPECT_THROW(GetPropValue(&base, GetPropInfo(TRttiDerived::StaticClass(), "Scale")), EPropertyError);
  // A null instance is an argument error, not a property error.
  EXPECT_THROW(GetPropValue(nullptr, "Width"), EArgumentNilException);

  // The bad tables are rejected only when their list is first requested.
  for (TClass bad : {TBadDefault::StaticClass(), TBadRedeclare::StaticClass(), TBadTwice::StaticClass(),
                     TBadTwiceInherited::StaticClass(), TBadStringDefault::StaticClass()}) {
    SCOPED_TRACE(bad->Name);
    EXPECT_THROW(GetPropList(bad), EPropertyError);
  }
  // TBadRedeclare names a property its parent lacks, so the message reads as a missing property.
  EXPECT_EQ(message([] { GetPropList(TBadRedeclare::StaticClass()); }), "Property Nothing does not exist");
  EXPECT_EQ(message([] { GetPropList(TBadStringDefault::StaticClass()); }),
            "Property Caption cannot have a default value");
}

TEST(Rtti, ContextFindsTypes) {
  TRttiContext context;
  // FindType takes the qualified name: the unit given to NV_IMPLEMENT_CLASS, a dot, then the class
  // name.
  const TRttiInstanceType* type = context.FindType("Tests.Rtti.TRttiDerived");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->MetaclassType(), TRttiDerived::StaticClass());
  EXPECT_EQ(type->Name(), "TRttiDerived");
  EXPECT_EQ(type->QualifiedName(), "Tests.Rtti.TRttiDerived");
  // Looking up by class returns the same type object that FindType returned.
  EXPECT_EQ(type, context.GetType(TRttiDerived::StaticClass()));
  ASSERT_NE(type->BaseType(), nullptr);
  EXPECT_EQ(type->BaseType()->Name(), "TRttiBase");
  // The properties match GetPropList in count and begin with the inherited Width.
  EXPECT_EQ(type->GetProperties().size(), GetPropList(TRttiDerived::StaticClass()).size());
  EXPECT_EQ(type->GetProperties()[0]->Name(), "Width");

  TRttiDerived obj;
  // GetProperty matches names ignoring case, like GetPropInfo.
  const TRttiProperty* prop = type->GetProperty("caption");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->PropertyType(), TypeInfo<std::string>());
  prop->SetValue(&obj, TValue::From("via rtti"));
  EXPECT_EQ(prop->GetValue(&obj).AsString(), "via rtti");
  EXPECT_EQ(type->GetProperty("Nope"), nullptr);

  EXPECT_EQ(context.FindType("Tests.Rtti.TNothing"), nullptr);
  EXPECT_EQ(context.FindType("TRttiDerived"), nullptr);  // qualified names only
  // A null class yields no type rather than an error.
  EXPECT_EQ(context.GetType(nullptr), nullptr);
}

TEST(Rtti, TablesBuildOnceAcrossThreads) {
  // TRttiThreaded's list is built here first, by several threads at once.
  const TClass cls = TRttiThreaded::StaticClass();
  // One slot per thread, and each thread writes only its own slot, so reading the results after
  // join needs no locking.
  std::vector<const TPropList*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &GetPropList(cls); });
  for (auto& t : threads) t.join();
  for (const TPropList* list : seen) EXPECT_EQ(list, seen[0]);
  // TRttiThreaded inherits every property of TRttiDerived and adds none.
  EXPECT_EQ(seen[0]->size(), GetPropList(TRttiDerived::StaticClass()).size());
}

}  // namespace rttitest
