/*
 * Supplies a hand-written golden model document, a way to derive broken variants of it, and a
 * check that sorts how the model reader treats any text. TSpanScanner walks the JSON once and
 * records the dotted path and byte range of every value below the root. TDocumentMutator turns
 * those spans into variants, either by splicing each Replacements text over each value or by
 * truncating the text at value starts and midpoints; Sample picks a strided, seed-offset subset of
 * their indices. CheckModelDocument reads a text into a TModelDef. It answers Refused when the
 * reader raises an engine exception that has a message, and Accepted only when writing, rereading,
 * rewriting and the geometry pass all succeed in that order; everything else is Failed.
 */
#include "definitions/DocumentMutation.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"

namespace nvtest {

namespace {

// Written by hand in the writer's member order; a few members take the forms only a reader
// knows (byte streams, a vertex group, a light inside the tree, "Humanoids" beside
// "Armatures", a controller that names its mesh by "Mesh").
const char* const kGolden = R"({"Type": "Norvale.DefTypes.TModelDef", "Id": "Ship", "Owner": null,
 "Properties": [{"Name": "Mass", "Value": 12}, {"Name": "Draft", "Value": 1.5}, {"Name": "Docked", "Value": true},
                {"Name": "Hail", "Value": "ahoy"},
                {"Name": "Pivot", "Value": {"RecordType": "TPoint3D", "Value": [1, 2, 3]}},
                {"Name": "Tint", "Value": {"RecordType": "TAlphaColorF", "Value": [1, 0.5, 0.25, 1]}},
                {"Name": "Frame", "Value": {"RecordType": "TMatrix", "Value": [1, 0, 0, 0, 1, 0, 0, 0, 1]}},
                {"Name": "Grid", "Value": {"RecordType": "TPoint", "Value": [4, 5]}},
                {"Name": "Light", "Value": {"RecordType": "TUBOUniformDef", "Name": "uLight", "DataType": 3,
                                            "Layout": 1, "ArrayLength": 2, "ValueAsString": "0 1"}}],
 "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
 "Children": [
  {"Type": "Norvale.DefTypes.TMeshDef", "Id": "Hull", "Owner": "Ship", "Properties": [],
   "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 2 0 0 1",
   "Children": [
    {"Type": "Norvale.DefTypes.TMeshDef", "Id": "Deck", "Owner": "Hull", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 1 0 1", "IsStatic": false,
     "VertexFormat": "Vertex,Normal,TexCoord0,BiNormal,Tangent", "VertexCount": 3, "VerticesDataType": "Values",
     "Vertices": {"Positions": [0, 0, 0, 1, 0, 0, 0, 1, 0], "Normals": [0, 0, 1, 0, 0, 1, 0, 0, 1],
                  "Binormals": [0, 1, 0, 0, 1, 0, 0, 1, 0], "Tangents": [1, 0, 0, 1, 0, 0, 1, 0, 0],
                  "TexCoord0": [0, 0, 1, 0, 0, 1], "TexCoord1": [], "TexCoord2": [], "TexCoord3": [],
                  "Color0": [], "Color1": [], "Color2": [], "Color3": []},
     "IndexFormat": 0, "IndexCount": 3, "IndicesDataType": "Values", "Indices": [0, 1, 2],
     "VertexIndexMap": {"0": [0], "1": [1], "2": [2]}, "FaceOrientation": 2, "Material": "Planks", "Instances": []},
    {"Type": "Norvale.DefTypes.TVertexGroupDef", "Id": "Stripe", "Owner": "Hull", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "IsStatic": false, "VertexFormat": "Vertex",
     "VertexCount": 0, "IndexFormat": 1, "IndexCount": 3, "IndicesDataType": "Values", "Indices": [0, 2, 3],
     "FaceOrientation": 0, "Material": "Primer", "Instances": []},
    {"Type": "Norvale.DefTypes.TMeshDef", "Id": "Plank", "Owner": "Hull", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1", "IsStatic": false, "VertexFormat": "Vertex",
     "VertexCount": 2, "VerticesDataType": "Bytes",
     "Vertices": "0 0 128 63 0 0 0 0 0 0 0 0 0 0 0 0 0 0 128 63 0 0 0 0",
     "IndexFormat": 0, "IndexCount": 2, "IndicesDataType": "Bytes", "Indices": "0 0 1 0",
     "FaceOrientation": 1, "Material": null, "Instances": []}],
   "IsStatic": false, "VertexFormat": "Vertex,Normal,Color0,TexCoord0", "VertexCount": 4,
   "VerticesDataType": "Values",
   "Vertices": {"Positions": [0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0], "Normals": [0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1],
                "Binormals": [], "Tangents": [], "TexCoord0": [0, 0, 1, 0, 1, 1, 0, 1],
                "Color0": [4294901760, 4278255360, 4278190335, 16777215]},
   "IndexFormat": 1, "IndexCount": 6, "IndicesDataType": "Values", "Indices": [0, 1, 2, 0, 2, 3],
   "VertexIndexMap": {"0": [0], "1": [1, 3], "7": [2]}, "FaceOrientation": 0, "Material": "Paint",
   "Instances": [{"Type": "Norvale.DefTypes.TMeshInstanceDef", "Id": "Hull2", "MeshRef": "Hull",
                  "Position": "5 0 0", "Scale": "1 1 1", "RotationAngle": "0 90 0", "RotationCenter": "0 0 0"}]},
  {"Type": "Norvale.DefTypes.TSegmentDef", "Id": "Link", "Owner": "Ship", "Properties": [],
   "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Reference": "Hull"},
  {"Type": "Norvale.DefTypes.TTransformDef", "Id": "Mast", "Owner": "Ship",
   "Properties": [{"Name": "Height", "Value": 7}], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 3 0 1",
   "Children": [
    {"Type": "Norvale.DefTypes.TLightDef", "Id": "Lantern", "Owner": "Mast", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 1 0 1", "Owner": "Mast", "LightType": "Point",
     "Direction": "0 1 0", "Diffuse": "1 0.8 0.6 1", "Ambient": "0 0 0 1", "Specular": "1 1 1 1",
     "Intensity": 20.0, "ConstantAttenuation": 1.0, "LinearAttenuation": 0.5, "QuadraticAttenuation": 0.25,
     "ScatteringIntensity": 0.1, "ScatteringExposure": 0.0034, "ScatteringDecay": 1.0,
     "ScatteringDensity": 0.84, "SpotCutOff": 180.0, "SpotExponent": 0.0}]}],
 "IsStatic": false, "VertexFormat": "Vertex", "VertexCount": 0, "VerticesDataType": "Values", "Vertices": {},
 "IndexFormat": 1, "IndexCount": 0, "IndicesDataType": "Values", "Indices": [], "VertexIndexMap": {},
 "FaceOrientation": 0, "Material": null, "Instances": [],
 "Filename": "ships%2Fship+one.nv3",
 "Behaviours": [{"Type": "Norvale.DefTypes.TMaterialBehaviourDef", "Id": "{0A0B0C0D-0001-0002-0003-000000000009}",
                 "Type": "TMaterialBehaviourDef", "PrefabClass": "TGlow",
                 "Properties": [{"Name": "Strength", "Value": 0.75}]}],
 "Materials": [
  {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Paint", "Type": "TNorvaleLayeredMaterial", "Model": "Ship",
   "Kind": 7, "UseOpacity": true, "Opacity": 0.5, "DoubleSided": true, "Diffuse": "0.75 0.75 0.75 1",
   "Ambient": "0.35 0.35 0.35 1", "Emissive": "0 0 0 1", "Specular": "0.15 0.15 0.15 1", "SpecPow": 0.5,
   "Brightness": 1.0, "ReflectionColor": "1 1 1 1", "ReflectionPower": 0.0, "UseReflection": false,
   "RefractionColor": "1 1 1 1", "RefractionPower": 0.0, "UseRefraction": false, "Metallic": 1.0,
   "Roughness": 1.0, "AO": 1.0, "UseClipping": false, "Clipping": "0 0 0 0", "UseAlphaCutoff": true,
   "AlphaCutoff": 0.25, "ParallaxOcclusionMapping": false, "ParallaxLevels": 16, "NormalIntensity": 0.0,
   "Tonemapping": 3, "TonemappingExposure": 1.5,
   "Textures": [{"Type": "Norvale.DefTypes.TTextureDef", "Id": "rust", "Channel": 0, "Flipping": "Vertical",
                 "Tiling": "2 2", "IsDynamic": false, "IgnoreInArray": false, "Destination": "PixelShader",
                 "Sampler": {"Type": "Norvale.DefTypes.TSamplerDef", "Id": "", "Kind": "Texture2D",
                             "InternalFormat": 59, "Format": 4, "DataType": 1, "BorderColor": "0 0 0 1",
                             "MinFilter": "Linear", "MagFilter": "Nearest", "WrapS": "Repeat",
                             "WrapT": "ClampToEdge", "WrapR": "Repeat"},
                 "Asset": null,
                 "Extensions": [{"Type": "Norvale.DefTypes.TExtensionDef", "Id": "uv",
                                 "Properties": [{"Name": "Rotate", "Value": 90}]}]}],
   "Shaders": [{"Type": "Norvale.DefTypes.TShaderDef", "Id": "wave", "Kind": "VertexShader", "Language": "GLSL",
                "SourceCode": "void main() {}\n"}],
   "BehaviourRefs": [{"Type": "Norvale.DefTypes.TBehaviourRefDef", "Id": "{0A0B0C0D-0001-0002-0003-000000000009}",
                      "Name": "glow"}],
   "Extensions": [{"Type": "Norvale.DefTypes.TExtensionDef", "Id": "sheen",
                   "Properties": [{"Name": "Amount", "Value": 0.3}, {"Name": "On", "Value": false}]}],
   "Materials": [{"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Primer", "Type": "TNorvaleLambertMaterial",
                  "Kind": 2, "Diffuse": "0.5 0.1 0.1 1"}]},
  {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Planks", "Type": "TNorvaleCustomMaterial", "Kind": 9,
   "ShadingModel": 2, "UseTexturing": true, "UseTexture0": false, "UseLighting": true, "UseVertexColor": true,
   "UseSpecular": false, "Opacity": 1.0}],
 "Lights": [{"Type": "Norvale.DefTypes.TLightDef", "Id": "Lamp", "Owner": "Mast", "Properties": [],
             "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Owner": "Mast", "LightType": "Spot",
             "Direction": "0 -1 0", "Intensity": 50.0, "SpotCutOff": 30.0, "SpotExponent": 2.0},
            {"Type": "Norvale.DefTypes.TLightDef", "Id": "Sun", "Owner": null, "Properties": [],
             "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 9 0 1", "Owner": "", "LightType": "Directional",
             "Direction": "0.5 -1 0"}],
 "Cameras": [{"Type": "Norvale.DefTypes.TCameraDef", "Id": "Bridge view", "Owner": "Hull", "Properties": [],
              "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Owner": "Hull", "Type": "Orthographic",
              "Target": "Mast", "FOV": 60.0, "AspectRatio": 1.5, "NearPlane": 0.5, "FarPlane": 500.0}],
 "Armatures": [{"Type": "Norvale.DefTypes.TArmatureDef", "Id": "Rig", "Owner": "Ship", "Properties": [],
                "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                "Root": {"Type": "Norvale.DefTypes.TJointDef", "Id": "Keel", "Owner": "Rig", "Properties": [],
                         "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Parent": null,
                         "Joints": [{"Type": "Norvale.DefTypes.TJointDef", "Id": "Boom", "Owner": "Rig",
                                     "Properties": [], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 2 0 1",
                                     "Parent": "Keel",
                                     "Joints": [{"Type": "Norvale.DefTypes.TJointDef", "Id": "Tip", "Owner": "Rig",
                                                 "Properties": [], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 1 0 0 1",
                                                 "Parent": "Boom"}]}]},
                "Controllers": ["Skin1"]}],
 "Humanoids": [{"Type": "Norvale.DefTypes.TArmatureDef", "Id": "Unused"}],
 "Controllers": [{"Type": "Norvale.DefTypes.TControllerDef", "Id": "Skin1", "Target": "", "Mesh": "Deck",
                  "Skin": {"Type": "Norvale.DefTypes.TSkinDef", "Id": "DeckSkin", "Owner": "Skin1",
                           "Properties": [], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                           "Controller": "Skin1",
                           "LinkedJoints": [{"Type": "Norvale.DefTypes.TJointRefDef", "Id": "Keel", "Joint": "Keel",
                                             "Controller": "Skin1", "Weights": "1 0.5", "Indices": "0 1",
                                             "LowerLimit": "", "UpperLimit": "",
                                             "InvBindMatrix": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                                             "InvBindMatAvail": true},
                                            {"Type": "Norvale.DefTypes.TJointRefDef", "Id": "Boom", "Joint": "Boom",
                                             "Controller": "Skin1", "Weights": "0.5 1", "Indices": "1 2",
                                             "LowerLimit": "-1 -1", "UpperLimit": "1 1",
                                             "InvBindMatrix": "1 0 0 0 0 1 0 0 0 0 1 0 0 -2 0 1",
                                             "InvBindMatAvail": false}],
                           "Skeletons": ["Keel"], "BindShapeMatrix": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                           "BindPoses": ["1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", ""]}}],
 "Animations": [{"Type": "Norvale.DefTypes.TAnimationDef", "Id": "Sway",
  "Stages": [{"Type": "Norvale.DefTypes.TAnimationStageDef", "Id": "BoomStage", "Animation": "Sway",
              "Reference": "Boom",
              "Interpolators": [{"Type": "Norvale.DefTypes.TQuaternion3DInterpolatorDef", "Id": "rot",
                                 "Type": "TQuaternion3DInterpolatorDef", "Stage": "BoomStage", "Duration": 2.0,
                                 "Loop": true, "Path": "Quaternion",
                                 "Keys": [{"Key": 0.0, "Interpolation": 0, "Value": "0 0 0 1"},
                                          {"Key": 1.0, "Interpolation": 5, "Value": "0 0 0.7071068 0.7071068"}]},
                                {"Type": "Norvale.DefTypes.TTransformationInterpolatorDef", "Id": "whole",
                                 "Type": "TTransformationInterpolatorDef", "Stage": "BoomStage", "Duration": 1.0,
                                 "Loop": false, "Path": "Transform",
                                 "Keys": [{"Key": 0.0, "Interpolation": 1,
                                           "Value": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"},
                                          {"Key": 1.0, "Interpolation": 1,
                                           "Value": "2 0 0 0 0 2 0 0 0 0 2 0 1 1 1 1"}]}]},
             {"Type": "Norvale.DefTypes.TAnimationStageDef", "Id": "MastStage", "Animation": "Sway",
              "Reference": "mast",
              "Interpolators": [{"Type": "TPoint3DInterpolatorDef", "Id": "pos", "Stage": "MastStage",
                                 "Duration": 1.5, "Loop": true, "Path": "Position.Point",
                                 "Keys": [{"Key": 0.0, "Interpolation": 0, "Value": "0 0 0"},
                                          {"Key": 1.0, "Interpolation": 0, "Value": "0 1 0"}]},
                                {"Type": "TVector3DInterpolatorDef", "Id": "turn", "Stage": "MastStage",
                                 "Duration": 0.5, "Loop": false, "Path": "RotationAngle",
                                 "Keys": [{"Key": 0.0, "Interpolation": 2, "Value": "0 0 0 1"},
                                          {"Key": 1.0, "Interpolation": 2, "Value": "0 0.3826834 0 0.9238795"}]}]},
             {"Type": "Norvale.DefTypes.TAnimationStageDef", "Id": "HullStage", "Animation": "Sway",
              "Reference": "Hull",
              "Interpolators": [{"Type": "TMeshInterpolatorDef", "Id": "bend", "Stage": "HullStage",
                                 "Duration": 1.0, "Loop": false, "Path": "Vertices",
                                 "Keys": [{"Key": 0.0, "Interpolation": 0, "Value": "0 0 0 2 0 0 2 2 0 0 2 0"},
                                          {"Key": 1.0, "Interpolation": 0,
                                           "Value": "0 0 1 2 0 1 2 2 1 0 2 1"}]}]}]}],
 "MetaData": {"Type": "Norvale.DefTypes.TModelMetaDef", "Id": "", "Title": "Ship", "Polygons": 2,
              "Scale": 0.5, "MobileSuitable": true}
})";

}  // namespace

const std::string& GoldenModelDocument() {
  // Initialised on the first call and shared after it, so each caller gets the same text by
  // reference.
  static const std::string golden = kGolden;
  return golden;
}

// --- Values of a JSON text ---------------------------------------------------------------------

namespace {

// A scanner for well-formed JSON that records where each value lies; it checks no more than
// it needs to find the ends of values.
class TSpanScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner; String() also returns views into it.
  explicit TSpanScanner(std::string_view AText) : FText(AText) {}

  // A single pass. The root value may be followed only by blanks, and the root itself is not
  // recorded, so an empty object or a scalar root yields no spans. FSpans is moved out, which
  // leaves the scanner spent.
  std::vector<TValueSpan> Run() {
    SkipBlanks();
    Value(std::string());
    SkipBlanks();
    if (FPos != FText.size()) Fail("text after the document");
    return std::move(FSpans);
  }

 private:
  [[noreturn]] void Fail(const char* AWhat) const {
    // The offset is FPos where scanning stopped; throwing means a caller never gets a partial list
    // of spans.
    throw rtl::Exception(std::string("malformed JSON at offset ") + std::to_string(FPos) + ": " + AWhat);
  }
  void SkipBlanks() {
    // Only the four JSON whitespace characters count as blanks.
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' ||
                                   FText[FPos] == '\r'))
      ++FPos;
  }
  char Peek() const {
    // Every character read goes through here, so truncated text raises "unexpected end" instead of
    // being read past its end.
    if (FPos >= FText.size()) Fail("unexpected end");
    return FText[FPos];
  }
  void Expect(char AChar) {
    if (Peek() != AChar) Fail("unexpected character");
    ++FPos;
  }
  // The string's raw text without its quotes (escapes kept: member names are only labels).
  std::string_view String() {
    // A backslash skips itself and the next character, so an escaped quote does not end the
    // string: for the text "a\"b" the view is a\"b. The post-increment steps past the closing
    // quote after the length has been taken.
    Expect('"');
    const std::size_t start = FPos;
    while (Peek() != '"') FPos += Peek() == '\\' ? 2 : 1;
    return FText.substr(start, FPos++ - start);
  }
  // Records the value at FPos under APath (not the root, whose path is empty).
  void Value(const std::string& APath) {
    // The span is pushed before any children, so spans come out in document order with parents
    // first. index keeps the slot because nested values push more entries before End is known.
    const std::size_t begin = FPos;
    const std::size_t index = FSpans.size();
    // End starts equal to Begin and is set once the whole value has been scanned.
    if (!APath.empty()) FSpans.push_back({APath, begin, begin});
    const char c = Peek();
    if (c == '{') {
      ++FPos;
      SkipBlanks();
      // Holds only the names seen in this object. A repeated name gets a count suffix so that
      // paths stay distinct: a second "Type" becomes "Type#2", which several objects of the golden
      // document need.
      std::vector<std::string> seen;
      while (Peek() != '}') {
        const std::string name(String());
        const auto repeats = std::count(seen.begin(), seen.end(), name);
        seen.push_back(name);
        const std::string label = repeats ? name + "#" + std::to_string(repeats + 1) : name;
        SkipBlanks();
        Expect(':');
        SkipBlanks();
        // Paths join member names with dots and add [i] for array elements, e.g.
        // Children[0].Vertices.Positions[2].
        Value(APath.empty() ? label : APath + "." + label);
        SkipBlanks();
        // A comma is consumed, and the loop test then looks for either the next member or the
        // closing brace.
        if (Peek() == ',') {
          ++FPos;
          SkipBlanks();
        } else if (Peek() != '}') {
          Fail("expected , or }");
        }
      }
      // Steps over the closing brace that ended the loop.
      ++FPos;
    } else if (c == '[') {
      ++FPos;
      SkipBlanks();
      for (std::size_t i = 0; Peek() != ']'; ++i) {
        // Array elements are numbered from 0 in the order they appear.
        Value(APath + "[" + std::to_string(i) + "]");
        SkipBlanks();
        if (Peek() == ',') {
          ++FPos;
          SkipBlanks();
        } else if (Peek() != ']') {
          Fail("expected , or ]");
        }
      }
      ++FPos;
    } else if (c == '"') {
      // Only the end of a string value matters here, not its content.
      String();
    } else {
      const std::size_t start = FPos;
      // A scalar is taken as a run of characters that occur in numbers, true, false or null; its
      // spelling is not checked, only where the run ends.
      constexpr std::string_view kScalar = "+-.0123456789eEtrufalsn";
      while (FPos < FText.size() && kScalar.find(FText[FPos]) != std::string_view::npos) ++FPos;
      if (FPos == start) Fail("no value");
    }
    // Completes the span opened above; the root, whose path is empty, was never pushed.
    if (!APath.empty()) FSpans[index].End = FPos;
  }

  std::string_view FText;
  // Offset of the next unread character of FText.
  std::size_t FPos = 0;
  // Results ordered by Begin, each parent before its members.
  std::vector<TValueSpan> FSpans;
};

}  // namespace

// Runs a fresh scanner over AText and throws rtl::Exception for text it cannot scan.
std::vector<TValueSpan> ValueSpans(std::string_view AText) { return TSpanScanner(AText).Run(); }

const std::vector<std::string>& Replacements() {
  // Nine texts, each spliced over every value: null, a boolean, a negative integer, 2147483648
  // just past the largest Integer, 1e39 past single precision, a negative fraction, a string, an
  // empty array, and an object whose member name the golden document never uses.
  static const std::vector<std::string> replacements = {"null", "true",  "-1",  "2147483648", "1e39",
                                                        "-0.5", "\"x\"", "[]", "{\"Zz\":1}"};
  return replacements;
}

// For example "Materials[0].Opacity <- -1", or "(text) <- cut at 120" for a truncation.
std::string TMutant::Label() const { return Path + " <- " + Replacement; }

// --- Mutants -------------------------------------------------------------------------------------

TDocumentMutator::TDocumentMutator(std::string AGolden) : FGolden(std::move(AGolden)), FSpans(ValueSpans(FGolden)) {
  // FSpans is scanned from the member FGolden because AGolden has already been moved from. A
  // golden text whose root holds no values leaves nothing to replace, so it is refused.
  if (FSpans.empty()) throw rtl::Exception("a golden document needs at least one value to replace");
  // Each value gives a cut at its first byte and, when it is longer than one byte, another halfway
  // through: a span [10, 14) gives cuts 10 and 12.
  for (const TValueSpan& span : FSpans) {
    FCutPoints.push_back(span.Begin);
    if (span.End - span.Begin > 1) FCutPoints.push_back(span.Begin + (span.End - span.Begin) / 2);
  }
  // Sorted and deduplicated, so each cut index names a distinct prefix in ascending order, even
  // where a midpoint meets another value's begin.
  std::sort(FCutPoints.begin(), FCutPoints.end());
  FCutPoints.erase(std::unique(FCutPoints.begin(), FCutPoints.end()), FCutPoints.end());
}

TMutant TDocumentMutator::Mutant(std::size_t AIndex) const {
  const std::vector<std::string>& replacements = Replacements();
  // AIndex wraps modulo Count(), so any index names a mutant. Indices below spans × replacements
  // choose span AIndex / 9 and replacement AIndex % 9; for example, 20 gives span 2 with "-1". The
  // indices above that range pick cut points in ascending order.
  AIndex %= Count();
  const std::size_t replaced = FSpans.size() * replacements.size();
  if (AIndex < replaced) return Replace(AIndex / replacements.size(), replacements[AIndex % replacements.size()]);
  const std::size_t cut = FCutPoints[AIndex - replaced];
  // A truncation keeps only the golden text before the cut, so the reader meets text that stops
  // partway through a value.
  return {"(text)", "cut at " + std::to_string(cut), FGolden.substr(0, cut)};
}

TMutant TDocumentMutator::Replace(std::size_t ASpan, std::string_view AText) const {
  // ASpan wraps modulo the span count. The result is the golden text with the span's bytes [Begin,
  // End) swapped for AText, while every other byte stays as it was.
  const TValueSpan& span = FSpans[ASpan % FSpans.size()];
  std::string text = FGolden.substr(0, span.Begin);
  text += AText;
  text += std::string_view(FGolden).substr(span.End);
  return {span.Path, std::string(AText), std::move(text)};
}

std::vector<std::size_t> TDocumentMutator::Sample(std::size_t AStep, std::uint64_t ASeed) const {
  std::vector<std::size_t> indices;
  // A step of 0 is treated as 1 so that the loop advances. Indices start at ASeed % AStep and rise
  // by AStep while below Count(); for example, step 5 and seed 12 give 2, 7, 12 and so on.
  if (AStep == 0) AStep = 1;
  for (std::size_t i = static_cast<std::size_t>(ASeed % AStep); i < Count(); i += AStep) indices.push_back(i);
  return indices;
}

// --- The property --------------------------------------------------------------------------------

namespace {

using Norvale::TModelDef;
using TKind = TDocumentVerdict::TKind;

std::string TypeName(const std::type_info& AType) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so std::free is its deleter. On any nonzero status
  // the mangled name from type_info is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : AType.name();
}

TDocumentVerdict Failed(std::string ACause, std::string ADetail) {
  // ACause says what went wrong, and ADetail carries the message or the text that shows it.
  return {TKind::Failed, std::move(ACause), std::move(ADetail)};
}

// Runs AStep; an exception it raises becomes a failure of the given stage.
std::optional<TDocumentVerdict> Guard(const char* AStage, const std::function<void()>& AStep) {
  // Returns no verdict when AStep completes. The stage name prefixes the cause, so a write failure
  // can be told from a reread failure; engine exceptions are named by ClassName and others by
  // their demangled dynamic type.
  try {
    AStep();
  } catch (const rtl::Exception& E) {
    return Failed(std::string(AStage) + " raised " + E.ClassName(), E.Message());
  } catch (const std::exception& E) {
    return Failed(std::string(AStage) + " raised the non-engine " + TypeName(typeid(E)), E.what());
  } catch (...) {
    return Failed(std::string(AStage) + " raised an unknown exception", std::string());
  }
  return std::nullopt;
}

// Where two texts part, with a little of each around it.
std::string Divergence(const std::string& A, const std::string& B) {
  // at is the first offset where the texts differ within their common length, or the shorter
  // length when one text is a prefix of the other. substr stays valid because from never passes
  // either size.
  const std::size_t at =
      static_cast<std::size_t>(std::mismatch(A.begin(), A.begin() + std::min(A.size(), B.size()), B.begin()).first -
                               A.begin());
  // The context starts up to 40 bytes before the difference and shows 80 bytes of each text; at =
  // 100 shows offsets 60 to 139 of both.
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "at offset " + std::to_string(at) + ": first ..." + A.substr(from, 80) + "... then ..." + B.substr(from, 80) +
         "...";
}

// Bounded work over everything a reader fills: each call visits every definition once.
// AWhere names the definition at work, for the report.
void RunGeometry(TModelDef& AModel, std::string& AWhere) {
  using namespace Norvale;
  // Sets AWhere before each definition's calls, so when a call raises, the report names the
  // definition entered last.
  const auto at = [&](const TCustomDef& ADef) { AWhere = ADef.ClassName() + " \"" + ADef.Id() + "\""; };
  at(AModel);
  (void)AModel.GetAbsoluteTransformation();
  (void)AModel.GetBoundingBox();
  (void)AModel.GetCombinedBoundingBox();
  const auto node = [&](const TTransformDef& ANode) {
    at(ANode);
    (void)ANode.GetAbsoluteTransformation();
    (void)ANode.EvaluateGlobalTransformation();
    (void)ANode.GetModel();
    // Every visited node gets the common transform calls. The casts add the stream reads for
    // meshes, and the second cast drops const to reach TMeshDef's bounding boxes.
    if (const auto* mesh = dynamic_cast<const TCustomMeshDef*>(&ANode)) {
      (void)mesh->GetVertexPositions();
      (void)mesh->VertexSource();
      (void)mesh->IndexSource();
    }
    if (auto* mesh = const_cast<TMeshDef*>(dynamic_cast<const TMeshDef*>(&ANode))) {
      (void)mesh->GetBoundingBox();
      (void)mesh->GetCombinedBoundingBox();
    }
  };
  // Tree children go through node here. Lights, cameras and armatures are visited from the model's
  // own lists, each of which may be null and is checked first.
  AModel.Traverse(true, [&](TTransformDef*, Integer, TTransformDef* AChild) {
    node(*AChild);
    return true;
  });
  if (AModel.Lights())
    for (const TLightDef* light : *AModel.Lights()) node(*light);
  if (AModel.Cameras())
    for (const TCameraDef* camera : *AModel.Cameras()) node(*camera);
  if (AModel.Armatures())
    for (const TArmatureDef* armature : *AModel.Armatures()) {
      node(*armature);
      // Held in a std::function so the lambda can call itself on each joint's children; the
      // recursion depth follows the depth of the joint tree.
      std::function<void(const TJointDef&)> joint = [&](const TJointDef& AJoint) {
        node(AJoint);
        (void)AJoint.Armature();
        if (AJoint.Joints())
          for (const auto& entry : *AJoint.Joints()) joint(*entry.Value);
      };
      if (armature->Root()) joint(*armature->Root());
    }
  if (AModel.Controllers())
    for (const TControllerDef* controller : *AModel.Controllers()) {
      // A controller's Target may be null and is visited only when set.
      if (controller->Target()) node(*controller->Target());
      if (const TSkinDef* skin = controller->Skin()) {
        // A skin's owner is its controller, no node: its matrices are the joints'.
        at(*skin);
        (void)skin->Target();
        for (const TJointRefDef* link : skin->LinkedJoints()) {
          at(*link);
          (void)link->EvaluateGlobalTransformation();
          (void)link->Target();
        }
        // Skeleton roots are only evaluated; AWhere still names the last linked joint.
        for (const TJointRefDef* root : skin->Skeletons()) (void)root->EvaluateGlobalTransformation();
      }
    }
  if (AModel.Animations())
    for (const TAnimationDef* animation : *AModel.Animations()) {
      // The counts derived from the duration are computed here, so any count that raises shows up
      // as a geometry failure naming this animation.
      at(*animation);
      (void)animation->ComputeFrameCount(animation->GetDurationInSeconds());
      (void)animation->GetDurationInMilliseconds();
      for (const TAnimationStageDef* stage : animation->Stages()) (void)stage->GetDurationInSeconds();
    }
}

}  // namespace

TDocumentVerdict CheckModelDocument(std::string_view AText) {
  // Created outside the try so that IsLateResolving can still be asked after a failed read.
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  try {
    // A text that parses but is not a JSON object raises an engine exception and so counts as a
    // refusal.
    rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(AText, true, true));
    const auto* document = dynamic_cast<const rtl::TJSONObject*>(value.get());
    if (!document) throw rtl::Exception("a model document is a JSON object");
    model->FromJSON(document);
  } catch (const rtl::Exception& E) {
    // A refusal must explain itself: an engine exception with an empty message counts as a
    // failure.
    if (E.Message().empty()) return Failed("reading raised " + std::string(E.ClassName()) + " without a message", "");
    // After a failed read the model must not still hold pending late references.
    if (model->IsLateResolving()) return Failed("the late-resolution list outlived a failed read", E.Message());
    // Only this path yields Refused; std and unknown exceptions below are failures.
    return {TKind::Refused, E.ClassName(), E.Message()};
  } catch (const std::exception& E) {
    return Failed("reading raised the non-engine " + TypeName(typeid(E)), E.what());
  } catch (...) {
    return Failed("reading raised an unknown exception", std::string());
  }

  std::string written;
  // Whatever the reader accepted must also write.
  if (auto failure = Guard("writing the read document", [&] { written = model->ToJSON()->ToString(); }))
    return *failure;
  std::string rewritten;
  // The written text is read into a fresh model and written again. The comparison is between the
  // two writes, so the first write may differ from the input but must then be stable.
  if (auto failure = Guard("reading the written document again", [&] {
        rtl::TOwned<TModelDef> again(rtl::Create<TModelDef>(nullptr, nullptr));
        rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(written, true, true));
        again->FromJSON(value->AsKindOf<rtl::TJSONObject>());
        rewritten = again->ToJSON()->ToString();
      }))
    return *failure;
  if (rewritten != written)
    return Failed("the written document writes back differently", Divergence(written, rewritten));
  std::string where;
  // Runs last, on the model read from the input, and prefixes the failure detail with the
  // definition at work when the call raised.
  if (auto failure = Guard("the geometry", [&] { RunGeometry(*model, where); })) {
    failure->Detail = "at " + where + ": " + failure->Detail;
    return *failure;
  }
  // Reached only when the read, both writes and the geometry pass have all succeeded.
  return {TKind::Accepted, std::string(), std::string()};
}

}  // namespace nvtest
