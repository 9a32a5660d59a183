/*
 * Entry point: the process exit status is the CoefpackStatus that runCoefpack returns.
 */
#include "app/Coefpack.h"

int main(int argc, char** argv) { return runCoefpack(argc, argv); }
