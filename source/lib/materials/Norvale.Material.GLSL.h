// The GLSL shader builders: the node graph of Norvale.Material.Node turned into the two
// GLSL 4.30 shaders of a shading material. TNorvaleGLSLNodeBuilder adds the defines that
// describe the platform and the OpenGL driver; the vertex and fragment builders add the
// defines of their stage and build the fixed tree of their stage (version line, global
// declarations, main with its steps and the surface-shader group). Here too: the GLSL form
// of declarations and literals, and the structural nodes of those trees (version line,
// variables, constants, structs, the "ShaderData" uniform block, vertex inputs, varyings,
// locals, output locations, main, for-loops and the lights loop). The snippet nodes that
// fill main and the function section are Norvale.Material.GLSL.Nodes.
//
// Every line ends in CR LF. Literal numbers go through rtl/Format.h with en-US settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Norvale.Material.Node.h"
#include "rtl/Format.h"
#include "rtl/StringList.h"

namespace Norvale {

// --- Driver strings -------------------------------------------------------------------------

// What the builders read of the OpenGL driver: the vendor, renderer and version texts and
// the blank-separated extension list (empty texts when there is no current context).
struct TNorvaleGLSLDriverInfo {
  std::string Vendor;
  std::string Renderer;
  std::string Version;
  std::string Extensions;
};

using TNorvaleGLSLDriverQuery = std::function<TNorvaleGLSLDriverInfo()>;

// The driver strings as the builders see them: by default the OpenGL strings of the
// render context current on this thread (empty without one); tests put their own driver in.
TNorvaleGLSLDriverInfo QueryGLSLDriverInfo();
// Replaces the query; an empty function brings back the render context's.
void SetGLSLDriverQuery(TNorvaleGLSLDriverQuery AQuery);

// What the builders keep of one driver: its strings, its extension list and the defines
// every builder starts with ("LINUX", then those of the driver, in SetupDefines's order).
// A driver's record is made once and shared, unchanged, by every builder made while that
// driver answers, so that many materials do not each hold the driver's few hundred
// extension names twice.
struct TNorvaleGLSLDriverDefines {
  TNorvaleGLSLDriverInfo Info;
  rtl::TOwned<rtl::TStringList> Extensions;  // blank-delimited, strict
  TNorvaleValueDictionary Defines;
};

// The record of the driver AInfo describes: the one made last when AInfo is the same and a
// builder still holds it, else a new one.
std::shared_ptr<const TNorvaleGLSLDriverDefines> SharedGLSLDriverDefines(const TNorvaleGLSLDriverInfo& AInfo);

// The en-US number settings every literal is written with.
const rtl::TFormatSettings& GLSLFormatSettings();

// ASCII upper case (no locale).
std::string GLSLUpperCase(std::string_view AText);

// --- Declarations and literals --------------------------------------------------------------

// The GLSL keyword of a variable type; stCustom gives ATypeName. Raises Exception "failed to
// serialize variable type - invalid variable type" for a value outside the enumeration.
std::string GLSLTypeText(TNorvaleShaderNodeVariableType AType, const std::string& ATypeName);

// "<type> <name>[count]" (a non-array struct gets "{}"), then " = <literal>" of the
// conditional value or else of the variable's own value, when one is given and AWithValue.
std::string GLSLDeclarationText(const TNorvaleShaderNodeVariable& AVariable, const rtl::TValue& AConditionalValue,
                                bool AWithType, bool AWithValue);
void AppendGLSLDeclaration(std::string& AOut, const TNorvaleShaderNodeVariable& AVariable,
                           const rtl::TValue* AConditionalValue, bool AWithType, bool AWithValue);

// The GLSL literal of a value: integers in decimal, "true"/"false", floats in the general
// format with ".0" added when there is no point, the point and vector records as
// ivec2/vec2/vec3/vec4/mat3/mat4 with two decimals per component. Failures raise Exception
// "failed to serialize constant value: %s".
std::string GLSLValueText(const rtl::TValue& AValue);
void AppendGLSLValue(std::string& AOut, const rtl::TValue& AValue);

// --- Builders -------------------------------------------------------------------------------

class TNorvaleGLSLNodeBuilder : public TNorvaleNodeBuilder {
  NV_CLASS(TNorvaleGLSLNodeBuilder, TNorvaleNodeBuilder)
 public:
  using TNorvaleNodeBuilder::TNorvaleNodeBuilder;

  const std::string& Vendor() const;
  const std::string& Renderer() const;
  const std::string& Version() const;
  // nil until SetupDefines ran; shared by the builders of the same driver.
  const rtl::TStringList* Extensions() const { return FDriver ? FDriver->Extensions.get() : nullptr; }
  // The driver's shared record; nil until SetupDefines ran.
  const std::shared_ptr<const TNorvaleGLSLDriverDefines>& Driver() const { return FDriver; }

  // "LINUX", then the driver's vendor, renderer, version number and extensions upper-cased
  // (the driver's shared defines).
  void SetupDefines() override;

 private:
  std::shared_ptr<const TNorvaleGLSLDriverDefines> FDriver;
};

class TNorvaleGLSLVertexShader : public TNorvaleGLSLNodeBuilder {
  NV_CLASS(TNorvaleGLSLVertexShader, TNorvaleGLSLNodeBuilder)
 public:
  using TNorvaleGLSLNodeBuilder::TNorvaleGLSLNodeBuilder;
  // Adds "VERTEXSHADER", "VARYING_STRUCTS" and "INOUTVARS".
  void SetupDefines() override;
  void BuildTree() override;
};

class TNorvaleGLSLFragmentShader : public TNorvaleGLSLNodeBuilder {
  NV_CLASS(TNorvaleGLSLFragmentShader, TNorvaleGLSLNodeBuilder)
 public:
  using TNorvaleGLSLNodeBuilder::TNorvaleGLSLNodeBuilder;
  // Adds "FRAGMENTSHADER", "VARYING_STRUCTS", "INOUTVARS" and "USE_EMISSIVE".
  void SetupDefines() override;
  void BuildTree() override;
};

// --- Structural nodes -----------------------------------------------------------------------

// "#version 430" and three line ends.
class TNorvaleGLSLPragma : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleGLSLPragma, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;
  void AppendText(std::string& AOut) const override;
};

// A variable with its GLSL declaration (type and value, no ";").
class TNorvaleGLSLVariable : public TNorvaleVariableNode {
  NV_CLASS(TNorvaleGLSLVariable, TNorvaleVariableNode)
 public:
  explicit TNorvaleGLSLVariable(TNorvaleNodeBuilder* ABuilder);
  static TNorvaleGLSLVariable* Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                     TNorvaleShaderNodeVariableType AType);
  void AppendText(std::string& AOut) const override;
};

// A GLSL literal.
class TNorvaleGLSLConstantValue : public TNorvaleConstantNode {
  NV_CLASS(TNorvaleGLSLConstantValue, TNorvaleConstantNode)
 public:
  using TNorvaleConstantNode::TNorvaleConstantNode;
  static TNorvaleGLSLConstantValue* Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                          const rtl::TValue& AValue);
  void AppendText(std::string& AOut) const override;
};

enum class TNorvaleGLSLLayoutKind : std::uint8_t { LayoutInput, LayoutOutput };

// A stage input or output: "layout (location = n) out <declaration>;".
class TNorvaleGLSLLayoutLocation : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleGLSLLayoutLocation, TNorvaleNodeEntity)
 public:
  using TNorvaleNodeEntity::TNorvaleNodeEntity;

  TNorvaleGLSLLayoutKind Kind() const { return FKind; }
  void SetKind(TNorvaleGLSLLayoutKind AValue) { FKind = AValue; }
  bool IsLayout() const { return FIsLayout; }
  void SetIsLayout(bool AValue) { FIsLayout = AValue; }
  Integer Index() const { return FIndex; }
  void SetIndex(Integer AValue) { FIndex = AValue; }
  TNorvaleGLSLVariable* Variable() const { return FVariable.get(); }
  // Takes ownership (freeing the previous variable).
  void SetVariable(TNorvaleGLSLVariable* AValue) { FVariable.reset(AValue); }

  void AppendText(std::string& AOut) const override;

 private:
  TNorvaleGLSLLayoutKind FKind = TNorvaleGLSLLayoutKind::LayoutInput;
  bool FIsLayout = true;
  Integer FIndex = 0;
  rtl::TOwned<TNorvaleGLSLVariable> FVariable;
};

// "struct <Id>{" with one member line per active child.
class TNorvaleGLSLStructType : public TNorvaleStructTypeNode {
  NV_CLASS(TNorvaleGLSLStructType, TNorvaleStructTypeNode)
 public:
  using TNorvaleStructTypeNode::TNorvaleStructTypeNode;
  void AppendText(std::string& AOut) const override;
};

// The structs of the "ShaderData" block.
class TNorvaleGLSLLightType : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLLightType, TNorvaleGLSLStructType)
 public:
  explicit TNorvaleGLSLLightType(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleGLSLTextureType : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLTextureType, TNorvaleGLSLStructType)
 public:
  explicit TNorvaleGLSLTextureType(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleGLSLMaterialType : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLMaterialType, TNorvaleGLSLStructType)
 public:
  explicit TNorvaleGLSLMaterialType(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleGLSLPassDataType : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLPassDataType, TNorvaleGLSLStructType)
 public:
  explicit TNorvaleGLSLPassDataType(TNorvaleNodeBuilder* ABuilder);
};

// TLocals of each stage.
class TNorvaleGLSLLocalsStructNode : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLLocalsStructNode, TNorvaleGLSLStructType)
 public:
  using TNorvaleGLSLStructType::TNorvaleGLSLStructType;
};

class TNorvaleGLSLVertexShaderLocalsStructNode : public TNorvaleGLSLLocalsStructNode {
  NV_CLASS(TNorvaleGLSLVertexShaderLocalsStructNode, TNorvaleGLSLLocalsStructNode)
 public:
  explicit TNorvaleGLSLVertexShaderLocalsStructNode(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleGLSLFragmentShaderLocalsStructNode : public TNorvaleGLSLLocalsStructNode {
  NV_CLASS(TNorvaleGLSLFragmentShaderLocalsStructNode, TNorvaleGLSLLocalsStructNode)
 public:
  explicit TNorvaleGLSLFragmentShaderLocalsStructNode(TNorvaleNodeBuilder* ABuilder);
};

// A std140 uniform block named by Id; its binding is the builder's next block number.
class TNorvaleGLSLUBO : public TNorvaleDeclarationNode {
  NV_CLASS(TNorvaleGLSLUBO, TNorvaleDeclarationNode)
 public:
  explicit TNorvaleGLSLUBO(TNorvaleNodeBuilder* ABuilder);
  // Stores the reference id (found again with IndexOfReference), then as above.
  TNorvaleGLSLUBO(TNorvaleNodeBuilder* ABuilder, NativeUInt AReferenceID);

  Integer Binding() const { return FBinding; }
  void SetBinding(Integer AValue) { FBinding = AValue; }
  void AppendText(std::string& AOut) const override;

 private:
  Integer FBinding = 0;
};

// The block "ShaderData", member for member the host record TNorvaleShaderData.
class TNorvaleGLSLUBOShaderData : public TNorvaleGLSLUBO {
  NV_CLASS(TNorvaleGLSLUBOShaderData, TNorvaleGLSLUBO)
 public:
  explicit TNorvaleGLSLUBOShaderData(TNorvaleNodeBuilder* ABuilder);
};

// The vertex inputs, under the names the shader program binds to fixed locations.
class TNorvaleGLSLAttributesNode : public TNorvaleDeclarationNode {
  NV_CLASS(TNorvaleGLSLAttributesNode, TNorvaleDeclarationNode)
 public:
  explicit TNorvaleGLSLAttributesNode(TNorvaleNodeBuilder* ABuilder);
  void AppendText(std::string& AOut) const override;
};

enum class TNorvaleGLSLInOutMode : std::uint8_t { VaryingIn, VaryingOut };

// The varyings between the stages: one struct "vars" with "VARYING_STRUCTS", else one
// declaration each.
class TNorvaleGLSLInOutNode : public TNorvaleGLSLStructType {
  NV_CLASS(TNorvaleGLSLInOutNode, TNorvaleGLSLStructType)
 public:
  explicit TNorvaleGLSLInOutNode(TNorvaleNodeBuilder* ABuilder);
  TNorvaleGLSLInOutMode Mode() const { return FMode; }
  void SetMode(TNorvaleGLSLInOutMode AValue) { FMode = AValue; }
  void AppendText(std::string& AOut) const override;

 private:
  TNorvaleGLSLInOutMode FMode = TNorvaleGLSLInOutMode::VaryingIn;
};

// The initial values of LOCALS: one line per active struct member with a value.
class TNorvaleGLSLLocalsNode : public TNorvaleDeclarationNode {
  NV_CLASS(TNorvaleGLSLLocalsNode, TNorvaleDeclarationNode)
 public:
  using TNorvaleDeclarationNode::TNorvaleDeclarationNode;
  TNorvaleGLSLLocalsStructNode* Struct() const { return static_cast<TNorvaleGLSLLocalsStructNode*>(FStruct.Get()); }
  void SetStruct(TNorvaleGLSLLocalsStructNode* AValue) { FStruct.Set(AValue); }
  void AppendText(std::string& AOut) const override;

 private:
  TNorvaleNodeLink FStruct;
};

class TNorvaleGLSLVertexShaderLocalsNode : public TNorvaleGLSLLocalsNode {
  NV_CLASS(TNorvaleGLSLVertexShaderLocalsNode, TNorvaleGLSLLocalsNode)
 public:
  using TNorvaleGLSLLocalsNode::TNorvaleGLSLLocalsNode;
};

class TNorvaleGLSLLightingLocalsNode : public TNorvaleGLSLLocalsNode {
  NV_CLASS(TNorvaleGLSLLightingLocalsNode, TNorvaleGLSLLocalsNode)
 public:
  using TNorvaleGLSLLocalsNode::TNorvaleGLSLLocalsNode;
};

// "void main(){", the LOCALS declaration, the active children, "}".
class TNorvaleGLSLMainNode : public TNorvaleEntryPointNode {
  NV_CLASS(TNorvaleGLSLMainNode, TNorvaleEntryPointNode)
 public:
  using TNorvaleEntryPointNode::TNorvaleEntryPointNode;
  void AppendText(std::string& AOut) const override;
};

// "  for(<variable>; <condition>; <op>){", the active children, "  }".
class TNorvaleGLSLForLoopNode : public TNorvaleForLoopNode {
  NV_CLASS(TNorvaleGLSLForLoopNode, TNorvaleForLoopNode)
 public:
  using TNorvaleForLoopNode::TNorvaleForLoopNode;
  void AppendText(std::string& AOut) const override;

 protected:
  void AppendLoop(std::string& AOut) const;
};

// for(int i = 0; i < _LightsCount; i++){ ... }, written only with "LIGHTING" and without
// "DEFERRED". Built against the builder's Globals, which must declare _LightsCount.
class TNorvaleGLSLLightsLoopNode : public TNorvaleGLSLForLoopNode {
  NV_CLASS(TNorvaleGLSLLightsLoopNode, TNorvaleGLSLForLoopNode)
 public:
  explicit TNorvaleGLSLLightsLoopNode(TNorvaleNodeBuilder* ABuilder);
  void AppendText(std::string& AOut) const override;
};

}  // namespace Norvale
