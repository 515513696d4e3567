// ltmetagen: compiles a metadata description into the C++ source of its blob.
//   ltmetagen <description.json> <output.cpp> [symbol]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lattice/middleware/metadata/gen/MetadataCompiler.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: ltmetagen <description.json> <output.cpp> [symbol]\n";
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    const std::string symbol = argc == 4 ? argv[3] : "LtMetadata";
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << input << ": error: cannot read the description\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string source;
    try {
        const std::string origin = input.substr(input.find_last_of('/') + 1);
        source = lattice::metagen::writeBlobSource(lattice::metagen::compileDescription(text.str()),
                                                   symbol, origin);
    } catch (const lattice::metagen::DescriptionError& error) {
        std::cerr << input << ": error: " << error.what() << "\n";
        return 1;
    }
    // Written aside and renamed, so that a failed run leaves no half file behind.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::cerr << temporary << ": error: cannot write\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::cerr << output << ": error: cannot write\n";
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
