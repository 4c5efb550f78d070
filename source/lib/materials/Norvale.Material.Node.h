// The shader node graph. A material describes each shader stage as a tree of nodes held by
// one node builder together with a set of named defines (name to value). Every node may
// name defines that must be present and defines that must be absent; asking the builder
// for its text concatenates, composite by composite, the text of the children whose
// conditions hold under the builder's current defines. Changing the defines and asking
// again gives another shader from the same tree.
//
// This module is the language-neutral core: the builder, the node base classes, the
// operator and variable-type vocabularies, define storage with the condition tests, and
// the text of composite, statement, operation and reference nodes. The GLSL builders and
// their trees are Norvale.Material.GLSL, the GLSL snippet nodes Norvale.Material.GLSL.Nodes.
//
// Ownership: a builder owns its root composite; a composite owns its children; a for-loop
// owns its three operations. The builder's Globals, EntryPoint and SurfaceShader are plain
// references into the tree. Everything runs on the main thread, nothing is locked.
// A node lives in one place only: adding a node that already has a holder, or a node below
// itself, raises Exception, since either would free it twice or make its text endless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fmx/Materials.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/Types.h"
#include "rtl/Value.h"

namespace Norvale {

using rtl::Integer;
using rtl::NativeUInt;

enum class TNorvaleDefOp : std::uint8_t { doEqual, doUnequal, doGreater, doGreaterEqual, doLess, doLessEqual };

enum class TNorvaleShaderNodeOperator : std::uint8_t {
  snopUndefined,
  snopGrouping,
  snopArraySubscript,
  snopFuncCall,
  snopFieldSel,
  snopPostInc,
  snopPostDec,
  snopPreInc,
  snopPreDec,
  snopADD,
  snopSUB,
  snopMUL,
  snopDIV,
  snopSignPos,
  snopSignNeg,
  snopNOT,
  snopEQ,
  snopUNEQ,
  snopGT,
  snopGEQ,
  snopLT,
  snopLEQ,
  snopLogAND,
  snopLogOR,
  snopLogXOR,
  snopSelection,
  snopAssign,
  snopAddAssign,
  snopSubAssign,
  snopMulAssign,
  snopDivAssign
};

// stCustom stands for the custom type name of the declaration.
enum class TNorvaleShaderNodeVariableType : std::uint8_t {
  stCustom,
  stInt,
  stFloat,
  stBool,
  stBVec2,
  stBVec3,
  stBVec4,
  stIVec2,
  stIVec3,
  stIVec4,
  stUVec2,
  stUVec3,
  stUVec4,
  stVec2,
  stVec3,
  stVec4,
  stMat33,
  stMat44,
  stSampler2D,
  stSamplerCube,
  stSampler3D,
  stStruct
};

// One declared variable.
struct TNorvaleShaderNodeVariable {
  std::string Name;
  TNorvaleShaderNodeVariableType _Type = TNorvaleShaderNodeVariableType::stCustom;
  std::string TypeName;
  rtl::TValue Value;  // empty: no default value
  bool IsArray = false;
  Integer ArrayCount = 0;
};

// A case-sensitive dictionary from name to value that enumerates in insertion order, so
// that everything walking it (conditional values) gives the same result on every run.
// Its first pairs may be a shared dictionary that it never changes (the defines every
// builder of one driver starts with): copying the dictionary then copies only the pointer
// and its own pairs, and the shared pairs become its own copy only when one of them is
// replaced or removed. Every declaration node has one, mostly empty: a name index is made
// only once there are more than a few pairs.
class TNorvaleValueDictionary {
 public:
  using TPair = std::pair<std::string, rtl::TValue>;

  TNorvaleValueDictionary() = default;
  TNorvaleValueDictionary(const TNorvaleValueDictionary& AOther);
  TNorvaleValueDictionary& operator=(const TNorvaleValueDictionary& AOther);
  TNorvaleValueDictionary(TNorvaleValueDictionary&&) noexcept = default;
  TNorvaleValueDictionary& operator=(TNorvaleValueDictionary&&) noexcept = default;
  ~TNorvaleValueDictionary();

  // The pairs in order: the shared ones, then the own ones.
  class TIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TPair;
    using difference_type = std::ptrdiff_t;
    using pointer = const TPair*;
    using reference = const TPair&;
    TIterator() = default;
    TIterator(const std::vector<TPair>* AShared, const std::vector<TPair>* AOwn, std::size_t AIndex)
        : FShared(AShared), FOwn(AOwn), FIndex(AIndex) {}
    const TPair& operator*() const {
      const std::size_t shared = FShared ? FShared->size() : 0;
      return FIndex < shared ? (*FShared)[FIndex] : (*FOwn)[FIndex - shared];
    }
    const TPair* operator->() const { return &**this; }
    TIterator& operator++() {
      ++FIndex;
      return *this;
    }
    TIterator operator++(int) {
      TIterator result = *this;
      ++FIndex;
      return result;
    }
    bool operator==(const TIterator& AOther) const { return FIndex == AOther.FIndex; }

   private:
    const std::vector<TPair>* FShared = nullptr;
    const std::vector<TPair>* FOwn = nullptr;
    std::size_t FIndex = 0;
  };

  // Adds the pair or replaces the value (a replaced pair keeps its place).
  void AddOrSetValue(std::string_view AName, const rtl::TValue& AValue);
  // Removes the pair; an absent name is no error.
  void Remove(std::string_view AName);
  bool ContainsKey(std::string_view AName) const { return Find(AName) != nullptr; }
  // The stored value, or nullptr when absent.
  const rtl::TValue* Find(std::string_view AName) const;
  void Clear();
  Integer Count() const { return static_cast<Integer>(SharedCount() + FItems.size()); }
  TIterator begin() const { return TIterator(SharedItems(), &FItems, 0); }
  TIterator end() const { return TIterator(SharedItems(), &FItems, SharedCount() + FItems.size()); }

  // Holds AShared as the first pairs of this empty dictionary; a dictionary that has pairs
  // already, or an AShared that shares pairs itself, gets them copied instead.
  void Share(std::shared_ptr<const TNorvaleValueDictionary> AShared);
  // True when the first pairs are those of AShared, still unchanged.
  bool Shares(const TNorvaleValueDictionary* AShared) const { return AShared && Shared() == AShared; }

 private:
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view A) const { return std::hash<std::string_view>()(A); }
  };
  using TIndex = std::unordered_map<std::string, std::size_t, THash, std::equal_to<>>;
  // Pairs up to this count are found by walking them.
  static constexpr std::size_t IndexFrom = 8;

  // What only large or shared dictionaries need, kept apart to keep the small ones small.
  struct TExtra {
    std::shared_ptr<const TNorvaleValueDictionary> Shared;  // never has a shared part itself
    std::unique_ptr<TIndex> Index;                          // nil up to IndexFrom own pairs
  };

  const TNorvaleValueDictionary* Shared() const { return FExtra ? FExtra->Shared.get() : nullptr; }
  const TIndex* Index() const { return FExtra ? FExtra->Index.get() : nullptr; }
  TExtra& Extra();
  // Drops the extra part when it holds nothing.
  void Trim();
  std::size_t SharedCount() const { return Shared() ? Shared()->FItems.size() : 0; }
  const std::vector<TPair>* SharedItems() const { return Shared() ? &Shared()->FItems : nullptr; }
  // The position of the own pair AName, or -1.
  std::ptrdiff_t IndexOf(std::string_view AName) const;
  // Makes or drops the index as the count asks.
  void Reindex();
  // Makes the shared pairs its own, in front of the own ones.
  void Unshare();

  std::vector<TPair> FItems;
  std::unique_ptr<TExtra> FExtra;
};

class TNorvaleNodeBuilder;
class TNorvaleNodeEntity;
class TNorvaleCompositeNode;
class TNorvaleGlobalsNode;
class TNorvaleEntryPointNode;
class TNorvaleSurfaceShaderNode;
class TNorvaleVariableNode;
class TNorvaleReferenceNode;

// Raises Exception naming AWhat when the value is or holds a NaN or an infinity, which has no
// GLSL literal; other values pass.
void CheckFiniteShaderValue(const rtl::TValue& AValue, const std::string& AWhat);

// A node the holder points at but does not own: nil once that node is freed, whatever frees
// it (a list it is removed from straight, or the holder's own routine).
class TNorvaleNodeLink {
 public:
  TNorvaleNodeLink() = default;
  ~TNorvaleNodeLink() { Set(nullptr); }
  TNorvaleNodeLink(const TNorvaleNodeLink&) = delete;
  TNorvaleNodeLink& operator=(const TNorvaleNodeLink&) = delete;

  TNorvaleNodeEntity* Get() const { return FNode; }
  void Set(TNorvaleNodeEntity* ANode);

 private:
  friend class TNorvaleNodeEntity;
  TNorvaleNodeEntity* FNode = nullptr;
};

// The base of every node.
class TNorvaleNodeEntity : public rtl::TObject {
  NV_CLASS(TNorvaleNodeEntity, rtl::TObject)
 public:
  // The hierarchy's virtual constructor takes the builder the node belongs to.
  using TCtorArgs = std::tuple<TNorvaleNodeBuilder*>;
  explicit TNorvaleNodeEntity(TNorvaleNodeBuilder* ABuilder) : FBuilder(ABuilder) {}
  // Reference nodes naming this node forget it.
  ~TNorvaleNodeEntity() override;
  TNorvaleNodeEntity(const TNorvaleNodeEntity&) = delete;
  TNorvaleNodeEntity& operator=(const TNorvaleNodeEntity&) = delete;

  TNorvaleNodeBuilder* Builder() const { return FBuilder; }
  const std::string& Id() const { return FId; }
  void SetId(std::string AValue) { FId = std::move(AValue); }
  // Required and excluded defines; a name added twice is listed twice.
  const std::vector<std::string>& Defines() const { return FDefines; }
  const std::vector<std::string>& NotDefines() const { return FNotDefines; }
  NativeUInt ReferenceID() const { return FReferenceID; }
  void SetReferenceID(NativeUInt AValue) { FReferenceID = AValue; }
  void SetReferenceIDByObject(const void* AObj) { FReferenceID = reinterpret_cast<NativeUInt>(AObj); }
  void AddDefine(const std::string& ADefine) { FDefines.push_back(ADefine); }
  void AddNotDefine(const std::string& ADefine) { FNotDefines.push_back(ADefine); }
  // Every required define is present (true for none); only presence counts, never a value.
  bool Defined() const;
  // No excluded define is present (true for none).
  bool NotDefined() const;

  // The node's text, built by AppendText into one buffer.
  std::string ToString() const override;
  // Appends the node's text; the base node writes nothing.
  virtual void AppendText(std::string& AOut) const;

 protected:
  // Raises Exception when ANode has a holder already or when AHolderNode is ANode or lies
  // below it; nil passes.
  static void CheckFree(const TNorvaleNodeEntity* AHolderNode, const TNorvaleNodeEntity* ANode);
  // CheckFree, then AHolder holds ANode.
  static void Adopt(const rtl::TObject* AHolder, const TNorvaleNodeEntity* AHolderNode, TNorvaleNodeEntity* ANode);
  static void Release(TNorvaleNodeEntity* ANode) {
    if (ANode) ANode->FHolder = nullptr;
  }

 private:
  friend class TNorvaleNodeBuilder;
  friend class TNorvaleReferenceNode;

  TNorvaleNodeBuilder* FBuilder = nullptr;
  // The composite, loop or builder that frees the node; nil while nothing does.
  const rtl::TObject* FHolder = nullptr;
  friend class TNorvaleNodeLink;
  // The reference nodes whose owner this node is, and the links pointing at it.
  std::vector<TNorvaleReferenceNode*> FReferrers;
  std::vector<TNorvaleNodeLink*> FLinks;
  std::string FId;
  std::vector<std::string> FDefines;
  std::vector<std::string> FNotDefines;
  NativeUInt FReferenceID = 0;
};

// Whether a parent writes the child: it exists and its own conditions hold.
inline bool IsNodeActive(const TNorvaleNodeEntity* ANode) {
  return ANode && ANode->Defined() && ANode->NotDefined();
}

// A node with an owning, ordered list of children.
class TNorvaleCompositeNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleCompositeNode, TNorvaleNodeEntity)
 public:
  explicit TNorvaleCompositeNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleNodeEntity(ABuilder) {}
  ~TNorvaleCompositeNode() override;
  TNorvaleCompositeNode(const TNorvaleCompositeNode&) = delete;
  TNorvaleCompositeNode& operator=(const TNorvaleCompositeNode&) = delete;

  const std::vector<TNorvaleNodeEntity*>& Nodes() const { return FNodes; }
  TNorvaleNodeEntity* Node(Integer AIndex) const;

  // Appends the node (nil is allowed and skipped when writing); returns its index. A node
  // with a holder, this node or one above it raises Exception (see CheckFree).
  virtual Integer Add(TNorvaleNodeEntity* ANode);
  // Removes and frees the node; nothing when it is not a child.
  virtual void Remove(TNorvaleNodeEntity* ANode);
  // Removes and frees the child at AIndex (EArgumentOutOfRangeException outside the list).
  virtual void Delete(Integer AIndex);
  virtual void Insert(Integer AIndex, TNorvaleNodeEntity* ANode);
  virtual Integer Count() const { return static_cast<Integer>(FNodes.size()); }
  // Removes and frees every child.
  virtual void Clear();
  // The first child of class AType (or a descendant) whose Id is AId (any Id when empty);
  // with ARecursive, a non-matching composite child is searched depth first.
  virtual TNorvaleNodeEntity* FindNode(rtl::TClass AType, const std::string& AId, bool ARecursive) const;
  virtual Integer IndexOf(rtl::TClass AType, const std::string& AId) const;
  // The first direct child of class AType whose ReferenceID is AReferenceId (0: any).
  virtual Integer IndexOfReference(rtl::TClass AType, NativeUInt AReferenceId) const;

  template <class T>
  T* FindNode(const std::string& AId = std::string(), bool ARecursive = false) const {
    return static_cast<T*>(FindNode(T::StaticClass(), AId, ARecursive));
  }

  // Children whose conditions hold, in order, with nothing between them.
  void AppendText(std::string& AOut) const override;

 protected:
  void AppendActiveChildren(std::string& AOut) const;
  // Hands the child over without freeing it (the caller owns it then).
  TNorvaleNodeEntity* Extract(Integer AIndex);

 private:
  std::vector<TNorvaleNodeEntity*> FNodes;
};

// The uniforms section: its first child is the list of texture uniforms.
class TNorvaleUniformsNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleUniformsNode, TNorvaleCompositeNode)
 public:
  explicit TNorvaleUniformsNode(TNorvaleNodeBuilder* ABuilder);
  // nil once the section has been removed from this node.
  TNorvaleCompositeNode* Textures() const;
  void ClearTextures();

 private:
  TNorvaleCompositeNode* FTextures = nullptr;
};

// The global declarations in seven sections; anything else added comes after them.
class TNorvaleGlobalsNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleGlobalsNode, TNorvaleCompositeNode)
 public:
  explicit TNorvaleGlobalsNode(TNorvaleNodeBuilder* ABuilder);

  // Each section, or nil once it has been removed from this node.
  TNorvaleCompositeNode* Constants() const { return Section(FConstants); }
  TNorvaleCompositeNode* Types() const { return Section(FTypes); }
  TNorvaleCompositeNode* Attributes() const { return Section(FAttributes); }
  TNorvaleUniformsNode* Uniforms() const { return static_cast<TNorvaleUniformsNode*>(Section(FUniforms)); }
  TNorvaleCompositeNode* Varying() const { return Section(FVarying); }
  TNorvaleCompositeNode* Functions() const { return Section(FFunctions); }
  TNorvaleCompositeNode* Variables() const { return Section(FVariables); }

  void ClearConstants() { ClearSection(Constants()); }
  void ClearTypes() { ClearSection(Types()); }
  void ClearAttributes() { ClearSection(Attributes()); }
  void ClearUniforms() { ClearSection(Uniforms()); }
  void ClearVarying() { ClearSection(Varying()); }
  void ClearFunctions() { ClearSection(Functions()); }
  void ClearVariables() { ClearSection(Variables()); }

 private:
  TNorvaleCompositeNode* Section(TNorvaleCompositeNode* ASection) const;
  static void ClearSection(TNorvaleCompositeNode* ASection) {
    if (ASection) ASection->Clear();
  }

  TNorvaleCompositeNode* FConstants = nullptr;
  TNorvaleCompositeNode* FTypes = nullptr;
  TNorvaleCompositeNode* FAttributes = nullptr;
  TNorvaleCompositeNode* FUniforms = nullptr;
  TNorvaleCompositeNode* FVarying = nullptr;
  TNorvaleCompositeNode* FFunctions = nullptr;
  TNorvaleCompositeNode* FVariables = nullptr;
};

// A node whose children are variable declarations, with values that apply while a define
// is present (conditional values).
class TNorvaleDeclarationNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleDeclarationNode, TNorvaleCompositeNode)
 public:
  explicit TNorvaleDeclarationNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleCompositeNode(ABuilder) {}

  const TNorvaleValueDictionary& ConditionalValues() const { return FConditionalValues; }

  TNorvaleVariableNode* AddDeclaration(const std::string& AName, TNorvaleShaderNodeVariableType AType);
  TNorvaleVariableNode* AddDeclaration(const std::string& AName, TNorvaleShaderNodeVariableType AType,
                                       const std::string& ACustomTypeName);
  // Raises Exception "attribute %s already exists" when the name is declared here already,
  // and Exception for a NaN or infinity as AValue.
  virtual TNorvaleVariableNode* AddDeclaration(const std::string& AName, TNorvaleShaderNodeVariableType AType,
                                               const std::string& ACustomTypeName, bool AIsArray,
                                               Integer AArrayCount, const rtl::TValue& AValue);
  virtual void RemoveDeclaration(const std::string& AName);
  // Index of the first child declaring AName, or -1; a child that is no variable node
  // raises EInvalidCast.
  virtual Integer IndexOfDeclaration(const std::string& AName) const;
  // A NaN or infinity raises Exception and stores nothing.
  virtual void SetConditionalValue(const std::string& ADefine, const rtl::TValue& AValue);
  // The value of the first pair (in insertion order) whose define is present; empty when none.
  virtual rtl::TValue GetConditionalValue() const;
  // The same without copying the value (nullptr when none).
  const rtl::TValue* FindConditionalValue() const;

 private:
  TNorvaleValueDictionary FConditionalValues;
};

// Type declarations.
class TNorvaleTypeNode : public TNorvaleDeclarationNode {
  NV_CLASS(TNorvaleTypeNode, TNorvaleDeclarationNode)
 public:
  using TNorvaleDeclarationNode::TNorvaleDeclarationNode;
};

class TNorvaleStructTypeNode : public TNorvaleTypeNode {
  NV_CLASS(TNorvaleStructTypeNode, TNorvaleTypeNode)
 public:
  using TNorvaleTypeNode::TNorvaleTypeNode;
};

class TNorvaleSurfaceInputNode : public TNorvaleStructTypeNode {
  NV_CLASS(TNorvaleSurfaceInputNode, TNorvaleStructTypeNode)
 public:
  using TNorvaleStructTypeNode::TNorvaleStructTypeNode;
};

class TNorvaleSurfaceOutputNode : public TNorvaleStructTypeNode {
  NV_CLASS(TNorvaleSurfaceOutputNode, TNorvaleStructTypeNode)
 public:
  using TNorvaleStructTypeNode::TNorvaleStructTypeNode;
};

// One declared variable.
class TNorvaleVariableNode : public TNorvaleDeclarationNode {
  NV_CLASS(TNorvaleVariableNode, TNorvaleDeclarationNode)
 public:
  using TNorvaleDeclarationNode::TNorvaleDeclarationNode;

  const TNorvaleShaderNodeVariable& Definition() const { return FDefinition; }
  TNorvaleShaderNodeVariable& Definition() { return FDefinition; }
  // A NaN or infinity as Value raises Exception (see CheckFiniteShaderValue).
  void SetDefinition(const TNorvaleShaderNodeVariable& AValue);

  // The language's variable classes make their nodes; the base raises Exception
  // "TNorvaleVariableNode.Build needs to be overwritten".
  static TNorvaleVariableNode* Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                     TNorvaleShaderNodeVariableType AType);

 private:
  TNorvaleShaderNodeVariable FDefinition;
};

// An operator applied to its children, the operands (left first).
class TNorvaleOperationNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleOperationNode, TNorvaleCompositeNode)
 public:
  using TNorvaleCompositeNode::TNorvaleCompositeNode;

  TNorvaleShaderNodeOperator _Operator() const { return FOperator; }
  void SetOperator(TNorvaleShaderNodeOperator AValue) { FOperator = AValue; }

  // A new operation with ALeft and then ARight as operands (each only when not nil).
  static TNorvaleOperationNode* Build(TNorvaleNodeBuilder* ABuilder, TNorvaleShaderNodeOperator AOp,
                                      TNorvaleNodeEntity* ALeft, TNorvaleNodeEntity* ARight);
  // The number of operands an operator needs.
  static Integer MinOperands(TNorvaleShaderNodeOperator AOp);

  // Operands are written without testing their conditions. Raises Exception "failed to
  // build source code for operator - invalid nodes list size" with too few operands and
  // "... - invalid operator found" for a value outside the enumeration.
  void AppendText(std::string& AOut) const override;

 private:
  TNorvaleShaderNodeOperator FOperator = TNorvaleShaderNodeOperator::snopADD;
};

// A constant value.
class TNorvaleConstantNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleConstantNode, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;

  const rtl::TValue& Value() const { return FValue; }
  // A NaN or infinity raises Exception (see CheckFiniteShaderValue).
  void SetValue(const rtl::TValue& AValue);

  // Raises Exception "TNorvaleConstantNode.Build needs to be overwritten".
  static TNorvaleConstantNode* Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                     const rtl::TValue& AValue);

 private:
  rtl::TValue FValue;
};

// Every child (conditions not tested), then ";" and a line end.
class TNorvaleStatementNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleStatementNode, TNorvaleCompositeNode)
 public:
  using TNorvaleCompositeNode::TNorvaleCompositeNode;
  void AppendText(std::string& AOut) const override;
};

// A loop: three operations outside the child list (owned), the children are the body.
class TNorvaleForLoopNode : public TNorvaleStatementNode {
  NV_CLASS(TNorvaleForLoopNode, TNorvaleStatementNode)
 public:
  using TNorvaleStatementNode::TNorvaleStatementNode;

  TNorvaleOperationNode* LoopVariable() const { return FLoopVariable.get(); }
  TNorvaleOperationNode* Condition() const { return FCondition.get(); }
  TNorvaleOperationNode* LoopOp() const { return FLoopOp.get(); }
  // Take ownership of the operation (freeing the previous one); the current one again
  // changes nothing, an operation held elsewhere raises Exception.
  void SetLoopVariable(TNorvaleOperationNode* AValue) { SetOperation(FLoopVariable, AValue); }
  void SetCondition(TNorvaleOperationNode* AValue) { SetOperation(FCondition, AValue); }
  void SetLoopOp(TNorvaleOperationNode* AValue) { SetOperation(FLoopOp, AValue); }

 private:
  void SetOperation(rtl::TOwned<TNorvaleOperationNode>& ASlot, TNorvaleOperationNode* AValue);

  rtl::TOwned<TNorvaleOperationNode> FLoopVariable;
  rtl::TOwned<TNorvaleOperationNode> FCondition;
  rtl::TOwned<TNorvaleOperationNode> FLoopOp;
};

// Stands for another node by its Id (the referred node is not owned). When that node is
// freed the reference loses its owner rather than keep a dangling pointer.
class TNorvaleReferenceNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleReferenceNode, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;
  ~TNorvaleReferenceNode() override;

  TNorvaleNodeEntity* Owner() const { return FOwner; }
  // Raises Exception "failed to create reference to different node - owner node not
  // assigned" for nil.
  void SetOwner(TNorvaleNodeEntity* AOwner);

  static TNorvaleReferenceNode* Build(TNorvaleNodeBuilder* ABuilder, TNorvaleNodeEntity* AOwner);

  // The owner's Id, or "<undefined>".
  void AppendText(std::string& AOut) const override;

 private:
  friend class TNorvaleNodeEntity;
  void Unlink();

  TNorvaleNodeEntity* FOwner = nullptr;
};

// User-editable shader functions: the lines of SourceCode, each with a CR LF line end.
// They start as an empty function the user replaces with their own GLSL.
class TNorvaleVertexShaderFuncNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleVertexShaderFuncNode, TNorvaleNodeEntity)
 public:
  explicit TNorvaleVertexShaderFuncNode(TNorvaleNodeBuilder* ABuilder);
  rtl::TStringList& SourceCode() const { return *FSourceCode; }
  void AppendText(std::string& AOut) const override;

 private:
  rtl::TOwned<rtl::TStringList> FSourceCode;
};

class TNorvaleSurfaceShaderFuncNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleSurfaceShaderFuncNode, TNorvaleNodeEntity)
 public:
  explicit TNorvaleSurfaceShaderFuncNode(TNorvaleNodeBuilder* ABuilder);
  rtl::TStringList& SourceCode() const { return *FSourceCode; }
  void AppendText(std::string& AOut) const override;

 private:
  rtl::TOwned<rtl::TStringList> FSourceCode;
};

// The fixed calls of the two user functions.
class TNorvaleGLSLVertexShaderExec : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleGLSLVertexShaderExec, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;
  void AppendText(std::string& AOut) const override;
};

class TNorvaleGLSLSurfaceShaderExec : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleGLSLSurfaceShaderExec, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;
  void AppendText(std::string& AOut) const override;
};

// The steps of the surface stage inside the entry point. Input and Output stay nil.
class TNorvaleSurfaceShaderNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleSurfaceShaderNode, TNorvaleCompositeNode)
 public:
  using TNorvaleCompositeNode::TNorvaleCompositeNode;
  TNorvaleSurfaceInputNode* Input() const { return FInput; }
  TNorvaleSurfaceOutputNode* Output() const { return FOutput; }

 private:
  TNorvaleSurfaceInputNode* FInput = nullptr;
  TNorvaleSurfaceOutputNode* FOutput = nullptr;
};

// The stage's entry point; its Id is "main".
class TNorvaleEntryPointNode : public TNorvaleCompositeNode {
  NV_CLASS(TNorvaleEntryPointNode, TNorvaleCompositeNode)
 public:
  explicit TNorvaleEntryPointNode(TNorvaleNodeBuilder* ABuilder);
};

// One tree for one shader stage with its defines.
class TNorvaleNodeBuilder : public rtl::TObject {
  NV_CLASS(TNorvaleNodeBuilder, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<fmx::TMaterial*>;
  // Stores the material and makes the empty defines and the root; AfterConstruction then
  // runs SetupDefines and BuildTree, so a made builder has its defines and its tree.
  explicit TNorvaleNodeBuilder(fmx::TMaterial* AMaterial);
  ~TNorvaleNodeBuilder() override;
  TNorvaleNodeBuilder(const TNorvaleNodeBuilder&) = delete;
  TNorvaleNodeBuilder& operator=(const TNorvaleNodeBuilder&) = delete;
  void AfterConstruction() override;

  virtual void SetupDefines() = 0;
  virtual void BuildTree() = 0;

  fmx::TMaterial* Material() const { return FMaterial; }
  const TNorvaleValueDictionary& Defines() const { return FDefines; }
  TNorvaleCompositeNode* SourceCode() const { return FSourceCode.get(); }
  TNorvaleGlobalsNode* Globals() const { return FGlobals; }
  TNorvaleEntryPointNode* EntryPoint() const { return FEntryPoint; }
  TNorvaleSurfaceShaderNode* SurfaceShader() const {
    return static_cast<TNorvaleSurfaceShaderNode*>(FSurfaceShader.Get());
  }
  // nil or the current node changes nothing; a node held elsewhere raises Exception before
  // anything changes. Otherwise the current surface shader node leaves the entry point
  // (and is freed) and the new one becomes its last child. Without an entry point the
  // builder keeps the node and frees it with itself.
  virtual void SetSurfaceShader(TNorvaleSurfaceShaderNode* AValue);
  Integer NumberOfUBOs() const { return FNumberOfUBOs; }

  // Sets the define to True.
  void AddDefine(const std::string& AName) { AddDefine(AName, rtl::TValue::From(true)); }
  // Adds the define or replaces its value.
  virtual void AddDefine(const std::string& AName, const rtl::TValue& AValue);
  // Absent names are no error.
  virtual void RemoveDefine(const std::string& AName);
  // Present, whatever the value (False counts as defined).
  bool Defined(std::string_view AName) const { return FDefines.ContainsKey(AName); }
  // Compares AValue (left) with the stored value (right); False when the define is absent.
  // Failures raise Exception "failed to check define %s: %s".
  virtual bool Defined(const std::string& AName, const rtl::TValue& AValue, TNorvaleDefOp AOp) const;
  // The current count, then counts one up (the first call gives 0).
  virtual Integer IncNumberOfUBOs() { return FNumberOfUBOs++; }
  // Replaces every define with those of ADefines, in their order (pairs it shares stay shared).
  void AssignDefines(const TNorvaleValueDictionary& ADefines) { FDefines = ADefines; }

  // The text of the root.
  std::string ToString() const override;

 protected:
  void SetGlobals(TNorvaleGlobalsNode* AValue) { FGlobals = AValue; }
  void SetEntryPoint(TNorvaleEntryPointNode* AValue) { FEntryPoint = AValue; }
  // The defines of ADefines, held shared and unchanged until one of them is replaced or
  // removed, become the first defines (copied when there are defines already).
  void ShareDefines(std::shared_ptr<const TNorvaleValueDictionary> ADefines) { FDefines.Share(std::move(ADefines)); }

 private:
  fmx::TMaterial* FMaterial = nullptr;
  TNorvaleValueDictionary FDefines;
  rtl::TOwned<TNorvaleCompositeNode> FSourceCode;
  TNorvaleGlobalsNode* FGlobals = nullptr;
  TNorvaleEntryPointNode* FEntryPoint = nullptr;
  // After the tree: let go of before the tree is freed.
  TNorvaleNodeLink FSurfaceShader;
  std::vector<rtl::TOwned<TNorvaleSurfaceShaderNode>> FDetachedSurfaceShaders;
  Integer FNumberOfUBOs = 0;
};

}  // namespace Norvale
