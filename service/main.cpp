/*
 * Hands the arguments to run_entry, whose result becomes the exit code.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return vd::service::run_entry(argc, argv); }
