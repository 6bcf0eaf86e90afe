# Writes the controller script into a C++ source as bytes:
#   cmake -DINPUT=<script> -DOUTPUT=<file.cpp> -P embed_script.cmake
# The source defines vorn::commands::browser::CONTROLLER_SCRIPT
# (commands/browser/controller_script.hpp).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from resources/browser-controller/vorn-playwright-controller.js.
#include \"commands/browser/controller_script.hpp\"

namespace vorn::commands::browser {
namespace {
const char SCRIPT_BYTES[] = {
${bytes}0};
}  // namespace
const std::string_view CONTROLLER_SCRIPT{SCRIPT_BYTES, ${size}};
}  // namespace vorn::commands::browser
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
