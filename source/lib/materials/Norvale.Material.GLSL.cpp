#include "Norvale.Material.GLSL.h"

#include <exception>
#include <mutex>
#include <utility>

#include "Norvale.Context.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "fmx/IntRect.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "gl/GLContext.h"
#include "rtl/Exceptions.h"
#include "rtl/TypInfo.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleGLSLNodeBuilder, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexShader, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLFragmentShader, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPragma, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVariable, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLConstantValue, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLayoutLocation, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLStructType, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLightType, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLTextureType, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLMaterialType, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPassDataType, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLocalsStructNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexShaderLocalsStructNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLFragmentShaderLocalsStructNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLUBO, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLUBOShaderData, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAttributesNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLInOutNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLocalsNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexShaderLocalsNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLightingLocalsNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLMainNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLForLoopNode, "Norvale.Material.GLSL")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLightsLoopNode, "Norvale.Material.GLSL")

using T = TNorvaleShaderNodeVariableType;

namespace {

// Every generated line ends in CR LF, as the string literals below do; this constant is used where
// a bare line end is appended.
constexpr const char* CRLF = "\r\n";

// --- Driver strings ---

TNorvaleGLSLDriverQuery& DriverQuery() {
  // Empty until SetGLSLDriverQuery installs a query. A function-local static is built on first
  // use, so it exists before any caller reaches it, whatever the static initialization order.
  static TNorvaleGLSLDriverQuery query;
  return query;
}

// One driver string, empty when the render context cannot answer.
template <class F>
std::string DriverString(F AQuery) {
  // Any std::exception from the context call becomes an empty string, so one failing query still
  // leaves the other three fields filled.
  try {
    return AQuery();
  } catch (const std::exception&) {
    return std::string();
  }
}

// Asks the current context for all four strings, each through DriverString. With no current
// context, all four stay empty.
TNorvaleGLSLDriverInfo QueryRenderContext() {
  TNorvaleGLSLDriverInfo info;
  // Without a context current on this thread there is nothing to ask (and asking would
  // bring one up).
  if (!gl::HasCurrentContext()) return info;
  info.Vendor = DriverString([] { return TNorvaleContext::GetVendorName(); });
  info.Renderer = DriverString([] { return TNorvaleContext::GetRendererName(); });
  info.Version = DriverString([] { return TNorvaleContext::GetVersion(); });
  info.Extensions = DriverString([] { return TNorvaleContext::GetExtensionString(); });
  return info;
}

}  // namespace

TNorvaleGLSLDriverInfo QueryGLSLDriverInfo() {
  const TNorvaleGLSLDriverQuery& query = DriverQuery();
  // An installed query replaces the context lookup entirely. While none is installed, the query
  // tests false and the current render context is asked instead.
  return query ? query() : QueryRenderContext();
}

// Replaces the query for every later QueryGLSLDriverInfo call. DriverQuery takes no lock, so this
// must not overlap with calls that read it on other threads.
void SetGLSLDriverQuery(TNorvaleGLSLDriverQuery AQuery) { DriverQuery() = std::move(AQuery); }

const rtl::TFormatSettings& GLSLFormatSettings() {
  // en-US settings make the decimal separator a point whatever the process locale, as GLSL
  // literals need; they are built once, on first use.
  static const rtl::TFormatSettings settings = rtl::TFormatSettings::Create("en-US");
  return settings;
}

// ASCII-only upper-casing: bytes outside a..z, including UTF-8 sequences, pass through unchanged,
// so the define names never depend on the locale. For example, "abc_1.x" gives "ABC_1.X".
std::string GLSLUpperCase(std::string_view AText) {
  std::string result(AText);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// --- Declarations and literals --------------------------------------------------------------

namespace {
// Indexed by the numeric value of TNorvaleShaderNodeVariableType, with index 0 the empty keyword.
// The static_assert below ties the table length to stStruct.
const char* const TypeKeywords[] = {"",      "int",   "float", "bool", "bvec2",     "bvec3",       "bvec4",     "ivec2",
                                    "ivec3", "ivec4", "uvec2", "uvec3", "uvec4",    "vec2",        "vec3",      "vec4",
                                    "mat3",  "mat4",  "sampler2D", "samplerCube", "sampler3D", "struct"};
// Stops compilation if the enum grows or shrinks before stStruct without a matching keyword here.
static_assert(sizeof(TypeKeywords) / sizeof(TypeKeywords[0]) == static_cast<int>(T::stStruct) + 1);

void AppendTypeText(std::string& AOut, TNorvaleShaderNodeVariableType AType, const std::string& ATypeName) {
  // Values past stStruct throw. stCustom writes the caller's type name instead of a keyword, so a
  // member typed "Texture" prints that name.
  if (AType > T::stStruct) throw rtl::Exception("failed to serialize variable type - invalid variable type");
  if (AType == T::stCustom)
    AOut += ATypeName;
  else
    AOut += TypeKeywords[static_cast<int>(AType)];
}
}  // namespace

std::string GLSLTypeText(TNorvaleShaderNodeVariableType AType, const std::string& ATypeName) {
  std::string text;
  AppendTypeText(text, AType, ATypeName);
  return text;
}

// Writes "[type ]name", then "[N]" for arrays or "{}" for a non-array stStruct, then " = value"
// when asked. A non-empty conditional value wins over the variable's own. With neither, no
// initializer is written. For example, a vec3 with own value zero and conditional value one
// becomes "vec3 Ambient = vec3(1.00, 1.00, 1.00)" when the conditional is passed.
void AppendGLSLDeclaration(std::string& AOut, const TNorvaleShaderNodeVariable& AVariable,
                           const rtl::TValue* AConditionalValue, bool AWithType, bool AWithValue) {
  if (AWithType) {
    AppendTypeText(AOut, AVariable._Type, AVariable.TypeName);
    AOut += ' ';
  }
  AOut += AVariable.Name;
  // The array test comes first, so an array of stStruct gets only its count and never "{}".
  if (AVariable.IsArray) {
    AOut += '[';
    AOut += rtl::IntToStr(AVariable.ArrayCount);
    AOut += ']';
  } else if (AVariable._Type == T::stStruct) {
    AOut += "{}";
  }
  // Type and name are already in AOut when values are not wanted, as for struct members.
  if (!AWithValue) return;
  const rtl::TValue* value = nullptr;
  if (AConditionalValue && !AConditionalValue->IsEmpty())
    value = AConditionalValue;
  else if (!AVariable.Value.IsEmpty())
    value = &AVariable.Value;
  if (value) {
    AOut += " = ";
    AppendGLSLValue(AOut, *value);
  }
}

std::string GLSLDeclarationText(const TNorvaleShaderNodeVariable& AVariable, const rtl::TValue& AConditionalValue,
                                bool AWithType, bool AWithValue) {
  std::string text;
  // Passing the address means an empty AConditionalValue falls back to the variable's own value,
  // just as a null pointer would.
  AppendGLSLDeclaration(text, AVariable, &AConditionalValue, AWithType, AWithValue);
  return text;
}

namespace {

// A vector or matrix component: exactly two decimals, rounded half away from zero.
void AppendComponent(std::string& AOut, rtl::Single AValue) {
  // 0.125 gives "0.13" and 1 gives "1.00". A component always has a point, so no integer ever
  // reaches a vector or matrix constructor.
  AOut += rtl::FormatFloat("0.00", AValue, GLSLFormatSettings());
}

template <class... C>
void AppendVector(std::string& AOut, const char* AName, C... AComponents) {
  AOut += AName;
  AOut += '(';
  bool first = true;
  ((AOut += first ? "" : ", ", first = false, AppendComponent(AOut, AComponents)), ...);
  AOut += ')';
}

// A float in the general format. A Single is written with the fewest significant digits
// (7 to 9) that read back as the same Single, so 0.1f gives 0.1; a Double with up to 15.
// ".0" is added when the text has neither a point nor an exponent.
void AppendFloat(std::string& AOut, double AValue, bool ASingle) {
  const rtl::TFormatSettings& fs = GLSLFormatSettings();
  std::string text;
  if (ASingle) {
    // Tries 7, 8, then 9 significant digits and keeps the first text that parses back to the same
    // float. If none matches, the 9-digit text stays.
    for (int digits = 7; digits <= 9; ++digits) {
      text = rtl::FloatToStrF(AValue, rtl::TFloatFormat::ffGeneral, digits, 0, fs);
      float back = 0;
      // The comparison is done as float, not double. This lets 0.1f stop at 7 digits even though
      // its double value is 0.100000001490116…
      if (rtl::TryStrToFloat(text, back, fs) && back == static_cast<float>(AValue)) break;
    }
  } else {
    // Double and extended values use the default FloatToStr precision, with no read-back check.
    text = rtl::FloatToStr(AValue, fs);
  }
  AOut += text;
  // A whole number stays a float literal in GLSL: 2.0f formats as "2" and becomes "2.0". A text
  // with an exponent is left as it is.
  if (text.find('.') == std::string::npos && text.find('E') == std::string::npos) AOut += ".0";
}

// Maps the TValue's runtime kind to a GLSL literal. Integers are written in decimal, booleans as
// true or false, floats through AppendFloat, and the listed fmx records as vector or matrix
// constructors. Non-boolean enumerations and every unlisted kind fall through to the throw after
// the switch. An unlisted record throws inside its own case.
void AppendValue(std::string& AOut, const rtl::TValue& AValue) {
  using rtl::TTypeKind;
  const rtl::TTypeInfo* info = AValue.TypeInfo();
  switch (AValue.Kind()) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
      // AsOrdinal is signed. Reinterpreting it for unsigned 64-bit types prints 2^64-1 as
      // 18446744073709551615, not -1.
      if (info->IsUnsigned64())
        AOut += rtl::UIntToStr(static_cast<rtl::UInt64>(AValue.AsOrdinal()));
      else
        AOut += rtl::IntToStr(AValue.AsOrdinal());
      return;
    case TTypeKind::tkEnumeration:
      if (info->IsBoolean()) {
        AOut += AValue.AsBoolean() ? "true" : "false";
        return;
      }
      break;
    case TTypeKind::tkFloat:
      // The TypeInfo's float type decides whether the shortest-Single search applies.
      AppendFloat(AOut, AValue.AsExtended(), info->FloatType == rtl::TFloatType::ftSingle);
      return;
    case TTypeKind::tkRecord: {
      if (info == rtl::TypeInfo<fmx::TPoint>()) {
        const auto p = AValue.AsType<fmx::TPoint>();
        // TPoint holds integers, so it becomes an ivec2 written with %d and skips the two-decimal
        // rule.
        AOut += rtl::Format("ivec2(%d, %d)", {p.X, p.Y});
      } else if (info == rtl::TypeInfo<fmx::TPointF>()) {
        const auto p = AValue.AsType<fmx::TPointF>();
        AppendVector(AOut, "vec2", p.X, p.Y);
      } else if (info == rtl::TypeInfo<fmx::TPoint3D>()) {
        const auto p = AValue.AsType<fmx::TPoint3D>();
        AppendVector(AOut, "vec3", p.X, p.Y, p.Z);
      } else if (info == rtl::TypeInfo<fmx::TVector3D>()) {
        const auto v = AValue.AsType<fmx::TVector3D>();
        // TVector3D carries four components, so it becomes a vec4 with W included.
        AppendVector(AOut, "vec4", v.X, v.Y, v.Z, v.W);
      } else if (info == rtl::TypeInfo<fmx::TAlphaColorF>()) {
        const auto c = AValue.AsType<fmx::TAlphaColorF>();
        AppendVector(AOut, "vec4", c.R, c.G, c.B, c.A);
      } else if (info == rtl::TypeInfo<fmx::TMatrix>()) {
        const auto m = AValue.AsType<fmx::TMatrix>();
        // Fields are passed row by row (m11, m12, m13 first), while GLSL matrix constructors fill
        // column by column. The GLSL matrix therefore holds the transpose of the field layout; the
        // same holds for mat4 below.
        AppendVector(AOut, "mat3", m.m11, m.m12, m.m13, m.m21, m.m22, m.m23, m.m31, m.m32, m.m33);
      } else if (info == rtl::TypeInfo<fmx::TMatrix3D>()) {
        const auto m = AValue.AsType<fmx::TMatrix3D>();
        AppendVector(AOut, "mat4", m.m11, m.m12, m.m13, m.m14, m.m21, m.m22, m.m23, m.m24, m.m31, m.m32, m.m33,
                     m.m34, m.m41, m.m42, m.m43, m.m44);
      } else {
        throw rtl::EAbort("invalid constant value type");
      }
      return;
    }
    default:
      break;
  }
  throw rtl::EAbort(rtl::Format("invalid constant value type \"%s\" [%d]",
                                {AValue.TypeName(), static_cast<rtl::Integer>(AValue.Kind())}));
}

}  // namespace

void AppendGLSLValue(std::string& AOut, const rtl::TValue& AValue) {
  // A failure leaves AOut as it was.
  const std::size_t size = AOut.size();
  try {
    // Values are checked when set; a definition edited in place is caught here.
    CheckFiniteShaderValue(AValue, "value");
    AppendValue(AOut, AValue);
  } catch (const std::exception& e) {
    AOut.resize(size);
    throw rtl::Exception(rtl::Format("failed to serialize constant value: %s", {e.what()}));
  }
}

std::string GLSLValueText(const rtl::TValue& AValue) {
  std::string text;
  AppendGLSLValue(text, AValue);
  return text;
}

// --- Builders -------------------------------------------------------------------------------

std::shared_ptr<const TNorvaleGLSLDriverDefines> SharedGLSLDriverDefines(const TNorvaleGLSLDriverInfo& AInfo) {
  // The last driver's record, kept while a builder holds it.
  static std::mutex lock;
  // Only the latest driver info is remembered. A different info replaces it, so alternating
  // between two drivers builds a new record on every switch.
  static TNorvaleGLSLDriverInfo lastInfo;
  // The weak pointer does not keep the record alive. Once every builder drops it, the next call
  // rebuilds it, even for the same info.
  static std::weak_ptr<const TNorvaleGLSLDriverDefines> last;
  std::lock_guard guard(lock);
  // The record is reused only when all four strings match; any difference, even in the extension
  // list alone, builds a fresh one.
  if (auto held = last.lock(); held && lastInfo.Vendor == AInfo.Vendor && lastInfo.Renderer == AInfo.Renderer &&
                               lastInfo.Version == AInfo.Version && lastInfo.Extensions == AInfo.Extensions)
    return held;
  auto driver = std::make_shared<TNorvaleGLSLDriverDefines>();
  driver->Info = AInfo;
  driver->Extensions.reset(rtl::Create<rtl::TStringList>());
  // Strict splitting on single spaces: two spaces in a row, or a trailing space, give an empty
  // entry, which the loop below skips.
  driver->Extensions->SetDelimiter(' ');
  driver->Extensions->SetStrictDelimiter(true);
  driver->Extensions->SetDelimitedText(AInfo.Extensions);
  // Each define maps to true. AddOrSetValue makes a repeated name, such as a vendor equal to an
  // extension, overwrite the earlier entry, so it stays one define.
  const auto add = [&](const std::string& AName) { driver->Defines.AddOrSetValue(AName, rtl::TValue::From(true)); };
  // The platform the shaders are built on; no node tests it.
  add("LINUX");
  // Vendor and renderer are upper-cased whole, spaces included.
  add(GLSLUpperCase(AInfo.Vendor));
  add(GLSLUpperCase(AInfo.Renderer));
  // Only the first word of the version becomes a define, so "4.6.0 extra" gives "4.6.0". An empty
  // version adds nothing, and a version without a space is used whole, because find returns npos.
  if (!AInfo.Version.empty()) add(GLSLUpperCase(AInfo.Version.substr(0, AInfo.Version.find(' '))));
  for (Integer i = 0; i < driver->Extensions->Count(); ++i) {
    // The driver's list ends in a blank: that empty entry names no extension.
    const std::string& extension = (*driver->Extensions)[i];
    if (!extension.empty()) add(GLSLUpperCase(extension));
  }
  // Stored only after the record is fully built, so a throw above leaves the previous record in
  // place.
  lastInfo = AInfo;
  last = driver;
  return driver;
}

const std::string& TNorvaleGLSLNodeBuilder::Vendor() const {
  static const std::string none;
  // Before SetupDefines has run, a static empty string is returned, so the reference is always
  // valid. Renderer and Version below behave the same way.
  return FDriver ? FDriver->Info.Vendor : none;
}

const std::string& TNorvaleGLSLNodeBuilder::Renderer() const {
  static const std::string none;
  return FDriver ? FDriver->Info.Renderer : none;
}

const std::string& TNorvaleGLSLNodeBuilder::Version() const {
  static const std::string none;
  return FDriver ? FDriver->Info.Version : none;
}

void TNorvaleGLSLNodeBuilder::SetupDefines() {
  // Asks the driver again on every call; builders on an unchanged driver get the same shared
  // record.
  FDriver = SharedGLSLDriverDefines(QueryGLSLDriverInfo());
  // The builder's defines start as the driver's, shared until one of them is changed.
  ShareDefines(std::shared_ptr<const TNorvaleValueDictionary>(FDriver, &FDriver->Defines));
}

void TNorvaleGLSLVertexShader::SetupDefines() {
  // The driver defines come first. VERTEXSHADER selects the vertex forms of shared nodes.
  // VARYING_STRUCTS and INOUTVARS make the varyings one "vars" struct declared with in or out.
  inherited::SetupDefines();
  AddDefine("VERTEXSHADER");
  AddDefine("VARYING_STRUCTS");
  AddDefine("INOUTVARS");
}

void TNorvaleGLSLFragmentShader::SetupDefines() {
  inherited::SetupDefines();
  AddDefine("FRAGMENTSHADER");
  AddDefine("VARYING_STRUCTS");
  AddDefine("INOUTVARS");
  // USE_EMISSIVE is the only define the fragment stage adds that the vertex stage lacks, apart
  // from the stage name.
  AddDefine("USE_EMISSIVE");
}

namespace {
template <class N>
N* Make(TNorvaleNodeBuilder* ABuilder) {
  // Creates a node with no parent. The caller hands it on, as BuildTree does with the surface
  // group.
  return rtl::Create<N>(ABuilder);
}

template <class N>
N* AddTo(TNorvaleCompositeNode* AParent) {
  // Creates the node with the parent's builder and appends it, so the children keep the order of
  // the AddTo calls.
  N* node = rtl::Create<N>(AParent->Builder());
  AParent->Add(node);
  return node;
}
}  // namespace

void TNorvaleGLSLVertexShader::BuildTree() {
  TNorvaleCompositeNode* root = SourceCode();
  AddTo<TNorvaleGLSLPragma>(root);

  auto* globals = AddTo<TNorvaleGlobalsNode>(root);
  SetGlobals(globals);
  AddTo<TNorvaleGLSLLightType>(globals->Types());
  AddTo<TNorvaleGLSLTextureType>(globals->Types());
  AddTo<TNorvaleGLSLMaterialType>(globals->Types());
  AddTo<TNorvaleGLSLPassDataType>(globals->Types());
  auto* locals = AddTo<TNorvaleGLSLVertexShaderLocalsStructNode>(globals->Types());
  AddTo<TNorvaleGLSLAttributesNode>(globals->Attributes());
  AddTo<TNorvaleGLSLUBOShaderData>(globals->Uniforms());
  // VaryingOut: this stage writes the varyings the fragment stage reads with VaryingIn.
  AddTo<TNorvaleGLSLInOutNode>(globals->Varying())->SetMode(TNorvaleGLSLInOutMode::VaryingOut);
  AddTo<TNorvaleGLSLTransformFuncsNode>(globals->Functions());
  AddTo<TNorvaleGLSLGetTextureFuncsNode>(globals->Functions());
  AddTo<TNorvaleVertexShaderFuncNode>(globals->Functions());

  auto* main = AddTo<TNorvaleGLSLMainNode>(root);
  SetEntryPoint(main);
  // Points the locals node at the TLocals struct above, so main assigns the members that carry a
  // value.
  AddTo<TNorvaleGLSLVertexShaderLocalsNode>(main)->SetStruct(locals);
  AddTo<TNorvaleGLSLMatricesOutNode>(main);
  AddTo<TNorvaleGLSLGetVertexPositionNode>(main);
  AddTo<TNorvaleGLSLDisplacementMappingGetNode>(main);
  AddTo<TNorvaleGLSLDisplacementMappingApplyNode>(main);
  AddTo<TNorvaleGLSLClippingPlaneGetNode>(main);
  AddTo<TNorvaleGLSLVertexShaderOutputNode>(main);
  AddTo<TNorvaleGLSLAdjustPointSizeNode>(main);
  // The surface group gets no parent here; it goes to SetSurfaceShader instead of being added to
  // main.
  auto* surface = Make<TNorvaleSurfaceShaderNode>(this);
  AddTo<TNorvaleGLSLVertexShaderExec>(surface);
  AddTo<TNorvaleGLSLVertexPositionOutputNode>(surface);
  SetSurfaceShader(surface);
}

void TNorvaleGLSLFragmentShader::BuildTree() {
  TNorvaleCompositeNode* root = SourceCode();
  AddTo<TNorvaleGLSLPragma>(root);

  auto* globals = AddTo<TNorvaleGlobalsNode>(root);
  // Set before main is built: the lights loop constructor looks up _LightsCount through
  // Builder()->Globals(), which must already hold ShaderData.
  SetGlobals(globals);
  AddTo<TNorvaleGLSLLightType>(globals->Types());
  AddTo<TNorvaleGLSLTextureType>(globals->Types());
  AddTo<TNorvaleGLSLMaterialType>(globals->Types());
  AddTo<TNorvaleGLSLPassDataType>(globals->Types());
  auto* locals = AddTo<TNorvaleGLSLFragmentShaderLocalsStructNode>(globals->Types());
  AddTo<TNorvaleGLSLUBOShaderData>(globals->Uniforms());
  AddTo<TNorvaleGLSLInOutNode>(globals->Varying())->SetMode(TNorvaleGLSLInOutMode::VaryingIn);
  TNorvaleCompositeNode* functions = globals->Functions();
  AddTo<TNorvaleGLSLPackingFuncsNode>(functions);
  AddTo<TNorvaleGLSLGetDirLightDirectionFuncNode>(functions);
  AddTo<TNorvaleGLSLGetPointLightDirectionFuncNode>(functions);
  AddTo<TNorvaleGLSLGetSpotLightDirectionFuncNode>(functions);
  AddTo<TNorvaleGLSLGetLightDirectionFuncNode>(functions);
  AddTo<TNorvaleGLSLGetSpotFalloffFuncNode>(functions);
  AddTo<TNorvaleGLSLGetLightAttenuationFuncNode>(functions);
  AddTo<TNorvaleGLSLGetShadingFuncsNode>(functions);
  AddTo<TNorvaleGLSLGetTextureFuncsNode>(functions);
  AddTo<TNorvaleGLSLGetTextureAtlasFuncNode>(functions);
  AddTo<TNorvaleGLSLBasicShadowFuncsNode>(functions);
  AddTo<TNorvaleGLSLBumpFuncsNode>(functions);
  AddTo<TNorvaleGLSLPOMFuncsNode>(functions);
  AddTo<TNorvaleGLSLPBRFuncsNode>(functions);
  AddTo<TNorvaleGLSLToneMappingFuncsNode>(functions);
  AddTo<TNorvaleGLSLFogFuncNode>(functions);
  AddTo<TNorvaleSurfaceShaderFuncNode>(functions);

  // The fragment outputs, after the functions.
  struct TOutput {
    const char* Name;
    TNorvaleShaderNodeVariableType Type;
    bool Deferred;
  };
  // Locations follow table order, from 0 to 7. The index also counts the DEFERRED-only entries, so
  // o_Components is location 5 whether or not DEFERRED is defined.
  static const TOutput outputs[] = {{"o_Albedo", T::stVec4, false},    {"o_Alpha", T::stFloat, false},
                                    {"o_Position", T::stVec4, false},  {"o_Normals", T::stVec3, false},
                                    {"o_Emissive", T::stVec3, false},  {"o_Components", T::stVec4, true},
                                    {"o_Ambient", T::stVec3, true},    {"o_Specular", T::stVec3, true}};
  Integer index = 0;
  for (const TOutput& output : outputs) {
    auto* location = AddTo<TNorvaleGLSLLayoutLocation>(globals);
    location->SetKind(TNorvaleGLSLLayoutKind::LayoutOutput);
    location->SetIndex(index++);
    location->SetVariable(TNorvaleGLSLVariable::Build(this, output.Name, output.Type));
    if (output.Deferred) location->AddDefine("DEFERRED");
    // No output is written under DEPRECATED, where the fragment snippets write gl_FragColor
    // instead.
    location->AddNotDefine("DEPRECATED");
  }

  auto* main = AddTo<TNorvaleGLSLMainNode>(root);
  SetEntryPoint(main);
  AddTo<TNorvaleGLSLClippingPlaneNode>(main);
  AddTo<TNorvaleGLSLMatricesOutNode>(main);
  // Assigns the TLocals members that carry a value, either their own or their DEFERRED value.
  AddTo<TNorvaleGLSLLightingLocalsNode>(main)->SetStruct(locals);
  AddTo<TNorvaleGLSLSpecularColorNode>(main);
  AddTo<TNorvaleGLSLEmissiveColorNode>(main);
  AddTo<TNorvaleGLSLGetTransfVertPosNode>(main);
  AddTo<TNorvaleGLSLGetNormalNode>(main);
  AddTo<TNorvaleGLSLGetFragViewDirNode>(main);
  AddTo<TNorvaleGLSLTextureCoordsNode>(main);
  AddTo<TNorvaleGLSLPOMApplyNode>(main);
  AddTo<TNorvaleGLSLGetBumpNormalNode>(main);
  AddTo<TNorvaleGLSLPBRPrepareNode>(main);
  // Created after SetGlobals so its constructor finds _LightsCount. Its three children form the
  // body run once per light.
  auto* lights = AddTo<TNorvaleGLSLLightsLoopNode>(main);
  AddTo<TNorvaleGLSLGetLightShadingNode>(lights);
  AddTo<TNorvaleGLSLLightingSumNode>(lights);
  AddTo<TNorvaleGLSLAddShadowNode>(lights);
  auto* surface = Make<TNorvaleSurfaceShaderNode>(this);
  AddTo<TNorvaleGLSLGetBaseColorNode>(surface);
  AddTo<TNorvaleGLSLAlphaCutoffNode>(surface);
  AddTo<TNorvaleGLSLSpecularMapNode>(surface);
  AddTo<TNorvaleGLSLAddEnvironmentNode>(surface);
  AddTo<TNorvaleGLSLAddReflectionNode>(surface);
  AddTo<TNorvaleGLSLAddRefractionNode>(surface);
  // The surface shader's own code runs after base color, alpha cutoff, specular map and
  // environment, reflection and refraction, and before every output step.
  AddTo<TNorvaleGLSLSurfaceShaderExec>(surface);
  AddTo<TNorvaleGLSLMergedColorOutputNode>(surface);
  AddTo<TNorvaleGLSLTonemappingNode>(surface);
  AddTo<TNorvaleGLSLBrightnessColorNode>(surface);
  AddTo<TNorvaleGLSLFragColorOutputNode>(surface);
  AddTo<TNorvaleGLSLColorClipNode>(surface);
  AddTo<TNorvaleGLSLFogApplyNode>(surface);
  AddTo<TNorvaleGLSLWeightedBlendedOITNode>(surface);
  SetSurfaceShader(surface);
}

// --- Structural nodes -----------------------------------------------------------------------

void TNorvaleGLSLPragma::AppendText(std::string& AOut) const { AOut += "#version 430\r\n\r\n\r\n"; }

TNorvaleGLSLVariable::TNorvaleGLSLVariable(TNorvaleNodeBuilder* ABuilder) : TNorvaleVariableNode(ABuilder) {
  // A bare variable declares an int until a definition is set.
  Definition()._Type = T::stInt;
}

TNorvaleGLSLVariable* TNorvaleGLSLVariable::Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                                  TNorvaleShaderNodeVariableType AType) {
  auto* node = rtl::Create<TNorvaleGLSLVariable>(ABuilder);
  // The node's Id and the declared name are the same string.
  node->SetId(AName);
  TNorvaleShaderNodeVariable definition;
  definition.Name = AName;
  definition._Type = AType;
  node->SetDefinition(definition);
  return node;
}

void TNorvaleGLSLVariable::AppendText(std::string& AOut) const {
  // Writes type and value. A variable with no own or conditional value gets no initializer.
  AppendGLSLDeclaration(AOut, Definition(), FindConditionalValue(), true, true);
}

TNorvaleGLSLConstantValue* TNorvaleGLSLConstantValue::Build(TNorvaleNodeBuilder* ABuilder, const std::string& AName,
                                                            const rtl::TValue& AValue) {
  // Held until the value is accepted: a refused value must not leak the node.
  rtl::TOwned<TNorvaleGLSLConstantValue> node(rtl::Create<TNorvaleGLSLConstantValue>(ABuilder));
  node->SetId(AName);
  node->SetValue(AValue);
  return node.release();
}

// A constant prints only its literal; its Id never appears in the text.
void TNorvaleGLSLConstantValue::AppendText(std::string& AOut) const { AppendGLSLValue(AOut, Value()); }

// For example, output index 2 holding vec4 o_Position, with FIsLayout set, gives "layout (location
// = 2) out vec4 o_Position;" followed by a blank line. A missing variable, or a kind that is
// neither input nor output, throws before anything is appended.
void TNorvaleGLSLLayoutLocation::AppendText(std::string& AOut) const {
  if (!FVariable) throw rtl::Exception("layout location, missing variable declaration");
  const char* direction;
  switch (FKind) {
    case TNorvaleGLSLLayoutKind::LayoutInput: direction = "in "; break;
    case TNorvaleGLSLLayoutKind::LayoutOutput: direction = "out "; break;
    default: throw rtl::Exception("invalid kind of layout location");
  }
  if (FIsLayout) {
    AOut += "layout (location = ";
    AOut += rtl::IntToStr(FIndex);
    AOut += ") ";
  }
  AOut += direction;
  FVariable->AppendText(AOut);
  AOut += ";\r\n\r\n";
}

namespace {
// "  <declaration>;" for each active variable child.
void AppendMembers(std::string& AOut, const TNorvaleCompositeNode& ANode, const char* APrefix, bool AWithValue) {
  // Children that IsNodeActive rejects are skipped. Each remaining child is cast to a variable
  // node.
  for (const TNorvaleNodeEntity* node : ANode.Nodes()) {
    if (!IsNodeActive(node)) continue;
    const auto* variable = rtl::As<TNorvaleVariableNode>(const_cast<TNorvaleNodeEntity*>(node));
    AOut += APrefix;
    // Without values, no conditional value is looked up and no initializer is written, as GLSL
    // struct members require.
    AppendGLSLDeclaration(AOut, variable->Definition(), AWithValue ? variable->FindConditionalValue() : nullptr, true,
                          AWithValue);
    AOut += ";\r\n";
  }
}

// "<Id>{" the members "};": the body of a struct type and of a uniform block.
void AppendBlock(std::string& AOut, const TNorvaleCompositeNode& ANode, bool AWithValue) {
  // For example, the Texture type gives "struct Texture{", then "  vec4 _Feature;" and "  vec2
  // _Tiling;", then "};" and a blank line.
  AOut += ANode.Id();
  AOut += "{\r\n";
  AppendMembers(AOut, ANode, "  ", AWithValue);
  AOut += "};\r\n\r\n";
}

// One entry of a fixed member list. TypeName applies only with stCustom, and an ArrayCount above
// zero makes the member an array.
struct TMember {
  const char* Name;
  TNorvaleShaderNodeVariableType Type;
  const char* TypeName = "";
  Integer ArrayCount = 0;  // 0: no array
};

void Declare(TNorvaleDeclarationNode* ANode, std::initializer_list<TMember> AMembers) {
  // These members carry no value, so they print as plain declarations.
  for (const TMember& m : AMembers) ANode->AddDeclaration(m.Name, m.Type, m.TypeName, m.ArrayCount > 0, m.ArrayCount, {});
}
}  // namespace

void TNorvaleGLSLStructType::AppendText(std::string& AOut) const {
  AOut += "struct ";
  AppendBlock(AOut, *this, false);
}

TNorvaleGLSLLightType::TNorvaleGLSLLightType(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLStructType(ABuilder) {
  SetId("Light");
  // Members are written in this order, which fixes their std140 offsets inside the _Lights array.
  Declare(this, {{"_LightType", T::stInt},
                 {"_Position", T::stVec4},
                 {"_Direction", T::stVec4},
                 {"_Ambient", T::stVec4},
                 {"_Diffuse", T::stVec4},
                 {"_Specular", T::stVec4},
                 {"_Scattering", T::stVec4},
                 {"_SpotCutOff", T::stFloat},
                 {"_SpotCosCutoff", T::stFloat},
                 {"_SpotExponent", T::stFloat},
                 {"_ConstantAttenuation", T::stFloat},
                 {"_LinearAttenuation", T::stFloat},
                 {"_QuadraticAttenuation", T::stFloat},
                 {"_Intensity", T::stFloat},
                 {"_Enabled", T::stInt}});
}

TNorvaleGLSLTextureType::TNorvaleGLSLTextureType(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLStructType(ABuilder) {
  SetId("Texture");
  Declare(this, {{"_Feature", T::stVec4}, {"_Tiling", T::stVec2}});
}

TNorvaleGLSLMaterialType::TNorvaleGLSLMaterialType(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLStructType(ABuilder) {
  SetId("Material");
  // _Texture is an array of 16 Texture records, so TNorvaleGLSLTextureType must be written before
  // this type.
  Declare(this, {{"_Emissive", T::stVec4},
                 {"_Ambient", T::stVec4},
                 {"_Diffuse", T::stVec4},
                 {"_Specular", T::stVec4},
                 {"_Clipping", T::stVec4},
                 {"_AlphaCutoff", T::stVec2},
                 {"_ToneMapExp", T::stFloat},
                 {"_Displacement", T::stVec4},
                 {"_Features", T::stVec4},
                 {"_Shininess", T::stFloat},
                 {"_Textures", T::stInt},
                 {"_PoolTexturesOffset", T::stInt},
                 {"_PoolTextures", T::stInt},
                 {"_Texture", T::stCustom, "Texture", 16}});
}

TNorvaleGLSLPassDataType::TNorvaleGLSLPassDataType(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLStructType(ABuilder) {
  SetId("PassData");
  // _ShadowMapMatrix is an array of eight mat4; the other matrices are single.
  Declare(this, {{"_ShadowMapMatrix", T::stMat44, "", 8},
                 {"_ReflectTextureMatrix", T::stMat44},
                 {"_RefractTextureMatrix", T::stMat44},
                 {"_ReflectionPower", T::stFloat},
                 {"_RefractionPower", T::stFloat},
                 {"_TranslucentDistance", T::stFloat},
                 {"_NormalIntensity", T::stFloat},
                 {"_ParallaxLevels", T::stInt},
                 {"_PBRMetallic", T::stFloat},
                 {"_PBRRoughness", T::stFloat},
                 {"_PBRAO", T::stFloat}});
}

namespace {
// A member with required defines, an own value and a value while "DEFERRED" is defined.
void DeclareLocal(TNorvaleDeclarationNode* ANode, const char* AName, TNorvaleShaderNodeVariableType AType,
                  std::initializer_list<const char*> ADefines, const rtl::TValue& AValue = {},
                  const rtl::TValue& ADeferred = {}) {
  // The own value goes into the definition. The DEFERRED value is stored apart, and only when it
  // is non-empty.
  TNorvaleVariableNode* member = ANode->AddDeclaration(AName, AType, std::string(), false, 0, AValue);
  // Each listed define becomes a requirement for the member to be written at all.
  for (const char* define : ADefines) member->AddDefine(define);
  if (!ADeferred.IsEmpty()) member->SetConditionalValue("DEFERRED", ADeferred);
}
}  // namespace

TNorvaleGLSLVertexShaderLocalsStructNode::TNorvaleGLSLVertexShaderLocalsStructNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleGLSLLocalsStructNode(ABuilder) {
  SetId("TLocals");
  // Members with an empty define list are always declared. TexCoord1 to 3, Displace and
  // ClippingPlane also need VERTEXSHADER and their own feature define.
  DeclareLocal(this, "Position", T::stVec4, {});
  DeclareLocal(this, "TransfVertexPos", T::stVec4, {});
  DeclareLocal(this, "WorldViewProjVertPos", T::stVec4, {});
  DeclareLocal(this, "TexCoord0", T::stVec2, {});
  DeclareLocal(this, "TexCoord1", T::stVec2, {"VERTEXSHADER", "USE_TEXCOORD1"});
  DeclareLocal(this, "TexCoord2", T::stVec2, {"VERTEXSHADER", "USE_TEXCOORD2"});
  DeclareLocal(this, "TexCoord3", T::stVec2, {"VERTEXSHADER", "USE_TEXCOORD3"});
  DeclareLocal(this, "Color0", T::stVec4, {});
  DeclareLocal(this, "Normal", T::stVec3, {});
  DeclareLocal(this, "Tangent", T::stVec3, {});
  DeclareLocal(this, "Binormal", T::stVec3, {});
  DeclareLocal(this, "Displace", T::stVec4, {"VERTEXSHADER", "DISPLACEMENT"});
  DeclareLocal(this, "ClippingPlane", T::stVec4, {"VERTEXSHADER", "CLIPPINGPLANE"});
}

TNorvaleGLSLFragmentShaderLocalsStructNode::TNorvaleGLSLFragmentShaderLocalsStructNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleGLSLLocalsStructNode(ABuilder) {
  SetId("TLocals");
  // Only members with a value are assigned in main. Ambient, Diffuse and Specular start at zero,
  // or at one under DEFERRED; Emissive starts at zero in both cases. LightDir, LightVec,
  // LightType, LightDist, Shading and the texture coordinates carry no value and stay unassigned.
  const auto zero3 = rtl::TValue::From(fmx::TPoint3D{0, 0, 0});
  const auto one3 = rtl::TValue::From(fmx::TPoint3D{1, 1, 1});
  const auto single = [](rtl::Single AValue) { return rtl::TValue::From(AValue); };
  DeclareLocal(this, "LightDir", T::stVec4, {"LIGHTING"});
  DeclareLocal(this, "LightVec", T::stVec3, {"LIGHTING"});
  DeclareLocal(this, "LightType", T::stInt, {"LIGHTING"});
  DeclareLocal(this, "LightDist", T::stFloat, {"LIGHTING"});
  DeclareLocal(this, "Attenuation", T::stFloat, {"LIGHTING"}, single(1.0f));
  DeclareLocal(this, "SceneAttenuation", T::stFloat, {"LIGHTING"}, single(0.0f));
  DeclareLocal(this, "Ambient", T::stVec3, {"LIGHTING"}, zero3, one3);
  DeclareLocal(this, "Diffuse", T::stVec3, {"LIGHTING"}, zero3, one3);
  DeclareLocal(this, "Specular", T::stVec3, {"LIGHTING"}, zero3, one3);
  DeclareLocal(this, "Emissive", T::stVec3, {}, zero3, zero3);
  DeclareLocal(this, "TexCoord0", T::stVec2, {"USE_TEXTURE"});
  DeclareLocal(this, "TexCoord1", T::stVec2, {"USE_TEXCOORD1", "USE_TEXTURE"});
  DeclareLocal(this, "TexCoord2", T::stVec2, {"USE_TEXCOORD2", "USE_TEXTURE"});
  DeclareLocal(this, "TexCoord3", T::stVec2, {"USE_TEXCOORD3", "USE_TEXTURE"});
  DeclareLocal(this, "TransfVertPos", T::stVec3, {});
  DeclareLocal(this, "FragDepth", T::stFloat, {});
  DeclareLocal(this, "Normal", T::stVec3, {});
  DeclareLocal(this, "FragViewDir", T::stVec3, {});
  DeclareLocal(this, "SpecularColor", T::stVec3, {"LIGHTING"}, zero3);
  // BaseColor starts as vec4(1.00, 1.00, 1.00, 1.00), SumColor as vec3 of ones, Alpha as 1.0 and
  // BumpSum as vec2(1.00, 1.00).
  DeclareLocal(this, "BaseColor", T::stVec4, {}, rtl::TValue::From(fmx::TAlphaColorF{1, 1, 1, 1}));
  DeclareLocal(this, "SumColor", T::stVec3, {}, one3);
  DeclareLocal(this, "Alpha", T::stFloat, {}, single(1.0f));
  DeclareLocal(this, "Shading", T::stVec2, {"LIGHTING"});
  DeclareLocal(this, "ShadowSum", T::stFloat, {"LIGHTING", "SHADOW"}, single(0.0f));
  DeclareLocal(this, "BumpSum", T::stVec2, {}, rtl::TValue::From(fmx::TPointF{1, 1}));
}

TNorvaleGLSLUBO::TNorvaleGLSLUBO(TNorvaleNodeBuilder* ABuilder) : TNorvaleDeclarationNode(ABuilder) {
  // The binding is the value IncNumberOfUBOs returns at construction, so each UBO of one builder
  // takes its number in creation order.
  FBinding = ABuilder->IncNumberOfUBOs();
}

TNorvaleGLSLUBO::TNorvaleGLSLUBO(TNorvaleNodeBuilder* ABuilder, NativeUInt AReferenceID) : TNorvaleGLSLUBO(ABuilder) {
  SetReferenceID(AReferenceID);
}

// Gives "layout (binding=N, std140) uniform ShaderData{", the members, and "};". Unlike a struct
// type, its members may carry initial values.
void TNorvaleGLSLUBO::AppendText(std::string& AOut) const {
  AOut += "layout (binding=";
  AOut += rtl::IntToStr(FBinding);
  AOut += ", std140) uniform ";
  AppendBlock(AOut, *this, true);
}

TNorvaleGLSLUBOShaderData::TNorvaleGLSLUBOShaderData(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLUBO(ABuilder) {
  SetId("ShaderData");
  // A count of 1 still makes an array, as in "Material _Material[1];". _Lights holds 32 Light
  // records, and _LightsCount bounds the lights loop.
  Declare(this, {{"_ModelViewProjectionMatrix", T::stMat44},
                 {"_ViewMatrix", T::stMat44},
                 {"_ProjectionMatrix", T::stMat44},
                 {"_TimeInfo", T::stVec4},
                 {"_EyePos", T::stVec4},
                 {"_ViewDir", T::stVec3},
                 {"_ShadingModel", T::stInt},
                 {"_Material", T::stCustom, "Material", 1},
                 {"_Lights", T::stCustom, "Light", 32},
                 {"_LightsCount", T::stInt},
                 {"_Options", T::stInt},
                 {"_ShadingIntensity", T::stFloat},
                 {"_Brightness", T::stFloat},
                 {"_FogMode", T::stInt},
                 {"_FogDensity", T::stFloat},
                 {"_FogStart", T::stFloat},
                 {"_FogEnd", T::stFloat},
                 {"_FogColor", T::stVec4},
                 {"_FrustumMin", T::stVec4},
                 {"_FrustumMax", T::stVec4},
                 {"_SceneMin", T::stVec4},
                 {"_SceneMax", T::stVec4},
                 {"_BoundaryMin", T::stVec4},
                 {"_BoundaryMax", T::stVec4},
                 {"_ViewSize", T::stVec4},
                 {"_ClippingPlane", T::stVec4},
                 {"_PassData", T::stCustom, "PassData", 1}});
}

TNorvaleGLSLAttributesNode::TNorvaleGLSLAttributesNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleDeclarationNode(ABuilder) {
  // No layout qualifiers are written, so these inputs get no fixed locations from this text.
  Declare(this, {{"a_Position", T::stVec3},
                 {"a_Normal", T::stVec3},
                 {"a_Color", T::stVec4},
                 {"a_Color1", T::stVec4},
                 {"a_Color2", T::stVec4},
                 {"a_Color3", T::stVec4},
                 {"a_TexCoord0", T::stVec2},
                 {"a_TexCoord1", T::stVec2},
                 {"a_TexCoord2", T::stVec2},
                 {"a_TexCoord3", T::stVec2},
                 {"a_Binormal", T::stVec3},
                 {"a_Tangent", T::stVec3},
                 {"a_ModelMatrix", T::stMat44}});
}

void TNorvaleGLSLAttributesNode::AppendText(std::string& AOut) const {
  // With INOUTVARS, each attribute is declared with "in"; otherwise the older "attribute" keyword
  // is used. The trailing line end separates the block from what follows.
  AppendMembers(AOut, *this, Builder()->Defined("INOUTVARS") ? "in " : "attribute ", true);
  AOut += CRLF;
}

// This struct has no Id of its own. Under VARYING_STRUCTS it prints under the fixed name
// TVaryingStruct.
TNorvaleGLSLInOutNode::TNorvaleGLSLInOutNode(TNorvaleNodeBuilder* ABuilder) : TNorvaleGLSLStructType(ABuilder) {
  DeclareLocal(this, "v_VertPos", T::stVec4, {});
  DeclareLocal(this, "v_TransfVertPos", T::stVec3, {});
  DeclareLocal(this, "v_WorldViewProjVertPos", T::stVec4, {});
  DeclareLocal(this, "v_TexCoord0", T::stVec2, {});
  DeclareLocal(this, "v_TexCoord1", T::stVec2, {"USE_TEXCOORD1"});
  DeclareLocal(this, "v_TexCoord2", T::stVec2, {"USE_TEXCOORD2"});
  DeclareLocal(this, "v_TexCoord3", T::stVec2, {"USE_TEXCOORD3"});
  DeclareLocal(this, "v_Color0", T::stVec4, {});
  DeclareLocal(this, "v_TBN", T::stMat33, {});
  DeclareLocal(this, "v_TBN_UT", T::stMat33, {});
  DeclareLocal(this, "v_ModelMatrix", T::stMat44, {"VARYING_STRUCTS"});
  DeclareLocal(this, "v_ReflProjTextureCoords", T::stVec4, {"REFLECTION"});
  DeclareLocal(this, "v_ClipDistance", T::stFloat, {"CLIPPINGPLANE"});
  DeclareLocal(this, "v_Displace", T::stVec4, {"DISPLACEMENT", "DISPLACE_VAR", "VARYING_STRUCTS"});
  // v_ViewDir is the only member written only without VARYING_STRUCTS. v_ModelMatrix, v_Displace
  // and the two particle members are written only with it.
  AddDeclaration("v_ViewDir", T::stVec3)->AddNotDefine("VARYING_STRUCTS");
  DeclareLocal(this, "v_ParticleSettings", T::stVec4, {"USE_POINTSPRITE", "VARYING_STRUCTS"});
  DeclareLocal(this, "v_ParticleTimeInfo", T::stVec4, {"USE_POINTSPRITE", "VARYING_STRUCTS"});
}

void TNorvaleGLSLInOutNode::AppendText(std::string& AOut) const {
  // Without INOUTVARS the mode is not checked, and "varying" serves both stages.
  const char* prefix = "varying ";
  if (Builder()->Defined("INOUTVARS")) {
    switch (FMode) {
      case TNorvaleGLSLInOutMode::VaryingIn: prefix = "in "; break;
      case TNorvaleGLSLInOutMode::VaryingOut: prefix = "out "; break;
      default: throw rtl::Exception("invalid output/input indicator");
    }
  }
  // The vertex stage then writes "out TVaryingStruct vars;" and the fragment stage "in
  // TVaryingStruct vars;", so both reach the same members through vars.
  if (Builder()->Defined("VARYING_STRUCTS")) {
    AOut += "struct TVaryingStruct{\r\n";
    AppendMembers(AOut, *this, "  ", true);
    AOut += "};\r\n";
    AOut += prefix;
    AOut += "TVaryingStruct vars;\r\n";
  } else {
    AppendMembers(AOut, *this, prefix, true);
  }
}

void TNorvaleGLSLLocalsNode::AppendText(std::string& AOut) const {
  const TNorvaleGLSLLocalsStructNode* localsStruct = Struct();
  // Without a struct, the node's own children are declared as locals.
  if (!localsStruct) {
    AppendMembers(AOut, *this, "  ", true);
    return;
  }
  for (const TNorvaleNodeEntity* node : localsStruct->Nodes()) {
    if (!IsNodeActive(node)) continue;
    const auto* member = rtl::As<TNorvaleVariableNode>(const_cast<TNorvaleNodeEntity*>(node));
    const rtl::TValue* conditional = member->FindConditionalValue();
    const bool hasConditional = conditional && !conditional->IsEmpty();
    // Only members with a value become assignments, such as "  LOCALS.Alpha = 1.0;". Members with
    // no value are left uninitialised inside LOCALS.
    if (!hasConditional && member->Definition().Value.IsEmpty()) continue;
    AOut += "  LOCALS.";
    AppendGLSLDeclaration(AOut, member->Definition(), conditional, false, true);
    AOut += ";\r\n";
  }
}

void TNorvaleGLSLMainNode::AppendText(std::string& AOut) const {
  // Every main declares LOCALS of type TLocals first, so a TLocals struct must be among the
  // written types.
  AOut += "void main(){\r\n  TLocals LOCALS;\r\n";
  AppendActiveChildren(AOut);
  AOut += "}\r\n";
}

void TNorvaleGLSLForLoopNode::AppendLoop(std::string& AOut) const {
  // Any of the three parts may be missing and leaves its slot empty, giving for example "for(; ;
  // ){".
  AOut += "  for(";
  if (LoopVariable()) LoopVariable()->AppendText(AOut);
  AOut += "; ";
  if (Condition()) Condition()->AppendText(AOut);
  AOut += "; ";
  if (LoopOp()) LoopOp()->AppendText(AOut);
  AOut += "){\r\n";
  AppendActiveChildren(AOut);
  AOut += "  }\r\n";
}

void TNorvaleGLSLForLoopNode::AppendText(std::string& AOut) const { AppendLoop(AOut); }

TNorvaleGLSLLightsLoopNode::TNorvaleGLSLLightsLoopNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleGLSLForLoopNode(ABuilder) {
  using O = TNorvaleShaderNodeOperator;
  // One counter node serves as the target of "i = 0" and as the referent of both "i <
  // _LightsCount" and "i++".
  auto* counter = TNorvaleGLSLVariable::Build(ABuilder, "i", T::stInt);
  SetLoopVariable(TNorvaleOperationNode::Build(ABuilder, O::snopAssign, counter,
                                               TNorvaleGLSLConstantValue::Build(ABuilder, "", rtl::TValue::From(0))));
  // Depends on the builder's globals already holding ShaderData, which the fragment BuildTree
  // arranges before creating this node.
  TNorvaleNodeEntity* lightsCount =
      ABuilder->Globals() ? ABuilder->Globals()->FindNode<TNorvaleVariableNode>("_LightsCount", true) : nullptr;
  // Both references are owned until the operation takes them, so a throw while building the second
  // frees the first.
  rtl::TOwned<TNorvaleReferenceNode> left(TNorvaleReferenceNode::Build(ABuilder, counter));
  rtl::TOwned<TNorvaleReferenceNode> right(TNorvaleReferenceNode::Build(ABuilder, lightsCount));
  SetCondition(TNorvaleOperationNode::Build(ABuilder, O::snopLT, left.release(), right.release()));
  // The post-increment takes a second reference to the same counter and has no right operand.
  SetLoopOp(TNorvaleOperationNode::Build(ABuilder, O::snopPostInc, TNorvaleReferenceNode::Build(ABuilder, counter),
                                         nullptr));
}

void TNorvaleGLSLLightsLoopNode::AppendText(std::string& AOut) const {
  // Writes nothing, children included, unless LIGHTING is defined, and nothing under DEFERRED even
  // when LIGHTING is set.
  if (!Builder()->Defined("LIGHTING") || Builder()->Defined("DEFERRED")) return;
  AppendLoop(AOut);
}

}  // namespace Norvale
