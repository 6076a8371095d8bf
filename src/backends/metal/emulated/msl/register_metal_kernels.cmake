# cmake -DOUT=unit.cpp -DSOURCES="a.metal;b.metal" -P register_metal_kernels.cmake
#
# Writes the translation unit that compiles each .metal file (its prepared
# copy, "emulated_msl/<name>") as C++ in a namespace of its own and registers
# every `kernel void <name>(` it declares, so that no list is kept by hand.
set(text "// Generated from the kernel sources; registers every kernel they declare.\n")
string(APPEND text "#include \"backends/metal/emulated/kernel_registry.hpp\"\n\n")
set(registrations "")
foreach(source ${SOURCES})
  get_filename_component(name ${source} NAME)
  get_filename_component(stem ${source} NAME_WE)
  file(READ "${source}" body)
  string(REGEX MATCHALL "kernel[ \t\n]+void[ \t\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\\(" found "${body}")
  string(APPEND text "#include <metal_stdlib>\nnamespace tavix_kernels_${stem} {\n#include \"emulated_msl/${name}\"\n}\n")
  string(APPEND text "#include \"backends/metal/emulated/msl_compat_end.hpp\"\n\n")
  foreach(match ${found})
    string(REGEX REPLACE "kernel[ \t\n]+void[ \t\n]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" kernel "${match}")
    string(APPEND registrations "    {\"${kernel}\", &tavix_kernels_${stem}::${kernel}},\n")
  endforeach()
endforeach()
string(APPEND text "namespace {\nconst tavix::mtl::emu::KernelRegistration kKernels[] = {\n${registrations}};\n} // namespace\n")
set(previous "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
