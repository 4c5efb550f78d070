// The language-neutral node graph: define storage and the value test, node conditions and
// the composite text rule, statements and operations, declarations with conditional values,
// lookups, references and the builder's surface-shader setter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.Material.Node.h"
#include "rtl/Exceptions.h"
#include "rtl/Value.h"

using namespace Norvale;
using rtl::TValue;
using O = TNorvaleShaderNodeOperator;
using T = TNorvaleShaderNodeVariableType;

namespace {

// A builder whose tree is the bare root, or with ATree a globals node and an entry point.
class TTestBuilder : public TNorvaleNodeBuilder {
 public:
  // With ATree false the tree is just the root, and Globals and EntryPoint stay unset.
  explicit TTestBuilder(bool ATree = false) : TNorvaleNodeBuilder(nullptr), FTree(ATree) {}
  // Counts calls so the creation test can check that each virtual step ran once.
  void SetupDefines() override { ++SetupCalls; }
  void BuildTree() override {
    ++BuildCalls;
    // Without a tree, BuildTree only counts; tests that need sections pass true.
    if (!FTree) return;
    auto* globals = rtl::Create<TNorvaleGlobalsNode>(this);
    SourceCode()->Add(globals);
    SetGlobals(globals);
    auto* main = rtl::Create<TNorvaleEntryPointNode>(this);
    SourceCode()->Add(main);
    SetEntryPoint(main);
  }
  int SetupCalls = 0;
  int BuildCalls = 0;

 private:
  bool FTree;
};

using TBuilder = rtl::TOwned<TTestBuilder>;

// An enumeration that is not Boolean.
enum class TTestColour { Red, Green };
// Registers the enumeration's names so TValue can hold it; the failure test uses it as a
// non-Boolean enumeration.
NV_ENUM_INFO(TTestColour, "TTestColour", "Red", "Green")
TBuilder MakeBuilder(bool ATree = false) { return TBuilder(rtl::Create<TTestBuilder>(ATree)); }

// A node whose text is fixed.
class TTextNode : public TNorvaleNodeEntity {
 public:
  TTextNode(TNorvaleNodeBuilder* ABuilder, std::string AText) : TNorvaleNodeEntity(ABuilder), FText(std::move(AText)) {}
  void AppendText(std::string& AOut) const override { AOut += FText; }

 private:
  std::string FText;
};

// ADefines are defines the node requires and ANotDefines are defines it excludes, added in the
// given order.
TTextNode* Text(TNorvaleNodeBuilder* ABuilder, const std::string& AText, std::vector<std::string> ADefines = {},
                std::vector<std::string> ANotDefines = {}) {
  auto* node = new TTextNode(ABuilder, AText);
  for (const auto& d : ADefines) node->AddDefine(d);
  for (const auto& d : ANotDefines) node->AddNotDefine(d);
  return node;
}

}  // namespace

// Both virtual steps run exactly once during creation, and a bare root writes an empty text.
TEST(NodeBuilder, CreationRunsSetupDefinesThenBuildTree) {
  auto b = MakeBuilder();
  EXPECT_EQ(b->SetupCalls, 1);
  EXPECT_EQ(b->BuildCalls, 1);
  ASSERT_NE(b->SourceCode(), nullptr);
  EXPECT_EQ(b->ToString(), "");
}

TEST(NodeBuilder, DefinesAreCaseSensitiveAndFalseStillCounts) {
  auto b = MakeBuilder();
  b->AddDefine("LIGHTING");
  // X is stored with the value false, but presence alone counts as defined.
  b->AddDefine("X", TValue::From(false));
  EXPECT_TRUE(b->Defined("LIGHTING"));
  EXPECT_FALSE(b->Defined("lighting"));
  EXPECT_TRUE(b->Defined("X"));
  // A define added without a value reads as true.
  EXPECT_TRUE(b->Defines().Find("LIGHTING")->AsBoolean());
  b->RemoveDefine("LIGHTING");
  // Removing an absent define is a no-op, not an error.
  b->RemoveDefine("ABSENT");
  EXPECT_FALSE(b->Defined("LIGHTING"));
  // A replaced value keeps the define's place.
  b->AddDefine("A");
  // Replacing X's value keeps X in its earlier place instead of moving it to the end.
  b->AddDefine("X", TValue::From(true));
  std::vector<std::string> order;
  for (const auto& pair : b->Defines()) order.push_back(pair.first);
  EXPECT_EQ(order, (std::vector<std::string>{"X", "A"}));
}

// IncNumberOfUBOs returns the count before it adds one, so the first UBO gets index 0 and two
// calls leave a count of 2.
TEST(NodeBuilder, IncNumberOfUBOsCountsFromZero) {
  auto b = MakeBuilder();
  EXPECT_EQ(b->IncNumberOfUBOs(), 0);
  EXPECT_EQ(b->IncNumberOfUBOs(), 1);
  EXPECT_EQ(b->NumberOfUBOs(), 2);
}

// --- The value test -------------------------------------------------------------------------

struct TDefinedCase {
  const char* Name;
  TValue Stored;
  TValue Supplied;
  TNorvaleDefOp Op;
  bool Expected;
};

// Each case reads as "supplied op stored": the stored 2 and supplied 3 with doGreater ask whether
// 3 > 2, which is true.
TEST(NodeBuilder, DefinedWithValueComparesSuppliedWithStored) {
  using D = TNorvaleDefOp;
  const TValue i2 = TValue::From(2), i3 = TValue::From(3), i4 = TValue::From(4);
  const TDefinedCase cases[] = {
      {"int 3 > stored 2", i2, i3, D::doGreater, true},
      {"int 3 > stored 3", i3, i3, D::doGreater, false},
      {"int 3 > stored 4", i4, i3, D::doGreater, false},
      {"int 3 <= stored 3", i3, i3, D::doLessEqual, true},
      {"int 3 <= stored 2", i2, i3, D::doLessEqual, false},
      {"int 3 = stored 3", i3, i3, D::doEqual, true},
      {"int 3 <> stored 4", i4, i3, D::doUnequal, true},
      {"int -1 < stored 2", i2, TValue::From(-1), D::doLess, true},
      {"int 3 >= stored 3", i3, i3, D::doGreaterEqual, true},
      {"bool true > stored false", TValue::From(false), TValue::From(true), D::doGreater, true},
      {"bool false < stored true", TValue::From(true), TValue::From(false), D::doLess, true},
      {"bool true = stored true", TValue::From(true), TValue::From(true), D::doEqual, true},
      {"float 0.5 < stored 0.75", TValue::From(0.75), TValue::From(0.5), D::doLess, true},
      {"single 0.5 = stored double 0.5", TValue::From(0.5), TValue::From(0.5f), D::doEqual, true},
      {"float 2.5 >= stored 2.5", TValue::From(2.5), TValue::From(2.5), D::doGreaterEqual, true},
      {"int64 big > stored", TValue::From(std::int64_t{1} << 40), TValue::From((std::int64_t{1} << 40) + 1),
       D::doGreater, true},
      {"int64 <> equal", TValue::From(std::int64_t{7}), TValue::From(std::int64_t{7}), D::doUnequal, false},
  };
  for (const auto& c : cases) {
    // A fresh builder per case keeps each stored value apart from the others.
    auto b = MakeBuilder();
    b->AddDefine("X", c.Stored);
    EXPECT_EQ(b->Defined("X", c.Supplied, c.Op), c.Expected) << c.Name;
  }
}

// An absent define gives false before any type check, so even a string, which a stored define
// would reject, raises nothing.
TEST(NodeBuilder, DefinedWithValueOnAnAbsentDefineIsFalse) {
  auto b = MakeBuilder();
  EXPECT_FALSE(b->Defined("X", TValue::From(3), TNorvaleDefOp::doEqual));
  EXPECT_FALSE(b->Defined("X", TValue::From(std::string("text")), TNorvaleDefOp::doEqual));
}

struct TDefinedFailure {
  const char* Name;
  TValue Stored;
  TValue Supplied;
  TNorvaleDefOp Op;
  const char* Message;
};

TEST(NodeBuilder, DefinedWithValueFailuresAreWrapped) {
  // This operator is cast from a raw number; the expected messages show that the comparison for
  // each value kind rejects it.
  const auto bad = static_cast<TNorvaleDefOp>(6);
  const TDefinedFailure cases[] = {
      {"kind mismatch", TValue::From(true), TValue::From(3), TNorvaleDefOp::doEqual,
       "failed to check define X: unsupported definition value: definition value type and supplied value type not "
       "equal"},
      {"string", TValue::From(std::string("a")), TValue::From(std::string("a")), TNorvaleDefOp::doEqual,
       "failed to check define X: unsupported definition value: only Integer, Int64, Boolean and Float supported"},
      {"enumeration other than Boolean", TValue::From(TTestColour::Red), TValue::From(TTestColour::Green), TNorvaleDefOp::doEqual,
       "failed to check define X: unsupported definition value: only Integer, Int64, Boolean and Float supported"},
      {"bad integer operator", TValue::From(1), TValue::From(1), bad, "failed to check define X: invalid integer operator"},
      {"bad boolean operator", TValue::From(true), TValue::From(true), bad,
       "failed to check define X: invalid boolean operator"},
      {"bad float operator", TValue::From(1.0), TValue::From(1.0), bad, "failed to check define X: invalid float operator"},
      {"bad int64 operator", TValue::From(std::int64_t{1}), TValue::From(std::int64_t{1}), bad,
       "failed to check define X: invalid int64 operator"},
  };
  for (const auto& c : cases) {
    auto b = MakeBuilder();
    b->AddDefine("X", c.Stored);
    // A case that returns normally fails the test, because every case here must throw.
    try {
      b->Defined("X", c.Supplied, c.Op);
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const rtl::EAbort&) {
      ADD_FAILURE() << c.Name << ": the silent class escaped";
    } catch (const rtl::Exception& e) {
      // Every failure is wrapped under "failed to check define X:" followed by the inner reason.
      EXPECT_EQ(e.Message(), c.Message) << c.Name;
    }
  }
}


// --- Conditions and the composite rule ------------------------------------------------------

TEST(NodeConditions, RequiredAndExcludedDefinesUsePresenceOnly) {
  // A is stored as false; conditions test only whether a define exists, never its value.
  auto b = MakeBuilder();
  b->AddDefine("A", TValue::From(false));
  rtl::TOwned<TNorvaleNodeEntity> none(rtl::Create<TNorvaleNodeEntity>(b.get()));
  // A node with no conditions counts as both defined and not-defined.
  EXPECT_TRUE(none->Defined());
  EXPECT_TRUE(none->NotDefined());
  rtl::TOwned<TNorvaleNodeEntity> node(rtl::Create<TNorvaleNodeEntity>(b.get()));
  node->AddDefine("A");
  node->AddNotDefine("B");
  EXPECT_TRUE(node->Defined());
  EXPECT_TRUE(node->NotDefined());
  node->AddNotDefine("A");  // False still counts as defined
  EXPECT_FALSE(node->NotDefined());
  // C is not a builder define, so the node's required defines no longer all hold.
  node->AddDefine("C");
  EXPECT_FALSE(node->Defined());
  EXPECT_EQ(node->Defines(), (std::vector<std::string>{"A", "C"}));
  // The base entity writes nothing.
  EXPECT_EQ(node->ToString(), "");
}

TEST(CompositeNode, WritesActiveChildrenInOrderAndSkipsNil) {
  auto b = MakeBuilder();
  b->AddDefine("ON");
  TNorvaleCompositeNode* root = b->SourceCode();
  root->Add(Text(b.get(), "a;"));
  // A null child is kept in the list but written as nothing.
  root->Add(nullptr);
  root->Add(Text(b.get(), "excluded;", {}, {"ON"}));
  root->Add(Text(b.get(), "missing;", {"OFF"}));
  // Both conditions hold (ON present, OFF absent), so "b;" is written.
  root->Add(Text(b.get(), "b;", {"ON"}, {"OFF"}));
  EXPECT_EQ(b->ToString(), "a;b;");
}

TEST(CompositeNode, SkippedCompositeSkipsItsWholeSubtreeButStatementsAndOperationsIgnoreConditions) {
  auto b = MakeBuilder();
  TNorvaleCompositeNode* root = b->SourceCode();
  auto* group = rtl::Create<TNorvaleCompositeNode>(b.get());
  // GROUP is not defined yet, so the group and its "inner;" child are both skipped.
  group->AddDefine("GROUP");
  group->Add(Text(b.get(), "inner;"));
  root->Add(group);
  auto* statement = rtl::Create<TNorvaleStatementNode>(b.get());
  // This child requires an undefined define but is written anyway, because a statement ignores its
  // children's conditions.
  statement->Add(Text(b.get(), "x", {"OFF"}));
  statement->Add(Text(b.get(), " = 1", {}, {"ALWAYS"}));
  root->Add(statement);
  // ALWAYS is added after the nodes exist; conditions are read when the text is built, not when
  // nodes are added.
  b->AddDefine("ALWAYS");
  auto* operation = TNorvaleOperationNode::Build(b.get(), O::snopADD,
                                                 Text(b.get(), "p", {"OFF"}), Text(b.get(), "q", {}, {"ALWAYS"}));
  auto* wrapper = rtl::Create<TNorvaleStatementNode>(b.get());
  wrapper->Add(operation);
  root->Add(wrapper);
  // Statements end each line with ";\r\n", and the excluded operands still appear.
  EXPECT_EQ(b->ToString(), "x = 1;\r\np + q;\r\n");
  b->AddDefine("GROUP");
  // Once GROUP is defined, the whole subtree is written again.
  EXPECT_EQ(b->ToString(), "inner;x = 1;\r\np + q;\r\n");
}

TEST(CompositeNode, AddRemoveDeleteInsertClearFreeChildren) {
  auto b = MakeBuilder();
  TNorvaleCompositeNode* root = b->SourceCode();
  auto* first = Text(b.get(), "1");
  // Add returns the index of the new child.
  EXPECT_EQ(root->Add(first), 0);
  EXPECT_EQ(root->Add(Text(b.get(), "2")), 1);
  root->Insert(0, Text(b.get(), "0"));
  EXPECT_EQ(b->ToString(), "012");
  // Removing a child frees it, so first must not be used after this line.
  root->Remove(first);
  EXPECT_EQ(b->ToString(), "02");
  root->Delete(1);
  EXPECT_EQ(b->ToString(), "0");
  // An index past the end raises a range exception instead of being ignored.
  EXPECT_THROW(root->Delete(5), rtl::EArgumentOutOfRangeException);
  root->Clear();
  EXPECT_EQ(root->Count(), 0);
}

TEST(CompositeNode, FindNodeIndexOfAndIndexOfReference) {
  auto b = MakeBuilder(true);
  TNorvaleGlobalsNode* globals = b->Globals();
  ASSERT_NE(globals, nullptr);
  auto* a = rtl::Create<TNorvaleConstantNode>(b.get());
  a->SetId("first");
  auto* c = rtl::Create<TNorvaleConstantNode>(b.get());
  c->SetId("second");
  // The reference ID is the address of the local pointer, the same value computed below for
  // IndexOfReference.
  c->SetReferenceIDByObject(&globals);
  globals->Constants()->Add(a);
  globals->Constants()->Add(c);
  // Not recursive: the constants sit inside a section.
  EXPECT_EQ(globals->FindNode(TNorvaleConstantNode::StaticClass(), "", false), nullptr);
  // An empty Id matches any node, so the first constant in the section is returned.
  EXPECT_EQ(globals->FindNode<TNorvaleConstantNode>("", true), a);
  EXPECT_EQ(globals->FindNode<TNorvaleConstantNode>("second", true), c);
  // Id matching is case-sensitive.
  EXPECT_EQ(globals->FindNode<TNorvaleConstantNode>("Second", true), nullptr);
  // A class matches its descendants.
  EXPECT_EQ(b->SourceCode()->FindNode<TNorvaleCompositeNode>(), globals);
  EXPECT_EQ(globals->Constants()->IndexOf(TNorvaleConstantNode::StaticClass(), "second"), 1);
  EXPECT_EQ(globals->Constants()->IndexOf(TNorvaleStatementNode::StaticClass(), ""), -1);
  const auto ref = reinterpret_cast<NativeUInt>(&globals);
  EXPECT_EQ(globals->Constants()->IndexOfReference(TNorvaleConstantNode::StaticClass(), ref), 1);
  // a never had a reference ID set, and it matches 0, so 0 is the unset value.
  EXPECT_EQ(globals->Constants()->IndexOfReference(TNorvaleConstantNode::StaticClass(), 0), 0);
  EXPECT_EQ(globals->Constants()->IndexOfReference(TNorvaleConstantNode::StaticClass(), ref + 1), -1);
}

TEST(GlobalsNode, SevenSectionsInOrderAndTheirClearOperations) {
  auto b = MakeBuilder(true);
  TNorvaleGlobalsNode* g = b->Globals();
  // The sections are children 0 to 6, in the order that fixes where each kind of text appears.
  ASSERT_EQ(g->Count(), 7);
  EXPECT_EQ(g->Node(0), g->Constants());
  EXPECT_EQ(g->Node(1), g->Types());
  EXPECT_EQ(g->Node(2), g->Attributes());
  EXPECT_EQ(g->Node(3), g->Uniforms());
  EXPECT_EQ(g->Node(4), g->Varying());
  EXPECT_EQ(g->Node(5), g->Functions());
  EXPECT_EQ(g->Node(6), g->Variables());
  ASSERT_NE(g->Uniforms()->Textures(), nullptr);
  // Textures is the first child of Uniforms, so texture lines come before the other uniforms.
  EXPECT_EQ(g->Uniforms()->Node(0), g->Uniforms()->Textures());
  g->Uniforms()->Textures()->Add(Text(b.get(), "t;"));
  g->Uniforms()->Add(Text(b.get(), "u;"));
  g->Functions()->Add(Text(b.get(), "f;"));
  // A child added after the seven sections is written after all of them.
  g->Add(Text(b.get(), "after;"));
  EXPECT_EQ(b->ToString(), "t;u;f;after;");
  // ClearTextures empties the Textures list but keeps it as a section.
  g->Uniforms()->ClearTextures();
  EXPECT_EQ(b->ToString(), "u;f;after;");
  g->ClearUniforms();
  g->ClearFunctions();
  EXPECT_EQ(b->ToString(), "after;");
  // A removed section is skipped by its clear operation.
  g->Remove(g->Variables());
  EXPECT_EQ(g->Variables(), nullptr);
  // With the section gone, ClearVariables must do nothing, not touch a freed node.
  g->ClearVariables();
}

// --- Operations -----------------------------------------------------------------------------

struct TOperatorCase {
  // Op is the operator, Needs is the minimum operand count, and Text is what it writes for the
  // operands a, b and c.
  O Op;
  Integer Needs;
  const char* Text;  // with the operands a, b, c
};

TEST(OperationNode, OperatorTableWithMinimumOperandCounts) {
  const TOperatorCase cases[] = {
      {O::snopUndefined, 1, "abc"},       {O::snopGrouping, 1, "(a, b, c)"},   {O::snopArraySubscript, 2, "a[b, c]"},
      {O::snopFuncCall, 1, "a(b, c)"},    {O::snopFieldSel, 2, "a.b"},        {O::snopPostInc, 1, "a++"},
      {O::snopPostDec, 1, "a--"},         {O::snopPreInc, 1, "++a"},          {O::snopPreDec, 1, "--a"},
      {O::snopADD, 2, "a + b"},           {O::snopSUB, 2, "a - b"},           {O::snopMUL, 2, "a * b"},
      {O::snopDIV, 2, "a / b"},           {O::snopSignPos, 1, "+a"},          {O::snopSignNeg, 1, "-a"},
      {O::snopNOT, 1, "!a"},              {O::snopEQ, 2, "a == b"},           {O::snopUNEQ, 2, "a != b"},
      {O::snopGT, 2, "a > b"},            {O::snopGEQ, 2, "a >= b"},          {O::snopLT, 2, "a < b"},
      {O::snopLEQ, 2, "a <= b"},          {O::snopLogAND, 2, "a && b"},       {O::snopLogOR, 2, "a || b"},
      {O::snopLogXOR, 2, "a ^^ b"},       {O::snopSelection, 3, "a ? b : c"}, {O::snopAssign, 2, "a = b"},
      {O::snopAddAssign, 2, "a += b"},    {O::snopSubAssign, 2, "a -= b"},    {O::snopMulAssign, 2, "a *= b"},
      {O::snopDivAssign, 2, "a /= b"},
  };
  // Guards against adding an operator to the enumeration without a row here.
  ASSERT_EQ(std::size(cases), 31u);
  for (const auto& c : cases) {
    auto b = MakeBuilder();
    EXPECT_EQ(TNorvaleOperationNode::MinOperands(c.Op), c.Needs) << c.Text;
    // Null operands are not added, so the operation starts with no children.
    rtl::TOwned<TNorvaleOperationNode> op(TNorvaleOperationNode::Build(b.get(), c.Op, nullptr, nullptr));
    // One operand short of the minimum: selection, which needs 3, gets "a" and "b", and an
    // operator needing 1 gets none.
    for (Integer i = 0; i < c.Needs - 1; ++i) op->Add(Text(b.get(), std::string(1, static_cast<char>('a' + i))));
    try {
      op->ToString();
      ADD_FAILURE() << c.Text << ": too few operands accepted";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "failed to build source code for operator - invalid nodes list size") << c.Text;
    }
    op->Clear();
    // Extra operands are ignored by fixed forms, so add gives "a + b"; list forms use them all, as
    // in "(a, b, c)".
    for (const char* name : {"a", "b", "c"}) op->Add(Text(b.get(), name));
    EXPECT_EQ(op->ToString(), c.Text);
  }
}

TEST(OperationNode, ListFormsAndBuildAndBadOperator) {
  auto b = MakeBuilder();
  // A function call's first operand is the name, and with no arguments it writes "f()".
  rtl::TOwned<TNorvaleOperationNode> call(TNorvaleOperationNode::Build(b.get(), O::snopFuncCall, Text(b.get(), "f"), nullptr));
  EXPECT_EQ(call->ToString(), "f()");
  call->Add(Text(b.get(), "x"));
  EXPECT_EQ(call->ToString(), "f(x)");
  call->Add(Text(b.get(), "y"));
  EXPECT_EQ(call->ToString(), "f(x, y)");
  rtl::TOwned<TNorvaleOperationNode> sub(
      TNorvaleOperationNode::Build(b.get(), O::snopArraySubscript, Text(b.get(), "a"), Text(b.get(), "1")));
  EXPECT_EQ(sub->ToString(), "a[1]");
  rtl::TOwned<TNorvaleOperationNode> fresh(rtl::Create<TNorvaleOperationNode>(b.get()));
  // A default-created operation starts with the add operator.
  EXPECT_EQ(fresh->_Operator(), O::snopADD);
  // The value is cast from 31; with three operands present, the build fails on the operator, not
  // on the count.
  fresh->SetOperator(static_cast<O>(31));
  fresh->Add(Text(b.get(), "a"));
  fresh->Add(Text(b.get(), "b"));
  fresh->Add(Text(b.get(), "c"));
  try {
    fresh->ToString();
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to build source code for operator - invalid operator found");
  }
  rtl::TOwned<TNorvaleOperationNode> two(
      TNorvaleOperationNode::Build(b.get(), O::snopSelection, Text(b.get(), "a"), Text(b.get(), "b")));
  // Selection needs three operands, so two make the text build throw.
  EXPECT_THROW(two->ToString(), rtl::Exception);
}

// --- Declarations ---------------------------------------------------------------------------

TEST(DeclarationNode, AddDeclarationRefusesADuplicateName) {
  auto b = MakeBuilder();
  rtl::TOwned<TNorvaleDeclarationNode> decl(rtl::Create<TNorvaleDeclarationNode>(b.get()));
  rtl::TOwned<TNorvaleDeclarationNode> other(rtl::Create<TNorvaleDeclarationNode>(b.get()));
  // With only a name and type given, the declaration is neither an array nor valued, and its Id
  // equals its name.
  TNorvaleVariableNode* v = decl->AddDeclaration("a_Position", T::stVec3);
  EXPECT_EQ(v->Id(), "a_Position");
  EXPECT_EQ(v->Definition().Name, "a_Position");
  EXPECT_EQ(v->Definition()._Type, T::stVec3);
  EXPECT_FALSE(v->Definition().IsArray);
  EXPECT_TRUE(v->Definition().Value.IsEmpty());
  decl->AddDeclaration("_Lights", T::stCustom, "Light", true, 32, TValue());
  // The index follows insertion order, so the second declaration is at 1.
  EXPECT_EQ(decl->IndexOfDeclaration("_Lights"), 1);
  try {
    decl->AddDeclaration("a_Position", T::stVec4);
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    // A duplicate name is refused with an "attribute" message, and nothing is added.
    EXPECT_EQ(e.Message(), "attribute a_Position already exists");
  }
  EXPECT_EQ(decl->Count(), 2);
  // Names only have to be unique within one declaration node.
  EXPECT_NO_THROW(other->AddDeclaration("a_Position", T::stVec3));
  decl->RemoveDeclaration("a_Position");
  decl->RemoveDeclaration("absent");
  // Removing the first declaration shifts _Lights down to index 0.
  EXPECT_EQ(decl->IndexOfDeclaration("_Lights"), 0);
  // A child that is no variable node makes the lookup fail.
  decl->Add(Text(b.get(), "x"));
  // IndexOfDeclaration casts every child to a variable node, so a text child raises EInvalidCast.
  EXPECT_THROW(decl->IndexOfDeclaration("y"), rtl::EInvalidCast);
}

TEST(DeclarationNode, ConditionalValueTakesTheFirstDefinedPairInInsertionOrder) {
  auto b = MakeBuilder();
  rtl::TOwned<TNorvaleDeclarationNode> decl(rtl::Create<TNorvaleDeclarationNode>(b.get()));
  // With no pairs stored, the value is empty.
  EXPECT_TRUE(decl->GetConditionalValue().IsEmpty());
  decl->SetConditionalValue("Z", TValue::From(1));
  decl->SetConditionalValue("A", TValue::From(2));
  decl->SetConditionalValue("M", TValue::From(3));
  EXPECT_TRUE(decl->GetConditionalValue().IsEmpty());
  b->AddDefine("M");
  b->AddDefine("A");
  // The pairs are searched in insertion order Z, A, M; Z is absent, so A's 2 wins over M's 3.
  EXPECT_EQ(decl->GetConditionalValue().AsInteger(), 2);
  b->AddDefine("Z");
  EXPECT_EQ(decl->GetConditionalValue().AsInteger(), 1);
  decl->SetConditionalValue("Z", TValue::From(9));  // replaced in place
  // The replaced pair keeps its first place, so Z still comes first and now gives 9.
  EXPECT_EQ(decl->GetConditionalValue().AsInteger(), 9);
}

TEST(NodeClassOperations, BaseBuildsNeedTheLanguageAndReferencesNeedAnOwner) {
  auto b = MakeBuilder();
  try {
    // The base classes have no language, so their Build methods throw until a subclass provides
    // one.
    TNorvaleVariableNode::Build(b.get(), "x", T::stInt);
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "TNorvaleVariableNode.Build needs to be overwritten");
  }
  try {
    TNorvaleConstantNode::Build(b.get(), "x", TValue::From(1));
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "TNorvaleConstantNode.Build needs to be overwritten");
  }
  try {
    // A reference without a target is refused at Build.
    TNorvaleReferenceNode::Build(b.get(), nullptr);
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to create reference to different node - owner node not assigned");
  }
  rtl::TOwned<TNorvaleReferenceNode> empty(rtl::Create<TNorvaleReferenceNode>(b.get()));
  EXPECT_EQ(empty->ToString(), "<undefined>");
  rtl::TOwned<TNorvaleConstantNode> target(rtl::Create<TNorvaleConstantNode>(b.get()));
  target->SetId("_LightsCount");
  rtl::TOwned<TNorvaleReferenceNode> ref(TNorvaleReferenceNode::Build(b.get(), target.get()));
  EXPECT_EQ(ref->ToString(), "_LightsCount");
  // Class references make nodes through the hierarchy's virtual constructor.
  rtl::TOwned<rtl::TObject> made(TNorvaleStatementNode::StaticClass()->NewObject(static_cast<TNorvaleNodeBuilder*>(b.get())));
  EXPECT_TRUE(rtl::Is<TNorvaleStatementNode>(made.get()));
}

// The loop owns its operations, so freeing the owned loop frees all three.
TEST(ForLoopNode, OwnsItsThreeOperations) {
  auto b = MakeBuilder();
  rtl::TOwned<TNorvaleForLoopNode> loop(rtl::Create<TNorvaleForLoopNode>(b.get()));
  loop->SetLoopVariable(TNorvaleOperationNode::Build(b.get(), O::snopAssign, Text(b.get(), "i"), Text(b.get(), "0")));
  loop->SetCondition(TNorvaleOperationNode::Build(b.get(), O::snopLT, Text(b.get(), "i"), Text(b.get(), "n")));
  loop->SetLoopOp(TNorvaleOperationNode::Build(b.get(), O::snopPostInc, Text(b.get(), "i"), nullptr));
  EXPECT_EQ(loop->Condition()->ToString(), "i < n");
  EXPECT_EQ(loop->LoopOp()->ToString(), "i++");
}

TEST(ShaderFunctionNodes, StartEmptyAndWriteTheirLinesWithLineEnds) {
  auto b = MakeBuilder();
  rtl::TOwned<TNorvaleVertexShaderFuncNode> vs(rtl::Create<TNorvaleVertexShaderFuncNode>(b.get()));
  rtl::TOwned<TNorvaleSurfaceShaderFuncNode> fs(rtl::Create<TNorvaleSurfaceShaderFuncNode>(b.get()));
  // Default function nodes write a header, an empty body line and a closing brace, each line
  // ending in "\r\n".
  EXPECT_EQ(vs->ToString(), "void VertexShader(inout TLocals DATA){\r\n\r\n}\r\n");
  EXPECT_EQ(fs->ToString(), "void SurfaceShader(inout TLocals DATA){\r\n\r\n}\r\n");
  // SourceCode() returns the line list itself, so editing it changes what is written.
  fs->SourceCode().Clear();
  fs->SourceCode().Add("// mine");
  EXPECT_EQ(fs->ToString(), "// mine\r\n");
  rtl::TOwned<TNorvaleGLSLVertexShaderExec> vx(rtl::Create<TNorvaleGLSLVertexShaderExec>(b.get()));
  rtl::TOwned<TNorvaleGLSLSurfaceShaderExec> fx(rtl::Create<TNorvaleGLSLSurfaceShaderExec>(b.get()));
  EXPECT_EQ(vx->ToString(), "  VertexShader(LOCALS);\r\n");
  EXPECT_EQ(fx->ToString(), "  SurfaceShader(LOCALS);\r\n");
  rtl::TOwned<TNorvaleEntryPointNode> main(rtl::Create<TNorvaleEntryPointNode>(b.get()));
  // The entry point's Id defaults to "main".
  EXPECT_EQ(main->Id(), "main");
}

// --- The surface shader setter --------------------------------------------------------------

TEST(NodeBuilder, SurfaceShaderSetterReplacesTheEntryPointsLastChild) {
  auto b = MakeBuilder(true);
  TNorvaleEntryPointNode* main = b->EntryPoint();
  main->Add(Text(b.get(), "step;"));
  auto* first = rtl::Create<TNorvaleSurfaceShaderNode>(b.get());
  first->Add(Text(b.get(), "first;"));
  // The surface shader takes the last place in the entry point, after "step;".
  b->SetSurfaceShader(first);
  EXPECT_EQ(b->SurfaceShader(), first);
  EXPECT_EQ(b->ToString(), "step;first;");
  // A null argument is ignored; the current surface shader stays.
  b->SetSurfaceShader(nullptr);
  EXPECT_EQ(b->SurfaceShader(), first);
  auto* second = rtl::Create<TNorvaleSurfaceShaderNode>(b.get());
  second->Add(Text(b.get(), "second;"));
  b->SetSurfaceShader(second);
  EXPECT_EQ(b->SurfaceShader(), second);
  // The replacement took the old node's place instead of being added after it, so there are still
  // two children.
  EXPECT_EQ(main->Count(), 2);
  EXPECT_EQ(b->ToString(), "step;second;");
  EXPECT_EQ(second->Input(), nullptr);
  EXPECT_EQ(second->Output(), nullptr);
}

namespace {
// Tells when it is freed.
class TWatchedSurfaceShader : public TNorvaleSurfaceShaderNode {
 public:
  // The flag is held by reference, so it must outlive this node.
  TWatchedSurfaceShader(TNorvaleNodeBuilder* ABuilder, bool& AFreed)
      : TNorvaleSurfaceShaderNode(ABuilder), FFreed(AFreed) {}
  ~TWatchedSurfaceShader() override { FFreed = true; }

 private:
  bool& FFreed;
};
}  // namespace

// Without an entry point the setter cannot place the node, yet the builder keeps it and frees it
// only when the builder itself is freed.
TEST(NodeBuilder, SurfaceShaderSetterWithoutEntryPointKeepsTheNodeForItsOwnLife) {
  bool freed = false;
  auto b = MakeBuilder(false);
  b->SetSurfaceShader(new TWatchedSurfaceShader(b.get(), freed));
  EXPECT_EQ(b->SurfaceShader(), nullptr);
  EXPECT_EQ(b->ToString(), "");
  EXPECT_FALSE(freed);
  // Freeing the builder is what frees the node that had no place in the tree.
  b.reset();
  EXPECT_TRUE(freed);
}

TEST(NodeBuilder, ReplacedSurfaceShaderIsFreed) {
  bool freed = false;
  auto b = MakeBuilder(true);
  b->SetSurfaceShader(new TWatchedSurfaceShader(b.get(), freed));
  // Replacing the surface shader frees the old one at once.
  b->SetSurfaceShader(rtl::Create<TNorvaleSurfaceShaderNode>(b.get()));
  EXPECT_TRUE(freed);
}
