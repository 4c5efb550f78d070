// Mesh data: the vertex record and its JSON, vertex and index buffers built from records and
// arrays, the value and byte forms of the streams, the vertex index map, the bounding box,
// the material reference, instances, and the static flag's hand-over to the main thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "rtl/Threads.h"
#include "common/TestSupport.h"
#include "definitions/MeshTestSupport.h"

using namespace Norvale;
using fmx::TVertexFormat;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::MessageOf;
using nvtest::ParseObject;

using nvtest::NewMesh;
using nvtest::IndicesOf;

namespace {

// A vertex record with the given position and a normal of (0, 0, 1); every other member keeps its
// default.
TVertexData Vertex(Single AX, Single AY, Single AZ) {
  TVertexData v;
  v.Position = {AX, AY, AZ};
  v.Normal = {0, 0, 1};
  return v;
}

// --- The vertex record ---------------------------------------------------------------------------

TEST(VertexData, WritesItsMembersAndReadsThemBack) {
  TVertexData v = Vertex(1, 2, 3);
  v.TexCoords = {{0.25f, 0.5f}};
  v.Colors = {{1, 0, 0, 1}};
  v.SmoothGroup = 7;
  v.Flags.Include(TVertexDataFlag::CalcNormals);
  // Vectors are written with seven decimals and colours with four; TexCoords and Colors are arrays
  // with one text per entry.
  TOwned<TJSONObject> json = v.ToJSON();
  EXPECT_EQ(json->ToString(),
            R"({"Position":"1.0000000 2.0000000 3.0000000","Normal":"0.0000000 0.0000000 1.0000000",)"
            R"("Binormal":"0.0000000 0.0000000 0.0000000","Tangent":"0.0000000 0.0000000 0.0000000",)"
            R"("TexCoords":["0.2500000 0.5000000"],"Colors":["1.0000 0.0000 0.0000 1.0000"],"SmoothGroup":7})");
  TVertexData back;
  back.FromJSON(json.get());
  EXPECT_EQ(back.Position, v.Position);
  EXPECT_EQ(back.TexCoords, v.TexCoords);
  EXPECT_EQ(back.Colors, v.Colors);
  EXPECT_EQ(back.SmoothGroup, 7);
  // The CalcNormals flag is not part of the text, so the record read back has no flags.
  EXPECT_TRUE(back.Flags.Empty());
  // A record without texture coordinates writes no "TexCoords" member.
  EXPECT_EQ(TVertexData().ToJSON()->GetValue("TexCoords"), nullptr);
}

// A vertex document that lacks or spoils one member, and the message that reading it must raise.
struct TVertexErrorCase {
  const char* Json;
  const char* Message;
};
// Labels each case by its message.
void PrintTo(const TVertexErrorCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Message); }

class VertexDataErrors : public testing::TestWithParam<TVertexErrorCase> {};

// Empty texts are accepted for the vector members; only a missing member or a SmoothGroup given as
// a string raises a message.
TEST_P(VertexDataErrors, MissingOrWrongMembersRaise) {
  TVertexData v;
  EXPECT_EQ(MessageOf([&] { v.FromJSON(ParseObject(GetParam().Json).get()); }), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(
    Members, VertexDataErrors,
    testing::Values(
        TVertexErrorCase{R"({"Normal":"","Binormal":"","Tangent":"","SmoothGroup":0})",
                         "failed to load vertexdata from json - position not found"},
        TVertexErrorCase{R"({"Position":"","Binormal":"","Tangent":"","SmoothGroup":0})",
                         "failed to load vertexdata from json - normal not found"},
        TVertexErrorCase{R"({"Position":"","Normal":"","Tangent":"","SmoothGroup":0})",
                         "failed to load vertexdata from json - binormal not found"},
        TVertexErrorCase{R"({"Position":"","Normal":"","Binormal":"","SmoothGroup":0})",
                         "failed to load vertexdata from json - tangent not found"},
        TVertexErrorCase{R"({"Position":"","Normal":"","Binormal":"","Tangent":""})",
                         "failed to load vertexdata from json - smoothgroup not found"},
        TVertexErrorCase{R"({"Position":"","Normal":"","Binormal":"","Tangent":"","SmoothGroup":"1"})",
                         "failed to load vertexdata from json - smoothgroup contains invalid value"}));

// A "TexCoords" that is a string rather than an array raises EInvalidCast, not one of the messages
// above.
TEST(VertexData, TexCoordsThatAreNoArrayRaiseInvalidCast) {
  TVertexData v;
  EXPECT_THROW(v.FromJSON(ParseObject(R"({"Position":"","Normal":"","Binormal":"","Tangent":"","TexCoords":"1 2",
      "SmoothGroup":0})")
                              .get()),
               rtl::EInvalidCast);
}

// --- The document ---------------------------------------------------------------------------------

TEST(CustomMeshDef, NewNodeWritesTheDefaultMembers) {
  TOwned<TCustomMeshDef> node(rtl::Create<TCustomMeshDef>(nullptr));
  node->SetId("m");
  TOwned<TJSONObject> json = node->ToJSON();
  std::string members;
  // Each member is written as name=value;, so the order, the names and the JSON form of each value
  // are checked at once.
  for (const rtl::TJSONPair* pair : *json) members += pair->Name() + "=" + pair->JsonValue()->ToString() + ";";
  // A new node is not static, has the default vertex format, no vertices and no indices, index
  // format 1, no material and no instances.
  EXPECT_EQ(members,
            "Type=\"Norvale.DefTypes.TCustomMeshDef\";Id=\"m\";Owner=null;Properties=[];Transform=\"1.0000000 "
            "0.0000000 0.0000000 0.0000000 0.0000000 1.0000000 0.0000000 0.0000000 0.0000000 0.0000000 1.0000000 "
            "0.0000000 0.0000000 0.0000000 0.0000000 1.0000000\";IsStatic=false;VertexFormat=\"Vertex,Normal,ColorF0,"
            "TexCoord0,BiNormal,Tangent\";VertexCount=0;VerticesDataType=\"Values\";Vertices={};IndexFormat=1;"
            "IndexCount=0;IndicesDataType=\"Values\";Indices=[];VertexIndexMap={};FaceOrientation=0;Material=null;"
            "Instances=[];");
}

TEST(CustomMeshDef, PackedColoursRoundTripInTheValueForm) {
  TOwned<TMeshDef> mesh = NewMesh();
  // Vertex plus packed Color0; normals are not part of this format.
  mesh->CreateVertexSource({TVertexFormat::Vertex, TVertexFormat::Color0});
  fmx::TVertexBuffer* vb = mesh->VertexSource();
  vb->SetLength(3);
  // Three vertices at (i, 0.5, -1); only the first two get colours, so the third stays 0.
  for (Integer i = 0; i < 3; ++i) vb->SetVertices(i, {Single(i), 0.5f, -1});
  vb->SetColor0(0, fmx::claWhite);
  vb->SetColor0(1, fmx::TAlphaColor(0x80112233));
  TOwned<TJSONObject> json = mesh->ToJSON();
  const auto* vertices = json->GetValue("Vertices")->AsKindOf<TJSONObject>();
  // Positions hold three numbers per vertex, so 3 vertices give 9.
  EXPECT_EQ(vertices->GetValue("Positions")->AsKindOf<rtl::TJSONArray>()->Count(), 9);
  EXPECT_EQ(vertices->GetValue("Normals")->ToString(), "[]");
  // Packed colours are written as unsigned integers, and the unset third one as 0.
  EXPECT_EQ(vertices->GetValue("Color0")->ToString(), "[4294967295,2148606515,0]");
  EXPECT_EQ(vertices->Count(), 12);

  TOwned<TMeshDef> back = NewMesh();
  // Reading restores the format, colours and positions, and writing again gives the same text.
  back->FromJSON(nullptr, json.get());
  ASSERT_NE(back->VertexSource(), nullptr);
  EXPECT_EQ(back->VertexFormat(), mesh->VertexFormat());
  EXPECT_EQ(back->VertexSource()->Color0(0), fmx::claWhite);
  EXPECT_EQ(back->VertexSource()->Color0(1), fmx::TAlphaColor(0x80112233));
  EXPECT_EQ(back->VertexSource()->Vertices(2), (fmx::TPoint3D{2, 0.5f, -1}));
  EXPECT_EQ(back->ToJSON()->ToString(), json->ToString());
}

// A document whose streams are the framework buffers' memory as byte texts.
std::string ByteFormDocument(const fmx::TVertexBuffer& AVertices, const fmx::TIndexBuffer& AIndices,
                             const std::string& ADataType, const std::string& AExtraVertexBytes = "") {
  // The vertex format is always Vertex,Normal,TexCoord0 and the indices are always 16-bit bytes
  // (IndexFormat 0). Only the vertices' data type varies, and the extra text is appended to their
  // bytes.
  return R"({"Id":"b","VertexFormat":"Vertex,Normal,TexCoord0","VertexCount":)" +
         std::to_string(AVertices.Length()) + R"(,"VerticesDataType":")" + ADataType + R"(","Vertices":")" +
         BytesToStr(AVertices.Buffer(), AVertices.Size()) + AExtraVertexBytes + R"(","IndexFormat":0,"IndexCount":)" +
         std::to_string(AIndices.Length()) + R"(,"IndicesDataType":"Bytes","Indices":")" +
         BytesToStr(AIndices.Buffer(), AIndices.Size()) + R"("})";
}

// A vertex buffer and an index buffer, each owned, from which byte documents are built.
struct TBytePair {
  TOwned<fmx::TVertexBuffer> Vertices;
  TOwned<fmx::TIndexBuffer> Indices;
};

// Three vertices: vertex i sits at (i, 2i, -0.25) with normal (0, 1, 0) and texture coordinate
// (0.5, i). The 16-bit indices run backwards: 2, 1, 0.
TBytePair SampleBuffers() {
  TBytePair pair{rtl::CreateOwned<fmx::TVertexBuffer>(
                     fmx::TVertexFormats{TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0}, 3),
                 rtl::CreateOwned<fmx::TIndexBuffer>(3, fmx::TIndexFormat::UInt16)};
  for (Integer i = 0; i < 3; ++i) {
    pair.Vertices->SetVertices(i, {Single(i), Single(2 * i), -0.25f});
    pair.Vertices->SetNormals(i, {0, 1, 0});
    pair.Vertices->SetTexCoord0(i, {0.5f, Single(i)});
    pair.Indices->SetIndices(i, 2 - i);
  }
  return pair;
}

class CustomMeshDefByteForm : public testing::TestWithParam<const char*> {};

// Each parameter is written as the vertices' data type. The vertex bytes must come back as the
// same positions and texture coordinates, and the index bytes as 2, 1, 0 in 16-bit form.
TEST_P(CustomMeshDefByteForm, HandMadeByteStreamsReadBackTheSameVertices) {
  const TBytePair sample = SampleBuffers();
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->FromJSON(nullptr, ParseObject(ByteFormDocument(*sample.Vertices, *sample.Indices, GetParam())).get());
  ASSERT_NE(mesh->VertexSource(), nullptr);
  ASSERT_EQ(mesh->VertexSource()->Length(), 3);
  for (Integer i = 0; i < 3; ++i) {
    EXPECT_EQ(mesh->VertexSource()->Vertices(i), sample.Vertices->Vertices(i));
    EXPECT_EQ(mesh->VertexSource()->TexCoord0(i), sample.Vertices->TexCoord0(i));
  }
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{2, 1, 0}));
  EXPECT_EQ(mesh->IndexFormat(), fmx::TIndexFormat::UInt16);
}

// Only exactly "Values" selects the value form.
INSTANTIATE_TEST_SUITE_P(DataTypes, CustomMeshDefByteForm, testing::Values("Bytes", "values", "VALUES", ""));

TEST(CustomMeshDef, ByteStreamOneByteTooLongRaises) {
  const TBytePair sample = SampleBuffers();
  TOwned<TMeshDef> mesh = NewMesh();
  // One extra byte after the three vertices raises.
  EXPECT_THROW(mesh->FromJSON(nullptr, ParseObject(ByteFormDocument(*sample.Vertices, *sample.Indices, "Bytes", "7 ")).get()),
               rtl::EArgumentOutOfRangeException);
  TOwned<TMeshDef> indices = NewMesh();
  // With index format 0 an index takes two bytes, so the three bytes "1 0 0 " for one index are
  // one too many. The twelve vertex bytes are exactly one vertex of three 4-byte floats.
  EXPECT_THROW(indices->FromJSON(nullptr, ParseObject(R"({"VertexFormat":"Vertex","VertexCount":1,
      "Vertices":"0 0 0 0 0 0 0 0 0 0 0 0","IndexFormat":0,"IndexCount":1,"Indices":"1 0 0 "})")
                                              .get()),
               rtl::EArgumentOutOfRangeException);
}

// Without vertices, the map and a zero index count are ignored; indices are refused.
TEST(CustomMeshDef, ZeroVertexCountIgnoresTheIndexFormatAndMapAndRefusesIndices) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->FromJSON(nullptr, ParseObject(R"({"VertexCount":0,"IndexFormat":0,"IndexCount":0,"IndicesDataType":"Values",
      "Indices":[],"VertexIndexMap":{"1":[0]}})")
                              .get());
  // With no vertices the document's IndexFormat 0 is not taken: the format stays UInt32 and no
  // index buffer is made.
  EXPECT_EQ(mesh->IndexFormat(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(mesh->IndexSource(), nullptr);
  EXPECT_EQ(mesh->VertexIndexMap().Count(), 0);
  // A document without "VertexFormat" leaves the format empty.
  EXPECT_TRUE(mesh->VertexFormat().Empty());
  // A non-zero index count without vertices raises, and no index buffer is left behind.
  EXPECT_EQ(MessageOf([&] {
              mesh->FromJSON(nullptr, ParseObject(R"({"VertexCount":0,"IndexFormat":0,"IndexCount":3,
                  "IndicesDataType":"Values","Indices":[0,1,2],"VertexIndexMap":{"1":[0]}})")
                                          .get());
            }),
            "index count 3 given for a mesh without vertices");
  EXPECT_EQ(mesh->IndexSource(), nullptr);
}

TEST(CustomMeshDef, DocumentWithoutIndexFormatReadsTheDefaultUInt32) {
  TOwned<TMeshDef> mesh = NewMesh();
  // The document has vertices and indices but no "IndexFormat".
  mesh->FromJSON(nullptr, ParseObject(R"({"VertexFormat":"Vertex","VertexCount":1,"VerticesDataType":"Values",
      "Vertices":{"Positions":[1,2,3]},"IndexCount":3,"IndicesDataType":"Values","Indices":[0,0,0],
      "VertexIndexMap":{"4":[0]}})")
                              .get());
  EXPECT_EQ(mesh->IndexFormat(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(mesh->IndexSource()->Format(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(mesh->VertexSource()->Vertices(0), (fmx::TPoint3D{1, 2, 3}));
  // The map key "4" is read as the ordinal 4.
  EXPECT_EQ(mesh->VertexIndexMap()[4], (std::vector<Cardinal>{0}));
  // Written back and read again, the same text.
  TOwned<TJSONObject> json = mesh->ToJSON();
  TOwned<TMeshDef> back = NewMesh();
  back->FromJSON(nullptr, json.get());
  EXPECT_EQ(back->ToJSON()->ToString(), json->ToString());
}

// A mesh document and the exact message that reading it must raise.
struct TStreamErrorCase {
  const char* Json;
  const char* Message;
};
void PrintTo(const TStreamErrorCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Json); }

class CustomMeshDefStreamErrors : public testing::TestWithParam<TStreamErrorCase> {};

TEST_P(CustomMeshDefStreamErrors, RaiseWithTheirMessages) {
  TOwned<TMeshDef> mesh = NewMesh();
  EXPECT_EQ(MessageOf([&] { mesh->FromJSON(nullptr, ParseObject(GetParam().Json).get()); }), GetParam().Message);
}

// In the value form "Vertices" must be an object and "Indices" an array, and map keys must be
// ordinal numbers.
INSTANTIATE_TEST_SUITE_P(
    Documents, CustomMeshDefStreamErrors,
    testing::Values(
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1,"VerticesDataType":"Values","Vertices":[]})",
                         "invalid json data type for \"Vertices\""},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1,"Vertices":"0 0 0 0 0 0 0 0 0 0 0 0",
                             "IndexCount":1,"IndicesDataType":"Values","Indices":{}})",
                         "invalid json data type for \"Indices\""},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1,"Vertices":"0 0 0 0 0 0 0 0 0 0 0 0",
                             "VertexIndexMap":{"x":[1]}})",
                         "unexpected value in VertexIndexMap - ordinal values expected, but \"x\" found"}));

TEST(CustomMeshDef, MalformedStreamsRaiseTheirErrors) {
  // Each document gets a fresh mesh, so one failure cannot affect the next.
  const auto read = [](const std::string& ADoc) {
    TOwned<TMeshDef> mesh = NewMesh();
    mesh->FromJSON(nullptr, ParseObject(ADoc).get());
  };
  const std::string head = R"({"VertexFormat":"Vertex,Color0","VertexCount":1,"VerticesDataType":"Values",)";
  // Packed colours must be whole numbers that fit 32 bits unsigned; values that are too large,
  // negative or fractional raise EConvertError.
  EXPECT_THROW(read(head + R"("Vertices":{"Color0":[4294967296]}})"), rtl::EConvertError);
  EXPECT_THROW(read(head + R"("Vertices":{"Color0":[-1]}})"), rtl::EConvertError);
  EXPECT_THROW(read(head + R"("Vertices":{"Color0":[1.5]}})"), rtl::EConvertError);
  // Positions given as a string instead of an array raise EInvalidCast.
  EXPECT_THROW(read(head + R"("Vertices":{"Positions":"1 2 3"}})"), rtl::EInvalidCast);
  // Six numbers are two vertices where the count promises one, and two numbers are not a whole
  // vertex; both raise.
  EXPECT_THROW(read(head + R"("Vertices":{"Positions":[1,2,3,4,5,6]}})"), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(read(head + R"("Vertices":{"Positions":[1,2]}})"), rtl::Exception);
  const std::string vertex = R"("Vertices":{"Positions":[1,2,3]},)";
  // Two indices for an index count of one raise too.
  EXPECT_THROW(read(head + vertex + R"("IndexCount":1,"IndicesDataType":"Values","Indices":[0,1]})"),
               rtl::EArgumentOutOfRangeException);
  // A map key given twice, or a map entry that is not an array, raises.
  EXPECT_THROW(read(head + vertex + R"("VertexIndexMap":{"1":[0],"1":[1]}})"), rtl::Exception);
  EXPECT_THROW(read(head + vertex + R"("VertexIndexMap":{"1":"0"}})"), rtl::EInvalidCast);
}

// Counts that promise more than their streams hold are refused before any buffer is made.
class CustomMeshDefCountBeyondStream : public testing::TestWithParam<TStreamErrorCase> {};

TEST_P(CustomMeshDefCountBeyondStream, RaisesWithoutReplacingTheBuffers) {
  TOwned<TMeshDef> mesh = NewMesh();
  // Only EArgumentOutOfRangeException is caught. Any other exception leaves the test and fails it,
  // and no exception at all fails it explicitly.
  try {
    mesh->FromJSON(nullptr, ParseObject(GetParam().Json).get());
    FAIL() << "no exception";
  } catch (const rtl::EArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.Message(), GetParam().Message);
  }
  // Whatever the count check refused, no index buffer remains.
  EXPECT_EQ(mesh->IndexSource(), nullptr);
}

// Value streams report "indices" or "vertices" and byte streams "elements". "1 0 0 " holds one
// 2-byte index; thirteen bytes hold one 12-byte vertex with a byte left over; one vertex in
// Positions and none in Normals make 1.
INSTANTIATE_TEST_SUITE_P(
    Documents, CustomMeshDefCountBeyondStream,
    testing::Values(
        // A damaged "IndicesDataType" key turns the index array into a byte stream of nothing.
        TStreamErrorCase{R"({"VertexFormat":"Vertex,Normal","VertexCount":3,"VerticesDataType":"Values",
                             "Vertices":{"Positions":[0,0,0,0,0,1,0,0,0]},"IndexFormat":1,"IndexCount":4202499,
                             "I\u0018di\u0010esDataType":"Values","Indices":[0,1,2]})",
                         "index count 4202499 exceeds the 0 elements the stream holds"},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1,"VerticesDataType":"Values",
                             "Vertices":{"Positions":[1,2,3]},"IndexCount":4,"IndicesDataType":"Values",
                             "Indices":[0,0,0]})",
                         "index count 4 exceeds the 3 indices the stream holds"},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1,"VerticesDataType":"Values",
                             "Vertices":{"Positions":[1,2,3]},"IndexFormat":0,"IndexCount":2,"Indices":"1 0 0 "})",
                         "index count 2 exceeds the 1 elements the stream holds"},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":2,"VerticesDataType":"Values",
                             "Vertices":{"Positions":[1,2,3],"Normals":[]}})",
                         "vertex count 2 exceeds the 1 vertices the stream holds"},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":1000000,"VerticesDataType":"Values",
                             "Vertices":{}})",
                         "vertex count 1000000 exceeds the 0 vertices the stream holds"},
        TStreamErrorCase{R"({"VertexFormat":"Vertex","VertexCount":2,"Vertices":"0 0 0 0 0 0 0 0 0 0 0 0 0"})",
                         "vertex count 2 exceeds the 1 elements the stream holds"}));

TEST(CustomMeshDef, CountsEqualToTheirStreamsStillRead) {
  TOwned<TMeshDef> mesh = NewMesh();
  // Two Color0 entries meet the vertex count of two although Positions gives only one vertex, and
  // the buffer gets two vertices.
  mesh->FromJSON(nullptr, ParseObject(R"({"VertexFormat":"Vertex,Color0","VertexCount":2,"VerticesDataType":"Values",
      "Vertices":{"Positions":[1,2,3],"Color0":[1,2]},"IndexFormat":1,"IndexCount":2,"IndicesDataType":"Values",
      "Indices":[1,0]})")
                              .get());
  ASSERT_NE(mesh->VertexSource(), nullptr);
  EXPECT_EQ(mesh->VertexSource()->Length(), 2);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{1, 0}));
  TOwned<TMeshDef> bytes = NewMesh();
  // Four index bytes are exactly two 16-bit indices.
  bytes->FromJSON(nullptr, ParseObject(R"({"VertexFormat":"Vertex","VertexCount":1,"Vertices":"0 0 0 0 0 0 0 0 0 0 0 0",
      "IndexFormat":0,"IndexCount":2,"Indices":"0 0 0 0"})")
                               .get());
  EXPECT_EQ(IndicesOf(bytes->IndexSource()), (std::vector<Integer>{0, 0}));
}

// --- Building buffers --------------------------------------------------------------------------

TEST(CustomMeshDef, AddVerticesTakesTheFormatOfTheFirstRecord) {
  TOwned<TMeshDef> mesh = NewMesh();
  std::vector<TVertexData> records(4, Vertex(0, 0, 0));
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].Position = {Single(i), 0, 0};
    records[i].TexCoords = {{0.5f, 0.25f}, {1, 1}};
    records[i].Colors = {{1, 0, 0, 1}};
  }
  // Start 1 and count 2 take records 1 and 2, so vertex 0 is at (1, 0, 0). Two texture coordinates
  // and one colour per record add TexCoord0, TexCoord1 and ColorF0 to Vertex, Normal, BiNormal and
  // Tangent.
  mesh->AddVertices(records, 1, 2);
  EXPECT_EQ(VertexFormatsToStr(mesh->VertexFormat()), "Vertex,Normal,ColorF0,TexCoord0,TexCoord1,BiNormal,Tangent");
  ASSERT_EQ(mesh->VertexSource()->Length(), 2);
  EXPECT_EQ(mesh->VertexSource()->Vertices(0), (fmx::TPoint3D{1, 0, 0}));
  EXPECT_EQ(mesh->VertexSource()->TexCoord(1, 1), (fmx::TPointF{1, 1}));
  EXPECT_EQ(mesh->VertexSource()->ColorF(0, 0), (fmx::TAlphaColorF{1, 0, 0, 1}));
  // Appending record 3 gives a third vertex. Asking for two records from index 3 runs past the
  // four given and raises.
  mesh->AppendVertices(records, 3, 1);
  ASSERT_EQ(mesh->VertexSource()->Length(), 3);
  EXPECT_EQ(mesh->VertexSource()->Vertices(2), (fmx::TPoint3D{3, 0, 0}));
  EXPECT_THROW(mesh->AppendVertices(records, 3, 2), rtl::EArgumentOutOfRangeException);
  // An empty add leaves no vertex buffer at all.
  mesh->AddVertices({}, 0, 0);
  EXPECT_EQ(mesh->VertexSource(), nullptr);
  EXPECT_TRUE(mesh->GetVertexPositions().empty());
}

TEST(CustomMeshDef, FlatAppendIntoA16BitBufferKeepsTheOldIndicesAndAppliesTheOffset) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->CreateIndexSource(fmx::TIndexFormat::UInt16);
  // The offset is subtracted: records 1 to 3, which are 10, 11 and 12, become 0, 1 and 2, and the
  // appended 13, 14 and 15 become 3, 4 and 5 after them.
  mesh->AddIndices(std::vector<Cardinal>{9, 10, 11, 12}, 1, 3, 10);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2}));
  mesh->AppendIndices(std::vector<Cardinal>{13, 14, 15}, 0, 3, 10);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2, 3, 4, 5}));
  // 70000 does not fit 16 bits, and 3 minus the offset 4 is negative. Both raise and leave the six
  // indices in place.
  EXPECT_THROW(mesh->AppendIndices(std::vector<Cardinal>{70000}, 0, 1, 0), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(mesh->AppendIndices(std::vector<Cardinal>{3}, 0, 1, 4), rtl::EArgumentOutOfRangeException);
  EXPECT_EQ(mesh->IndexSource()->Length(), 6);
}

TEST(CustomMeshDef, TriangleIndicesTakeTheOffset) {
  TOwned<TMeshDef> mesh = NewMesh();
  const std::vector<TTriangleIndex> triangles{{5, 6, 7}, {7, 8, 5}};
  // Each triangle gives three indices; the offset 5 turns (5,6,7) and (7,8,5) into 0,1,2 and
  // 2,3,0.
  mesh->AddIndices(triangles, 0, 2, 5);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2, 2, 3, 0}));
  // Appending triangle 1 without an offset adds 7, 8, 5 as given.
  mesh->AppendIndices(triangles, 1, 1, 0);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2, 2, 3, 0, 7, 8, 5}));
  // Without an earlier CreateIndexSource the buffer is 32-bit.
  EXPECT_EQ(mesh->IndexSource()->Format(), fmx::TIndexFormat::UInt32);
}

TEST(CustomMeshDef, SetVerticesCopiesAndKeepsTheVertexFormat) {
  const TBytePair sample = SampleBuffers();
  TOwned<TMeshDef> mesh = NewMesh();
  const fmx::TVertexFormats format = mesh->VertexFormat();
  // The mesh keeps its own copy of the sample buffer, in the sample's format, while the
  // VertexFormat property stays unchanged.
  mesh->SetVertices(sample.Vertices.get());
  EXPECT_NE(mesh->VertexSource(), sample.Vertices.get());
  EXPECT_EQ(mesh->VertexSource()->Format(), sample.Vertices->Format());
  EXPECT_EQ(mesh->VertexFormat(), format);
  // Null gives an empty buffer in the mesh's own vertex format.
  mesh->SetVertices(nullptr);
  EXPECT_EQ(mesh->VertexSource()->Format(), format);
  EXPECT_EQ(mesh->VertexSource()->Length(), 0);
}

TEST(CustomMeshDef, VertexIndexMapsAreCopiedWithTheOffset) {
  TVertexIndexMap source;
  source.AddIndex(3, 0);
  source.AddIndex(3, 1);
  // Adding the pair 3→1 twice stores it once.
  source.AddIndex(3, 1);
  EXPECT_EQ(source[3], (std::vector<Cardinal>{0, 1}));
  TOwned<TMeshDef> mesh = NewMesh();
  // Each index in the copy gets the offset 10, and the source map is not changed.
  mesh->AddVertexIndexMap(source, 10);
  EXPECT_EQ(mesh->VertexIndexMap()[3], (std::vector<Cardinal>{10, 11}));
  EXPECT_EQ(source[3], (std::vector<Cardinal>{0, 1}));
  // Appending a map whose key 3 already exists raises, while AddVertexIndexMap replaces the
  // content, here with offset 0.
  EXPECT_THROW(mesh->AppendVertexIndexMap(source, 0), rtl::Exception);
  mesh->AddVertexIndexMap(source, 0);
  EXPECT_EQ(mesh->VertexIndexMap()[3], (std::vector<Cardinal>{0, 1}));
}

TEST(CustomMeshDef, BoundingBoxFollowsTheTransform) {
  TOwned<TMeshDef> mesh = NewMesh();
  // A mesh without vertices has the empty box.
  EXPECT_EQ(mesh->GetBoundingBox(), fmx::TBoundingBox::Empty());
  mesh->CreateVertexSource({TVertexFormat::Vertex});
  // One vertex at the origin, so the box is that point moved by the transform.
  mesh->VertexSource()->SetLength(1);
  // The translation by 5 moves the point to (5, 0, 0) once BoundingBoxChanged has been called.
  mesh->SetTransform(fmx::TMatrix3D::CreateTranslation({5, 0, 0}));
  mesh->BoundingBoxChanged();
  EXPECT_EQ(mesh->GetBoundingBox(), fmx::TBoundingBox::Create({5, 0, 0}, {5, 0, 0}));
  // Scaling by 2 is applied on top of the translation, so the point moves to (10, 0, 0).
  mesh->ApplyTransformation(fmx::TMatrix3D::CreateScaling({2, 2, 2}));
  mesh->BoundingBoxChanged();
  EXPECT_EQ(mesh->GetBoundingBox(), fmx::TBoundingBox::Create({10, 0, 0}, {10, 0, 0}));
}

TEST(CustomMeshDef, MaterialReferenceIsReplacedButNotWhenSetAgain) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>());
  TMaterialDef* material = rtl::Create<TMaterialDef>(model.get(), std::string("stone"));  // enters the model
  TOwned<TMeshDef> mesh = NewMesh();
  // SetMaterialReference makes a reference that carries the material's Id "stone".
  mesh->SetMaterialReference(material);
  TMaterialRefDef* ref = mesh->Material();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Reference(), material);
  EXPECT_EQ(ref->Id(), "stone");
  mesh->SetMaterial(ref);  // the same reference again: kept, not freed
  EXPECT_EQ(mesh->Material(), ref);
  EXPECT_EQ(mesh->Material()->Id(), "stone");
  // A new empty reference replaces the old one and writes an empty "Material" text.
  mesh->SetMaterial(rtl::Create<TMaterialRefDef>());
  EXPECT_NE(mesh->Material(), nullptr);
  EXPECT_EQ(mesh->ToJSON()->GetValue("Material")->Value(), "");
}

TEST(CustomMeshDef, MaterialIsFoundInTheModelOrResolvedLate) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>());
  rtl::Create<TMaterialDef>(model.get(), std::string("early"));
  TOwned<TMeshDef> first = NewMesh();
  // A material already in the model is found while reading.
  first->FromJSON(model.get(), ParseObject(R"({"Material":"early"})").get());
  EXPECT_EQ(first->Material()->Reference(), model->GetMaterial("early"));

  // Between StartLateResolve and FinishLateResolve an unknown material stays null. Finish resolves
  // it against materials added in the meantime and ends the late state.
  model->StartLateResolve();
  TOwned<TJSONObject> doc = ParseObject(R"({"Material":"late"})");
  TOwned<TMeshDef> second = NewMesh();
  second->FromJSON(model.get(), doc.get());
  EXPECT_EQ(second->Material()->Reference(), nullptr);
  rtl::Create<TMaterialDef>(model.get(), std::string("late"));
  model->FinishLateResolve();
  EXPECT_EQ(second->Material()->Reference(), model->GetMaterial("late"));
  EXPECT_FALSE(model->IsLateResolving());

  TOwned<TMeshDef> kept = NewMesh();
  kept->SetMaterialReference(model->GetMaterial("early"));
  // A null "Material" keeps the reference already set.
  kept->FromJSON(model.get(), ParseObject(R"({"Material":null})").get());
  EXPECT_EQ(kept->Material()->Id(), "early");
}

TEST(CustomMeshDef, InstancesAreReadAndWritten) {
  TOwned<TMeshDef> mesh = NewMesh("tree");
  // The number 5 in the instance list is skipped, and the two objects become instances.
  mesh->FromJSON(nullptr, ParseObject(R"({"Id":"tree","Instances":[{"Id":"i1","Position":"1 2 3"},5,
      {"Id":"i2","Scale":"2 2 2","RotationAngle":"0 90 0","RotationCenter":"1 0 0"}]})")
                              .get());
  ASSERT_EQ(mesh->Instances().Count(), 2);
  TMeshInstanceDef* first = mesh->Instances()[0];
  // Each instance points back at the mesh that read it.
  EXPECT_EQ(first->MeshRef(), mesh.get());
  EXPECT_EQ(first->Position(), (fmx::TPoint3D{1, 2, 3}));
  // A missing "Scale" reads as 0 0 0, not 1 1 1.
  EXPECT_EQ(first->Scale(), (fmx::TPoint3D{0, 0, 0}));
  EXPECT_EQ(mesh->Instances()[1]->RotationAngle(), (fmx::TPoint3D{0, 90, 0}));
  // All vectors are written, with the mesh's Id as MeshRef.
  EXPECT_EQ(first->ToJSON()->ToString(),
            R"({"Type":"Norvale.DefTypes.TMeshInstanceDef","Id":"i1","MeshRef":"tree",)"
            R"("Position":"1.0000000 2.0000000 3.0000000","Scale":"0.0000000 0.0000000 0.0000000",)"
            R"("RotationAngle":"0.0000000 0.0000000 0.0000000","RotationCenter":"0.0000000 0.0000000 0.0000000"})");
  TOwned<TMeshInstanceDef> loose(rtl::Create<TMeshInstanceDef>(nullptr));
  // Without a mesh no MeshRef member is written.
  EXPECT_EQ(loose->ToJSON()->GetValue("MeshRef"), nullptr);
}

TEST(CustomMeshDef, SizeCountsBuffersAndTheirContents) {
  TOwned<TMeshDef> mesh = NewMesh();
  const Int64 empty = mesh->GetSize();
  mesh->CreateVertexSource({TVertexFormat::Vertex});
  mesh->VertexSource()->SetLength(10);
  // Ten vertices of three 4-byte floats add 120 bytes, on top of the buffer object's own size.
  EXPECT_EQ(mesh->GetSize(), empty + Int64(sizeof(fmx::TVertexBuffer)) + 120);
}

// --- The static flag -----------------------------------------------------------------------------

void FillTriangle(TMeshDef& AMesh) {
  AMesh.AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
}

TEST(CustomMeshDef, StaticFlagStaysOffWithoutVertices) {
  TOwned<TMeshDef> mesh = NewMesh();
  // With no vertices the flag is refused and nothing is queued for the main thread.
  mesh->SetIsStatic(true);
  EXPECT_FALSE(mesh->IsStatic());
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
}

TEST(CustomMeshDef, WorkQueuedByAWorkerIsDroppedWhenTheDefinitionIsFreed) {
  TOwned<TMeshDef> mesh = NewMesh();
  FillTriangle(*mesh);
  const int before = rtl::PendingSynchronizeCount();
  // Set on a worker, the flag is on at once but no buffer object is made; one entry waits in the
  // main-thread queue.
  std::thread worker([&] { mesh->SetIsStatic(true); });
  worker.join();
  EXPECT_TRUE(mesh->IsStatic());
  EXPECT_EQ(mesh->BufferObject(), nullptr);
  EXPECT_EQ(rtl::PendingSynchronizeCount(), before + 1);
  // Freeing the definition takes its entry out of the queue.
  mesh.reset();
  EXPECT_EQ(rtl::PendingSynchronizeCount(), before);
  // Nothing of the freed definition runs (making a GPU buffer here would raise: this
  // process has no OpenGL backend).
  EXPECT_NO_THROW(rtl::CheckSynchronize());
}

TEST(CustomMeshDef, DefinitionFreedOnAWorkerDropsItsQueuedWork) {
  TOwned<TMeshDef> mesh = NewMesh();
  FillTriangle(*mesh);
  // Everything happens on the worker, the free included, and afterwards no entry is left in the
  // queue.
  std::thread worker([&] {
    mesh->SetIsStatic(true);
    mesh->UpdateMeshBuffer();
    mesh.reset();
  });
  worker.join();
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
  EXPECT_NO_THROW(rtl::CheckSynchronize());
}

TEST(CustomMeshDef, LinkedBuffersAreBorrowedAndGivenBack) {
  const TBytePair sample = SampleBuffers();
  TOwned<TMeshBufferObject> owner(rtl::Create<TMeshBufferObject>(nullptr));
  owner->SetKind(TNorvalePrimitivesKind::Lines);
  TOwned<TMeshDef> mesh = NewMesh();
  FillTriangle(*mesh);
  // Linking borrows the given buffers as the mesh's sources, makes the mesh static and gives it a
  // buffer object of the owner's kind, Lines.
  mesh->LinkMeshBuffer(owner.get(), sample.Vertices.get(), sample.Indices.get());
  EXPECT_TRUE(mesh->BuffersLinked());
  EXPECT_TRUE(mesh->IsStatic());
  EXPECT_EQ(mesh->VertexSource(), sample.Vertices.get());
  EXPECT_EQ(mesh->IndexSource(), sample.Indices.get());
  ASSERT_NE(mesh->BufferObject(), nullptr);
  EXPECT_EQ(mesh->BufferObject()->Kind(), TNorvalePrimitivesKind::Lines);
  mesh->SetIsStatic(true);  // static with a buffer object: nothing
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
  // Unlinking sets the sources and the buffer object back to null without freeing the sample
  // buffers.
  mesh->UnlinkMeshBuffer();
  EXPECT_FALSE(mesh->BuffersLinked());
  EXPECT_EQ(mesh->VertexSource(), nullptr);
  EXPECT_EQ(mesh->BufferObject(), nullptr);
  EXPECT_EQ(sample.Vertices->Length(), 3);  // not freed
  mesh->LinkMeshBuffer(owner.get(), sample.Vertices.get(), sample.Indices.get());
  mesh.reset();  // gives them back too
  EXPECT_EQ(sample.Indices->Length(), 3);
}

}  // namespace
