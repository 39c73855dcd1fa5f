# Writes a C++ source that carries the model files inside the object file
# (assembler .incbin) and lists them by path.
#   cmake -DROOT=<models dir> -DOUTPUT=<file.cpp> -P embed_models.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.json.br")
list(SORT files)
set(asm "")
set(decl "")
set(table "")
set(hashes "")
set(i 0)
foreach(rel IN LISTS files)
  set(sym "lh_voxguess_model_${i}")
  file(SHA256 "${ROOT}/${rel}" digest)
  string(APPEND hashes "// ${digest} ${rel}\n")
  string(APPEND asm "    \".global ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n.incbin \\\"${ROOT}/${rel}\\\"\\n\"\n")
  string(APPEND asm "    \".global ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n\"\n")
  string(APPEND decl "extern \"C\" const std::byte ${sym}[];\nextern \"C\" const std::byte ${sym}_end[];\n")
  string(APPEND table "    {\"${rel}\", {${sym}, ${sym}_end}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(table "    {\"\", {}},\n")
  set(count 0)
else()
  set(count ${i})
endif()
set(content "// Generated at build time from the model files; do not edit.
// The digests make this source change whenever a model file does, so that
// compiler caches never hand back stale data.
${hashes}
#include \"voxguess/embedded.hpp\"

__asm__(
    \".section .rodata.lh_voxguess_models,\\\"a\\\",@progbits\\n\"
${asm}    \".previous\\n\");

${decl}
namespace voxguess::embedded::generated {
extern const File kFiles[];
extern const std::size_t kFileCount;
const File kFiles[] = {
${table}};
const std::size_t kFileCount = ${count};
}  // namespace voxguess::embedded::generated
")
# Always rewritten: the build runs this only when a model file changed, and a
# fresh time stamp keeps the build tool from running it again and again.
file(WRITE "${OUTPUT}" "${content}")
