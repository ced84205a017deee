# Writes a C++ source holding the bytes of each listed file under its path
# relative to the assets folder: the program ships its icons and font inside
# the executable.
#   cmake -DROOT=<assets dir> -DOUT=<file.cpp> -DFILES="a;b" -P embed.cmake
set(body "")
set(table "")
set(i 0)
foreach(rel ${FILES})
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char a${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"${rel}\", {a${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from app/assets; do not edit.\n#include \"app/assets.h\"\n\nnamespace tavro {\nnamespace {\n${body}}  // namespace\n\nconst std::vector<Assets::Entry>& Assets::entries() {\n  static const std::vector<Entry> all = {\n${table}  };\n  return all;\n}\n\n}  // namespace tavro\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
