#include "replay.hpp"

int main(int argc, char** argv) { return orlo::replay::run(argc, argv); }
