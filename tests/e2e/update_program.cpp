// The program as built for the end-to-end run of an update: the real program (its embedded front
// end, the real application core) with the updater pointed at a local endpoint and a key made for
// the run, and an installer that puts the package in place of a stand-in file rather than of this
// program, so that the run can look at what was installed and the restarts run this same build.
//
//   VELMOR_E2E_UPDATE_ENDPOINT  the update server's base address (http on 127.0.0.1)
//   VELMOR_E2E_UPDATE_KEY       the update key setting of the run's key
//   VELMOR_E2E_INSTALL_TARGET   the file the installer replaces
//
// Only this test program reads these; the shipped program has no way to change its update key.
#include <cstdlib>
#include <string>

#include "velmor_daveziz_lib/lib/lib.hpp"

namespace {

std::string required(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') velmor_daveziz_lib::lib::panic(std::string(name) + " fehlt");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmor_daveziz_lib;
    lib::RunOptions options = lib::program_options();
    options.core = [](const lib::SetupContext& context) {
        lib::UpdateOptions updates;
        updates.settings.endpoint_base = required("VELMOR_E2E_UPDATE_ENDPOINT");
        updates.settings.update_key = required("VELMOR_E2E_UPDATE_KEY");
        updates.installer = std::make_unique<updater::ProgramFileInstaller>(required("VELMOR_E2E_INSTALL_TARGET"),
                                                                            updates.settings.update_key);
        return lib::real_core(context, {}, std::move(updates));
    };
    lib::run(argc, argv, std::move(options));
}
