/*
 * Builds GLSL source text as a tree of node objects, each tied to a node builder. Composite nodes
 * own their children and render them in order; specialised nodes render operators, statements,
 * references, function bodies and calls. A node has at most one holder, and Adopt checks this
 * before any insertion, refusing both cycles and second holders. References and links register
 * with their target, and the target's destructor clears them. The builder's defines, kept in a
 * value dictionary, decide which nodes count as defined and which conditional values apply. After
 * construction the builder sets up its defines and then builds its tree, and ToString renders the
 * whole tree.
 */
#include "Norvale.Material.Node.h"

#include <algorithm>
#include <cmath>

#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/TypInfo.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleNodeEntity, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleCompositeNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleUniformsNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleGlobalsNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleDeclarationNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleTypeNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleStructTypeNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleSurfaceInputNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleSurfaceOutputNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleVariableNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleOperationNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleConstantNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleStatementNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleForLoopNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleReferenceNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleVertexShaderFuncNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleSurfaceShaderFuncNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexShaderExec, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleGLSLSurfaceShaderExec, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleSurfaceShaderNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleEntryPointNode, "Norvale.Material.Node")
NV_IMPLEMENT_CLASS(TNorvaleNodeBuilder, "Norvale.Material.Node")

namespace {
// Ends each statement and each function line that this code emits.
constexpr const char* CRLF = "\r\n";

// The class and, when it has one, the Id, for messages.
std::string NodeName(const TNorvaleNodeEntity* ANode) {
  // For example, a variable node with Id "color" gives TNorvaleVariableNode "color", while a node
  // with an empty Id gives only its class name.
  return ANode->Id().empty() ? ANode->ClassName() : ANode->ClassName() + " \"" + ANode->Id() + "\"";
}

template <class... C>
bool AllFinite(C... AComponents) {
  // Folds over every component as a double. An empty pack yields true; AllFinite(1.0f, NAN) yields
  // false.
  return (std::isfinite(static_cast<double>(AComponents)) && ...);
}

bool IsFiniteValue(const rtl::TValue& AValue) {
  using rtl::TTypeKind;
  const rtl::TTypeInfo* info = AValue.TypeInfo();
  // Only floats and the six listed record types are inspected. Every other kind and every other
  // record type counts as finite.
  switch (AValue.Kind()) {
    case TTypeKind::tkFloat: return std::isfinite(static_cast<double>(AValue.AsExtended()));
    case TTypeKind::tkRecord:
      if (info == rtl::TypeInfo<fmx::TPointF>()) {
        const auto p = AValue.AsType<fmx::TPointF>();
        return AllFinite(p.X, p.Y);
      }
      if (info == rtl::TypeInfo<fmx::TPoint3D>()) {
        const auto p = AValue.AsType<fmx::TPoint3D>();
        return AllFinite(p.X, p.Y, p.Z);
      }
      if (info == rtl::TypeInfo<fmx::TVector3D>()) {
        const auto v = AValue.AsType<fmx::TVector3D>();
        return AllFinite(v.X, v.Y, v.Z, v.W);
      }
      if (info == rtl::TypeInfo<fmx::TAlphaColorF>()) {
        const auto c = AValue.AsType<fmx::TAlphaColorF>();
        return AllFinite(c.R, c.G, c.B, c.A);
      }
      if (info == rtl::TypeInfo<fmx::TMatrix>()) {
        const auto m = AValue.AsType<fmx::TMatrix>();
        // A 2D matrix is checked on its nine fields m11 to m33.
        return AllFinite(m.m11, m.m12, m.m13, m.m21, m.m22, m.m23, m.m31, m.m32, m.m33);
      }
      if (info == rtl::TypeInfo<fmx::TMatrix3D>()) {
        const auto m = AValue.AsType<fmx::TMatrix3D>();
        return AllFinite(m.m11, m.m12, m.m13, m.m14, m.m21, m.m22, m.m23, m.m24, m.m31, m.m32, m.m33, m.m34, m.m41,
                         m.m42, m.m43, m.m44);
      }
      return true;
    default: return true;
  }
}
}  // namespace

void CheckFiniteShaderValue(const rtl::TValue& AValue, const std::string& AWhat) {
  // The message starts with AWhat, so the thrown text names the declaration, variable or constant
  // that was refused.
  if (!IsFiniteValue(AValue))
    throw rtl::Exception(rtl::Format("%s: a NaN or infinite value has no shader literal", {AWhat}));
}

// --- TNorvaleValueDictionary ---------------------------------------------------------------

TNorvaleValueDictionary::TNorvaleValueDictionary(const TNorvaleValueDictionary& AOther) : FItems(AOther.FItems) {
  // Deep-copies the hash index so the copy can be changed on its own, but shares the same base
  // dictionary through the shared pointer, because the base is never changed.
  if (AOther.FExtra) {
    FExtra = std::make_unique<TExtra>();
    FExtra->Shared = AOther.FExtra->Shared;
    if (AOther.FExtra->Index) FExtra->Index = std::make_unique<TIndex>(*AOther.FExtra->Index);
  }
}

TNorvaleValueDictionary& TNorvaleValueDictionary::operator=(const TNorvaleValueDictionary& AOther) {
  // Builds a complete copy first and then moves it in, so a copy that throws leaves *this as it
  // was.
  if (this != &AOther) *this = TNorvaleValueDictionary(AOther);
  return *this;
}

TNorvaleValueDictionary::~TNorvaleValueDictionary() = default;

TNorvaleValueDictionary::TExtra& TNorvaleValueDictionary::Extra() {
  // The extra block is created lazily, only when a base or an index is first needed.
  if (!FExtra) FExtra = std::make_unique<TExtra>();
  return *FExtra;
}

void TNorvaleValueDictionary::Trim() {
  // Drops the extra block once it holds neither a base nor an index, so a small unshared
  // dictionary keeps only its vector.
  if (FExtra && !FExtra->Shared && !FExtra->Index) FExtra.reset();
}

std::ptrdiff_t TNorvaleValueDictionary::IndexOf(std::string_view AName) const {
  // Searches only this dictionary's own items, never the shared base. The hash lookup and the
  // linear scan return the same position.
  if (const TIndex* index = Index()) {
    auto it = index->find(AName);
    return it == index->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].first == AName) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TNorvaleValueDictionary::Reindex() {
  // At or below IndexFrom items the index is dropped and a linear scan is used. Above that, the
  // map is rebuilt so the item at position i maps its name to i.
  if (FItems.size() <= IndexFrom) {
    if (FExtra) FExtra->Index.reset();
    Trim();
    return;
  }
  std::unique_ptr<TIndex>& index = Extra().Index;
  if (!index) index = std::make_unique<TIndex>();
  index->clear();
  for (std::size_t i = 0; i < FItems.size(); ++i) index->emplace(FItems[i].first, i);
}

void TNorvaleValueDictionary::AddOrSetValue(std::string_view AName, const rtl::TValue& AValue) {
  // A name the base already holds with an equal value is left alone, because Find already answers
  // it. A different value first unshares, which copies the base's items in, so the write then
  // replaces that entry in place instead of shadowing it.
  if (Shared() && IndexOf(AName) < 0) {
    if (const rtl::TValue* shared = Shared()->Find(AName)) {
      if (*shared == AValue) return;
      Unshare();
    }
  }
  // An existing own entry keeps its position and takes the new value. Otherwise the pair is
  // appended at the end.
  if (const std::ptrdiff_t pos = IndexOf(AName); pos >= 0) {
    FItems[static_cast<std::size_t>(pos)].second = AValue;
    return;
  }
  FItems.emplace_back(std::string(AName), AValue);
  // The new name was not found, so it can be added to the index directly. Crossing IndexFrom
  // builds the index for the first time.
  if (Index())
    FExtra->Index->emplace(FItems.back().first, FItems.size() - 1);
  else if (FItems.size() > IndexFrom)
    Reindex();
}

void TNorvaleValueDictionary::Remove(std::string_view AName) {
  // If the base holds the name, unsharing first makes the entry removable from this dictionary;
  // the const base itself is left unchanged.
  if (Shared() && Shared()->Find(AName)) Unshare();
  const std::ptrdiff_t pos = IndexOf(AName);
  if (pos < 0) return;
  FItems.erase(FItems.begin() + pos);
  if (!Index()) return;
  // Falling back to IndexFrom items or fewer drops the index through Reindex.
  if (FItems.size() <= IndexFrom) {
    Reindex();
    return;
  }
  TIndex& index = *FExtra->Index;
  index.erase(index.find(AName));
  // Later entries move down one place. For example, removing position 1 from a, b, c moves c's
  // index from 2 to 1.
  for (auto& entry : index)
    if (entry.second > static_cast<std::size_t>(pos)) --entry.second;
}

const rtl::TValue* TNorvaleValueDictionary::Find(std::string_view AName) const {
  // Own items shadow the base. The base never has a base of its own, because Share only stores a
  // base without one, so lookup goes at most one level deep.
  if (const std::ptrdiff_t pos = IndexOf(AName); pos >= 0) return &FItems[static_cast<std::size_t>(pos)].second;
  return Shared() ? Shared()->Find(AName) : nullptr;
}

void TNorvaleValueDictionary::Clear() {
  FItems.clear();
  // Drops the items, the index and the shared base together.
  FExtra.reset();
}

void TNorvaleValueDictionary::Share(std::shared_ptr<const TNorvaleValueDictionary> AShared) {
  if (!AShared) return;
  // Only an empty dictionary keeps AShared by pointer, and only if AShared has no base itself.
  // Otherwise the pairs AShared iterates over are written in with AddOrSetValue, replacing own
  // values of the same name.
  if (Count() == 0 && !AShared->Shared()) {
    Extra().Shared = std::move(AShared);
    return;
  }
  for (const TPair& pair : *AShared) AddOrSetValue(pair.first, pair.second);
}

void TNorvaleValueDictionary::Unshare() {
  if (!Shared()) return;
  // The base is moved out before merging, so Shared() is already null when Reindex runs.
  const std::shared_ptr<const TNorvaleValueDictionary> shared = std::move(FExtra->Shared);
  FExtra->Shared.reset();
  std::vector<TPair> items(shared->FItems);
  // Base items take the first positions and own items follow. AddOrSetValue unshares before
  // writing any name the base holds, so the two sets of names do not overlap and the merge creates
  // no duplicates.
  items.insert(items.end(), std::make_move_iterator(FItems.begin()), std::make_move_iterator(FItems.end()));
  FItems = std::move(items);
  Reindex();
}

// --- TNorvaleNodeEntity ---------------------------------------------------------------------

TNorvaleNodeEntity::~TNorvaleNodeEntity() {
  // Clears the target of every reference and link, so a reference renders <undefined> afterwards
  // and a link reads null, instead of pointing at a freed node.
  for (TNorvaleReferenceNode* reference : FReferrers) reference->FOwner = nullptr;
  for (TNorvaleNodeLink* link : FLinks) link->FNode = nullptr;
}

void TNorvaleNodeLink::Set(TNorvaleNodeEntity* ANode) {
  // Setting the same node again is a no-op. This link is in the old node's FLinks because an
  // earlier Set added it there.
  if (ANode == FNode) return;
  if (FNode) {
    auto& links = FNode->FLinks;
    links.erase(std::find(links.begin(), links.end(), this));
  }
  FNode = ANode;
  if (FNode) FNode->FLinks.push_back(this);
}

void TNorvaleNodeEntity::CheckFree(const TNorvaleNodeEntity* AHolderNode, const TNorvaleNodeEntity* ANode) {
  // A null node is always accepted. The walk follows FHolder upward and ends at the first holder
  // that is not a node.
  if (!ANode) return;
  // Walk up from the new holder: meeting ANode means it would hold itself.
  for (const TNorvaleNodeEntity* node = AHolderNode; node;
       node = dynamic_cast<const TNorvaleNodeEntity*>(node->FHolder))
    if (node == ANode) throw rtl::Exception(rtl::Format("node %s cannot hold itself", {NodeName(ANode)}));
  // Checked after the cycle test, so a node that already has a holder is refused even when no
  // cycle would arise.
  if (ANode->FHolder)
    throw rtl::Exception(rtl::Format("node %s is already in a shader tree", {NodeName(ANode)}));
}

void TNorvaleNodeEntity::Adopt(const rtl::TObject* AHolder, const TNorvaleNodeEntity* AHolderNode,
                               TNorvaleNodeEntity* ANode) {
  // The holder object can differ from the holder node used for the cycle walk. The holder is set
  // only after both checks pass.
  CheckFree(AHolderNode, ANode);
  if (ANode) ANode->FHolder = AHolder;
}

bool TNorvaleNodeEntity::Defined() const {
  // Every name in FDefines must be defined in the builder; an empty list counts as defined.
  for (const std::string& name : FDefines)
    if (!FBuilder->Defined(name)) return false;
  return true;
}

bool TNorvaleNodeEntity::NotDefined() const {
  // None of the names in FNotDefines may be defined in the builder; an empty list passes.
  for (const std::string& name : FNotDefines)
    if (FBuilder->Defined(name)) return false;
  return true;
}

std::string TNorvaleNodeEntity::ToString() const {
  std::string text;
  // A plain entity's AppendText emits nothing, so its text is empty.
  AppendText(text);
  return text;
}

void TNorvaleNodeEntity::AppendText(std::string&) const {}

// --- TNorvaleCompositeNode ------------------------------------------------------------------

TNorvaleCompositeNode::~TNorvaleCompositeNode() {
  // Frees every child the composite holds.
  for (TNorvaleNodeEntity* node : FNodes) rtl::Free(node);
}

TNorvaleNodeEntity* TNorvaleCompositeNode::Node(Integer AIndex) const {
  // Throws for any index outside 0 to count-1; the message carries the index.
  if (AIndex < 0 || AIndex >= static_cast<Integer>(FNodes.size()))
    throw rtl::EArgumentOutOfRangeException(rtl::Format("List index out of bounds (%d)", {AIndex}));
  return FNodes[static_cast<std::size_t>(AIndex)];
}

Integer TNorvaleCompositeNode::Add(TNorvaleNodeEntity* ANode) {
  // Adopt throws before the push, so a refused node leaves the list unchanged and stays with the
  // caller.
  Adopt(this, this, ANode);
  FNodes.push_back(ANode);
  return static_cast<Integer>(FNodes.size()) - 1;
}

void TNorvaleCompositeNode::Remove(TNorvaleNodeEntity* ANode) {
  auto it = std::find(FNodes.begin(), FNodes.end(), ANode);
  // A node that is not a child is neither removed nor freed. A child that is found is freed.
  if (it == FNodes.end()) return;
  FNodes.erase(it);
  rtl::Free(ANode);
}

TNorvaleNodeEntity* TNorvaleCompositeNode::Extract(Integer AIndex) {
  // Node validates the index first. The caller owns the returned node and can add it elsewhere.
  TNorvaleNodeEntity* node = Node(AIndex);
  FNodes.erase(FNodes.begin() + AIndex);
  Release(node);
  return node;
}

// Takes the child out and frees it.
void TNorvaleCompositeNode::Delete(Integer AIndex) { rtl::Free(Extract(AIndex)); }

void TNorvaleCompositeNode::Insert(Integer AIndex, TNorvaleNodeEntity* ANode) {
  // AIndex may equal the count, which appends. The index is checked before Adopt, so a bad index
  // leaves the node without a holder.
  if (AIndex < 0 || AIndex > static_cast<Integer>(FNodes.size()))
    throw rtl::EArgumentOutOfRangeException(rtl::Format("List index out of bounds (%d)", {AIndex}));
  Adopt(this, this, ANode);
  FNodes.insert(FNodes.begin() + AIndex, ANode);
}

void TNorvaleCompositeNode::Clear() {
  // Detach first, so a child's destructor never sees a half-cleared parent.
  std::vector<TNorvaleNodeEntity*> nodes;
  nodes.swap(FNodes);
  for (TNorvaleNodeEntity* node : nodes) rtl::Free(node);
}

namespace {
bool Matches(const TNorvaleNodeEntity* ANode, rtl::TClass AType, const std::string& AId) {
  // Null never matches, subclasses of AType do match, and an empty AId accepts any Id.
  return ANode && ANode->InheritsFrom(AType) && (AId.empty() || ANode->Id() == AId);
}
}  // namespace

TNorvaleNodeEntity* TNorvaleCompositeNode::FindNode(rtl::TClass AType, const std::string& AId,
                                                    bool ARecursive) const {
  // Searches depth first: a child is tested before its descendants, and an earlier sibling's
  // subtree before later siblings. The first match wins.
  for (TNorvaleNodeEntity* node : FNodes) {
    if (!node) continue;
    if (Matches(node, AType, AId)) return node;
    if (ARecursive)
      if (auto* composite = dynamic_cast<TNorvaleCompositeNode*>(node))
        if (TNorvaleNodeEntity* found = composite->FindNode(AType, AId, true)) return found;
  }
  return nullptr;
}

Integer TNorvaleCompositeNode::IndexOf(rtl::TClass AType, const std::string& AId) const {
  // Looks only at direct children, unlike a recursive FindNode.
  for (std::size_t i = 0; i < FNodes.size(); ++i)
    if (Matches(FNodes[i], AType, AId)) return static_cast<Integer>(i);
  return -1;
}

Integer TNorvaleCompositeNode::IndexOfReference(rtl::TClass AType, NativeUInt AReferenceId) const {
  for (std::size_t i = 0; i < FNodes.size(); ++i) {
    const TNorvaleNodeEntity* node = FNodes[i];
    // A reference id of 0 accepts any node of the type.
    if (node && node->InheritsFrom(AType) && (AReferenceId == 0 || node->ReferenceID() == AReferenceId))
      return static_cast<Integer>(i);
  }
  return -1;
}

void TNorvaleCompositeNode::AppendActiveChildren(std::string& AOut) const {
  for (const TNorvaleNodeEntity* node : FNodes)
    if (IsNodeActive(node)) node->AppendText(AOut);
}

void TNorvaleCompositeNode::AppendText(std::string& AOut) const { AppendActiveChildren(AOut); }

// --- Sections -------------------------------------------------------------------------------

TNorvaleUniformsNode::TNorvaleUniformsNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleCompositeNode(ABuilder) {
  // The textures section is the first child of the uniforms section.
  FTextures = new TNorvaleCompositeNode(ABuilder);
  Add(FTextures);
}

TNorvaleCompositeNode* TNorvaleUniformsNode::Textures() const {
  const auto& nodes = Nodes();
  // Returns FTextures only while it is still a child. After it is extracted or removed the result
  // is null, so the stored pointer is not handed out.
  return std::find(nodes.begin(), nodes.end(), FTextures) != nodes.end() ? FTextures : nullptr;
}

void TNorvaleUniformsNode::ClearTextures() {
  if (TNorvaleCompositeNode* textures = Textures()) textures->Clear();
}

TNorvaleGlobalsNode::TNorvaleGlobalsNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleCompositeNode(ABuilder) {
  // Adds each section and returns it. The sections render in the order they are added: constants,
  // types, attributes, uniforms, varying, functions, variables.
  auto section = [&](TNorvaleCompositeNode* ANode) {
    Add(ANode);
    return ANode;
  };
  FConstants = section(new TNorvaleCompositeNode(ABuilder));
  FTypes = section(new TNorvaleCompositeNode(ABuilder));
  FAttributes = section(new TNorvaleCompositeNode(ABuilder));
  FUniforms = section(new TNorvaleUniformsNode(ABuilder));
  FVarying = section(new TNorvaleCompositeNode(ABuilder));
  FFunctions = section(new TNorvaleCompositeNode(ABuilder));
  FVariables = section(new TNorvaleCompositeNode(ABuilder));
}

TNorvaleCompositeNode* TNorvaleGlobalsNode::Section(TNorvaleCompositeNode* ASection) const {
  const auto& nodes = Nodes();
  // Like Textures, this returns null for a section that is no longer a child.
  return std::find(nodes.begin(), nodes.end(), ASection) != nodes.end() ? ASection : nullptr;
}

// --- TNorvaleDeclarationNode ----------------------------------------------------------------

TNorvaleVariableNode* TNorvaleDeclarationNode::AddDeclaration(const std::string& AName,
                                                              TNorvaleShaderNodeVariableType AType) {
  // Declares a single value with no custom type, no array and an empty value.
  return AddDeclaration(AName, AType, std::string(), false, 0, rtl::TValue());
}

TNorvaleVariableNode* TNorvaleDeclarationNode::AddDeclaration(const std::string& AName,
                                                              TNorvaleShaderNodeVariableType AType,
                                                              const std::string& ACustomTypeName) {
  return AddDeclaration(AName, AType, ACustomTypeName, false, 0, rtl::TValue());
}

TNorvaleVariableNode* TNorvaleDeclarationNode::AddDeclaration(const std::string& AName,
                                                              TNorvaleShaderNodeVariableType AType,
                                                              const std::string& ACustomTypeName, bool AIsArray,
                                                              Integer AArrayCount, const rtl::TValue& AValue) {
  // Both the duplicate-name check and the finiteness check run before the node is created, so a
  // refused declaration creates nothing.
  if (IndexOfDeclaration(AName) >= 0) throw rtl::Exception(rtl::Format("attribute %s already exists", {AName}));
  CheckFiniteShaderValue(AValue, "declaration " + AName);
  TNorvaleShaderNodeVariable definition;
  definition.Name = AName;
  definition._Type = AType;
  definition.TypeName = ACustomTypeName;
  definition.IsArray = AIsArray;
  definition.ArrayCount = AArrayCount;
  definition.Value = AValue;
  auto* node = rtl::Create<TNorvaleVariableNode>(Builder());
  // The Id is set to the declared name so FindNode and IndexOf can find it by name.
  node->SetId(AName);
  node->SetDefinition(definition);
  Add(node);
  return node;
}

void TNorvaleDeclarationNode::RemoveDeclaration(const std::string& AName) {
  const Integer index = IndexOfDeclaration(AName);
  // An absent name is ignored; a found declaration is freed.
  if (index >= 0) Delete(index);
}

Integer TNorvaleDeclarationNode::IndexOfDeclaration(const std::string& AName) const {
  const auto& nodes = Nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Children that are not variables are skipped, and the match is made on the definition's Name,
    // not on the Id.
    auto* variable = rtl::As<TNorvaleVariableNode>(nodes[i]);
    if (variable && variable->Definition().Name == AName) return static_cast<Integer>(i);
  }
  return -1;
}

void TNorvaleDeclarationNode::SetConditionalValue(const std::string& ADefine, const rtl::TValue& AValue) {
  CheckFiniteShaderValue(AValue, "conditional value " + ADefine + " of " + NodeName(this));
  // A later value for the same define replaces the earlier one in place.
  FConditionalValues.AddOrSetValue(ADefine, AValue);
}

const rtl::TValue* TNorvaleDeclarationNode::FindConditionalValue() const {
  // The first pair, in the dictionary's iteration order, whose define the builder has defined is
  // returned.
  for (const auto& pair : FConditionalValues)
    if (Builder()->Defined(pair.first)) return &pair.second;
  return nullptr;
}

rtl::TValue TNorvaleDeclarationNode::GetConditionalValue() const {
  const rtl::TValue* value = FindConditionalValue();
  // Yields an empty value when no define of FConditionalValues is set.
  return value ? *value : rtl::TValue();
}

// --- Variables, constants, operations -------------------------------------------------------

TNorvaleVariableNode* TNorvaleVariableNode::Build(TNorvaleNodeBuilder*, const std::string&,
                                                  TNorvaleShaderNodeVariableType) {
  // The base version always throws, so subclasses must supply their own Build.
  throw rtl::Exception("TNorvaleVariableNode.Build needs to be overwritten");
}

void TNorvaleVariableNode::SetDefinition(const TNorvaleShaderNodeVariable& AValue) {
  // The check runs before the assignment, so a refused definition leaves the old one in place.
  CheckFiniteShaderValue(AValue.Value, "variable " + AValue.Name);
  FDefinition = AValue;
}

void TNorvaleConstantNode::SetValue(const rtl::TValue& AValue) {
  CheckFiniteShaderValue(AValue, "constant " + NodeName(this));
  FValue = AValue;
}

// Always throws here; subclasses must supply their own Build.
TNorvaleConstantNode* TNorvaleConstantNode::Build(TNorvaleNodeBuilder*, const std::string&, const rtl::TValue&) {
  throw rtl::Exception("TNorvaleConstantNode.Build needs to be overwritten");
}

TNorvaleOperationNode* TNorvaleOperationNode::Build(TNorvaleNodeBuilder* ABuilder, TNorvaleShaderNodeOperator AOp,
                                                    TNorvaleNodeEntity* ALeft, TNorvaleNodeEntity* ARight) {
  // Held by TOwned until it is returned, so any throw frees the node.
  rtl::TOwned<TNorvaleOperationNode> node(rtl::Create<TNorvaleOperationNode>(ABuilder));
  node->SetOperator(AOp);
  if (ALeft) node->Add(ALeft);
  if (ARight) {
    // A refused right operand leaves the left one with the caller too.
    try {
      node->Add(ARight);
    } catch (...) {
      if (ALeft) node->Extract(0);
      throw;
    }
  }
  // Ownership passes to the caller.
  return node.release();
}

Integer TNorvaleOperationNode::MinOperands(TNorvaleShaderNodeOperator AOp) {
  using O = TNorvaleShaderNodeOperator;
  // The nine unary forms and undefined need one operand and selection needs three. Every other
  // operator needs two.
  switch (AOp) {
    case O::snopUndefined:
    case O::snopGrouping:
    case O::snopFuncCall:
    case O::snopPostInc:
    case O::snopPostDec:
    case O::snopPreInc:
    case O::snopPreDec:
    case O::snopSignPos:
    case O::snopSignNeg:
    case O::snopNOT:
      return 1;
    case O::snopSelection:
      return 3;
    default:
      return 2;
  }
}

void TNorvaleOperationNode::AppendText(std::string& AOut) const {
  using O = TNorvaleShaderNodeOperator;
  const auto& operands = Nodes();
  // Both checks run before any output, so a throw leaves AOut unchanged.
  if (FOperator > O::snopDivAssign)
    throw rtl::Exception("failed to build source code for operator - invalid operator found");
  if (static_cast<Integer>(operands.size()) < MinOperands(FOperator))
    throw rtl::Exception("failed to build source code for operator - invalid nodes list size");
  auto operand = [&](std::size_t AIndex) {
    // A null operand writes nothing in its place.
    if (const TNorvaleNodeEntity* node = operands[AIndex]) node->AppendText(AOut);
  };
  // Operands AFrom.. separated by ", ".
  auto list = [&](std::size_t AFrom) {
    for (std::size_t i = AFrom; i < operands.size(); ++i) {
      if (i > AFrom) AOut += ", ";
      operand(i);
    }
  };
  auto binary = [&](const char* AToken) {
    operand(0);
    AOut += AToken;
    operand(1);
  };
  // No precedence parentheses are added; a grouping node supplies them. For example, a function
  // call with children f, a and b emits "f(a, b)". An array subscript with arr and i emits
  // "arr[i]". A binary operator uses only the first two operands.
  switch (FOperator) {
    case O::snopUndefined:
      // Concatenates all operands with no separator.
      for (std::size_t i = 0; i < operands.size(); ++i) operand(i);
      break;
    case O::snopGrouping:
      AOut += '(';
      list(0);
      AOut += ')';
      break;
    case O::snopArraySubscript:
      operand(0);
      AOut += '[';
      list(1);
      AOut += ']';
      break;
    case O::snopFuncCall:
      operand(0);
      AOut += '(';
      list(1);
      AOut += ')';
      break;
    case O::snopFieldSel: binary("."); break;
    case O::snopPostInc:
      operand(0);
      AOut += "++";
      break;
    case O::snopPostDec:
      operand(0);
      AOut += "--";
      break;
    case O::snopPreInc:
      AOut += "++";
      operand(0);
      break;
    case O::snopPreDec:
      AOut += "--";
      operand(0);
      break;
    case O::snopADD: binary(" + "); break;
    case O::snopSUB: binary(" - "); break;
    case O::snopMUL: binary(" * "); break;
    case O::snopDIV: binary(" / "); break;
    case O::snopSignPos:
      AOut += '+';
      operand(0);
      break;
    case O::snopSignNeg:
      AOut += '-';
      operand(0);
      break;
    case O::snopNOT:
      AOut += '!';
      operand(0);
      break;
    case O::snopEQ: binary(" == "); break;
    case O::snopUNEQ: binary(" != "); break;
    case O::snopGT: binary(" > "); break;
    case O::snopGEQ: binary(" >= "); break;
    case O::snopLT: binary(" < "); break;
    case O::snopLEQ: binary(" <= "); break;
    case O::snopLogAND: binary(" && "); break;
    case O::snopLogOR: binary(" || "); break;
    case O::snopLogXOR: binary(" ^^ "); break;
    case O::snopSelection:
      operand(0);
      AOut += " ? ";
      operand(1);
      AOut += " : ";
      operand(2);
      break;
    case O::snopAssign: binary(" = "); break;
    case O::snopAddAssign: binary(" += "); break;
    case O::snopSubAssign: binary(" -= "); break;
    case O::snopMulAssign: binary(" *= "); break;
    case O::snopDivAssign: binary(" /= "); break;
  }
}

// --- Statements and references --------------------------------------------------------------

void TNorvaleStatementNode::AppendText(std::string& AOut) const {
  // Every non-null child is written with no separator, without consulting IsNodeActive; then ";"
  // and CRLF follow. An assignment node "a = b" thus becomes "a = b;" on its own line.
  for (const TNorvaleNodeEntity* node : Nodes())
    if (node) node->AppendText(AOut);
  AOut += ';';
  AOut += CRLF;
}

void TNorvaleForLoopNode::SetOperation(rtl::TOwned<TNorvaleOperationNode>& ASlot, TNorvaleOperationNode* AValue) {
  // Reassigning the current node returns early so reset does not free it. Adopt runs before reset,
  // so a refused value leaves the slot and its old node as they were, and an accepted one frees
  // the previous node.
  if (AValue == ASlot.get()) return;
  Adopt(this, this, AValue);
  ASlot.reset(AValue);
}

// Takes this reference out of its target's FReferrers so the target does not keep a pointer to it.
TNorvaleReferenceNode::~TNorvaleReferenceNode() { Unlink(); }

void TNorvaleReferenceNode::Unlink() {
  if (!FOwner) return;
  auto& referrers = FOwner->FReferrers;
  // A reference with a target is always in that target's list, because SetOwner put it there.
  referrers.erase(std::find(referrers.begin(), referrers.end(), this));
  FOwner = nullptr;
}

void TNorvaleReferenceNode::SetOwner(TNorvaleNodeEntity* AOwner) {
  if (!AOwner) throw rtl::Exception("failed to create reference to different node - owner node not assigned");
  if (AOwner == FOwner) return;
  // Registers with the new target before Unlink, because Unlink still needs FOwner to find the old
  // target's list.
  AOwner->FReferrers.push_back(this);
  Unlink();
  FOwner = AOwner;
}

TNorvaleReferenceNode* TNorvaleReferenceNode::Build(TNorvaleNodeBuilder* ABuilder, TNorvaleNodeEntity* AOwner) {
  rtl::TOwned<TNorvaleReferenceNode> node(rtl::Create<TNorvaleReferenceNode>(ABuilder));
  // A null owner throws here, and TOwned then frees the new node.
  node->SetOwner(AOwner);
  return node.release();
}

void TNorvaleReferenceNode::AppendText(std::string& AOut) const {
  // Emits the target's Id, so a reference to the declaration "color" writes color.
  if (FOwner)
    AOut += FOwner->Id();
  else
    AOut += "<undefined>";
}

// --- User functions and their calls ---------------------------------------------------------

namespace {
rtl::TOwned<rtl::TStringList> EmptyFunction(const char* AName) {
  rtl::TOwned<rtl::TStringList> lines(rtl::Create<rtl::TStringList>());
  // For example, "VertexShader" gives three lines: "void VertexShader(inout TLocals DATA){", an
  // empty line, and "}".
  lines->Add(std::string("void ") + AName + "(inout TLocals DATA){");
  lines->Add(std::string());
  lines->Add("}");
  return lines;
}

void AppendLines(const rtl::TStringList& ALines, std::string& AOut) {
  // Each line is written followed by CRLF.
  for (Integer i = 0; i < ALines.Count(); ++i) {
    AOut += ALines[i];
    AOut += CRLF;
  }
}
}  // namespace

TNorvaleVertexShaderFuncNode::TNorvaleVertexShaderFuncNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleNodeEntity(ABuilder), FSourceCode(EmptyFunction("VertexShader")) {}

void TNorvaleVertexShaderFuncNode::AppendText(std::string& AOut) const { AppendLines(*FSourceCode, AOut); }

TNorvaleSurfaceShaderFuncNode::TNorvaleSurfaceShaderFuncNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleNodeEntity(ABuilder), FSourceCode(EmptyFunction("SurfaceShader")) {}

void TNorvaleSurfaceShaderFuncNode::AppendText(std::string& AOut) const { AppendLines(*FSourceCode, AOut); }

// Emits an indented call of the user function with LOCALS as its argument.
void TNorvaleGLSLVertexShaderExec::AppendText(std::string& AOut) const { AOut += "  VertexShader(LOCALS);\r\n"; }

void TNorvaleGLSLSurfaceShaderExec::AppendText(std::string& AOut) const { AOut += "  SurfaceShader(LOCALS);\r\n"; }

TNorvaleEntryPointNode::TNorvaleEntryPointNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleCompositeNode(ABuilder) {
  // Gives the entry point the Id "main", so it can be found by Id.
  SetId("main");
}

// --- TNorvaleNodeBuilder --------------------------------------------------------------------

TNorvaleNodeBuilder::TNorvaleNodeBuilder(fmx::TMaterial* AMaterial) : FMaterial(AMaterial) {
  // The root composite is tied to this builder.
  FSourceCode.reset(rtl::Create<TNorvaleCompositeNode>(this));
  // The builder is set directly as the root's holder, so CheckFree refuses to put the root under
  // any node.
  FSourceCode->FHolder = this;
}

TNorvaleNodeBuilder::~TNorvaleNodeBuilder() = default;

void TNorvaleNodeBuilder::AfterConstruction() {
  inherited::AfterConstruction();
  // Defines are set up before the tree is built, so the tree-building code can test them.
  SetupDefines();
  BuildTree();
}

void TNorvaleNodeBuilder::SetSurfaceShader(TNorvaleSurfaceShaderNode* AValue) {
  // Setting the current node again must not free it; a node held elsewhere is refused before
  // the current one is freed.
  if (!AValue || AValue == SurfaceShader()) return;
  // Checked before the current shader is touched, so a refused node leaves the old surface shader
  // in place.
  TNorvaleNodeEntity::CheckFree(FEntryPoint, AValue);
  // With an entry point, the old shader is removed and freed and the link is cleared.
  if (SurfaceShader() && FEntryPoint) {
    FEntryPoint->Remove(SurfaceShader());
    FSurfaceShader.Set(nullptr);
  }
  if (FEntryPoint) {
    // Under an entry point, the node is held by it and tracked through the link, which is cleared
    // if the node is freed. Without one, the builder keeps the node and is set as its holder.
    FEntryPoint->Add(AValue);
    FSurfaceShader.Set(AValue);
  } else {
    FDetachedSurfaceShaders.emplace_back(AValue);
    AValue->FHolder = this;
  }
}

void TNorvaleNodeBuilder::AddDefine(const std::string& AName, const rtl::TValue& AValue) {
  // A define that already exists takes the new value.
  FDefines.AddOrSetValue(AName, AValue);
}

// Removing an absent name has no effect.
void TNorvaleNodeBuilder::RemoveDefine(const std::string& AName) { FDefines.Remove(AName); }

namespace {
using rtl::TTypeKind;

template <class T>
bool Compare(const T& ALeft, const T& ARight, TNorvaleDefOp AOp, const char* ABadOperator) {
  switch (AOp) {
    case TNorvaleDefOp::doEqual: return ALeft == ARight;
    case TNorvaleDefOp::doUnequal: return ALeft != ARight;
    case TNorvaleDefOp::doGreater: return ALeft > ARight;
    case TNorvaleDefOp::doGreaterEqual: return ALeft >= ARight;
    case TNorvaleDefOp::doLess: return ALeft < ARight;
    case TNorvaleDefOp::doLessEqual: return ALeft <= ARight;
  }
  // Reached only for an operator outside the six; the type-specific message is thrown as EAbort.
  throw rtl::EAbort(ABadOperator);
}

constexpr const char* UnsupportedValue = "unsupported definition value: only Integer, Int64, Boolean and Float supported";

bool CompareValues(const rtl::TValue& ALeft, const rtl::TValue& ARight, TNorvaleDefOp AOp) {
  // Both values must be of the same kind. Integers compare as Integer, Int64 as Int64, and floats
  // as extended. Enumerations are accepted only if they are Boolean.
  if (ALeft.Kind() != ARight.Kind())
    throw rtl::EAbort("unsupported definition value: definition value type and supplied value type not equal");
  switch (ALeft.Kind()) {
    case TTypeKind::tkInteger:
      return Compare(static_cast<Integer>(ALeft.AsOrdinal()), static_cast<Integer>(ARight.AsOrdinal()), AOp,
                     "invalid integer operator");
    case TTypeKind::tkEnumeration:
      if (!ALeft.TypeInfo()->IsBoolean()) throw rtl::EAbort(UnsupportedValue);
      // Booleans order False below True.
      return Compare(ALeft.AsOrdinal() != 0, ARight.AsOrdinal() != 0, AOp, "invalid boolean operator");
    case TTypeKind::tkFloat:
      return Compare(ALeft.AsExtended(), ARight.AsExtended(), AOp, "invalid float operator");
    case TTypeKind::tkInt64:
      return Compare(ALeft.AsInt64(), ARight.AsInt64(), AOp, "invalid int64 operator");
    default:
      throw rtl::EAbort(UnsupportedValue);
  }
}
}  // namespace

bool TNorvaleNodeBuilder::Defined(const std::string& AName, const rtl::TValue& AValue, TNorvaleDefOp AOp) const {
  // A name that is not defined gives false without any comparison being made.
  const rtl::TValue* stored = FDefines.Find(AName);
  if (!stored) return false;
  try {
    // The supplied value is the left operand. With the define stored as 3, supplying 2 with
    // doGreater tests 2 > 3 and returns false.
    return CompareValues(AValue, *stored, AOp);
  } catch (const rtl::EAbort& e) {
    // Any EAbort from the comparison is rethrown as an rtl::Exception naming the define.
    throw rtl::Exception(rtl::Format("failed to check define %s: %s", {AName, e.Message()}));
  }
}

// Gives an empty string while there is no root.
std::string TNorvaleNodeBuilder::ToString() const { return FSourceCode ? FSourceCode->ToString() : std::string(); }

}  // namespace Norvale
