# cmake -DOUT=library.metal -DPARTS="a.metal;b.metal" -P join_metal_parts.cmake
#
# A library is compiled from one text, but is kept as one file per operation:
# the parts, in the order given, are joined byte for byte into the library's
# source, which every consumer then reads as if it had been written whole.
# Written every time it runs: it runs only when a part changed, and the
# consumers after it write their outputs only when the text differs.
set(text "")
foreach(part ${PARTS})
  file(READ "${part}" body)
  string(APPEND text "${body}")
endforeach()
file(WRITE "${OUT}" "${text}")
