#pragma once
// The console starter ("--mode CMD"): runs the Core as a background task until "exit" is
// typed, or until SIGINT or SIGTERM (also after the end of standard input, where no terminal
// can type "exit"). Then it stops the Core and returns the Core's result.
#include "Keelhold/Starter/Starter.h"

namespace VL::Starter {

class CmdStarter : public Starter {
public:
    CmdStarter();
    int start() override;
    int stop() override;
    // Always true; "inventory" is kept but nothing reads it.
    bool takeOptions(boost::program_options::variables_map options) override;
};

}  // namespace VL::Starter
