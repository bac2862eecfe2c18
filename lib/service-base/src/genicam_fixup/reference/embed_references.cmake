# Turns the reference documents into one C++ source of byte arrays, so the
# texts travel inside the program image with their lengths known at compile
# time. Run in script mode:
#   cmake -DOUTPUT=<file.cpp> "-DINPUTS=<xml>|<xml>|..." -P embed_references.cmake
# The inputs are given in row order of the reference table, separated by "|"
# (a ";" would split the command line).
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(body "")
set(rows "")
set(index 0)
foreach(input IN LISTS INPUTS)
    file(READ "${input}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    get_filename_component(file_name "${input}" NAME)
    string(APPEND body "// ${file_name}\nconstexpr char k_text_${index}[] = {\n${bytes}0};\n\n")
    string(APPEND rows "    std::string_view(k_text_${index}, sizeof(k_text_${index}) - 1),\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from genicam_fixup/reference/*.xml; do not edit.\n"
"#include \"genicam_fixup/sfnc_reference_texts.h\"\n\n"
"namespace genicam_fixup {\n\nnamespace {\n\n${body}} // namespace\n\n"
"constinit const std::array<std::string_view, reference_row_count> sfnc_reference_texts = {\n${rows}};\n\n"
"} // namespace genicam_fixup\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
