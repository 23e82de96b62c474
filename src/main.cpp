// Process entry.
#include "src/lib.h"

int main() { return kelvo::run(); }
