// Scene-graph nodes: ownership of children, traversal and search by identifier, the
// absolute transformation, component names and the JSON form with the class table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// Creates a node owned by AParent, names it and appends it to AParent's children. Callers only use
// the returned pointer to build further and never free it themselves.
TTransformDef* AddNode(TTransformDef& AParent, const std::string& AId) {
  TTransformDef* node = rtl::Create<TTransformDef>(&AParent);
  node->SetId(AId);
  AParent.AddChild(node);
  return node;
}

// The written form of the identity matrix: sixteen entries, each with seven decimals, separated by
// single spaces.
const char* const kIdentity =
    "1.0000000 0.0000000 0.0000000 0.0000000 0.0000000 1.0000000 0.0000000 0.0000000 "
    "0.0000000 0.0000000 1.0000000 0.0000000 0.0000000 0.0000000 0.0000000 1.0000000";

// A node with no owner writes Owner as null, an empty Properties array and the identity transform.
// It writes no Children key because no child list has been made yet.
TEST(TransformDef, NewNodeWritesOwnerNullEmptyPropertiesIdentityAndNoChildren) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  node->SetId("root");
  EXPECT_EQ(node->ToJSON()->ToString(),
            std::string(R"({"Type":"Norvale.DefTypes.TTransformDef","Id":"root","Owner":null,"Properties":[],)") +
                R"("Transform":")" + kIdentity + R"("})");
}

// Adding a child creates the list. Removing the last child leaves the list empty but still there,
// so it is written as [].
TEST(TransformDef, ChildListIsWrittenOnceItExistsEvenEmpty) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  TTransformDef* child = AddNode(*node, "c");
  node->RemoveChild(child);
  ASSERT_NE(node->Children(), nullptr);
  EXPECT_EQ(node->ToJSON()->GetValue("Children")->ToString(), "[]");
}

// The first AddChild answers the new index, 0. Adding the same pointer again answers -1 and adds
// nothing.
TEST(TransformDef, AddingTheSameChildTwiceReturnsMinusOneAndKeepsOneEntry) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  TTransformDef* child = rtl::Create<TTransformDef>(node.get());
  EXPECT_EQ(node->AddChild(child), 0);
  EXPECT_EQ(node->AddChild(child), -1);
  EXPECT_EQ(node->Children()->Count(), 1);
}

// ExtractChild takes a out of the list and hands it to the caller, who frees it through TOwned. A
// node that never had children answers nullptr.
TEST(TransformDef, ExtractedChildIsNotFreedAndRemovedChildIs) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  TTransformDef* a = AddNode(*node, "a");
  AddNode(*node, "b");
  TOwned<TTransformDef> extracted(node->ExtractChild(a));
  EXPECT_EQ(extracted.get(), a);
  EXPECT_EQ(node->Children()->Count(), 1);
  node->ClearChildren();
  EXPECT_EQ(node->Children()->Count(), 0);
  TOwned<TTransformDef> empty(rtl::Create<TTransformDef>(nullptr));
  EXPECT_EQ(empty->ExtractChild(a), nullptr);
}

// With recursion on, the callback sees each child and then that child's own children. Returning
// false at a2 skips a3, the rest of a's list, but the walk still goes on to b and b1. With
// recursion off, only the root's direct children are visited.
TEST(TransformDef, TraverseVisitsDepthFirstAndFalseEndsOnlyThatList) {
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  TTransformDef* a = AddNode(*root, "a");
  AddNode(*a, "a1");
  AddNode(*a, "a2");
  AddNode(*a, "a3");
  TTransformDef* b = AddNode(*root, "b");
  AddNode(*b, "b1");
  std::vector<std::string> visited;
  root->Traverse(true, [&](TTransformDef*, Integer, TTransformDef* AChild) {
    visited.push_back(AChild->Id());
    return AChild->Id() != "a2";
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "a1", "a2", "b", "b1"}));
  visited.clear();
  root->Traverse(false, [&](TTransformDef*, Integer, TTransformDef* AChild) {
    visited.push_back(AChild->Id());
    return true;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
}

// The callback empties the list it is walking during the first visit, and the walk makes no
// further calls on children that were freed.
TEST(TransformDef, TraverseStopsWhenTheCallbackRemovesChildren) {
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  AddNode(*root, "a");
  AddNode(*root, "b");
  AddNode(*root, "c");
  Integer calls = 0;
  root->Traverse(true, [&](TTransformDef* AParent, Integer, TTransformDef*) {
    ++calls;
    AParent->ClearChildren();
    return true;
  });
  EXPECT_EQ(calls, 1);
}

struct TFindCase {
  const char* Query;
  // The Id of the expected node's parent tells which of the two "Grand" nodes was found.
  const char* Expected;  // the Id of the expected node's parent, or "" for none
};

class TransformDefFind : public testing::TestWithParam<TFindCase> {};

// The tree holds two nodes named "Grand", one under a and one under b. Passing false makes a miss
// answer nullptr instead of raising.
TEST_P(TransformDefFind, MatchesIdOrHashIdInAnyCaseAndTheLaterDuplicateWins) {
  // root -> a -> (x under a), b -> (x under b); the one under b is visited later.
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  root->SetId("root");
  TTransformDef* a = AddNode(*root, "a");
  AddNode(*a, "Grand");
  TTransformDef* b = AddNode(*root, "b");
  AddNode(*b, "Grand");
  // Matching ignores case and accepts one leading '#'. "##b", the prefix "gran" and the root's own
  // Id all miss, and of the duplicates the one under b, visited later, is answered.
  TTransformDef* found = root->FindChildById(GetParam().Query, false);
  if (std::string(GetParam().Expected).empty()) {
    EXPECT_EQ(found, nullptr);
    return;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Owner()->Id(), GetParam().Expected);
}

// Gives each parameterised case a readable test name built from its query.
void PrintTo(const TFindCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Query); }

INSTANTIATE_TEST_SUITE_P(Queries, TransformDefFind,
                         testing::Values(TFindCase{"Grand", "b"}, TFindCase{"#grand", "b"}, TFindCase{"GRAND", "b"},
                                         TFindCase{"#b", "root"}, TFindCase{"root", ""}, TFindCase{"##b", ""},
                                         TFindCase{"gran", ""}));

TEST(TransformDef, FindChildByIdRaisesWhenAsked) {
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  try {
    // Passing true turns a miss into an rtl::Exception that quotes the Id.
    root->FindChildById("missing", true);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "transform with id \"missing\" not found");
  }
}

// The root scales by 2 and the child moves by (1, 0, 0). The point (1, 1, 1) is scaled to (2, 2,
// 2) and then moved to (3, 2, 2).
TEST(TransformDef, AbsoluteTransformationIsOwnersTimesOwn) {
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  root->SetTransform(fmx::TMatrix3D::CreateScaling({2, 2, 2}));
  TTransformDef* child = AddNode(*root, "c");
  child->SetTransform(fmx::TMatrix3D::CreateTranslation({1, 0, 0}));
  const fmx::TPoint3D p = fmx::TPoint3D{1, 1, 1} * child->GetAbsoluteTransformation();
  // The owner's absolute matrix is the left factor: scaled first, then translated.
  EXPECT_EQ(p, (fmx::TPoint3D{3, 2, 2}));
  // A node with no owner has an absolute transformation equal to its own.
  EXPECT_EQ(root->GetAbsoluteTransformation(), root->Transform());
}

// Id lookup and the raw owner reference work for an owner of any definition class. Owner() casts
// the owner to a transform node, so it raises for a material, and so does the absolute
// transformation, which walks up through Owner(). GetModel answers nullptr instead of raising.
TEST(TransformDef, OwnerOfAnotherDefinitionClassRaisesInvalidCast) {
  TOwned<TMaterialDef> material(rtl::Create<TMaterialDef>(nullptr, std::string("m")));
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(material.get()));
  EXPECT_EQ(node->OwnerId(), "m");
  EXPECT_EQ(node->GetOwnerRef(), material.get());
  EXPECT_THROW(node->Owner(), rtl::EInvalidCast);
  EXPECT_THROW(node->GetAbsoluteTransformation(), rtl::EInvalidCast);
  EXPECT_EQ(node->GetModel(), nullptr);
}

// GetModel walks up the owners: node, then mesh, then model. The model itself has no model above
// it and answers nullptr.
TEST(TransformDef, ModelIsFoundThroughTheOwners) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>());
  TMeshDef* mesh = rtl::Create<TMeshDef>(model.get());
  model->AddMesh(mesh);
  TTransformDef* node = AddNode(*mesh, "n");
  EXPECT_EQ(node->GetModel(), model.get());
  EXPECT_EQ(mesh->Model(), model.get());
  EXPECT_EQ(model->GetModel(), nullptr);
}

// The Id "3d node" becomes "_3d_node": it gets a leading '_' before the digit and '_' in place of
// the space. After two IncCopyCount calls, the name ends in "_Copy2".
TEST(TransformDef, QualifiedComponentNameIsSanitisedAndCarriesTheCopyCount) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  node->SetId("3d node");
  EXPECT_EQ(node->GetQualifiedComponentName(), "_3d_node");
  node->IncCopyCount();
  node->IncCopyCount();
  EXPECT_EQ(node->CopyCount(), 2);
  EXPECT_EQ(node->GetQualifiedComponentName(), "_3d_node_Copy2");
}

// "MODEL" does not match the model's Id "model", so the reference stays null while the text is
// kept. In the Transform string, the thirteenth value lands in m41 and the first in m11. The
// child's own "Owner" is replaced by the node reading it.
TEST(TransformDef, ReadsOwnerChildrenPropertiesAndTransform) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("model");
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  node->FromJSON(model.get(), ParseObject(R"({"Type":"Norvale.DefTypes.TTransformDef","Id":"n","Owner":"MODEL",
      "Properties":[{"Name":"k","Value":3}],"Transform":"2 0 0 0 0 2 0 0 0 0 2 0 1 2 3 1",
      "Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"c","Owner":"ignored"}]})")
                                     .get());
  EXPECT_EQ(node->OwnerId(), "MODEL");
  EXPECT_EQ(node->GetOwnerRef(), nullptr);  // the model's own Id is matched exactly
  EXPECT_EQ(node->Properties().Count(), 1);
  EXPECT_EQ(node->Transform().m41, 1);
  EXPECT_EQ(node->Transform().m11, 2);
  ASSERT_EQ(node->Children()->Count(), 1);
  TTransformDef* child = (*node->Children())[0];
  EXPECT_EQ(child->Owner(), node.get());
  EXPECT_EQ(child->OwnerId(), "n");

  // With an exact Id match, the owner reference is resolved to the model.
  TOwned<TTransformDef> owned(rtl::Create<TTransformDef>(nullptr));
  owned->FromJSON(model.get(), ParseObject(R"({"Id":"o","Owner":"model"})").get());
  EXPECT_EQ(owned->GetOwnerRef(), model.get());
  TOwned<TTransformDef> orphan(rtl::Create<TTransformDef>(nullptr));
  // Without a model to search, only the owner's Id text is kept.
  orphan->FromJSON(nullptr, ParseObject(R"({"Id":"o","Owner":"model"})").get());
  EXPECT_EQ(orphan->GetOwnerRef(), nullptr);
  EXPECT_EQ(orphan->OwnerId(), "model");
}

// Reading a written tree into a fresh node and writing it again gives the same text, transform and
// children included.
TEST(TransformDef, WrittenTreeReadsBack) {
  TOwned<TTransformDef> root(rtl::Create<TTransformDef>(nullptr));
  root->SetId("root");
  root->SetTransform(fmx::TMatrix3D::CreateTranslation({1, 2, 3}));
  TTransformDef* a = AddNode(*root, "a");
  AddNode(*a, "a1");
  rtl::TOwned<TJSONObject> written = root->ToJSON();
  TOwned<TTransformDef> copy(rtl::Create<TTransformDef>(nullptr));
  copy->FromJSON(nullptr, written.get());
  EXPECT_EQ(copy->ToJSON()->ToString(), written->ToString());
}

struct TTypeCase {
  const char* Type;
  const char* ClassName;
};

class TransformDefChildType : public testing::TestWithParam<TTypeCase> {};

// Only the exact type names listed select their class. A lower-case name, TModelDef and an empty
// Type all fall back to TMeshDef.
TEST_P(TransformDefChildType, ChildClassFollowsTheExactTypeName) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  const std::string doc = std::string(R"({"Id":"n","Children":[{"Type":")") + GetParam().Type + R"(","Id":"c"}]})";
  node->FromJSON(nullptr, ParseObject(doc).get());
  ASSERT_EQ(node->Children()->Count(), 1);
  EXPECT_EQ((*node->Children())[0]->ClassName(), GetParam().ClassName);
}

void PrintTo(const TTypeCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Type); }

INSTANTIATE_TEST_SUITE_P(
    Types, TransformDefChildType,
    testing::Values(TTypeCase{"Norvale.DefTypes.TTransformDef", "TTransformDef"},
                    TTypeCase{"Norvale.DefTypes.TMeshDef", "TMeshDef"},
                    TTypeCase{"Norvale.DefTypes.TVertexGroupDef", "TVertexGroupDef"},
                    TTypeCase{"Norvale.DefTypes.TLightDef", "TLightDef"},
                    TTypeCase{"Norvale.DefTypes.TCameraDef", "TCameraDef"},
                    TTypeCase{"Norvale.DefTypes.TSegmentDef", "TSegmentDef"},
                    TTypeCase{"Norvale.DefTypes.TArmatureDef", "TArmatureDef"},
                    TTypeCase{"Norvale.DefTypes.TJointDef", "TJointDef"},
                    TTypeCase{"Norvale.DefTypes.TSkinDef", "TSkinDef"},
                    TTypeCase{"norvale.deftypes.ttransformdef", "TMeshDef"},
                    TTypeCase{"Norvale.DefTypes.TModelDef", "TMeshDef"}, TTypeCase{"", "TMeshDef"}));

// A child element that is not an object raises EInvalidCast.
TEST(TransformDef, ChildElementThatIsNoObjectRaisesInvalidCast) {
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  EXPECT_THROW(node->FromJSON(nullptr, ParseObject(R"({"Id":"n","Children":[1]})").get()), rtl::EInvalidCast);
}

TEST(TransformDef, ChildWhoseReaderRaisesIsNotAdded) {
  // The child's own "VertexIndexMap" is no object: its reader raises, and the child built so
  // far is freed (the leak check of the sanitizer build watches this).
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  // The child's reader raises partway through, and the node is left with no child list or an empty
  // one.
  EXPECT_THROW(node->FromJSON(nullptr, ParseObject(R"({"Id":"n","Children":[{"Id":"bad","VertexFormat":"Vertex",
      "VertexCount":1,"Vertices":"0 0 0 0 0 0 0 0 0 0 0 0","VertexIndexMap":[]}]})")
                                           .get()),
               rtl::EInvalidCast);
  EXPECT_TRUE(!node->Children() || node->Children()->Count() == 0);
}

// A node already created with an owner keeps that owner and its Id. The document's "Owner" and the
// model passed in are both ignored.
TEST(TransformDef, NodeReadWithAnOwnerIgnoresTheDocumentsOwner) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("model");
  TOwned<TTransformDef> parent(rtl::Create<TTransformDef>(nullptr));
  parent->SetId("parent");
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(parent.get()));
  node->FromJSON(model.get(), ParseObject(R"({"Id":"n","Owner":"model"})").get());
  EXPECT_EQ(node->GetOwnerRef(), parent.get());
  EXPECT_EQ(node->OwnerId(), "parent");
}

}  // namespace
