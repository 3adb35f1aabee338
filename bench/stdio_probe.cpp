/*
 * Runs the whole probe with stdio polls, ending at the 100001st miss.
 */
#include "reference.h"

int main() { return reference_main(poll_stdio); }
