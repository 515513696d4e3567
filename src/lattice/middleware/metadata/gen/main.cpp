// ltmetagen: compiles metadata descriptions into the C++ source of one blob.
//   ltmetagen <output.cpp> <symbol> <description.json>...
// Several descriptions make one metadata, read in the order given.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lattice/middleware/metadata/gen/MetadataCompiler.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: ltmetagen <output.cpp> <symbol> <description.json>...\n";
        return 2;
    }
    const std::string output = argv[1];
    const std::string symbol = argv[2];
    std::vector<std::string> texts;
    std::string origin;
    for (int i = 3; i < argc; ++i) {
        const std::string input = argv[i];
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            std::cerr << input << ": error: cannot read the description\n";
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        texts.push_back(text.str());
        origin += (origin.empty() ? "" : " and ") + input.substr(input.find_last_of('/') + 1);
    }
    std::string source;
    try {
        source = lattice::metagen::writeBlobSource(lattice::metagen::compileDescriptions(texts),
                                                   symbol, origin);
    } catch (const lattice::metagen::DescriptionError& error) {
        std::cerr << argv[3] << (argc > 4 ? " and others" : "") << ": error: " << error.what()
                  << "\n";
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
