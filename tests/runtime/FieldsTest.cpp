/*
 * Tests the field-table RTTI: classes declare entries with NV_FIELDS_DECL and NV_FIELDS,
 * GetFieldList merges them with ancestors' entries first, and each TFieldInfo reports a kind, a
 * field class, marks and accessor callbacks. TFieldBase and TFieldDerived cover value, raw-object,
 * owned, shared, array and marked fields; TFieldless has no table of its own, and TFieldTwice
 * reuses an inherited name to provoke EFieldError. The tests read and write members only through
 * the TFieldInfo callbacks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Fields.h"

using namespace rtl;

namespace fieldstest {

class TFieldPart : public TPersistent {
  NV_CLASS(TFieldPart, TPersistent)
};
NV_IMPLEMENT_CLASS(TFieldPart, "Tests.Fields")

class TFieldAssignable : public TPersistent {
  NV_CLASS(TFieldAssignable, TPersistent)
 public:
  // The override only forwards, but it makes FOwned report HasOwnAssign, and TFieldAssignableChild
  // inherits it, so FChild reports it as well.
  void Assign(TPersistent* ASource) override { TPersistent::Assign(ASource); }
};
NV_IMPLEMENT_CLASS(TFieldAssignable, "Tests.Fields")

// Inherits its Assign from a class that implements one.
class TFieldAssignableChild : public TFieldAssignable {
  NV_CLASS(TFieldAssignableChild, TFieldAssignable)
};
NV_IMPLEMENT_CLASS(TFieldAssignableChild, "Tests.Fields")

template <class T>
class TFieldBox : public TObject {
  NV_CLASS(TFieldBox, TObject)
};
// The specialization gives TFieldBox<int> its own class info named "TFieldBox<Integer>"; ClassType
// is specialized to return the same info.
template <>
TClass TFieldBox<int>::StaticClass() {
  static const TClassInfo info = detail::MakeClassInfo<TFieldBox<int>>("TFieldBox<Integer>", "Tests.Fields");
  return &info;
}
template <>
TClass TFieldBox<int>::ClassType() const {
  return StaticClass();
}

class TFieldBase : public TObject {
  NV_CLASS(TFieldBase, TObject)
  NV_FIELDS_DECL(TFieldBase)
 public:
  // FOwned gets its object at construction, and the TOwned holder owns it.
  TFieldBase() : FOwned(rtl::Create<TFieldAssignable>()) {}
  Integer FCount = 0;
  std::string FText;
  TFieldPart* FPart = nullptr;
  TOwned<TFieldAssignable> FOwned;
  std::vector<int> FItems;
  // Counts SetPart calls, so a test can tell that a write went through the declared writer.
  int FWrites = 0;
  void SetPart(TFieldPart* AValue) {
    FPart = AValue;
    ++FWrites;
  }
};
NV_IMPLEMENT_CLASS(TFieldBase, "Tests.Fields")
NV_FIELDS(TFieldBase) {
  // This order is the order GetFieldList reports for the class's own entries; FPart writes through
  // SetPart instead of assigning directly.
  return {
      Field("FCount", &TFieldBase::FCount),
      Field("FText", &TFieldBase::FText),
      Field("FPart", &TFieldBase::FPart).Writer(&TFieldBase::SetPart),
      Field("FOwned", &TFieldBase::FOwned),
      Field("FItems", &TFieldBase::FItems),
  };
}

class TFieldDerived : public TFieldBase {
  NV_CLASS(TFieldDerived, TFieldBase)
  NV_FIELDS_DECL(TFieldDerived)
 public:
  TFieldPart* FWeakPart = nullptr;
  TFieldAssignableChild* FChild = nullptr;
  TFieldBox<int>* FBox = nullptr;
  std::shared_ptr<TFieldPart> FShared;
  TObject* FOther = nullptr;
  TObject* FMarked = nullptr;
};
NV_IMPLEMENT_CLASS(TFieldDerived, "Tests.Fields")
NV_FIELDS(TFieldDerived) {
  using C = TFieldDerived;
  // Marks are attached per entry; FBox is left unmarked, yet the table test expects it to report
  // Parameterized.
  return {
      Field("FWeakPart", &C::FWeakPart).Weak(),
      Field("FChild", &C::FChild).Unsafe(),
      Field("FBox", &C::FBox),
      Field("FShared", &C::FShared),
      Field("FOther", &C::FOther).Parameterized(),
      Field("FMarked", &C::FMarked).Volatile(),
  };
}

// Declares a name its ancestor already has.
class TFieldTwice : public TFieldBase {
  NV_CLASS(TFieldTwice, TFieldBase)
  NV_FIELDS_DECL(TFieldTwice)
 public:
  Integer FOtherCount = 0;
};
NV_IMPLEMENT_CLASS(TFieldTwice, "Tests.Fields")
NV_FIELDS(TFieldTwice) { return {Field("FCount", &TFieldTwice::FOtherCount)}; }

class TFieldless : public TFieldDerived {
  NV_CLASS(TFieldless, TFieldDerived)
};
NV_IMPLEMENT_CLASS(TFieldless, "Tests.Fields")

}  // namespace fieldstest

using namespace fieldstest;

TEST(FieldTable, AncestorsFirstInDeclarationOrder) {
  std::vector<std::string> names;
  // The five base entries come first, then the six declared by the derived class: eleven in all.
  for (const TFieldInfo* f : GetFieldList(TFieldDerived::StaticClass())) names.push_back(f->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"FCount", "FText", "FPart", "FOwned", "FItems", "FWeakPart", "FChild",
                                             "FBox", "FShared", "FOther", "FMarked"}));
  EXPECT_EQ(GetFieldInfo(TFieldDerived::StaticClass(), "FCount")->Owner, TFieldBase::StaticClass());
  EXPECT_EQ(GetFieldInfo(TFieldDerived::StaticClass(), "FBox")->Owner, TFieldDerived::StaticClass());
  // A class without its own table lists its ancestors'.
  EXPECT_EQ(GetFieldList(TFieldless::StaticClass()).size(), 11u);
  EXPECT_FALSE(HasOwnFieldTable(TFieldless::StaticClass()));
  EXPECT_TRUE(HasOwnFieldTable(TFieldDerived::StaticClass()));
  // Field lookup is case-sensitive, unlike component names.
  EXPECT_EQ(GetFieldInfo(TFieldDerived::StaticClass(), "fcount"), nullptr);
  EXPECT_TRUE(GetFieldList(TObject::StaticClass()).empty());
}

TEST(FieldTable, KindsClassesAndMarks) {
  struct TCase {
    const char* Name;
    TFieldKind Kind;
    TClass FieldClass;
    bool Settable, Parameterized, OwnAssign, Unsafe, Weak, Volatile;
  };
  // Only raw object pointers are settable: FOwned (TOwned) and FShared (shared_ptr) can be read
  // but not repointed.
  const TCase cases[] = {
      {"FCount", TFieldKind::fkValue, nullptr, false, false, false, false, false, false},
      {"FText", TFieldKind::fkValue, nullptr, false, false, false, false, false, false},
      {"FPart", TFieldKind::fkObject, TFieldPart::StaticClass(), true, false, false, false, false, false},
      {"FOwned", TFieldKind::fkObject, TFieldAssignable::StaticClass(), false, false, true, false, false, false},
      {"FItems", TFieldKind::fkDynArray, nullptr, false, false, false, false, false, false},
      {"FWeakPart", TFieldKind::fkObject, TFieldPart::StaticClass(), true, false, false, false, true, false},
      {"FChild", TFieldKind::fkObject, TFieldAssignableChild::StaticClass(), true, false, true, true, false, false},
      {"FBox", TFieldKind::fkObject, TFieldBox<int>::StaticClass(), true, true, false, false, false, false},
      {"FShared", TFieldKind::fkObject, TFieldPart::StaticClass(), false, false, false, false, false, false},
      {"FOther", TFieldKind::fkObject, TObject::StaticClass(), true, true, false, false, false, false},
      {"FMarked", TFieldKind::fkObject, TObject::StaticClass(), true, false, false, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFieldInfo* f = GetFieldInfo(TFieldDerived::StaticClass(), c.Name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, c.Kind);
    EXPECT_EQ(f->FieldClass, c.FieldClass);
    EXPECT_EQ(f->CanSetObject(), c.Settable);
    EXPECT_EQ(f->Parameterized, c.Parameterized);
    EXPECT_EQ(f->HasOwnAssign, c.OwnAssign);
    EXPECT_EQ(f->Unsafe, c.Unsafe);
    EXPECT_EQ(f->Weak, c.Weak);
    EXPECT_EQ(f->Volatile, c.Volatile);
    EXPECT_EQ(f->HasMark(), c.Unsafe || c.Weak || c.Volatile);
    // CopyValue exists only for value fields and GetObject only for object fields; FItems, a
    // dynamic array, has neither.
    EXPECT_EQ(static_cast<bool>(f->CopyValue), c.Kind == TFieldKind::fkValue);
    EXPECT_EQ(static_cast<bool>(f->GetObject), c.Kind == TFieldKind::fkObject);
  }
}

TEST(FieldTable, ReadsAndWritesThroughTheMembers) {
  TFieldDerived a, b;
  a.FCount = 7;
  a.FText = "seven";
  const TFieldList& fields = GetFieldList(TFieldDerived::StaticClass());
  // Only value fields have CopyValue, so object fields are skipped and just FCount and FText are
  // copied.
  for (const TFieldInfo* f : fields)
    if (f->CopyValue) f->CopyValue(&b, &a);
  EXPECT_EQ(b.FCount, 7);
  EXPECT_EQ(b.FText, "seven");

  TFieldPart part;
  const TFieldInfo* partField = GetFieldInfo(TFieldDerived::StaticClass(), "FPart");
  // Goes through SetPart, which is why FWrites becomes 1.
  partField->SetObject(&b, &part);
  EXPECT_EQ(b.FPart, &part);
  EXPECT_EQ(b.FWrites, 1);  // through the declared writer
  EXPECT_EQ(partField->GetObject(&b), &part);
  partField->SetObject(&b, nullptr);
  EXPECT_EQ(b.FPart, nullptr);
  // Another class than the field's raises.
  TFieldAssignable other;
  // TFieldAssignable is not a TFieldPart, so both the writer-backed field and the weak field
  // refuse it.
  EXPECT_THROW(partField->SetObject(&b, &other), EInvalidCast);
  EXPECT_THROW(GetFieldInfo(TFieldDerived::StaticClass(), "FWeakPart")->SetObject(&b, &other), EInvalidCast);
  // An owned sub-object is read, never repointed.
  EXPECT_EQ(GetFieldInfo(TFieldDerived::StaticClass(), "FOwned")->GetObject(&a), a.FOwned.get());
  // A field read on an object of another class raises instead of reading memory.
  TFieldPart notABase;
  // The instance is checked against the class owning the field, so reading a TFieldPart raises
  // EInvalidCast.
  EXPECT_THROW(partField->GetObject(&notABase), EInvalidCast);
}

TEST(FieldTable, ANameDeclaredTwiceAlongTheChainRaises) {
  EXPECT_THROW(GetFieldList(TFieldTwice::StaticClass()), EFieldError);
}
