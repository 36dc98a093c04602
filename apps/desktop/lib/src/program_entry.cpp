// The process entry: everything happens in lib::run, which ends the process itself.
#include "velmor_daveziz_lib/lib/lib.hpp"

int main(int argc, char** argv) {
    velmor_daveziz_lib::lib::run(argc, argv, velmor_daveziz_lib::lib::program_options());
}
