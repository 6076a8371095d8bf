// The entry a private host calls: the test program's own main, which the
// module's build renames so that the module exports one C name.

int tavix_module_main(int argc, char** argv);

extern "C" __attribute__((visibility("default"))) int tavix_private_main(int argc, char** argv) {
    return tavix_module_main(argc, argv);
}
