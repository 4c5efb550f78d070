/*
 * Draws a sky around the scene as an inward-facing cube, using a cube-map texture, a procedural
 * atmosphere or a flat colour. A settings record mirrors a std140 uniform block byte for byte and
 * is read from and written to JSON through a member table. The shader text is assembled from
 * shared pieces into five GLSL programs. The material registers those programs under names
 * numbered per instance, picks a vertex and pixel pair by mode and refills the record on every
 * apply. The material source owns the cube-map texture, and the component keeps six face bitmaps
 * that it uploads into that texture just before rendering.
 */
#include "Norvale.SkyBox.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Norvale.Context.h"
#include "Norvale.Context.Shader.h"
#include "fmx/Messaging.h"
#include "fmx/Shaders.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleSkyBoxMaterial, "Norvale.SkyBox")
NV_IMPLEMENT_CLASS(TNorvaleSkyBoxMaterialSource, "Norvale.SkyBox")

using rtl::Single;

// --- Settings record ----------------------------------------------------------------------

namespace {

// Each entry gives the JSON key, the field's byte offset in the record, its count of consecutive
// singles and false for the integer flag; only CloudIterations is spelled out by hand with the
// flag set.
#define NV_SKY_MEMBER(Key, Components) {#Key, offsetof(TSkyBoxShaderData, Key), Components, false}
// The table order decides the key order that ToJSON writes. FromJSON looks keys up by name, so
// their order in the input does not matter. Counts follow the field types: 4 for colours and 4D
// vectors, 3 for Primaries, 2 for CrescentOfs and 1 for scalars.
const TSkyBoxJSONMember SkyMembers[] = {
    NV_SKY_MEMBER(Diffuse, 4),
    NV_SKY_MEMBER(Emissive, 4),
    NV_SKY_MEMBER(CrescentMoon, 1),
    NV_SKY_MEMBER(MoonSurface, 1),
    NV_SKY_MEMBER(CrescentOfs, 2),
    NV_SKY_MEMBER(DepolarizationFactor, 1),
    NV_SKY_MEMBER(Luminance, 1),
    NV_SKY_MEMBER(MieCoefficient, 1),
    NV_SKY_MEMBER(MieDirectionalG, 1),
    NV_SKY_MEMBER(MieV, 1),
    NV_SKY_MEMBER(MieZenithLength, 1),
    NV_SKY_MEMBER(MieKCoefficient, 4),
    NV_SKY_MEMBER(Primaries, 3),
    NV_SKY_MEMBER(NumMolecules, 1),
    NV_SKY_MEMBER(Rayleigh, 1),
    NV_SKY_MEMBER(RayleighZenithLength, 1),
    NV_SKY_MEMBER(RefractiveIndex, 1),
    NV_SKY_MEMBER(SunAngularDiameterDegrees, 1),
    NV_SKY_MEMBER(SunIntensityFactor, 1),
    NV_SKY_MEMBER(SunIntensityFalloffSteepness, 1),
    NV_SKY_MEMBER(TonemapWeighting, 1),
    NV_SKY_MEMBER(Turbidity, 1),
    NV_SKY_MEMBER(Inclination, 1),
    NV_SKY_MEMBER(Azimuth, 1),
    NV_SKY_MEMBER(StarDensity, 1),
    NV_SKY_MEMBER(StarProbe, 1),
    NV_SKY_MEMBER(StarSize, 1),
    NV_SKY_MEMBER(StarSpark, 1),
    NV_SKY_MEMBER(StarBrightness, 1),
    NV_SKY_MEMBER(StarColor, 4),
    NV_SKY_MEMBER(CloudColor, 4),
    {"CloudIterations", offsetof(TSkyBoxShaderData, CloudIterations), 1, true},
    NV_SKY_MEMBER(CloudFrequency, 1),
    NV_SKY_MEMBER(CloudAmplitude, 1),
};
#undef NV_SKY_MEMBER

// The record is read and written through its bytes: every member of the table is a run of
// singles (or one integer) at its offset.
Single ReadSingle(const TSkyBoxShaderData& AData, std::size_t AOffset) {
  Single result;
  // Copying bytes instead of casting the pointer keeps the read valid whatever type is declared at
  // that offset, for example one component inside a colour.
  std::memcpy(&result, reinterpret_cast<const unsigned char*>(&AData) + AOffset, sizeof(result));
  return result;
}

void WriteSingle(TSkyBoxShaderData& AData, std::size_t AOffset, Single AValue) {
  std::memcpy(reinterpret_cast<unsigned char*>(&AData) + AOffset, &AValue, sizeof(AValue));
}

// The shortest text that reads back as the same single: 0.03 stays "0.03" instead of the
// double's 0.0299999993294477. NaN and infinities have no JSON form and raise.
rtl::TJSONNumber* SingleNumber(Single AValue) {
  if (!std::isfinite(AValue)) return new rtl::TJSONNumber(static_cast<double>(AValue));
  char text[32];
  // std::to_chars with no precision argument writes the shortest text that parses back to the same
  // float, and 32 characters is more than any float needs, so the call never runs out of room.
  const auto result = std::to_chars(text, text + sizeof(text), AValue);
  return new rtl::TJSONNumber(std::string(text, result.ptr));
}

Single NumberAsSingle(const rtl::TJSONNumber* ANumber) {
  const double value = ANumber->AsDouble();
  // From half a unit beyond the largest single on, the nearest single is the infinity of
  // the value's sign (the largest single's mantissa is odd, so the tie goes up too).
  constexpr double overflow = 0x1.ffffffp+127;
  // NaN fails both comparisons and goes on to the cast. For a finite value, 3.5e38 is at or above
  // the midpoint and becomes +infinity, while 3.0e38 is cast to the nearest single.
  if (value >= overflow) return std::numeric_limits<Single>::infinity();
  if (value <= -overflow) return -std::numeric_limits<Single>::infinity();
  return static_cast<Single>(value);
}

}  // namespace

const TSkyBoxJSONMember* SkyBoxJSONMembers(int& ACount) {
  // Hands callers the same static table that ToJSON and FromJSON walk, with its entry count, so
  // they need no separate list of keys.
  ACount = static_cast<int>(std::size(SkyMembers));
  return SkyMembers;
}

TSkyBoxShaderData TSkyBoxShaderData::Create(int AStyle) {
  TSkyBoxShaderData result;
  result.Reset(AStyle);
  return result;
}

void TSkyBoxShaderData::Reset(int AStyle) {
  *this = TSkyBoxShaderData{};
  Diffuse = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  Emissive = fmx::TAlphaColorF::Create(0.2f, 0.2f, 1.0f, 0.0f);
  CrescentMoon = 0.03f;
  MoonSurface = 0.5f;
  CrescentOfs = fmx::TPointF::Create(-0.5f, 0);
  DepolarizationFactor = 0.01f;
  Luminance = 1.1735f;
  MieCoefficient = 0.0191f;
  MieDirectionalG = 0.793f;
  MieV = 4.042f;
  MieZenithLength = 1600;
  MieKCoefficient = fmx::TVector3D::Create(0.686f, 0.678f, 0.666f, 1.0f);
  Primaries = fmx::TPoint3D::Create(4.5e-7f, 5.5e-7f, 6.8e-7f);
  NumMolecules = 2.542e25f;
  Rayleigh = 6.77f;
  RayleighZenithLength = 1425;
  RefractiveIndex = 1.000633f;
  // Style 0 gets a sun diameter of 0.1 and every other style value gets 0.05; nothing else in the
  // record depends on the style.
  SunAngularDiameterDegrees = AStyle == 0 ? 0.1f : 0.05f;
  SunIntensityFactor = 2069;
  SunIntensityFalloffSteepness = 2.26f;
  TonemapWeighting = 10;
  Turbidity = 4.75f;
  Inclination = 0.4f;
  Azimuth = 0.22f;
  StarDensity = 100;
  StarProbe = 32;
  StarSize = 120;
  StarSpark = 0.2f;
  StarBrightness = 3;
  StarColor = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  CloudColor = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  CloudIterations = 4;
  CloudFrequency = 0.02f;
  CloudAmplitude = 4;
}

rtl::TOwned<rtl::TJSONObject> TSkyBoxShaderData::ToJSON() const {
  rtl::TOwned<rtl::TJSONObject> result(new rtl::TJSONObject());
  // Each entry becomes one pair: an integer, a single number, or an array of Components singles
  // read at consecutive 4-byte steps. For example, Diffuse becomes four numbers taken from its
  // offset plus 0, 4, 8 and 12.
  for (const TSkyBoxJSONMember& member : SkyMembers) {
    if (member.IsInteger) {
      std::int32_t value;
      std::memcpy(&value, reinterpret_cast<const unsigned char*>(this) + member.Offset, sizeof(value));
      result->AddPair(member.Key, new rtl::TJSONNumber(static_cast<rtl::Integer>(value)));
    } else if (member.Components == 1) {
      result->AddPair(member.Key, SingleNumber(ReadSingle(*this, member.Offset)));
    } else {
      auto* array = new rtl::TJSONArray();
      result->AddPair(member.Key, array);
      for (int i = 0; i < member.Components; ++i)
        array->AddElement(SingleNumber(ReadSingle(*this, member.Offset + i * sizeof(Single))));
    }
  }
  return result;
}

void TSkyBoxShaderData::FromJSON(const rtl::TJSONObject* AJSON) {
  // Resetting first makes the result depend only on the input: keys that are missing or of the
  // wrong JSON type keep their style-0 defaults, and a null object yields the plain defaults.
  Reset(0);
  if (!AJSON) return;
  for (const TSkyBoxJSONMember& member : SkyMembers) {
    const rtl::TJSONValue* value = AJSON->GetValue(member.Key);
    if (!value) continue;
    if (member.Components == 1) {
      const auto* number = dynamic_cast<const rtl::TJSONNumber*>(value);
      if (!number) continue;
      if (member.IsInteger) {
        // The integer is stored as given, with no range check. A file holding 100 keeps 100 here,
        // and only the shader's own cap of 16 limits the loop.
        const std::int32_t integer = number->AsInt();
        std::memcpy(reinterpret_cast<unsigned char*>(this) + member.Offset, &integer, sizeof(integer));
      } else {
        WriteSingle(*this, member.Offset, NumberAsSingle(number));
      }
      continue;
    }
    const auto* array = dynamic_cast<const rtl::TJSONArray*>(value);
    if (!array) continue;
    // A short array updates only its leading components and a long one has its extra items
    // ignored. For example, [0.5, 0.5] for Diffuse sets red and green and leaves blue and alpha at
    // 1. Items that are not numbers are skipped one by one.
    const int count = std::min(array->Count(), member.Components);
    for (int i = 0; i < count; ++i)
      if (const auto* number = dynamic_cast<const rtl::TJSONNumber*>(array->Items(i)))
        WriteSingle(*this, member.Offset + i * sizeof(Single), NumberAsSingle(number));
  }
}

// --- Shaders ------------------------------------------------------------------------------

namespace {

// Each material takes the next value from this counter in its constructor. That number goes into
// its shader names, so two sky boxes never register or unregister under the same name.
std::atomic<std::uint64_t> GSkyBoxShaderNumber{0};

// Every program text starts with this piece, because GLSL requires the version directive before
// any other token.
const char* const VersionPiece = "#version 430\r\n\r\n\r\n";

// For the cube-map vertex shader, which only needs position and normal. The object-space position
// later serves as the cube-map lookup direction.
const char* const VertexDeclarationsA = R"(
in vec3 a_Position;
in vec3 a_Normal;
out vec3 v_TexCoord0;
out vec4 v_Position;
out vec4 v_EyeVertPos;
out vec3 v_Normal;
)";

// For the procedural and blank vertex shader, which also reads the first texture coordinate from
// the mesh.
const char* const VertexDeclarationsB = R"(
in vec3 a_Position;
in vec3 a_Normal;
in vec2 a_TexCoord0;
out vec3 v_TexCoord0;
out vec4 v_Position;
out vec4 v_EyeVertPos;
out vec3 v_Normal;
)";

// std140 offsets are those of TSkyBoxShaderData; the reserve fields pad implicitly.
const char* const UniformBlockPiece = R"(
layout (binding=0, std140) uniform SkyBoxShaderData{
  mat4 _ModelViewProjMatrix;
  mat4 _ModelMatrix;
  mat4 _ViewMatrix;
  mat4 _ProjMatrix;
  vec4 _TimeInfo;
  vec4 _EyePos;
  vec4 _Diffuse;
  vec4 _Emissive;
  vec4 _Resolution;
  vec2 _CrescentOfs;
  float _CrescentMoon;
  float _MoonSurface;
  float _DepolarizationFactor;
  float _Luminance;
  float _MieCoefficient;
  float _MieDirectionalG;
  float _MieV;
  float _MieZenithLength;
  vec4 _MieKCoefficient;
  vec3 _Primaries;
  float _NumMolecules;
  float _Rayleigh;
  float _RayleighZenithLength;
  float _RefractiveIndex;
  float _SunAngularDiameterDegrees;
  float _SunIntensityFactor;
  float _SunIntensityFalloffSteepness;
  float _TonemapWeighting;
  float _Turbidity;
  float _Inclination;
  float _Azimuth;
  float _StarDensity;
  float _StarProbe;
  float _StarSize;
  float _StarSpark;
  float _StarBrightness;
  vec4 _StarColor;
  vec4 _CloudColor;
  int _CloudIterations;
  float _CloudFrequency;
  float _CloudAmplitude;
  int _FogMode;
  float _FogDensity;
  float _FogStart;
  float _FogEnd;
  vec4 _FogColor;
  vec4 _Settings;
};

struct TCloudParams {
  vec3 EyeVertPos;
  vec3 Fade;
  vec4 CloudColor;
  int CloudIterations;
  float CloudFrequency;
  float CloudAmplitude;
};

struct TStarsParams {
  vec3 EyeVertPos;
  vec2 TexCoord;
  float TimeInfo;
  float StarDensity;
  float StarProbe;
  float StarSize;
  float StarSpark;
  float StarBrightness;
  vec4 StarColor;
};
)";

// Passes the untransformed position as the 3D texture coordinate, so the cube map is sampled along
// the direction from the cube's centre. The eye-space output is the model-space position that the
// fog and sky code measure from.
const char* const VertexMainA = R"(
void main(){
  v_TexCoord0 = a_Position;
  v_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);
  v_EyeVertPos = _ModelMatrix * vec4(a_Position, 1.0);
  v_Normal = (_ModelMatrix * vec4(a_Normal, 1.0)).xyz;
  gl_Position = v_Position;
}
)";

// Extends the 2D texture coordinate with z = 1; the procedural sky reads its xy as the star
// parameters' TexCoord.
const char* const VertexMainB = R"(
void main(){
  v_TexCoord0 = vec3(a_TexCoord0.x, a_TexCoord0.y, 1.0);
  v_Position = _ModelViewProjMatrix * vec4(a_Position, 1.0);
  v_EyeVertPos = _ModelMatrix * vec4(a_Position, 1.0);
  v_Normal = normalize((_ModelMatrix * vec4(a_Normal, 1.0)).xyz);
  gl_Position = v_Position;
}
)";

// These bits match the FogMode value that DoApply builds, namely the enabled bit ORed with the
// context's fog mode. A mode with neither the linear nor the exp bit falls to the exp2 branch of
// computeFog.
const char* const FogDefinesPiece = R"(
#define GLI_FOG_ENABLED 1
#define GLI_FOG_MODE_LINEAR 2
#define GLI_FOG_MODE_EXP 4
#define GLI_FOG_MODE_EXP2 8
)";

// Maps older sampling names onto the GLSL 4.30 texture functions, so code written with those names
// still compiles under the version line.
const char* const TextureLookupsPiece = R"(
#define tex2D(s, c) texture(s, c)
#define tex2DProj(s, c) textureProj(s, c)
#define tex3D(s, c) texture(s, c)
#define texCube(s, c) texture(s, c)
)";

// Declared only in the cube-map pixel shader. BuildShaders registers a texture variable named
// CubeMap for it at index 0, and DoApply binds it in cube-map mode.
const char* const CubeMapSamplerPiece = "\r\nuniform samplerCube _CubeMap;\r\n";

// Without the enabled bit (the value 1) there is no fog at all.
const char* const FogFunctionPiece = R"(
float computeFog(int mode, float fogStart, float fogEnd, float density, vec3 position, vec3 eye){
  if ((mode & GLI_FOG_ENABLED) == 0) return 1.0;
  float d = distance(eye, position);
  float f;
  if ((mode & GLI_FOG_MODE_LINEAR) != 0) f = (fogEnd - d) / (fogEnd - fogStart);
  else if ((mode & GLI_FOG_MODE_EXP) != 0) f = exp(-d * density);
  else f = exp(-(d * density) * (d * density));
  return clamp(f, 0.0, 1.0);
}
)";

// All three pixel shaders write these five targets. The sky always writes 0 alpha, and its
// position target keeps clip-space depth in w.
const char* const PixelDeclarationsPiece = R"(
in vec3 v_TexCoord0;
in vec4 v_Position;
in vec4 v_EyeVertPos;
in vec3 v_Normal;
layout(location = 0) out vec4 o_Albedo;
layout(location = 1) out float o_Alpha;
layout(location = 2) out vec4 o_Position;
layout(location = 3) out vec3 o_Normals;
layout(location = 4) out vec3 o_Emissive;
)";

// Fog blends towards the fog colour by 1 - fog. Emissive is the texel scaled by the emissive
// colour times its alpha, so with the default Emissive alpha of 0 nothing glows.
const char* const CubeMapMainPiece = R"(
void main(){
  vec4 albedo = texCube(_CubeMap, v_TexCoord0) * _Diffuse;
  float fog = computeFog(_FogMode, _FogStart, _FogEnd, _FogDensity, v_EyeVertPos.xyz, _EyePos.xyz);
  o_Albedo = mix(albedo, _FogColor, 1.0 - fog);
  o_Alpha = 0.0;
  o_Position = vec4(v_EyeVertPos.xyz, v_Position.z);
  o_Normals = v_Normal;
  o_Emissive = albedo.rgb * (_Emissive.rgb * _Emissive.a);
}
)";

// Used in Blank mode: a flat diffuse colour with fog and no emission.
const char* const BlankMainPiece = R"(
void main(){
  float fog = computeFog(_FogMode, _FogStart, _FogEnd, _FogDensity, v_EyeVertPos.xyz, _EyePos.xyz);
  o_Albedo = mix(_Diffuse, _FogColor, 1.0 - fog);
  o_Alpha = 0.0;
  o_Position = vec4(v_EyeVertPos.xyz, v_Position.z);
  o_Normals = v_Normal;
  o_Emissive = vec3(0.0);
}
)";

// The sun height and zenith tests below dot directions with UP, so flipping its sign would turn
// day into night.
const char* const SkyConstantsPiece = R"(
const float SB_PI = 3.141592653589793238462643383279502884197169;
// The framework's y axis points down.
const vec3 UP = vec3(0.0, -1.0, 0.0);
)";

// h returns values in [-0.5, 0.5) and h3 returns each component in [0, 1). The noise functions
// below build on both.
const char* const SmallHashesPiece = R"(
float h(vec3 p){
  return fract(sin(15.32758341 * p.x + 39.786792357 * p.y + 59.4583127 * p.z + 7.5312) * 43758.236237153) - 0.5;
}

vec3 h3(vec3 p){
  p = vec3(dot(p, vec3(1.0, 57.0, 113.0)), dot(p, vec3(57.0, 113.0, 1.0)), dot(p, vec3(113.0, 1.0, 57.0)));
  return fract(sin(p) * 43758.5453);
}

float rand(vec2 co){
  return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453);
}

vec2 rhash(vec2 uv){
  const mat2 myt = mat2(0.12121212, 0.13131313, -0.13131313, 0.12121212);
  const vec2 mys = vec2(1e4, 1e6);
  uv *= myt;
  uv *= mys;
  return fract(fract(uv / mys) * uv);
}
)";

// Returns the smallest squared distance, times density, from the point to a jittered feature point
// in any of the 27 cells around it. The 100.0 start value is only an upper bound for the min.
const char* const CellNoisePiece = R"(
float cellNoise(vec3 p, float density){
  vec3 c = floor(p);
  vec3 f = fract(p);
  float d1 = 100.0;
  for (int x = -1; x <= 1; x++)
    for (int y = -1; y <= 1; y++)
      for (int z = -1; z <= 1; z++){
        vec3 b = vec3(float(x), float(y), float(z));
        vec3 r = b - f + h3(c + b);
        d1 = min(d1, dot(r, r) * density);
      }
  return d1;
}
)";

// A gradient noise: the fade curve 6f^5 - 15f^4 + 10f^3 blends the eight corner terms. gradTerm
// takes the low four bits of a hashed corner to pick signs and axes, and the & 15 keeps that index
// between 0 and 15 even when h is negative.
const char* const GradientNoisePiece = R"(
float gradTerm(vec3 corner, vec3 offset){
  int hh = int(10000.0 * h(corner)) & 15;
  float u = hh < 8 ? offset.x : offset.y;
  float v = hh < 4 ? offset.y : ((hh == 12 || hh == 14) ? offset.x : offset.z);
  return ((hh & 1) == 0 ? u : -u) + ((hh & 2) == 0 ? v : -v);
}

float noise(vec3 p){
  vec3 i = floor(p);
  vec3 f = fract(p);
  vec3 w = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  float n000 = gradTerm(i, f);
  float n100 = gradTerm(i + vec3(1.0, 0.0, 0.0), f - vec3(1.0, 0.0, 0.0));
  float n010 = gradTerm(i + vec3(0.0, 1.0, 0.0), f - vec3(0.0, 1.0, 0.0));
  float n110 = gradTerm(i + vec3(1.0, 1.0, 0.0), f - vec3(1.0, 1.0, 0.0));
  float n001 = gradTerm(i + vec3(0.0, 0.0, 1.0), f - vec3(0.0, 0.0, 1.0));
  float n101 = gradTerm(i + vec3(1.0, 0.0, 1.0), f - vec3(1.0, 0.0, 1.0));
  float n011 = gradTerm(i + vec3(0.0, 1.0, 1.0), f - vec3(0.0, 1.0, 1.0));
  float n111 = gradTerm(i + vec3(1.0, 1.0, 1.0), f - vec3(1.0, 1.0, 1.0));
  float nx00 = mix(n000, n100, w.x);
  float nx10 = mix(n010, n110, w.x);
  float nx01 = mix(n001, n101, w.x);
  float nx11 = mix(n011, n111, w.x);
  return mix(mix(nx00, nx10, w.y), mix(nx01, nx11, w.y), w.z);
}

// Settings that bypass the setters may hold any count: the loop stops at the setters'
// maximum, so a stray value cannot stall the GPU.
vec3 clouds(TCloudParams c){
  if (c.CloudIterations <= 0 || c.CloudColor.a <= 0.0001) return vec3(0.0);
  float fbm = 0.0;
  float frequency = c.CloudFrequency;
  float amplitude = c.CloudAmplitude;
  int iterations = min(c.CloudIterations, 16);
  for (int i = 0; i < iterations; i++){
    fbm += noise(c.EyeVertPos * frequency) * amplitude;
    amplitude *= 0.5;
    frequency *= 2.0;
  }
  return c.CloudColor.rgb * fbm * c.Fade * c.CloudColor.a;
}
)";

// Physical terms for the procedural sky: extinction coefficients, phase functions for the angle to
// the sun, sun intensity by zenith angle, and a filmic curve that ProceduralSkySecondHalf applies.
const char* const ScatteringPiece = R"(
vec3 totalRayleigh(vec3 lambda, float n, float pn, float N, float coefficient){
  return (8.0 * pow(SB_PI, 3.0) * pow(n * n - 1.0, 2.0) * (6.0 + 3.0 * pn)) /
         (3.0 * N * pow(lambda, vec3(4.0)) * (6.0 - 7.0 * pn)) * coefficient;
}

vec3 totalMie(vec3 lambda, vec3 K, float T, float v){
  float c = 0.2 * T * 10e-18;
  return 0.434 * c * SB_PI * pow((2.0 * SB_PI) / lambda, vec3(v - 2.0)) * K;
}

float rayleighPhase(float cosTheta){
  return (3.0 / (16.0 * SB_PI)) * (1.0 + pow(cosTheta * 0.5 + 0.5, 2.0));
}

float henyeyGreenstein(float cosTheta, float g){
  return (1.0 / (4.0 * SB_PI)) * ((1.0 - g * g) / pow(1.0 - 2.0 * g * cosTheta + g * g, 1.5));
}

float sunIntensity(float zenithAngleCos){
  return _SunIntensityFactor *
         max(0.0, 1.0 - exp(-((SB_PI / 1.95 - acos(zenithAngleCos)) / _SunIntensityFalloffSteepness)));
}

const float A = 0.15;
const float B = 0.50;
const float C = 0.10;
const float D = 0.20;
const float E = 0.02;
const float F = 0.30;

vec3 Uncharted2Tonemap(vec3 x){
  return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
}
)";

// Star cores are pin points: the intensity is capped so that the sum stays finite.
const char* const StarsPiece = R"(
vec3 stars(TStarsParams s){
  if (s.StarDensity < 1.0 || s.StarSize < 0.0001) return vec3(0.0);
  vec3 p = s.EyeVertPos;
  float density = 1000.0 - s.StarDensity;
  float size = 1.0 / (s.StarSize * 0.1);
  float sparkle = max(sin((s.TimeInfo * s.StarSpark + h(p)) * 4.0), 0.1);
  float d1 = max(cellNoise(p * size, density), 1e-8);
  float intensity = min(pow(1.0 / sqrt(d1), sparkle * s.StarProbe), 1e4);
  return s.StarColor.rgb * intensity * s.StarBrightness;
}
)";

// Opens ProceduralSky. ProceduralSkySecondHalf continues the same function, so the two pieces must
// stay adjacent and in this order when joined. The sun angles shift with the eye's position
// relative to the viewport. For example, with Inclination 0.4 and the eye at y = 0, theta is PI *
// (0.4 - 0.5), which is -0.1 PI.
const char* const ProceduralSkyFirstHalf = R"(
vec3 ProceduralSky(out vec3 emissive){
  vec3 p = v_EyeVertPos.xyz;
  vec3 eye = _EyePos.xyz;
  vec3 v = normalize(p - eye);
  emissive = vec3(0.0);

  float theta = SB_PI * (_Inclination - eye.y / _Resolution.y - 0.5);
  float phi = 2.0 * SB_PI * (_Azimuth - eye.x / _Resolution.x - 0.5);
  vec3 S = 400000.0 * vec3(cos(phi), -sin(phi) * sin(theta), -sin(phi) * cos(theta));
  vec3 s = normalize(S);

  // Faded by the sun's height above the horizon, which is along UP: y points down.
  float sunfade = 1.0 - clamp(1.0 - exp(dot(S, UP) / 450000.0), 0.0, 1.0);
  float rayleighCoefficient = _Rayleigh - (1.0 - sunfade);
  vec3 betaR = totalRayleigh(_Primaries, _RefractiveIndex, _DepolarizationFactor, _NumMolecules, rayleighCoefficient);
  vec3 betaM = totalMie(_Primaries, _MieKCoefficient.xyz, _Turbidity, _MieV) * _MieCoefficient;

  float zenithAngle = acos(max(0.0, dot(UP, v)));
  float denominator = cos(zenithAngle) + 0.15 * pow(93.885 - ((zenithAngle * 180.0) / SB_PI), -1.253);
  float sR = _RayleighZenithLength / denominator;
  float sM = _MieZenithLength / denominator;
  vec3 Fex = exp(-(betaR * sR + betaM * sM));

  float cosTheta = dot(v, s);
  vec3 betaRTheta = betaR * rayleighPhase(cosTheta);
  vec3 betaMTheta = betaM * henyeyGreenstein(cosTheta, _MieDirectionalG);
  float E0 = sunIntensity(dot(s, UP));
  vec3 q = E0 * ((betaRTheta + betaMTheta) / (betaR + betaM));
  vec3 Lin = pow(q * (1.0 - Fex), vec3(1.5));
  Lin *= mix(vec3(1.0), pow(q * Fex, vec3(0.5)), clamp(pow(1.0 - dot(UP, s), 5.0), 0.0, 1.0));
)";

// The sun or moon disc is the narrow smoothstep band where the view direction lies within the
// angle whose cosine is k. A crescent applies only when |CrescentMoon| exceeds 0.0001, and its
// sign chooses which of the two discs is kept, matching SetCrescent. Stars and clouds are added
// only when DoApply sets Settings.x or Settings.y to 1. The result is clamped, tone-mapped,
// divided by the tone-mapped white point and raised to a power that depends on sunfade.
const char* const ProceduralSkySecondHalf = R"(
  float k = cos(_SunAngularDiameterDegrees);
  float disc = smoothstep(k, k + 0.00002, cosTheta);
  if (abs(_CrescentMoon) > 0.0001){
    if (_MoonSurface > 0.0){
      float m = noise(p);
      disc *= 1.0 - clamp(smoothstep(m, m + 1.0, _MoonSurface), 0.0, 1.0);
    }
    float k2 = cos(_SunAngularDiameterDegrees * 0.98);
    vec3 s2 = normalize(S + vec3(40000.0 * _CrescentOfs.x, 40000.0 * _CrescentOfs.y, 0.0));
    float cos2 = dot(v, s2);
    float shadow = disc * _CrescentMoon * 0.005;
    float t = smoothstep(k2, k2 + 0.00002, cos2);
    if (_CrescentMoon > 0.0) disc = mix(disc, 0.0, t) + shadow;
    else disc = mix(0.0, disc, t) + shadow;
  }

  vec3 L0 = vec3(0.1) * Fex + E0 * 19000.0 * Fex * disc;
  vec3 color = (Lin + L0) * 0.04 + vec3(0.0, 0.001, 0.0025) * 0.3;

  if (_Settings.x > 0.1){
    TStarsParams sp = TStarsParams(p, v_TexCoord0.xy, _TimeInfo.x, _StarDensity, _StarProbe, _StarSize, _StarSpark,
                                   _StarBrightness, _StarColor);
    emissive = stars(sp);
    color += emissive;
  }
  if (_Settings.y > 0.1){
    TCloudParams cp = TCloudParams(p, vec3(1.0 - sunfade), _CloudColor, _CloudIterations, _CloudFrequency,
                                   _CloudAmplitude);
    color += clouds(cp);
  }

  // Clouds subtract where their noise is negative: the curve below is only defined for
  // non-negative input.
  color = clamp(color, vec3(0.0), vec3(1e4));
  vec3 curr = Uncharted2Tonemap(log2(2.0 / pow(_Luminance, 4.0)) * color);
  vec3 whiteScale = vec3(1.0) / Uncharted2Tonemap(vec3(_TonemapWeighting));
  vec3 texColor = curr * whiteScale;
  return pow(max(texColor, vec3(0.0)), vec3(1.0 / (1.2 + (1.2 * sunfade))));
}
)";

// Only the stars count as emissive here. The clouds and the atmosphere go into albedo alone, and
// the emissive output is scaled by the Emissive colour times its alpha.
const char* const ProceduralMainPiece = R"(
void main(){
  vec3 emissive;
  vec3 color = ProceduralSky(emissive);
  vec4 albedo = vec4(color, 1.0) * _Diffuse;
  float fog = computeFog(_FogMode, _FogStart, _FogEnd, _FogDensity, v_EyeVertPos.xyz, _EyePos.xyz);
  o_Albedo = mix(albedo, _FogColor, 1.0 - fog);
  o_Alpha = 0.0;
  o_Position = vec4(v_EyeVertPos.xyz, v_Position.z);
  o_Normals = v_Normal;
  o_Emissive = emissive * (_Emissive.rgb * _Emissive.a);
}
)";

// Concatenates the pieces in the given order; that order is the order of declarations in the
// resulting GLSL.
std::string Join(std::initializer_list<const char*> APieces) {
  std::string result;
  for (const char* piece : APieces) result += piece;
  return result;
}

// Copies the text character by character into the shader code container.
fmx::TContextShaderCode Ascii(const std::string& AText) { return fmx::TContextShaderCode(AText.begin(), AText.end()); }

// Registers one GLSL source under the given name and kind, with an empty string as the third
// argument; only the cube-map pixel shader passes variables.
void RegisterSkyShader(const std::string& AName, fmx::TContextShaderKind AKind, const std::string& AText,
                       fmx::TContextShaderVariables AVariables = {}) {
  fmx::TShaderManager::RegisterShaderFromData(
      AName, AKind, std::string(),
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, Ascii(AText), std::move(AVariables))});
}

}  // namespace

// Index 0 is the cube-map vertex shader, 1 the sky vertex shader, 2 the cube-map pixel shader, 3
// the procedural pixel shader and 4 the blank pixel shader; any other index raises. Within each
// text, the version line comes first and every define, block and helper comes before the code that
// uses it.
std::string SkyBoxShaderText(int AIndex) {
  switch (AIndex) {
    case 0:
      return Join({VersionPiece, VertexDeclarationsA, UniformBlockPiece, VertexMainA});
    case 1:
      return Join({VersionPiece, VertexDeclarationsB, UniformBlockPiece, VertexMainB});
    case 2:
      return Join({VersionPiece, FogDefinesPiece, TextureLookupsPiece, UniformBlockPiece, CubeMapSamplerPiece,
                   FogFunctionPiece, PixelDeclarationsPiece, CubeMapMainPiece});
    case 3:
      return Join({VersionPiece, FogDefinesPiece, TextureLookupsPiece, UniformBlockPiece, FogFunctionPiece,
                   SkyConstantsPiece, PixelDeclarationsPiece, SmallHashesPiece, CellNoisePiece, GradientNoisePiece,
                   ScatteringPiece, StarsPiece, ProceduralSkyFirstHalf, ProceduralSkySecondHalf, ProceduralMainPiece});
    case 4:
      return Join({VersionPiece, FogDefinesPiece, TextureLookupsPiece, UniformBlockPiece, FogFunctionPiece,
                   PixelDeclarationsPiece, BlankMainPiece});
    default:
      throw rtl::EArgumentOutOfRangeException(rtl::Format("no sky shader %d", {AIndex}));
  }
}

// --- Material -----------------------------------------------------------------------------

TNorvaleSkyBoxMaterial::TNorvaleSkyBoxMaterial(TNorvaleSkyBoxMaterialSource* ASource)
    : FSource(ASource), FShaderNumber(++GSkyBoxShaderNumber) {
  // TimeInfo.x is measured from this point, so star sparkle starts from zero for each new
  // material.
  FStopWatch.Start();
}

// Programs are removed only while a context exists. Failures are logged instead of thrown because
// this is a destructor. The shader references and the five names are released in every case.
TNorvaleSkyBoxMaterial::~TNorvaleSkyBoxMaterial() {
  try {
    if (TNorvaleContext::IsContextAvailable()) {
      // One program exists per vertex and pixel pair. The procedural and blank pairs share the sky
      // vertex shader, and an entry with a missing shader is skipped.
      fmx::TContextShader* const pairs[3][2] = {{VertexShader(), PixelShader()},
                                                {FVertexShader2.get(), FPixelShader2.get()},
                                                {FVertexShader2.get(), FPixelShader3.get()}};
      for (const auto& pair : pairs)
        if (pair[0] && pair[1]) TNorvaleContext::RemoveProgram(pair[0], pair[1]);
    }
  } catch (const rtl::Exception& e) {
    rtl::Log.Warning(e.Message());
  }
  // References are dropped before the names are unregistered.
  SetShaders(nullptr, nullptr);
  FVertexShader2.reset();
  FPixelShader2.reset();
  FPixelShader3.reset();
  for (const std::string& name : {CubeMapVertexShaderName(), SkyVertexShaderName(), CubeMapPixelShaderName(),
                                  ProceduralPixelShaderName(), BlankPixelShaderName()})
    fmx::TShaderManager::UnregisterShader(name);
}

namespace {
// For example, the pattern "SkyBox-%d.fvs" with number 3 gives "SkyBox-3.fvs".
std::string ShaderName(const char* APattern, std::uint64_t ANumber) {
  return rtl::Format(APattern, {static_cast<rtl::Int64>(ANumber)});
}
}  // namespace

std::string TNorvaleSkyBoxMaterial::CubeMapVertexShaderName() const { return ShaderName("SkyBox-%d.fvs", FShaderNumber); }
std::string TNorvaleSkyBoxMaterial::SkyVertexShaderName() const { return ShaderName("SkyBoxProc-%d.fvs", FShaderNumber); }
std::string TNorvaleSkyBoxMaterial::CubeMapPixelShaderName() const { return ShaderName("SkyBox-%d.fps", FShaderNumber); }
std::string TNorvaleSkyBoxMaterial::ProceduralPixelShaderName() const {
  return ShaderName("SkyBoxProc-%d.fps", FShaderNumber);
}
std::string TNorvaleSkyBoxMaterial::BlankPixelShaderName() const { return ShaderName("SkyBoxBlank-%d.fps", FShaderNumber); }

void TNorvaleSkyBoxMaterial::DoInitialize() {
  inherited::DoInitialize();
  BuildShaders();
}

// Each name must be registered before GetSharedShader fetches it. The cube-map pair becomes the
// base material's own shaders, and the other three are kept in fields for ModeVertexShader and
// ModePixelShader.
void TNorvaleSkyBoxMaterial::BuildShaders() {
  using K = fmx::TContextShaderKind;
  RegisterSkyShader(CubeMapVertexShaderName(), K::VertexShader, SkyBoxShaderText(0));
  RegisterSkyShader(SkyVertexShaderName(), K::VertexShader, SkyBoxShaderText(1));
  RegisterSkyShader(CubeMapPixelShaderName(), K::PixelShader, SkyBoxShaderText(2),
                    {fmx::TContextShaderVariable::Create("CubeMap", fmx::TContextShaderVariableKind::Texture, 0, 0)});
  RegisterSkyShader(ProceduralPixelShaderName(), K::PixelShader, SkyBoxShaderText(3));
  RegisterSkyShader(BlankPixelShaderName(), K::PixelShader, SkyBoxShaderText(4));
  SetShaders(fmx::TShaderManager::GetSharedShader(CubeMapVertexShaderName()),
             fmx::TShaderManager::GetSharedShader(CubeMapPixelShaderName()));
  FVertexShader2 = fmx::TShaderManager::GetSharedShader(SkyVertexShaderName());
  FPixelShader2 = fmx::TShaderManager::GetSharedShader(ProceduralPixelShaderName());
  FPixelShader3 = fmx::TShaderManager::GetSharedShader(BlankPixelShaderName());
}

// Procedural and Blank modes share the sky vertex shader; every other mode uses the base cube-map
// pair.
fmx::TContextShader* TNorvaleSkyBoxMaterial::ModeVertexShader(TNorvaleSkyBoxMode AMode) const {
  switch (AMode) {
    case TNorvaleSkyBoxMode::ProceduralSkyBox:
    case TNorvaleSkyBoxMode::Blank:
      return FVertexShader2.get();
    default:
      return VertexShader();
  }
}

fmx::TContextShader* TNorvaleSkyBoxMaterial::ModePixelShader(TNorvaleSkyBoxMode AMode) const {
  switch (AMode) {
    case TNorvaleSkyBoxMode::ProceduralSkyBox:
      return FPixelShader2.get();
    case TNorvaleSkyBoxMode::Blank:
      return FPixelShader3.get();
    default:
      return PixelShader();
  }
}

// DoChange runs on every call, even when the same texture is passed again.
void TNorvaleSkyBoxMaterial::SetCubeMap(fmx::TTexture* AValue) {
  if (FCubeMap != AValue) FCubeMap = AValue;
  DoChange();
}

// Each of the four components goes through ClampSkySetting with bounds 0 and 1 before it reaches
// the record.
void TNorvaleSkyBoxMaterial::SetMieKCoefficient(const fmx::TVector3D& AValue) {
  FShaderData.MieKCoefficient =
      fmx::TVector3D::Create(ClampSkySetting(AValue.X, 0, 1), ClampSkySetting(AValue.Y, 0, 1),
                             ClampSkySetting(AValue.Z, 0, 1), ClampSkySetting(AValue.W, 0, 1));
}

// The lower bound of 1e-9 applies to each primary; these values are raised to the fourth power in
// a divisor in totalRayleigh.
void TNorvaleSkyBoxMaterial::SetPrimaries(const fmx::TPoint3D& AValue) {
  FShaderData.Primaries = fmx::TPoint3D::Create(ClampSkySetting(AValue.X, 1e-9f, 1), ClampSkySetting(AValue.Y, 1e-9f, 1),
                                                ClampSkySetting(AValue.Z, 1e-9f, 1));
}

// The crescent flag is stored as the sign of CrescentMoon, and NaN reads as true. With a magnitude
// of 0 both settings read false, because 0 and -0 both fail the > 0 test.
bool TNorvaleSkyBoxMaterial::Crescent() const {
  return FShaderData.CrescentMoon > 0 || std::isnan(FShaderData.CrescentMoon);
}

// Keeps the magnitude and sets only the sign. For example, 0.03 with false becomes -0.03, which
// selects the else branch of the crescent code in the shader.
void TNorvaleSkyBoxMaterial::SetCrescent(bool AValue) {
  const Single magnitude = std::fabs(FShaderData.CrescentMoon);
  FShaderData.CrescentMoon = AValue ? magnitude : -magnitude;
}

void TNorvaleSkyBoxMaterial::SetCloudIterations(rtl::Integer AValue) {
  // Same upper limit as the shader's loop cap, so values set here never reach it; negative counts
  // become 0, which turns clouds off.
  FShaderData.CloudIterations = std::min(std::max(AValue, 0), 16);
}

// FShaderData itself is registered as the block's source, with SkyBoxShaderDataSize bytes.
// Re-registration happens after each mode switch or whenever the current program no longer lists
// the block.
void TNorvaleSkyBoxMaterial::RegisterShaderData(fmx::TContext3D* /*AContext*/, TShaderProgram* AProgram) {
  if (!AProgram) return;
  // A program the cache made again since the last registration lacks the block.
  if (FShaderDataRegistered && AProgram->IndexOfUniformBuffer("SkyBoxShaderData") >= 0) return;
  AProgram->RegisterUniformBuffer("SkyBoxShaderData", &FShaderData, static_cast<rtl::Int64>(SkyBoxShaderDataSize));
  FShaderDataRegistered = true;
  FBlockUpload.Forget();
}

// DoApply picks the pair for the mode, drops the previous pair's block when the pair changes, and
// sets the shaders. Without a TNorvaleContext it stops at that point. Otherwise it fills the
// record from the context's matrices, size, fog and the stopwatch, then registers the block with
// the current program and pushes it.
void TNorvaleSkyBoxMaterial::DoApply(fmx::TContext3D* AContext) {
  fmx::TContextShader* vs = ModeVertexShader(FMode);
  fmx::TContextShader* ps = ModePixelShader(FMode);
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (vs != FPrevVS || ps != FPrevFS) {
    // The block goes with the previous pair's program. Only this material's own program is
    // cleared: the program current at this point may belong to another material, whose
    // registered blocks must stay.
    if (context && FPrevVS && FPrevFS)
      if (TShaderProgram* previous = TNorvaleContext::GetProgram(FPrevVS, FPrevFS)) previous->ClearUniformBuffers();
    FShaderDataRegistered = false;
    FPrevVS = vs;
    FPrevFS = ps;
  }
  AContext->SetShaders(vs, ps);
  if (!context) return;

  // The product is formed here: the framework's combined matrix answers the 2D screen
  // matrix while its 2D-scene state is set, which the sky never draws with.
  const fmx::TMatrix3D model = context->CurrentMatrix();
  const fmx::TMatrix3D camera = context->CurrentCameraMatrix();
  const fmx::TMatrix3D projection = context->CurrentProjectionMatrix();
  // The matrices multiply as row vectors: model, then camera, then projection.
  FShaderData.ModelViewProjMatrix = model * camera * projection;
  FShaderData.ModelMatrix = model;
  FShaderData.ViewMatrix = camera;
  FShaderData.ProjMatrix = projection;
  FShaderData.Resolution =
      fmx::TVector3D::Create(static_cast<Single>(context->Width()), static_cast<Single>(context->Height()), 0, 0);
  FShaderData.TimeInfo =
      fmx::TVector3D::Create(static_cast<Single>(FStopWatch.ElapsedMilliseconds() / 1000.0), 0, 0, 0);
  if (FMode == TNorvaleSkyBoxMode::CubeMapSkyBox) context->SetShaderVariable("CubeMap", FCubeMap);
  // The eye of a camera matrix: minus the rotation rows dotted with the translation row.
  FShaderData.EyePos = fmx::TVector3D::Create(
      -(camera.m11 * camera.m41 + camera.m12 * camera.m42 + camera.m13 * camera.m43),
      -(camera.m21 * camera.m41 + camera.m22 * camera.m42 + camera.m23 * camera.m43),
      -(camera.m31 * camera.m41 + camera.m32 * camera.m42 + camera.m33 * camera.m43), 1);

  const TNorvaleFogSettings& fog = context->Fog();
  // When AllowFog is off the mode is 0, so computeFog returns 1 and fog has no effect. For
  // example, enabled fog whose mode value is 2 gives 3, which selects the linear formula.
  FShaderData.FogMode = FAllowFog ? ((fog.Enabled ? 1 : 0) | static_cast<std::int32_t>(fog.Mode)) : 0;
  FShaderData.FogDensity = fog.Density;
  // Start is limited to 0.01 to 1000 and End to 1 to 100000 before the linear formula divides by
  // their difference.
  FShaderData.FogStart = ClampSkySetting(fog.FogStart, 0.01f, 1000);
  FShaderData.FogEnd = ClampSkySetting(fog.FogEnd, 1, 100000);
  FShaderData.FogColor = fog.Color;

  // The shader tests these flags against 0.1, so the 1 and 0 written here simply switch stars and
  // clouds on or off.
  FShaderData.Settings = fmx::TVector3D::Create(FStarsEnabled ? 1.0f : 0.0f, FCloudsEnabled ? 1.0f : 0.0f, 0, 0);

  // Without a current program the record is still filled, but nothing is registered or uploaded
  // this time.
  if (TShaderProgram* program = TNorvaleContext::GetCurrentProgram()) {
    RegisterShaderData(AContext, program);
    FBlockUpload.Push(program, "SkyBoxShaderData");
  }
}

// --- Material source ----------------------------------------------------------------------

NV_PUBLISHED(TNorvaleSkyBoxMaterialSource) {
  using S = TNorvaleSkyBoxMaterialSource;
  // The defaults are ProceduralSkyBox mode and fog allowed; Diffuse, Emissive and CubeMap are
  // listed without defaults.
  return {
      Prop("Mode", &S::GetMode, &S::SetMode).Default(TNorvaleSkyBoxMode::ProceduralSkyBox),
      Prop("AllowFog", &S::GetAllowFog, &S::SetAllowFog).Default(true),
      Prop("Diffuse", &S::GetDiffuse, &S::SetDiffuse),
      Prop("Emissive", &S::GetEmissive, &S::SetEmissive),
      Prop("CubeMap", &S::CubeMap, &S::SetCubeMap),
  };
}

TNorvaleSkyBoxMaterialSource::TNorvaleSkyBoxMaterialSource(rtl::TComponent* AOwner) : TMaterialSource(AOwner) {}

void TNorvaleSkyBoxMaterialSource::AfterConstruction() {
  // The framework part makes the material here.
  inherited::AfterConstruction();
  // The setup calls bracket the kind change, and EndSetup runs even when SetKind throws, before
  // the exception is rethrown.
  FCubeMap.reset(TNorvaleTextureBitmap::Create());
  FCubeMap->BeginSetup();
  try {
    FCubeMap->SetKind(TNorvaleTextureKind::CubeMap);
  } catch (...) {
    FCubeMap->EndSetup();
    throw;
  }
  FCubeMap->EndSetup();
  // After a context reset the texture is handed to the material again through CubeMapChanged.
  FContextResetOvrId = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TContextResetMessage>(
      [this](rtl::TObject*, fmx::TMessageBase*) { CubeMapChanged(); });
  // The destructor unsubscribes only when this flag is set, so a throw before the subscription
  // skips the Unsubscribe call.
  FSubscribed = true;
}

TNorvaleSkyBoxMaterialSource::~TNorvaleSkyBoxMaterialSource() {
  if (FSubscribed)
    fmx::TMessageManager::DefaultManager().Unsubscribe(fmx::TContextResetMessage::StaticClass(), FContextResetOvrId);
  // The material refers to the cube map's texture: it lets it go first.
  if (TNorvaleSkyBoxMaterial* material = SkyMaterial()) material->SetCubeMap(nullptr);
  FCubeMap.reset();
}

fmx::TMaterial* TNorvaleSkyBoxMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleSkyBoxMaterial>(this); }

// A null value is ignored. Otherwise the bitmap is assigned into the owned cube map instead of
// being adopted, and the material receives the result.
void TNorvaleSkyBoxMaterialSource::SetCubeMap(TNorvaleTextureBitmap* AValue) {
  if (!AValue) return;
  FCubeMap->Assign(AValue);
  CubeMapChanged();
}

void TNorvaleSkyBoxMaterialSource::CubeMapChanged() {
  TNorvaleSkyBoxMaterial* material = SkyMaterial();
  if (!material || !FCubeMap) return;
  // The material receives null while the cube map is empty. Nothing happens at all when there is
  // no material or no cube map yet.
  material->SetCubeMap(FCubeMap->IsEmpty() ? nullptr : FCubeMap->Texture());
}

}  // namespace Norvale

// --- Sky box ------------------------------------------------------------------------------

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleSkyBox, "Norvale.SkyBox")

namespace {

// Static-initialization registration, the same pattern as in the segment file.
const bool GSkyBoxRegistered = [] {
  rtl::RegisterClass(TNorvaleSkyBox::StaticClass());
  return true;
}();

}  // namespace

// The sky material source a copy's constructor made stays the copy's own.
NV_FIELDS(TNorvaleSkyBox) {
  using C = TNorvaleSkyBox;
  return {
      Field("FMaterial", &C::FMaterial),
  };
}
// NV_SKYBOX_SINGLE_SETTINGS expands to one Prop per scalar setting. Its Low and High arguments are
// not used by this expansion.
NV_PUBLISHED(TNorvaleSkyBox) {
  using S = TNorvaleSkyBox;
  return {
      Prop("Mode", &S::Mode, &S::SetMode).Default(TNorvaleSkyBoxMode::ProceduralSkyBox),
      Prop("AllowFog", &S::AllowFog, &S::SetAllowFog).Default(true),
      Prop("RightSide", &S::RightSide, &S::SetRightSide),
      Prop("LeftSide", &S::LeftSide, &S::SetLeftSide),
      Prop("TopSide", &S::TopSide, &S::SetTopSide),
      Prop("BottomSide", &S::BottomSide, &S::SetBottomSide),
      Prop("BackSide", &S::BackSide, &S::SetBackSide),
      Prop("FrontSide", &S::FrontSide, &S::SetFrontSide),
#define NV_SKYBOX_PROP(Name, Low, High) Prop(#Name, &S::Name, &S::Set##Name),
      NV_SKYBOX_SINGLE_SETTINGS(NV_SKYBOX_PROP)
#undef NV_SKYBOX_PROP
      Prop("Crescent", &S::Crescent, &S::SetCrescent),
      Prop("CrescentOfsX", &S::CrescentOfsX, &S::SetCrescentOfsX),
      Prop("CrescentOfsY", &S::CrescentOfsY, &S::SetCrescentOfsY),
      Prop("MieKCoefficientX", &S::MieKCoefficientX, &S::SetMieKCoefficientX),
      Prop("MieKCoefficientY", &S::MieKCoefficientY, &S::SetMieKCoefficientY),
      Prop("MieKCoefficientZ", &S::MieKCoefficientZ, &S::SetMieKCoefficientZ),
      Prop("MieKCoefficientW", &S::MieKCoefficientW, &S::SetMieKCoefficientW),
      Prop("PrimariesA", &S::PrimariesA, &S::SetPrimariesA),
      Prop("PrimariesB", &S::PrimariesB, &S::SetPrimariesB),
      Prop("PrimariesC", &S::PrimariesC, &S::SetPrimariesC),
      Prop("Diffuse", &S::Diffuse, &S::SetDiffuse),
      Prop("Emissive", &S::Emissive, &S::SetEmissive),
      Prop("StarColor", &S::StarColor, &S::SetStarColor),
      Prop("CloudColor", &S::CloudColor, &S::SetCloudColor),
      Prop("StarsEnabled", &S::StarsEnabled, &S::SetStarsEnabled).Default(true),
      Prop("CloudsEnabled", &S::CloudsEnabled, &S::SetCloudsEnabled).Default(true),
      Prop("CloudIterations", &S::CloudIterations, &S::SetCloudIterations),
  };
}

TNorvaleSkyBox::TNorvaleSkyBox(rtl::TComponent* AOwner) : TNorvaleCube(AOwner) {}

// The sky box ignores hit tests, draws opaque and one-sided, starts as a 500-unit cube and is
// never frustum-culled. The material source it creates is its child and is marked not stored.
void TNorvaleSkyBox::AfterConstruction() {
  TNorvaleCube::AfterConstruction();
  SetHitTest(false);
  SetOpaque(true);
  SetTwoSide(false);
  TNorvaleCube::SetSize(500, 500, 500);
  // A y scale of -1 mirrors the cube vertically.
  Scale()->SetPoint(fmx::TPoint3D::Create(1, -1, 1));
  SetFrustumCullingCheck(false);
  CreateTextures();
  FMaterial = rtl::Create<TNorvaleSkyBoxMaterialSource>(this);
  FMaterial->SetParent(this);
  FMaterial->SetStored(false);
  SetMaterialSource(FMaterial);
}

// The material source is detached before it is freed. std::exchange nulls FMaterial first, so a
// removal notification sent during Free does not touch a source that is being destroyed.
void TNorvaleSkyBox::BeforeDestruction() {
  FreeTextures();
  SetMaterialSource(nullptr);
  if (TNorvaleSkyBoxMaterialSource* material = std::exchange(FMaterial, nullptr)) material->Free();
  TNorvaleCube::BeforeDestruction();
}

// Resetting a face pointer that is already empty has no effect, so freeing the textures again
// after BeforeDestruction is harmless.
TNorvaleSkyBox::~TNorvaleSkyBox() { FreeTextures(); }

void TNorvaleSkyBox::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleCube::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent == FMaterial) FMaterial = nullptr;
}

void TNorvaleSkyBox::CreateTextures() {
  // Only empty slots get a new bitmap; existing faces are kept.
  for (auto& texture : FTextures)
    if (!texture) texture.reset(TNorvaleTextureBitmap::Create());
}

void TNorvaleSkyBox::FreeTextures() {
  for (auto& texture : FTextures) texture.reset();
}

void TNorvaleSkyBox::SetMode(TNorvaleSkyBoxMode AValue) {
  SkyMaterial()->SetMode(AValue);
  // RebuildMesh(true) runs after the material's mode has changed.
  RebuildMesh(true);
}

void TNorvaleSkyBox::SetCrescentOfsX(rtl::Single AValue) {
  // Reads the whole point and writes it back, so the other coordinate is kept; the setters
  // generated below follow the same pattern for single components.
  fmx::TPointF value = CrescentOfs();
  value.X = AValue;
  SetCrescentOfs(value);
}

void TNorvaleSkyBox::SetCrescentOfsY(rtl::Single AValue) {
  fmx::TPointF value = CrescentOfs();
  value.Y = AValue;
  SetCrescentOfs(value);
}

#define NV_SKYBOX_COMPONENT_SETTER(Property, Getter, Setter, Field) \
  void TNorvaleSkyBox::Set##Property(rtl::Single AValue) {          \
    auto value = Getter();                                          \
    value.Field = AValue;                                           \
    Setter(value);                                                  \
  }
NV_SKYBOX_COMPONENT_SETTER(MieKCoefficientX, MieKCoefficient, SetMieKCoefficient, X)
NV_SKYBOX_COMPONENT_SETTER(MieKCoefficientY, MieKCoefficient, SetMieKCoefficient, Y)
NV_SKYBOX_COMPONENT_SETTER(MieKCoefficientZ, MieKCoefficient, SetMieKCoefficient, Z)
NV_SKYBOX_COMPONENT_SETTER(MieKCoefficientW, MieKCoefficient, SetMieKCoefficient, W)
NV_SKYBOX_COMPONENT_SETTER(PrimariesA, Primaries, SetPrimaries, X)
NV_SKYBOX_COMPONENT_SETTER(PrimariesB, Primaries, SetPrimaries, Y)
NV_SKYBOX_COMPONENT_SETTER(PrimariesC, Primaries, SetPrimaries, Z)
#undef NV_SKYBOX_COMPONENT_SETTER

fmx::TPoint3D TNorvaleSkyBox::Size() const { return fmx::TPoint3D::Create(Width(), Height(), Depth()); }

void TNorvaleSkyBox::SetSize(const fmx::TPoint3D& AValue) {
  SetWidth(AValue.X);
  SetHeight(AValue.Y);
  SetDepth(AValue.Z);
  // DoParentChanged runs once, after all three sides have been set.
  DoParentChanged(Parent());
}

TNorvaleTextureBitmap* TNorvaleSkyBox::GetTexture(int AIndex) const {
  // Valid face indices run from 0 to SkyBoxFaceCount - 1.
  if (AIndex < 0 || AIndex >= SkyBoxFaceCount)
    throw rtl::EArgumentOutOfRangeException(rtl::Format("no sky box face %d", {AIndex}));
  return FTextures[AIndex].get();
}

void TNorvaleSkyBox::SetTexture(int AIndex, fmx::TBitmap* AValue) {
  TNorvaleTextureBitmap* face = GetTexture(AIndex);
  const rtl::Integer width = AValue ? AValue->Width() : 0;
  const rtl::Integer height = AValue ? AValue->Height() : 0;
  // The face must be a positive square whose side is a power of two, and null counts as size 0.
  // For example, 512 passes because 512 & 511 is 0, 500 fails because 500 & 499 is 496, and
  // 512x256 fails. The upload waits until the next render.
  if (width <= 0 || width != height || (width & (width - 1)) != 0)
    throw rtl::Exception(
        "Invalid skybox texture size! Skybox texture needs to be even and dimension must be a power of 2 (2^x).");
  face->Assign(AValue);
  FDoUpdateCubeMap = true;
}

void TNorvaleSkyBox::LoadCubeMapFacesFromPath(const std::string& APath, const std::string& AFileExt) {
  struct TFaceFile {
    const char* Word;
    TNorvaleCubeMapFace Face;
  };
  static const TFaceFile files[] = {{"negz", TNorvaleCubeMapFace::NegativeZ}, {"posz", TNorvaleCubeMapFace::PositiveZ},
                                    {"posy", TNorvaleCubeMapFace::PositiveY}, {"negy", TNorvaleCubeMapFace::NegativeY},
                                    {"negx", TNorvaleCubeMapFace::NegativeX}, {"posx", TNorvaleCubeMapFace::PositiveX}};
  rtl::TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>());
  for (const TFaceFile& file : files) {
    // The name is the path, the face word and the extension: for example, "sky/" and ".png" give
    // "sky/negz.png". A load error or a bad size throws partway through and leaves the earlier
    // faces set.
    bitmap->LoadFromFile(APath + file.Word + AFileExt);
    SetTexture(static_cast<int>(file.Face), bitmap.get());
  }
}

void TNorvaleSkyBox::UpdateCubeMap() {
  if (!FDoUpdateCubeMap || !FMaterial) return;
  // The flag is cleared before the upload, so a size error is raised once and does not repeat on
  // every frame.
  FDoUpdateCubeMap = false;
  TNorvaleTextureBitmap* cubeMap = FMaterial->CubeMap();
  rtl::Integer width = 0, height = 0;
  try {
    for (int i = 0; i < SkyBoxFaceCount; ++i) {
      TNorvaleTextureBitmap* face = FTextures[i].get();
      // The check starts after the first non-empty face. For example, faces of 512, 0, 512 and 256
      // upload the first and third faces, then throw at the fourth.
      if (width > 0 && face->Width() != 0 && (face->Width() != width || face->Height() != height))
        throw rtl::Exception(
            rtl::Format("All cubemap textures must have equal dimensions! (width %d <> %d or height %d <> %d)",
                        {width, face->Width(), height, face->Height()}));
      // An empty face has no pixels to upload: the cube map keeps what that face held.
      if (face->Width() <= 0) continue;
      cubeMap->UpdateCubeMapFace(static_cast<TNorvaleCubeMapFace>(i), face);
      width = face->Width();
      height = face->Height();
    }
  } catch (...) {
    // Even after a partial upload the material is given the cube map again before the error
    // propagates.
    FMaterial->CubeMapChanged();
    throw;
  }
  FMaterial->CubeMapChanged();
}

void TNorvaleSkyBox::Render() {
  // Face uploads are done here, just before the cube draws.
  UpdateCubeMap();
  TNorvaleCube::Render();
}

void TNorvaleSkyBox::FromJSON(const rtl::TJSONObject* AJSON) {
  // FromJSON resets the record again itself, so the result is the same for any starting style, and
  // a null object applies the defaults.
  TSkyBoxShaderData data = TSkyBoxShaderData::Create(0);
  data.FromJSON(AJSON);
  SetConfiguration(data);
}

void TNorvaleSkyBox::SaveToStream(rtl::TStream& AStream) const {
  const std::string text = ToJSON()->ToString();
  // Writes the JSON text at the stream's current position with no length prefix and no terminator.
  AStream.WriteBuffer(text.data(), static_cast<rtl::Int64>(text.size()));
}

void TNorvaleSkyBox::SaveToFile(const std::string& AFileName) const {
  rtl::TFileStream stream(AFileName, rtl::fmCreate);
  SaveToStream(stream);
}

void TNorvaleSkyBox::LoadFromStream(rtl::TStream& AStream) {
  // What is left from the position on: reading the whole size from a later position would
  // run past the end.
  const rtl::Int64 count = std::max<rtl::Int64>(AStream.Size() - AStream.Position(), 0);
  // For example, a size of 100 at position 40 reads 60 bytes.
  std::string text(static_cast<std::size_t>(count), '\0');
  if (count > 0) AStream.ReadBuffer(text.data(), count);
  rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(text, false, true));
  FromJSON(value->AsKindOf<rtl::TJSONObject>());
}

void TNorvaleSkyBox::LoadFromFile(const std::string& AFileName) {
  rtl::TFileStream stream(AFileName, rtl::fmOpenRead);
  LoadFromStream(stream);
}

}  // namespace Norvale
