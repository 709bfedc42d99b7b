# Turns a PEM bundle into a C++ source holding it as a byte array.
# Run as: cmake -DIN=<bundle> -DOUT=<file.cc> -P embed_pem.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
if(hexlen EQUAL 0)
  message(FATAL_ERROR "embed_pem: ${IN} is empty")
endif()
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated at build time from ${IN}; do not edit.\n"
     "#include <cstddef>\n"
     "namespace nb::net {\n"
     "extern const unsigned char kEmbeddedRootsData[];\n"
     "extern const size_t kEmbeddedRootsSize;\n"
     "const unsigned char kEmbeddedRootsData[] = {\n${bytes}};\n"
     "const size_t kEmbeddedRootsSize = ${len};\n"
     "}  // namespace nb::net\n")
