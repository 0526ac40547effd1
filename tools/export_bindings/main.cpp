// tovrin-export-bindings: writes ../src/lib/bindings.ts (relative to the working directory) from the
// launcher's description of its commands, events and records. Exit status 0 on success, 1 on any failure,
// with nothing on the console either way.
#include "launcher/bindings/export.hpp"

int main() {
    return tovrin_launcher::bindings::export_bindings() ? 0 : 1;
}
