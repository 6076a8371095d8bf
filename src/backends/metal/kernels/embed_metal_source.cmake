# cmake -DOUT=sources.cpp -DSOURCES="a.metal;b.metal" -P embed_metal_source.cmake
#
# The library compiles its kernels from source at run time, so the text of
# each .metal file is built in: tavix::metal::k<Stem>MetalSource.
set(text "// Generated: the kernel sources compiled by the device at run time.\n")
string(APPEND text "#include \"backends/metal/kernels/kernel_sources.hpp\"\n\nnamespace tavix::metal {\n\n")
foreach(source ${SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  string(SUBSTRING "${stem}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${stem}" 1 -1 rest)
  file(READ "${source}" body)
  string(APPEND text "const char* const k${first}${rest}MetalSource = R\"tavix_msl(${body})tavix_msl\";\n\n")
endforeach()
string(APPEND text "} // namespace tavix::metal\n")
set(previous "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
