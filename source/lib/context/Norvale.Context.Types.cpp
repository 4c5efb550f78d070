/*
 * Builds the default values of the shared context types: the shader light record from a framework
 * light description and back again, the fog, blend, smoothing, orthographic and plane records, and
 * the default material uniform block, written at fixed byte offsets. The error reporters format a
 * message, log it with a fixed prefix and throw. The shader-compile reporter first annotates the
 * driver log: it matches the line number in each message against the source text, split into
 * lines. It throws only when asked to.
 */
#include "Norvale.Context.Types.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Log.h"

namespace Norvale {

// --- TNorvaleShaderLight -------------------------------------------------------------------

TNorvaleShaderLight TNorvaleShaderLight::Create(const fmx::TLightDescription& ALight) {
  TNorvaleShaderLight result;  // every byte zero, padding included
  std::memset(static_cast<void*>(&result), 0, sizeof(result));
  result.LightType = static_cast<std::int32_t>(ALight.LightType);
  // Both Position and Direction get W = 1.
  result.Position = TVector3D::Create(ALight.Position, 1);
  result.Direction = TVector3D::Create(ALight.Direction, 1);
  result.Diffuse = TAlphaColorF::Create(ALight.Color);
  result.Ambient = TAlphaColorF::Create(0, 0, 0, 1);
  result.Specular = TAlphaColorF::Create(1, 1, 1, 1);
  result.Scattering = TVector3D::Create(0.1f, 0.0034f, 1.0f, 0.84f);
  result.SpotCutoff = ALight.SpotCutOff;
  // Degrees become radians before the cosine is taken, in double, and the result is narrowed to
  // Single. Example: a cut-off of 60 degrees gives cos(60·pi/180) = 0.5.
  result.SpotCosCutoff = static_cast<Single>(std::cos(static_cast<double>(ALight.SpotCutOff) * std::numbers::pi / 180.0));
  result.SpotExponent = ALight.SpotExponent;
  result.ConstantAttenuation = 1;
  result.LinearAttenuation = 0;
  result.QuadraticAttenuation = 0;
  result.Intensity = 1;
  // Stored as 1 or 0. IsEnabled reads any value above 0 as on.
  result.Enabled = ALight.Enabled ? 1 : 0;
  return result;
}

// Carries back only the fields a light description has. Ambient, specular, scattering, attenuation
// and intensity are dropped, so a round trip through Create resets them to Create's constants.
fmx::TLightDescription TNorvaleShaderLight::ToLightDescription() const {
  fmx::TLightDescription result{};
  result.Enabled = IsEnabled();
  // The ordinal is cast back without a range check.
  result.LightType = static_cast<fmx::TLightType>(LightType);
  result.Color = Diffuse.ToAlphaColor();
  result.SpotCutOff = SpotCutoff;
  result.SpotExponent = SpotExponent;
  result.Position = Position.ToPoint3D();
  result.Direction = Direction.ToPoint3D();
  return result;
}

// --- Small records -------------------------------------------------------------------------

TNorvaleFogSettings TNorvaleFogSettings::Create(bool AEnabled, std::uint8_t AMode, Single ADensity, Single AFogStart,
                                                Single AFogEnd) {
  TNorvaleFogSettings result;
  result.Enabled = AEnabled;
  result.Mode = AMode;
  result.Density = ADensity;
  result.FogStart = AFogStart;
  result.FogEnd = AFogEnd;
  // Colour is not a parameter: every fog record built here starts as opaque black.
  result.Color = TAlphaColorF::Create(0, 0, 0, 1);
  return result;
}

TBlendSetting TBlendSetting::Create() {
  // The aggregate follows the field order: Enabled, Func, AlphaFunc, ColorSource, ColorDest,
  // AlphaSource, AlphaDest.
  return {true,
          TBlendEquationFunc::befAdd,
          TBlendEquationFunc::befAdd,
          TBlendFactor::bfOne,
          TBlendFactor::bfOneMinusSrcColor,
          TBlendFactor::bfOne,
          TBlendFactor::bfOneMinusSrcAlpha};
}

TBlendSetting TBlendSetting::Create(bool AEnabled) {
  // Starts from the default factors and changes only Enabled.
  TBlendSetting result = Create();
  result.Enabled = AEnabled;
  return result;
}

TBlendSetting TBlendSetting::CreateForFMX() {
  // Differs from Create() only in the colour destination, which is one-minus-source-alpha instead
  // of one-minus-source-colour.
  return {true,
          TBlendEquationFunc::befAdd,
          TBlendEquationFunc::befAdd,
          TBlendFactor::bfOne,
          TBlendFactor::bfOneMinusSrcAlpha,
          TBlendFactor::bfOne,
          TBlendFactor::bfOneMinusSrcAlpha};
}

TBlendSetting TBlendSetting::Create(bool AEnabled, TBlendEquationFunc AFunc, TBlendFactor AColorSource,
                                    TBlendFactor AColorDest, TBlendFactor AAlphaSource, TBlendFactor AAlphaDest) {
  return {AEnabled, AFunc, AFunc, AColorSource, AColorDest, AAlphaSource, AAlphaDest};
}

TBlendSetting TBlendSetting::Create(bool AEnabled, TBlendEquationFunc AFunc, TBlendFactor AColorSource,
                                    TBlendFactor AColorDest) {
  // Passing the colour factors a second time fills the alpha pair. For example (true, add,
  // SrcAlpha, OneMinusSrcAlpha) gives that same pair for both colour and alpha.
  return Create(AEnabled, AFunc, AColorSource, AColorDest, AColorSource, AColorDest);
}

TSmoothSetting TSmoothSetting::Create() {
  return {TSmoothTargets{TSmoothTarget::stPoints, TSmoothTarget::stLines, TSmoothTarget::stPolygons}};
}

TOrthographicData TOrthographicData::Create(Single ALeft, Single ATop, Single ARight, Single ABottom, Single ANear,
                                            Single AFar) {
  return {ALeft, ATop, ARight, ABottom, ANear, AFar};
}

TPlaneF TPlaneF::Create(const TPoint3D& ANormal, Single ADistance) {
  return {ANormal.X, ANormal.Y, ANormal.Z, ADistance};
}

TPlaneF TPlaneF::Create(double ANX, double ANY, double ANZ, double ADistance) {
  // Each double is narrowed to Single, so precision beyond about seven significant digits is lost.
  return {static_cast<Single>(ANX), static_cast<Single>(ANY), static_cast<Single>(ANZ),
          static_cast<Single>(ADistance)};
}

// --- Default material block ----------------------------------------------------------------

namespace {

void PutSingles(std::uint8_t* ABase, std::size_t AOffset, std::initializer_list<Single> AValues) {
  // Copies the list's contiguous floats to AOffset. The caller must keep AOffset plus 4 bytes per
  // value inside the block.
  std::memcpy(ABase + AOffset, AValues.begin(), AValues.size() * sizeof(Single));
}

}  // namespace

void InitShaderMaterialData(void* ABlock) {
  auto* p = static_cast<std::uint8_t*>(ABlock);
  // Zeroing first leaves every byte the writes below skip, padding and unlisted fields alike, at
  // 0.
  std::memset(p, 0, ShaderMaterialDataSize);
  PutSingles(p, 0, {0, 0, 0, 1});           // _Emissive
  PutSingles(p, 16, {0.5f, 0.5f, 0.5f, 1});  // _Ambient
  PutSingles(p, 32, {1, 1, 1, 1});           // _Diffuse
  PutSingles(p, 48, {0.75f, 0.75f, 0.75f, 1});  // _Specular
  PutSingles(p, 64, {0, 0, 0, 0});           // _Clipping
  // The tone-map exponent sits at 88, so bytes 80..87 keep the zero from the memset.
  PutSingles(p, 88, {1.0f});                 // _ToneMapExp
  PutSingles(p, 96, {0.1f, 0.1f, 0.1f, 1});  // _Displacement
  PutSingles(p, 112, {1, 0, 0, 0});          // _Features
  PutSingles(p, 128, {32.0f});               // _Shininess
  const std::int32_t textures = 1;           // _Textures
  // The texture count is an int32, so it is copied as an integer rather than through PutSingles.
  std::memcpy(p + 132, &textures, sizeof(textures));
  // Only the first 8 bytes of each 32-byte entry are set. The last write, for k = 15, covers bytes
  // 640..647, inside the 656-byte block.
  for (std::size_t k = 0; k < 16; ++k) PutSingles(p, 160 + 32 * k, {1, 1});  // _Tiling of each texture entry
}

// --- Error reporters -----------------------------------------------------------------------

void RaiseContextException(const rtl::TObject* /*ASender*/, const std::string& AMessage,
                           std::initializer_list<rtl::TVarRec> AArgs) {
  // The text is formatted once, so the log line and the exception message are the same string.
  std::string text = rtl::Format(AMessage, AArgs);
  rtl::Log.d("[Context Exception]: " + text);
  throw fmx::EContext3DException(text);
}

void RaiseInitializationException(const rtl::TObject* /*ASender*/, const std::string& AMessage,
                                  std::initializer_list<rtl::TVarRec> AArgs) {
  std::string text = rtl::Format(AMessage, AArgs);
  rtl::Log.d("[Initialization Exception]: " + text);
  // Unlike RaiseContextException, this throws the general rtl::Exception, not EContext3DException.
  throw rtl::Exception(text);
}

namespace {

// Strict split at a separator: empty parts are kept, "a\n" gives "a" and "".
std::vector<std::string> SplitStrict(const std::string& AText, char ASeparator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    // Each separator ends one part. Two adjacent separators give an empty part, and an empty text
    // gives a single empty part.
    std::size_t pos = AText.find(ASeparator, start);
    if (pos == std::string::npos) {
      // No separator is left: the remainder, possibly empty, becomes the last part.
      parts.push_back(AText.substr(start));
      return parts;
    }
    parts.push_back(AText.substr(start, pos - start));
    start = pos + 1;
  }
}

// Lines as a string list reads text: CR LF, LF or CR end a line; no empty line after a
// final line end.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  // An empty text gives no lines at all, unlike SplitStrict.
  while (i < AText.size()) {
    std::size_t start = i;
    while (i < AText.size() && AText[i] != '\r' && AText[i] != '\n') ++i;
    lines.push_back(AText.substr(start, i - start));
    // A CR may be followed by one LF, so CR LF counts as a single line end and a lone CR or LF as
    // one each. Example: "a\r\n\nb" gives "a", "", "b".
    if (i < AText.size() && AText[i] == '\r') ++i;
    if (i < AText.size() && AText[i] == '\n') ++i;
  }
  return lines;
}

}  // namespace

std::string AnnotateShaderCompileLog(const std::string& ALog, const std::string& ASource) {
  const std::vector<std::string> logLines = SplitStrict(ALog, '\n');
  const std::vector<std::string> sourceLines = SplitLines(ASource);
  std::string result;
  for (const std::string& line : logLines) {
    // Empty log lines, including the one SplitStrict produces after a final LF, add nothing.
    if (line.empty()) continue;
    result += "\r\n" + line + "\r\n";
    // Driver messages of the form "ERROR: 0:12: ..." name the source line in their third
    // colon-separated part: print that line under the message.
    const std::vector<std::string> parts = SplitStrict(line, ':');
    if (parts.size() < 3) continue;
    Integer n = 0;
    // Example: "ERROR: 0:12: x" splits into "ERROR", " 0", "12", " x", so parts[2] is "12". A
    // message whose third part is not a number is kept but gets no source line.
    if (!rtl::TryStrToInt(parts[2], n)) continue;
    // A line number beyond the source's line count prints nothing under the message.
    if (sourceLines.empty() || n > static_cast<Integer>(sourceLines.size())) continue;
    // Line numbers count from 1, and 0 or a negative number falls back to the first line. Example:
    // n = 12 prints sourceLines[11].
    const std::size_t index = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
    result += "\t" + sourceLines[index] + "\r\n";
  }
  return result;
}

void RaiseShaderCompileException(const rtl::TObject* /*ASender*/, bool ARaise, const std::string& AMessage,
                                 const std::string& AClassName, const std::string& ALog,
                                 const std::string& ASource) {
  // AMessage receives exactly two arguments, the class name and the annotated log, so it needs two
  // matching placeholders.
  std::string text = rtl::Format(AMessage, {AClassName, AnnotateShaderCompileLog(ALog, ASource)});
  rtl::Log.d("[Shader Compile Exception]: " + text);
  // With ARaise false the failure is only logged, and the caller carries on.
  if (ARaise) throw fmx::EContext3DException(text);
}

}  // namespace Norvale
