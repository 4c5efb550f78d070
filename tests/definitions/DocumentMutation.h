// Mutants of a model document, shared by the mutation suite and the model_document fuzz
// target: every value of a valid document (each object member and array element, at every
// depth) replaced in turn by each of a fixed set of hostile values, and the text cut short at
// a set of points; and the property that every document, mutant or not, must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvtest {

// A valid model document that uses every kind of definition: meshes with vertex streams in
// value and byte form, sub-meshes, a vertex group, index maps and instances; layered
// materials with sub-materials, textures, samplers, shaders, behaviour references and
// extensions; behaviours, lights and cameras with owners, a segment, an armature with a
// joint tree, a skinned controller, animations with every interpolator kind, and metadata.
const std::string& GoldenModelDocument();

// One value of a JSON text: its member path ("Children[0].Vertices.Positions[2]"; the second
// member of a repeated name is "Type#2") and its bytes [Begin, End) in the text.
struct TValueSpan {
  std::string Path;
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// The values of a well-formed JSON text in document order, without the root. Raises
// rtl::Exception for text that is not well formed.
std::vector<TValueSpan> ValueSpans(std::string_view AText);

// The texts each value is replaced with in turn: null, true, -1, 2147483648, 1e39, -0.5,
// "x", [] and {"Zz":1}.
const std::vector<std::string>& Replacements();

struct TMutant {
  std::string Path;         // the value replaced; "(text)" for a cut
  std::string Replacement;  // its new text; "cut at <offset>" for a cut
  std::string Text;         // the whole mutant document
  // "<Path> <- <Replacement>".
  std::string Label() const;
};

class TDocumentMutator {
 public:
  // AGolden must be well-formed JSON with at least one value below the root.
  explicit TDocumentMutator(std::string AGolden);

  const std::string& Golden() const { return FGolden; }
  const std::vector<TValueSpan>& Spans() const { return FSpans; }
  // Where the cuts end the text: at the start and in the middle of every value.
  const std::vector<std::size_t>& CutPoints() const { return FCutPoints; }

  // The whole space: every value with every replacement (value after value, the
  // replacements in the order of Replacements()), then every cut.
  std::size_t Count() const { return FSpans.size() * Replacements().size() + FCutPoints.size(); }
  // AIndex modulo Count().
  TMutant Mutant(std::size_t AIndex) const;
  // The value FSpans[ASpan % count] replaced by any text.
  TMutant Replace(std::size_t ASpan, std::string_view AText) const;
  // A fixed sample: every AStep-th index, starting at an offset chosen by ASeed. With a step
  // that shares no factor with the replacement count, neighbouring values get different
  // replacements.
  std::vector<std::size_t> Sample(std::size_t AStep, std::uint64_t ASeed) const;

 private:
  std::string FGolden;
  std::vector<TValueSpan> FSpans;
  std::vector<std::size_t> FCutPoints;
};

// What became of one document.
struct TDocumentVerdict {
  enum class TKind { Refused, Accepted, Failed };
  TKind Kind = TKind::Failed;
  // Failed: the kind of failure, short and the same for one cause (it groups failures);
  // Refused: the exception's class.
  std::string Cause;
  // The exception's message, or where two written texts part.
  std::string Detail;
  bool Ok() const { return Kind != TKind::Failed; }
};

// The property: reading the text into a model either raises an engine exception
// (rtl::Exception with a message: Refused), or the model is written, the written text reads
// into a new model that writes the very same text, and the geometry of the first model
// answers (the absolute transformation and model of every node, the boxes and vertex
// positions of meshes, the joints' and skins' transformations, the animations' durations
// and frame counts) without raising (Accepted). Anything else is Failed: another exception,
// an engine exception after a successful read, or two written texts that differ. A crash or
// a hang cannot be answered here; callers guard against those.
TDocumentVerdict CheckModelDocument(std::string_view AText);

}  // namespace nvtest
