// Render context types: the light record, blend and stencil tables, the default material
// block, the error drain and the error reporters.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Norvale.Context.Types.OpenGL.h"
#include "Norvale.Context.Types.h"
#include "rtl/Log.h"

using namespace Norvale;

namespace {

// Copies sizeof(T) bytes from AOffset into a local value instead of casting the pointer, so a read
// at any byte offset stays within aliasing and alignment rules; the caller must keep AOffset +
// sizeof(T) within ABytes.
template <class T>
T ReadAt(const std::vector<std::uint8_t>& ABytes, std::size_t AOffset) {
  T value;
  std::memcpy(&value, ABytes.data() + AOffset, sizeof(T));
  return value;
}

}  // namespace

TEST(ContextTypes, ShaderLightFromDisabledSpotLight) {
  // A disabled spot light of colour (255, 0, 51) with a cutoff of 30 and an exponent of 2: the
  // record must keep the disabled state and still carry every field.
  const auto desc = fmx::TLightDescription::Create(false, fmx::MakeAlphaColor(255, 0, 51), fmx::TLightType::Spot, 30,
                                                   2, {1, 2, 3}, {0, 0, -1});
  const TNorvaleShaderLight light = TNorvaleShaderLight::Create(desc);
  EXPECT_EQ(light.Enabled, 0);
  EXPECT_FALSE(light.IsEnabled());
  EXPECT_EQ(light.LightType, 2);
  EXPECT_FLOAT_EQ(light.SpotCutoff, 30);
  // The cosine is derived from the cutoff in degrees: cos(30°) ≈ 0.8660254.
  EXPECT_NEAR(light.SpotCosCutoff, 0.8660254f, 1e-6);
  EXPECT_FLOAT_EQ(light.SpotExponent, 2);
  // Position and direction come back with a fourth component of 1.
  EXPECT_EQ(light.Position, TVector3D::Create(1, 2, 3, 1));
  EXPECT_EQ(light.Direction, TVector3D::Create(0, 0, -1, 1));
  EXPECT_EQ(light.Diffuse.R, 1.0f);
  EXPECT_EQ(light.Diffuse.G, 0.0f);
  // The byte colour is scaled to 0..1, so 51 / 255 gives 0.2 for blue.
  EXPECT_NEAR(light.Diffuse.B, 0.2f, 1e-6);
  EXPECT_EQ(light.Diffuse.A, 1.0f);
  // Ambient, specular, scattering, the attenuations and the intensity are fixed defaults that the
  // description does not set.
  EXPECT_EQ(light.Ambient, TAlphaColorF::Create(0, 0, 0, 1));
  EXPECT_EQ(light.Specular, TAlphaColorF::Create(1, 1, 1, 1));
  EXPECT_EQ(light.Scattering, TVector3D::Create(0.1f, 0.0034f, 1.0f, 0.84f));
  EXPECT_EQ(light.ConstantAttenuation, 1);
  EXPECT_EQ(light.LinearAttenuation, 0);
  EXPECT_EQ(light.QuadraticAttenuation, 0);
  EXPECT_EQ(light.Intensity, 1);
  for (std::uint8_t b : light.Reserved1) EXPECT_EQ(b, 0);

  // The shaders read the bytes: check two fields through the raw record.
  std::vector<std::uint8_t> bytes(sizeof(light));
  std::memcpy(bytes.data(), &light, sizeof(light));
  // The record's raw layout: the float at byte 112 holds the spot cutoff of 30.
  EXPECT_EQ(ReadAt<float>(bytes, 112), 30.0f);
  // The 32-bit integer at byte 140 reads 0 for this disabled light.
  EXPECT_EQ(ReadAt<std::int32_t>(bytes, 140), 0);

  // Round trip: an enabled red point light built into a record and turned back must keep its type,
  // colour, cutoff, position and direction.
  const fmx::TLightDescription back = TNorvaleShaderLight::Create(
      fmx::TLightDescription::Create(true, fmx::claRed, fmx::TLightType::Point, 45, 1, {4, 5, 6}, {0, 1, 0}))
                                          .ToLightDescription();
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.LightType, fmx::TLightType::Point);
  EXPECT_EQ(back.Color, fmx::claRed);
  EXPECT_FLOAT_EQ(back.SpotCutOff, 45);
  EXPECT_EQ(back.Position, TPoint3D::Create(4, 5, 6));
  EXPECT_EQ(back.Direction, TPoint3D::Create(0, 1, 0));
}

TEST(ContextTypes, BlendSettingConstructors) {
  using F = TBlendFactor;
  using E = TBlendEquationFunc;
  // With no arguments the setting is enabled, adds for colour and alpha, and uses One /
  // OneMinusSrcColor for colour and One / OneMinusSrcAlpha for alpha.
  EXPECT_EQ(TBlendSetting::Create(), (TBlendSetting{true, E::befAdd, E::befAdd, F::bfOne, F::bfOneMinusSrcColor,
                                                    F::bfOne, F::bfOneMinusSrcAlpha}));
  // The framework variant differs only in the colour destination, which becomes OneMinusSrcAlpha.
  EXPECT_EQ(TBlendSetting::CreateForFMX(), (TBlendSetting{true, E::befAdd, E::befAdd, F::bfOne,
                                                          F::bfOneMinusSrcAlpha, F::bfOne, F::bfOneMinusSrcAlpha}));
  // Passing false changes only Enabled; the factors stay at their defaults, as the ColorDest check
  // shows.
  TBlendSetting off = TBlendSetting::Create(false);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.ColorDest, F::bfOneMinusSrcColor);
  // The four-argument form copies its one equation and its factor pair to both colour and alpha.
  EXPECT_EQ(TBlendSetting::Create(true, E::befMax, F::bfSrcAlpha, F::bfDstColor),
            (TBlendSetting{true, E::befMax, E::befMax, F::bfSrcAlpha, F::bfDstColor, F::bfSrcAlpha, F::bfDstColor}));
  // The six-argument form shares one equation but takes separate colour and alpha factor pairs.
  EXPECT_EQ(TBlendSetting::Create(true, E::befSubtract, F::bfOne, F::bfZero, F::bfSrcAlpha, F::bfDstAlpha),
            (TBlendSetting{true, E::befSubtract, E::befSubtract, F::bfOne, F::bfZero, F::bfSrcAlpha, F::bfDstAlpha}));
}

TEST(ContextTypes, BlendTablesWithOutOfRangeOrdinals) {
  struct TCase {
    int Ordinal;
    Cardinal Expected;
  };
  // Ordinals past the last factor, 11 and 200, fall back to GL_ONE instead of reading past the
  // table.
  const TCase factors[] = {{0, GL_ZERO}, {1, GL_ONE}, {2, 0x300}, {3, 0x301}, {4, 0x302},  {5, 0x303},
                           {6, 0x304},   {7, 0x305}, {8, 0x306}, {9, 0x307}, {10, 0x308}, {11, GL_ONE}, {200, GL_ONE}};
  for (const TCase& c : factors)
    EXPECT_EQ(BlendFactorToGL(static_cast<TBlendFactor>(c.Ordinal)), c.Expected) << c.Ordinal;
  // For equations, ordinals 5 and 99 fall back to the value of ordinal 0.
  const TCase equations[] = {{0, 0x8006}, {1, 0x800A}, {2, 0x800B}, {3, 0x8007}, {4, 0x8008}, {5, 0x8006}, {99, 0x8006}};
  for (const TCase& c : equations)
    EXPECT_EQ(BlendEquationToGL(static_cast<TBlendEquationFunc>(c.Ordinal)), c.Expected) << c.Ordinal;
}

TEST(ContextTypes, StencilPrimitiveAndBarrierTables) {
  // The extended stencil operation expected for each of the eight ordinals, in order.
  const Cardinal stencil[] = {0x1E00, 0, 0x1E01, 0x1E02, 0x1E03, 0x150A, 0x8507, 0x8508};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(StencilOpToGL(static_cast<TStencilOpEx>(i)), stencil[i]) << i;
  // The framework's six stencil operations share the first six ordinals.
  EXPECT_EQ(StencilOpToGL(static_cast<TStencilOpEx>(fmx::TStencilOp::Invert)), static_cast<Cardinal>(GL_INVERT));

  const Cardinal modes[] = {GL_POINTS, GL_LINES, GL_TRIANGLES, GL_LINE_LOOP, GL_LINE_STRIP, GL_TRIANGLE_STRIP,
                            GL_TRIANGLE_FAN};
  // The primitive kinds map in ordinal order; the framework's Lines shares its ordinal, so a cast
  // between the two enums keeps the mode.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(PrimitivesKindToGL(static_cast<TNorvalePrimitivesKind>(i)), modes[i]) << i;
  EXPECT_EQ(PrimitivesKindToGL(static_cast<TNorvalePrimitivesKind>(fmx::TPrimitivesKind::Lines)),
            static_cast<Cardinal>(GL_LINES));

  // The bit for each barrier flag ordinal; MemoryBarrierFlagCount must not exceed these 13
  // entries, since the loop indexes them.
  const Cardinal bits[] = {0x1, 0x2, 0x4, 0x8, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000};
  TMemoryBarrierFlags all;
  for (int i = 0; i < MemoryBarrierFlagCount; ++i) {
    EXPECT_EQ(MemoryBarrierFlagToGL(static_cast<TMemoryBarrierFlag>(i)), bits[i]) << i;
    all.Include(static_cast<TMemoryBarrierFlag>(i));
  }
  // The OR of all 13 bits: 0xF + 0xE0 + 0xF00 + 0x3000 = 0x3FEF, with 0x10 never set.
  EXPECT_EQ(MemoryBarrierFlagsToGL(all), 0x3FEFu);
  // Two flags whose bits are 0x4 and 0x40 OR to 0x44.
  EXPECT_EQ(MemoryBarrierFlagsToGL({TMemoryBarrierFlag::UniformBarrierBit, TMemoryBarrierFlag::CommandBarrierBit}),
            0x44u);
  // Ordinal 13 is past the table and maps to no bit.
  EXPECT_EQ(MemoryBarrierFlagToGL(static_cast<TMemoryBarrierFlag>(13)), 0u);
}

TEST(ContextTypes, InitShaderMaterialDataFillsTheDefaults) {
  // The block starts out filled with 0xAB, so any byte the initialiser leaves unwritten shows up
  // as non-zero in the final scan.
  std::vector<std::uint8_t> block(ShaderMaterialDataSize, 0xAB);
  InitShaderMaterialData(block.data());
  struct TVec {
    std::size_t Offset;
    float X, Y, Z, W;
  };
  // Each entry is a four-float vector at its byte offset, with the default value it must hold.
  const TVec vectors[] = {{0, 0, 0, 0, 1},         {16, 0.5f, 0.5f, 0.5f, 1}, {32, 1, 1, 1, 1},
                          {48, 0.75f, 0.75f, 0.75f, 1}, {64, 0, 0, 0, 0},    {96, 0.1f, 0.1f, 0.1f, 1},
                          {112, 1, 0, 0, 0}};
  for (const TVec& v : vectors) {
    EXPECT_EQ(ReadAt<float>(block, v.Offset), v.X) << v.Offset;
    EXPECT_EQ(ReadAt<float>(block, v.Offset + 4), v.Y) << v.Offset;
    EXPECT_EQ(ReadAt<float>(block, v.Offset + 8), v.Z) << v.Offset;
    EXPECT_EQ(ReadAt<float>(block, v.Offset + 12), v.W) << v.Offset;
  }
  // Single floats and an integer outside the vectors: 1.0 at 88, 32.0 at 128 and the integer 1 at
  // 132.
  EXPECT_EQ(ReadAt<float>(block, 88), 1.0f);
  EXPECT_EQ(ReadAt<float>(block, 128), 32.0f);
  EXPECT_EQ(ReadAt<std::int32_t>(block, 132), 1);
  // Everything else is zero: count the bytes that are not, tiling pairs aside.
  std::vector<bool> expectedSet(block.size(), false);
  for (const TVec& v : vectors)
    for (std::size_t i = 0; i < 16; ++i) expectedSet[v.Offset + i] = true;
  for (std::size_t i = 0; i < 4; ++i) expectedSet[88 + i] = expectedSet[128 + i] = expectedSet[132 + i] = true;
  // Sixteen entries with a stride of 32 bytes from offset 160; the first two floats of each are
  // 1.0 and mark 8 bytes as set.
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(ReadAt<float>(block, 160 + 32 * k), 1.0f) << k;
    EXPECT_EQ(ReadAt<float>(block, 164 + 32 * k), 1.0f) << k;
    for (std::size_t i = 0; i < 8; ++i) expectedSet[160 + 32 * k + i] = true;
  }
  // Every byte not marked above must have been cleared to zero by the initialiser.
  for (std::size_t i = 0; i < block.size(); ++i)
    if (!expectedSet[i]) {
      EXPECT_EQ(block[i], 0) << "offset " << i;
    }
}

TEST(ContextTypes, DrainGLErrorsStopsAfterSixteenReads) {
  int reads = 0;
  // A driver that never stops reporting: 16 reads, the OR of all of them.
  EXPECT_EQ(DrainGLErrors([&] { return static_cast<Cardinal>(1u << (reads++ % 4)); }), 0xFu);
  EXPECT_EQ(reads, 16);

  std::vector<Cardinal> pending = {0x500, 0x502, 0};
  std::size_t next = 0;
  // Reads stop at the first zero: 0x500 | 0x502 = 0x502, after exactly three reads.
  EXPECT_EQ(DrainGLErrors([&] { return pending[next++]; }), 0x502u);
  EXPECT_EQ(next, 3u);
  // A first read of zero yields zero.
  EXPECT_EQ(DrainGLErrors([] { return Cardinal{0}; }), 0u);
}

TEST(ContextTypes, ShaderCompileLogNamesTheSourceLine) {
  struct TCase {
    const char* Log;
    const char* Source;
    const char* Expected;
  };
  const TCase cases[] = {
      // Third part 1 adds the first line, also with a one-line source.
      {"ERROR: 0:1: bad", "void main()", "\r\nERROR: 0:1: bad\r\n\tvoid main()\r\n"},
      // Third part 0 also addresses the first line.
      {"ERROR: 0:0: x", "a\r\nb", "\r\nERROR: 0:0: x\r\n\ta\r\n"},
      // A line number within the source, with LF line ends.
      {"ERROR: 0:2: y", "a\nb\nc\n", "\r\nERROR: 0:2: y\r\n\tb\r\n"},
      // Above the line count: nothing added.
      {"ERROR: 0:5: z", "a\nb", "\r\nERROR: 0:5: z\r\n"},
      // No number in the third part (the format of another driver), fewer than three parts.
      {"0:3(12): error: w", "a\nb\nc", "\r\n0:3(12): error: w\r\n"},
      {"warning: v", "a", "\r\nwarning: v\r\n"},
      // Empty log lines are skipped; a source with no lines adds nothing.
      {"\nERROR: 0:1: u\n\n", "", "\r\nERROR: 0:1: u\r\n"},
  };
  // Each log line is prefixed with CRLF; when its third colon-separated part is a number n inside
  // the source, source line n (0 counted as 1) follows, indented with a tab.
  for (const TCase& c : cases) EXPECT_EQ(AnnotateShaderCompileLog(c.Log, c.Source), c.Expected) << c.Log;
}

TEST(ContextTypes, ReportersLogTheirPrefixBeforeRaising) {
  {
    rtl::TLogCapture log;
    try {
      // The format arguments fill the message; the same text, with its prefix, must reach the log
      // before the exception leaves.
      RaiseContextException(nullptr, "cannot begin rendering scene for %s: %d", {"TFoo", 1282});
      FAIL() << "no exception";
    } catch (const fmx::EContext3DException& e) {
      EXPECT_STREQ(e.what(), "cannot begin rendering scene for TFoo: 1282");
    }
    EXPECT_EQ(log.Text(), "[Context Exception]: cannot begin rendering scene for TFoo: 1282");
  }
  {
    rtl::TLogCapture log;
    try {
      RaiseInitializationException(nullptr, "no %s", {"window"});
      FAIL() << "no exception";
    } catch (const fmx::EContext3DException&) {
      // This catch comes first so that a context exception fails the test rather than being caught
      // by the base handler below.
      FAIL() << "an initialisation failure is a plain Exception";
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.what(), "no window");
    }
    EXPECT_EQ(log.Text(), "[Initialization Exception]: no window");
  }
  {
    // At run time a failed compile is only logged; in the designer it raises.
    rtl::TLogCapture log;
    // With the designer flag false the failure is only logged; the log text and the source are
    // combined through AnnotateShaderCompileLog, as the expected text shows.
    EXPECT_NO_THROW(RaiseShaderCompileException(nullptr, false, "Cannot create Vertex-Shader for '%s':\r\n%s", "TProg",
                                                "ERROR: 0:1: bad", "line1"));
    EXPECT_EQ(log.Text(),
              "[Shader Compile Exception]: Cannot create Vertex-Shader for 'TProg':\r\n\r\nERROR: 0:1: bad\r\n\tline1\r\n");
    // With the flag true the same call throws a context exception.
    EXPECT_THROW(RaiseShaderCompileException(nullptr, true, "%s: %s", "TProg", "", ""), fmx::EContext3DException);
  }
}

TEST(ContextTypes, PlanesAndSettings) {
  // The four doubles are stored as floats, reachable through the raw pointer, as a 4D vector or,
  // for the first three, as a normal.
  const TPlaneF plane = TPlaneF::Create(0.5, -1.0, 2.0, 3.25);
  EXPECT_EQ(plane.GetPointer()[0], 0.5f);
  EXPECT_EQ(plane.GetPointer()[3], 3.25f);
  EXPECT_EQ(plane.AsVector3D(), TVector3D::Create(0.5f, -1, 2, 3.25f));
  EXPECT_EQ(plane.Normal(), TPoint3D::Create(0.5f, -1, 2));
  // A default smooth setting has a target mask of 7, so its first three targets are included.
  EXPECT_EQ(TSmoothSetting::Create().Targets.Mask(), 7u);
  // The fog colour comes out opaque black whatever the other arguments are, and the mode keeps its
  // value of 2.
  const TNorvaleFogSettings fog = TNorvaleFogSettings::Create(true, 2, 0.5f, 1, 100);
  EXPECT_EQ(fog.Color, TAlphaColorF::Create(0, 0, 0, 1));
  EXPECT_EQ(fog.Mode, 2);
}
