# cmake -DOUT=library.metal -DPARTS="a.metal;b.metal" -P join_metal_parts.cmake
#
# A library is compiled from one text, but is kept as one file per operation:
# the parts, in the order given, are joined byte for byte into the library's
# source, which every consumer then reads as if it had been written whole.
set(text "")
foreach(part ${PARTS})
  file(READ "${part}" body)
  string(APPEND text "${body}")
endforeach()
set(previous "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
