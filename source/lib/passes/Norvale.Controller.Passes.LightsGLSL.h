/*
 * Supplies GLSL fragments as string-literal macros that pass shaders paste into their own text.
 * The Light struct follows std140: the leading int pads to 16 bytes, the six vec4 fields take 96,
 * and seven floats plus the closing int take 32, giving a 144-byte record. That matches the
 * per-light size of the 1328-byte global-illumination block. The direction functions read a
 * uniform array named _Lights, so a shader must declare it before pasting them.
 */
#pragma once
// GLSL pieces that several pass shaders share, as string-literal macros so each shader
// stays one constant text. The light record mirrors the context's light block entry
// (std140 layout); the direction functions answer for directional, point and spot lights.

#define NV_GLSL_LIGHT_STRUCT                 \
  "struct Light {\r\n"                       \
  "  int _LightType;\r\n"                    \
  "  vec4 _Position;\r\n"                    \
  "  vec4 _Direction;\r\n"                   \
  "  vec4 _Ambient;\r\n"                     \
  "  vec4 _Diffuse;\r\n"                     \
  "  vec4 _Specular;\r\n"                    \
  "  vec4 _Scattering;\r\n"                  \
  "  float _SpotCutOff;\r\n"                 \
  "  float _SpotCosCutoff;\r\n"              \
  "  float _SpotExponent;\r\n"               \
  "  float _ConstantAttenuation;\r\n"        \
  "  float _LinearAttenuation;\r\n"          \
  "  float _QuadraticAttenuation;\r\n"       \
  "  float _Intensity;\r\n"                  \
  "  int _Enabled;\r\n"                      \
  "};\r\n"

// GetLightDir chooses by _LightType: 0 is directional, 1 is point, and any other value falls to
// the spot variant. All three measure dist from pos to the light's position, the directional one
// included. dir is the negated light direction for directional and spot lights, but the normalized
// vector toward the light for point lights. The directional variant leaves halfVec at zero.
#define NV_GLSL_LIGHT_DIRECTIONS                                                                 \
  "void GetDirLightDir(int i, vec3 pos, out vec3 dir, out float dist, out vec3 halfVec) {\r\n"    \
  "  dist = length(_Lights[i]._Position.xyz - pos);\r\n"                                          \
  "  dir = -_Lights[i]._Direction.xyz;\r\n"                                                       \
  "  halfVec = vec3(0.0);\r\n"                                                                    \
  "}\r\n"                                                                                         \
  "void GetPointLightDir(int i, vec3 pos, out vec3 dir, out float dist, out vec3 halfVec) {\r\n"  \
  "  vec3 toLight = _Lights[i]._Position.xyz - pos;\r\n"                                          \
  "  dist = length(toLight);\r\n"                                                                 \
  "  dir = normalize(toLight);\r\n"                                                               \
  "  halfVec = normalize(toLight - pos);\r\n"                                                     \
  "}\r\n"                                                                                         \
  "void GetSpotLightDir(int i, vec3 pos, out vec3 dir, out float dist, out vec3 halfVec) {\r\n"   \
  "  vec3 toLight = _Lights[i]._Position.xyz - pos;\r\n"                                          \
  "  dist = length(toLight);\r\n"                                                                 \
  "  dir = -_Lights[i]._Direction.xyz;\r\n"                                                       \
  "  halfVec = normalize(toLight);\r\n"                                                           \
  "}\r\n"                                                                                         \
  "void GetLightDir(int i, vec3 pos, out vec3 dir, out float dist, out vec3 halfVec) {\r\n"       \
  "  if (_Lights[i]._LightType == 0) GetDirLightDir(i, pos, dir, dist, halfVec);\r\n"             \
  "  else if (_Lights[i]._LightType == 1) GetPointLightDir(i, pos, dir, dist, halfVec);\r\n"      \
  "  else GetSpotLightDir(i, pos, dir, dist, halfVec);\r\n"                                       \
  "}\r\n"
