// Keyglass.exe <output file> <value name>: see Keyglass.h. Writes nothing to the console and
// always exits with 0.
#include "Keyglass/Keyglass.h"

int main(int argc, char** argv)
{
    return VL::Keyglass::run(argc, argv);
}
