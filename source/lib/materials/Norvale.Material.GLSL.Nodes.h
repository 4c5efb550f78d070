// The GLSL node library: the snippet nodes the two GLSL builders place in the function
// section and in main, and the texture sampler declarations the material adds. Each node
// writes a fixed piece of GLSL chosen by the builder's defines; together they make the
// engine's one shading pipeline (transforms, displacement, clipping, point sprites in the
// vertex stage; texture coordinates, parallax occlusion, Lambert, Phong, Blinn-Phong or
// physically based lighting, shadows, environment, reflection, refraction, tone mapping,
// fog and the frame-buffer outputs with weighted blended translucency in the fragment one).
//
// With "VARYING_STRUCTS" (both builders always define it) the snippets read and write the
// varyings as members of "vars" and the light functions take the light record; without it
// they name each varying directly and pass the light's index. A few fragment snippets have
// a "DEPRECATED" form writing gl_FragColor. No node carries conditions of its own: each
// tests the builder's defines while writing and writes nothing when its part is off.
#pragma once

#include <string>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Material.Node.h"

namespace Norvale {

#define NV_GLSL_SNIPPET_NODE(Name, Base)                        \
  class Name : public Base {                                    \
    NV_CLASS(Name, Base)                                        \
   public:                                                      \
    using Base::Base;                                           \
    void AppendText(std::string& AOut) const override;          \
  };

// Vertex stage: functions.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLTransformFuncsNode, TNorvaleDeclarationNode)
// Both stages: gamma helpers and the texture wrappers.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetTextureFuncsNode, TNorvaleDeclarationNode)

// Vertex stage: main.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLMatricesOutNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetVertexPositionNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLDisplacementMappingGetNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLDisplacementMappingApplyNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLClippingPlaneGetNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLVertexShaderOutputNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAdjustPointSizeNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLVertexPositionOutputNode, TNorvaleNodeEntity)

// Fragment stage: functions.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLPackingFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetDirLightDirectionFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetPointLightDirectionFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetSpotLightDirectionFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetLightDirectionFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetSpotFalloffFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetLightAttenuationFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetShadingFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetTextureAtlasFuncNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLBasicShadowFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLBumpFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLPOMFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLPBRFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLToneMappingFuncsNode, TNorvaleDeclarationNode)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLFogFuncNode, TNorvaleDeclarationNode)

// Fragment stage: main.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLClippingPlaneNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLSpecularColorNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLEmissiveColorNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetTransfVertPosNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetNormalNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetFragViewDirNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLTextureCoordsNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLPOMApplyNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetBumpNormalNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLPBRPrepareNode, TNorvaleNodeEntity)

// Fragment stage: the body of the lights loop.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetLightShadingNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLLightingSumNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAddShadowNode, TNorvaleNodeEntity)

// Fragment stage: the surface group.
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLGetBaseColorNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAlphaCutoffNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLSpecularMapNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAddEnvironmentNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAddReflectionNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLAddRefractionNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLMergedColorOutputNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLTonemappingNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLBrightnessColorNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLFragColorOutputNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLColorClipNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLFogApplyNode, TNorvaleNodeEntity)
NV_GLSL_SNIPPET_NODE(TNorvaleGLSLWeightedBlendedOITNode, TNorvaleNodeEntity)

#undef NV_GLSL_SNIPPET_NODE

// The ten tone-mapping defines in the order they are tested; the first one defined wins.
extern const char* const GLSLToneMappingDefines[10];
// The first tone-mapping define the builder defines, or nullptr.
const char* ActiveGLSLToneMapping(const TNorvaleNodeBuilder& ABuilder);

// The declaration of one texture sampler of the material, named "_" + Id. An Id formatted
// as "PoolTexture[%d]" declares a sampler array.
class TNorvaleGLSLTextureUniformNode : public TNorvaleNodeEntity {
  NV_CLASS(TNorvaleGLSLTextureUniformNode, TNorvaleNodeEntity)
 public:
  explicit TNorvaleGLSLTextureUniformNode(TNorvaleNodeBuilder* ABuilder);

  TNorvaleTextureKind TextureKind() const { return FTextureKind; }
  void SetTextureKind(TNorvaleTextureKind AValue) { FTextureKind = AValue; }
  bool IsUnsigned() const { return FIsUnsigned; }
  void SetIsUnsigned(bool AValue) { FIsUnsigned = AValue; }

  // The image forms end without a line end.
  void AppendText(std::string& AOut) const override;

 private:
  TNorvaleTextureKind FTextureKind = TNorvaleTextureKind::Texture2D;
  bool FIsUnsigned = false;
};

}  // namespace Norvale
