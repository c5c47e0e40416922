/*
 * Adapts the exported C functions to the members of CustomActions: each export passes the session
 * handle and one member pointer to run, which hands back that action's number unchanged.
 */
#include "Vettor/Exports.h"

#include "Vettor/Actions/CustomActions.h"
#include "Vettor/Dialogs/WxPrompts.h"

namespace {

using VL::Vettor::CustomActions;

// Builds the prompts before the actions object that is given them, so they are destroyed after it.
// Both last for one call, so whatever must outlive it cannot be kept in either.
template <typename Action>
unsigned int run(VL::Platform::Installer::SessionHandle session, Action action) {
    VL::Vettor::WxPrompts prompts;
    CustomActions actions(session, prompts);
    return (actions.*action)();
}

}  // namespace

unsigned int OpenServerHostDialog(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::openServerHostDialog);
}
unsigned int IsValidServerHost(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::isValidServerHost);
}
unsigned int IsValidProxyHost(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::isValidProxyHost);
}
unsigned int IsValidAddonData(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::isValidAddonData);
}
unsigned int OpenUninstallDialog(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::openUninstallDialog);
}
unsigned int InstallerMessage(VL::Platform::Installer::SessionHandle session) {
    return run(session, &CustomActions::installerMessage);
}
