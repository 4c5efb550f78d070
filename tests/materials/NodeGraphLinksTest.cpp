// Links the node graph refuses: a node held twice or below itself, a surface shader or loop
// operation held elsewhere; references (and the builder's surface shader, a locals node's
// struct) whose node is freed; NaN and infinite values, which have no GLSL literal, refused
// where they are set.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.GLSL.h"
#include "Norvale.Material.Node.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Value.h"

using namespace Norvale;
using rtl::TValue;
using O = TNorvaleShaderNodeOperator;
using T = TNorvaleShaderNodeVariableType;

namespace {

// A builder with a globals node and an entry point.
class TLinkBuilder : public TNorvaleNodeBuilder {
 public:
  // The base takes a null argument here; as NodeGraphTest's creation test shows, creating a
  // builder through rtl::Create runs SetupDefines and then BuildTree, so the tree below exists
  // before any test step.
  TLinkBuilder() : TNorvaleNodeBuilder(nullptr) {}
  // No defines are set, so a node that requires a define is skipped and one that excludes a define
  // is written.
  void SetupDefines() override {}
  // The globals node is added before the entry point, so globals text always comes first in the
  // builder's output.
  void BuildTree() override {
    auto* globals = rtl::Create<TNorvaleGlobalsNode>(this);
    SourceCode()->Add(globals);
    // The node is added to the root before it is registered, so the builder's accessor points at a
    // node the tree already holds.
    SetGlobals(globals);
    auto* main = rtl::Create<TNorvaleEntryPointNode>(this);
    SourceCode()->Add(main);
    SetEntryPoint(main);
  }
  // A surface shader that writes "surface;", set as the builder's.
  TNorvaleSurfaceShaderNode* SetTextSurface();
};

// A leaf node with a fixed text, used to mark positions in the written tree.
class TTextNode : public TNorvaleNodeEntity {
 public:
  TTextNode(TNorvaleNodeBuilder* ABuilder, std::string AText) : TNorvaleNodeEntity(ABuilder), FText(std::move(AText)) {}
  // No separator or line end is added, so neighbours' texts join directly: "a;" then "b;" gives
  // "a;b;".
  void AppendText(std::string& AOut) const override { AOut += FText; }

 private:
  std::string FText;
};

// The setter places the surface shader in the entry point; later tests find it there by its
// "surface;" text and remove it from the entry point's list.
TNorvaleSurfaceShaderNode* TLinkBuilder::SetTextSurface() {
  auto* surface = rtl::Create<TNorvaleSurfaceShaderNode>(this);
  surface->Add(new TTextNode(this, "surface;"));
  SetSurfaceShader(surface);
  return surface;
}

// A composite that writes its Id around its children, so that the tree's text shows its shape.
TNorvaleCompositeNode* Composite(TNorvaleNodeBuilder* ABuilder, const std::string& AId) {
  // The composite is created without an owner, so the caller must add it to a tree or hold it in
  // an rtl::TOwned.
  auto* node = rtl::Create<TNorvaleCompositeNode>(ABuilder);
  // The Id appears in refusal messages, e.g. Id "c" gives: node TNorvaleCompositeNode "c" cannot
  // hold itself.
  node->SetId(AId);
  // The text child makes each composite visible in the output as "<Id>;", which shows the tree's
  // shape.
  node->Add(new TTextNode(ABuilder, AId + ";"));
  return node;
}

// Runs the action and returns the message of the first rtl::Exception it raises. Other exception
// types pass through, and a normal return gives "<no exception>", so a missing refusal shows up as
// a readable mismatch.
std::string MessageOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

// One refused link: a label for the trace, the action that makes the link, and the exact message
// expected.
struct TBadLinkCase {
  const char* Name;
  // Makes the bad link on a builder whose tree already holds a surface shader and a loop.
  std::function<void(TLinkBuilder&)> Link;
  // Compared whole with EXPECT_EQ, so both the node's class and its quoted Id must match.
  const char* Message;
};

}  // namespace

// Every case must raise its message and leave the builder as it was: same surface shader, written
// exactly once, and a text build that still finishes.
TEST(NodeGraphLinks, ANodeHeldTwiceOrBelowItselfIsRefusedAndTheTreeStaysAsItWas) {
  const std::vector<TBadLinkCase> cases = {
      {"added to itself",
       [](TLinkBuilder& b) {
         // c is put in the tree first, so the refusal comes from c holding itself, not from c
         // being free.
         auto* c = Composite(&b, "c");
         b.Globals()->Variables()->Add(c);
         c->Add(c);
       },
       "node TNorvaleCompositeNode \"c\" cannot hold itself"},
      {"inserted into itself",
       [](TLinkBuilder& b) {
         auto* c = Composite(&b, "c");
         b.Globals()->Variables()->Add(c);
         // Insert is checked on its own path, apart from Add.
         c->Insert(0, c);
       },
       "node TNorvaleCompositeNode \"c\" cannot hold itself"},
      {"two free nodes holding each other",
       [](TLinkBuilder& b) {
         // a is held in rtl::TOwned because it is in no tree and nothing else frees it once the
         // link is refused.
         rtl::TOwned<TNorvaleCompositeNode> a(Composite(&b, "a"));
         auto* n = Composite(&b, "b");
         a->Add(n);
         // a already holds n, so n holding a would close a loop; the message names a, the node
         // being added.
         n->Add(a.get());
       },
       "node TNorvaleCompositeNode \"a\" cannot hold itself"},
      {"the top of a chain added at its bottom",
       [](TLinkBuilder& b) {
         auto* a = Composite(&b, "a");
         b.Globals()->Functions()->Add(a);
         auto* n = Composite(&b, "b");
         // This builds the chain a → b → c, with a itself sitting in the Functions section.
         a->Add(n);
         auto* c = Composite(&b, "c");
         n->Add(c);
         // a is also already in a tree, yet the expected message is the cycle one, so the cycle is
         // what gets reported here.
         c->Add(a);
       },
       "node TNorvaleCompositeNode \"a\" cannot hold itself"},
      {"a free chain's top inserted at its bottom",
       [](TLinkBuilder& b) {
         rtl::TOwned<TNorvaleCompositeNode> a(Composite(&b, "a"));
         auto* n = Composite(&b, "b");
         a->Add(n);
         auto* c = Composite(&b, "c");
         n->Add(c);
         // c holds only its "c;" text child, so index 1 is the end of its list.
         c->Insert(1, a.get());
       },
       "node TNorvaleCompositeNode \"a\" cannot hold itself"},
      {"one variable in two sections",
       [](TLinkBuilder& b) {
         auto* v = b.Globals()->Variables();
         auto* n = Composite(&b, "v");
         v->Add(n);
         // n already sits in Variables; the same node in Constants would give it two parents.
         b.Globals()->Constants()->Add(n);
       },
       "node TNorvaleCompositeNode \"v\" is already in a shader tree"},
      {"a node twice in one list",
       [](TLinkBuilder& b) {
         auto* n = Composite(&b, "v");
         b.Globals()->Variables()->Add(n);
         // A duplicate inside one list is refused the same way as one in two lists.
         b.Globals()->Variables()->Insert(0, n);
       },
       "node TNorvaleCompositeNode \"v\" is already in a shader tree"},
      {"the builder's root added below itself",
       [](TLinkBuilder& b) { b.Globals()->Add(b.SourceCode()); },
       "node TNorvaleCompositeNode cannot hold itself"},
      {"the builder's root added to another builder",
       [](TLinkBuilder& b) {
         // The second builder is owned here so it is freed after the case; its root already
         // belongs to its own tree.
         rtl::TOwned<TLinkBuilder> other(rtl::Create<TLinkBuilder>());
         b.Globals()->Add(other->SourceCode());
       },
       "node TNorvaleCompositeNode is already in a shader tree"},
      {"a surface shader held elsewhere",
       [](TLinkBuilder& b) {
         auto* s = rtl::Create<TNorvaleSurfaceShaderNode>(&b);
         s->SetId("other");
         // s is given a parent first, so the setter must refuse a surface shader that another node
         // already holds.
         b.Globals()->Functions()->Add(s);
         b.SetSurfaceShader(s);
       },
       "node TNorvaleSurfaceShaderNode \"other\" is already in a shader tree"},
      {"one operand on both sides",
       [](TLinkBuilder& b) {
         rtl::TOwned<TNorvaleCompositeNode> x(Composite(&b, "x"));
         // The second use of x as an operand is refused because the first use has already placed
         // it in the operation.
         TNorvaleOperationNode::Build(&b, O::snopADD, x.get(), x.get());
       },
       "node TNorvaleCompositeNode \"x\" is already in a shader tree"},
      {"a loop operation held elsewhere",
       [](TLinkBuilder& b) {
         // The loop is the one inserted by the case loop below, found by class.
         auto* loop = b.EntryPoint()->FindNode<TNorvaleForLoopNode>();
         auto* op = TNorvaleOperationNode::Build(&b, O::snopPostInc, Composite(&b, "i"), nullptr);
         b.Globals()->Functions()->Add(op);
         // The operation already has a parent in Functions, so the loop cannot take it as its own
         // operation.
         loop->SetLoopOp(op);
       },
       "node TNorvaleOperationNode is already in a shader tree"},
      {"a loop holding itself through its operation",
       [](TLinkBuilder& b) {
         auto* loop = b.EntryPoint()->FindNode<TNorvaleForLoopNode>();
         // The condition is an operation the loop holds, so adding the loop to it would put the
         // loop below itself.
         loop->Condition()->Add(loop);
       },
       "node TNorvaleForLoopNode \"loop\" cannot hold itself"},
      {"a free loop held by its own operation",
       [](TLinkBuilder& b) {
         // The loop is free, so the test owns it, and the cycle check must not rely on the node
         // being in a tree.
         rtl::TOwned<TNorvaleForLoopNode> loop(rtl::Create<TNorvaleForLoopNode>(&b));
         loop->SetId("free");
         loop->SetCondition(rtl::Create<TNorvaleOperationNode>(&b));
         loop->Condition()->Add(loop.get());
       },
       "node TNorvaleForLoopNode \"free\" cannot hold itself"},
  };
  // Each case gets a fresh builder, so a refused link cannot leak into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
    auto* surface = b->SetTextSurface();
    auto* loop = rtl::Create<TNorvaleForLoopNode>(b.get());
    loop->SetId("loop");
    loop->SetCondition(rtl::Create<TNorvaleOperationNode>(b.get()));
    // The loop goes in at index 0, so the surface shader stays the entry point's last child.
    b->EntryPoint()->Insert(0, loop);

    // The action runs against the dereferenced owned builder; MessageOf catches the refusal.
    const std::string message = MessageOf([&] { c.Link(*b); });
    EXPECT_EQ(message, c.Message);
    // The refused link left nothing behind: the text is finite, the current surface shader
    // is still the one set and is written once.
    EXPECT_EQ(b->SurfaceShader(), surface);
    // If the text build returns at all, no cycle was left in the tree.
    const std::string text = b->ToString();
    EXPECT_NE(text.find("surface;"), std::string::npos);
    // The first and last match being at the same position means "surface;" is written exactly
    // once.
    EXPECT_EQ(text.find("surface;"), text.rfind("surface;"));
  }
}

// Passing the current node back to its own setter must neither free it nor add it a second time.
TEST(NodeGraphLinks, SettingTheCurrentSurfaceShaderOrLoopOperationAgainKeepsIt) {
  rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
  auto* surface = b->SetTextSurface();
  auto* loop = rtl::Create<TNorvaleForLoopNode>(b.get());
  auto* condition = rtl::Create<TNorvaleOperationNode>(b.get());
  loop->SetCondition(condition);
  b->EntryPoint()->Add(loop);
  const std::string before = b->ToString();

  b->SetSurfaceShader(b->SurfaceShader());
  // The condition is passed back through its setter, just like the surface shader above.
  loop->SetCondition(loop->Condition());
  EXPECT_EQ(b->SurfaceShader(), surface);
  EXPECT_EQ(loop->Condition(), condition);
  EXPECT_EQ(b->ToString(), before);
  // The entry point still holds exactly its two children, the surface shader and the loop.
  EXPECT_EQ(b->EntryPoint()->Count(), 2);

  // Replacing it with a free node still works as before.
  auto* next = rtl::Create<TNorvaleSurfaceShaderNode>(b.get());
  next->Add(new TTextNode(b.get(), "next;"));
  // next is a free node, so the setter accepts it; the old surface shader's text then disappears
  // from the output.
  b->SetSurfaceShader(next);
  EXPECT_EQ(b->SurfaceShader(), next);
  EXPECT_EQ(b->ToString().find("surface;"), std::string::npos);
  EXPECT_NE(b->ToString().find("next;"), std::string::npos);
}

// Each way of freeing the referenced node must clear the reference's owner, whatever path the
// freeing takes.
TEST(NodeGraphLinks, AReferenceWhoseNodeIsFreedLosesItsOwner) {
  struct TCase {
    const char* Name;
    std::function<void(TLinkBuilder&, TNorvaleNodeEntity*)> Free;
  };
  const std::vector<TCase> cases = {
      {"Remove", [](TLinkBuilder& b, TNorvaleNodeEntity* n) { b.Globals()->Variables()->Remove(n); }},
      {"Delete", [](TLinkBuilder& b, TNorvaleNodeEntity*) { b.Globals()->Variables()->Delete(0); }},
      {"Clear", [](TLinkBuilder& b, TNorvaleNodeEntity*) { b.Globals()->ClearVariables(); }},
      {"RemoveDeclaration",
       [](TLinkBuilder& b, TNorvaleNodeEntity*) {
         // The target's declaration node is the section's only child.
         static_cast<TNorvaleDeclarationNode*>(b.Globals()->Variables()->Node(0))->RemoveDeclaration("counter");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
    TNorvaleNodeEntity* target;
    // RemoveDeclaration only works on a declaration node, so that case builds its target through
    // one.
    if (std::string(c.Name) == "RemoveDeclaration") {
      auto* declarations = rtl::Create<TNorvaleDeclarationNode>(b.get());
      b->Globals()->Variables()->Add(declarations);
      // AddDeclaration returns the new variable node, and that node becomes the reference's
      // target.
      target = declarations->AddDeclaration("counter", T::stInt);
    } else {
      // For the other cases the target is a composite that is the only child of Variables, which
      // is what Delete(0) and the Clear case rely on.
      target = Composite(b.get(), "counter");
      b->Globals()->Variables()->Add(target);
    }
    // A reference writes its owner's Id, so two references give "countercounter".
    auto* reference = TNorvaleReferenceNode::Build(b.get(), target);
    auto* second = TNorvaleReferenceNode::Build(b.get(), target);
    b->EntryPoint()->Add(reference);
    b->EntryPoint()->Add(second);
    EXPECT_EQ(b->EntryPoint()->ToString(), "countercounter");
    // A reference freed before its node leaves the node's other references working.
    b->EntryPoint()->Remove(second);
    EXPECT_EQ(b->EntryPoint()->ToString(), "counter");

    // Remove uses the target pointer; the other cases free it by position or by name.
    c.Free(*b, target);
    EXPECT_EQ(reference->Owner(), nullptr);
    // A reference with no owner writes "<undefined>", the same as a reference created empty.
    EXPECT_EQ(b->EntryPoint()->ToString(), "<undefined>");
  }
}

// Taking the surface shader out of the tree directly, without the setter, must clear the builder's
// pointer to it.
TEST(NodeGraphLinks, TheSurfaceShaderRemovedStraightFromTheTreeIsLost) {
  struct TCase {
    const char* Name;
    std::function<void(TLinkBuilder&, TNorvaleNodeEntity*)> Free;
  };
  const std::vector<TCase> cases = {
      {"Remove", [](TLinkBuilder& b, TNorvaleNodeEntity* n) { b.EntryPoint()->Remove(n); }},
      {"Delete", [](TLinkBuilder& b, TNorvaleNodeEntity*) { b.EntryPoint()->Delete(b.EntryPoint()->Count() - 1); }},
      {"Clear", [](TLinkBuilder& b, TNorvaleNodeEntity*) { b.EntryPoint()->Clear(); }},
      {"the entry point removed", [](TLinkBuilder& b, TNorvaleNodeEntity*) { b.SourceCode()->Remove(b.EntryPoint()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
    auto* surface = b->SetTextSurface();
    c.Free(*b, surface);
    EXPECT_EQ(b->SurfaceShader(), nullptr);
    EXPECT_EQ(b->ToString().find("surface;"), std::string::npos);
    // With no entry point, a new surface shader would not be placed, so the replacement step is
    // skipped.
    if (std::string(c.Name) == "the entry point removed") continue;
    // A new one takes the place without touching the freed one.
    auto* next = rtl::Create<TNorvaleSurfaceShaderNode>(b.get());
    next->Add(new TTextNode(b.get(), "next;"));
    // Setting a new one must not touch the freed one, whose memory the builder no longer holds.
    b->SetSurfaceShader(next);
    EXPECT_EQ(b->SurfaceShader(), next);
    EXPECT_NE(b->ToString().find("next;"), std::string::npos);
  }
}

TEST(NodeGraphLinks, ALocalsNodeLosesItsStructRemovedStraightFromItsList) {
  nvtest::TFakeDriver driver;
  auto vs = nvtest::MakeVertexBuilder();
  auto fs = nvtest::MakeFragmentBuilder();
  fs->AddDefine("LIGHTING");
  struct TCase {
    const char* Name;
    TNorvaleNodeBuilder* Builder;
    TNorvaleGLSLLocalsNode* Locals;
  };
  for (const TCase& c : {TCase{"vertex", vs.get(), vs->EntryPoint()->FindNode<TNorvaleGLSLVertexShaderLocalsNode>()},
                         TCase{"lighting", fs.get(), fs->EntryPoint()->FindNode<TNorvaleGLSLLightingLocalsNode>()}}) {
    SCOPED_TRACE(c.Name);
    // The find results are checked before use; a null locals node would stop this case.
    ASSERT_NE(c.Locals, nullptr);
    TNorvaleGLSLLocalsStructNode* localsStruct = c.Locals->Struct();
    ASSERT_NE(localsStruct, nullptr);
    // The struct is written while it is still registered, which makes the later absence
    // meaningful.
    ASSERT_NE(c.Builder->ToString().find("struct TLocals"), std::string::npos);
    // The struct is removed straight from the Types section, not through the locals node.
    c.Builder->Globals()->Types()->Remove(localsStruct);
    // The locals node must see that its struct is gone instead of keeping a pointer to freed
    // memory.
    EXPECT_EQ(c.Locals->Struct(), nullptr);
    // Built again: the locals write their own members (none), not the freed struct's.
    EXPECT_EQ(c.Locals->ToString(), "");
    EXPECT_EQ(c.Builder->ToString().find("struct TLocals"), std::string::npos);
  }
}

TEST(NodeGraphLinks, AReferenceMovedToAnotherNodeIsNotTouchedWhenTheFirstIsFreed) {
  rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
  auto* first = Composite(b.get(), "first");
  auto* other = Composite(b.get(), "other");
  b->Globals()->Variables()->Add(first);
  b->Globals()->Variables()->Add(other);
  auto* reference = TNorvaleReferenceNode::Build(b.get(), first);
  // The second SetOwner call with the same node must not register the reference twice.
  reference->SetOwner(other);
  reference->SetOwner(other);
  b->EntryPoint()->Add(reference);
  // The reference now points at other, so freeing first must leave it alone.
  b->Globals()->Variables()->Remove(first);
  EXPECT_EQ(reference->Owner(), other);
  EXPECT_EQ(b->EntryPoint()->ToString(), "other");
  // A node referring to itself is freed cleanly.
  reference->SetOwner(reference);
  reference->SetId("self");
  // After SetId("self") the reference writes "self", taken from its own Id.
  EXPECT_EQ(b->EntryPoint()->ToString(), "self");
}

TEST(NodeGraphLinks, NonFiniteValuesAreRefusedWhereTheyAreSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  // The identity matrix gets one non-finite element, so the matrix check has to look at every
  // element.
  fmx::TMatrix3D matrix = fmx::TMatrix3D::Identity();
  matrix.m43 = -finf;
  const std::vector<std::pair<const char*, TValue>> cases = {
      {"double NaN", TValue::From(nan)},
      {"double +infinity", TValue::From(inf)},
      {"double -infinity", TValue::From(-inf)},
      {"single NaN", TValue::From(fnan)},
      {"single +infinity", TValue::From(finf)},
      {"TPointF", TValue::From(fmx::TPointF{0, fnan})},
      {"TPoint3D", TValue::From(fmx::TPoint3D{finf, 0, 0})},
      {"TVector3D", TValue::From(fmx::TVector3D{0, 0, 0, fnan})},
      {"TAlphaColorF", TValue::From(fmx::TAlphaColorF{1, fnan, 0, 1})},
      {"TMatrix3D", TValue::From(matrix)},
  };
  // Each value is tried at every place a value can enter a tree, on a fresh builder.
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    rtl::TOwned<TLinkBuilder> b(rtl::Create<TLinkBuilder>());
    auto* declarations = rtl::Create<TNorvaleDeclarationNode>(b.get());
    declarations->SetId("block");
    b->Globals()->Variables()->Add(declarations);

    EXPECT_EQ(MessageOf([&] { declarations->AddDeclaration("x", T::stFloat, "", false, 0, value); }),
              "declaration x: a NaN or infinite value has no shader literal");
    // The refused declaration must not have been added.
    EXPECT_EQ(declarations->Count(), 0);

    EXPECT_EQ(MessageOf([&] { declarations->SetConditionalValue("DEFERRED", value); }),
              "conditional value DEFERRED of TNorvaleDeclarationNode \"block\": a NaN or infinite value has no "
              "shader literal");
    // The refused conditional value must not have been stored either.
    EXPECT_EQ(declarations->ConditionalValues().Count(), 0);

    auto* variable = TNorvaleGLSLVariable::Build(b.get(), "y", T::stFloat);
    declarations->Add(variable);
    TNorvaleShaderNodeVariable definition = variable->Definition();
    definition.Value = value;
    EXPECT_EQ(MessageOf([&] { variable->SetDefinition(definition); }),
              "variable y: a NaN or infinite value has no shader literal");
    // A refused SetDefinition keeps the old definition, whose value is still empty.
    EXPECT_TRUE(variable->Definition().Value.IsEmpty());

    auto* constant = TNorvaleGLSLConstantValue::Build(b.get(), "c", TValue::From(1.0));
    b->EntryPoint()->Add(constant);
    EXPECT_EQ(MessageOf([&] { constant->SetValue(value); }),
              "constant TNorvaleGLSLConstantValue \"c\": a NaN or infinite value has no shader literal");
    // The constant keeps its earlier value of 1.0 after the refused set.
    EXPECT_EQ(constant->ToString(), "1.0");
    EXPECT_EQ(MessageOf([&] { TNorvaleGLSLConstantValue::Build(b.get(), "d", value); }),
              "constant TNorvaleGLSLConstantValue \"d\": a NaN or infinite value has no shader literal");

    // The literal itself refuses too, for a definition edited in place.
    EXPECT_EQ(MessageOf([&] { GLSLValueText(value); }),
              "failed to serialize constant value: value: a NaN or infinite value has no shader literal");
    // Writing through Definition() skips the setter's check, so the bad value is caught only when
    // the text is built.
    variable->Definition().Value = value;
    EXPECT_EQ(MessageOf([&] { (void)b->ToString(); }),
              "failed to serialize constant value: value: a NaN or infinite value has no shader literal");
  }
  // The largest finite values still pass.
  EXPECT_EQ(GLSLValueText(TValue::From(std::numeric_limits<float>::max())).find("NAN"), std::string::npos);
  // Large finite floats such as ±1e30 must still serialize without throwing.
  EXPECT_NO_THROW(GLSLValueText(TValue::From(fmx::TPointF{-1e30f, 1e30f})));
}
