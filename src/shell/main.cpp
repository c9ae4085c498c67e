// The program's entry: everything happens in the shell's process entry.
#include "shell/desktop_app.hpp"

int main(int argc, char** argv) { return qh::shell::process_entry(argc, argv); }
