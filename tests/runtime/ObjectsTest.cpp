/*
 * Exercises the runtime's class objects. Each declared class names itself with a unit prefix and
 * knows its parent, and exceptions are ordinary classes that can be declared outside the runtime
 * namespace. The name registry can add and drop classes while run-time type information keeps
 * finding them by qualified name. Components can be made from a class object alone.
 */
#include <gtest/gtest.h>

#include "rtl/Classes.h"
#include "rtl/Exceptions.h"

using namespace rtl;

namespace objects_test {

class TShape : public TComponent {
  NV_CLASS(TShape, TComponent)
 public:
  explicit TShape(TComponent* AOwner) : TComponent(AOwner) {}
  bool Constructed = false;
  // Sets a flag so tests can see that both Create and CreateComponent ran the second construction
  // phase.
  void AfterConstruction() override { Constructed = true; }
};

class TCircle : public TShape {
  NV_CLASS(TCircle, TShape)
 public:
  explicit TCircle(TComponent* AOwner) : TShape(AOwner) {}
};

// Being abstract, its class object reports CanCreate false and NewObject throws EInvalidOperation.
class TAbstractThing : public TObject {
  NV_CLASS(TAbstractThing, TObject)
 public:
  virtual int Size() const = 0;
};

// The second argument is the prefix QualifiedClassName puts before the class name, giving
// Test.Shapes.TCircle.
NV_IMPLEMENT_CLASS(TShape, "Test.Shapes")
NV_IMPLEMENT_CLASS(TCircle, "Test.Shapes")
NV_IMPLEMENT_CLASS(TAbstractThing, "Test.Shapes")

}  // namespace objects_test
using namespace objects_test;

namespace elsewhere {
// Exceptions outside the runtime's namespace name their parent qualified.
NV_EXCEPTION(EMineError, rtl::EConvertError)
NV_IMPLEMENT_CLASS(EMineError, "Test.Elsewhere")
}  // namespace elsewhere

TEST(Objects, ExceptionsDeclaredElsewhereInheritConstructors) {
  elsewhere::EMineError e("mine");
  EXPECT_EQ(e.Message(), "mine");
  EXPECT_TRUE(e.InheritsFrom(EConvertError::StaticClass()));
  // The prefix comes from NV_IMPLEMENT_CLASS, not from the C++ namespace elsewhere.
  EXPECT_EQ(e.QualifiedClassName(), "Test.Elsewhere.EMineError");
}

TEST(Objects, ExceptionsCarryClassIdentity) {
  EConvertError e("bad");
  EXPECT_EQ(e.ClassName(), "EConvertError");
  EXPECT_EQ(e.QualifiedClassName(), "System.SysUtils.EConvertError");
  EXPECT_TRUE(e.InheritsFrom(Exception::StaticClass()));
  // EListError is not an ancestor of EConvertError, so InheritsFrom is false.
  EXPECT_FALSE(e.InheritsFrom(EListError::StaticClass()));
  EXPECT_STREQ(e.what(), "bad");
}

TEST(Objects, AssertionNamesModuleAndLine) {
  try {
    Assert(false, "Norvale.Physics.Q3.Collide", 388);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Assertion failure (Norvale.Physics.Q3.Collide, line 388)");
    EXPECT_EQ(e.Line(), 388);
  }
  EXPECT_NO_THROW(Assert(true, "M", 1));
}

TEST(Objects, ClassIdentityAndInheritance) {
  TOwned<TCircle> circle(Create<TCircle>(nullptr));
  EXPECT_EQ(circle->ClassName(), "TCircle");
  EXPECT_EQ(circle->QualifiedClassName(), "Test.Shapes.TCircle");
  EXPECT_EQ(circle->ClassType()->Parent, TShape::StaticClass());
  EXPECT_TRUE(circle->InheritsFrom(TComponent::StaticClass()));
  EXPECT_TRUE(circle->InheritsFrom(TObject::StaticClass()));
  EXPECT_TRUE(circle->Constructed) << "two-phase creation runs AfterConstruction";
  EXPECT_TRUE(Is<TShape>(circle.get()));
  EXPECT_THROW(As<TCollection>(circle.get()), EInvalidCast);
}

TEST(Objects, RegistryFindsClassesByShortAndQualifiedName) {
  // The registry is separate from type information. GetClass returns nullptr for an unknown name
  // where FindClass throws EClassNotFound. After UnRegisterClass neither the short nor the
  // qualified name resolves, yet FindClassByQualifiedName still finds the class, accepting only
  // the qualified form.
  RegisterClasses({TShape::StaticClass(), TCircle::StaticClass()});
  EXPECT_EQ(GetClass("TCircle"), TCircle::StaticClass());
  EXPECT_EQ(GetClass("Test.Shapes.TCircle"), TCircle::StaticClass());
  EXPECT_EQ(FindClass("TShape"), TShape::StaticClass());
  EXPECT_EQ(GetClass("TSquare"), nullptr);
  try {
    FindClass("TSquare");
    FAIL();
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TSquare not found");
  }
  RegisterClass(TCircle::StaticClass());  // twice is harmless
  UnRegisterClass(TCircle::StaticClass());
  EXPECT_EQ(GetClass("TCircle"), nullptr);
  EXPECT_EQ(GetClass("Test.Shapes.TCircle"), nullptr);
  // Run-time type information still knows every declared class.
  EXPECT_EQ(FindClassByQualifiedName("Test.Shapes.TCircle"), TCircle::StaticClass());
  EXPECT_EQ(FindClassByQualifiedName("TCircle"), nullptr);
  EXPECT_EQ(FindClassByQualifiedName("System.Classes.TComponent"), TComponent::StaticClass());
  // Leaves the global registry without this test's classes.
  UnRegisterClass(TShape::StaticClass());
}

TEST(Objects, VirtualConstructorMakesTheRegisteredClass) {
  TOwned<TComponent> owner(Create<TComponent>(nullptr));
  TComponent* made = CreateComponent(TCircle::StaticClass(), owner.get());
  EXPECT_EQ(made->ClassType(), TCircle::StaticClass());
  EXPECT_TRUE(static_cast<TCircle*>(made)->Constructed);
  EXPECT_EQ(made->Owner(), owner.get());
  // A class CreateComponent cannot make as a component, such as TCollectionItem, raises
  // EInvalidCast.
  EXPECT_THROW(CreateComponent(TCollectionItem::StaticClass(), owner.get()), EInvalidCast);
  EXPECT_FALSE(TAbstractThing::StaticClass()->CanCreate());
  EXPECT_THROW(TAbstractThing::StaticClass()->NewObject(), EInvalidOperation);
}
