# cmake -DOUT=<file.cpp> -DHEADER=<include> -DFILES="<name>=<path>|..." -P embed_files.cmake
# Writes a C++ source that defines, for every name, the bytes of its file
# followed by one zero byte (so a text is also a C string) as
# `const unsigned char <name>[]` and their count without that byte as
# `const size_t <name>_size`.
set(text "// Made at build time from the files it names; do not edit.\n#include \"${HEADER}\"\n\n")
string(REPLACE "|" ";" items "${FILES}")
foreach(item IN LISTS items)
  string(REPLACE "=" ";" pair "${item}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND text "const unsigned char ${name}[] = {\n${bytes}0x00};\nconst size_t ${name}_size = ${size};\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
