// Unusual and hostile model documents: what the reader cannot hold or write back is refused
// with a message naming the member (numbers beyond single precision, negative vertex index
// map entries, vertex counts no stream backs, track durations beyond the frame limit), and
// the vertex colours of importer records survive a write and a read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "common/TestSupport.h"
#include "definitions/CaseLabel.h"
#include "definitions/MeshTestSupport.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"

using namespace Norvale;
using fmx::TVertexFormat;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::MessageOf;
using nvtest::NewMesh;
using nvtest::ParseObject;

namespace {

// One parameter of the table-driven suites: Json is a whole document in some suites and only a
// fragment in others (a map for MapDocument, a duration for TrackDocument), and Message is either
// the exact text expected or, in NumbersBeyondSinglePrecision, a part of it.
struct TDocumentCase {
  std::string Json;
  std::string Message;
};
// GoogleTest calls this overload whenever it must print a parameter, so a failing case is labelled
// by CaseLabel of its document instead of by a dump of the struct's bytes.
void PrintTo(const TDocumentCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Json); }

// A fresh model created with both constructor arguments null; TOwned frees it when the test ends.
TOwned<TModelDef> NewModel() { return TOwned<TModelDef>(rtl::Create<TModelDef>(nullptr, nullptr)); }

// --- Vertex colours ------------------------------------------------------------------------------

TVertexData ColouredVertex(Single AX, const fmx::TAlphaColorF& AColour0, const fmx::TAlphaColorF& AColour1) {
  // An importer record at (AX, 1, 2) with a unit normal along z and two colour sets; only X and
  // the colours vary between the three records.
  TVertexData v;
  v.Position = {AX, 1, 2};
  v.Normal = {0, 0, 1};
  v.Colors = {AColour0, AColour1};
  return v;
}

// Records carrying two colour sets go in, are written, read into a second mesh and written again;
// the colours must agree both as values and as text.
TEST(VertexColours, ImporterColoursSurviveAWriteAndARead) {
  TOwned<TMeshDef> mesh = NewMesh();
  const std::vector<TVertexData> records{ColouredVertex(0, {1, 0, 0, 1}, {0, 0, 0, 0}),
                                         ColouredVertex(1, {0, 1, 0, 0.5f}, {0.2f, 0.4f, 0.6f, 0.8f}),
                                         ColouredVertex(2, {1, 1, 1, 1}, {0, 0, 1, 1})};
  mesh->AddVertices(records, 0, 3);
  // Because the records carry a second colour set, adding them must switch on the second colour
  // component of the format; Color(0, 0) then gives the first record's red as a packed colour.
  ASSERT_TRUE(mesh->VertexSource()->HasComponent(TVertexFormat::ColorF1));
  ASSERT_EQ(mesh->VertexSource()->Color(0, 0), fmx::TAlphaColor(0xFFFF0000));

  TOwned<TJSONObject> json = mesh->ToJSON();
  const auto* streams = json->GetValue("Vertices")->AsKindOf<TJSONObject>();
  // Set 0 is written packed, one unsigned 32-bit value per vertex with alpha in the top byte:
  // {1,0,0,1} is 0xFFFF0000 = 4294901760, {0,1,0,0.5} is 0x8000FF00 = 2147548928 with alpha 0.5
  // rounded to 0x80, and white is 4294967295.
  EXPECT_EQ(streams->GetValue("Color0")->ToString(), "[4294901760,2147548928,4294967295]");
  // A colour set that no record uses is still written, as an empty array.
  EXPECT_EQ(streams->GetValue("Color2")->ToString(), "[]");

  TOwned<TMeshDef> back = NewMesh();
  back->FromJSON(nullptr, json.get());
  ASSERT_NE(back->VertexSource(), nullptr);
  EXPECT_EQ(back->VertexFormat(), mesh->VertexFormat());
  // Both colour sets of all three vertices must match value for value, so a loss in either
  // direction of conversion shows here and not only in the text.
  for (Integer set = 0; set < 2; ++set)
    for (Integer i = 0; i < 3; ++i)
      EXPECT_EQ(back->VertexSource()->ColorF(set, i), mesh->VertexSource()->ColorF(set, i)) << set << " " << i;
  // A second write must give the same text as the first, so the read keeps everything the write
  // emits.
  EXPECT_EQ(back->ToJSON()->ToString(), json->ToString());
}

TEST(VertexColours, DocumentsWithEmptyColourStreamsStillRead) {
  TOwned<TMeshDef> mesh = NewMesh();
  // Empty Color0, Color1 and Normals arrays beside a two-vertex position stream are accepted: the
  // six numbers fill two positions, and colours that are absent stay at the zero TAlphaColorF
  // default.
  mesh->FromJSON(nullptr, ParseObject(R"({"VertexFormat":"Vertex,ColorF0","VertexCount":2,"VerticesDataType":"Values",
      "Vertices":{"Positions":[1,2,3,4,5,6],"Normals":[],"Color0":[],"Color1":[]}})")
                              .get());
  ASSERT_NE(mesh->VertexSource(), nullptr);
  EXPECT_EQ(mesh->VertexSource()->Vertices(1), (fmx::TPoint3D{4, 5, 6}));
  EXPECT_EQ(mesh->VertexSource()->ColorF(0, 1), fmx::TAlphaColorF());
}

// --- Vertex counts against their streams ---------------------------------------------------------

class VertexCountWithoutComponents : public testing::TestWithParam<TDocumentCase> {};

// Each document claims vertices or indices that its streams cannot back. The read must raise
// EArgumentOutOfRangeException with exactly the listed message and leave VertexSource null, which
// matches the test's name: no buffer sized from the claimed count.
TEST_P(VertexCountWithoutComponents, IsRefusedBeforeAnyBufferIsMade) {
  TOwned<TMeshDef> mesh = NewMesh();
  try {
    mesh->FromJSON(nullptr, ParseObject(GetParam().Json).get());
    FAIL() << "no exception";
  } catch (const rtl::EArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.Message(), GetParam().Message);
  }
  // Reached only after the expected exception, because FAIL() returns from the test and any other
  // exception type propagates out of it.
  EXPECT_EQ(mesh->VertexSource(), nullptr);
}

// Messages say "vertices" when VerticesDataType is "Values" and "elements" for a byte string or a
// missing stream. The first case shows that a count of two billion is refused by the comparison
// alone.
INSTANTIATE_TEST_SUITE_P(
    Documents, VertexCountWithoutComponents,
    testing::Values(
        TDocumentCase{R"({"Id":"T","VertexFormat":"","VertexCount":2000000000,"Vertices":""})",
                      "vertex count 2000000000 exceeds the 0 elements the stream holds"},
        // Unknown names leave the format empty; the bytes then hold no vertex at all.
        TDocumentCase{R"({"VertexFormat":"Position","VertexCount":3,"Vertices":"1 2 3 4 5 6 7 8 9 10 11 12"})",
                      "vertex count 3 exceeds the 0 elements the stream holds"},
        TDocumentCase{R"({"VertexFormat":"","VertexCount":5,"VerticesDataType":"Values","Vertices":{}})",
                      "vertex count 5 exceeds the 0 vertices the stream holds"},
        // No stream at all holds no vertex either (read without them, the mesh would be written
        // back with none and lose its indices on the next read).
        TDocumentCase{R"({"VertexCount":3})", "vertex count 3 exceeds the 0 elements the stream holds"},
        TDocumentCase{R"({"VertexCount":3,"VerticesDataType":"Values","IndexCount":3,"IndicesDataType":"Values",
            "Indices":[0,1,2],"VertexIndexMap":{"0":[0]}})",
                      "vertex count 3 exceeds the 0 vertices the stream holds"},
        // Indices of vertices that are not there.
        TDocumentCase{R"({"IndexCount":3,"IndicesDataType":"Values","Indices":[0,1,2]})",
                      "index count 3 given for a mesh without vertices"},
        TDocumentCase{R"({"VertexCount":0,"IndexCount":3,"Indices":"0 0 0 0 1 0 0 0 2 0 0 0"})",
                      "index count 3 given for a mesh without vertices"}));

// --- Vertex index maps ---------------------------------------------------------------------------

std::string MapDocument(const std::string& AMap) {
  // A one-vertex mesh with a Values position stream, so only the VertexIndexMap text passed in can
  // make the read fail.
  return R"({"VertexFormat":"Vertex","VertexCount":1,"VerticesDataType":"Values","Vertices":{"Positions":[1,2,3]},
      "VertexIndexMap":)" +
         AMap + "}";
}

class NegativeVertexIndexMapEntries : public testing::TestWithParam<TDocumentCase> {};

// MessageOf gives the text of what the read raises. A negative entry is reported together with its
// key, while a negative key is reported as a name that is not an ordinal.
TEST_P(NegativeVertexIndexMapEntries, AreRefused) {
  TOwned<TMeshDef> mesh = NewMesh();
  EXPECT_EQ(MessageOf([&] { mesh->FromJSON(nullptr, ParseObject(MapDocument(GetParam().Json)).get()); }),
            GetParam().Message);
}

// The cases use -1 and -2147483648 both as an entry and as a key, including a bad key that follows
// a valid one.
INSTANTIATE_TEST_SUITE_P(
    Maps, NegativeVertexIndexMapEntries,
    testing::Values(
        TDocumentCase{R"({"0":[-1]})",
                      "unexpected value in VertexIndexMap - vertex indices expected, but -1 found in \"0\""},
        TDocumentCase{R"({"3":[2,-2147483648]})",
                      "unexpected value in VertexIndexMap - vertex indices expected, but -2147483648 found in \"3\""},
        TDocumentCase{R"({"4":[0],"-1":[0,0]})",
                      "unexpected value in VertexIndexMap - ordinal values expected, but \"-1\" found"},
        TDocumentCase{R"({"-2147483648":[]})",
                      "unexpected value in VertexIndexMap - ordinal values expected, but \"-2147483648\" found"}));

// Keys and entries up to 2147483647 read without complaint, and the map is indexed with Cardinal
// keys. A write, a read and a second write then give identical text.
TEST(VertexIndexMap, TheLargestKeysAndIndicesReadBackAsWritten) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->FromJSON(nullptr, ParseObject(MapDocument(R"({"0":[0],"2147483647":[2147483647,1]})")).get());
  EXPECT_EQ(mesh->VertexIndexMap()[2147483647u], (std::vector<Cardinal>{2147483647u, 1}));
  TOwned<TJSONObject> json = mesh->ToJSON();
  TOwned<TMeshDef> back = NewMesh();
  back->FromJSON(nullptr, json.get());
  EXPECT_EQ(back->ToJSON()->ToString(), json->ToString());
}

// --- Numbers beyond single precision -------------------------------------------------------------

const char* const kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

// Wraps member text into a model whose one child mesh "m" has one vertex in Values streams.
// AMembers is spliced after a comma, so it must be one or more members with no comma at either
// end.
std::string MeshDocument(const std::string& AMembers) {
  return R"({"Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"m","VertexFormat":"Vertex,TexCoord0",)"
         R"("VertexCount":1,"VerticesDataType":"Values",)" +
         AMembers + "}]}";
}

// A model holding one material of Kind 3 with the given members, spliced by the same rule as in
// MeshDocument.
std::string MaterialDocument(const std::string& AMembers) {
  return R"({"Materials":[{"Id":"mat","Kind":3,)" + AMembers + "}]}";
}

// An animation of the joint "j" with one position track.
std::string TrackDocument(const std::string& ADuration, const std::string& AKeys) {
  // ADuration and AKeys are spliced in as raw JSON, so a number such as 1e39 reaches the reader
  // exactly as written.
  return R"({"Armatures":[{"Id":"arm","Root":{"Id":"j"}}],"Animations":[{"Id":"a","Stages":[{"Id":"s",)"
         R"("Reference":"j","Interpolators":[{"Type":"TPoint3DInterpolatorDef","Id":"t","Path":"Position.Point",)"
         R"("Duration":)" +
         ADuration + R"(,"Keys":)" + AKeys + "}]}]}]}";
}

// The part of the refusal that names the member and its value. A value held in a string appears
// with its quotes and all its numbers, as in the Diffuse and Tiling cases.
std::string Beyond(const std::string& AMember, const std::string& AValue) {
  return "\"" + AMember + "\" holds " + AValue + ", a number beyond the single-precision range";
}

class NumbersBeyondSinglePrecision : public testing::TestWithParam<TDocumentCase> {};

// The check is a substring search because reads nested in stages or interpolators put context
// before the member's part of the message. Any rtl::Exception is accepted.
TEST_P(NumbersBeyondSinglePrecision, AreRefusedNamingTheMember) {
  TOwned<TModelDef> model = NewModel();
  try {
    model->FromJSON(ParseObject(GetParam().Json).get());
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find(GetParam().Message), std::string::npos) << e.Message();
  }
}

// Single precision ends near 3.4028235e38, so 1e39 and -3.5E+38 lie just beyond it. 1e400
// overflows double as well and must still be reported by its own text.
INSTANTIATE_TEST_SUITE_P(
    Documents, NumbersBeyondSinglePrecision,
    testing::Values(
        TDocumentCase{MeshDocument(R"("Vertices":{"Positions":[1e39,0,0]})"), Beyond("Positions", "1e39")},
        TDocumentCase{MeshDocument(R"("Vertices":{"Positions":[0,0,0],"TexCoord0":[0,-3.5E+38]})"),
                      Beyond("TexCoord0", "-3.5E+38")},
        TDocumentCase{MeshDocument(R"("Transform":"1e39 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1")"),
                      Beyond("Transform", "\"1e39 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"")},
        TDocumentCase{MaterialDocument(R"("SpecPow":1e39)"), Beyond("SpecPow", "1e39")},
        TDocumentCase{MaterialDocument(R"("Opacity":-1e39)"), Beyond("Opacity", "-1e39")},
        // Beyond double precision too.
        TDocumentCase{MaterialDocument(R"("Metallic":1e400)"), Beyond("Metallic", "1e400")},
        TDocumentCase{MaterialDocument(R"("Diffuse":"1 1e39 0 1")"), Beyond("Diffuse", "\"1 1e39 0 1\"")},
        TDocumentCase{MaterialDocument(R"("Textures":[{"Id":"tex","Tiling":"1e39 1"}])"),
                      Beyond("Tiling", "\"1e39 1\"")},
        TDocumentCase{TrackDocument("1", R"([{"Key":1e39,"Interpolation":0,"Value":"0 0 0"}])"),
                      Beyond("Key", "1e39")},
        TDocumentCase{TrackDocument("1", R"([{"Key":0,"Interpolation":0,"Value":"0 1e39 0"}])"),
                      Beyond("Value", "\"0 1e39 0\"")},
        TDocumentCase{TrackDocument("1e39", "[]"), Beyond("Duration", "1e39")},
        TDocumentCase{R"({"Lights":[{"Id":"l","Direction":"0 -1e39 0"}]})", Beyond("Direction", "\"0 -1e39 0\"")},
        TDocumentCase{R"({"Lights":[{"Id":"l","Intensity":1e39}]})", Beyond("Intensity", "1e39")},
        TDocumentCase{R"({"Cameras":[{"Id":"c","FOV":1e39}]})", Beyond("FOV", "1e39")},
        TDocumentCase{R"({"Properties":[{"Name":"p","Value":{"RecordType":"TPoint3D","Value":[0,1e39,0]}}]})",
                      Beyond("Value", "1e39")}));

// A TVertexData read on its own applies the same limit; in a Colors array only the offending entry
// is quoted, not the whole array.
TEST(NumbersBeyondSinglePrecision, AVertexRecordRefusesThemToo) {
  const std::string others = R"("Normal":"","Binormal":"","Tangent":"","SmoothGroup":0)";
  TVertexData v;
  EXPECT_EQ(MessageOf([&] { v.FromJSON(ParseObject(R"({"Position":"0 0 1e39",)" + others + "}").get()); }),
            Beyond("Position", "\"0 0 1e39\""));
  EXPECT_EQ(MessageOf([&] {
              v.FromJSON(ParseObject(R"({"Position":"","Colors":["1 1 1 1","1 -1e39 1 1"],)" + others + "}").get());
            }),
            Beyond("Colors", "\"1 -1e39 1 1\""));
}

// The largest finite values stay readable: the document writes and reads back unchanged.
TEST(NumbersBeyondSinglePrecision, TheLargestSingleValuesStillRoundTrip) {
  // 3.4028234e38 rounds to the largest finite single and 1e-39 lies below the normal single range,
  // yet both read. The mesh and the material then write and read back to the same text.
  TOwned<TModelDef> model = NewModel();
  model->FromJSON(ParseObject(R"({"Id":"M","Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"m",
      "Transform":"3.4028234e38 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1","VertexFormat":"Vertex","VertexCount":1,
      "VerticesDataType":"Values","Vertices":{"Positions":[-3.4028234e38,1e-39,0]}}],
      "Materials":[{"Id":"mat","Kind":3,"SpecPow":3.4028234e38,"Diffuse":"1 -3.4028234e38 0 1"}]})")
                       .get());
  const TMeshDef* mesh = model->FindMeshById("m", true);
  EXPECT_EQ(mesh->VertexSource()->Vertices(0).X, -3.4028234e38f);
  EXPECT_EQ(mesh->Transform().m11, 3.4028234e38f);
  TOwned<TModelDef> back = NewModel();
  back->FromJSON(model->ToJSON().get());
  EXPECT_EQ(back->FindMeshById("m", true)->ToJSON()->ToString(), mesh->ToJSON()->ToString());
  EXPECT_EQ(back->GetMaterial("mat")->ToJSON()->ToString(), model->GetMaterial("mat")->ToJSON()->ToString());
  EXPECT_EQ(back->GetMaterial("mat")->SpecPow(), 3.4028234e38f);
}

// --- Track durations and frame counts ------------------------------------------------------------

const std::string kOneKey = R"([{"Key":0,"Interpolation":0,"Value":"0 0 0"}])";

class TrackDurations : public testing::TestWithParam<TDocumentCase> {};

// The limit is 1048576 frames, and 17477 s × 60 = 1048620 passes it. Durations come back in
// messages with an upper-case exponent (3E7), and a negative duration is refused with its own
// message.
TEST_P(TrackDurations, BeyondTheFrameLimitOrNegativeAreRefused) {
  TOwned<TModelDef> model = NewModel();
  EXPECT_EQ(MessageOf([&] { model->FromJSON(ParseObject(TrackDocument(GetParam().Json, kOneKey)).get()); }),
            GetParam().Message);
}

// At 60 frames per second the limit of 1048576 frames is 17476.27 s.
INSTANTIATE_TEST_SUITE_P(
    Durations, TrackDurations,
    testing::Values(
        TDocumentCase{"3e7", "failed to load animation stage s - failed to load interpolator t - \"Duration\" "
                             "3E7 s at 60 frames per second passes the limit of 1048576 frames"},
        TDocumentCase{"4e7", "failed to load animation stage s - failed to load interpolator t - \"Duration\" "
                             "4E7 s at 60 frames per second passes the limit of 1048576 frames"},
        TDocumentCase{"1e30", "failed to load animation stage s - failed to load interpolator t - \"Duration\" "
                              "1E30 s at 60 frames per second passes the limit of 1048576 frames"},
        TDocumentCase{"17477", "failed to load animation stage s - failed to load interpolator t - \"Duration\" "
                               "17477 s at 60 frames per second passes the limit of 1048576 frames"},
        TDocumentCase{"-0.5", "failed to load animation stage s - failed to load interpolator t - \"Duration\" "
                              "-0.5 is negative"}));

// 17476 s × 60 = 1048560 frames stays under 1048576. PrepareAnimationData is called before
// FrameCount is read, and the millisecond count is 17476 × 1000 = 17476000.
TEST(TrackDurations, UpToTheFrameLimitRead) {
  TOwned<TModelDef> model = NewModel();
  model->FromJSON(ParseObject(TrackDocument("17476", kOneKey)).get());
  TAnimationDef* anim = model->FindAnimationById("a");
  ASSERT_NE(anim, nullptr);
  anim->PrepareAnimationData();
  EXPECT_EQ(anim->FrameCount(), 1048560);
  EXPECT_EQ(anim->GetDurationInMilliseconds(), 17476000);
}

// Durations set in code reach the counts without a read: they raise instead of overflowing.
TEST(TrackDurations, CountsThatWouldOverflowRaise) {
  // Builds animation a, stage s and one point track in code. The interpolator is created with the
  // stage as its argument and added to it before the stage joins the animation.
  TOwned<TAnimationDef> anim(rtl::Create<TAnimationDef>(nullptr));
  anim->SetId("a");
  TAnimationStageDef* stage = rtl::Create<TAnimationStageDef>(anim.get());
  stage->SetId("s");
  auto* track = rtl::Create<TPoint3DInterpolatorDef>(stage);
  stage->AddInterpolator(track);
  anim->AddStage(stage);

  // 1000 s × 60 = 60000 frames fits. At 2000 frames per second the count would be 2000000, past
  // 1048576, so SetFrameRate raises.
  track->Duration = 1000;
  anim->PrepareAnimationData();
  EXPECT_EQ(anim->FrameCount(), 60000);
  EXPECT_EQ(MessageOf([&] { anim->SetFrameRate(2000); }),
            "animation a: 1000 s at 2000 frames per second passes the limit of 1048576 frames");

  // 1e30 s has no frame count at 60 frames per second, and 1e30 × 1000 has no Int64 millisecond
  // count, so both calls raise.
  track->Duration = 1e30f;
  EXPECT_EQ(MessageOf([&] { anim->SetFrameRate(60); }),
            "animation a: 1E30 s at 60 frames per second passes the limit of 1048576 frames");
  EXPECT_EQ(MessageOf([&] { anim->GetDurationInMilliseconds(); }),
            "animation a: a duration of 1E30 s has no millisecond count");
  // Int64 ends near 9.223e18: 9.3e15 s × 1000 = 9.3e18 passes it while 9.2e15 s gives 9.2e18. The
  // expected value uses the same float-to-double widening because 9.2e15f is not exactly 9.2e15.
  track->Duration = 9.3e15f;
  EXPECT_ANY_THROW(anim->GetDurationInMilliseconds());
  track->Duration = 9.2e15f;
  EXPECT_EQ(anim->GetDurationInMilliseconds(), static_cast<Int64>(static_cast<double>(9.2e15f) * 1000));
}

}  // namespace
