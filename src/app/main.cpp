// Process entry.
#include "src/app/lib.h"

int main() { return kelvo::run(); }
