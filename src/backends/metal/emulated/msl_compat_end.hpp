// Takes MSL's keywords back after the kernels of a .metal file are compiled,
// so that the C++ after them (kernel registration) reads as C++ again.
#undef device
#undef constant
#undef threadgroup
#undef thread
#undef kernel
#pragma GCC diagnostic pop
