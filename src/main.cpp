#include "app.h"

int main(int argc, char** argv) { return korvelle::run(argc, argv); }
