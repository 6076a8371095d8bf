# cmake -DIN=kernel.metal -DOUT=copy.metal -P prepare_metal_source.cmake
#
# The copy of a .metal file that the emulated device compiles as C++. One
# spelling of MSL cannot be taken by a macro: `threadgroup` is a qualifier in
# `threadgroup uint* p` and an attribute in `[[threadgroup(0)]]`, so the
# attribute is renamed; everything else is left as written.
file(READ "${IN}" text)
string(REGEX REPLACE "\\[\\[([ \t]*)threadgroup([ \t]*)\\(" "[[\\1tavix_threadgroup\\2(" text "${text}")
set(previous "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
