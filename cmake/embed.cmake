# Writes OUTPUT, a C++ file that defines each of NAMES as the bytes of the
# matching file of FILES (both "|"-separated), so that the status page is
# edited as the HTML, script and style it is and still served from the
# program alone: no "</script>" inside a C++ string to get wrong.
#   cmake -DOUTPUT=out.cc -DHEADER=x.h -DNAMES=A|B -DFILES=a|b -P embed.cmake
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Made by cmake/embed.cmake from the files it names; edit those.\n#include \"${HEADER}\"\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(base "${file}" NAME)
  string(APPEND text "\n// ${base}\nstatic const char ${name}_BYTES[] = {\n  ${bytes}'\\0'};\n")
  string(APPEND text "const char* const ${name} = ${name}_BYTES;\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
