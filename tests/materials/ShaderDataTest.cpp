// The host side of the "ShaderData" uniform block: its layout is fixed at compile time
// (static_asserts beside the record); here the initial bytes. The block as the driver lays
// it out is compared with the record in DefaultMaterialTest (on the material's own
// shaders).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <cstring>
#include <vector>

#include "Norvale.Material.ShaderData.h"

using namespace Norvale;

namespace {

// The record's bytes.
std::vector<std::uint8_t> Bytes(const TNorvaleShaderData& AData) {
  std::vector<std::uint8_t> bytes(sizeof(AData));
  std::memcpy(bytes.data(), &AData, sizeof(AData));
  return bytes;
}

float FloatAt(const std::vector<std::uint8_t>& ABytes, std::size_t AOffset) {
  float value;
  std::memcpy(&value, ABytes.data() + AOffset, sizeof(value));
  return value;
}

std::int32_t IntAt(const std::vector<std::uint8_t>& ABytes, std::size_t AOffset) {
  std::int32_t value;
  std::memcpy(&value, ABytes.data() + AOffset, sizeof(value));
  return value;
}

}  // namespace

TEST(ShaderData, InitialBytes) {
  const auto bytes = Bytes(TNorvaleShaderData::Create());
  ASSERT_EQ(bytes.size(), 6352u);
  constexpr std::size_t M = 240;  // the material struct
  constexpr std::size_t P = 5680;  // the pass data
  struct TFloat {
    std::size_t Offset;
    float Value;
  };
  std::vector<TFloat> floats = {
      {5512, 1.0f},     {5516, 1.0f},          {5524, 0.001f}, {5528, 100.0f}, {5532, 500.0f},
      {5536 + 12, 1.0f},                       // fog colour: opaque black
      {5648 + 8, 1.0f}, {5648 + 12, 1000.0f},  // near and far limits
      {M + 88, 1.0f},   {M + 128, 32.0f},
  };
  // The material's vectors: emissive, ambient, diffuse, specular, displacement, features.
  const std::pair<std::size_t, std::array<float, 4>> vectors[] = {
      {M + 0, {0, 0, 0, 1}},      {M + 16, {0.5f, 0.5f, 0.5f, 1}}, {M + 32, {1, 1, 1, 1}},
      {M + 48, {0.75f, 0.75f, 0.75f, 1}}, {M + 96, {0.1f, 0.1f, 0.1f, 1}}, {M + 112, {1, 0, 0, 0}}};
  for (const auto& [offset, values] : vectors)
    for (std::size_t i = 0; i < 4; ++i) floats.push_back({offset + 4 * i, values[i]});
  for (std::size_t k = 0; k < 16; ++k) {  // the tiling (1, 1) of each texture entry
    floats.push_back({M + 160 + 32 * k, 1.0f});
    floats.push_back({M + 164 + 32 * k, 1.0f});
  }
  for (const TFloat& f : floats) EXPECT_EQ(FloatAt(bytes, f.Offset), f.Value) << "offset " << f.Offset;
  EXPECT_EQ(IntAt(bytes, 236), 2) << "Blinn-Phong";
  EXPECT_EQ(IntAt(bytes, M + 132), 1) << "one texture";
  EXPECT_EQ(IntAt(bytes, 5520), ShaderFogEnabled | ShaderFogLinear) << "fog bits 3 before the first fog step";
  EXPECT_EQ(IntAt(bytes, 5504), 0) << "no lights";
  for (int light = 0; light < 32; ++light) EXPECT_EQ(IntAt(bytes, 896 + 144 * light + 140), 0);
  EXPECT_EQ(IntAt(bytes, 5508), 0) << "no options";
  EXPECT_EQ(IntAt(bytes, P + 656), 0) << "the material sets the parallax levels";

  // Every other byte is zero: the matrices, the lights, the boundaries, the paddings.
  std::vector<bool> set(bytes.size(), false);
  for (const TFloat& f : floats) std::fill_n(set.begin() + static_cast<std::ptrdiff_t>(f.Offset), 4, true);
  for (std::size_t offset : {std::size_t(236), M + 132, std::size_t(5520)})
    std::fill_n(set.begin() + static_cast<std::ptrdiff_t>(offset), 4, true);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!set[i] && bytes[i] != 0) ADD_FAILURE() << "byte " << i << " is " << int(bytes[i]);
}

TEST(ShaderData, FieldsSitAtTheirBlockOffsets) {
  TNorvaleShaderData data = TNorvaleShaderData::Create();
  data.Material.Texture[3].Tiling = {2.5f, 4.0f};
  data.Lights[31].Enabled = 1;
  data.PassData.PBRAO = 0.5f;
  data.Options = ShaderOptionClipPlane | ShaderOptionTranslucent;
  const auto bytes = Bytes(data);
  EXPECT_EQ(FloatAt(bytes, 240 + 144 + 3 * 32 + 16), 2.5f);
  EXPECT_EQ(FloatAt(bytes, 240 + 144 + 3 * 32 + 20), 4.0f);
  EXPECT_EQ(IntAt(bytes, 896 + 31 * 144 + 140), 1);
  EXPECT_EQ(FloatAt(bytes, 5680 + 668), 0.5f);
  EXPECT_EQ(IntAt(bytes, 5508), 3);
}

TEST(ShaderData, MatricesAreStoredRowByRow) {
  TNorvaleShaderData data = TNorvaleShaderData::Create();
  data.ViewMatrix = TMatrix3D::Create(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const auto bytes = Bytes(data);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(FloatAt(bytes, 64 + 4 * i), float(i + 1));
}
