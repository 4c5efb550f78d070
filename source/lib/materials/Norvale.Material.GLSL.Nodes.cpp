/*
 * Registers a set of shader-graph node classes and gives each an AppendText that appends one piece
 * of GLSL source to a string, chosen by the defines its builder reports. Shared GLSL text is held
 * in TSnippet constants, each expanded once into a struct-varying form and a plain form. TWriter
 * picks the form from "VARYING_STRUCTS" and offers define tests, varying names and output targets.
 * Vertex nodes emit helper functions and main-body statements that fill LOCALS and the varyings.
 * Fragment nodes emit lighting, shadow, bump, parallax, PBR, tone-mapping and fog functions, then
 * main-body steps from base colour through lighting and merged colour to the outputs. The text is
 * only valid when the builder calls the nodes in a fitting order, because later output uses GLSL
 * locals such as l_Falloff, F0, l_AO and l_NdotV that earlier output declares.
 */
#include "Norvale.Material.GLSL.Nodes.h"

#include <string_view>

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleGLSLTransformFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetTextureFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLMatricesOutNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetVertexPositionNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLDisplacementMappingGetNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLDisplacementMappingApplyNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLClippingPlaneGetNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexShaderOutputNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAdjustPointSizeNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLVertexPositionOutputNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPackingFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetDirLightDirectionFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetPointLightDirectionFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetSpotLightDirectionFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetLightDirectionFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetSpotFalloffFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetLightAttenuationFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetShadingFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetTextureAtlasFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLBasicShadowFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLBumpFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPOMFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPBRFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLToneMappingFuncsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLFogFuncNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLClippingPlaneNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLSpecularColorNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLEmissiveColorNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetTransfVertPosNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetNormalNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetFragViewDirNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLTextureCoordsNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPOMApplyNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetBumpNormalNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLPBRPrepareNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetLightShadingNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLLightingSumNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAddShadowNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLGetBaseColorNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAlphaCutoffNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLSpecularMapNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAddEnvironmentNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAddReflectionNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLAddRefractionNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLMergedColorOutputNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLTonemappingNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLBrightnessColorNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLFragColorOutputNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLColorClipNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLFogApplyNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLWeightedBlendedOITNode, "Norvale.Material.GLSL.Nodes")
NV_IMPLEMENT_CLASS(TNorvaleGLSLTextureUniformNode, "Norvale.Material.GLSL.Nodes")

const char* const GLSLToneMappingDefines[10] = {
    "TONEMAP_EXPOSURE",           "TONEMAP_ACES_NARKOWICZ",        "TONEMAP_ACES_HILL",
    "TONEMAP_ACES_HILL_EXPOSURE_BOOST", "TONEMAP_REINHARD",        "TONEMAP_LUMABASED_REINHARD",
    "TONEMAP_WP_LUMABASED_REINHARD",    "TONEMAP_ROMBINDAHOUSE",   "TONEMAP_FILMIC",
    "TONEMAP_UNCHARTED2"};

// Scans the table in order and returns the first define the builder has, so the earlier entry wins
// when several are set. For example, with both TONEMAP_EXPOSURE and TONEMAP_FILMIC defined, it
// returns TONEMAP_EXPOSURE.
const char* ActiveGLSLToneMapping(const TNorvaleNodeBuilder& ABuilder) {
  for (const char* define : GLSLToneMappingDefines)
    if (ABuilder.Defined(define)) return define;
  // No tone-mapping define is set. Callers take nullptr to mean that no toneMap function is
  // emitted and no call to it is written.
  return nullptr;
}

namespace {

// A piece of GLSL in its struct and plain forms, made once from a template in which
//   "$"   stands for the varying struct ("vars." / nothing),
//   "@P"  for the light parameter ("in Light p_Light" / "in int p_Index"),
//   "@L"  for the light record inside a function ("p_Light" / "_Lights[p_Index]"),
//   "@A"  for passing the light on ("p_Light" / "p_Index"),
//   "@I"  for the light at a call site in the lights loop ("_Lights[i]" / "i"),
// and every "\n" becomes CR LF.
class TSnippet {
 public:
  // Both forms are built here, once. Snippets are namespace-scope constants, so the expansion runs
  // during static initialisation and AppendText only selects a string.
  explicit TSnippet(std::string_view ATemplate) : FStruct(Expand(ATemplate, true)), FPlain(Expand(ATemplate, false)) {}
  // Returns a reference into this snippet. It stays valid because every snippet lives for the
  // whole program.
  const std::string& Text(bool AStructs) const { return AStructs ? FStruct : FPlain; }

 private:
  // Worked example: the template "$v_TBN = @L;\n" gives "vars.v_TBN = p_Light;\r\n" in struct form
  // and "v_TBN = _Lights[p_Index];\r\n" in plain form.
  static std::string Expand(std::string_view ATemplate, bool AStructs) {
    std::string out;
    // This is only a capacity hint of about one sixteenth extra for replacements that grow the
    // text; a 1600-character template reserves 1700. Longer results simply reallocate.
    out.reserve(ATemplate.size() + ATemplate.size() / 16);
    for (std::size_t i = 0; i < ATemplate.size(); ++i) {
      const char c = ATemplate[i];
      // Raw-string snippets carry the source's LF line breaks. Converting them here makes snippet
      // text match the CR LF that Line and the literal strings in the node methods write.
      if (c == '\n') {
        out += "\r\n";
      } else if (c == '$') {
        if (AStructs) out += "vars.";
      } else if (c == '@' && i + 1 < ATemplate.size()) {
        // The pre-increment consumes the marker letter, so the loop's own increment moves past it.
        switch (ATemplate[++i]) {
          case 'P': out += AStructs ? "in Light p_Light" : "in int p_Index"; break;
          case 'L': out += AStructs ? "p_Light" : "_Lights[p_Index]"; break;
          case 'A': out += AStructs ? "p_Light" : "p_Index"; break;
          case 'I': out += AStructs ? "_Lights[i]" : "i"; break;
          // Any other letter keeps both characters, so "@X" stays "@X". Characters such as '%' in
          // "%TEXTURE%" pass through untouched.
          default: out += '@'; out += ATemplate[i]; break;
        }
      } else {
        out += c;
      }
    }
    return out;
  }

  // Holds the expansion with "$" turned into "vars." and the "@" markers in their struct-parameter
  // form.
  std::string FStruct;
  // Holds the expansion with "$" dropped and the "@" markers in their light-index form.
  std::string FPlain;
};

// Writes snippets and lines for one node under its builder's defines.
class TWriter {
 public:
  // Dereferences the node's builder, so the node must have one. VARYING_STRUCTS is read once here
  // and every snippet written through this writer uses that choice. The writer keeps a reference
  // to AOut, so it must not outlive the caller's string.
  TWriter(std::string& AOut, const TNorvaleNodeEntity& ANode)
      : FOut(AOut), FBuilder(*ANode.Builder()), FStructs(FBuilder.Defined("VARYING_STRUCTS")) {}

  // Passes straight through to the builder, so it gives the same answer as the builder's Defined
  // for any name.
  bool Has(std::string_view ADefine) const { return FBuilder.Defined(ADefine); }
  bool Structs() const { return FStructs; }
  const TNorvaleNodeBuilder& Builder() const { return FBuilder; }

  // Appends the pre-expanded form that matches the cached struct mode.
  TWriter& operator<<(const TSnippet& ASnippet) {
    FOut += ASnippet.Text(FStructs);
    return *this;
  }
  // Plain text is appended without "$" or "@" expansion. Varying names built by hand must
  // therefore go through Varying.
  TWriter& operator<<(std::string_view AText) {
    FOut += AText;
    return *this;
  }
  // A varying by its name ("vars.v_Color0" or "v_Color0").
  std::string Varying(std::string_view AName) const { return (FStructs ? "vars." : "") + std::string(AName); }
  // The colour output: gl_FragColor in the deprecated form.
  const char* FragColor() const { return Has("DEPRECATED") ? "gl_FragColor" : "o_Albedo"; }
  // The surface normal. LOCALS.Normal is written unless "BUMP" is defined, by the parallax
  // step, or by the bump step (which needs "LIGHTING" and "NORMALMAP"); otherwise nothing
  // set it and the interpolated normal stands in.
  std::string Normal() const {
    // Worked case: with BUMP and LIGHTING defined but neither POM nor NORMALMAP, the result is
    // v_TBN[2], or vars.v_TBN[2] in struct mode. With BUMP undefined, the result is LOCALS.Normal,
    // which GetNormal fills.
    if (!Has("BUMP") || Has("POM") || (Has("LIGHTING") && Has("NORMALMAP"))) return "LOCALS.Normal";
    return Varying("v_TBN[2]");
  }

 private:
  // This reference is the caller's output string, so every append lands directly in the shader
  // being built.
  std::string& FOut;
  const TNorvaleNodeBuilder& FBuilder;
  // This is a cached copy of the VARYING_STRUCTS test, so later define changes do not affect an
  // existing writer.
  bool FStructs;
};

// Each use defines a namespace-scope const TSnippet. The matching #undef further down keeps the
// macro private to this file.
#define NV_SNIPPET(Name, Text) const TSnippet Name(Text)

// ============================================================================================
// Vertex stage
// ============================================================================================

NV_SNIPPET(STransformFuncs, R"GLSL(vec4 TransformModel(mat4 p_ModelMatrix, vec4 p_Position){
  return p_ModelMatrix * p_Position;
}

vec4 TransformModelViewProjection(mat4 p_ProjectionMatrix, mat4 p_ViewMatrix, mat4 p_ModelMatrix, vec4 p_Position){
  return p_ProjectionMatrix * p_ViewMatrix * p_ModelMatrix * p_Position;
}

vec3 TransformModelNormal(mat3 p_NormalMatrix, vec3 p_Normal){
  return normalize(p_NormalMatrix * p_Normal);
}

)GLSL");

// The gamma curve here is a plain power of 2.2, not the piecewise sRGB curve. For example, linear
// 0.5 becomes 0.5^(1/2.2), about 0.73. PBR preparation calls sRGBToLinear, and the tone-mapping
// and merged PBR code call linearTosRGB.
NV_SNIPPET(SGammaFuncs, R"GLSL(const float GAMMA = 2.2;
const float INV_GAMMA = 1.0 / GAMMA;

vec3 linearTosRGB(vec3 p_Color){
  return pow(p_Color, vec3(INV_GAMMA));
}

vec4 linearTosRGB(vec4 p_Color){
  return vec4(linearTosRGB(p_Color.rgb), p_Color.a);
}

vec3 sRGBToLinear(vec3 p_Color){
  return pow(p_Color, vec3(GAMMA));
}

vec4 sRGBToLinear(vec4 p_Color){
  return vec4(sRGBToLinear(p_Color.rgb), p_Color.a);
}

float sFloatToLinear(float p_Value){
  return pow(p_Value, GAMMA);
}

)GLSL");

// These wrappers let emitted code call the same tex2D/tex2DProj/tex3D/texCube names whichever GLSL
// dialect is active.
NV_SNIPPET(STextureWrappers, R"GLSL(vec4 tex2D(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture(p_Sampler, p_TexCoord);
}

vec4 tex2DProj(sampler2D p_Sampler, vec4 p_TexCoord){
  return textureProj(p_Sampler, p_TexCoord);
}

vec4 tex3D(sampler3D p_Sampler, vec3 p_TexCoord){
  return texture(p_Sampler, p_TexCoord);
}

vec4 texCube(samplerCube p_Sampler, vec3 p_TexCoord){
  return texture(p_Sampler, p_TexCoord);
}

)GLSL");

// This is the form for the deprecated dialect, using texture2D/texture2DProj/textureCube. It has
// no tex3D, so no emitted text may rely on tex3D when DEPRECATED is defined.
NV_SNIPPET(STextureWrappersDeprecated, R"GLSL(vec4 tex2D(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture2D(p_Sampler, p_TexCoord);
}

vec4 tex2DProj(sampler2D p_Sampler, vec4 p_TexCoord){
  return texture2DProj(p_Sampler, p_TexCoord);
}

vec4 texCube(samplerCube p_Sampler, vec3 p_TexCoord){
  return textureCube(p_Sampler, p_TexCoord);
}

)GLSL");

NV_SNIPPET(SPackedTextureFuncs, R"GLSL(vec3 Texture_GetNormal(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture(p_Sampler, p_TexCoord).xyz * 2.0 - 1.0;
}

vec4 Texture_GetColor(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture(p_Sampler, p_TexCoord);
}

)GLSL");

// This is the same pair of helpers through texture2D for the deprecated dialect.
NV_SNIPPET(SPackedTextureFuncsDeprecated, R"GLSL(vec3 Texture_GetNormal(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture2D(p_Sampler, p_TexCoord).xyz * 2.0 - 1.0;
}

vec4 Texture_GetColor(sampler2D p_Sampler, vec2 p_TexCoord){
  return texture2D(p_Sampler, p_TexCoord);
}

)GLSL");

// The texel is scaled per axis by the normal and by _Displacement.xyz, then by _Displacement.w.
// Worked example: texel (0.5,0.5,0.5), normal (0,0,1), xyz (1,1,1) and w 2 give (0,0,1,0). The
// zero w keeps the position's w at 1 when DisplacementMappingApply adds it.
NV_SNIPPET(SDisplacementGet, R"GLSL(  LOCALS.Displace = vec4(tex2D(_DisplacementMapTexture, a_TexCoord0).rgb, 0.0);
  LOCALS.Displace = _Material[0]._Displacement.w * (vec4(a_Normal, 0.0) * LOCALS.Displace * vec4(_Material[0]._Displacement.xyz, 0.0));
)GLSL");

// The world position is divided by its own w, so xyz is usable as a 3D point even after a
// projective model matrix. Unlike the plain form, this form does not copy _ViewDir into a varying.
NV_SNIPPET(SPositionsStruct, R"GLSL(  LOCALS.TransfVertexPos = a_ModelMatrix * LOCALS.Position;
  LOCALS.TransfVertexPos.xyz /= LOCALS.TransfVertexPos.w;
  LOCALS.WorldViewProjVertPos = _ProjectionMatrix * _ViewMatrix * a_ModelMatrix * LOCALS.Position;
)GLSL");

// This form gives the same results as the struct form through the TransformModel helpers, which
// only exist when TransformFuncs has been emitted. It also writes v_ViewDir.
NV_SNIPPET(SPositionsPlain, R"GLSL(  LOCALS.TransfVertexPos = TransformModel(a_ModelMatrix, LOCALS.Position);
  LOCALS.TransfVertexPos.xyz /= LOCALS.TransfVertexPos.w;
  LOCALS.WorldViewProjVertPos = TransformModelViewProjection(_ProjectionMatrix, _ViewMatrix, a_ModelMatrix, LOCALS.Position);
  v_ViewDir = _ViewDir;
)GLSL");

// Used when POM or NORMALMAP is defined. Normal and tangent go through the model matrix itself
// with w 0, which drops translation. The binormal is crossed from the untransformed vectors and
// then transformed.
NV_SNIPPET(SNormalFrameMapped, R"GLSL(  LOCALS.Normal = normalize((a_ModelMatrix * vec4(a_Normal, 0.0)).xyz);
  LOCALS.Tangent = normalize((a_ModelMatrix * vec4(a_Tangent, 0.0)).xyz);
  LOCALS.Binormal = cross(a_Normal, a_Tangent);
  LOCALS.Binormal = normalize((a_ModelMatrix * vec4(LOCALS.Binormal, 0.0)).xyz);
)GLSL");

// The inverse-transpose keeps normals perpendicular to surfaces under non-uniform scaling. The
// inverse is computed per vertex.
NV_SNIPPET(SNormalFrameStruct, R"GLSL(  mat3 l_NormalMatrix = mat3(transpose(inverse(a_ModelMatrix)));
  LOCALS.Normal = normalize(l_NormalMatrix * a_Normal);
  LOCALS.Tangent = normalize(l_NormalMatrix * a_Tangent);
  LOCALS.Binormal = cross(a_Normal, a_Tangent);
  LOCALS.Binormal = normalize((a_ModelMatrix * vec4(LOCALS.Binormal, 0.0)).xyz);
)GLSL");

// This matches the struct form but normalises through TransformModelNormal, which TransformFuncs
// provides.
NV_SNIPPET(SNormalFramePlain, R"GLSL(  mat3 l_NormalMatrix = mat3(transpose(inverse(a_ModelMatrix)));
  LOCALS.Normal = TransformModelNormal(l_NormalMatrix, a_Normal);
  LOCALS.Tangent = TransformModelNormal(l_NormalMatrix, a_Tangent);
  LOCALS.Binormal = cross(a_Normal, a_Tangent);
  LOCALS.Binormal = normalize((a_ModelMatrix * vec4(LOCALS.Binormal, 0.0)).xyz);
)GLSL");

// Clip w stands for distance and is clamped to [0.00001, 1000] so the division never hits zero. A
// near-zero a_Color2 falls back to size 1. Worked example: size 1, aspect 1.778 and w 10 give
// 1*2*1.778/10*1.778 ≈ 0.63 pixels.
NV_SNIPPET(SAdjustPointSize, R"GLSL(  const float SIZE_MULTIPLIER = 2.0;
  float l_PointDistance = clamp(LOCALS.WorldViewProjVertPos.w, 0.00001, 1000.0);
  float l_PointSize = a_Color2.x;
  if(length(a_Color2) < 0.00001) l_PointSize = 1.0;
  float l_Aspect = _ViewSize.x / _ViewSize.y;
  gl_PointSize = ((l_PointSize * SIZE_MULTIPLIER * l_Aspect) / l_PointDistance) * l_Aspect;
  $v_ParticleSettings = a_Color2;
  $v_ParticleTimeInfo = a_Color3;
)GLSL");

// The columns are tangent, binormal and normal, so v_TBN[2] is the world normal that several
// fragment snippets read. v_TBN_UT keeps the untransformed frame.
NV_SNIPPET(SFrameOut, R"GLSL(  $v_TBN = mat3(LOCALS.Tangent, LOCALS.Binormal, LOCALS.Normal);
  $v_TBN_UT = mat3(a_Tangent, cross(a_Normal, a_Tangent), a_Normal);

  $v_TexCoord0 = LOCALS.TexCoord0;
)GLSL");

// gl_Position receives the clip-space position from the positions step, so that step must have run
// earlier in main.
NV_SNIPPET(SPositionOut, R"GLSL(  $v_Color0 = LOCALS.Color0;
  $v_VertPos = LOCALS.Position;
  $v_TransfVertPos = LOCALS.TransfVertexPos.xyz;
  $v_WorldViewProjVertPos = LOCALS.WorldViewProjVertPos;
  gl_Position = LOCALS.WorldViewProjVertPos;
)GLSL");

// ============================================================================================
// Fragment stage: functions
// ============================================================================================

NV_SNIPPET(SPackingFuncs, R"GLSL(vec3 Common_UnpackNormal(vec3 p_Normal){
  return p_Normal * 2.0 - 1.0;
}

vec3 Common_UnpackNormalLA(vec4 p_Normal){
  vec3 l_Normal = p_Normal.agb;
  l_Normal.z = sqrt(1.0 - l_Normal.x * l_Normal.x - l_Normal.y * l_Normal.y);
  return l_Normal * 2.0 - 1.0;
}

vec3 Common_PackNormal(vec3 p_Normal){
  return p_Normal * 0.5 + 0.5;
}

)GLSL");

// The negated direction keeps _Direction.w, which computeSpotFalloff decodes. The returned
// distance is measured to _Position even for a directional light.
NV_SNIPPET(SDirLightDir, R"GLSL(float GetDirLightDir(@P, in vec3 p_TransVertPos, inout vec4 p_LightDir){
  p_LightDir = vec4(-@L._Direction.xyz, @L._Direction.w);
  return length(@L._Position.xyz - p_TransVertPos);
}

)GLSL");

// The light direction is the unit vector from fragment to light with w 0, so computeSpotFalloff
// would treat it as having no cone.
NV_SNIPPET(SPointLightDir, R"GLSL(float GetPointLightDir(@P, in vec3 p_TransVertPos, inout vec4 p_LightDir, inout vec3 p_HalfVector){
  vec3 l_VP = @L._Position.xyz - p_TransVertPos;
  float l_Distance = length(l_VP);
  p_LightDir = vec4(normalize(l_VP), 0.0);
  p_HalfVector = normalize(l_VP - p_TransVertPos);
  return l_Distance;
}

)GLSL");

// The light direction is the spot axis pointing back toward the light, with w carrying the packed
// cone cosines. The half vector is the unit fragment-to-light vector that the falloff compares
// with that axis.
NV_SNIPPET(SSpotLightDir, R"GLSL(float GetSpotLightDir(@P, in vec3 p_TransVertPos, inout vec4 p_LightDir, inout vec3 p_HalfVector){
  vec3 l_VP = @L._Position.xyz - p_TransVertPos;
  float l_Distance = length(l_VP);
  p_LightDir = vec4(-@L._Direction.xyz, @L._Direction.w);
  p_HalfVector = normalize(l_VP);
  return l_Distance;
}

)GLSL");

// Type 0 is directional, type 1 is point, and every other value goes to the spot branch. The
// directional case zeroes p_HalfVector because GetDirLightDir leaves it unset and it is an out
// parameter.
NV_SNIPPET(SLightDir, R"GLSL(float GetLightDir(@P, in vec3 p_TransVertPos, out vec4 p_LightDir, out vec3 p_HalfVector){
  if(@L._LightType == 0){
    p_HalfVector = vec3(0.0);
    return GetDirLightDir(@A, p_TransVertPos, p_LightDir);
  }
  if(@L._LightType == 1){
    return GetPointLightDir(@A, p_TransVertPos, p_LightDir, p_HalfVector);
  }
  return GetSpotLightDir(@A, p_TransVertPos, p_LightDir, p_HalfVector);
}

)GLSL");

// w packs the inner cosine in thousandths in its integer part and the outer cosine in its
// fraction. Worked example: w 900.8 gives inner 0.9 and outer 0.8, and a cosine of 0.85 yields
// (0.85-0.8)/0.1 = 0.5. With w ≤ 0.001, the step makes the lower clamp bound 1, so the falloff is
// always 1.
NV_SNIPPET(SSpotFalloff, R"GLSL(float computeSpotFalloff(vec4 p_LightDirection, vec3 p_HalfVector){
  float l_Cos = dot(-normalize(p_HalfVector), p_LightDirection.xyz);
  float l_InnerCos = floor(p_LightDirection.w) * 0.001;
  float l_OuterCos = fract(p_LightDirection.w);
  return clamp((l_Cos - l_OuterCos) / (l_InnerCos - l_OuterCos), step(p_LightDirection.w, 0.001), 1.0);
}

)GLSL");

// Worked example: constant 1, linear 0.1, quadratic 0.01 at distance 10 gives 1/(1+1+1) ≈ 0.33.
// Spot lights (type 2) drop to zero outside the cutoff cosine and are otherwise scaled by the dot
// product raised to _SpotExponent.
NV_SNIPPET(SAttenuation, R"GLSL(float getAttenuation(@P, float p_Distance, vec3 p_HalfVector){
  float l_Attenuation = 1.0 / (@L._ConstantAttenuation + @L._LinearAttenuation * p_Distance + @L._QuadraticAttenuation * p_Distance * p_Distance);
  if(@L._LightType == 2){
    float l_SpotDot = dot(-p_HalfVector, normalize(@L._Direction.xyz));
    if(l_SpotDot < @L._SpotCosCutoff){
      l_Attenuation *= 0.0;
    } else {
      l_Attenuation *= pow(l_SpotDot, @L._SpotExponent);
    }
  }
  return l_Attenuation;
}

)GLSL");

// This is Lambert's cosine term, clamped so back-facing light contributes 0 rather than a negative
// amount.
NV_SNIPPET(SDiffuseFunc, R"GLSL(float lightComputeDiffuse(vec3 p_Normal, vec3 p_LightDir){
  return max(0.0, dot(p_Normal, p_LightDir));
}

)GLSL");

// Phong compares the mirrored light direction with the view direction. The shading-funcs node
// emits this instead of Blinn when PHONG is defined.
NV_SNIPPET(SPhongFunc, R"GLSL(float lightComputeSpecularPhong(vec3 p_Normal, vec3 p_ViewDir, vec3 p_LightDir, float p_Shininess){
  return pow(max(dot(-reflect(p_LightDir, p_Normal), p_ViewDir), 0.0), p_Shininess);
}

)GLSL");

// Blinn uses the half vector between view and light directions. It is emitted only when BLINNPHONG
// is defined and PHONG is not.
NV_SNIPPET(SBlinnFunc, R"GLSL(float lightComputeSpecular(vec3 p_Normal, vec3 p_ViewDir, vec3 p_LightDir, float p_Shininess){
  return pow(max(0.0, dot(normalize(p_ViewDir + p_LightDir), p_Normal)), p_Shininess);
}

)GLSL");

// The point coordinate is rotated by Settings.y degrees about (0.5,0.5) when that angle is not
// negligible. The sample lands at TexCoord plus coordinate times TexSize. Alpha becomes
// clamp(log(1+a))*Settings.z, so alpha 1 gives about 0.69*z. Settings.w above 0.1 fades alpha with
// distance from the centre. A false return (alpha ≤ 0.04) makes the caller discard.
NV_SNIPPET(SAtlasFunc, R"GLSL(bool GetTextureAtlasColor(sampler2D p_Texture, vec2 p_TexCoord, vec4 p_Settings, vec2 p_PointCoord, vec2 p_TexSize, out vec4 p_Color){
  vec2 l_Coord = p_PointCoord;
  if(abs(p_Settings.y) > 0.0001){
    float l_Angle = radians(p_Settings.y);
    float l_Sin = sin(l_Angle);
    float l_Cos = cos(l_Angle);
    l_Coord -= vec2(0.5, 0.5);
    l_Coord = vec2(l_Cos * l_Coord.x - l_Sin * l_Coord.y, l_Sin * l_Coord.x + l_Cos * l_Coord.y);
    l_Coord += vec2(0.5, 0.5);
  }
  p_Color = %TEXTURE%(p_Texture, p_TexCoord + l_Coord * p_TexSize);
  p_Color.a = clamp(log(1.0 + p_Color.a), 0.0, 1.0) * p_Settings.z;
  if(p_Settings.w > 0.1){
    p_Color.a *= clamp(pow(1.0 - distance(p_PointCoord, vec2(0.5, 0.5)), p_Settings.w), 0.0, 1.0);
  }
  return p_Color.a > 0.04;
}

)GLSL");

// The model-space vertex is projected into the shadow map. Depths beyond 1 and occluded fragments
// return 0.5, and lit ones return 1. The bias shrinks as the normal faces the light: N·L 1 gives
// 0.005, and N·L 0 gives 0.05.
NV_SNIPPET(SShadowMapping, R"GLSL(float ShadowCalculation(sampler2D p_ShadowMap, mat4 p_ShadowMatrix, mat4 p_ModelMatrix, vec4 p_LightDir){
  vec4 l_LightSpacePos = p_ShadowMatrix * (p_ModelMatrix * $v_VertPos);
  vec3 l_ProjCoords = l_LightSpacePos.xyz / l_LightSpacePos.w;
  if(l_ProjCoords.z > 1.0) return 0.5;
  float l_ClosestDepth = texture(p_ShadowMap, l_ProjCoords.xy).r;
  float l_Bias = max(0.05 * (1.0 - dot($v_TBN[2], p_LightDir.xyz)), 0.005);
  if(l_ProjCoords.z - l_Bias > l_ClosestDepth) return 0.5;
  return 1.0;
}

)GLSL");

// This is a variance shadow test with a Chebyshev bound. Worked example: moments (0.5, 0.26) and
// depth 0.6 give variance 0.01 and d 0.1, so the result is 0.01/(0.01+0.01) = 0.5. The struct form
// starts from the already-transformed v_TransfVertPos.
NV_SNIPPET(SVarianceShadowStruct, R"GLSL(float ShadowCalculation(sampler2D p_ShadowMap, mat4 p_ShadowMatrix, mat4 p_ModelMatrix){
  vec4 l_LightSpacePos = p_ShadowMatrix * vec4(vars.v_TransfVertPos, 1.0);
  vec3 l_ProjCoords = l_LightSpacePos.xyz / l_LightSpacePos.w;
  vec2 l_Moments = texture(p_ShadowMap, l_ProjCoords.xy).rg;
  if(l_ProjCoords.z <= l_Moments.x) return 1.0;
  float l_Variance = max(l_Moments.y - l_Moments.x * l_Moments.x, 0.00002);
  float l_D = l_ProjCoords.z - l_Moments.x;
  return l_Variance / (l_Variance + l_D * l_D);
}

)GLSL");

// The plain form rebuilds the world position from the model matrix and v_VertPos, and floors the
// variance higher (0.0008).
NV_SNIPPET(SVarianceShadowPlain, R"GLSL(float ShadowCalculation(sampler2D p_ShadowMap, mat4 p_ShadowMatrix, mat4 p_ModelMatrix){
  vec4 l_LightSpacePos = p_ShadowMatrix * (p_ModelMatrix * v_VertPos);
  vec3 l_ProjCoords = l_LightSpacePos.xyz / l_LightSpacePos.w;
  vec2 l_Moments = texture(p_ShadowMap, l_ProjCoords.xy).rg;
  if(l_ProjCoords.z <= l_Moments.x) return 1.0;
  float l_Variance = max(l_Moments.y - l_Moments.x * l_Moments.x, 0.0008);
  float l_D = l_ProjCoords.z - l_Moments.x;
  return l_Variance / (l_Variance + l_D * l_D);
}

)GLSL");

// The z component is rebuilt from x and y on the assumption that the normal has unit length. It is
// emitted only for bump mapping without POM.
NV_SNIPPET(SConvertDirectXNormal, R"GLSL(vec3 ConvertDirectXNormalToOpenGL(vec3 p_Normal){
  return vec3(p_Normal.x, p_Normal.y, sqrt(1.0 - p_Normal.x * p_Normal.x - p_Normal.y * p_Normal.y));
}

)GLSL");

// This opens CalcBumpedNormal but leaves it unterminated, so BumpFuncs must follow it with the
// optional intensity line and the tail, in that order. A near-black texel (length < 0.001) is
// treated as having no normal-map data and returns early from the interpolated normal.
NV_SNIPPET(SBumpedNormalHead, R"GLSL(vec3 CalcBumpedNormal(mat3 p_TBN, float p_NormalIntensity, sampler2D p_NormalMap, vec2 p_TexCoord){
  vec3 l_Texel = texture(p_NormalMap, p_TexCoord).rgb;
  if(length(l_Texel) < 0.001){
    vec3 l_Normal = p_TBN[2] * 2.0 - 1.0;
    l_Normal.z *= p_NormalIntensity;
    return l_Normal;
  }
  vec3 l_BumpNormal = l_Texel * 2.0 - 1.0;
)GLSL");

// Scales only the tangent-space z component by p_NormalIntensity. BumpFuncs skips this line when
// POM is defined.
NV_SNIPPET(SBumpedNormalIntensity, R"GLSL(  l_BumpNormal.z *= p_NormalIntensity;
)GLSL");

// This closes CalcBumpedNormal. The frame is rebuilt with the incoming columns in reverse order
// (normal, binormal, tangent) before the bump normal is transformed. BumpSum ignores its normal
// argument and returns the texel.
NV_SNIPPET(SBumpedNormalTail, R"GLSL(  l_BumpNormal = normalize(l_BumpNormal);
  mat3 l_TBN = mat3(p_TBN[2], p_TBN[1], p_TBN[0]);
  return normalize(l_TBN * l_BumpNormal);
}

vec4 BumpSum(sampler2D p_Texture, vec2 p_TexCoord, vec3 p_Normal){
  return texture(p_Texture, p_TexCoord);
}

)GLSL");

// The layer count runs from p_ParallaxLevels at grazing angles toward 4 when looking straight on;
// 32 levels at view z 0.5 gives 18 layers, each 1/18 deep. The loop steps until the layer depth
// passes the sampled depth, then blends the last two coordinates linearly. textureLod with level 0
// avoids the implicit derivatives that texture() needs inside this data-dependent loop.
NV_SNIPPET(SPOMFunc, R"GLSL(vec2 ParallaxOcclusionMapping(float p_NormalIntensity, int p_ParallaxLevels, sampler2D p_DepthMap, vec2 p_TexCoord, vec3 p_ViewDir, float p_Pivot){
  float l_Layers = mix(float(p_ParallaxLevels), 4.0, max(dot(vec3(0.0, 0.0, 1.0), p_ViewDir), 0.0));
  float l_LayerStep = 1.0 / l_Layers;
  vec2 l_Step = p_ViewDir.xy / p_ViewDir.z / l_Layers * p_NormalIntensity;
  vec2 l_TexCoord = p_TexCoord + p_Pivot * l_Step;
  float l_LayerDepth = 0.0;
  float l_Depth = textureLod(p_DepthMap, l_TexCoord, 0.0).r;
  int l_MaxSteps = int(l_Layers);
  for(int l_Index = 0; l_Index < l_MaxSteps && l_LayerDepth <= l_Depth; l_Index++){
    l_TexCoord -= l_Step;
    l_Depth = textureLod(p_DepthMap, l_TexCoord, 0.0).r;
    l_LayerDepth += l_LayerStep;
  }
  vec2 l_PrevTexCoord = l_TexCoord + l_Step;
  float l_After = l_Depth - l_LayerDepth;
  float l_Before = textureLod(p_DepthMap, l_PrevTexCoord, 0.0).r - l_LayerDepth + l_LayerStep;
  float l_Weight = l_After / (l_After - l_Before);
  return l_PrevTexCoord * l_Weight + l_TexCoord * (1.0 - l_Weight);
}

)GLSL");

// This snippet only defines functions and constants for the per-light PBR snippet and the merged
// output to call. Fdielectric is the F0 used for non-metals in the metallic-roughness path.
NV_SNIPPET(SPBRFuncs, R"GLSL(const float PBR_PI = 3.141592653589793;
const float PBR_Epsilon = 0.002;
const float PBR_EmissiveFac = 0.3;
const vec3 Fdielectric = vec3(0.04);

// The split-sum scale and bias of the GGX environment term, fitted analytically.
vec2 getIBLSamplePointGGXLUT(float p_NdotV, float p_Roughness){
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = p_Roughness * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * p_NdotV)) * r.x + r.y;
  return vec2(-1.04, 1.04) * a004 + r.zw;
}

vec3 getIBLRadianceLambertian(vec3 p_Irradiance, vec3 p_DiffuseColor){
  return p_Irradiance * p_DiffuseColor;
}

vec3 getIBLRadianceGGX(vec3 p_SpecularLight, float p_NdotV, float p_Roughness, vec3 p_F0, float p_SpecularWeight){
  vec2 l_BRDF = getIBLSamplePointGGXLUT(clamp(p_NdotV, 0.0, 1.0), clamp(p_Roughness, 0.0, 1.0));
  vec3 l_Fr = max(vec3(1.0 - p_Roughness), p_F0) - p_F0;
  vec3 l_KS = p_F0 + l_Fr * pow(1.0 - p_NdotV, 5.0);
  vec3 l_FssEss = l_KS * l_BRDF.x + l_BRDF.y;
  return p_SpecularWeight * p_SpecularLight * l_FssEss;
}

float applyIorToRoughness(float p_Roughness, float p_Ior){
  return p_Roughness * clamp(p_Ior * 2.0 - 2.0, 0.0, 1.0);
}

vec3 F_Schlick(vec3 f0, vec3 f90, float VdotH){
  return f0 + (f90 - f0) * pow(clamp(1.0 - VdotH, 0.0, 1.0), 5.0);
}

float F_Schlick(float f0, float f90, float VdotH){
  float x = clamp(1.0 - VdotH, 0.0, 1.0);
  float x2 = x * x;
  float x5 = x * x2 * x2;
  return f0 + (f90 - f0) * x5;
}

float F_Schlick(float f0, float VdotH){
  return F_Schlick(f0, 1.0, VdotH);
}

vec3 F_Schlick(vec3 f0, float f90, float VdotH){
  float x = clamp(1.0 - VdotH, 0.0, 1.0);
  float x2 = x * x;
  float x5 = x * x2 * x2;
  return f0 + (f90 - f0) * x5;
}

vec3 F_Schlick(vec3 f0, float VdotH){
  return F_Schlick(f0, 1.0, VdotH);
}

vec3 Schlick_to_F0(vec3 f, vec3 f90, float VdotH){
  float x = clamp(1.0 - VdotH, 0.0, 1.0);
  float x2 = x * x;
  float x5 = clamp(x * x2 * x2, 0.0, 0.9999);
  return (f - f90 * x5) / (1.0 - x5);
}

float Schlick_to_F0(float f, float f90, float VdotH){
  float x = clamp(1.0 - VdotH, 0.0, 1.0);
  float x2 = x * x;
  float x5 = clamp(x * x2 * x2, 0.0, 0.9999);
  return (f - f90 * x5) / (1.0 - x5);
}

vec3 Schlick_to_F0(vec3 f, float VdotH){
  return Schlick_to_F0(f, vec3(1.0), VdotH);
}

float Schlick_to_F0(float f, float VdotH){
  return Schlick_to_F0(f, 1.0, VdotH);
}

float V_GGX(float NdotL, float NdotV, float alphaRoughness){
  float alphaRoughnessSq = alphaRoughness * alphaRoughness;
  float GGXV = NdotL * sqrt(NdotV * NdotV * (1.0 - alphaRoughnessSq) + alphaRoughnessSq);
  float GGXL = NdotV * sqrt(NdotL * NdotL * (1.0 - alphaRoughnessSq) + alphaRoughnessSq);
  float GGX = GGXV + GGXL;
  if(GGX > 0.0) return 0.5 / GGX;
  return 0.0;
}

float D_GGX(float NdotH, float alphaRoughness){
  float alphaRoughnessSq = alphaRoughness * alphaRoughness;
  float f = (NdotH * NdotH) * (alphaRoughnessSq - 1.0) + 1.0;
  return alphaRoughnessSq / (PBR_PI * f * f);
}

float lambdaSheenNumericHelper(float x, float alphaG){
  float oneMinusAlphaSq = (1.0 - alphaG) * (1.0 - alphaG);
  float a = mix(21.5473, 25.3245, oneMinusAlphaSq);
  float b = mix(3.82987, 3.32435, oneMinusAlphaSq);
  float c = mix(0.19823, 0.16801, oneMinusAlphaSq);
  float d = mix(-1.97760, -1.27393, oneMinusAlphaSq);
  float e = mix(-4.32054, -4.85967, oneMinusAlphaSq);
  return a / (1.0 + b * pow(x, c)) + d * x + e;
}

float lambdaSheen(float cosTheta, float alphaG){
  if(abs(cosTheta) < 0.5) return exp(lambdaSheenNumericHelper(cosTheta, alphaG));
  return exp(2.0 * lambdaSheenNumericHelper(0.5, alphaG) - lambdaSheenNumericHelper(1.0 - cosTheta, alphaG));
}

float V_Sheen(float NdotL, float NdotV, float sheenRoughness){
  sheenRoughness = max(sheenRoughness, 0.000001);
  float alphaG = sheenRoughness * sheenRoughness;
  return clamp(1.0 / ((1.0 + lambdaSheen(NdotV, alphaG) + lambdaSheen(NdotL, alphaG)) * (4.0 * NdotV * NdotL)), 0.0, 1.0);
}

float D_Charlie(float sheenRoughness, float NdotH){
  sheenRoughness = max(sheenRoughness, 0.000001);
  float alphaG = sheenRoughness * sheenRoughness;
  float invR = 1.0 / alphaG;
  float cos2h = NdotH * NdotH;
  float sin2h = 1.0 - cos2h;
  return (2.0 + invR) * pow(sin2h, invR * 0.5) / (2.0 * PBR_PI);
}

vec3 BRDF_lambertian(vec3 f0, vec3 f90, vec3 diffuseColor, float specularWeight, float VdotH){
  return (1.0 - specularWeight * F_Schlick(f0, f90, VdotH)) * (diffuseColor / PBR_PI);
}

vec3 BRDF_specularGGX(vec3 f0, vec3 f90, float alphaRoughness, float specularWeight, float VdotH, float NdotL, float NdotV, float NdotH){
  vec3 F = F_Schlick(f0, f90, VdotH);
  float Vis = V_GGX(NdotL, NdotV, alphaRoughness);
  float D = D_GGX(NdotH, alphaRoughness);
  return specularWeight * F * Vis * D;
}

vec3 BRDF_specularSheen(vec3 sheenColor, float sheenRoughness, float NdotL, float NdotV, float NdotH){
  float sheenDistribution = D_Charlie(sheenRoughness, NdotH);
  float sheenVisibility = V_Sheen(NdotL, NdotV, sheenRoughness);
  return sheenColor * sheenDistribution * sheenVisibility;
}

)GLSL");

// A single rational curve per channel, clamped to [0,1]. The toneMap body multiplies by exposure
// before calling it.
NV_SNIPPET(SToneMapNarkowicz, R"GLSL(vec3 toneMapACES_Narkowicz(vec3 p_Color){
  const float A = 2.51;
  const float B = 0.03;
  const float C = 2.43;
  const float D = 0.59;
  const float E = 0.14;
  return clamp((p_Color * (A * p_Color + B)) / (p_Color * (C * p_Color + D) + E), 0.0, 1.0);
}

)GLSL");

// The colour goes through the input matrix, the fitted curve and the output matrix, in that order,
// then is clamped to [0,1].
NV_SNIPPET(SToneMapHill, R"GLSL(const mat3 ACESInputMat = mat3(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);
const mat3 ACESOutputMat = mat3(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);

vec3 RRTAndODTFit(vec3 p_Color){
  vec3 a = p_Color * (p_Color + 0.0245786) - 0.000090537;
  vec3 b = p_Color * (0.983729 * p_Color + 0.4329510) + 0.238081;
  return a / b;
}

vec3 toneMapACES_Hill(vec3 p_Color){
  p_Color = ACESInputMat * p_Color;
  p_Color = RRTAndODTFit(p_Color);
  p_Color = ACESOutputMat * p_Color;
  return clamp(p_Color, 0.0, 1.0);
}

)GLSL");

// Subtracting E/F pins the curve's origin. At x 0 the first term is D*E/(D*F) = E/F, so the result
// is 0.
NV_SNIPPET(SToneMapUncharted2Curve, R"GLSL(vec3 Uncharted2Tonemap(vec3 x){
  const float A = 0.15;
  const float B = 0.50;
  const float C = 0.10;
  const float D = 0.20;
  const float E = 0.02;
  const float F = 0.30;
  return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
}

)GLSL");

// p_Mode is a bit set: without bit 1 the function returns 1, meaning no fog. Linear wins over EXP,
// which wins over EXP2. Worked example for linear: start 10, end 50 and distance 30 give
// (50-30)/40 = 0.5. The result is a visibility factor, so callers mix toward the fog colour by one
// minus it.
NV_SNIPPET(SFogFunc, R"GLSL(#define GLI_FOG_ENABLED 1
#define GLI_FOG_MODE_LINEAR 2
#define GLI_FOG_MODE_EXP 4
#define GLI_FOG_MODE_EXP2 8

float computeFog(int p_Mode, float p_Start, float p_End, float p_Density, vec3 p_VertPos, vec3 p_EyePos){
  if((p_Mode & GLI_FOG_ENABLED) == 0) return 1.0;
  float l_Distance = distance(p_VertPos, p_EyePos);
  float l_Fog;
  if((p_Mode & GLI_FOG_MODE_LINEAR) != 0){
    l_Fog = (p_End - l_Distance) / (p_End - p_Start);
  } else if((p_Mode & GLI_FOG_MODE_EXP) != 0){
    l_Fog = exp(-l_Distance * p_Density);
  } else {
    l_Fog = exp(-(l_Distance * p_Density) * (l_Distance * p_Density));
  }
  return clamp(l_Fog, 0.0, 1.0);
}

)GLSL");

// ============================================================================================
// Fragment stage: main
// ============================================================================================

NV_SNIPPET(SClippingPlane, R"GLSL(  const int c_ClipPlaneFlag = 0x01;
  if(((_Options & c_ClipPlaneFlag) != 0) && ($v_ClipDistance < 0.0)) discard;
)GLSL");

// The depth stored here is what the non-deferred transparency output writes into o_Position.w.
NV_SNIPPET(STransfVertPos, R"GLSL(  LOCALS.TransfVertPos = $v_TransfVertPos.xyz;
  LOCALS.FragDepth = gl_FragCoord.z;
)GLSL");

// Multiplying a vector on the left by a matrix in GLSL applies the transpose, so this puts the
// eye-to-fragment vector into tangent space. It also declares l_POMViewDir, which SPOMTexCoord
// needs, so the two must be emitted in this order.
NV_SNIPPET(SPOMViewDir, R"GLSL(  LOCALS.Normal = $v_TBN[2];
  vec3 l_POMViewDir = normalize((_EyePos.xyz * $v_TBN) - (LOCALS.TransfVertPos.xyz * $v_TBN));
)GLSL");

// The v axis is flipped before the parallax search, and the search result replaces
// LOCALS.TexCoord0 for every later sample in main.
NV_SNIPPET(SPOMTexCoord, R"GLSL(  vec2 l_POMTexCoord = vec2(LOCALS.TexCoord0.x, 1.0 - LOCALS.TexCoord0.y);
  LOCALS.TexCoord0 = ParallaxOcclusionMapping(_PassData[0]._NormalIntensity, _PassData[0]._ParallaxLevels, _POMTexture, l_POMTexCoord, l_POMViewDir, 0.0);
)GLSL");

// Fragments whose shifted coordinates leave [0,1] on either axis are discarded, which cuts the
// silhouette at texture borders.
NV_SNIPPET(SPOMDiscard, R"GLSL(  if(LOCALS.TexCoord0.x > 1.0 || LOCALS.TexCoord0.y > 1.0 || LOCALS.TexCoord0.x < 0.0 || LOCALS.TexCoord0.y < 0.0) discard;
)GLSL");

// Declares N, V, l_NdotV, F0, l_CDiff, l_SpecularWeight and l_LightIntensity for the lights loop
// and the merged output. A shininess above 1 is read as a percentage, so 50 becomes 0.5. Shading
// starts at (1,1) and each light multiplies into it.
NV_SNIPPET(SPBRShading, R"GLSL(  vec3 N = LOCALS.Normal.xyz;
  vec3 V = LOCALS.FragViewDir.xyz;
  float l_NdotV = max(0.0, dot(N, V));
  float l_Shininess = _Material[0]._Shininess;
  if(l_Shininess > 1.0) l_Shininess /= 100.0;
  float l_SpecularWeight = 1.0;
  vec3 F90 = vec3(1.0);
  float ior = 1.5;
  LOCALS.Shading = vec2(1.0, 1.0);
  float l_LightIntensity = 0.0;
  vec3 F0;
  vec3 l_CDiff;
)GLSL");

// Assigns l_Roughness, which the factor step declared earlier. Worked example: shininess 0.5 and
// texel alpha 0.8 give roughness 1 - 0.4 = 0.6. The diffuse colour is reduced by the strongest F0
// channel.
NV_SNIPPET(SPBRSpecularGlossiness, R"GLSL(  F0 = _Material[0]._Specular.rgb;
  vec4 l_SpecularTexel = sRGBToLinear(tex2D(_SpecularMapTexture, LOCALS.TexCoord0));
  l_Roughness = l_Shininess * l_SpecularTexel.a;
  F0 *= l_SpecularTexel.rgb;
  l_Roughness = 1.0 - l_Roughness;
  l_CDiff = l_Albedo * (1.0 - max(max(F0.r, F0.g), F0.b));
)GLSL");

// Raising metallic moves the diffuse colour toward black and F0 from 0.04 toward the albedo. With
// ior fixed at 1.5, applyIorToRoughness multiplies by clamp(1.0, 0, 1) = 1, leaving roughness
// unchanged.
NV_SNIPPET(SPBRMetallicRoughness, R"GLSL(  l_CDiff = mix(l_Albedo, vec3(0.0), l_Metallic);
  l_Roughness = applyIorToRoughness(l_Roughness, ior);
  F0 = mix(Fdielectric, l_Albedo, l_Metallic);
)GLSL");

// Worked example: roughness 0.5 gives alpha roughness 0.25 for the GGX terms. The accumulators are
// zeroed so the lights loop can add into them.
NV_SNIPPET(SPBRPrepareEnd, R"GLSL(  float l_AlphaRoughness = l_Roughness * l_Roughness;
  LOCALS.Diffuse = vec3(0.0);
  LOCALS.Specular = vec3(0.0);
  LOCALS.Ambient = vec3(0.0);
)GLSL");

// This is indented as a loop body over i; the loop itself is not part of this text. It declares
// l_Falloff, which the per-light shading after it multiplies in. Directional lights get
// attenuation 1, and every light adds its attenuation to SceneAttenuation.
NV_SNIPPET(SLightShadingHead, R"GLSL(    LOCALS.LightType = _Lights[i]._LightType;
    LOCALS.LightDist = GetLightDir(@I, $v_TransfVertPos, LOCALS.LightDir, LOCALS.LightVec);
    float l_Falloff = 1.0;
    if(LOCALS.LightType == 2) l_Falloff = computeSpotFalloff(LOCALS.LightDir, LOCALS.LightVec);
    if(LOCALS.LightType == 0){
      LOCALS.Attenuation = 1.0;
    } else {
      LOCALS.Attenuation = getAttenuation(@I, LOCALS.LightDist, LOCALS.LightVec);
    }
    LOCALS.SceneAttenuation += LOCALS.Attenuation;
)GLSL");

// Radiance is the light's diffuse colour times attenuation times N·L. It feeds both the Lambertian
// and the GGX terms. Light intensities are summed here and averaged later in the merged PBR sum.
NV_SNIPPET(SLightShadingPBR, R"GLSL(    vec3 L = LOCALS.LightDir.xyz;
    vec3 H = normalize(V + L);
    l_LightIntensity += _Lights[i]._Intensity;
    float NdotL = max(0.0, dot(N, L));
    float NdotH = max(0.0, dot(N, H));
    float VdotH = max(0.0, dot(V, H));
    vec3 l_Radiance = _Lights[i]._Diffuse.rgb * LOCALS.Attenuation * NdotL;
    LOCALS.Diffuse += l_Radiance * BRDF_lambertian(F0, F90, l_CDiff, l_SpecularWeight, VdotH);
    LOCALS.Specular += l_Radiance * BRDF_specularGGX(F0, F90, l_AlphaRoughness, l_SpecularWeight, VdotH, NdotL, l_NdotV, NdotH);
    LOCALS.Shading *= vec2(LOCALS.Attenuation) * vec2(l_Falloff);
)GLSL");

// Shading is scaled by _ShadingIntensity before the diffuse term uses it. Ambient is added per
// light without any attenuation.
NV_SNIPPET(SLightingSum, R"GLSL(    LOCALS.Shading *= _ShadingIntensity;
    LOCALS.Ambient += _Lights[i]._Ambient.rgb;
    LOCALS.Diffuse += _Lights[i]._Diffuse.rgb * _Lights[i]._Intensity * LOCALS.Shading.x;
)GLSL");

// The mip level grows with roughness: 0.5 gives level 4. The refraction ratio is 1/1.52, and the
// reflection sample goes through the split-sum GGX term. l_AO, l_NdotV, F0 and l_Roughness come
// from PBR preparation, hence the LIGHTING condition.
NV_SNIPPET(SEnvironmentPBR, R"GLSL(  vec3 l_EnvViewDir = normalize(LOCALS.FragViewDir);
  vec3 l_EnvNormal = $v_TBN[2];
  float l_MipMapLevel = l_Roughness * 8.0;
  if(_PassData[0]._RefractionPower > 0.0){
    vec3 l_RefrDir = $v_TransfVertPos.xyz + refract(l_EnvViewDir, l_EnvNormal, 1.0 / 1.52);
    vec4 l_EnvTex = texture(_EnvironmentTexture, l_RefrDir, l_MipMapLevel);
    LOCALS.Diffuse += (l_EnvTex.rgb * _PassData[0]._RefractionPower) * l_AO;
  }
  if(_PassData[0]._ReflectionPower > 0.0){
    vec3 l_ReflDir = $v_TransfVertPos.xyz + -reflect(l_EnvViewDir, l_EnvNormal);
    vec4 l_EnvTex = texture(_EnvironmentTexture, l_ReflDir, l_MipMapLevel) * _PassData[0]._ReflectionPower;
    LOCALS.Specular += getIBLRadianceGGX(l_EnvTex.rgb, l_NdotV, l_Roughness, F0, l_SpecularWeight);
  }
)GLSL");

// Both mixes are always emitted. A power of 0 leaves the base colour unchanged and a power of 1
// replaces it with the cube sample.
NV_SNIPPET(SEnvironment, R"GLSL(  vec3 l_EnvViewDir = normalize(LOCALS.FragViewDir);
  vec3 l_EnvNormal = $v_TBN[2];
  vec3 l_RefrDir = $v_TransfVertPos.xyz + refract(l_EnvViewDir, l_EnvNormal, 1.0 / 1.52);
  LOCALS.BaseColor = mix(LOCALS.BaseColor, texCube(_EnvironmentTexture, l_RefrDir), _PassData[0]._RefractionPower);
  vec3 l_ReflDir = $v_TransfVertPos.xyz + reflect(l_EnvViewDir, l_EnvNormal);
  LOCALS.BaseColor = mix(LOCALS.BaseColor, texCube(_EnvironmentTexture, l_ReflDir), _PassData[0]._ReflectionPower);
)GLSL");

// This reads the projective coordinates that the vertex stage writes when REFLECTION is defined.
NV_SNIPPET(SReflection, R"GLSL(  if(_PassData[0]._ReflectionPower > 0.0){
    vec4 l_ReflTex = tex2DProj(_ReflectionTexture, $v_ReflProjTextureCoords);
    LOCALS.BaseColor = mix(LOCALS.BaseColor, l_ReflTex, _PassData[0]._ReflectionPower);
  }
)GLSL");

// The refraction texture is sampled with the untiled mesh coordinates, not LOCALS.TexCoord0.
NV_SNIPPET(SRefraction, R"GLSL(  if(_PassData[0]._RefractionPower > 0.0){
    vec4 l_RefrTex = tex2D(_RefractionTexture, $v_TexCoord0);
    LOCALS.BaseColor = mix(LOCALS.BaseColor, l_RefrTex, _PassData[0]._RefractionPower);
  }
)GLSL");

// The unlit colour is the sum of all material colour terms, with emissive scaled by its alpha,
// times the base colour.
NV_SNIPPET(SMergedUnlit, R"GLSL(  LOCALS.SumColor = (_Material[0]._Emissive.rgb * _Material[0]._Emissive.a + _Material[0]._Ambient.rgb + _Material[0]._Diffuse.rgb + _Material[0]._Specular.rgb) * LOCALS.BaseColor.rgb;
)GLSL");

// Worked example: three lights with intensities 1, 2 and 3 average to 2. With no lights the factor
// is 1, which keeps the division away from zero.
NV_SNIPPET(SMergedPBRSum, R"GLSL(  if(_LightsCount > 0){
    l_LightIntensity /= float(_LightsCount);
  } else {
    l_LightIntensity = 1.0;
  }
  LOCALS.Diffuse += LOCALS.Specular;
  LOCALS.Diffuse += LOCALS.Ambient * LOCALS.Shading.y;
  LOCALS.SumColor = LOCALS.Diffuse * _ShadingIntensity * LOCALS.Shading.x;
)GLSL");

// The emissive term is added after tone mapping and after the light-intensity and attenuation
// scaling, so none of those affect it.
NV_SNIPPET(SMergedPBREnd, R"GLSL(  LOCALS.SumColor *= l_LightIntensity;
  LOCALS.SumColor *= clamp(LOCALS.SceneAttenuation, 0.0, 1.0);
  LOCALS.SumColor += LOCALS.Emissive;
)GLSL");

// SceneAttenuation is clamped to [0,1], so many lights cannot brighten the result beyond the
// unattenuated sum.
NV_SNIPPET(SMergedLit, R"GLSL(  LOCALS.Specular *= LOCALS.SpecularColor;
  LOCALS.SumColor = _Material[0]._Ambient.rgb * LOCALS.Ambient + _Material[0]._Diffuse.rgb * LOCALS.Diffuse + LOCALS.Specular;
  LOCALS.SumColor = clamp(LOCALS.SceneAttenuation, 0.0, 1.0) * (LOCALS.SumColor * LOCALS.BaseColor.rgb);
  LOCALS.SumColor += LOCALS.Emissive;
)GLSL");

// Worked example: two fully lit shadow tests sum to 2, which is clamped to 1, so shadows only
// darken.
NV_SNIPPET(SMergedShadow, R"GLSL(  LOCALS.ShadowSum = clamp(LOCALS.ShadowSum, 0.0, 1.0);
  LOCALS.SumColor *= LOCALS.ShadowSum;
)GLSL");

// Worked example: depth ratio 1 gives a weight of about 0.03, and 0.5 gives 0.03/0.0625 = 0.48,
// with the weight kept in [0.01, 3000]. Colour is premultiplied by alpha. The else branch is left
// open, so the caller must close it.
NV_SNIPPET(SWeightedBlended, R"GLSL(  if(l_IsTranslucent){
    vec4 l_Color = o_Albedo;
    float l_Distance = abs($v_WorldViewProjVertPos.z / _EyePos.z);
    float l_DepthWeight = clamp(0.03 / (0.00001 + pow(l_Distance, 4.0)), 0.01, 3000.0);
    float l_Weight = max(min(1.0, max(max(l_Color.r, l_Color.g), l_Color.b) * LOCALS.Alpha), LOCALS.Alpha) * l_DepthWeight;
    o_Albedo = vec4(l_Color.rgb * LOCALS.Alpha, LOCALS.Alpha) * l_Weight;
    o_Alpha = LOCALS.Alpha;
    o_Emissive = LOCALS.Emissive;
  } else {
    o_Position = vec4(LOCALS.TransfVertPos.xyz, $v_WorldViewProjVertPos.z);
)GLSL");

#undef NV_SNIPPET

// "  <text>" followed by a line end.
void Line(TWriter& W, std::string_view AText) { W << AText << "\r\n"; }

}  // namespace

// ============================================================================================
// Vertex stage
// ============================================================================================

void TNorvaleGLSLTransformFuncsNode::AppendText(std::string& AOut) const {
  // Emitted unconditionally. The plain-form vertex snippets call these helpers.
  TWriter W(AOut, *this);
  W << STransformFuncs;
}

void TNorvaleGLSLGetTextureFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // This selects the texture2D-based wrappers for the deprecated dialect.
  const bool deprecated = W.Has("DEPRECATED");
  // Emitted unconditionally, because PBR preparation and tone mapping call these conversions
  // whichever other features are on.
  W << SGammaFuncs;
  // Reflection, refraction and the specular maps sample through the helpers too, with or
  // without texturing (the vertex-colour material takes texturing out).
  const bool specularMap =
      W.Has("LIGHTING") && (W.Has("SPECULARMAP") || (W.Has("PBR") && W.Has("SpecularMapTexture")));
  if (W.Has("USE_TEXTURE") || W.Has("ENVIRONMENT") || W.Has("DISPLACEMENT") || W.Has("REFLECTION") ||
      W.Has("REFRACTION") || specularMap)
    W << (deprecated ? STextureWrappersDeprecated : STextureWrappers);
  // The packed normal helpers are independent of the wrappers above and follow the same dialect
  // choice.
  if (W.Has("PACKED_NORMAL")) W << (deprecated ? SPackedTextureFuncsDeprecated : SPackedTextureFuncs);
}

// Emits nothing outside the vertex shader. There it writes one line break, and a second one when
// SHADOW is defined.
void TNorvaleGLSLMatricesOutNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("VERTEXSHADER")) return;
  W << "\r\n";
  if (W.Has("SHADOW")) W << "\r\n";
}

// w is 1 so the model and projection matrices apply their translation.
void TNorvaleGLSLGetVertexPositionNode::AppendText(std::string& AOut) const {
  AOut += "  LOCALS.Position = vec4(a_Position, 1.0);\r\n";
}

// This must come before DisplacementMappingApply, which adds the LOCALS.Displace computed here.
void TNorvaleGLSLDisplacementMappingGetNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("DISPLACEMENT")) W << SDisplacementGet;
}

void TNorvaleGLSLDisplacementMappingApplyNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The displacement has w 0, so adding it moves the position without changing its w.
  if (W.Has("DISPLACEMENT")) W << "  LOCALS.Position += LOCALS.Displace;\r\n\r\n";
}

void TNorvaleGLSLClippingPlaneGetNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The plane is kept in LOCALS so the output node can compute v_ClipDistance against it.
  if (W.Has("CLIPPINGPLANE")) W << "  LOCALS.ClippingPlane = _ClippingPlane;\r\n";
}

void TNorvaleGLSLVertexShaderOutputNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // This comes first because the point-size step and the output node read TransfVertexPos and
  // WorldViewProjVertPos.
  W << (W.Structs() ? SPositionsStruct : SPositionsPlain);
  W << "  LOCALS.TexCoord0 = a_TexCoord0;\r\n  LOCALS.Color0 = a_Color;\r\n";
  if (W.Has("USE_TEXCOORD1")) Line(W, "  LOCALS.TexCoord1 = a_TexCoord1;");
  if (W.Has("USE_TEXCOORD2")) Line(W, "  LOCALS.TexCoord2 = a_TexCoord2;");
  if (W.Has("USE_TEXCOORD3")) Line(W, "  LOCALS.TexCoord3 = a_TexCoord3;");
  // Mapped normals take the model matrix directly. Otherwise the inverse-transpose frame is used,
  // in its struct or helper-based form.
  if (W.Has("POM") || W.Has("NORMALMAP"))
    W << SNormalFrameMapped;
  else
    W << (W.Structs() ? SNormalFrameStruct : SNormalFramePlain);
  // These coordinates feed tex2DProj in the fragment reflection snippet.
  if (W.Has("REFLECTION"))
    Line(W, W.Varying("v_ReflProjTextureCoords") +
                " = (_PassData[0]._ReflectTextureMatrix * a_ModelMatrix) * LOCALS.Position;");
}

void TNorvaleGLSLAdjustPointSizeNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // This must follow the positions step, since it reads WorldViewProjVertPos.w.
  if (W.Has("USE_POINTSPRITE")) W << SAdjustPointSize;
}

void TNorvaleGLSLVertexPositionOutputNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // A negative distance here makes the fragment clipping snippet discard when the clip option bit
  // is set.
  if (W.Has("CLIPPINGPLANE"))
    Line(W, "  " + W.Varying("v_ClipDistance") +
                " = dot(vec4(LOCALS.TransfVertexPos.xyz, 1.0), LOCALS.ClippingPlane);");
  W << SFrameOut;
  // Emits one varying per extra coordinate set, matching the USE_TEXCOORD tests in
  // VertexShaderOutput.
  for (const char* n : {"1", "2", "3"})
    if (W.Has(std::string("USE_TEXCOORD") + n))
      Line(W, "  " + W.Varying(std::string("v_TexCoord") + n) + " = LOCALS.TexCoord" + n + ";");
  W << SPositionOut;
  // The model matrix varying and the displacement varying are written only in struct mode. The
  // shadow call in the lights loop reads v_ModelMatrix.
  if (W.Structs()) {
    Line(W, "  vars.v_ModelMatrix = a_ModelMatrix;");
    if (W.Has("DISPLACEMENT") && W.Has("DISPLACE_VAR")) Line(W, "  vars.v_Displace = LOCALS.Displace;");
  }
}

// ============================================================================================
// Fragment stage: functions
// ============================================================================================

void TNorvaleGLSLPackingFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The unpacking helpers are only needed when lighting reads packed normals.
  if (W.Has("LIGHTING") && W.Has("PACKED_NORMAL")) W << SPackingFuncs;
}

void TNorvaleGLSLGetDirLightDirectionFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SDirLightDir;
}

void TNorvaleGLSLGetPointLightDirectionFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SPointLightDir;
}

void TNorvaleGLSLGetSpotLightDirectionFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SSpotLightDir;
}

void TNorvaleGLSLGetLightDirectionFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SLightDir;
}

void TNorvaleGLSLGetSpotFalloffFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SSpotFalloff;
}

void TNorvaleGLSLGetLightAttenuationFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("LIGHTING")) W << SAttenuation;
}

void TNorvaleGLSLGetShadingFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Lambert's term is emitted with lighting on whatever the specular model.
  if (!W.Has("LIGHTING")) return;
  W << SDiffuseFunc;
  // Phong wins when both are defined.
  if (W.Has("PHONG"))
    W << SPhongFunc;
  else if (W.Has("BLINNPHONG"))
    W << SBlinnFunc;
}

// The atlas function is emitted only when USE_TEXTURE_ATLAS is defined, and base-colour code calls
// it under that same define.
void TNorvaleGLSLGetTextureAtlasFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("USE_TEXTURE_ATLAS")) return;
  const std::string& text = SAtlasFunc.Text(W.Structs());
  const std::string_view marker = "%TEXTURE%";
  // The shown template contains "%TEXTURE%" exactly once and Expand leaves '%' untouched, so the
  // search finds it. With DEPRECATED the line becomes "p_Color = texture2D(p_Texture, ...)".
  const std::size_t at = text.find(marker);
  W << std::string_view(text).substr(0, at) << (W.Has("DEPRECATED") ? "texture2D" : "texture")
    << std::string_view(text).substr(at + marker.size());
}

void TNorvaleGLSLBasicShadowFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("SHADOW")) return;
  // SHADOWMAPPING wins when both shadow kinds are defined. AddShadow makes the same choice, so the
  // call matches the function's signature.
  if (W.Has("SHADOWMAPPING"))
    W << SShadowMapping;
  else if (W.Has("VARIANCESHADOWMAPPING"))
    W << (W.Structs() ? SVarianceShadowStruct : SVarianceShadowPlain);
}

void TNorvaleGLSLBumpFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("BUMP")) return;
  // POM drops the DirectX conversion helper and the intensity scaling, and keeps the head and tail
  // of CalcBumpedNormal.
  const bool pom = W.Has("POM");
  if (!pom) W << SConvertDirectXNormal;
  W << SBumpedNormalHead;
  if (!pom) W << SBumpedNormalIntensity;
  W << SBumpedNormalTail;
}

void TNorvaleGLSLPOMFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("POM")) W << SPOMFunc;
}

void TNorvaleGLSLPBRFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("PBR")) W << SPBRFuncs;
}

void TNorvaleGLSLToneMappingFuncsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Shares the first-match rule with the merged output and tonemapping nodes, so all of them agree
  // on whether toneMap exists.
  const char* define = ActiveGLSLToneMapping(W.Builder());
  if (!define) return;
  const std::string_view tone = define;
  const bool pbr = W.Has("PBR");
  // With PBR, toneMap returns sRGB through linearTosRGB for the five branches that use this
  // ending. Otherwise those branches return the colour still linear.
  const char* pbrEnd = pbr ? "  return linearTosRGB(p_Color);\r\n" : "  return p_Color;\r\n";
  // The Reinhard, luma-based, Rombindahouse and Uncharted2 branches end with this gamma step
  // whatever PBR is.
  const char* gammaEnd = "  return pow(p_Color, vec3(INV_GAMMA));\r\n";
  // Helper curves are written before toneMap because GLSL needs a function declared before its
  // first call.
  if (tone == "TONEMAP_ACES_NARKOWICZ") W << SToneMapNarkowicz;
  if (tone == "TONEMAP_ACES_HILL" || tone == "TONEMAP_ACES_HILL_EXPOSURE_BOOST") W << SToneMapHill;
  if (tone == "TONEMAP_UNCHARTED2") W << SToneMapUncharted2Curve;
  W << "vec3 toneMap(vec3 p_Color, in float p_Exposure){\r\n";
  if (tone == "TONEMAP_EXPOSURE") {
    W << "  p_Color *= p_Exposure;\r\n" << pbrEnd;
  } else if (tone == "TONEMAP_ACES_NARKOWICZ") {
    W << "  p_Color = toneMapACES_Narkowicz(p_Color * p_Exposure);\r\n" << pbrEnd;
  } else if (tone == "TONEMAP_ACES_HILL") {
    W << "  p_Color = toneMapACES_Hill(p_Color * p_Exposure);\r\n" << pbrEnd;
  } else if (tone == "TONEMAP_ACES_HILL_EXPOSURE_BOOST") {
    // Dividing by 0.6 boosts exposure: an exposure of 1.2 feeds the curve 2.0 times the colour.
    W << "  p_Color = toneMapACES_Hill(p_Color * p_Exposure / 0.6);\r\n" << pbrEnd;
  } else if (tone == "TONEMAP_REINHARD") {
    // Worked example: colour 1 with exposure 1 gives l_Exposure 1.5 and 1.5/(1+1/1.5) = 0.9 before
    // gamma.
    W << "  float l_Exposure = p_Exposure * 1.5;\r\n"
         "  p_Color = p_Color * l_Exposure / (1.0 + p_Color / l_Exposure);\r\n"
      << gammaEnd;
  } else if (tone == "TONEMAP_LUMABASED_REINHARD") {
    // Only luma is compressed and the colour is rescaled by the ratio. A luma of 1 maps to 0.5,
    // halving the colour. A black colour divides zero by zero.
    W << "  p_Color *= p_Exposure;\r\n"
         "  float l_Luma = dot(p_Color, vec3(0.2126, 0.7152, 0.0722));\r\n"
         "  float l_ToneMappedLuma = l_Luma / (1.0 + l_Luma);\r\n"
         "  p_Color *= l_ToneMappedLuma / l_Luma;\r\n"
      << gammaEnd;
  } else if (tone == "TONEMAP_WP_LUMABASED_REINHARD") {
    // With white 2, a luma of 1 maps to 1*(1+0.25)/2 = 0.625.
    W << "  const float l_White = 2.0;\r\n"
         "  p_Color *= p_Exposure;\r\n"
         "  float l_Luma = dot(p_Color, vec3(0.2126, 0.7152, 0.0722));\r\n"
         "  float l_ToneMappedLuma = l_Luma * (1.0 + l_Luma / (l_White * l_White)) / (1.0 + l_Luma);\r\n"
         "  p_Color *= l_ToneMappedLuma / l_Luma;\r\n"
      << gammaEnd;
  } else if (tone == "TONEMAP_ROMBINDAHOUSE") {
    W << "  p_Color = exp(-1.0 / (2.72 * (p_Color * p_Exposure) + 0.15));\r\n" << gammaEnd;
  } else if (tone == "TONEMAP_FILMIC") {
    // Colour below 0.004 after exposure is floored at 0. The curve's result is returned with no
    // further gamma step.
    W << "  vec3 l_Color = max(vec3(0.0), p_Color * p_Exposure - 0.004);\r\n"
         "  return (l_Color * (6.2 * l_Color + 0.5)) / (l_Color * (6.2 * l_Color + 1.7) + 0.06);\r\n";
  } else {  // TONEMAP_UNCHARTED2
    // The ten table entries all have branches, so this one covers only TONEMAP_UNCHARTED2. Colour
    // is scaled by twice the exposure and normalised by the curve's value at 11.2.
    W << "  const float l_W = 11.2;\r\n"
         "  vec3 l_Current = Uncharted2Tonemap(p_Color * 2.0 * p_Exposure);\r\n"
         "  vec3 l_WhiteScale = 1.0 / Uncharted2Tonemap(vec3(l_W));\r\n"
         "  p_Color = l_Current * l_WhiteScale;\r\n"
      << gammaEnd;
  }
  // This closes toneMap, which every branch above writes into.
  W << "}\r\n\r\n";
}

void TNorvaleGLSLFogFuncNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Emitted unconditionally. FogApply always writes a call to computeFog.
  W << SFogFunc;
}

// ============================================================================================
// Fragment stage: main
// ============================================================================================

void TNorvaleGLSLClippingPlaneNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Needs v_ClipDistance, which the vertex output node writes only under CLIPPINGPLANE.
  if (W.Has("FRAGMENTSHADER") && W.Has("CLIPPINGPLANE")) W << SClippingPlane;
}

void TNorvaleGLSLSpecularColorNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The specular colour must be set here before SpecularMap adds to it and the merged output
  // multiplies by it.
  if (!W.Has("LIGHTING")) return;
  if (W.Has("USE_SPECULAR"))
    Line(W, "  LOCALS.SpecularColor = _Material[0]._Specular.rgb;");
  else
    Line(W, "  LOCALS.SpecularColor = vec3(0.0);");
}

void TNorvaleGLSLEmissiveColorNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Both branches assign, so later code that scales or adds LOCALS.Emissive always reads a set
  // value.
  if (W.Has("USE_EMISSIVE"))
    Line(W, "  LOCALS.Emissive = _Material[0]._Emissive.rgb * _Material[0]._Emissive.a;");
  else
    Line(W, "  LOCALS.Emissive = vec3(0.0);");
}

void TNorvaleGLSLGetTransfVertPosNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Must precede GetFragViewDir and the fragment steps that read LOCALS.TransfVertPos or
  // FragDepth.
  W << STransfVertPos;
}

void TNorvaleGLSLGetNormalNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // With BUMP defined, the normal comes from the parallax view-direction step or the bump-normal
  // call instead.
  if (!W.Has("BUMP")) Line(W, "  LOCALS.Normal = " + W.Varying("v_TBN[2]") + ";");
}

void TNorvaleGLSLGetFragViewDirNode::AppendText(std::string& AOut) const {
  // The view direction points from the fragment toward the eye and is unit length.
  AOut += "  LOCALS.FragViewDir = normalize(_EyePos.xyz - LOCALS.TransfVertPos.xyz);\r\n";
}

void TNorvaleGLSLTextureCoordsNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("USE_TEXTURE")) return;
  // Texture 0's tiling is applied to every coordinate set below.
  Line(W, "  vec2 l_Tiling0 = _Material[0]._Texture[0]._Tiling;");
  // mod wraps the tiled coordinate into [0,1). For example, u 0.3 with tiling 4 gives 1.2, which
  // wraps to 0.2.
  Line(W, "  LOCALS.TexCoord0 = mod(" + W.Varying("v_TexCoord0") + " * l_Tiling0, 1.0);");
  for (const char* n : {"1", "2", "3"})
    if (W.Has(std::string("USE_TEXCOORD") + n))
      Line(W, std::string("  LOCALS.TexCoord") + n + " = mod(" + W.Varying(std::string("v_TexCoord") + n) +
                  " * l_Tiling0, 1.0);");
}

void TNorvaleGLSLPOMApplyNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("POM")) return;
  W << SPOMViewDir;
  // Without texturing, only the normal and view direction are set, and the coordinates stay as the
  // mesh gives them.
  if (W.Has("USE_TEXTURE")) {
    W << SPOMTexCoord;
    if (W.Has("POM_DISCARD")) W << SPOMDiscard;
  }
}

void TNorvaleGLSLGetBumpNormalNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!(W.Has("LIGHTING") && W.Has("NORMALMAP") && W.Has("BUMP"))) return;
  // Untextured materials have no tiled LOCALS.TexCoord0, so the raw varying is sampled.
  const std::string uv = W.Has("USE_TEXTURE") ? "LOCALS.TexCoord0" : W.Varying("v_TexCoord0");
  Line(W, "  LOCALS.Normal = CalcBumpedNormal(" + W.Varying("v_TBN") +
              ", _PassData[0]._NormalIntensity, _NormalMapTexture, " + uv + ");");
}

void TNorvaleGLSLPBRPrepareNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!(W.Has("LIGHTING") && W.Has("PBR"))) return;
  // PBR_TEX gates every texture read below. Without it, all factors come from _PassData and the
  // material colour.
  const bool tex = W.Has("PBR_TEX");
  // 1. The albedo.
  if (tex && W.Has("PBR_TEX_ALBEDO") && W.Has("USE_TEXTURE0"))
    Line(W, "  LOCALS.BaseColor = sRGBToLinear(tex2D(_Texture0, LOCALS.TexCoord0));");
  else
    Line(W, "  LOCALS.BaseColor = _Material[0]._Diffuse.rgba;");
  // Alpha is taken from the base colour before any later step can change it.
  Line(W, "  LOCALS.Alpha = LOCALS.BaseColor.a;");
  // 2. Grey value for the factors that no texture gives.
  Line(W, "  vec3 l_Albedo = LOCALS.BaseColor.rgb;");
  // The grey value is declared only when at least one of metallic or roughness might fall back to
  // it. Grey albedo 0.5 gives 0.5*2.25 = 1.125, since the three weights sum to 1.
  if (!(tex && W.Has("PBR_TEX_METALLIC") && W.Has("PBR_TEX_ROUGHNESS") && W.Has("PBR_TEX_AO")))
    Line(W, "  float l_GrayScaleFlt = dot(l_Albedo, vec3(0.299, 0.587, 0.114)) * 2.25;");
  // 3. Metallic, roughness and ambient occlusion, each at least PBR_Epsilon.
  auto factor = [&](const char* AName, const char* ADefine, const char* ATexture, const char* AChannel,
                    const char* AFactor, bool AGrey) {
    const std::string name = AName;
    if (tex && W.Has(ADefine)) {
      Line(W, "  float " + name + " = tex2D(" + ATexture + ", LOCALS.TexCoord0)." + AChannel + ";");
      Line(W, std::string("  if(_PassData[0].") + AFactor + " > PBR_Epsilon) " + name + " *= _PassData[0]." +
                  AFactor + ";");
    } else if (AGrey) {
      Line(W, "  float " + name + " = l_GrayScaleFlt * _PassData[0]." + AFactor + ";");
    } else {
      Line(W, "  float " + name + " = _PassData[0]." + AFactor + ";");
    }
    Line(W, "  " + name + " = max(" + name + ", PBR_Epsilon);");
  };
  // Metallic, roughness and AO read the b, g and r channels. AO never falls back to the grey
  // value.
  factor("l_Metallic", "PBR_TEX_METALLIC", "_MetalnessTexture", "b", "_PBRMetallic", true);
  factor("l_Roughness", "PBR_TEX_ROUGHNESS", "_RoughnessTexture", "g", "_PBRRoughness", true);
  factor("l_AO", "PBR_TEX_AO", "_AmbientOcclusionTexture", "r", "_PBRAO", false);
  // 4. Emission.
  Line(W, "  LOCALS.Emissive *= PBR_EmissiveFac;");
  if (tex && W.Has("PBR_TEX_EMISSIVE")) Line(W, "  LOCALS.Emissive *= tex2D(_EmissiveTexture, LOCALS.TexCoord0).rgb;");
  // 5. to 7.
  W << SPBRShading;
  // The SpecularMapTexture define selects the specular-glossiness workflow. Without it, the
  // metallic-roughness one is used.
  if (!W.Has("SpecularMapTexture")) {
    W << SPBRMetallicRoughness;
  } else if (W.Has("USE_TEXTURE")) {
    W << SPBRSpecularGlossiness;
  } else {
    // Without texturing there are no tiled coordinates: the mesh's own ones.
    std::string text = SPBRSpecularGlossiness.Text(W.Structs());
    const std::string tiled = "LOCALS.TexCoord0";
    text.replace(text.find(tiled), tiled.size(), W.Varying("v_TexCoord0"));
    W << text;
  }
  // Written last because it squares the l_Roughness that either workflow has just finalised.
  W << SPBRPrepareEnd;
}

// ============================================================================================
// Fragment stage: lights loop
// ============================================================================================

void TNorvaleGLSLGetLightShadingNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("LIGHTING")) return;
  // The head comes first for both paths because it declares l_Falloff and sets LightDir and
  // Attenuation.
  W << SLightShadingHead;
  if (W.Has("PBR")) {
    W << SLightShadingPBR;
    // PBR accumulates inside its own snippet and skips the Phong/Blinn lines below.
    return;
  }
  Line(W, "    LOCALS.Shading.x = lightComputeDiffuse(LOCALS.Normal, LOCALS.LightDir.xyz);");
  Line(W, "    LOCALS.Shading.y = 0.0;");
  // Uses the same Phong-over-Blinn rule as GetShadingFuncs, so the named function exists in the
  // text. With neither define set, Shading.y stays 0.
  const char* specular = W.Has("PHONG") ? "lightComputeSpecularPhong" : W.Has("BLINNPHONG") ? "lightComputeSpecular" : nullptr;
  if (specular) {
    // Shininess at or below 0.001 forces zero specular. pow with an exponent near 0 would
    // otherwise give about 1, full highlight everywhere.
    Line(W, "    if(_Material[0]._Shininess <= 0.001){");
    Line(W, "      LOCALS.Shading.y = 0.0;");
    Line(W, "    } else {");
    Line(W, std::string("      LOCALS.Shading.y = ") + specular +
                "(LOCALS.Normal, LOCALS.FragViewDir, LOCALS.LightDir.xyz, _Material[0]._Shininess);");
    Line(W, "    }");
  }
  Line(W, "    LOCALS.Shading *= vec2(LOCALS.Attenuation) * vec2(l_Falloff);");
}

void TNorvaleGLSLLightingSumNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // PBR adds its per-light terms in the shading snippet, so this sum is only for the classic
  // models.
  if (!W.Has("LIGHTING") || W.Has("PBR")) return;
  W << SLightingSum;
  if (W.Has("USE_SPECULAR")) Line(W, "    LOCALS.Specular += _Lights[i]._Specular.rgb * LOCALS.Shading.y;");
  // The line break separates this per-light block from whatever follows in the loop body.
  W << "\r\n";
}

void TNorvaleGLSLAddShadowNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!(W.Has("LIGHTING") && W.Has("SHADOW"))) return;
  const std::string call =
      "    LOCALS.ShadowSum += ShadowCalculation(_ShadowMapTexture0, _PassData[0]._ShadowMapMatrix[0], " +
      W.Varying("v_ModelMatrix");
  // Only the plain shadow-mapping form takes the light direction for its bias. With neither define
  // set, nothing is accumulated.
  if (W.Has("SHADOWMAPPING"))
    Line(W, call + ", LOCALS.LightDir);");
  else if (W.Has("VARIANCESHADOWMAPPING"))
    Line(W, call + ");");
}

// ============================================================================================
// Fragment stage: surface group
// ============================================================================================

void TNorvaleGLSLGetBaseColorNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  const bool texture0 = W.Has("USE_TEXTURE") && W.Has("USE_TEXTURE0");
  const bool vertexColor = W.Has("USE_VERTEXCOLOR");
  const std::string color0 = W.Varying("v_Color0");
  // The three sources of the base colour; the lit rule multiplies the alpha by the
  // vertex colour's too.
  auto baseColor = [&](bool ALit) {
    // Worked example: texture alpha 0.8 with vertex alpha 0.5 gives BaseColor.a 0.4. The lit rule
    // then multiplies by 0.5 again, giving 0.2, while the unlit rule keeps 0.4.
    if (texture0) {
      Line(W, "  LOCALS.BaseColor = tex2D(_Texture0, LOCALS.TexCoord0);");
      if (vertexColor) Line(W, "  LOCALS.BaseColor *= " + color0 + ";");
      Line(W, "  LOCALS.Alpha = LOCALS.BaseColor.a;");
      if (ALit && vertexColor) Line(W, "  LOCALS.Alpha *= " + color0 + ".a;");
    } else if (vertexColor) {
      Line(W, "  LOCALS.BaseColor = " + color0 + ";");
      Line(W, ALit ? "  LOCALS.Alpha = " + color0 + ".a;" : std::string("  LOCALS.Alpha = LOCALS.BaseColor.a;"));
    } else {
      Line(W, "  LOCALS.BaseColor = _Material[0]._Diffuse;");
      Line(W, ALit ? "  LOCALS.Alpha = _Material[0]._Diffuse.a;" : "  LOCALS.Alpha = LOCALS.BaseColor.a;");
    }
  };
  // With BUMP, PBR and LIGHTING all defined, this node writes nothing and relies on PBR
  // preparation.
  if (W.Has("BUMP") && W.Has("PBR")) {
    // With lighting the PBR preparation has set the base colour.
    if (!W.Has("LIGHTING")) baseColor(false);
    return;
  }
  // The bump path samples through BumpSum and ignores vertex colours.
  if (W.Has("BUMP")) {
    if (texture0)
      Line(W, "  LOCALS.BaseColor = BumpSum(_Texture0, LOCALS.TexCoord0, " + W.Normal() + ");");
    else
      Line(W, "  LOCALS.BaseColor = _Material[0]._Diffuse;");
    Line(W, "  LOCALS.Alpha = LOCALS.BaseColor.a;");
    return;
  }
  if (W.Has("USE_TEXTURE_ATLAS")) {
    if (W.Has("USE_POINTSPRITE")) {
      // The deprecated form passes a constant settings vector instead of the particle varying,
      // which only the struct/modern path supplies.
      const std::string settings = W.Has("DEPRECATED") ? "vec4(0.0, 1.0, 0.0, 1.0)" : W.Varying("v_ParticleSettings");
      Line(W, "  if(!GetTextureAtlasColor(_Texture0, LOCALS.TexCoord0, " + settings +
                  ", gl_PointCoord, _TextureSize, LOCALS.BaseColor)) discard;");
    } else {
      // Coordinates are scaled into the atlas cell and offset. The settings (0,0,1,0) mean no
      // rotation, unchanged alpha scale and no radial fade.
      Line(W, "  vec2 l_OfsTexCoord0 = LOCALS.TexCoord0 / _TextureSize + _TextureOfs;");
      Line(W, "  if(!GetTextureAtlasColor(_Texture0, l_OfsTexCoord0, vec4(0.0, 0.0, 1.0, 0.0), vec2(0.0, 0.0), "
              "_TextureSize, LOCALS.BaseColor)) discard;");
    }
    // The atlas path writes the fragment colour straight away and returns before the lit/unlit
    // rule.
    Line(W, std::string("  ") + W.FragColor() + " = LOCALS.BaseColor;");
    Line(W, "  LOCALS.Alpha = LOCALS.BaseColor.a;");
    return;
  }
  // The lit rule is chosen by LIGHTING alone. PBR without BUMP still gets this base colour here.
  baseColor(W.Has("LIGHTING"));
}

void TNorvaleGLSLAlphaCutoffNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // x above 0.01 enables the test and y is the threshold. With x 1 and y 0.5, a base alpha of 0.3
  // is discarded.
  if (W.Has("USE_ALPHACUTOFF"))
    Line(W, "  if((_Material[0]._AlphaCutoff.x > 0.01) && (LOCALS.BaseColor.a < _Material[0]._AlphaCutoff.y)) discard;");
}

void TNorvaleGLSLSpecularMapNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // This adds to the colour that SpecularColor set, so that node must run first.
  if (!(W.Has("LIGHTING") && W.Has("SPECULARMAP"))) return;
  // Without texturing there are no tiled coordinates: the mesh's own ones, as the bump normal takes.
  const std::string uv = W.Has("USE_TEXTURE") ? "LOCALS.TexCoord0" : W.Varying("v_TexCoord0");
  Line(W, "  LOCALS.SpecularColor += tex2D(_SpecularMapTexture, " + uv + ").rgb;");
}

void TNorvaleGLSLAddEnvironmentNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (!W.Has("ENVIRONMENT")) return;
  // The physically based form needs the factors the PBR preparation computes under "LIGHTING".
  W << ((W.Has("PBR") && W.Has("LIGHTING")) ? SEnvironmentPBR : SEnvironment);
}

void TNorvaleGLSLAddReflectionNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("REFLECTION")) W << SReflection;
}

void TNorvaleGLSLAddRefractionNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  if (W.Has("REFRACTION")) W << SRefraction;
}

void TNorvaleGLSLMergedColorOutputNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The unlit path replaces the whole merge and never applies shadows.
  if (!W.Has("LIGHTING")) {
    W << SMergedUnlit;
    return;
  }
  if (W.Has("PBR")) {
    // In specular-glossiness mode the specular colour already came through F0, so only AO scales
    // the specular term.
    const bool glossiness = W.Has("SpecularMapTexture");
    Line(W, "  LOCALS.Diffuse *= _Material[0]._Diffuse.rgb * l_AO;");
    Line(W, glossiness ? "  LOCALS.Specular *= l_AO;"
                       : "  LOCALS.Specular *= _Material[0]._Specular.rgb * l_Shininess * l_AO;");
    Line(W, "  LOCALS.Ambient = LOCALS.Diffuse * _Material[0]._Ambient.rgb * l_AO;");
    // With no environment map, an IBL term is still added using F0 itself as the incoming light.
    if (!W.Has("ENVIRONMENT"))
      Line(W, "  LOCALS.Specular += getIBLRadianceGGX(F0, l_NdotV, l_Roughness, F0, l_SpecularWeight);");
    W << SMergedPBRSum;
    // PBR tone-maps here, before the intensity and emissive steps. Without a tone-mapping define,
    // it converts to sRGB instead.
    if (ActiveGLSLToneMapping(W.Builder()))
      Line(W, "  LOCALS.SumColor = toneMap(LOCALS.SumColor, _Material[0]._ToneMapExp);");
    else
      Line(W, "  LOCALS.SumColor = linearTosRGB(LOCALS.SumColor);");
    W << SMergedPBREnd;
  } else {
    W << SMergedLit;
  }
  // Shadows multiply the merged colour in both lit paths, after emissive has been added.
  if (W.Has("SHADOW")) W << SMergedShadow;
}

void TNorvaleGLSLTonemappingNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // With PBR the merged colour has been tone-mapped already.
  if (!W.Has("PBR") && ActiveGLSLToneMapping(W.Builder()))
    Line(W, "  LOCALS.SumColor = toneMap(LOCALS.SumColor, _Material[0]._ToneMapExp);");
}

void TNorvaleGLSLBrightnessColorNode::AppendText(std::string& AOut) const {
  // Brightness scales the final colour uniformly, after tone mapping.
  AOut += "  LOCALS.SumColor *= _Brightness;\r\n";
}

void TNorvaleGLSLFragColorOutputNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // _Features.x scales the alpha just before it is written out.
  Line(W, "  LOCALS.Alpha *= _Material[0]._Features.x;");
  Line(W, std::string("  ") + W.FragColor() + " = vec4(LOCALS.SumColor, LOCALS.Alpha);");
}

void TNorvaleGLSLColorClipNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The comparison reads the colour already written to the output, so this must follow
  // FragColorOutput.
  if (!W.Has("USE_COLORCLIP")) return;
  const std::string c = W.FragColor();
  // A fragment is discarded only when all three channels lie within _Clipping.a of the key. With
  // key (1,0,1) and tolerance 0.1, the colour (0.95,0.05,1) is discarded.
  Line(W, "  if((abs(" + c + ".r - _Material[0]._Clipping.r) < _Material[0]._Clipping.a) && (abs(" + c +
              ".g - _Material[0]._Clipping.g) < _Material[0]._Clipping.a) && (abs(" + c +
              ".b - _Material[0]._Clipping.b) < _Material[0]._Clipping.a)) discard;");
}

void TNorvaleGLSLFogApplyNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // Struct mode follows the dialect rule. Plain mode always targets gl_FragColor.
  const std::string target = W.Structs() ? W.FragColor() : std::string("gl_FragColor");
  // computeFog returns visibility, so one minus it is the fog weight. Visibility 1 leaves the
  // colour unchanged.
  Line(W, "  " + target + " = mix(" + target +
              ", _FogColor, 1.0 - computeFog(_FogMode, _FogStart, _FogEnd, _FogDensity, LOCALS.TransfVertPos.xyz, "
              "_EyePos.xyz));");
}

void TNorvaleGLSLWeightedBlendedOITNode::AppendText(std::string& AOut) const {
  TWriter W(AOut, *this);
  // The deprecated dialect has none of the o_ outputs written here, so nothing is emitted.
  if (W.Has("DEPRECATED")) return;
  const std::string normal = "    o_Normals = " + W.Normal() + ".xyz;";
  const std::string depth = W.Varying("v_WorldViewProjVertPos") + ".z";
  Line(W, "  const int c_IsTranslucent = 0x02;");
  Line(W, "  bool l_IsTranslucent = (_Options & c_IsTranslucent) != 0;");
  Line(W, "  if(l_IsTranslucent){");
  Line(W, "    if(LOCALS.Alpha < 0.003) discard;");
  // The deferred form closes the translucent branch after position and normal, then writes
  // ambient, emissive, specular and components for every fragment.
  if (W.Has("DEFERRED")) {
    Line(W, "    o_Position = vec4(LOCALS.TransfVertPos.xyz, " + depth + ");");
    Line(W, normal);
    Line(W, "  }");
    Line(W, "  o_Ambient = _Material[0]._Ambient.rgb;");
    Line(W, "  o_Emissive = LOCALS.Emissive;");
    // Without lighting there is no specular term to hand on.
    Line(W, W.Has("LIGHTING") ? "  o_Specular = LOCALS.Specular.rgb;" : "  o_Specular = vec3(0.0);");
    // Tiled coordinates are used only when atlas texturing produced them. Otherwise the mesh
    // coordinates are stored.
    const std::string uv = (W.Has("USE_TEXTURE_ATLAS") && W.Has("USE_TEXTURE")) ? "LOCALS.TexCoord0"
                                                                                   : W.Varying("v_TexCoord0");
    Line(W, "  o_Components = vec4(" + uv + ", 1.0, 1.0);");
  } else {
    // The forward form stores the depth captured from gl_FragCoord instead of the clip-space z.
    Line(W, "    o_Position = vec4(LOCALS.TransfVertPos.xyz, LOCALS.FragDepth);");
    Line(W, normal);
    Line(W, "    o_Emissive = LOCALS.Emissive;");
    Line(W, "  }");
  }
  // The snippet reopens the translucency test and leaves an else branch open. The lines after it
  // fill and close that branch.
  W << SWeightedBlended;
  Line(W, normal);
  Line(W, "    o_Emissive = LOCALS.Emissive;");
  Line(W, "    o_Alpha = 1.0;");
  Line(W, "  }");
}

// ============================================================================================
// Texture uniforms
// ============================================================================================

TNorvaleGLSLTextureUniformNode::TNorvaleGLSLTextureUniformNode(TNorvaleNodeBuilder* ABuilder)
    : TNorvaleNodeEntity(ABuilder) {
  // The id becomes the uniform's name after "_", giving "_Texture0", the sampler that the
  // base-colour code reads.
  SetId("Texture0");
}

void TNorvaleGLSLTextureUniformNode::AppendText(std::string& AOut) const {
  const char* declaration;
  // Every texture kind ends its declaration with CR LF except the image kind.
  bool lineEnd = true;
  // Unsigned variants exist only for the 3D sampler and the 3D image. Any kind not listed falls
  // back to sampler2D.
  switch (FTextureKind) {
    case TNorvaleTextureKind::Texture3D:
      declaration = FIsUnsigned ? "uniform usampler3D _" : "uniform sampler3D _";
      break;
    case TNorvaleTextureKind::CubeMap: declaration = "uniform samplerCube _"; break;
    case TNorvaleTextureKind::ImageTexture3D:
      declaration = FIsUnsigned ? "layout(rgba8) uniform uimage3D _" : "layout(rgba8) uniform image3D _";
      // The image declaration is written without a line end, so whatever is appended next
      // continues the same line.
      lineEnd = false;
      break;
    case TNorvaleTextureKind::Array2D: declaration = "uniform sampler2DArray _"; break;
    default: declaration = "uniform sampler2D _"; break;
  }
  AOut += declaration;
  // The id is appended after the "_" that every declaration string ends with, so the uniform name
  // is "_" plus the id.
  AOut += Id();
  AOut += ';';
  if (lineEnd) AOut += "\r\n";
}

}  // namespace Norvale
