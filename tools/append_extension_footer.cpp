// Writes a loadable DuckDB extension: the shared library followed by the
// 512-byte footer DuckDB reads from the end of the file. The footer holds
// eight 32-byte fields in reverse order (magic, platform, C API version,
// extension version, ABI type, three empty), then 256 bytes of signature,
// zero for an unsigned build.
//
// usage: append_extension_footer LIBRARY OUTPUT PLATFORM EXT_VERSION CAPI_VERSION

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: " << argv[0]
                  << " LIBRARY OUTPUT PLATFORM EXT_VERSION CAPI_VERSION\n";
        return 2;
    }
    const std::string library = argv[1], output = argv[2];
    const std::array<std::string, 8> fields = {"4", argv[3], argv[5], argv[4], "C_STRUCT", "", "", ""};
    for (const std::string& f : fields) {
        if (f.size() > 32) {
            std::cerr << "footer field longer than 32 bytes: " << f << "\n";
            return 2;
        }
    }

    std::ifstream in(library, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << library << "\n";
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::array<char, 512> footer{};
    for (size_t i = 0; i < fields.size(); ++i) {
        // Field i lands in slot 7 - i: DuckDB reverses the slots after reading.
        std::memcpy(footer.data() + (7 - i) * 32, fields[i].data(), fields[i].size());
    }

    const std::string tmp = output + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.write(footer.data(), static_cast<std::streamsize>(footer.size()));
        if (!out) {
            std::cerr << "cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), output.c_str()) != 0) {
        std::cerr << "cannot move " << tmp << " to " << output << "\n";
        return 1;
    }
    return 0;
}
