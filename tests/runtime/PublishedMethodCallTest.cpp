// Published methods called by name with TValue arguments, through the class's one table of
// published methods and TRttiInstanceType::GetMethod.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Rtti.h"

namespace {

// Used as a parameter type that leaves Opaque published yet not invocable: GetMethod finds it but
// Invoke raises "Method Opaque cannot be invoked".
struct TOpaque {
  int Value = 0;
};

// Each published method records its call in Calls as text, so a test can compare exactly what ran
// with which converted arguments.
class TCallTarget : public rtl::TComponent {
  NV_CLASS(TCallTarget, rtl::TComponent)
  NV_PUBLISHED_METHODS_DECL(TCallTarget)
 public:
  using rtl::TComponent::TComponent;
  std::vector<std::string> Calls;
  void Pair(std::string AName, rtl::Integer AValue) { Calls.push_back(AName + "=" + std::to_string(AValue)); }
  rtl::Single Scale(rtl::Single AValue, rtl::Integer AFactor) { return AValue * static_cast<rtl::Single>(AFactor); }
  // The flag is written through the reference before being read, so passing false still records
  // "ref+".
  void Reference(const std::string& AText, bool& AFlag) {
    AFlag = true;
    Calls.push_back(AText + (AFlag ? "+" : "-"));
  }
  // Records the sender's class name, or "nil" for a null sender.
  void Clicked(rtl::TObject* ASender) { Calls.push_back(ASender ? ASender->ClassName() : "nil"); }
  // Its exception reaches the caller of Invoke with its own message.
  void Fail() { throw rtl::EConvertError("no luck"); }
  void Opaque(TOpaque AValue) { Calls.push_back(std::to_string(AValue.Value)); }
};

// Declares no published methods of its own; lookups through it find the base class's table and the
// very same method objects.
class TDerivedTarget : public TCallTarget {
  NV_CLASS(TDerivedTarget, TCallTarget)
 public:
  using TCallTarget::TCallTarget;
};

}  // namespace

NV_IMPLEMENT_CLASS(TCallTarget, "PublishedMethodCallTest")
NV_IMPLEMENT_CLASS(TDerivedTarget, "PublishedMethodCallTest")
NV_PUBLISHED_METHODS(TCallTarget) {
  return {Method("Pair", &TCallTarget::Pair),           Method("Scale", &TCallTarget::Scale),
          Method("Reference", &TCallTarget::Reference), Method("Clicked", &TCallTarget::Clicked),
          Method("Fail", &TCallTarget::Fail),           Method("Opaque", &TCallTarget::Opaque)};
}

namespace {

using rtl::TValue;

TEST(PublishedMethodCall, MethodsAreCalledWithConvertedArguments) {
  rtl::TOwned<TDerivedTarget> target(rtl::Create<TDerivedTarget>(nullptr));
  // Result stays an empty TValue for void methods and for failures, and a failing Pair case must
  // leave Calls empty, so argument count and conversion are checked before the method runs. Scale
  // with 1.5 narrowed to Single and factor 4 gives 6, as does 3 times 2.
  const struct {
    const char* Method;
    std::vector<TValue> Args;
    std::vector<std::string> Calls;
    TValue Result;
    std::string Failure;  // the message raised, "" for none
  } cases[] = {
      {"Pair", {TValue::From<std::string>("hp"), TValue::From<rtl::Integer>(42)}, {"hp=42"}, {}, ""},
      // An Int64 that fits converts to Integer, an integer to Single.
      {"pair", {TValue::From<std::string>("mp"), TValue::From<rtl::Int64>(7)}, {"mp=7"}, {}, ""},
      {"Scale", {TValue::From<rtl::Integer>(3), TValue::From<rtl::Integer>(2)}, {}, TValue::From<rtl::Single>(6), ""},
      {"Scale", {TValue::From<double>(1.5), TValue::From<rtl::Integer>(4)}, {}, TValue::From<rtl::Single>(6), ""},
      {"Reference", {TValue::From<std::string>("ref"), TValue::From<bool>(false)}, {"ref+"}, {}, ""},
      {"Clicked", {TValue::From<rtl::TObject*>(nullptr)}, {"nil"}, {}, ""},
      {"Pair", {TValue::From<std::string>("hp")}, {}, {}, "Parameter count mismatch"},
      {"Pair", {TValue::From<rtl::Integer>(1), TValue::From<rtl::Integer>(2)}, {}, {}, "Invalid class typecast"},
      {"Fail", {}, {}, {}, "no luck"},
      {"Opaque", {TValue::From<rtl::Integer>(1)}, {}, {}, "Method Opaque cannot be invoked"},
  };
  // Built from the derived object's class, so the lookups also cover inherited methods.
  const rtl::TRttiInstanceType type(target->ClassType());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    target->Calls.clear();
    const rtl::TRttiMethod* method = type.GetMethod(c.Method);
    ASSERT_NE(method, nullptr);
    std::string failure;
    TValue result;
    try {
      // Both raised and conversion failures arrive as rtl::Exception whose what() is the message.
      result = method->Invoke(target.get(), c.Args);
    } catch (const rtl::Exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.Failure);
    EXPECT_EQ(target->Calls, c.Calls);
    EXPECT_TRUE(result == c.Result) << result.ToString();
  }
}

TEST(PublishedMethodCall, GetMethodFindsPublishedMethodsOnly) {
  const rtl::TRttiInstanceType type(TDerivedTarget::StaticClass());
  const rtl::TRttiMethod* scale = type.GetMethod("SCALE");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->Name(), "Scale");
  EXPECT_EQ(scale->ParameterCount(), 2);
  EXPECT_TRUE(scale->IsInvocable());
  EXPECT_EQ(type.GetMethod("Scale"), scale);  // one object per method
  EXPECT_EQ(rtl::TRttiInstanceType(TCallTarget::StaticClass()).GetMethod("Scale"), scale);
  EXPECT_FALSE(type.GetMethod("Opaque")->IsInvocable());
  EXPECT_EQ(type.GetMethod("NoSuchMethod"), nullptr);
  // TComponent, an ancestor, does not see its descendant's table.
  EXPECT_EQ(rtl::TRttiInstanceType(rtl::TComponent::StaticClass()).GetMethod("Scale"), nullptr);
}

TEST(PublishedMethodCall, OnlyEventShapedMethodsBindToEvents) {
  rtl::TOwned<TCallTarget> target(rtl::Create<TCallTarget>(nullptr));
  // Clicked fits TNotifyEvent; Pair has no event type and is only called by name.
  const rtl::TPublishedMember* clicked = rtl::FindPublishedMethod(TCallTarget::StaticClass(), "Clicked");
  ASSERT_NE(clicked, nullptr);
  // Clicked matches TNotifyEvent, so its entry records that event type; MethodAddress then yields
  // a TValue holding a callable bound to target, and MethodName maps it back.
  EXPECT_EQ(clicked->EventType, rtl::TypeInfo<rtl::TNotifyEvent>());
  const TValue event = rtl::MethodAddress(target.get(), "Clicked");
  EXPECT_EQ(rtl::MethodName(event), "Clicked");
  event.AsType<rtl::TNotifyEvent>()(target.get());
  EXPECT_EQ(target->Calls, std::vector<std::string>{"TCallTarget"});
  const rtl::TPublishedMember* pair = rtl::FindPublishedMethod(TCallTarget::StaticClass(), "Pair");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->EventType, nullptr);
  // Pair has no event type, so MethodAddress gives an empty TValue.
  EXPECT_TRUE(rtl::MethodAddress(target.get(), "Pair").IsEmpty());
}

}  // namespace
