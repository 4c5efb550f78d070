# Writes the form description INPUT into OUTPUT as the body of Unit1::FormText(), as a
# resource is linked into the program.
file(READ "${INPUT}" text)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}: edit that file.\n"
  "namespace Unit1 {\n"
  "const char* FormText() {\n"
  "  return R\"nvform(${text})nvform\";\n"
  "}\n"
  "}  // namespace Unit1\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
