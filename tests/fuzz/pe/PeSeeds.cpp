// Writes the seed corpus of the PE fuzz target into the folder given.
#include "Platform/PE/fixtures/PeFixture.h"

#include <string>

// Builds four small PE images as seeds, two in each optional-header format: pe32.exe and
// pe32plus.exe get a version resource with two strings, bare32.exe and bare64.exe are built
// without it. Exactly one argument is accepted, otherwise the exit code is 2.
int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (bool plus : {false, true}) {
        VL::Test::PeShape shape;
        shape.pe32Plus = plus;
        VL::Test::VersionShape version;
        version.strings = {{L"ProductName", L"Corvane Velmora"}, {L"CompanyName", L"Corvane"}};
        shape.version = version;
        VL::Test::writeFile(dir / (plus ? "pe32plus.exe" : "pe32.exe"), VL::Test::buildPe(shape));
        VL::Test::writeFile(dir / (plus ? "bare64.exe" : "bare32.exe"), VL::Test::buildPe(VL::Test::PeShape{plus, {}, {}}));
    }
    return 0;
}
