// Ctrl-C (SIGINT) and SIGTERM: long commands stop cleanly instead of dying mid-write.
#pragma once

// After this call the first interrupt only sets a flag; a second one ends the process.
void install_interrupt_handler();
bool interrupted();
